/*
 * Gives tests a private program folder, child processes and an X display that end with their
 * owner, ports that stay silent, and small waiting and lookup helpers. The classes acquire in the
 * constructor and undo it in the destructor. XvfbServer and SilentPort do not throw when setup
 * fails: they leave the display empty or the port 0, so a test checks ok() or port() before using
 * them. GroupProcess works through Qt's process events, while XvfbServer forks and reaps by hand.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

namespace tstest {

TempProgramDir::TempProgramDir()
{
    // Kept apart from the value because a variable set to an empty string must come back as empty,
    // not unset.
    m_hadPrevious = qEnvironmentVariableIsSet("TSEDU_HOME");
    if (m_hadPrevious)
        m_previous = qgetenv("TSEDU_HOME");
    qputenv("TSEDU_HOME", m_dir.path().toUtf8());
}

TempProgramDir::~TempProgramDir()
{
    if (m_hadPrevious)
        qputenv("TSEDU_HOME", m_previous);
    else
        qunsetenv("TSEDU_HOME");
}

GroupProcess::GroupProcess(QObject* parent) : QProcess(parent)
{
    // processId() is 0 once the child has ended, so the group id is saved here for killing what
    // the child left behind.
    connect(this, &QProcess::started, this, [this] { m_group = processId(); });
}

GroupProcess::~GroupProcess()
{
    killGroup();
}

void GroupProcess::setupChildProcess()
{
    // In the child, before exec: only async-signal-safe calls.
    ::setpgid(0, 0);
    // If the parent dies between the two getppid() calls, the death signal is armed too late to
    // arrive; the changed parent id then ends the child.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127);
}

void GroupProcess::killGroup()
{
    const qint64 pid = processId();
    if (pid > 0) {
        m_group = pid;
        // The child may not have reached its own setpgid yet.
        ::setpgid(static_cast<pid_t>(pid), static_cast<pid_t>(pid));
    }
    // A negative id addresses the whole group. The guard matters: kill() with 0 would hit the
    // test's own group.
    if (m_group > 0)
        ::kill(-static_cast<pid_t>(m_group), SIGKILL);
    // The direct kill reaches the child even if it never got into its group; the unbounded wait
    // then reaps it.
    if (state() != QProcess::NotRunning) {
        kill();
        waitForFinished(-1);
    }
}

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        // One last look after the deadline, so a condition met during the final sleep still
        // counts.
        if (timer.elapsed() > timeoutMs)
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents() returns at once when nothing is queued; the sleep keeps the loop from
        // spinning.
        QThread::msleep(2);
    }
    return true;
}

QString BuildPath(const QString& relative)
{
    return QString::fromUtf8(TS_BINARY_DIR_VALUE) + "/" + relative;
}

QString SourcePath(const QString& relative)
{
    return QString::fromUtf8(TS_SOURCE_DIR_VALUE) + "/" + relative;
}

int ThreadsNamed(const QString& name)
{
    int n = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + "/comm"));
        // The kernel ends comm with a newline and cuts names to 15 characters, so a longer name
        // matches nothing. A thread that ended since the listing fails to open and adds 0.
        n += comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name.toUtf8();
    }
    return n;
}

int FreeTcpPort()
{
    QTcpServer server;
    // Port 0 lets the kernel choose. The listener closes on return, so the number is not reserved
    // for the caller.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return -1;
    return server.serverPort();
}

bool RunFfmpeg(const QStringList& args, int timeoutMs)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("ffmpeg", QStringList{"-hide_banner", "-nostdin", "-v", "error", "-y"} + args);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        std::fprintf(stderr, "ffmpeg timed out: %s\n", qPrintable(args.join(' ')));
        return false;
    }
    // The exit code means something only after a normal exit, so a crash is tested first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n%s\n", qPrintable(args.join(' ')), process.readAll().constData());
        return false;
    }
    return true;
}

}  // namespace tstest

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tstest {

XvfbServer::XvfbServer()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    const pid_t pid = fork();
    if (pid == 0) {
        // Child: the write end becomes fd 3, where Xvfb writes its display number when ready.
        dup2(fds[1], 3);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // With the parent's own write end open, the read below would never see the pipe end if Xvfb
    // exited early.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return;
    }
    m_pid = pid;
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Until Xvfb writes its display number or exits (the pipe then ends).
    while (poll(&p, 1, kProcessWaitMs) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number.push_back(c);
    }
    close(fds[0]);
    // "57" and a newline give ":57". With no number the display stays empty and ok() is false, but
    // m_pid is kept so the destructor still reaps the child.
    if (!number.empty())
        m_display = ":" + number;
}

XvfbServer::~XvfbServer()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        // Allows about 2 s (100 times 20 ms) for a clean stop. If the loop reaped the child, the
        // next waitpid() returns -1, not 0, and SIGKILL is skipped.
        for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
            usleep(20000);
        if (waitpid(m_pid, &status, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
    }
}

void XvfbServer::Kill()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    // Makes ok() false and keeps the destructor from signalling a process id that may have been
    // reused.
    m_pid = -1;
}

SilentPort::SilentPort(Mode mode)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    const int backlog = mode == Mode::NeverAccepts ? 0 : 8;
    // The address asks for port 0, so getsockname() is needed to learn which port the kernel
    // chose. Any failure leaves m_port at 0.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(m_listener, backlog) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    // The kernel completes handshakes for queued connections by itself, so clients connect
    // although accept() is not called.
    if (mode == Mode::AcceptsNeverAnswers) {
        m_port = ntohs(addr.sin_port);
        return;
    }
    // Fill the accept queue until an attempt stays unanswered.
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        m_fillers.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0)
            continue;
        if (errno != EINPROGRESS)
            return;
        pollfd p{fd, POLLOUT, 0};
        // No answer within 300 ms means the queue is full, and only then is the port published.
        // The fillers stay open because they hold the queue's places.
        if (::poll(&p, 1, 300) == 0) {
            m_port = ntohs(addr.sin_port);
            return;
        }
    }
}

SilentPort::~SilentPort()
{
    for (int fd : m_fillers)
        ::close(fd);
    if (m_listener >= 0)
        ::close(m_listener);
}

}  // namespace tstest
