// A file channel end to end up to the sinks: pictures at the preview and the output follow
// their timestamps, sound comes without gaps, and flash and beep stay together, also across a
// pause.
#include "ManagerHarness.h"
#include "TsTime.h"

#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace chtest;

namespace {
// How far arrival - timestamp strays from its median, after the first second: the worst
// picture, and how many pictures are more than 10 ms off.
struct Spread {
    int64_t worstMs = -1;
    size_t over10 = 0;
    size_t judged = 0;
};

Spread PacingSpread(const std::vector<PictureRecord>& pictures)
{
    Spread spread;
    std::vector<int64_t> offsets;
    for (size_t i = 25; i < pictures.size(); ++i)
        offsets.push_back(pictures[i].arrivalMs - pictures[i].timestamp);
    if (offsets.empty())
        return spread;
    std::vector<int64_t> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    const int64_t median = sorted[sorted.size() / 2];
    size_t worstAt = 0;
    spread.worstMs = 0;
    spread.judged = offsets.size();
    for (size_t i = 0; i < offsets.size(); ++i) {
        const int64_t off = std::llabs(offsets[i] - median);
        spread.over10 += off > 10;
        if (off > spread.worstMs) {
            spread.worstMs = off;
            worstAt = i + 25;
        }
    }
    if (spread.worstMs > 10)
        std::fprintf(stderr, "worst at picture %zu of %zu: timestamp %lld, %lld ms off; %zu over 10 ms\n", worstAt,
                     pictures.size(), static_cast<long long>(pictures[worstAt].timestamp),
                     static_cast<long long>(spread.worstMs), spread.over10);
    return spread;
}

// Pictures follow their timestamps within 10 ms. A machine busy with other work may hold a
// thread back now and then; a pacing fault (drift, bunching, a polling period) moves many
// pictures or one by a whole frame, so one in a hundred may stray, and none by a frame.
void ExpectPaced(const std::vector<PictureRecord>& pictures, const char* sink)
{
    const Spread spread = PacingSpread(pictures);
    ASSERT_GT(spread.judged, 0u) << sink;
    EXPECT_LE(spread.over10 * 100, spread.judged) << sink << ": " << spread.over10 << " of " << spread.judged
                                                  << " pictures more than 10 ms off";
    EXPECT_LT(spread.worstMs, 40) << sink;
}

// The player drops a sound block this late, so a thread held up this long fails the sound
// checks whatever the code does.
constexpr int64_t kLateBlockMs = 22;

// A virtual machine whose host takes its processors away for tens of milliseconds makes
// 10 ms pacing unjudgeable: the guest sees no waiting thread and no steal time, its threads
// simply stop. A light probe thread (0.5 ms of work, 4.5 ms asleep) measures how late it gets
// back; a hold-up as long as the player's late-block limit, while this process leaves the
// processors mostly idle (so it is not our own load), means the machine cannot judge pacing.
class HoldUpProbe {
public:
    HoldUpProbe()
        : m_thread([this] {
              while (!m_stop.load()) {
                  const int64_t start = SteadyNowUs();
                  volatile uint64_t x = 0;
                  while (SteadyNowUs() - start < 500)
                      for (int i = 0; i < 1000; ++i)
                          x = x + i;
                  ::usleep(4500);
                  const int64_t late = (SteadyNowUs() - start - 5000) / 1000;
                  if (late > m_worstMs.load())
                      m_worstMs.store(late);
              }
          })
    {
        m_cpuStartMs = ProcessCpuMs();
        m_wallStartMs = GetTimeMs();
    }
    ~HoldUpProbe() { Stop(); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int64_t WorstMs() const { return m_worstMs.load(); }
    // Share of all processors this process used since the probe started.
    double ProcessLoad() const
    {
        const double wall = static_cast<double>(std::max<int64_t>(1, GetTimeMs() - m_wallStartMs));
        return static_cast<double>(ProcessCpuMs() - m_cpuStartMs) / wall / static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
    }

private:
    static int64_t SteadyNowUs()
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static int64_t ProcessCpuMs()
    {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    }

    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_worstMs{0};
    int64_t m_cpuStartMs = 0;
    int64_t m_wallStartMs = 0;
    std::thread m_thread;
};

class PacingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home = new tstest::TempProgramDir();
        TSEducationConfigManger::GetInstance()->setPipConfig(false, 0, 0, 0);
    }
    static void TearDownTestSuite() { delete home; }
    static tstest::TempProgramDir* home;
    QTemporaryDir dir;
};
tstest::TempProgramDir* PacingTest::home = nullptr;
}  // namespace

TEST_F(PacingTest, FileChannelFollowsTimestampsForTwentySeconds)
{
    const QString clip = MakeTestClip(dir.path(), "720p.mp4", 24, 1280, 720);
    ASSERT_FALSE(clip.isEmpty());
    RecordingPreviewSink::Install();
    RecordingPreviewSink::Clear();
    ManagerHarness h;
    QWidget host;
    ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 1, clip, &host)), 0);
    auto player = h.Player(0);
    ASSERT_TRUE(tstest::WaitUntil([&] { return !h.output.Pictures().empty(); }, 10000));
    // The first second is start-up: the source decodes ahead as fast as it can.
    tstest::WaitUntil([] { return false; }, 1000);
    const int64_t droppedAtStart = player->LateBlocksDropped();
    RecordingPreviewSink::Clear();
    h.output.Clear();
    const int64_t cpuStart = player->RefreshThreadCpuMs();
    const int64_t wallStart = GetTimeMs();
    HoldUpProbe probe;
    tstest::WaitUntil([] { return false; }, 20000);
    const double processLoad = probe.ProcessLoad();
    probe.Stop();
    const int64_t cpuMs = player->RefreshThreadCpuMs() - cpuStart;
    const int64_t dropped = player->LateBlocksDropped() - droppedAtStart;
    const int64_t wallMs = GetTimeMs() - wallStart;
    h.manager->CloseVideo(0);
    RecordingPreviewSink::Uninstall();

    const auto draws = RecordingPreviewSink::Draws();
    const auto pictures = h.output.Pictures();
    const auto blocks = h.output.Blocks();
    std::fprintf(stderr, "hold-up probe: worst %lld ms late, this process used %.0f%% of the processors\n",
                 static_cast<long long>(probe.WorstMs()), processLoad * 100.0);
    if (probe.WorstMs() >= kLateBlockMs && processLoad < 0.75)
        GTEST_SKIP() << "this machine stopped a light thread for " << probe.WorstMs()
                     << " ms while the process used " << static_cast<int>(processLoad * 100)
                     << "% of the processors: pacing within 10 ms cannot be judged here";
    EXPECT_GE(pictures.size(), 495u);
    EXPECT_GE(draws.size(), 495u);
    ExpectPaced(draws, "preview");
    ExpectPaced(pictures, "output");
    // Output pictures keep their size and come bottom-up again (testsrc is not uniform, so just
    // the geometry here; orientation is checked by the picture-in-picture tests).
    EXPECT_EQ(pictures.back().width, 1280);
    EXPECT_EQ(pictures.back().height, 720);

    // Sound: released without gaps, that is no block dropped as late: the blocks cover the
    // wall-clock span they were released over, to within one block.
    ASSERT_GT(blocks.size(), 100u);
    int64_t totalBytes = 0;
    int64_t worstLate = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        totalBytes += blocks[i].length;
        const int64_t late = blocks[i + 1].arrivalMs - blocks.front().arrivalMs - totalBytes / 192;
        if (late > worstLate) {
            worstLate = late;
            worstAt = i + 1;
        }
    }
    const int64_t span = blocks.back().arrivalMs - blocks.front().arrivalMs;
    EXPECT_EQ(dropped, 0) << "late sound blocks dropped; latest block " << worstAt << " of " << blocks.size()
                          << " came " << worstLate << " ms behind";
    EXPECT_NEAR(static_cast<double>(totalBytes) / 192.0, static_cast<double>(span), 21.0) << "sound missing";
    EXPECT_LT(cpuMs * 10, wallMs) << "refresh thread used " << cpuMs << " ms of " << wallMs;
}

TEST_F(PacingTest, Mp3GivesTwentyFivePicturesPerSecond)
{
    const QString song = MakeMp3(dir.path(), "song.MP3", 4);
    ASSERT_FALSE(song.isEmpty());
    ManagerHarness h;
    ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 1, song)), 0);
    EXPECT_EQ(h.Player(0)->SyncMode(), 0);
    ASSERT_TRUE(tstest::WaitUntil([&] { return !h.output.Blocks().empty(); }, 5000));
    h.output.Clear();
    const int64_t watchStart = GetTimeMs();
    tstest::WaitUntil([] { return false; }, 2000);
    const auto pictures = h.output.Pictures();
    const auto blocks = h.output.Blocks();
    const int64_t watchedMs = GetTimeMs() - watchStart;
    h.manager->CloseVideo(0);
    // 25 a second over the time actually watched, which a busy machine may stretch.
    EXPECT_NEAR(static_cast<double>(pictures.size()), static_cast<double>(watchedMs) / 40.0, 4.0)
        << "in " << watchedMs << " ms";
    EXPECT_GT(blocks.size(), 50u);
}

TEST_F(PacingTest, FlashAndBeepStayTogetherAcrossPause)
{
    const QString clip = MakeFlashBeepClip(dir.path(), 12, 320, 180);
    ASSERT_FALSE(clip.isEmpty());
    ManagerHarness h;
    h.output.keepSamples = true;
    ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 1, clip)), 0);
    tstest::WaitUntil([] { return false; }, 3500);
    const int64_t pausedAt = GetTimeMs();
    h.OnInput([&] { h.manager->slotPlayerPlay(0, true); });
    tstest::WaitUntil([] { return false; }, 1300);
    h.OnInput([&] { h.manager->slotPlayerPlay(0, false); });
    const int64_t resumedAt = GetTimeMs();
    tstest::WaitUntil([] { return false; }, 3500);
    h.manager->CloseVideo(0);

    std::vector<int64_t> flashes;
    bool bright = false;
    for (const auto& p : h.output.Pictures()) {
        const bool now = p.centre.r > 150 && p.centre.g > 150;
        if (now && !bright)
            flashes.push_back(p.arrivalMs);
        bright = now;
    }
    std::vector<double> beeps;
    int64_t quietSamples = 48000;
    for (const auto& b : h.output.Blocks()) {
        for (size_t i = 0; i + 1 < b.samples.size(); i += 2) {
            if (std::abs(b.samples[i]) > 2000) {
                if (quietSamples > 24000)
                    beeps.push_back(static_cast<double>(b.arrivalMs) + static_cast<double>(i / 2) / 48.0);
                quietSamples = 0;
            } else {
                ++quietSamples;
            }
        }
    }
    ASSERT_GE(flashes.size(), 5u);
    ASSERT_GE(beeps.size(), 5u);
    int pairedBefore = 0, pairedAfter = 0;
    for (int64_t flash : flashes) {
        double nearest = 1e9;
        for (double beep : beeps)
            nearest = std::min(nearest, std::abs(beep - static_cast<double>(flash)));
        EXPECT_LE(nearest, 40.0) << "flash at " << flash << " (pause " << pausedAt << ", resume " << resumedAt << ")";
        if (nearest <= 40.0) {
            if (flash < pausedAt)
                ++pairedBefore;
            else if (flash > resumedAt)
                ++pairedAfter;
        }
    }
    EXPECT_GE(pairedBefore, 2);
    EXPECT_GE(pairedAfter, 2);
}

namespace {
// When each loop's white flash began. The flash lasts five pictures, so that a player held up
// past a picture's time (it then shows the newest picture due) still shows one of them; the first
// one shown tells when the flash began by its place in the loop (passes follow one another every
// loopMs of timestamps, the first at 0).
std::vector<int64_t> FlashArrivals(const std::vector<PictureRecord>& pictures, double loopMs)
{
    std::vector<int64_t> flashes;
    bool bright = false;
    for (const auto& p : pictures) {
        const bool now = p.centre.r > 150 && p.centre.g > 150;
        if (now && !bright) {
            const int64_t loopStart = std::llround(static_cast<double>(p.timestamp) / loopMs) * static_cast<int64_t>(loopMs);
            flashes.push_back(p.arrivalMs - (p.timestamp - loopStart));
        }
        bright = now;
    }
    return flashes;
}

// Arrival of each beep's first loud sample, half a second or more after the last loud one.
std::vector<double> BeepArrivals(const std::vector<BlockRecord>& blocks)
{
    std::vector<double> beeps;
    double lastLoud = -1e9;
    for (const auto& b : blocks) {
        for (size_t i = 0; i + 1 < b.samples.size(); i += 2) {
            if (std::abs(b.samples[i]) <= 2000)
                continue;
            const double at = static_cast<double>(b.arrivalMs) + static_cast<double>(i / 2) / 48.0;
            if (at - lastLoud > 500.0)
                beeps.push_back(at);
            lastLoud = at;
        }
    }
    return beeps;
}
}  // namespace

// A file whose sound ends before its pictures (or the reverse) loops with every picture at its
// pace, and the sound starts again with the pictures at every loop.
TEST_F(PacingTest, StreamsOfUnequalLengthLoopInStep)
{
    const struct {
        const char* name;
        double pictureSeconds;
        double soundSeconds;
    } cases[] = {{"short_sound.mp4", 4.0, 0.5}, {"short_pictures.mp4", 0.5, 4.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pass ahead of the longer stream starts more than three seconds before the shorter
        // one's next loop is due.
        const QString clip = MakeLoopStartClip(dir.path(), c.name, c.pictureSeconds, c.soundSeconds, 320, 180);
        ASSERT_FALSE(clip.isEmpty());
        const double loopMs = std::max(c.pictureSeconds, c.soundSeconds) * 1000.0;
        std::vector<PictureRecord> pictures;
        std::vector<BlockRecord> blocks;
        {
            ManagerHarness h;
            h.output.keepSamples = true;
            ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 1, clip)), 0);
            // Judged over three loops after the first: start-up on a loaded machine is not what
            // this is about.
            const bool looped =
                tstest::WaitUntil([&] { return FlashArrivals(h.output.Pictures(), loopMs).size() >= 5; }, 60000);
            h.manager->CloseVideo(0);
            ASSERT_TRUE(looped);
            pictures = h.output.Pictures();
            blocks = h.output.Blocks();
        }
        const std::vector<int64_t> flashes = FlashArrivals(pictures, loopMs);
        const std::vector<double> beeps = BeepArrivals(blocks);
        ASSERT_GE(flashes.size(), 5u);
        const int64_t from = flashes[1] - 20;
        const int64_t to = flashes[4] - 20;

        // Every loop lasts as long as the longer stream.
        for (size_t k = 2; k <= 4; ++k)
            EXPECT_NEAR(static_cast<double>(flashes[k] - flashes[k - 1]), loopMs, 60.0) << "loop " << k;
        // Every picture is shown at its time: none runs ahead with the other stream's loop.
        std::vector<const PictureRecord*> judged;
        std::vector<int64_t> offsets;
        for (const auto& p : pictures) {
            if (p.arrivalMs >= from && p.arrivalMs <= to + 20) {
                judged.push_back(&p);
                offsets.push_back(p.arrivalMs - p.timestamp);
            }
        }
        ASSERT_FALSE(offsets.empty());
        std::vector<int64_t> sorted = offsets;
        std::sort(sorted.begin(), sorted.end());
        const int64_t median = sorted[sorted.size() / 2];
        int64_t worst = 0;
        size_t worstAt = 0;
        for (size_t i = 0; i < offsets.size(); ++i) {
            if (std::llabs(offsets[i] - median) > worst) {
                worst = std::llabs(offsets[i] - median);
                worstAt = i;
            }
        }
        EXPECT_LT(worst, 150) << "picture with timestamp " << judged[worstAt]->timestamp;
        // The sound starts with the pictures at every loop.
        for (size_t k = 1; k <= 4; ++k) {
            double nearest = 1e9;
            for (double beep : beeps)
                nearest = std::min(nearest, std::abs(beep - static_cast<double>(flashes[k])));
            EXPECT_LE(nearest, 40.0) << "loop start " << k;
        }
        // And comes whole in every loop.
        int64_t bytes = 0;
        for (const auto& b : blocks) {
            if (b.arrivalMs >= from && b.arrivalMs < to)
                bytes += b.length;
        }
        EXPECT_NEAR(static_cast<double>(bytes) / 192.0, 3 * c.soundSeconds * 1000.0, 100.0);
    }
}
