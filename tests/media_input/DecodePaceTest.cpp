// The pace of a decoding source over the player's timeline: how much picture decoding it skips
// as its lead shrinks and grows, and when it counts as behind and as keeping up again.
#include "TsDecodePace.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
using Skip = TsDecodePace::Skip;

struct Observation {
    int64_t nowMs;
    enum { kLead, kWork, kAhead } kind;
    int64_t leadMs;      // kLead
    int64_t busyMs;      // kWork
    int64_t mediaMs;     // kWork
    Skip level;          // expected after it
    bool behind;         // expected after it
};

struct Case {
    const char* name;
    std::vector<Observation> steps;
};

TEST(DecodePaceTest, SkipsAsTheLeadShrinksAndTellsWhenBehindAndBack)
{
    const auto lead = [](int64_t now, int64_t lead, Skip level, bool behind) {
        return Observation{now, Observation::kLead, lead, 0, 0, level, behind};
    };
    const auto work = [](int64_t now, int64_t busy, int64_t media, Skip level, bool behind) {
        return Observation{now, Observation::kWork, 0, busy, media, level, behind};
    };
    const auto ahead = [](int64_t now, Skip level, bool behind) {
        return Observation{now, Observation::kAhead, 0, 0, 0, level, behind};
    };
    const Case cases[] = {
        {"decoding faster than playing skips nothing",
         {lead(0, 200, Skip::kNone, false), work(100, 100, 150, Skip::kNone, false),
          work(200, 150, 200, Skip::kNone, false), lead(300, 250, Skip::kNone, false)}},
        {"decoding slower than playing skips unreferenced pictures at once",
         {lead(0, 200, Skip::kNone, false), work(100, 120, 80, Skip::kNone, false),
          work(200, 120, 80, Skip::kNonReference, false)}},
        {"a lead falling below its margin skips more, a second short only key pictures",
         {lead(0, 1000, Skip::kNone, false), lead(100, 650, Skip::kNonReference, false),
          lead(200, 350, Skip::kBidirectional, false), lead(300, 500, Skip::kBidirectional, false),
          lead(400, -50, Skip::kNonKey, false), lead(500, 1000, Skip::kNone, false)}},
        {"a full read-ahead ends skipping",
         {lead(0, 500, Skip::kNone, false), lead(100, 150, Skip::kNonReference, false),
          ahead(200, Skip::kNone, false)}},
        {"a live stream skipping in time tries full decoding again after a while",
         {lead(0, 40, Skip::kNone, false), work(100, 250, 200, Skip::kNonReference, false),
          lead(2000, 30, Skip::kNonReference, false), lead(5200, 40, Skip::kNone, false)}},
        {"behind after five seconds of needing to skip; keeping up after ten at full decoding",
         {lead(0, 1000, Skip::kNone, false), lead(100, 600, Skip::kNonReference, false),
          lead(3000, 1000, Skip::kNone, false), work(3300, 250, 200, Skip::kNonReference, false),
          lead(5000, 800, Skip::kNonReference, false), lead(5100, 800, Skip::kNonReference, true),
          ahead(6000, Skip::kNone, true), work(8000, 2000, 6000, Skip::kNone, true),
          lead(15000, 1000, Skip::kNone, true), work(15500, 1500, 4500, Skip::kNone, true),
          lead(16000, 1000, Skip::kNone, false)}},
        {"a spell at full decoding that decodes nothing (a full read-ahead, the file's end) is not keeping up",
         {lead(0, 1000, Skip::kNone, false), lead(100, 600, Skip::kNonReference, false),
          lead(5100, 600, Skip::kNonReference, true), ahead(6000, Skip::kNone, true),
          lead(17000, 1000, Skip::kNone, true), work(17100, 300, 200, Skip::kNonReference, true)}},
    };
    for (const Case& c : cases) {
        TsDecodePace pace;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Observation& o = c.steps[i];
            if (o.kind == Observation::kLead)
                pace.Observe(o.leadMs, o.nowMs);
            else if (o.kind == Observation::kWork)
                pace.ObserveWork(o.busyMs * 1000, o.mediaMs * 1000, o.nowMs);
            else
                pace.ObserveAhead(o.nowMs);
            EXPECT_EQ(static_cast<int>(pace.Level()), static_cast<int>(o.level)) << c.name << ", step " << i;
            EXPECT_EQ(pace.Behind(), o.behind) << c.name << ", step " << i;
        }
    }
}

TEST(DecodePaceTest, NewTimelineLearnsTheMarginAgain)
{
    TsDecodePace pace;
    pace.Observe(1000, 0);
    pace.NewTimeline();
    // A live stream's lead on its new timeline is small from the start: nothing is short.
    pace.Observe(50, 100);
    pace.Observe(20, 200);
    EXPECT_EQ(static_cast<int>(pace.Level()), static_cast<int>(Skip::kNone));
    pace.Observe(-300, 300);
    EXPECT_EQ(static_cast<int>(pace.Level()), static_cast<int>(Skip::kNonReference));
}
}  // namespace
