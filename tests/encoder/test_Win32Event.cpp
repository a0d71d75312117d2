/*
 * Exercises Win32Event against the real clock and real threads: how long a timed wait lasts, what
 * a wait leaves behind in manual and automatic reset, and how a Set on one thread ends waits on
 * others. Short sleeps put the waiters in place before the signal, and joins come before the final
 * checks.
 */
#include "TestSupport.h"
#include "Win32Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

int64_t ElapsedMs(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(Win32Event, WaitOnUnsignalledEventTimesOutAfterAboutTheTime)
{
    Win32Event event(false, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.Wait(10));
    const int64_t elapsed = ElapsedMs(start);
    // ElapsedMs cuts to whole milliseconds, so a wait of 9.9 ms reads as 9 and still passes.
    EXPECT_GE(elapsed, 9);
    EXPECT_LT(elapsed, tstest::BudgetBoundMs(10));
    EXPECT_FALSE(event.IsSignaled());
}

struct ResetCase {
    bool manualReset;
    bool initiallySignalled;
    bool signalledAfterOneWait;
};

TEST(Win32Event, ResetModesAndInitialState)
{
    const ResetCase cases[] = {
        {false, false, false},
        {false, true, false},
        {true, true, true},
        {true, false, true},
    };
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "manual=" << c.manualReset << " initial=" << c.initiallySignalled);
        Win32Event event(c.manualReset, c.initiallySignalled);
        // An event created signalled skips Set, so its initial state alone has to satisfy the
        // Wait(0) below.
        if (!c.initiallySignalled) {
            EXPECT_FALSE(event.IsSignaled());
            event.Set();
        }
        EXPECT_TRUE(event.Wait(0));
        EXPECT_EQ(event.IsSignaled(), c.signalledAfterOneWait);
        event.Reset();
        EXPECT_FALSE(event.IsSignaled());
    }
}

TEST(Win32Event, AutomaticResetWakesExactlyOneWaiter)
{
    Win32Event event(false, false);
    std::atomic<int> woken{0};
    std::thread a([&] { woken += event.Wait(400) ? 1 : 0; });
    std::thread b([&] { woken += event.Wait(400) ? 1 : 0; });
    // Gives both threads time to block first; the one not woken runs out its 400 ms and adds 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event.Set();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_FALSE(event.IsSignaled());
}

TEST(Win32Event, SetFromAnotherThreadEndsWaitForeverAndWaitAny)
{
    Win32Event first(false, false);
    Win32Event second(false, false);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        first.Set();
    });
    first.WaitForever();
    setter.join();

    Win32Event* events[] = {&first, &second};
    std::thread setSecond([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        second.Set();
    });
    // The wait above consumed first, so only second can end this one, and its index is 1.
    EXPECT_EQ(Win32Event::WaitAny(events, 2), 1);
    setSecond.join();
    EXPECT_FALSE(second.IsSignaled()) << "WaitAny consumes an automatic-reset event";
    EXPECT_EQ(Win32Event::WaitAny(events, 0), 0);
    // Win32 waits on at most 64 handles; the array holds two, so the count must be refused before
    // entries are read.
    EXPECT_EQ(Win32Event::WaitAny(events, 65), 0);
}

}  // namespace
