// The frame-rate limiter on a test clock.
#include "TsFrameDropper.h"
#include "TsTime.h"

#include <gtest/gtest.h>

namespace {

// Drives the frame limiter with a hand-moved clock, so that seconds of pictures run instantly and
// give the same counts each time. The fixture installs the clock before a dropper is made. Offer
// then feeds it evenly spaced pictures, counting those let through, and the tests compare the
// counts with the target rate.
class ManualClock : public TsClock {
public:
    int64_t NowMs() override { return now; }
    int64_t now = 1000;
};

class FrameDropperTest : public ::testing::Test {
protected:
    void SetUp() override { SetTestClock(&m_clock); }
    // The clock is a member of the fixture, so it must be uninstalled before the fixture is
    // destroyed.
    void TearDown() override { SetTestClock(nullptr); }
    // Offers `count` pictures `intervalMs` apart; returns how many passed.
    int Offer(TsFrameDropper& dropper, int count, int intervalMs, int* longestPassRun = nullptr)
    {
        int passed = 0, run = 0, longest = 0;
        for (int i = 0; i < count; ++i) {
            if (dropper.enqueue()) {
                ++passed;
                longest = std::max(longest, ++run);
            } else {
                run = 0;
            }
            // Time moves after each offer, so picture i is offered i * intervalMs after the first,
            // and a following call continues one interval after the last picture.
            m_clock.now += intervalMs;
        }
        if (longestPassRun)
            *longestPassRun = longest;
        return passed;
    }
    ManualClock m_clock;
};

TEST_F(FrameDropperTest, HoldsTheAverageRateSinceTheFirstPicture)
{
    struct Case {
        const char* what;
        int intervalMs;
        int count;
        int minPassed, maxPassed;
    };
    // At 25 a second, 10 s allow 250 pictures: of the 500 offered in the first case about half
    // pass, with a slack of 5.
    const Case cases[] = {
        {"50/s for 10 s", 20, 500, 245, 255},
        {"20/s for 10 s: nothing dropped", 50, 200, 200, 200},
        {"25/s exactly (a picture right on the average may go)", 40, 250, 249, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TsFrameDropper dropper(25, 125, 250);
        const int passed = Offer(dropper, c.count, c.intervalMs);
        EXPECT_GE(passed, c.minPassed);
        EXPECT_LE(passed, c.maxPassed);
        EXPECT_EQ(dropper.Offered(), static_cast<uint64_t>(c.count));
    }
}

TEST_F(FrameDropperTest, FirstTenthOfASecondPassesAndAStallIsMadeUp)
{
    TsFrameDropper dropper;
    dropper.Init(25, 125, 250);
    EXPECT_EQ(Offer(dropper, 50, 2), 50) << "everything in the first 0.1 s passes";

    dropper.Init(25, 125, 250);
    Offer(dropper, 200, 20);  // 4 s at 50/s: about 100 pass
    m_clock.now += 2000;      // the source stalls
    int run = 0;
    Offer(dropper, 150, 20, &run);
    // 100 passed by 6 s; at 50/s all pass until 100 + 50 x = 25 (6 + x), i.e. x = 2 s.
    EXPECT_GE(run, 95);
    EXPECT_LE(run, 105);

    dropper.Init(25, 125, 250);
    EXPECT_EQ(dropper.Offered(), 0u);
    // These six span 0 to 100 ms, within the opening stretch where everything passes. Had the old
    // count been kept, it would stand at the average and about half would be dropped.
    EXPECT_EQ(Offer(dropper, 6, 20), 6) << "Init restarts the counting";
    EXPECT_TRUE(dropper.BelowFirstThreshold());
}

}  // namespace
