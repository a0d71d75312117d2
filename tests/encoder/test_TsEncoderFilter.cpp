// Encoder filter steps driven directly (no worker threads): scaling geometry and bounds, the
// audio clock, the AAC release rule and what a close gives out, and a failed open. Fake
// encoders make the AAC frame counts and packet times exact.
#include "EncoderTestUtil.h"
#include "TsEncoderFilter.h"
#include "TsX264EncoderFilter.h"

#include <QThread>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Produces `framesPerCall` AAC frames per call, each 8 bytes holding its serial number.
class FakeAudioEncoder : public IAudioncoder {
public:
    bool Init(int32_t, int32_t, int32_t) override { return true; }
    int Encode(const uint8_t* pcm, int32_t, EncodedAudioFrameList& list) override
    {
        lastPcm = pcm;
        for (int i = 0; i < framesPerCall; ++i) {
            auto f = std::make_shared<EncodedAudioFrame>();
            f->pData.reset(new uint8_t[8]);
            std::memset(f->pData.get(), 0, 8);
            f->pData[0] = static_cast<uint8_t>(serial++);
            f->iSize = 8;
            list.Append(f);
        }
        return 0;
    }
    int Flush(EncodedAudioFrameList& list) override
    {
        const int perCall = framesPerCall;
        framesPerCall = framesOnFlush;
        Encode(nullptr, 0, list);
        framesPerCall = perCall;
        return 0;
    }
    void Close() override {}
    int framesPerCall = 1;
    int framesOnFlush = 0;
    int serial = 0;
    const uint8_t* lastPcm = nullptr;
};

// Encodes each picture into a one-byte packet with the picture's time, like an encoder
// without look-ahead, and releases AAC frames the way the x264 filter does.
class StepFilter : public TsEncoderFilter {
public:
    StepFilter(int width, int height, bool keepAspect, int channels = 2)
    {
        m_iEncoderWidth = width;
        m_iEncoderHeight = height;
        m_bKeepAspect = keepAspect;
        m_iAudioSampleRate = 48000;
        m_iAudioChannels = channels;
    }
    ~StepFilter() override { Close(); }

    bool OpenEncoders() override
    {
        m_pAudioEncoder = &audio;
        return true;
    }
    bool CloseEncoders() override
    {
        m_pAudioEncoder = nullptr;
        return true;
    }
    bool EncodeVideoFrame(const std::shared_ptr<FrameHolder>& frame) override
    {
        auto packet = CreateFrameHolder();
        packet->iType = FrameHolder::kVideo;
        packet->llTimestamp = frame->llTimestamp;
        packet->ResetData(new uint8_t[1]{0}, 1);
        DeliverEncodedFrame(packet);
        ReleasePendingAudio(frame->llTimestamp);
        return true;
    }
    void DeliverEncodedFrame(const std::shared_ptr<FrameHolder>& frame) override
    {
        (frame->iType == FrameHolder::kAudio ? m_encodedAudioQueue : m_encodedVideoQueue).Push(frame);
    }

    FakeAudioEncoder audio;
};

std::shared_ptr<FrameHolder> Sound(int64_t timestamp, int channels = 2)
{
    return enctest::MakeSoundFrame(std::vector<uint8_t>(2048 * channels, 0), 48000, channels, timestamp);
}

// Time of AAC frame n on a line started at 1000 ms: 1000 + n x 1024000 / 48000, truncated.
constexpr int64_t SoundLineTime(int n)
{
    return 1000 + int64_t(n) * 1024000 / 48000;
}

std::vector<int64_t> PopAudioTimes(TsEncoderFilter& filter)
{
    std::vector<int64_t> times;
    while (auto f = filter.PopAudioFrame())
        times.push_back(f->llTimestamp);
    return times;
}

TEST(TsEncoderFilter, AudioClockStampsAndResets)
{
    // The clock runs on from 10000: its next frame is due at 10021 (1024 samples at 48 kHz).
    struct Case {
        int64_t secondTimestamp;
        int64_t expectSecondStamp;
    } const cases[] = {
        {10021 + 250, 10271},  // 250 ms away: restart at the frame's time
        {10021 - 250, 9771},
        {10021 + 150, 10021},  // 150 ms away: the clock holds
        {10021 - 150, 10021},
        {10021 + 200, 10021},  // exactly 200 is not "more than"
        {10021 + 201, 10222},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "second frame at " << c.secondTimestamp);
        StepFilter filter(64, 48, true);
        ASSERT_TRUE(filter.OpenEncoders());
        filter.EncodeAudioFrame(Sound(10000));
        filter.EncodeAudioFrame(Sound(c.secondTimestamp));
        filter.EncodeVideoFrame(enctest::MakeSolidPicture(64, 48, {0, 0, 0}, 20000));
        EXPECT_EQ(PopAudioTimes(filter), (std::vector<int64_t>{10000, c.expectSecondStamp}));
    }
}

TEST(TsEncoderFilter, AudioClockAcrossCallsWithSeveralOrNoFrames)
{
    StepFilter filter(64, 48, true);
    ASSERT_TRUE(filter.OpenEncoders());
    filter.audio.framesPerCall = 0;  // the encoder still filling its delay: the clock does not start
    filter.EncodeAudioFrame(Sound(4000));
    filter.audio.framesPerCall = 3;
    filter.EncodeAudioFrame(Sound(5000));
    filter.EncodeAudioFrame(Sound(5064));
    filter.EncodeVideoFrame(enctest::MakeSolidPicture(64, 48, {0, 0, 0}, 6000));
    // base + n x 1024000 / 48000, truncated
    EXPECT_EQ(PopAudioTimes(filter), (std::vector<int64_t>{5000, 5021, 5042, 5064, 5085, 5106}));

    // Close invalidates the clock: a frame that would continue the old line starts a new one.
    filter.Close();
    ASSERT_TRUE(filter.OpenEncoders());
    filter.audio.framesPerCall = 1;
    filter.EncodeAudioFrame(Sound(5180));
    filter.EncodeVideoFrame(enctest::MakeSolidPicture(64, 48, {0, 0, 0}, 6000));
    EXPECT_EQ(PopAudioTimes(filter), (std::vector<int64_t>{5180}));
}

TEST(TsEncoderFilter, AacFrameLeavesOnlyWithPictureOfSameOrLaterTime)
{
    constexpr int kMax = TsEncoderFilter::kMaxPendingAudioFrames;
    struct Step {
        const char* what;
        int newSound;         // sound frames encoded first, going on along the line
        int64_t packetPts;    // -1: no picture
        int firstReleased;    // sound frames [first, end) of the line leave in this step
        int endReleased;
    } const steps[] = {
        {"nothing leaves before a picture is encoded", 5, -1, 0, 0},
        {"earlier picture", 0, 999, 0, 0},
        {"equal time: released with this packet", 0, 1000, 0, 1},
        {"the next frame is 1 ms later: it waits", 0, 1020, 1, 1},
        {"next frame's time", 0, 1021, 1, 2},
        {"later picture takes all up to it", 0, 1100, 2, 5},
        {"nothing pending", 0, 1200, 5, 5},
        // Pictures stalled: the oldest sound leaves on its own, so the pending list stays bounded.
        {"no picture for too long", kMax + 2, -1, 5, 7},
        {"pictures come back", 0, SoundLineTime(kMax + 6), 7, kMax + 7},
    };
    StepFilter filter(64, 48, true);
    ASSERT_TRUE(filter.OpenEncoders());
    int encoded = 0;
    int serial = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        for (int i = 0; i < s.newSound; ++i)
            filter.EncodeAudioFrame(Sound(SoundLineTime(encoded++)));
        if (s.packetPts >= 0) {
            filter.EncodeVideoFrame(enctest::MakeSolidPicture(64, 48, {0, 0, 0}, s.packetPts));
            auto packet = filter.PopVideoFrame();
            ASSERT_NE(packet, nullptr);
            EXPECT_EQ(packet->llTimestamp, s.packetPts);
        }
        std::vector<int64_t> released;
        while (auto aac = filter.PopAudioFrame()) {
            released.push_back(aac->llTimestamp);
            EXPECT_EQ(aac->iType, FrameHolder::kAudio);
            EXPECT_EQ(aac->iChannels, 2);
            EXPECT_EQ(aac->iSampleRate, 48000);
            ASSERT_EQ(aac->iLength, 8);
            EXPECT_EQ(aac->pData[0], static_cast<uint8_t>(serial++)) << "bytes of the AAC frame, in order";
        }
        std::vector<int64_t> expected;
        for (int n = s.firstReleased; n < s.endReleased; ++n)
            expected.push_back(SoundLineTime(n));
        EXPECT_EQ(released, expected);
        EXPECT_EQ(filter.PendingAudioCount(), encoded - s.endReleased);
    }
    EXPECT_EQ(filter.PendingAudioCount(), 0);
}

TEST(TsEncoderFilter, CloseGivesOutPendingSoundAndTheEncodersLastFrames)
{
    struct Case {
        const char* what;
        int channels;
        int framesPerCall;
        int framesOnFlush;
        std::vector<int64_t> afterClose;
    } const cases[] = {
        // 1000 left with the picture; 1021 and 1042 were pending; the flushed two go on the clock.
        {"pending and flushed", 2, 1, 2, {1021, 1042, 1064, 1085}},
        {"pending and flushed, mono", 1, 1, 2, {1021, 1042, 1064, 1085}},
        {"pending only", 2, 1, 0, {1021, 1042}},
        // The encoder gave nothing before the end: its frames start at the last sound's time.
        {"all sound still in the encoder", 2, 0, 2, {1042, 1063}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StepFilter filter(64, 48, true, c.channels);
        ASSERT_TRUE(filter.OpenEncoders());
        filter.audio.framesPerCall = c.framesPerCall;
        filter.audio.framesOnFlush = c.framesOnFlush;
        for (int64_t t : {1000, 1021, 1042})
            filter.EncodeAudioFrame(Sound(t, c.channels));
        filter.EncodeVideoFrame(enctest::MakeSolidPicture(64, 48, {0, 0, 0}, 1010));
        const auto popAll = [&filter, &c] {
            std::vector<int64_t> times;
            while (auto f = filter.PopAudioFrame()) {
                EXPECT_EQ(f->iChannels, c.channels) << "the encoder's channel count at " << f->llTimestamp;
                times.push_back(f->llTimestamp);
            }
            return times;
        };
        const std::vector<int64_t> beforeClose = popAll();
        EXPECT_EQ(beforeClose, c.framesPerCall ? std::vector<int64_t>{1000} : std::vector<int64_t>{});
        filter.Close();
        EXPECT_EQ(filter.PendingAudioCount(), 0);
        EXPECT_EQ(popAll(), c.afterClose) << "no picture follows a close: nothing is held back";
        filter.Close();
        EXPECT_EQ(filter.PopAudioFrame(), nullptr) << "a second close gives nothing more";
    }
}

// Pixel (x, y) of an upright view of a bottom-up BGRA picture, as B, G, R, A.
const uint8_t* UprightPixel(const FrameHolder& f, int x, int y)
{
    return f.pData + (static_cast<size_t>(f.iHeight - 1 - y) * f.iWidth + x) * 4;
}
bool IsBar(const FrameHolder& f, int x, int y)
{
    const uint8_t* p = UprightPixel(f, x, y);
    return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
}
// The box filter's rounding moves levels by a step or two.
bool IsMarker(const FrameHolder& f, int x, int y)
{
    return UprightPixel(f, x, y)[1] >= 245;
}
bool IsGrey(const FrameHolder& f, int x, int y)
{
    const int g = UprightPixel(f, x, y)[1];
    return g >= 122 && g <= 134;
}

struct GeometryCase {
    int srcW, srcH, dstW, dstH;
    bool keepAspect;
    int contentX, contentY, contentW, contentH;  // where the picture lands
};

TEST(TsEncoderFilter, ScaleGeometryWithMarker)
{
    const GeometryCase cases[] = {
        {320, 240, 320, 240, true, 0, 0, 320, 240},
        {640, 480, 1280, 720, true, 160, 0, 960, 720},
        {1920, 1080, 1024, 768, true, 0, 96, 1024, 576},
        {640, 480, 1280, 720, false, 0, 0, 1280, 720},
        {1920, 1080, 1024, 768, false, 0, 0, 1024, 768},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH
                                        << (c.keepAspect ? " keep" : " stretch"));
        StepFilter filter(c.dstW, c.dstH, c.keepAspect);
        // A white picture filling the whole output goes first, so the picture under test lands
        // in its recycled buffer: the bars must be cleared, not left from the older picture.
        filter.ScaleFrame(enctest::MakeSolidPicture(c.dstW / 2, c.dstH / 2, {255, 255, 255}, 1));
        filter.EncodeStep();
        ASSERT_EQ(filter.ScaledCount(), 0);
        auto source = enctest::MakeMarkerPicture(c.srcW, c.srcH, c.srcW / 4, c.srcH / 4, 777);
        filter.ScaleFrame(source);
        auto out = filter.ScaledFront();
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->iWidth, c.dstW);
        ASSERT_EQ(out->iHeight, c.dstH);
        ASSERT_EQ(out->iLength, c.dstW * c.dstH * 4);
        EXPECT_EQ(out->llTimestamp, 777);
        if (c.srcW == c.dstW && c.srcH == c.dstH) {
            EXPECT_EQ(std::memcmp(out->pData, source->pData, source->iLength), 0) << "same size is a plain copy";
        }

        const int x0 = c.contentX, y0 = c.contentY, x1 = c.contentX + c.contentW, y1 = c.contentY + c.contentH;
        const int midY = (y0 + y1) / 2, midX = (x0 + x1) / 2;
        // Bars: every pixel outside the content is zero; the content's edge pixels are not.
        for (int x = 0; x < c.dstW; ++x) {
            const bool inside = x >= x0 && x < x1;
            ASSERT_EQ(IsBar(*out, x, midY), !inside) << "column " << x;
        }
        for (int y = 0; y < c.dstH; ++y) {
            const bool inside = y >= y0 && y < y1;
            ASSERT_EQ(IsBar(*out, midX, y), !inside) << "row " << y;
        }
        // The marker stays in the upright top-left quarter of the content (no flip or mirror).
        const int mw = c.contentW / 4, mh = c.contentH / 4;
        EXPECT_TRUE(IsMarker(*out, x0 + mw / 2, y0 + mh / 2));
        EXPECT_TRUE(IsGrey(*out, x1 - mw / 2, y0 + mh / 2)) << "top right";
        EXPECT_TRUE(IsGrey(*out, x0 + mw / 2, y1 - mh / 2)) << "bottom left";
        EXPECT_TRUE(IsMarker(*out, x0 + mw - 3, y0 + mh / 2)) << "marker width scales";
        EXPECT_TRUE(IsGrey(*out, x0 + mw + 3, y0 + mh / 2));
        EXPECT_TRUE(IsMarker(*out, x0 + mw / 2, y0 + mh - 3)) << "marker height scales";
        EXPECT_TRUE(IsGrey(*out, x0 + mw / 2, y0 + mh + 3));
    }
}

TEST(TsEncoderFilter, PicturesWithBadSizesAreDroppedIn64BitArithmetic)
{
    struct Bad {
        int width, height, length;
    } const cases[] = {
        {65536, 16385, 262144},  // w x h x 4 wraps to 262144 in 32 bits
        {46341, 46341, 1},       // overflows to a negative 32-bit product
        {0, 100, 0},
        {100, 100, 39999},
        {-64, -48, 12288},
    };
    StepFilter filter(64, 48, true);
    for (const Bad& b : cases) {
        SCOPED_TRACE(testing::Message() << b.width << "x" << b.height << " length " << b.length);
        auto frame = CreateFrameHolder();
        frame->iType = FrameHolder::kVideo;
        frame->iWidth = b.width;
        frame->iHeight = b.height;
        if (b.length > 0)
            frame->ResetData(new uint8_t[b.length](), b.length);
        filter.ScaleFrame(frame);
        EXPECT_EQ(filter.ScaledCount(), 0);
    }
    filter.ScaleFrame(enctest::MakeSolidPicture(64, 48, {1, 2, 3}, 0));
    EXPECT_EQ(filter.ScaledCount(), 1);
}

TEST(TsEncoderFilter, ScaledListNeverHoldsMoreThan51)
{
    StepFilter filter(64, 48, true);
    for (int i = 0; i < 60; ++i) {
        filter.ScaleFrame(enctest::MakeSolidPicture(32, 24, {1, 2, 3}, i));
        EXPECT_LE(filter.ScaledCount(), TsEncoderFilter::kMaxScaledPictures);
    }
    EXPECT_EQ(filter.ScaledCount(), 51);
    EXPECT_EQ(filter.ScaledFront()->llTimestamp, 9) << "the oldest pictures were displaced";
}

TEST(TsEncoderFilter, RawPicturesBoundedAndTheirSoundGoesWithThem)
{
    StepFilter filter(64, 48, true);  // never opened: nothing consumes
    const int w = 1920, h = 1080;
    auto picture = enctest::MakeSolidPicture(w, h, {9, 9, 9}, 0);
    for (int i = 0; i < 25; ++i) {
        picture->llTimestamp = i * 40;
        filter.PushFrame(picture);
        filter.PushFrame(Sound(i * 40 + 20));
        EXPECT_LE(filter.RawPictureBytes(), TsEncoderFilter::kMaxRawPictureBytes + int64_t(w) * h * 4);
    }
    // 19 pictures exceed 150 MiB, so each later push displaced one: pictures 0..200 ms went.
    EXPECT_EQ(filter.RawPictureCount(), 19);
    EXPECT_EQ(filter.RawSoundCount(), 20) << "sound up to 200 ms went with the displaced pictures";

    // The oldest picture left is the first one after the displaced ones.
    filter.ScaleStep();
    auto scaled = filter.ScaledFront();
    ASSERT_NE(scaled, nullptr);
    EXPECT_EQ(scaled->llTimestamp, 240);
}

TEST(TsEncoderFilter, FramesHandedOverAreKeptAndFramesStillHeldAreCopied)
{
    StepFilter filter(64, 48, true);
    ASSERT_TRUE(filter.OpenEncoders());
    struct Case {
        const char* what;
        bool handOver;
    } const cases[] = {{"still held", false}, {"handed over", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto picture = enctest::MakeSolidPicture(64, 48, {9, 9, 9}, 40);
        auto sound = Sound(40);
        const uint8_t* pictureBytes = picture->pData;
        const uint8_t* soundBytes = sound->pData;
        if (c.handOver) {
            filter.PushFrame(std::move(picture));
            filter.PushFrame(std::move(sound));
        } else {
            filter.PushFrame(picture);
            filter.PushFrame(sound);
        }
        // Same size: the queued picture goes on as the scaled one.
        filter.ScaleStep();
        ASSERT_NE(filter.ScaledFront(), nullptr);
        EXPECT_EQ(filter.ScaledFront()->pData == pictureBytes, c.handOver);
        EXPECT_EQ(filter.ScaledFront()->llTimestamp, 40);
        filter.EncodeStep();
        filter.AudioEncodeStep();
        EXPECT_EQ(filter.audio.lastPcm == soundBytes, c.handOver);
    }
}

TEST(TsEncoderFilter, RawSoundListIsBoundedOnItsOwn)
{
    StepFilter filter(64, 48, true);
    const std::vector<uint8_t> oneSecond(192000, 0);
    for (int i = 0; i < 100; ++i)
        filter.PushFrame(enctest::MakeSoundFrame(oneSecond, 48000, 2, i * 1000));
    EXPECT_LE(filter.RawSoundBytes(), TsEncoderFilter::kMaxRawSoundBytes);
    const int kept = static_cast<int>(TsEncoderFilter::kMaxRawSoundBytes / 192000);
    EXPECT_EQ(filter.RawSoundCount(), kept);
    // The oldest sound went; the audio step takes the oldest that is left.
    ASSERT_TRUE(filter.OpenEncoders());
    filter.AudioEncodeStep();
    filter.EncodeVideoFrame(enctest::MakeSolidPicture(64, 48, {0, 0, 0}, 1000000));
    EXPECT_EQ(PopAudioTimes(filter), (std::vector<int64_t>{(100 - kept) * 1000}));
}

TEST(TsEncoderFilter, EncodersThatFailToOpenAreAnErrorAndStartNoWorker)
{
    struct Case {
        const char* what;
        TsVideoEncoderParams video;
        TsAudioEncoderParams audio;
    };
    TsVideoEncoderParams goodVideo;
    goodVideo.iWidth = 64;
    goodVideo.iHeight = 48;
    goodVideo.iBitRate = 200000;
    goodVideo.iFrameRate = 25;
    goodVideo.iKeyFrameInterval = 2000;
    TsAudioEncoderParams goodAudio{48000, 2, 131072};
    TsVideoEncoderParams noSize = goodVideo;
    noSize.iWidth = 0;
    noSize.iHeight = 0;
    TsAudioEncoderParams badRate{47999, 2, 131072};
    const Case cases[] = {{"video size 0", noSize, goodAudio}, {"audio rate 47999", goodVideo, badRate}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TsX264EncoderFilter filter(c.video, c.audio);
        filter.SetName("x264", 7);
        EXPECT_EQ(filter.Open(), -1);
        EXPECT_FALSE(filter.IsWorking());
        EXPECT_FALSE(TsTotalFilterMap::GetInstance()->Contains(filter.GetName()));
        filter.PushFrame(enctest::MakeSolidPicture(64, 48, {1, 2, 3}, 0));
        filter.PushFrame(Sound(0));
        QThread::msleep(50);
        EXPECT_EQ(filter.RawPictureCount(), 1) << "no scale worker took it";
        EXPECT_EQ(filter.RawSoundCount(), 1) << "no audio worker took it";
        filter.Close();
        EXPECT_EQ(filter.RawPictureCount(), 0);
    }
}

}  // namespace
