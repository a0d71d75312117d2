// The pace of a decoding source over the player's timeline: how much picture decoding it skips
// as its lead shrinks and grows, and when it counts as behind and as keeping up again.
#include "TsDecodePace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
using Skip = TsDecodePace::Skip;

struct Observation {
    int64_t nowMs;
    enum { kLead, kWork, kAhead, kLetGo } kind;
    int64_t leadMs;      // kLead
    int64_t busyMs;      // kWork
    int64_t mediaMs;     // kWork
    bool key = false;    // kLetGo: a key picture
    Skip level;          // expected after it
    bool behind;         // expected after it
};

struct Case {
    const char* name;
    std::vector<Observation> steps;
    int64_t leadFloorMs = 0;  // TsDecodePace::SetLeadFloor: a file's
};

Observation Lead(int64_t now, int64_t lead, Skip level, bool behind = false)
{
    return Observation{now, Observation::kLead, lead, 0, 0, false, level, behind};
}
Observation Work(int64_t now, int64_t busy, int64_t media, Skip level, bool behind = false)
{
    return Observation{now, Observation::kWork, 0, busy, media, false, level, behind};
}
Observation Ahead(int64_t now, Skip level, bool behind = false)
{
    return Observation{now, Observation::kAhead, 0, 0, 0, false, level, behind};
}
Observation LetGo(int64_t now, bool key, Skip level, bool behind = false)
{
    return Observation{now, Observation::kLetGo, 0, 0, 0, key, level, behind};
}

// A picture let go every 200 ms from fromMs up to toMs.
void LetGoEvery200(std::vector<Observation>& steps, int64_t fromMs, int64_t toMs, bool key, bool behind)
{
    for (int64_t now = fromMs; now < toMs; now += 200)
        steps.push_back(LetGo(now, key, Skip::kNonKey, behind));
}

// The same lead every 100 ms from fromMs up to toMs, with what is expected after each.
void LeadEvery100(std::vector<Observation>& steps, int64_t fromMs, int64_t toMs, int64_t lead, Skip level,
                  bool behind)
{
    for (int64_t now = fromMs; now < toMs; now += 100)
        steps.push_back(Lead(now, lead, level, behind));
}

void RunCase(const Case& c)
{
    TsDecodePace pace;
    pace.SetLeadFloor(c.leadFloorMs);
    // The source has made its first frame: work is measured from there.
    int64_t made = 0;
    pace.ObserveMade(made);
    pace.ObserveWork(0, 0);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Observation& o = c.steps[i];
        if (o.kind == Observation::kLead) {
            pace.Observe(o.leadMs, o.nowMs);
        } else if (o.kind == Observation::kWork) {
            made += o.mediaMs;
            pace.ObserveMade(made);
            pace.ObserveWork(o.busyMs * 1000, o.nowMs);
        } else if (o.kind == Observation::kLetGo) {
            pace.ObserveLetGo(o.nowMs, o.key);
        } else {
            pace.ObserveAhead(o.nowMs);
        }
        // The first step that differs tells the story; the rest follow from it.
        if (pace.Level() != o.level || pace.Behind() != o.behind) {
            ADD_FAILURE() << c.name << ", step " << i << " at " << o.nowMs << " ms: skip level "
                          << static_cast<int>(pace.Level()) << " (expected " << static_cast<int>(o.level)
                          << "), behind " << pace.Behind() << " (expected " << o.behind << ")";
            return;
        }
    }
}

TEST(DecodePaceTest, SkipsAsTheLeadShrinks)
{
    const Case cases[] = {
        {"decoding faster than playing skips nothing",
         {Lead(0, 200, Skip::kNone), Work(100, 100, 150, Skip::kNone), Work(200, 150, 200, Skip::kNone),
          Lead(300, 250, Skip::kNone)}},
        {"decoding slower than playing skips unreferenced pictures at once",
         {Lead(0, 200, Skip::kNone), Work(100, 120, 80, Skip::kNone), Work(200, 120, 80, Skip::kNonReference)}},
        {"a lead falling below its margin skips more, a second short only key pictures",
         {Lead(0, 1000, Skip::kNone), Lead(100, 650, Skip::kNonReference), Lead(200, 350, Skip::kBidirectional),
          Lead(300, 500, Skip::kBidirectional), Lead(400, -50, Skip::kNonKey), Lead(500, 1000, Skip::kNone)}},
        {"a full read-ahead ends skipping",
         {Lead(0, 500, Skip::kNone), Lead(100, 150, Skip::kNonReference), Ahead(200, Skip::kNone)}},
        {"skipping that still decodes slower than playing while the sound loses ground skips more, and a lead "
         "back at its margin does not return to a level that proved too slow",
         {Lead(0, 1000, Skip::kNone), Work(100, 120, 80, Skip::kNone), Work(200, 120, 80, Skip::kNonReference),
          Lead(250, 800, Skip::kNonReference), Work(300, 120, 80, Skip::kNonReference),
          Work(400, 120, 80, Skip::kBidirectional), Lead(500, 1000, Skip::kBidirectional),
          Lead(5300, 1000, Skip::kBidirectional), Lead(5500, 1000, Skip::kNone)}},
        {"decoding more than twice as slow as playing (P pictures only) while the sound loses ground skips all "
         "but key pictures at once",
         {Lead(0, 200, Skip::kNone), Work(100, 100, 40, Skip::kNone), Lead(150, 50, Skip::kNone),
          Work(200, 100, 40, Skip::kNonKey), Lead(300, 1000, Skip::kNonKey), Ahead(400, Skip::kNonKey),
          Lead(5300, 1000, Skip::kNone)}},
        {"decoding slow for a moment while the sound keeps its lead (a busy machine) skips no more than before",
         {Lead(0, 1000, Skip::kNone), Work(100, 150, 40, Skip::kNone), Work(200, 150, 40, Skip::kNonReference),
          Work(300, 150, 40, Skip::kNonReference), Work(400, 150, 40, Skip::kNonReference),
          Lead(500, 1000, Skip::kNone)}},
        {"decoding slow for a moment more than a full margin ahead (a busy machine filling the read-ahead) skips "
         "nothing",
         {Lead(0, 1800, Skip::kNone), Work(100, 150, 40, Skip::kNone), Work(200, 150, 40, Skip::kNone),
          Lead(250, 1000, Skip::kNone), Work(300, 150, 40, Skip::kNone), Lead(350, 900, Skip::kNone),
          Work(400, 150, 40, Skip::kNonReference)}},
        {"a live stream skipping in time tries full decoding again after a while",
         {Lead(0, 40, Skip::kNone), Work(100, 250, 200, Skip::kNonReference), Lead(2000, 30, Skip::kNonReference),
          Lead(5200, 40, Skip::kNone)}},
    };
    for (const Case& c : cases)
        RunCase(c);
}

// A file's new timeline starts with the little sound read by then (a 4K60 clip: 140-200 ms) as
// its margin; skipping unreferenced pictures that decode in about their own media time on a
// busy core still loses the sound 100-150 ms of lead in half a second of wall time, and the
// sound ran out before it was short enough of that margin to skip more.
TEST(DecodePaceTest, AFileSkippingGoesToKeyPicturesBeforeItsSoundRunsOut)
{
    constexpr int64_t kFloor = 100;
    const Case cases[] = {
        {"skipping whose decoding keeps its own time while the lead falls from a small margin",
         {Lead(0, 170, Skip::kNone), Work(100, 120, 80, Skip::kNone), Work(200, 120, 80, Skip::kNonReference),
          Lead(300, 160, Skip::kNonReference), Work(500, 230, 235, Skip::kNonReference),
          Lead(600, 130, Skip::kNonReference), Lead(700, 87, Skip::kNonKey), Lead(750, 40, Skip::kNonKey),
          Lead(800, 1000, Skip::kNone)},
         kFloor},
        {"skipping more than twice too slow while the lead is still within 100 ms of a small margin",
         {Lead(0, 159, Skip::kNone), Work(100, 120, 80, Skip::kNone), Work(200, 120, 80, Skip::kNonReference),
          Lead(250, 119, Skip::kNonReference), Work(300, 230, 100, Skip::kNonReference),
          Lead(350, 66, Skip::kNonKey)},
         kFloor},
        {"a file decoding in time with a small lead (just after a seek) skips nothing",
         {Lead(0, 20, Skip::kNone), Work(100, 150, 200, Skip::kNone), Lead(200, 40, Skip::kNone),
          Work(300, 100, 150, Skip::kNone), Lead(350, 10, Skip::kNone)},
         kFloor},
        {"a live stream skipping in time keeps its level with a small lead",
         {Lead(0, 40, Skip::kNone), Work(100, 250, 200, Skip::kNonReference), Lead(2000, 30, Skip::kNonReference)},
         0},
    };
    for (const Case& c : cases)
        RunCase(c);
}

// Behind is the sound more than a second short of the read-ahead for five seconds running,
// whatever skipping it took; keeping up again is ten seconds at full quality that decoded at
// least as much.
// Pictures that could only come out late are let go unread, up to the next key picture: only key
// pictures are decoded from there, and when key pictures themselves go for five seconds with no
// second without, the source cannot keep up and is behind.
TEST(DecodePaceTest, KeyPicturesLetGoForFiveSecondsAreBehind)
{
    std::vector<Case> cases(3);
    cases[0].name = "key pictures let go every 200 ms";
    LetGoEvery200(cases[0].steps, 0, 5000, true, false);
    cases[0].steps.push_back(LetGo(5000, true, Skip::kNonKey, true));
    cases[1].name = "pictures let go up to key pictures that all come on time";
    cases[1].steps.push_back(Lead(0, 300, Skip::kNone));
    LetGoEvery200(cases[1].steps, 100, 8000, false, false);
    cases[2].name = "key pictures let go in spells more than a second apart";
    LetGoEvery200(cases[2].steps, 0, 3000, true, false);
    LetGoEvery200(cases[2].steps, 4200, 9200, true, false);
    cases[2].steps.push_back(LetGo(9200, true, Skip::kNonKey, true));
    for (const Case& c : cases)
        RunCase(c);
}

TEST(DecodePaceTest, TellsBehindOnlyWhenTheSoundStaysShort)
{
    std::vector<Case> cases;
    {
        Case c{"skipping for long while the sound keeps its read-ahead is not behind", {}};
        c.steps.push_back(Lead(0, 1000, Skip::kNone));
        c.steps.push_back(Lead(100, 600, Skip::kNonReference));
        LeadEvery100(c.steps, 200, 20000, 650, Skip::kNonReference, false);
        cases.push_back(c);
    }
    {
        Case c{"a second short and no more, for long, is not behind", {}};
        c.steps.push_back(Lead(0, 1000, Skip::kNone));
        LeadEvery100(c.steps, 100, 20000, 0, Skip::kNonKey, false);
        cases.push_back(c);
    }
    {
        Case c{"more than a second short for five seconds running is behind", {}};
        c.steps.push_back(Lead(0, 1000, Skip::kNone));
        LeadEvery100(c.steps, 100, 5100, -100, Skip::kNonKey, false);
        c.steps.push_back(Lead(5100, -100, Skip::kNonKey, true));
        cases.push_back(c);
    }
    {
        Case c{"a moment less short starts the five seconds again", {}};
        c.steps.push_back(Lead(0, 1000, Skip::kNone));
        LeadEvery100(c.steps, 100, 4000, -100, Skip::kNonKey, false);
        c.steps.push_back(Lead(4000, 100, Skip::kNonKey));
        LeadEvery100(c.steps, 4100, 9100, -100, Skip::kNonKey, false);
        c.steps.push_back(Lead(9100, -100, Skip::kNonKey, true));
        cases.push_back(c);
    }
    {
        Case c{"behind, then ten seconds at full quality decoding as much keeps up again", {}};
        c.steps.push_back(Lead(0, 1000, Skip::kNone));
        LeadEvery100(c.steps, 100, 5100, -100, Skip::kNonKey, false);
        c.steps.push_back(Lead(5100, -100, Skip::kNonKey, true));
        c.steps.push_back(Lead(6000, 1000, Skip::kNone, true));
        for (int64_t now = 6200; now <= 15800; now += 200)
            c.steps.push_back(Work(now, 150, 200, Skip::kNone, true));
        c.steps.push_back(Work(16000, 150, 200, Skip::kNone, false));
        cases.push_back(c);
    }
    {
        Case c{"a spell at full quality that decodes nothing (a full read-ahead, the file's end) is not keeping up",
               {}};
        c.steps.push_back(Lead(0, 1000, Skip::kNone));
        LeadEvery100(c.steps, 100, 5100, -100, Skip::kNonKey, false);
        c.steps.push_back(Lead(5100, -100, Skip::kNonKey, true));
        c.steps.push_back(Ahead(6000, Skip::kNone, true));
        c.steps.push_back(Lead(17000, 1000, Skip::kNone, true));
        c.steps.push_back(Work(17100, 300, 200, Skip::kNonReference, true));
        cases.push_back(c);
    }
    for (const Case& c : cases)
        RunCase(c);
}

// A file source and its player over simulated time. The source decodes one 40 ms frame of sound
// (and its share of pictures) at a time, at the cost its skip level gives on this machine, and
// reads ahead until its sound is kReadAheadMs ahead of the player; the first frame after a jump
// costs a key picture. The player anchors its timeline on the first frame after a start or a
// seek, and again on a frame that comes more than kTimelineJumpMs late. What the pace tells is
// recorded as it changes.
class SimulatedSource {
public:
    static constexpr int64_t kFrameMs = 40;
    static constexpr int64_t kReadAheadMs = 1500;
    static constexpr int64_t kRoomWaitMs = 20;
    static constexpr int64_t kTimelineJumpMs = 3000;

    struct Machine {
        int64_t frameCostMs[4];  // per frame at each skip level
        int64_t keyPictureMs;    // the first frame after an open, a seek or a rewind
    };
    // What a file source sets (CFileSourceProcess::kPictureFloorMs).
    static constexpr int64_t kLeadFloorMs = 100;
    SimulatedSource(Machine machine, int64_t clipMs) : m_machine(machine), m_clipMs(clipMs)
    {
        m_pace.SetLeadFloor(kLeadFloorMs);
    }

    void Play(int64_t wallMs)
    {
        const int64_t end = m_now + wallMs;
        while (m_now < end) {
            if (m_clipMs > 0 && m_position >= m_clipMs)
                Loop();
            if (m_anchored && LeadOf(m_timestamp) >= kReadAheadMs) {
                m_pace.ObserveAhead(m_now);
                m_now += kRoomWaitMs;
                Record();
                continue;
            }
            int64_t cost = m_machine.frameCostMs[static_cast<int>(m_pace.Level())];
            if (m_keyPictureNext)
                cost = m_machine.keyPictureMs;
            else if (m_burstFrames > 0) {
                cost = m_burstCostMs;
                --m_burstFrames;
            }
            m_keyPictureNext = false;
            m_now += cost;
            m_pace.ObserveMade(m_timestamp);
            if (!m_anchored) {
                // Not on a timeline yet when it is made; the player anchors on it.
                m_anchored = true;
                m_base = m_now;
                m_first = m_timestamp;
                m_pace.NewTimeline();
            } else if (LeadOf(m_timestamp) < -kTimelineJumpMs) {
                // The player moves its timeline on to frames that come seconds late.
                m_base = m_now;
                m_first = m_timestamp;
                m_pace.NewTimeline(true);
            } else {
                m_pace.Observe(LeadOf(m_timestamp), m_now);
            }
            m_pace.ObserveWork(cost * 1000, m_now);
            m_timestamp += kFrameMs;
            m_position += kFrameMs;
            Record();
        }
    }
    // The seek lands on the key picture llOffsetMs from what the player shows; the file's
    // timestamps go on from there.
    void SeekBy(int64_t llOffsetMs)
    {
        const int64_t landing = m_first + m_now - m_base + llOffsetMs;
        m_position = std::max<int64_t>(0, m_position + landing - m_timestamp);
        m_timestamp = landing;
        m_anchored = false;
        m_keyPictureNext = true;
        m_pace.Restart();
    }
    // A busy moment: the next frames cost this much.
    void Burst(int frames, int64_t costMs)
    {
        m_burstFrames = frames;
        m_burstCostMs = costMs;
    }

    // "behind" and "recovered" in the order told, with the times.
    std::vector<std::string> told;
    std::string log;

private:
    int64_t LeadOf(int64_t timestamp) const { return m_base + timestamp - m_first - m_now; }
    void Loop()
    {
        m_position = 0;
        m_keyPictureNext = true;
        m_pace.Restart();
    }
    void Record()
    {
        if (m_pace.Behind() == m_bTold)
            return;
        m_bTold = m_pace.Behind();
        told.push_back(m_bTold ? "behind" : "recovered");
        log += told.back() + " at " + std::to_string(m_now) + " ms (" + std::to_string(m_pace.ShortfallMs()) +
               " ms short); ";
    }

    const Machine m_machine;
    const int64_t m_clipMs;
    TsDecodePace m_pace;
    int64_t m_now = 0;
    int64_t m_timestamp = 0;
    int64_t m_position = 0;
    bool m_anchored = false;
    int64_t m_base = 0;
    int64_t m_first = 0;
    bool m_keyPictureNext = true;
    int m_burstFrames = 0;
    int64_t m_burstCostMs = 0;
    bool m_bTold = false;
};

TEST(DecodePaceTest, JumpsOnABusyMachineAreNotBehindAndASlowSourceIsToldOnce)
{
    // A light clip on a machine with one core busy: decodes in three quarters of real time,
    // key pictures are dear, and skipping makes it cheaper still.
    const SimulatedSource::Machine busy{{30, 20, 14, 8}, 300};
    // A clip this machine never decodes in real time, however much it skips.
    const SimulatedSource::Machine tooSlow{{90, 75, 60, 50}, 300};
    // One that falls from a second to three seconds late, where the player moves on, in less
    // than the five seconds that make "behind".
    const SimulatedSource::Machine farTooSlow{{200, 180, 160, 120}, 300};
    struct Scenario {
        const char* name;
        SimulatedSource::Machine machine;
        int64_t clipMs;  // loops at its end; 0: long enough
        void (*play)(SimulatedSource&);
        std::vector<std::string> told;
    };
    const Scenario scenarios[] = {
        {"a seek back a second, twice, five seconds apart", busy, 0,
         [](SimulatedSource& s) {
             s.Play(8000);
             s.SeekBy(-1000);
             s.Play(5000);
             s.SeekBy(-1000);
             s.Play(30000);
         },
         {}},
        {"ten small seeks forward, onto key pictures short of the read-ahead", busy, 0,
         [](SimulatedSource& s) {
             s.Play(6000);
             for (int i = 0; i < 10; ++i) {
                 s.SeekBy(300);
                 s.Play(2500);
             }
             s.Play(20000);
         },
         {}},
        {"a four-second clip looping", busy, 4000, [](SimulatedSource& s) { s.Play(60000); }, {}},
        {"a new file that opens slowly, then a busy moment", busy, 0,
         [](SimulatedSource& s) {
             s.Play(5500);
             s.Burst(8, 60);
             s.Play(30000);
         },
         {}},
        {"a source slower than real time all along", tooSlow, 0, [](SimulatedSource& s) { s.Play(120000); },
         {"behind"}},
        {"a looping source slower than real time all along", tooSlow, 4000,
         [](SimulatedSource& s) { s.Play(120000); }, {"behind"}},
        {"a source so slow that the player moves its timeline on again and again", farTooSlow, 0,
         [](SimulatedSource& s) { s.Play(120000); }, {"behind"}},
    };
    for (const Scenario& scenario : scenarios) {
        SimulatedSource source(scenario.machine, scenario.clipMs);
        scenario.play(source);
        EXPECT_EQ(source.told, scenario.told) << scenario.name << ": " << source.log;
    }
}
}  // namespace
