// Test program: installs the crash-dump handler and then crashes the way argv[1] names.
// Before crashing it prints the load address of its own image ("base <hex>") as the dynamic
// loader reports it, so the test can check the module list of the dump against it.
#include "TsExceptionHandler.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <link.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

int* volatile g_nullPointer = nullptr;
volatile int g_zero = 0;
volatile int g_seven = 7;
volatile int g_sink = 0;

extern "C" __attribute__((noinline)) void CrashByNullDereference()
{
    *g_nullPointer = 42;
}

extern "C" __attribute__((noinline)) void CrashByDivisionByZero()
{
    g_sink = g_seven / g_zero;
}

extern "C" __attribute__((noinline)) void CrashByIllegalInstruction()
{
    __builtin_trap();
}

extern "C" __attribute__((noinline)) void CrashByAbort()
{
    std::abort();
}

extern "C" __attribute__((noinline)) void CrashByUncaughtException()
{
    throw std::runtime_error("nobody catches this");
}

extern "C" __attribute__((noinline)) void CrashByBusError()
{
    // A mapping past the end of its (empty) file faults with SIGBUS on first touch.
    char path[] = "/tmp/ts_crash_helper_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        std::exit(3);
    unlink(path);
    void* memory = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED)
        std::exit(3);
    static_cast<volatile char*>(memory)[0] = 1;
}

extern "C" __attribute__((noinline)) int CrashByStackOverflow(int depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == -1)  // never: only keeps the compiler from calling this endless
        return frame[0];
    return CrashByStackOverflow(depth + 1) + frame[0];
}

void CrashInThread()
{
    std::thread worker([] { CrashByNullDereference(); });
    worker.join();
}

void PreviousHandler(int signal)
{
    static const char kText[] = "previous handler\n";
    (void)!write(STDOUT_FILENO, kText, sizeof(kText) - 1);
    std::signal(signal, SIG_DFL);
}

int PrintBase(dl_phdr_info* info, size_t, void*)
{
    // The first entry is the program itself.
    uint64_t firstLoad = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            firstLoad = info->dlpi_phdr[i].p_vaddr & ~uint64_t(4095);
            break;
        }
    }
    std::printf("base %llx\n", static_cast<unsigned long long>(info->dlpi_addr + firstLoad));
    std::fflush(stdout);
    return 1;
}

int main(int argc, char** argv)
{
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const std::string mode = argc > 1 ? argv[1] : "";
    TsExceptionHandler* handler = TsExceptionHandler::GetInstance();
    dl_iterate_phdr(PrintBase, nullptr);

    if (mode == "chain" || mode == "chain-stopped")
        std::signal(SIGSEGV, PreviousHandler);

    if (mode == "stop-first") {
        handler->stop();
        handler->stop();
    }
    if (handler->start() != 0)
        return 2;
    if (mode == "twice" && handler->start() != 0)
        return 2;
    if (mode == "stopped" || mode == "chain-stopped")
        handler->stop();

    if (mode == "null" || mode == "twice" || mode == "stopped" || mode == "stop-first" || mode == "chain" ||
        mode == "chain-stopped")
        CrashByNullDereference();
    else if (mode == "fpe")
        CrashByDivisionByZero();
    else if (mode == "ill")
        CrashByIllegalInstruction();
    else if (mode == "abort")
        CrashByAbort();
    else if (mode == "terminate")
        CrashByUncaughtException();
    else if (mode == "bus")
        CrashByBusError();
    else if (mode == "overflow")
        g_sink = CrashByStackOverflow(0);
    else if (mode == "thread")
        CrashInThread();
    return 1;
}
