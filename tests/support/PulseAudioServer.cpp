/*
 * Brings up a private sound daemon in a temporary folder and takes it down again with everything
 * it started. The constructor forks it, then polls its socket until a connection succeeds; a
 * failure on the way leaves the object not ok instead of throwing. Tools and clients are pointed
 * at that socket through environment variables, either for one child process or for the whole test
 * process.
 */
#include "PulseAudioServer.h"

#include "TestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tstest {
namespace {

// Connecting succeeds only once a process listens, so a socket file that merely exists does not
// count as an answer.
bool SocketAnswers(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// Reaps `pid` within `waitMs`; true when it is gone.
bool ReapWithin(int pid, int waitMs)
{
    for (int waited = 0; waited <= waitMs; waited += 10) {
        int status = 0;
        const int r = waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as gone too.
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        usleep(10000);
    }
    return false;
}

void RemoveTree(const std::string& path)
{
    // The path is empty when no temporary folder was made; then there is nothing to delete.
    if (path.empty())
        return;
    QProcess rm;
    rm.start("rm", QStringList{"-rf", QString::fromStdString(path)});
    rm.waitForFinished(kProcessWaitMs);
}

}  // namespace

PulseAudioServer::PulseAudioServer(const std::vector<std::string>& modules)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ts-pulse-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable, terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        return;
    m_folder = buffer.data();
    const std::string home = m_folder + "/home";
    const std::string runtime = m_folder + "/run";
    ::mkdir(home.c_str(), 0700);
    ::mkdir(runtime.c_str(), 0700);
    const std::string socketPath = runtime + "/native";
    m_server = "unix:" + socketPath;

    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<std::string> args{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                  "--use-pid-file=no", "--system=no", "--disallow-exit=no",
                                  "--log-target=stderr", "--log-level=warning",
                                  "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socketPath};
    for (const std::string& module : modules) {
        args.push_back("-L");
        args.push_back(module);
    }
    std::vector<std::string> env{"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, "PATH=/usr/bin:/bin",
                                 "XDG_CONFIG_HOME=" + home + "/.config",
                                 std::string("DBUS_SESSION_BUS_ADDRESS=") + kNoSessionBus};
    // These pointers lead into the strings of args and env, so neither vector may change from here
    // until the exec.
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string logPath = m_folder + "/pulseaudio.log";

    const pid_t pid = fork();
    if (pid == 0) {
        // A group of its own, so that whatever the daemon starts goes with it.
        setpgid(0, 0);
        const int devnull = open("/dev/null", O_RDONLY);
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(devnull, 0);
        dup2(log >= 0 ? log : devnull, 1);
        dup2(log >= 0 ? log : devnull, 2);
        // The daemon gets only the variables in envp, nothing from the test's environment. If the
        // exec fails, _exit skips the exit handlers and stdio buffers copied from the parent.
        execve("/usr/bin/pulseaudio", argv.data(), envp.data());
        _exit(127);
    }
    if (pid < 0)
        return;
    // Parent and child both set the group, so it exists whichever runs first; the kills of -m_pid
    // rely on it.
    setpgid(pid, pid);
    m_pid = pid;
    for (int waited = 0; waited < kProcessWaitMs; waited += 20) {
        if (SocketAnswers(socketPath)) {
            m_ready = true;
            return;
        }
        int status = 0;
        // A daemon that exits early ends the wait at once. It is reaped here, so the pid is
        // dropped and never signalled later. After a plain timeout the pid stays, for the
        // destructor to end the process.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            break;
        }
        usleep(20000);
    }
    std::fprintf(stderr, "PulseAudioServer: daemon did not come up; its log:\n");
    if (FILE* f = std::fopen(logPath.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof(line), f))
            std::fputs(line, stderr);
        std::fclose(f);
    }
}

PulseAudioServer::~PulseAudioServer()
{
    // An unset variable and an empty one are different states, so each is restored as it was.
    if (m_envApplied) {
        if (m_hadServer)
            setenv("PULSE_SERVER", m_previousServer.c_str(), 1);
        else
            unsetenv("PULSE_SERVER");
    }
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // The daemon gets up to three seconds to end by itself after SIGTERM, then it is killed.
        if (!ReapWithin(m_pid, 3000)) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        // The first signal went to the daemon alone; this one ends what it left behind in its
        // group.
        kill(-m_pid, SIGKILL);
        m_pid = -1;
    }
    // Comes last, when the daemon can no longer write into the folder.
    RemoveTree(m_folder);
}

void PulseAudioServer::Kill()
{
    if (m_pid <= 0)
        return;
    // Takes the whole group without a chance to clean up. Clearing the pid makes ok() false and a
    // second call harmless; the folder and PULSE_SERVER stay until the destructor.
    kill(-m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

void PulseAudioServer::ApplyToEnvironment()
{
    // Only the first call saves the old value; a second would otherwise save this server's own
    // address as the one to restore.
    if (!m_envApplied) {
        const char* previous = std::getenv("PULSE_SERVER");
        m_hadServer = previous != nullptr;
        m_previousServer = previous ? previous : "";
        m_envApplied = true;
    }
    setenv("PULSE_SERVER", m_server.c_str(), 1);
}

std::vector<std::string> PulseAudioServer::ChildEnvironment() const
{
    return {"PULSE_SERVER=" + m_server, "HOME=" + m_folder + "/home"};
}

int PulseAudioServer::RunTool(const std::vector<std::string>& args, std::string* output, int timeoutMs) const
{
    if (args.empty())
        return -1;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const std::string& entry : ChildEnvironment()) {
        // Splits at the first '=' only, so a value may contain more of them:
        // "PULSE_SERVER=unix:/x" splits at index 12.
        const auto eq = entry.find('=');
        env.insert(QString::fromStdString(entry.substr(0, eq)), QString::fromStdString(entry.substr(eq + 1)));
    }
    process.setProcessEnvironment(env);
    // The tool's error messages land in the output too, mixed with its normal text.
    process.setProcessChannelMode(QProcess::MergedChannels);
    QStringList rest;
    for (size_t i = 1; i < args.size(); ++i)
        rest << QString::fromStdString(args[i]);
    process.start(QString::fromStdString(args[0]), rest);
    // Also false when the program could not be started, so that case and a timeout both give -1
    // and leave the output untouched.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        return -1;
    }
    if (output)
        *output = process.readAll().toStdString();
    // A crashed tool has no meaningful exit code, so it gives -1 as well, though with its output
    // filled in.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

}  // namespace tstest
