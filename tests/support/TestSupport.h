#pragma once
// Helpers shared by the tests.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tstest {

// A temporary program folder set as $TSEDU_HOME for the life of the object.
class TempProgramDir {
public:
    TempProgramDir();
    ~TempProgramDir();
    QString path() const { return m_dir.path(); }
    std::string pathStd() const { return m_dir.path().toStdString(); }
    QString file(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
    bool m_hadPrevious = false;
};

// The session-bus address every process of a test run gets (set by the test main): a socket under
// a file, so it can never exist and a D-Bus connection fails at once. Without an address libdbus
// forks to start a bus of its own, and a fork taken while another thread holds the sanitizer's
// allocator lock leaves a child that spins for good with its parent waiting on it.
inline constexpr char kNoSessionBus[] = "unix:path=/dev/null/no-session-bus";

// How long a test waits for a child process to show a window, get ready or leave: what the
// sanitizer build on two loaded cores needs. Waits end as soon as the condition holds.
constexpr int kProcessWaitMs = 180000;

// A child process in a process group of its own, so a test that gives up ends it together with
// whatever it started. killGroup() sends SIGKILL to the whole group; the destructor does so too,
// also after a clean exit, for anything the child left behind. The child dies with the test.
class GroupProcess : public QProcess {
public:
    explicit GroupProcess(QObject* parent = nullptr);
    ~GroupProcess() override;
    GroupProcess(const GroupProcess&) = delete;
    GroupProcess& operator=(const GroupProcess&) = delete;
    // Kills the group and reaps the child.
    void killGroup();

protected:
    void setupChildProcess() override;

private:
    qint64 m_group = 0;
};

// Runs the Qt event loop until pred() is true or timeoutMs passes; returns pred().
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs);

// The bound a "returns within its budget" check asserts: twice the budget or the budget plus 2 s,
// whichever is larger, so a sanitizer build on two loaded cores still passes. The budget itself
// is what the code promises; benchmarks measure how close it gets.
constexpr long long BudgetBoundMs(long long budgetMs)
{
    return budgetMs * 2 > budgetMs + 2000 ? budgetMs * 2 : budgetMs + 2000;
}

// Path of a built program in the build tree (TS_BINARY_DIR/<relative>).
QString BuildPath(const QString& relative);
// Path in the source tree (TS_SOURCE_DIR/<relative>).
QString SourcePath(const QString& relative);

// Finds a free TCP port on 127.0.0.1.
int FreeTcpPort();

// Threads of this process with the given name.
int ThreadsNamed(const QString& name);

// A loopback port that never talks. AcceptsNeverAnswers: connections complete and then hear
// nothing. NeverAccepts: its accept queue is kept full, so the kernel drops further connection
// attempts and connect() waits as for a host that does not answer.
class SilentPort {
public:
    enum class Mode { AcceptsNeverAnswers, NeverAccepts };
    explicit SilentPort(Mode mode);
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int port() const { return m_port; }

private:
    int m_listener = -1;
    std::vector<int> m_fillers;
    int m_port = 0;
};

// Runs the ffmpeg command line with the arguments (after "-v error -y"), for fixtures made at
// test time; true on exit code 0, otherwise false with ffmpeg's output on stderr.
bool RunFfmpeg(const QStringList& args, int timeoutMs = kProcessWaitMs);

}  // namespace tstest

namespace tstest {

// A private Xvfb server for one test; stopped when the object goes.
class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    bool ok() const { return m_pid > 0 && !m_display.empty(); }
    const std::string& display() const { return m_display; }  // e.g. ":57"
    // SIGKILL, as when the desktop session under the clients ends at once.
    void Kill();

private:
    int m_pid = -1;
    std::string m_display;
};

}  // namespace tstest
