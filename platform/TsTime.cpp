/*
 * Reads a monotonic millisecond clock, which an atomically swapped test clock can replace, and
 * sleeps in real time whichever clock is installed.
 */
#include "TsTime.h"

#include <atomic>
#include <time.h>

namespace {
std::atomic<TsClock*> g_testClock{nullptr};
}

int64_t GetTimeMs()
{
    if (TsClock* clock = g_testClock.load(std::memory_order_acquire))
        return clock->NowMs();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SetTestClock(TsClock* clock)
{
    g_testClock.store(clock, std::memory_order_release);
}

void TsSleepMs(int64_t ms)
{
    if (ms <= 0)
        return;
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    // nanosleep writes the unslept remainder back into req, so an interrupted sleep goes on
    // instead of starting over.
    while (nanosleep(&req, &req) != 0) {
    }
}
