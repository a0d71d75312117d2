/*
 * Checks the audio media clock and the millisecond timer. The audio clock adds up samples times
 * 1000, divides the sum by the rate and puts the milliseconds on top of a base; it answers -1
 * while it has no valid base and rate. The first timer test installs a hand-set clock through
 * SetTestClock, so its elapsed times are exact, and the last test reads the real clock and can
 * only check bounds.
 */
#include "TsAudioClock.h"
#include "TsMsTimer.h"
#include "TsTime.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(TsAudioClockTest, Table)
{
    struct Case {
        const char* name;
        int64_t base;
        int64_t rate;
        std::vector<int64_t> advances;
        int64_t expected;
    };
    // The division comes after the summing: 1024000 / 48000 is 21.33 ms, so three frames give 64,
    // where rounding down at each step would give 63.
    const Case cases[] = {
        {"one AAC frame at 44100", 1000, 44100, {1024000}, 1023},
        {"three AAC frames at 48000", 0, 48000, {1024000, 1024000, 1024000}, 64},
        {"nothing accumulated", 5000, 48000, {}, 5000},
        {"rate 0 is refused", 1000, 0, {1024000}, -1},
        {"negative rate is refused", 1000, -48000, {1024000}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TsAudioClock clock;
        clock.Reset(c.base, c.rate);
        for (int64_t step : c.advances)
            clock.Advance(step);
        EXPECT_EQ(clock.GetTime(), c.expected);
    }
}

TEST(TsAudioClockTest, InvalidUntilResetAndAfterInvalidate)
{
    TsAudioClock clock;
    EXPECT_EQ(clock.GetTime(), -1);
    clock.Reset(200, 48000);
    EXPECT_EQ(clock.GetTime(), 200);
    clock.Invalidate();
    EXPECT_EQ(clock.GetTime(), -1);
    TsAudioClock started(300, 44100);
    EXPECT_EQ(started.GetTime(), 300);
}

TEST(TsAudioClockTest, RebaseFoldsWholeMillisecondsAndSwitchesRate)
{
    TsAudioClock clock(1000, 44100);
    clock.Advance(1024000);           // 23.2 ms
    EXPECT_EQ(clock.Rebase(48000), 23);
    EXPECT_EQ(clock.GetTime(), 1023);
    clock.Advance(48000 * 1000);      // one second at the new rate
    EXPECT_EQ(clock.GetTime(), 2023);
    EXPECT_EQ(clock.Rebase(0), -1);
    EXPECT_EQ(clock.GetTime(), 2023) << "a refused rebase changes nothing";
}

class ManualClock : public TsClock {
public:
    int64_t NowMs() override { return now; }
    int64_t now = 0;
};

TEST(TsMsTimerTest, ElapsedFollowsTheClock)
{
    ManualClock manual;
    manual.now = (int64_t(1) << 32) - 5;  // just below a 32-bit wrap: nothing wraps here
    SetTestClock(&manual);
    TsMsTimer timer;
    EXPECT_EQ(timer.ElapsedMs(), 0);
    manual.now += 2500;
    EXPECT_EQ(timer.ElapsedMs(), 2500);
    EXPECT_EQ(timer.ElapsedSeconds(), 2);
    // Adds 700 ms that the clock never ran: 2500 becomes 3200 while manual.now stands still.
    EXPECT_EQ(timer.AddElapsed(700), 700);
    EXPECT_EQ(timer.ElapsedMs(), 3200);
    EXPECT_EQ(timer.Restart(), manual.now);
    EXPECT_EQ(timer.ElapsedMs(), 0);
    // manual dies with this test, so it must not stay installed as the clock.
    SetTestClock(nullptr);
}

TEST(TsMsTimerTest, RealClockStartsNearZero)
{
    // The real clock between the two reads bounds what the timer may have seen.
    const int64_t before = GetTimeMs();
    TsMsTimer timer;
    const int64_t elapsed = timer.ElapsedMs();
    const int64_t after = GetTimeMs();
    EXPECT_GE(elapsed, 0);
    EXPECT_LE(elapsed, after - before);
}

}  // namespace
