// Client start-up time as a teacher sees it: from starting the program to the mapping of its
// login window "登录", watched from outside on the X server (MapNotify on the root window).
// A private Xvfb and the scripted classroom server on loopback are started here; the program
// folder holds only a config.ini pointing at that server and is kept across the runs, so the
// first run also creates the settings and the log folder. Prints every run, the median and the
// worst; never fails on time.
//
// Usage: bench_startup [runs (20)]
#include "NodeProcess.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Compared byte for byte with the title read from the X server, so this source must stay UTF-8
// encoded.
const char kLoginTitle[] = "登录";
constexpr int kMapTimeoutMs = 20000;
constexpr int kExitTimeoutMs = 20000;

// Owns the X server process: whatever Start() launched is stopped and reaped by the destructor,
// also when Start() returned false.
struct Xvfb {
    pid_t pid = -1;
    std::string display;

    bool Start()
    {
        // Close-on-exec keeps the pipe ends out of the programs started later. The descriptor 3
        // that dup2 makes in the child does not carry the flag, so Xvfb can write to it.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 3);  // Xvfb writes its display number there when it is ready
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            // Reached only when execlp failed. _exit leaves the stdio buffers copied from the
            // parent unflushed, and the pipe closes, which the parent sees as end of file.
            _exit(127);
        }
        // The parent must give up its write end, or read() would not report the end of file when
        // Xvfb dies early.
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            return false;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        // Collects the digits up to the newline, so "7\n" becomes display ":7". The 15 s apply to
        // each wait for a byte; a time-out or end of file before the first digit leaves the string
        // empty and Start() fails.
        while (poll(&p, 1, 15000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number.push_back(c);
        }
        close(fds[0]);
        if (number.empty())
            return false;
        display = ":" + number;
        return true;
    }

    ~Xvfb()
    {
        if (pid > 0) {
            // waitpid after the signal blocks until the server has gone and leaves no zombie.
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct XcbDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDeleter>;

// The 0 asks the X server to create the name if it is new. No client may have used it yet, and one
// that asks later gets the same number. Each call waits for a reply.
xcb_atom_t Atom(xcb_connection_t* c, const char* name)
{
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr), &free);
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Prefers the UTF-8 title and falls back to the older WM_NAME of whatever type. A window that has
// vanished gives no reply and so an empty title. The length limit of 256 counts 32-bit units, that
// is 1,024 bytes.
std::string Title(xcb_connection_t* c, xcb_window_t window, xcb_atom_t netWmName, xcb_atom_t utf8)
{
    const std::pair<xcb_atom_t, xcb_atom_t> names[] = {{netWmName, utf8}, {XCB_ATOM_WM_NAME, XCB_ATOM_ANY}};
    for (const auto& [property, type] : names) {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> r(
            xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 256), nullptr), &free);
        // The value has no terminating zero, so the string is built from its length.
        if (r && xcb_get_property_value_length(r.get()) > 0)
            return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                               static_cast<size_t>(xcb_get_property_value_length(r.get())));
    }
    return std::string();
}

// Waits for a MapNotify of a top-level window titled kLoginTitle; milliseconds since start, or
// a negative value at the time-out.
double WaitForLoginMap(xcb_connection_t* c, Clock::time_point start, xcb_atom_t netWmName, xcb_atom_t utf8)
{
    // Counted from the program's start, not from this call.
    const auto deadline = start + std::chrono::milliseconds(kMapTimeoutMs);
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    for (;;) {
        // xcb's own queue is emptied before poll(). While Title() waits for a reply, xcb may read
        // events from the socket into that queue, and poll() would not wake for them.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            // Taken before Title(), so that its round trips to the X server are not added to the
            // start-up time.
            const auto now = Clock::now();
            // The top bit only marks events sent by another client and is masked off before the
            // comparison.
            const bool map = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
            // Copied out now, because the event is freed before the title is asked for.
            const xcb_window_t window = map ? reinterpret_cast<xcb_map_notify_event_t*>(event)->window : 0;
            free(event);
            if (map && Title(c, window, netWmName, utf8) == kLoginTitle)
                return std::chrono::duration<double, std::milli>(now - start).count();
        }
        if (xcb_connection_has_error(c))
            return -1;
        // Whole milliseconds, so a rest of less than one counts as timed out instead of becoming a
        // poll() that does not wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return -1;
        poll(&p, 1, static_cast<int>(left));
    }
}

// Polls every 5 ms, since waitpid has no time-out of its own. After false the child is not reaped
// and status is not set, so the caller still has to end it and wait for it.
bool WaitForExit(pid_t pid, int timeoutMs, int* status)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (waitpid(pid, status, WNOHANG) == pid)
            return true;
        usleep(5000);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    // Text that is not a number, zero and negative values all give one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::string program = TS_BINARY_DIR "/app/TSEducationClientEx";
    if (access(program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no client program at %s (build TSEducationClientEx)\n", program.c_str());
        return 1;
    }

    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char folderTemplate[] = "/tmp/bench_startup-XXXXXX";
    if (!mkdtemp(folderTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path work(folderTemplate);
    const std::filesystem::path home = work / "home", runtime = work / "runtime";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    // The XDG rules ask for a runtime folder that only its owner can access.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // Declared before the X server and the classroom server, so it is destroyed after them and the
    // folder goes last.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{work};

    Xvfb xvfb;
    if (!xvfb.Start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    tstest::NodeProcess server;
    // Port 0 lets the system pick a free port; the chosen one is read with server.port() for the
    // config file.
    if (!server.start(TS_SOURCE_DIR "/tools/classroom-server/server.js", {"--port", "0", "--control"}, 15000))
        return 1;
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the first client starts.
    std::ofstream(home / "config.ini") << "[SERVER]\nclassroom_host=127.0.0.1\nclassroom_port=" << server.port()
                                       << "\n";

    // xcb_connect returns an object even when it fails, so the error is asked for and not a null
    // pointer. The object needs xcb_disconnect in both cases.
    XcbConnection x(xcb_connect(xvfb.display.c_str(), nullptr));
    if (xcb_connection_has_error(x.get())) {
        std::fprintf(stderr, "cannot connect to %s\n", xvfb.display.c_str());
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x.get())).data;
    // Reports the mapping of the root's direct children without taking control of it, so the
    // client's windows appear undelayed.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x.get(), screen->root, XCB_CW_EVENT_MASK, &mask);
    // The replies awaited here also prove that the X server has handled the event selection sent
    // before them, so no early window is missed.
    const xcb_atom_t netWmName = Atom(x.get(), "_NET_WM_NAME");
    const xcb_atom_t utf8 = Atom(x.get(), "UTF8_STRING");
    xcb_flush(x.get());

    // The caller's environment without the four variables set below, so that none of them appears
    // twice. The '=' in the keys makes the prefix test exact: "DISPLAY=:0" is dropped,
    // "DISPLAYX=1" stays.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        for (const char* key : {"DISPLAY=", "QT_QPA_PLATFORM=", "TSEDU_HOME=", "XDG_RUNTIME_DIR="})
            if (entry.rfind(key, 0) == 0)
                goto skip;
        envStrings.push_back(entry);
    skip:;
    }
    envStrings.push_back("DISPLAY=" + xvfb.display);
    envStrings.push_back("QT_QPA_PLATFORM=xcb");
    envStrings.push_back("TSEDU_HOME=" + home.string());
    envStrings.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    // Points into envStrings, which must not change from here on: growing it could move the
    // strings.
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string programArg = program;
    char* childArgv[] = {&programArg[0], nullptr};
    const std::string clientLog = (work / "client.log").string();

    std::printf("client start to the mapping of \"%s\" under Xvfb %s, classroom server on 127.0.0.1:%d, %d runs\n",
                kLoginTitle, xvfb.display.c_str(), server.port(), runs);
    std::vector<double> times;
    for (int run = 1; run <= runs; ++run) {
        // Drain what earlier runs left on the connection.
        while (xcb_generic_event_t* event = xcb_poll_for_event(x.get()))
            free(event);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output is appended, so one log holds all runs. Descriptor 1 has to be opened before it
        // is copied to 2.
        posix_spawn_file_actions_addopen(&actions, 1, clientLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        // Taken before the spawn, so creating the process and loading the program count as
        // start-up time.
        const auto start = Clock::now();
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, childArgv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself, hence strerror(rc) and not perror.
        if (rc != 0) {
            std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), strerror(rc));
            return 1;
        }
        const double ms = WaitForLoginMap(x.get(), start, netWmName, utf8);
        // The ordinary way out, as at the end of a session.
        kill(pid, SIGTERM);
        int status = 0;
        // The client is stopped before ms is looked at, so a run without a window leaves no
        // process behind. A bad exit is reported but the run's time still counts.
        if (!WaitForExit(pid, kExitTimeoutMs, &status)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            std::fprintf(stderr, "run %d: the client did not leave on SIGTERM\n", run);
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "run %d: the client left with status 0x%x on SIGTERM\n", run, status);
        }
        if (ms < 0) {
            std::fprintf(stderr, "run %d: no window \"%s\" within %d ms (client output: %s)\n", run, kLoginTitle,
                         kMapTimeoutMs, clientLog.c_str());
            // An empty path leaves the destructor nothing to remove, so the log named in the
            // message can still be read.
            cleanup.path.clear();
            return 1;
        }
        std::printf("run %2d: %7.1f ms%s\n", run, ms, run == 1 ? "  (creates the settings and log)" : "");
        // Shows each run at once, also when the output goes to a pipe or a file.
        std::fflush(stdout);
        times.push_back(ms);
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // With the default of 20 runs this is the mean of sorted[9] and sorted[10].
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    std::printf("median %.1f ms, worst %.1f ms, best %.1f ms (target under 1000 ms)\n", median, sorted.back(),
                sorted.front());
    return 0;
}
