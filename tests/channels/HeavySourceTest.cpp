// A file whose pictures take longer to decode than to play, on channel 0 up to the output sink:
// its sound still reaches the player before its time and the output whole, in order and at its
// time from its first second and across the loop point, pictures are skipped instead (key pictures too when every picture is
// one), the pictures shown keep to the sound's clock, and the channel is told behind only when
// even key pictures had to go. Decoding is made slow through the decoder's picture hook; the
// sound is a sample counter in PCM, so a lost block shows as a break in the count.
#include "ManagerHarness.h"
#include "TsMediaDecoder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace chtest;

namespace {
constexpr int kClipSeconds = 10;
constexpr int kFps = 25;
constexpr int kPictureIntervalMs = 1000 / kFps;
// Divides the clip's samples: the count goes on unbroken across the loop point.
constexpr int kCounterPeriod = 16000;
// Sound judged: from the first block to two seconds past the loop point.
constexpr int64_t kJudgedSamples = 48000LL * (kClipSeconds + 2);
// How far a block or a picture may come out from its time on the clock the first block set:
// the player releases a late block with its successor queued up to 200 ms late. A channel
// that waits for its sound, or pictures shown after their time, are seconds off.
constexpr int64_t kOffClockMs = 300;

std::atomic<int> g_pictureCostMs{0};
// The first pictures decoded may cost more: a decoder starting up on a busy machine.
std::atomic<int> g_startPictures{0};
std::atomic<int> g_startCostMs{0};

void SlowPicture()
{
    const int cost = g_startPictures.fetch_sub(1) > 0 ? g_startCostMs.load() : g_pictureCostMs.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(cost));
}

// 25/s pictures with iBFrames B pictures between references that nothing refers to (none: P
// pictures only, nothing to leave out short of all but the key pictures), a key picture every
// iKeyEvery; stereo PCM whose samples count up by one, wrapping at kCounterPeriod.
QString CounterClip(const QString& dir, int iBFrames, int iKeyEvery)
{
    const QString path = dir + QString("/counter-b%1-g%2.mkv").arg(iBFrames).arg(iKeyEvery);
    const QString counter = QString("(mod(n\\,%1)-%2)/32768").arg(kCounterPeriod).arg(kCounterPeriod / 2);
    const bool ok = tstest::RunFfmpeg(
        {"-f", "lavfi", "-i", QString("testsrc=size=320x240:rate=%1:duration=%2").arg(kFps).arg(kClipSeconds), "-f",
         "lavfi", "-i", QString("aevalsrc=exprs=%1|%1:s=48000:d=%2").arg(counter).arg(kClipSeconds), "-c:v",
         "libx264", "-preset", "veryfast", "-bf", QString::number(iBFrames), "-x264-params", "b-pyramid=0:b-adapt=0",
         "-g", QString::number(iKeyEvery), "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", path},
        120000);
    return ok ? path : QString();
}

// Left-channel samples of the blocks in order.
std::vector<int16_t> LeftChannel(const std::vector<BlockRecord>& blocks)
{
    std::vector<int16_t> left;
    for (const BlockRecord& block : blocks)
        for (size_t i = 0; i + 1 < block.samples.size(); i += 2)
            left.push_back(block.samples[i]);
    return left;
}

// Where the counter breaks: the first such sample (-1 if none) and the samples left out at the
// breaks, each break read as a step forward on the counter.
struct CounterBreaks {
    int64_t first = -1;
    int64_t missing = 0;
};
CounterBreaks Breaks(const std::vector<int16_t>& samples)
{
    CounterBreaks breaks;
    for (size_t i = 1; i < samples.size(); ++i) {
        const int expected = (samples[i - 1] + kCounterPeriod / 2 + 1) % kCounterPeriod - kCounterPeriod / 2;
        if (samples[i] == expected)
            continue;
        if (breaks.first < 0)
            breaks.first = static_cast<int64_t>(i);
        breaks.missing += ((samples[i] - expected) % kCounterPeriod + kCounterPeriod) % kCounterPeriod;
    }
    return breaks;
}

class HeavySourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_pictureCostMs = 0;
        g_startPictures = 0;
        g_startCostMs = 0;
        TsMediaDecoder::SetPictureHook(&SlowPicture);
    }
    void TearDown() override { TsMediaDecoder::SetPictureHook(nullptr); }
};

TEST_F(HeavySourceTest, SoundStaysWholeAndOnTheClockWhilePicturesGiveWay)
{
    struct Case {
        const char* name;
        int bFrames;
        int keyEvery;
        int pictureCostMs;
        bool toldBehind;
    };
    const Case cases[] = {
        {"B pictures, each picture half as long again to decode as to play", 3, 50, kPictureIntervalMs * 3 / 2, false},
        // The sound was dropped as late for its first seconds while skipping worked its way up
        // through levels that leave nothing out of such a stream.
        {"P pictures only, each two and a half times as long to decode as to play", 0, 50, kPictureIntervalMs * 5 / 2,
         false},
        // Nothing to skip: key pictures go too, and that is told. The player waited for the
        // sound decoded behind them, and the clip played at half its speed.
        {"every picture a key picture, each two and a half times as long to decode as to play", 0, 1,
         kPictureIntervalMs * 5 / 2, true},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString clip = CounterClip(dir.path(), c.bFrames, c.keyEvery);
        ASSERT_FALSE(clip.isEmpty());
        g_pictureCostMs = c.pictureCostMs;

        ManagerHarness h;
        h.output.keepSamples = true;
        std::atomic<int> behind{0};
        std::atomic<int> behindChannel{-1};
        QObject::connect(h.manager, &TSInputSourceManger::signalChannelPaceChanged, h.manager,
                         [&](int iIndex, bool bBehind) {
                             if (bBehind) {
                                 behindChannel = iIndex;
                                 ++behind;
                             }
                         },
                         Qt::DirectConnection);
        ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 1, clip)), 0);

        // Until the judged stretch has come out.
        size_t samples = 0;
        const bool judged = tstest::WaitUntil(
            [&] {
                samples = LeftChannel(h.output.Blocks()).size();
                return static_cast<int64_t>(samples) >= kJudgedSamples;
            },
            tstest::kProcessWaitMs);
        int64_t cameLate = -1;
        int64_t dropped = -1;
        int64_t droppedMs = -1;
        if (TsInputChannelPtr channel = h.manager->FindChannel(0)) {
            cameLate = channel->pPlayer->BlocksCameLate();
            dropped = channel->pPlayer->LateBlocksDropped();
            droppedMs = channel->pPlayer->SoundLostMs();
        }
        h.manager->CloseVideo(0);

        EXPECT_TRUE(judged) << "only " << samples << " samples of sound came out";
        // The sound was ready before its time, however long the pictures took.
        EXPECT_EQ(cameLate, 0) << "sound blocks reached the player after their time";
        // Whole and in order: the only sound missing is what the player dropped, and a block
        // that came in time is dropped only when the player's own thread was held up past what
        // it carries (a machine busier than the clip; logged as such).
        const CounterBreaks breaks = Breaks(LeftChannel(h.output.Blocks()));
        EXPECT_NEAR(breaks.missing * 1000 / 48000, droppedMs, dropped + 1)
            << "the sound breaks at sample " << breaks.first << " of " << samples << ", " << dropped
            << " blocks dropped by the player";

        // Each block came out at its time on the clock the first one set: the channel kept to
        // the clock, through the loop point too.
        const std::vector<BlockRecord> blocks = h.output.Blocks();
        ASSERT_FALSE(blocks.empty());
        const int64_t startMs = blocks.front().arrivalMs;
        int64_t soundSamples = 0;  // before the block: its media time
        int64_t worstBlock = 0;
        int64_t worstBlockAt = 0;
        for (const BlockRecord& block : blocks) {
            const int64_t soundMs = soundSamples * 1000 / 48000;
            const int64_t off = std::llabs(block.arrivalMs - startMs - soundMs);
            if (off > worstBlock) {
                worstBlock = off;
                worstBlockAt = soundMs;
            }
            soundSamples += block.length / 4;
        }
        const int64_t soundMs = soundSamples * 1000 / 48000;
        EXPECT_LE(worstBlock, kOffClockMs) << "a block " << worstBlockAt << " ms into the sound came out "
                                           << worstBlock << " ms off its time";

        // Pictures came, fewer than the clip holds for that stretch, with gaps where some were
        // left out, up to the end of it, and each at its time on the sound's clock (sound and
        // pictures both start at timestamp 0).
        const std::vector<PictureRecord> pictures = h.output.Pictures();
        ASSERT_GE(pictures.size(), 2u);
        int64_t widestStep = 0;
        int64_t worstPicture = 0;
        int64_t worstPictureTs = 0;
        for (size_t i = 0; i < pictures.size(); ++i) {
            if (i > 0)
                widestStep = std::max(widestStep, pictures[i].timestamp - pictures[i - 1].timestamp);
            const int64_t off = std::llabs(pictures[i].arrivalMs - startMs - pictures[i].timestamp);
            if (off > worstPicture) {
                worstPicture = off;
                worstPictureTs = pictures[i].timestamp;
            }
        }
        EXPECT_GE(widestStep, 2 * kPictureIntervalMs) << "no picture was skipped";
        EXPECT_GE(pictures.back().timestamp, soundMs - 3000) << "pictures stopped keeping up";
        EXPECT_LE(worstPicture, kOffClockMs) << "the picture stamped " << worstPictureTs << " came out "
                                             << worstPicture << " ms off its time";

        // Told on this thread, which waited above: a notice raised during the clip has arrived.
        if (c.toldBehind)
            EXPECT_GE(behind.load(), 1) << "key pictures went and nobody was told";
        else
            EXPECT_EQ(behind.load(), 0) << "channel " << behindChannel.load()
                                        << " was told behind although skipping kept its pictures on time";
    }
}

// A light file whose first pictures come a little late, as from a decoder starting up on a busy
// machine: they are shown late rather than let go, and with them the pictures up to the next key
// picture (two seconds of them here), which the next picture would have been in time for.
TEST_F(HeavySourceTest, PicturesALittleLateAtTheStartAreShownNotLetGo)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString clip = CounterClip(dir.path(), 0, 50);
    ASSERT_FALSE(clip.isEmpty());
    g_startPictures = 3;
    g_startCostMs = 70;

    ManagerHarness h;
    ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 1, clip)), 0);
    const auto pictures = [&] { return h.output.Pictures(); };
    const bool came = tstest::WaitUntil([&] { return !pictures().empty() && pictures().back().timestamp >= 3000; },
                                        tstest::kProcessWaitMs);
    h.manager->CloseVideo(0);
    ASSERT_TRUE(came) << pictures().size() << " pictures came";
    // Every picture of the first three seconds, in turn. Only the first one, on screen before the
    // timeline starts, may have been passed over by the second.
    const std::vector<PictureRecord> shown = pictures();
    EXPECT_LE(shown.front().timestamp, kPictureIntervalMs);
    for (size_t i = 1; i < shown.size() && shown[i].timestamp <= 3000; ++i)
        ASSERT_EQ(shown[i].timestamp - shown[i - 1].timestamp, kPictureIntervalMs)
            << "pictures from " << shown[i - 1].timestamp << " ms to " << shown[i].timestamp << " ms were let go";
}
}  // namespace
