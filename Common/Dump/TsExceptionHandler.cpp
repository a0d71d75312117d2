#include "TsExceptionHandler.h"

#include "TSCommon.h"
#include "TsLog.h"
#include "TsMinidumpWriter.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <pwd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kHandledSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof(kHandledSignals) / sizeof(kHandledSignals[0]);
constexpr int kDumpFolderNumber = 64;
// The alternate stack lets the handler run when the crash was a stack overflow. It is static
// so that it stays valid on every thread that registered it, whatever stop does.
constexpr size_t kAltStackSize = 256 * 1024;
alignas(64) char g_altStack[kAltStackSize];

struct InstalledHandler {
    tsdump::PreparedInfo info;
    struct sigaction previous[kSignalCount];
    std::terminate_handler previousTerminate = nullptr;
    bool altStackSet = false;
    pid_t altStackThread = 0;
    stack_t previousAltStack{};
};

// Storage for the one handler; g_pstHandler points at it while installed, null otherwise.
InstalledHandler g_handlerStorage;
std::atomic<InstalledHandler*> g_pstHandler{nullptr};
// Thread writing the dump; a second crashing thread waits for it.
std::atomic<pid_t> g_dumpingThread{0};
std::mutex g_startStopMutex;

pid_t CurrentThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void RestorePrevious(const InstalledHandler& handler)
{
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction action = handler.previous[i];
        // An ignored fault would re-execute the faulting instruction for ever.
        if (action.sa_handler == SIG_IGN && !(action.sa_flags & SA_SIGINFO))
            action.sa_handler = SIG_DFL;
        sigaction(kHandledSignals[i], &action, nullptr);
    }
}

void OnFatalSignal(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const pid_t self = CurrentThreadId();
    pid_t expected = 0;
    if (!g_dumpingThread.compare_exchange_strong(expected, self)) {
        // Another thread is writing the dump. Pause, then let the signal come again; by then
        // the previous handlers are back and it ends the process.
        struct timespec pause {0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        if (info->si_code <= 0)
            syscall(SYS_tgkill, getpid(), self, signal);
        errno = savedErrno;
        return;
    }

    InstalledHandler* handler = g_pstHandler.load();
    if (handler) {
        tsdump::WriteMinidump(handler->info, signal, info, static_cast<const ucontext_t*>(context), nullptr, 0);
        RestorePrevious(*handler);
    } else {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigaction(signal, &action, nullptr);
    }
    // A fault repeats when the handler returns and now meets the previous handler; a signal
    // that was sent (abort, kill) must be sent again. It stays blocked until we return.
    if (info->si_code <= 0 || signal == SIGABRT)
        syscall(SYS_tgkill, getpid(), self, signal);
    errno = savedErrno;
}

[[noreturn]] void OnTerminate()
{
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            TS_LOG_ERROR("terminate: uncaught exception: %s", e.what());
        } catch (...) {
            TS_LOG_ERROR("terminate: uncaught exception of a non-standard type");
        }
    } else {
        TS_LOG_ERROR("terminate called without an active exception");
    }
    std::abort();
}

std::string UserStateDir()
{
    // XDG: a relative path in the variable is invalid and must be ignored.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return state;
    std::string home;
    const char* homeVar = std::getenv("HOME");
    if (homeVar && homeVar[0] == '/') {
        home = homeVar;
    } else {
        struct passwd entry {};
        struct passwd* found = nullptr;
        char buffer[4096];
        if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    if (home.empty())
        return std::string();
    return home + "/.local/state";
}

}  // namespace

TsExceptionHandler* TsExceptionHandler::GetInstance()
{
    static TsExceptionHandler instance;
    return &instance;
}

std::string TsExceptionHandler::DumpDir() const
{
    const std::string root = UserStateDir();
    if (root.empty())
        return std::string();
    char folder[PATH_MAX];
    if (FormatToBuffer(folder, sizeof(folder), "%s/dumps/TSEducationClientEx/%d", root.c_str(), kDumpFolderNumber) <= 0)
        return std::string();
    return folder;
}

bool TsExceptionHandler::IsStarted() const
{
    return g_pstHandler.load() != nullptr;
}

int TsExceptionHandler::start()
{
    std::lock_guard<std::mutex> lock(g_startStopMutex);
    if (g_pstHandler.load())
        return 0;

    InstalledHandler& handler = g_handlerStorage;
    const std::string folder = DumpDir();
    if (folder.empty() || !EnsureDir(folder) || !tsdump::PrepareInfo(folder.c_str(), handler.info)) {
        TS_LOG_WARNING("crash-dump folder \"%s\" cannot be created", folder.c_str());
        TS_LOG_WARNING("g_pstHandler is NULL");
        return -1;
    }

    handler.altStackSet = false;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t ours{};
        ours.ss_sp = g_altStack;
        ours.ss_size = sizeof(g_altStack);
        if (sigaltstack(&ours, nullptr) == 0) {
            handler.altStackSet = true;
            handler.altStackThread = CurrentThreadId();
            handler.previousAltStack = current;
        }
    }

    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // Every handled signal stays blocked while the dump is written: a fault inside the
    // handler then ends the process at once instead of re-entering it.
    sigemptyset(&action.sa_mask);
    for (int signal : kHandledSignals)
        sigaddset(&action.sa_mask, signal);
    for (int i = 0; i < kSignalCount; ++i) {
        if (sigaction(kHandledSignals[i], &action, &handler.previous[i]) != 0) {
            const int error = errno;
            for (int k = 0; k < i; ++k)
                sigaction(kHandledSignals[k], &handler.previous[k], nullptr);
            TS_LOG_WARNING("sigaction(%d) failed: %s", kHandledSignals[i], std::strerror(error));
            TS_LOG_WARNING("g_pstHandler is NULL");
            return -1;
        }
    }
    handler.previousTerminate = std::set_terminate(OnTerminate);
    g_pstHandler.store(&handler);
    return 0;
}

void TsExceptionHandler::stop()
{
    std::lock_guard<std::mutex> lock(g_startStopMutex);
    InstalledHandler* handler = g_pstHandler.exchange(nullptr);
    if (!handler)
        return;
    for (int i = 0; i < kSignalCount; ++i)
        sigaction(kHandledSignals[i], &handler->previous[i], nullptr);
    std::set_terminate(handler->previousTerminate);
    // The alternate stack can only be taken back on the thread that set it.
    if (handler->altStackSet && handler->altStackThread == CurrentThreadId()) {
        stack_t previous = handler->previousAltStack;
        previous.ss_flags = SS_DISABLE;
        sigaltstack(&previous, nullptr);
        handler->altStackSet = false;
    }
}
