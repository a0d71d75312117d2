// Channel player: gain and mixing arithmetic, the mix buffer bounds, picture checks and the
// pacing of the refresh thread with synthetic frames and a recording preview.
#include "ChannelFixtures.h"
#include "LogCapture.h"
#include "TsTime.h"
#include "tsplayer.h"

#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>

using namespace chtest;

namespace {
std::vector<int16_t> Samples(const std::vector<int16_t>& in, float gain)
{
    std::vector<int16_t> out = in;
    CTsPalyer::ApplyGain(reinterpret_cast<uint8_t*>(out.data()), gain, static_cast<int>(out.size() * 2));
    return out;
}

struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> pictures;  // arrival, timestamp
    std::vector<std::pair<int64_t, int64_t>> blocks;
    std::vector<int16_t> firstSamples;
    std::vector<std::pair<int32_t, bool>> losses;  // channel, losing (sound loss told)
};

void RecordVideo(std::shared_ptr<FrameHolder> frame, int64_t, int64_t, int32_t, void* user)
{
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->pictures.emplace_back(GetTimeMs(), frame->llTimestamp);
}

void RecordAudio(std::shared_ptr<FrameHolder> frame, int64_t, int64_t, int32_t, void* user)
{
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->blocks.emplace_back(GetTimeMs(), frame->llTimestamp);
    int16_t s;
    std::memcpy(&s, frame->pData, 2);
    r->firstSamples.push_back(s);
}
}  // namespace

TEST(PlayerSamples, GainTable)
{
    struct Case {
        std::vector<int16_t> in;
        float gain;
        std::vector<int16_t> out;
    };
    const Case cases[] = {
        {{20000, 1000}, 2.0f, {32767, 1649}},        // the clip lowers the next sample
        {{1000, -2000, 32767}, 1.0f, {1000, -2000, 32767}},  // unity passes unchanged
        {{-20000, -1000}, 2.0f, {-32768, -1649}},
        {{10000, 10000}, 0.5f, {5000, 5000}},
        {{100, 100}, 0.0f, {0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Samples(c.in, c.gain), c.out) << "gain " << c.gain;
    // Recovery is not carried from one block to the next.
    EXPECT_EQ(Samples({1000}, 2.0f), (std::vector<int16_t>{2000}));
}

TEST(PlayerSamples, MixAddsWithClippingAndSwitchingOffEmpties)
{
    CTsPalyer player(2);
    player.SetMixing(true);
    player.SetMixVolume(2.0f);
    std::vector<int16_t> feed{20000, 1000, 300, -300};
    player.MixAudio(48000, 2, reinterpret_cast<const uint8_t*>(feed.data()), 8);
    // The caller's block is not scaled in place.
    EXPECT_EQ(feed[0], 20000);
    EXPECT_EQ(player.MixLength(), 8);
    std::vector<int16_t> mixed(4);
    ASSERT_TRUE(player.ReadMix(reinterpret_cast<uint8_t*>(mixed.data()), 8));
    // The recovery after the clip goes on lowering the later samples of the block.
    EXPECT_EQ(mixed, (std::vector<int16_t>{32767, 1649, 498, -501}));

    std::vector<int16_t> block{32000, 10};
    std::vector<int16_t> mix{32000, 10};
    CTsPalyer::AddWithClipping(reinterpret_cast<uint8_t*>(mix.data()), reinterpret_cast<uint8_t*>(block.data()), 4);
    EXPECT_EQ(block[0], 32767);
    EXPECT_LT(block[1], 20);

    player.MixAudio(48000, 2, reinterpret_cast<const uint8_t*>(feed.data()), 8);
    player.SetMixing(false);
    EXPECT_EQ(player.MixLength(), 0);
    EXPECT_FLOAT_EQ(player.MixVolume(), 1.0f);
}

TEST(PlayerSamples, MixBufferStaysWithinOneMebibyte)
{
    CTsPalyer player(2);
    // 1,046,000 held + 4,096 more: the oldest 4,096 go, the new block is last.
    std::vector<uint8_t> fill(1046000, 1);
    player.MixAudio(48000, 2, fill.data(), static_cast<int>(fill.size()));
    std::vector<uint8_t> block(4096, 7);
    player.MixAudio(48000, 2, block.data(), 4096);
    EXPECT_EQ(player.MixLength(), 1046000);
    std::vector<uint8_t> all(1046000);
    ASSERT_TRUE(player.ReadMix(all.data(), 1046000));
    EXPECT_EQ(all[1046000 - 4096 - 1], 1);
    EXPECT_EQ(all[1046000 - 4096], 7);
    EXPECT_EQ(all.back(), 7);

    // A block larger than the whole buffer keeps its newest part; nothing goes out of bounds.
    std::vector<int16_t> huge(1572864 / 2);
    for (size_t i = 0; i < huge.size(); ++i)
        huge[i] = static_cast<int16_t>(i % 30000);
    player.MixAudio(48000, 2, reinterpret_cast<const uint8_t*>(huge.data()), 1572864);
    const int held = player.MixLength();
    EXPECT_GT(held, 0);
    EXPECT_LT(held, CTsPalyer::kMixBufferBytes);
    std::vector<int16_t> out(held / 2);
    ASSERT_TRUE(player.ReadMix(reinterpret_cast<uint8_t*>(out.data()), held));
    EXPECT_EQ(out.back(), huge.back());
    EXPECT_EQ(out.front(), huge[huge.size() - out.size()]);
    // Less held than asked: nothing is taken.
    uint8_t few[8];
    EXPECT_FALSE(player.ReadMix(few, 8));
}

// The mix-in path on a simulated clock: a capturer delivering 10 ms fragments late by up to
// 25 ms, the refresh thread taking 1024-frame blocks on time. The mix sound is a ramp and the
// channel's own sound silence, so the blocks show exactly which mix samples went where. A feed
// that stalls and then brings everything at once brought sound whose blocks have gone: it is
// let go, and the mix is back at its margin instead of that much later for good.
TEST(PlayerSamples, MixInRidesOutLateFragmentsAndKeepsItsMarginWhenTheFeedStalls)
{
    constexpr int kFragmentFrames = 480, kBlockFrames = 1024;
    struct Case {
        const char* what;
        int64_t stallFromMs, stallMs;  // the feed delivers nothing in between, then catches up
        int64_t shortfalls;
    };
    const Case cases[] = {
        {"jitter only", -1, 0, 0},
        {"a 150 ms stall", 1500, 150, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTsPalyer player(2);
        player.SetMixing(true);
        // Delivery time of each fragment, in order: on its 10 ms tick plus a pseudo-random delay.
        std::vector<int64_t> deliveryMs;
        uint32_t lcg = 12345;
        for (int i = 0; i < 400; ++i) {
            lcg = lcg * 1664525u + 1013904223u;
            int64_t at = (i + 1) * 10 + static_cast<int64_t>((lcg >> 8) % 25);
            if (c.stallFromMs >= 0 && at >= c.stallFromMs && at < c.stallFromMs + c.stallMs)
                at = c.stallFromMs + c.stallMs;
            deliveryMs.push_back(std::max(at, deliveryMs.empty() ? int64_t{0} : deliveryMs.back()));
        }
        int64_t fedFrames = 0;
        size_t fragment = 0;
        std::vector<int16_t> heard;  // mix samples found in the blocks, left side
        int gapsAfterStart = 0;
        for (int b = 0; b < 150; ++b) {
            // Microseconds, so 1024-frame blocks stay on the 48 kHz clock.
            const int64_t takeUs = static_cast<int64_t>(b) * kBlockFrames * 1000000 / 48000;
            for (; fragment < deliveryMs.size() && deliveryMs[fragment] * 1000 <= takeUs; ++fragment) {
                std::vector<int16_t> pcm(kFragmentFrames * 2);
                for (int i = 0; i < kFragmentFrames; ++i, ++fedFrames)
                    pcm[i * 2] = pcm[i * 2 + 1] = static_cast<int16_t>(1 + fedFrames % 20000);
                player.MixAudio(48000, 2, reinterpret_cast<const uint8_t*>(pcm.data()), kFragmentFrames * 4);
            }
            FrameHolder block;
            block.ResetData(new uint8_t[kBlockFrames * 4](), kBlockFrames * 4);
            player.MixIn(block, 0);
            const auto* samples = reinterpret_cast<const int16_t*>(block.pData);
            bool gap = false;
            for (int i = 0; i < kBlockFrames; ++i) {
                if (samples[i * 2] != 0)
                    heard.push_back(samples[i * 2]);
                else
                    gap = true;
            }
            gapsAfterStart += (gap && !heard.empty()) ? 1 : 0;
        }
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.front(), 1) << "mixing starts at the feed's first sample";
        int breaks = 0;
        for (size_t i = 1; i < heard.size(); ++i)
            breaks += (heard[i] != 1 + (heard[i - 1] % 20000)) ? 1 : 0;
        EXPECT_EQ(player.MixShortfalls(), c.shortfalls);
        // What is held after the last block is the margin and the feed's jitter, never what a
        // stall once added.
        EXPECT_LE(player.MixLength(), 2 * CTsPalyer::kMixPrimeBytes) << "the mix stays later than its margin";
        if (c.stallFromMs < 0) {
            EXPECT_EQ(breaks, 0) << "mix sound is neither skipped nor reordered";
            EXPECT_EQ(gapsAfterStart, 0);
            EXPECT_EQ(static_cast<int64_t>(heard.size()) + player.MixLength() / 4, fedFrames) << "nothing lost";
            EXPECT_EQ(player.MixLetGoMs(), 0);
        } else {
            EXPECT_EQ(breaks, 1) << "one skip over the sound that came after its time, nothing reordered";
            // Only the stall leaves blocks (partly) unmixed: the one that ran short and those
            // while the margin builds up again.
            EXPECT_LE(gapsAfterStart, 1 + (c.stallMs + CTsPalyer::kMixPrimeMs) * 48 / kBlockFrames + 2);
            EXPECT_GT(player.MixLetGoMs(), 0);
            EXPECT_LE(player.MixLetGoMs(), c.stallMs + CTsPalyer::kMixPrimeMs);
        }
    }

    // Switching mixing off and on starts over: the first block waits for the margin.
    CTsPalyer player(2);
    player.SetMixing(true);
    std::vector<int16_t> pcm(kBlockFrames * 2, 100);
    player.MixAudio(48000, 2, reinterpret_cast<const uint8_t*>(pcm.data()), kBlockFrames * 4);
    FrameHolder block;
    block.ResetData(new uint8_t[kBlockFrames * 4](), kBlockFrames * 4);
    player.MixIn(block, 0);
    EXPECT_EQ(reinterpret_cast<const int16_t*>(block.pData)[0], 0) << "one block held is not yet enough";
    EXPECT_EQ(player.MixLength(), kBlockFrames * 4);
    static_assert(CTsPalyer::kMixPrimeBytes <= 2 * kBlockFrames * 4, "three blocks held cover the margin");
    for (int i = 0; i < 2; ++i)
        player.MixAudio(48000, 2, reinterpret_cast<const uint8_t*>(pcm.data()), kBlockFrames * 4);
    player.MixIn(block, 0);
    EXPECT_EQ(reinterpret_cast<const int16_t*>(block.pData)[0], 100);
    player.SetMixing(false);
    player.SetMixing(true);
    player.MixAudio(48000, 2, reinterpret_cast<const uint8_t*>(pcm.data()), kBlockFrames * 4);
    std::memset(block.pData, 0, kBlockFrames * 4);
    player.MixIn(block, 0);
    EXPECT_EQ(reinterpret_cast<const int16_t*>(block.pData)[0], 0);
}

TEST(PlayerPictures, DisplayRectAndRefusedFrames)
{
    struct Case {
        int areaW, areaH, picW, picH;
        TsDisplayRect want;
    };
    const Case cases[] = {
        {400, 300, 1280, 720, {0, 38, 400, 224}},
        {320, 180, 1280, 720, {0, 0, 320, 180}},
        {320, 180, 640, 480, {40, 0, 240, 180}},
        {100, 100, 1, 1000, {50, 0, 1, 100}},
    };
    for (const auto& c : cases) {
        const TsDisplayRect r = CTsPalyer::ComputeDisplayRect(0, 0, c.areaW, c.areaH, c.picW, c.picH, 0, 1);
        EXPECT_EQ(r.x, c.want.x) << c.picW << "x" << c.picH << " in " << c.areaW << "x" << c.areaH;
        EXPECT_EQ(r.y, c.want.y);
        EXPECT_EQ(r.width, c.want.width);
        EXPECT_EQ(r.height, c.want.height);
    }

    CTsPalyer player(2);
    EXPECT_EQ(player.PushFrame(nullptr), -1);
    auto zero = SolidPicture(4, 4, 0, 0, 0);
    zero->iWidth = 0;
    EXPECT_EQ(player.PushFrame(zero), -1);
    auto negative = SolidPicture(4, 4, 0, 0, 0);
    negative->iHeight = -4;
    EXPECT_EQ(player.PushFrame(negative), -1);
    auto shortPayload = SolidPicture(4, 4, 0, 0, 0);
    shortPayload->iLength = 4 * 4 * 4 - 1;
    EXPECT_EQ(player.PushFrame(shortPayload), -1);
    auto untyped = CreateFrameHolder();
    EXPECT_EQ(player.PushFrame(untyped), 0);
    EXPECT_EQ(player.VideoBacklog(), 0);
    EXPECT_EQ(player.PushFrame(SolidPicture(4, 4, 0, 0, 0)), 0);
    EXPECT_EQ(player.PushFrame(ConstantBlock(16, 1)), 0);
    EXPECT_EQ(player.VideoBacklog(), 1);
    EXPECT_EQ(player.AudioBacklog(), 1);
}

class PlayerPacing : public ::testing::Test {
protected:
    void SetUp() override
    {
        RecordingPreviewSink::Install();
        RecordingPreviewSink::Clear();
    }
    void TearDown() override { RecordingPreviewSink::Uninstall(); }
    QWidget host;
    Recorder recorder;
};

// The player's clock, moved only by the test: a frame's turn is a clock value, so on time means
// exactly at it, however the machine schedules the threads.
class SteppedClock : public TsClock {
public:
    explicit SteppedClock(int64_t llStartMs) : m_now(llStartMs) { SetTestClock(this); }
    ~SteppedClock() override { SetTestClock(nullptr); }
    int64_t NowMs() override { return m_now.load(); }
    void Set(int64_t llNowMs) { m_now.store(llNowMs); }

private:
    std::atomic<int64_t> m_now;
};

TEST_F(PlayerPacing, PicturesFollowTimestampsAndLateSoundIsDropped)
{
    SteppedClock clock(1000);  // outlives the player
    CTsPalyer player(2);
    player.SetCallbacks(&RecordVideo, &RecordAudio, 1, &recorder);
    ASSERT_EQ(player.AttachWindow(&host), 0);
    for (int i = 0; i < 3; ++i)
        player.PushFrame(SolidPicture(64, 36, 10, 20, 30, i * 40));
    player.PushFrame(ConstantBlock(960, 1, 0));
    player.Start();
    const auto blocksOut = [&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.blocks.size();
    };
    // The timeline starts at 1000 with timestamp 0: the first picture and block are due at once.
    ASSERT_TRUE(tstest::WaitUntil([&] { return RecordingPreviewSink::Draws().size() >= 1 && blocksOut() >= 1; }, 5000));
    for (size_t i : {1, 2}) {
        const int64_t ts = 40 * static_cast<int64_t>(i);
        // The clock one short of the picture's turn. Two blocks due then go out one after the
        // other: when the second is out, the player has looked at the picture at that time.
        clock.Set(1000 + ts - 1);
        for (int probe = 0; probe < 2; ++probe) {
            const size_t before = blocksOut();
            player.PushFrame(ConstantBlock(960, 2, ts - 1));
            ASSERT_TRUE(tstest::WaitUntil([&] { return blocksOut() > before; }, 5000)) << "picture " << i;
        }
        EXPECT_EQ(RecordingPreviewSink::Draws().size(), i) << "picture " << i << " shown before its turn";
        // Its turn: it shows before the clock moves on.
        clock.Set(1000 + ts);
        ASSERT_TRUE(tstest::WaitUntil([&] { return RecordingPreviewSink::Draws().size() >= i + 1; }, 5000))
            << "picture " << i << " not shown at its turn";
    }
    // 200 ms on: a picture that is already due shows at once, a block due 100 ms ago is late
    // and one due now goes out.
    clock.Set(1200);
    player.PushFrame(ConstantBlock(960, 9, 100));
    player.PushFrame(SolidPicture(64, 36, 10, 20, 30, 120));
    player.PushFrame(ConstantBlock(960, 3, 200));
    ASSERT_TRUE(tstest::WaitUntil([&] { return RecordingPreviewSink::Draws().size() >= 4; }, 5000))
        << "the due picture was not shown with the clock standing still";
    EXPECT_TRUE(tstest::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            return !recorder.firstSamples.empty() && recorder.firstSamples.back() == 3;
        },
        5000))
        << "the block on time was not released";
    player.Stop();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_EQ(recorder.pictures.size(), 4u);
    const int64_t shownAt[] = {1000, 1040, 1080, 1200};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(recorder.pictures[i].first, shownAt[i]) << "picture " << i;
    EXPECT_EQ(recorder.firstSamples, (std::vector<int16_t>{1, 2, 2, 2, 2, 3})) << "the late block must not be released";
    EXPECT_EQ(player.LateBlocksDropped(), 1);
    EXPECT_EQ(RecordingPreviewSink::Released(), 1);
}

// A seek pauses, flushes and resumes: what the refresh thread already held (the next picture
// and block, not yet due) is from before the seek and must not come out after it.
TEST_F(PlayerPacing, FlushDropsThePictureAndBlockHeldForLater)
{
    SteppedClock clock(1000);  // outlives the player
    CTsPalyer player(2);
    player.SetCallbacks(&RecordVideo, &RecordAudio, 1, &recorder);
    ASSERT_EQ(player.AttachWindow(&host), 0);
    player.PushFrame(SolidPicture(64, 36, 1, 1, 1, 0));
    player.PushFrame(ConstantBlock(960, 1, 0));
    player.PushFrame(SolidPicture(64, 36, 2, 2, 2, 40));
    player.PushFrame(ConstantBlock(960, 2, 40));
    player.Start();
    const auto counts = [&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return std::make_pair(recorder.pictures.size(), recorder.blocks.size());
    };
    // The clock stands at the first turn: the second picture and block wait in the refresh thread.
    ASSERT_TRUE(tstest::WaitUntil(
        [&] { return counts() == std::make_pair<size_t, size_t>(1, 1) && player.VideoBacklog() == 0 && player.AudioBacklog() == 0; },
        5000));
    player.SetPaused(true);
    player.Flush();
    player.PushFrame(SolidPicture(64, 36, 3, 3, 3, 5000));
    player.PushFrame(ConstantBlock(960, 3, 5000));
    player.SetPaused(false);
    ASSERT_TRUE(tstest::WaitUntil([&] { return counts().first >= 2 && counts().second >= 2; }, 5000))
        << counts().first << " pictures, " << counts().second << " blocks";
    player.Stop();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.pictures[1].second, 5000) << "a picture from before the flush came out after it";
    EXPECT_EQ(recorder.firstSamples, (std::vector<int16_t>{1, 3})) << "a block from before the flush came out after it";
}

TEST_F(PlayerPacing, PauseHoldsAndResumeStartsANewTimeline)
{
    CTsPalyer player(2);
    player.SetCallbacks(&RecordVideo, &RecordAudio, 1, &recorder);
    ASSERT_EQ(player.AttachWindow(&host), 0);
    player.Start();
    player.PushFrame(SolidPicture(64, 36, 1, 1, 1, 0));
    ASSERT_TRUE(tstest::WaitUntil([&] { return RecordingPreviewSink::Draws().size() >= 1; }, 1000));
    player.SetPaused(true);
    player.PushFrame(SolidPicture(64, 36, 1, 1, 1, 5000));
    player.PushFrame(ConstantBlock(960, 9, 5000));
    const int64_t cpuBefore = player.RefreshThreadCpuMs();
    QThread::msleep(1000);
    const int64_t cpuPaused = player.RefreshThreadCpuMs() - cpuBefore;
    const auto draws = RecordingPreviewSink::Draws();
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        EXPECT_EQ(recorder.pictures.size(), 1u);
        EXPECT_TRUE(recorder.blocks.empty());
    }
    // Paused: the last picture is redrawn, at most every 40 ms.
    EXPECT_GE(draws.size(), 10u);
    EXPECT_LE(draws.size(), 1u + 1000 / 40 + 1);
    EXPECT_LT(cpuPaused, 100) << "refresh thread while paused";

    const int64_t resumedAt = GetTimeMs();
    player.SetPaused(false);
    ASSERT_TRUE(tstest::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.pictures.size() >= 2 && recorder.blocks.size() >= 1;
    }, 1000));
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        EXPECT_LE(recorder.pictures[1].first - resumedAt, 15);
        EXPECT_LE(recorder.blocks[0].first - resumedAt, 15);
    }
    // Waiting with nothing queued costs next to nothing.
    const int64_t cpuIdleBefore = player.RefreshThreadCpuMs();
    QThread::msleep(1000);
    EXPECT_LT(player.RefreshThreadCpuMs() - cpuIdleBefore, 100) << "refresh thread while waiting";
    player.Stop();
}

TEST_F(PlayerPacing, TimestampJumpReanchors)
{
    CTsPalyer player(2);
    player.SetCallbacks(&RecordVideo, &RecordAudio, 0, &recorder);
    player.Start();
    player.PushFrame(SolidPicture(16, 16, 1, 1, 1, 1000));
    player.PushFrame(SolidPicture(16, 16, 1, 1, 1, 1040));
    // A jump of an hour forward: shown at once on a new timeline, then paced again.
    player.PushFrame(SolidPicture(16, 16, 1, 1, 1, 3600000));
    player.PushFrame(SolidPicture(16, 16, 1, 1, 1, 3600040));
    ASSERT_TRUE(tstest::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.pictures.size() >= 4;
    }, 1000));
    player.Stop();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_LE(recorder.pictures[2].first - recorder.pictures[1].first, 10);
    EXPECT_NEAR(recorder.pictures[3].first - recorder.pictures[2].first, 40, 5);
}

// A looping file whose sound ends before its pictures hands over the next loop's sound while the
// pictures of this loop still play (and the reverse): that frame is early, not a jump, and waits
// for its turn. A jump of both kinds still moves the timeline.
TEST_F(PlayerPacing, FrameFarAheadWaitsWhileTheOtherKindPlaysOn)
{
    struct Step {
        int64_t clock;
        std::vector<int64_t> pictures;  // pushed once the clock is set
        std::vector<int64_t> blocks;
        size_t picturesOut;  // waited for at this step
        size_t blocksOut;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;  // the first step's frames are queued before the player starts
        std::vector<int64_t> pictureTimes;
        std::vector<int64_t> blockTimes;  // empty: not judged
    } cases[] = {
        {"the sound's next loop comes while the pictures play",
         {{1000, {0, 40, 80}, {0, 5000}, 1, 1}, {1040, {}, {}, 2, 1}, {1080, {}, {}, 3, 1}, {6000, {5000}, {}, 4, 2}},
         {1000, 1040, 1080, 6000},
         {1000, 6000}},
        {"the pictures' next loop comes while the sound plays",
         {{1000, {0, 5000}, {0, 20}, 1, 1}, {1020, {}, {40}, 1, 2}, {1040, {}, {}, 1, 3}, {6000, {}, {5000}, 2, 4}},
         {1000, 6000},
         {1000, 1020, 1040, 6000}},
        {"both kinds jump back an hour: nothing waits for the hour",
         {{1000, {3600000, 3600040, 0}, {3600000, 20}, 3, 1}},
         {1000, 1000, 1000},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SteppedClock clock(c.steps.front().clock);  // outlives the player
        Recorder record;
        CTsPalyer player(2);
        player.SetCallbacks(&RecordVideo, &RecordAudio, 1, &record);
        const auto counts = [&] {
            std::lock_guard<std::mutex> lock(record.mutex);
            return std::make_pair(record.pictures.size(), record.blocks.size());
        };
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            clock.Set(step.clock);
            for (int64_t ts : step.pictures)
                player.PushFrame(SolidPicture(16, 16, 1, 1, 1, ts));
            for (int64_t ts : step.blocks)
                player.PushFrame(ConstantBlock(960, 1, ts));
            if (i == 0)
                player.Start();
            ASSERT_TRUE(tstest::WaitUntil(
                [&] { return counts().first >= step.picturesOut && counts().second >= step.blocksOut; }, 5000))
                << "at " << step.clock << ": " << counts().first << " pictures, " << counts().second << " blocks";
        }
        player.Stop();
        std::lock_guard<std::mutex> lock(record.mutex);
        std::vector<int64_t> pictureTimes, blockTimes;
        for (const auto& p : record.pictures)
            pictureTimes.push_back(p.first);
        for (const auto& b : record.blocks)
            blockTimes.push_back(b.first);
        EXPECT_EQ(pictureTimes, c.pictureTimes);
        if (!c.blockTimes.empty()) {
            EXPECT_EQ(blockTimes, c.blockTimes);
        }
    }
}

TEST_F(PlayerPacing, SoundPacedModeShowsTwentyFivePicturesPerSecondWithoutPictures)
{
    CTsPalyer player(0);
    player.SetCallbacks(&RecordVideo, &RecordAudio, 0, &recorder);
    player.Start();
    // 1.2 s of sound in 20 ms blocks.
    for (int i = 0; i < 60; ++i)
        player.PushFrame(ConstantBlock(960, 5, i * 20));
    QThread::msleep(1000);
    player.Stop();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_NEAR(static_cast<int>(recorder.pictures.size()), 25, 3);
    EXPECT_GE(recorder.blocks.size(), 45u);
}

namespace {
// The refresh thread stops at the start of a pass while the gate is closed, as on a machine
// that gives it no time, until the test opens it.
struct RefreshGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    bool waiting = false;
};
RefreshGate g_gate;

void PassGate()
{
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    g_gate.waiting = g_gate.closed;
    g_gate.changed.notify_all();
    g_gate.changed.wait(lock, [] { return !g_gate.closed; });
    g_gate.waiting = false;
}

void RecordLoss(int32_t iIndex, bool bLosing, void* pUser)
{
    auto* r = static_cast<Recorder*>(pUser);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->losses.emplace_back(iIndex, bLosing);
}
}  // namespace

// Held up past the carry limit, the player drops the sound it could not play on time; the loss
// is told once however many blocks go, the log says how much went in one line, and once the
// sound has been whole for ten seconds of its own time the telling ends.
TEST_F(PlayerPacing, SoundLostToAHeldThreadIsToldOnceAndClearedWhenWholeAgain)
{
    constexpr int kBlockFrames = 4800;  // 100 ms
    constexpr int64_t kBlockMs = 100;
    SteppedClock clock(1000);
    tstest::LogCapture log;
    CTsPalyer::SetRefreshHook(&PassGate);
    CTsPalyer player(2);
    player.SetCallbacks(&RecordVideo, &RecordAudio, 1, &recorder);
    player.SetSoundLossCallback(&RecordLoss);
    player.Start();
    const auto released = [&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.blocks.size();
    };
    const auto losses = [&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.losses;
    };
    player.PushFrame(SolidPicture(16, 16, 1, 1, 1, 0));
    player.PushFrame(ConstantBlock(kBlockFrames, 1, 0));
    ASSERT_TRUE(tstest::WaitUntil([&] { return released() == 1; }, 5000));

    // Held while five blocks come in time and their time passes: 300 to 700 ms late, beyond
    // what is carried. The first one wakes the thread, which stops at the gate before taking it.
    {
        std::lock_guard<std::mutex> lock(g_gate.mutex);
        g_gate.closed = true;
    }
    for (int64_t ts = kBlockMs; ts <= 5 * kBlockMs; ts += kBlockMs)
        player.PushFrame(ConstantBlock(kBlockFrames, 2, ts));
    {
        std::unique_lock<std::mutex> lock(g_gate.mutex);
        ASSERT_TRUE(g_gate.changed.wait_for(lock, std::chrono::seconds(10), [] { return g_gate.waiting; }));
    }
    clock.Set(1000 + 8 * kBlockMs);
    {
        std::lock_guard<std::mutex> lock(g_gate.mutex);
        g_gate.closed = false;
    }
    g_gate.changed.notify_all();
    ASSERT_TRUE(tstest::WaitUntil([&] { return player.LateBlocksDropped() == 5; }, 5000))
        << player.LateBlocksDropped() << " blocks dropped";
    EXPECT_EQ(player.SoundLostMs(), 5 * kBlockMs);

    // Then whole, each block on time: the telling ends with the block that completes 10 s.
    const int wholeBlocks = static_cast<int>(CTsPalyer::kSoundWholeAgainMs / kBlockMs);
    for (int i = 0; i < wholeBlocks; ++i) {
        const int64_t ts = (8 + i) * kBlockMs;
        EXPECT_EQ(losses(), (std::vector<std::pair<int32_t, bool>>{{1, true}})) << "after " << i << " whole blocks";
        const size_t before = released();
        clock.Set(1000 + ts);
        player.PushFrame(ConstantBlock(kBlockFrames, 3, ts));
        ASSERT_TRUE(tstest::WaitUntil([&] { return released() > before; }, 5000)) << "block at " << ts;
    }
    EXPECT_TRUE(tstest::WaitUntil([&] { return losses().size() == 2; }, 5000));
    player.Stop();
    CTsPalyer::SetRefreshHook(nullptr);
    EXPECT_EQ(losses(), (std::vector<std::pair<int32_t, bool>>{{1, true}, {1, false}}));
    EXPECT_EQ(player.LateBlocksDropped(), 5);
    // One line when it began, one with what it came to; none per block.
    EXPECT_EQ(log.Count("sound lost:", google::GLOG_WARNING), 1) << log.All();
    EXPECT_EQ(log.Count("500 ms of sound went out as silence", google::GLOG_WARNING), 1) << log.All();
    EXPECT_EQ(log.Count("500 ms in 5 late blocks dropped", google::GLOG_WARNING), 1) << log.All();
    EXPECT_EQ(log.Count("late, dropped"), 0) << log.All();
}

// Sound that reaches the player after its time is dropped and told, from a file as from any
// source: waiting for it would move the channel off the clock and its sound off its pictures.
// The timeline stays where it was, and the pictures with it.
TEST_F(PlayerPacing, SoundThatComesLateIsDroppedAndTheTimelineKeepsToTheClock)
{
    SteppedClock clock(1000);
    CTsPalyer player(2);
    player.SetCallbacks(&RecordVideo, &RecordAudio, 1, &recorder);
    player.SetSoundLossCallback(&RecordLoss);
    player.Start();
    const auto blocksOut = [&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.blocks.size();
    };
    const auto picturesOut = [&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.pictures.size();
    };
    player.PushFrame(SolidPicture(16, 16, 1, 1, 1, 0));
    player.PushFrame(ConstantBlock(960, 1, 0));  // 20 ms
    ASSERT_TRUE(tstest::WaitUntil([&] { return blocksOut() == 1; }, 5000));

    // The block due at 1020 comes at 1080, with the picture due at 1040.
    clock.Set(1080);
    player.PushFrame(ConstantBlock(960, 2, 20));
    player.PushFrame(SolidPicture(16, 16, 2, 2, 2, 40));
    ASSERT_TRUE(tstest::WaitUntil([&] { return picturesOut() == 2; }, 5000));
    ASSERT_TRUE(tstest::WaitUntil([&] { return player.LateBlocksDropped() == 1; }, 5000));
    // The next block is due at its own time on the timeline, not 60 ms later.
    player.PushFrame(ConstantBlock(960, 3, 100));
    clock.Set(1100);
    ASSERT_TRUE(tstest::WaitUntil([&] { return blocksOut() == 2; }, 5000));
    player.Stop();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.pictures, (std::vector<std::pair<int64_t, int64_t>>{{1000, 0}, {1080, 40}}));
    EXPECT_EQ(recorder.firstSamples, (std::vector<int16_t>{1, 3}));
    EXPECT_TRUE(recorder.losses.empty()) << "one block is logged, not told";
}

namespace {
// Plays a channel's sound through a running player on the stepped clock, a 20 ms block at a
// time, each pushed when its turn has come (or after it, to be dropped), and waits until the
// player has released or dropped it. Blocks are silent and from a file 60 s long.
class BlockFeeder {
public:
    static constexpr int64_t kBlockMs = 20;
    BlockFeeder(SteppedClock& clock, CTsPalyer& player, Recorder& recorder)
        : m_clock(clock), m_player(player), m_recorder(recorder)
    {
    }
    int64_t Now() const { return m_now; }
    // Moves the clock to llAtMs, calling between(t) for every 10 ms step on the way.
    template <class Between>
    void MoveTo(int64_t llAtMs, Between between)
    {
        for (int64_t t = m_now + 10; t <= llAtMs; t += 10) {
            between(t);
            m_now = t;
            m_clock.Set(t);
        }
        m_now = std::max(m_now, llAtMs);
        m_clock.Set(m_now);
    }
    // The next block, llLateMs after its turn.
    template <class Between>
    void Block(int64_t llLateMs, Between between)
    {
        MoveTo(m_base + m_ts + llLateMs, between);
        auto block = ConstantBlock(static_cast<int>(kBlockMs * 48), 0, m_ts);
        block->llPosition = m_position;
        block->llDuration = 60000;
        if (m_newTimeline)
            m_player.PushFrame(SolidPicture(16, 16, 1, 1, 1, m_ts));
        m_newTimeline = false;
        m_player.PushFrame(block);
        ++m_pushed;
        ASSERT_TRUE(tstest::WaitUntil([&] { return Handled() == m_pushed; }, 5000)) << "block at " << m_ts;
        m_ts += kBlockMs;
        m_position += kBlockMs;
    }
    template <class Between>
    void Play(int64_t llMs, Between between)
    {
        for (int64_t end = m_ts + llMs; m_ts < end;)
            Block(0, between);
    }
    // Blocks that come 25 ms after their turn with none behind them: each is dropped.
    template <class Between>
    void Drop(int n, Between between)
    {
        for (int i = 0; i < n; ++i)
            Block(25, between);
    }
    // The file's sound has no blocks for this long; the timeline runs on.
    void Hole(int64_t llMs)
    {
        m_ts += llMs;
        m_position += llMs;
    }
    // The next pass of a looping file, after the file's own silence.
    void Loop(int64_t llSilenceMs)
    {
        m_ts += llSilenceMs;
        m_position = 0;
    }
    template <class Between>
    void Pause(int64_t llMs, Between between)
    {
        m_player.SetPaused(true);
        // The refresh thread has seen the pause once its timeline is gone.
        ASSERT_TRUE(tstest::WaitUntil(
            [&] {
                int64_t lead = 0;
                uint64_t generation = 0;
                return !m_player.Clock()->LeadOf(0, m_now, &lead, &generation);
            },
            5000));
        MoveTo(m_now + llMs, between);
        m_player.SetPaused(false);
        m_base = m_now - m_ts;
        m_newTimeline = true;
    }
    // The timeline starts at 1000 with the first block and a picture.
    static constexpr int64_t kStartMs = 1000;

private:
    size_t Handled()
    {
        std::lock_guard<std::mutex> lock(m_recorder.mutex);
        return m_recorder.blocks.size() + static_cast<size_t>(m_player.LateBlocksDropped());
    }
    SteppedClock& m_clock;
    CTsPalyer& m_player;
    Recorder& m_recorder;
    int64_t m_now = kStartMs;
    int64_t m_base = kStartMs;
    int64_t m_ts = 0;
    int64_t m_position = 0;
    bool m_newTimeline = true;
    size_t m_pushed = 0;
};

struct LossAt {
    bool losing;
    int64_t atMs;
};
std::mutex g_lossesMutex;
std::vector<LossAt> g_losses;
void RecordLossAt(int32_t, bool bLosing, void*)
{
    std::lock_guard<std::mutex> lock(g_lossesMutex);
    g_losses.push_back({bLosing, GetTimeMs()});
}
}  // namespace

// A mix fed at real time (10 ms fragments, each carrying its number) into a channel whose
// sound is interrupted in several ways: once the spell is over, every block carries the mix
// sound as late as before it, the margin, and none goes unmixed.
TEST_F(PlayerPacing, MixedInSoundComesBackToItsMarginAfterASpell)
{
    constexpr int64_t kSpellFromMs = 2000, kSpellMs = 300, kEndMs = 4500;
    enum class Spell { kBlocksNeverCome, kBlocksComeLate, kFeedStallsThenCatchesUp, kPaused };
    const struct {
        const char* what;
        Spell spell;
    } cases[] = {
        {"the channel's blocks stop coming for 300 ms", Spell::kBlocksNeverCome},
        {"the channel's blocks come 300 ms late", Spell::kBlocksComeLate},
        {"the feed stalls 300 ms, then brings it all", Spell::kFeedStallsThenCatchesUp},
        {"the channel is paused for a second", Spell::kPaused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SteppedClock clock(BlockFeeder::kStartMs);  // outlives the player
        Recorder record;
        CTsPalyer player(2);
        player.SetCallbacks(&RecordVideo, &RecordAudio, 0, &record);
        player.SetMixing(true);
        player.Start();
        BlockFeeder feeder(clock, player, record);
        std::vector<int64_t> fragmentEndsAt{0};  // by number: when its sound ended
        std::vector<std::vector<int16_t>> held;  // fragments the stalled feed has not brought yet
        bool stalled = false;
        const auto feed = [&](int64_t t) {
            const auto number = static_cast<int16_t>(fragmentEndsAt.size());
            fragmentEndsAt.push_back(t);
            held.emplace_back(480 * 2, number);
            if (stalled)
                return;
            for (const auto& fragment : held)
                player.MixAudio(48000, 2, reinterpret_cast<const uint8_t*>(fragment.data()), 480 * 4);
            held.clear();
        };
        feeder.Play(kSpellFromMs - BlockFeeder::kStartMs, feed);
        switch (c.spell) {
        case Spell::kBlocksNeverCome:
            feeder.MoveTo(kSpellFromMs + kSpellMs, feed);
            feeder.Hole(kSpellMs);
            break;
        case Spell::kBlocksComeLate:
            // Blocks 300 ms late and less, the first ones dropped.
            for (int i = 0; i < kSpellMs / BlockFeeder::kBlockMs; ++i)
                feeder.Block(kSpellMs - i * BlockFeeder::kBlockMs, feed);
            break;
        case Spell::kFeedStallsThenCatchesUp:
            stalled = true;
            feeder.Play(kSpellMs, feed);
            stalled = false;
            break;
        case Spell::kPaused:
            feeder.Pause(1000, feed);
            break;
        }
        const int64_t spellEnd = feeder.Now();
        feeder.Play(kEndMs - spellEnd, feed);
        player.Stop();

        std::lock_guard<std::mutex> lock(record.mutex);
        std::vector<int64_t> before, after;
        int unmixedAfter = 0;
        for (size_t i = 0; i < record.blocks.size(); ++i) {
            const int64_t at = record.blocks[i].first;
            const int16_t number = record.firstSamples[i];
            const bool settled = at >= spellEnd + 200;
            if (number <= 0) {
                unmixedAfter += settled ? 1 : 0;
                continue;
            }
            ASSERT_LT(static_cast<size_t>(number), fragmentEndsAt.size());
            const int64_t delay = at - fragmentEndsAt[number];
            if (at >= 1200 && at < kSpellFromMs)
                before.push_back(delay);
            else if (settled)
                after.push_back(delay);
        }
        ASSERT_FALSE(before.empty());
        ASSERT_FALSE(after.empty());
        const int64_t usual = *std::max_element(before.begin(), before.end());
        EXPECT_LE(usual, BlockFeeder::kBlockMs + CTsPalyer::kMixPrimeMs + 10) << "the margin to begin with";
        EXPECT_LE(*std::max_element(after.begin(), after.end()), usual + 10) << "later than before the spell";
        EXPECT_EQ(unmixedAfter, 0) << "blocks after the spell without their mix sound";
    }
}

// What the player tells of lost sound, on the stepped clock: the teacher only of a loss a
// listener hears (100 ms within 10 s), and that it is whole again only after 10 s really whole;
// the log says when a spell began and, when it ends, how much went out as silence.
TEST_F(PlayerPacing, SoundLossIsToldWhenHeardAndWholeAgainOnlyAfterTenWholeSeconds)
{
    using Script = void (*)(BlockFeeder&, int64_t& markMs);
    const struct {
        const char* what;
        Script script;
        std::vector<bool> told;
        int64_t wholeNotBeforeMarkPlusMs;  // the "whole again" notice not before; -1 not judged
        int spellsLogged;
        const char* endLine;  // in the line that ends the spell; null: none
    } cases[] = {
        {"a lone dropped block is logged only",
         [](BlockFeeder& f, int64_t&) {
             f.Play(1000, [](int64_t) {});
             f.Drop(1, [](int64_t) {});
             f.Play(10500, [](int64_t) {});
         },
         {}, -1, 1, "20 ms of sound went out as silence"},
        {"100 ms dropped is told, and told whole again after 10 s",
         [](BlockFeeder& f, int64_t& mark) {
             f.Play(1000, [](int64_t) {});
             f.Drop(5, [](int64_t) {});
             mark = f.Now();
             f.Play(10500, [](int64_t) {});
         },
         {true, false}, 9900, 1, "100 ms of sound went out as silence"},
        {"20 ms dropped every 3 s never comes to 100 ms within 10 s",
         [](BlockFeeder& f, int64_t&) {
             f.Play(1000, [](int64_t) {});
             for (int i = 0; i < 6; ++i) {
                 f.Drop(1, [](int64_t) {});
                 f.Play(3000, [](int64_t) {});
             }
         },
         {}, -1, 1, nullptr},
        {"a 1.8 s hole in a file's sound is told and counted",
         [](BlockFeeder& f, int64_t& mark) {
             f.Play(1000, [](int64_t) {});
             f.Hole(1800);
             f.Block(0, [](int64_t) {});
             mark = f.Now();
             f.Play(10500, [](int64_t) {});
         },
         {true, false}, 9900, 1, "1800 ms of sound went out as silence"},
        {"a short hole after a loss starts the 10 s again",
         [](BlockFeeder& f, int64_t& mark) {
             f.Play(1000, [](int64_t) {});
             f.Drop(5, [](int64_t) {});
             f.Play(9000, [](int64_t) {});
             f.Hole(40);
             f.Block(0, [](int64_t) {});
             mark = f.Now();
             f.Play(10500, [](int64_t) {});
         },
         {true, false}, 9900, 1, "140 ms of sound went out as silence"},
        {"a looping file's own silence between passes",
         [](BlockFeeder& f, int64_t&) {
             f.Play(3000, [](int64_t) {});
             f.Loop(500);
             f.Play(3000, [](int64_t) {});
             f.Loop(500);
             f.Play(3000, [](int64_t) {});
         },
         {}, -1, 0, nullptr},
        {"a pause", [](BlockFeeder& f, int64_t&) {
             f.Play(2000, [](int64_t) {});
             f.Pause(3000, [](int64_t) {});
             f.Play(3000, [](int64_t) {});
         },
         {}, -1, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(g_lossesMutex);
            g_losses.clear();
        }
        SteppedClock clock(BlockFeeder::kStartMs);  // outlives the player
        tstest::LogCapture log;
        Recorder record;
        CTsPalyer player(2);
        player.SetCallbacks(&RecordVideo, &RecordAudio, 1, &record);
        player.SetSoundLossCallback(&RecordLossAt);
        player.Start();
        BlockFeeder feeder(clock, player, record);
        int64_t mark = 0;
        c.script(feeder, mark);
        if (::testing::Test::HasFatalFailure())
            return;
        const int ended = c.endLine ? log.Count(c.endLine, google::GLOG_WARNING) : 0;
        player.Stop();
        std::lock_guard<std::mutex> lock(g_lossesMutex);
        std::vector<bool> told;
        for (const LossAt& loss : g_losses)
            told.push_back(loss.losing);
        EXPECT_EQ(told, c.told);
        if (c.wholeNotBeforeMarkPlusMs >= 0 && g_losses.size() == 2) {
            EXPECT_GE(g_losses[1].atMs, mark + c.wholeNotBeforeMarkPlusMs) << "whole again too soon";
        }
        EXPECT_EQ(log.Count("sound lost:", google::GLOG_WARNING), c.spellsLogged) << log.All();
        if (c.endLine) {
            EXPECT_EQ(ended, 1) << "the spell did not end with its figures before the channel stopped: " << log.All();
        }
    }
}

TEST(PlayerLifetime, DestructorStopsARunningPlayer)
{
    const int before = ThreadCount();
    {
        CTsPalyer player(2);
        player.Start();
        EXPECT_TRUE(player.IsRunning());
        player.PushFrame(SolidPicture(16, 16, 1, 1, 1, 0));
    }
    EXPECT_TRUE(tstest::WaitUntil([&] { return ThreadCount() <= before; }, 2000));
}
