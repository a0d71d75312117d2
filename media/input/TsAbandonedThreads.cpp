#include "TsAbandonedThreads.h"

#include "TsLog.h"
#include "TsTime.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {
struct Kept {
    std::unique_ptr<QThread> thread;
    std::function<bool()> ended;

    bool Ended(unsigned long iWaitMs) const { return thread->wait(iWaitMs) && (!ended || ended()); }
};

std::mutex& KeptLock()
{
    static std::mutex lock;
    return lock;
}

// Never destroyed: a QThread that still runs may not be deleted, not even at exit.
std::vector<Kept>& KeptThreads()
{
    static auto* threads = new std::vector<Kept>();
    return *threads;
}

// Deletes the kept threads that have ended; the caller holds KeptLock.
void Sweep()
{
    auto& threads = KeptThreads();
    threads.erase(std::remove_if(threads.begin(), threads.end(), [](const Kept& kept) { return kept.Ended(0); }),
                  threads.end());
}

// A device open can outlast the manager's own wait (ALSA's probing takes seconds on a slow
// machine). The exit waits for such threads before the statics they use (the logger's among
// them) are destroyed: registered after those statics were made, this runs before they go.
// Bounded so a wedged driver cannot hold the closed client (and its single-instance lock) long.
constexpr unsigned long kExitWaitMs = 15000;

void WaitAtExit()
{
    if (!TsAbandonedThreads::WaitAll(kExitWaitMs))
        TS_LOG_ERROR("%d playout or source thread(s) still running at exit after %lu ms", TsAbandonedThreads::Count(),
                     kExitWaitMs);
}
}  // namespace

void TsAbandonedThreads::Keep(QThread* pThread, std::function<bool()> bEnded)
{
    if (!pThread)
        return;
    static std::once_flag exitWait;
    std::call_once(exitWait, [] { std::atexit(&WaitAtExit); });
    std::lock_guard<std::mutex> lock(KeptLock());
    Sweep();
    KeptThreads().push_back({std::unique_ptr<QThread>(pThread), std::move(bEnded)});
}

int TsAbandonedThreads::Count()
{
    std::lock_guard<std::mutex> lock(KeptLock());
    Sweep();
    return static_cast<int>(KeptThreads().size());
}

bool TsAbandonedThreads::WaitAll(unsigned long iWaitMs)
{
    const int64_t deadline = GetTimeMs() + static_cast<int64_t>(iWaitMs);
    std::vector<Kept> waiting;
    {
        std::lock_guard<std::mutex> lock(KeptLock());
        waiting.swap(KeptThreads());
    }
    // Waited for outside the lock; those still running go back.
    std::vector<Kept> running;
    for (Kept& kept : waiting) {
        const int64_t left = std::max<int64_t>(0, deadline - GetTimeMs());
        if (!kept.Ended(static_cast<unsigned long>(left)))
            running.push_back(std::move(kept));
    }
    waiting.clear();
    std::lock_guard<std::mutex> lock(KeptLock());
    for (Kept& kept : running)
        KeptThreads().push_back(std::move(kept));
    return KeptThreads().empty();
}
