// Encoder filter steps driven directly (no worker threads): scaling geometry and bounds, the
// sound line, the AAC release rule and what a close gives out, and a failed open. Fake
// encoders make the AAC frame counts and packet times exact.
#include "EncoderTestUtil.h"
#include "TsEncoderFilter.h"
#include "TsX264EncoderFilter.h"

#include <QThread>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// AAC frames of 8 bytes holding their serial number. Like the real encoder it cuts its input
// into 1024-sample frames, leads with `priming` samples of silence and gives a frame out only
// once `framesHeld` frames of input cover it; Flush gives out the rest. With `framePerCall`
// it instead gives one frame per call at once, starting where the call's input starts, so a
// frame's time shows where the filter placed that input.
class FakeAudioEncoder : public IAudioncoder {
public:
    bool Init(int32_t, int32_t, int32_t) override
    {
        input = next = 0;
        return true;
    }
    int Encode(const uint8_t* pcm, int32_t bytes, EncodedAudioFrameList& list) override
    {
        pcms.push_back(pcm);
        const int64_t start = input;
        input += bytes / sampleBytes;
        if (framePerCall) {
            Emit(start, list);
            return 0;
        }
        while ((next + framesHeld) * 1024 <= input)
            Emit(next++ * 1024 - priming, list);
        return 0;
    }
    int Flush(EncodedAudioFrameList& list) override
    {
        while (!framePerCall && next * 1024 - priming < input)
            Emit(next++ * 1024 - priming, list);
        return 0;
    }
    void Close() override {}

    bool framePerCall = true;
    bool tellsPosition = true;
    int64_t framesHeld = 2;
    int64_t priming = 1024;
    int64_t sampleBytes = 4;
    std::vector<const uint8_t*> pcms;  // the input of every call

private:
    void Emit(int64_t firstSample, EncodedAudioFrameList& list)
    {
        auto f = std::make_shared<EncodedAudioFrame>();
        f->pData.reset(new uint8_t[8]);
        std::memset(f->pData.get(), 0, 8);
        f->pData[0] = static_cast<uint8_t>(serial++);
        f->iSize = 8;
        if (tellsPosition)
            f->llFirstSample = firstSample;
        list.Append(f);
    }
    int64_t input = 0;
    int64_t next = 0;
    int serial = 0;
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
        audio.sampleBytes = 2 * channels;
    }
    ~StepFilter() override { Close(); }

    bool OpenEncoders() override
    {
        m_pAudioEncoder = &audio;
        return audio.Init(m_iAudioSampleRate, m_iAudioChannels, 0);
    }
    bool CloseEncoders() override
    {
        m_pAudioEncoder = nullptr;
        return true;
    }
    bool EncodeVideoFrame(const std::shared_ptr<FrameHolder>& frame) override
    {
        DeliverEncodedPicture(new uint8_t[1]{0}, 1, frame->llTimestamp, false);
        return true;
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

// Blocks of 1024 samples (21.33 ms) arrive at the given times; after the close every AAC
// frame is out with its time.
TEST(TsEncoderFilter, SoundLinePlacesSoundAtItsArrivalWhateverTheEncoderHoldsBack)
{
    struct Case {
        const char* what;
        bool realEncoder;  // two frames held back, one of priming; else one frame per call
        std::vector<int64_t> arrivals;
        std::vector<int64_t> frames;
    } const cases[] = {
        // The frame holding the first block's first sample carries its arrival; the priming
        // frame before it is a frame earlier. (Stamping a frame with the block that pushed it
        // out would put the sound two frames late.)
        {"encoder delay", true, {1000, 1021, 1042, 1064}, {978, 1000, 1021, 1042, 1064}},
        {"on time", false, {1000, 1021, 1042, 1064}, {1000, 1021, 1042, 1064}},
        {"one late arrival moves nothing", false, {1000, 1021, 1057, 1064, 1085}, {1000, 1021, 1042, 1064, 1085}},
        {"late twice by no more than 10 ms", false, {1000, 1021, 1052, 1074, 1085}, {1000, 1021, 1042, 1064, 1085}},
        // 21 ms of silence (a frame of its own here) stand in for the block that never came.
        {"a block missing", false, {1000, 1021, 1064, 1085, 1106}, {1000, 1021, 1042, 1063, 1085, 1106}},
        {"two blocks missing", false, {1000, 1021, 1085, 1106}, {1000, 1021, 1042, 1084, 1106}},
        {"ahead twice: the line steps back to them", false, {1000, 1021, 1027, 1049, 1070},
         {1000, 1021, 1027, 1048, 1069}},
        {"150 ms late once: the line holds", false, {10000, 10171, 10042}, {10000, 10021, 10042}},
        {"150 ms early once", false, {10000, 9871, 10042}, {10000, 10021, 10042}},
        {"exactly 200 ms is not more than", false, {10000, 10221}, {10000, 10021}},
        {"201 ms: restart at its time", false, {10000, 10222}, {10000, 10222}},
        // A restart behind the last frame sent never sends sound back in time: recordings and
        // ingests refuse falling sound times.
        {"250 ms early: restart, never back", false, {10000, 9771, 9792}, {10000, 10001, 10002}},
        {"ahead twice by more than a frame", false, {1000, 1021, 1012, 1034, 1055}, {1000, 1021, 1022, 1033, 1054}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StepFilter filter(64, 48, true);
        filter.audio.framePerCall = !c.realEncoder;
        ASSERT_TRUE(filter.OpenEncoders());
        for (int64_t t : c.arrivals)
            filter.EncodeAudioFrame(Sound(t));
        filter.Close();
        EXPECT_EQ(PopAudioTimes(filter), c.frames);
    }
}

TEST(TsEncoderFilter, EncoderThatCannotTellPositionsIsTakenToHoldNothingBack)
{
    StepFilter filter(64, 48, true);
    filter.audio.framePerCall = false;
    filter.audio.tellsPosition = false;
    filter.audio.framesHeld = 1;
    filter.audio.priming = 0;
    ASSERT_TRUE(filter.OpenEncoders());
    for (int64_t t : {5000, 5021, 5042, 5064})
        filter.EncodeAudioFrame(Sound(t));
    filter.EncodeVideoFrame(enctest::MakeSolidPicture(64, 48, {0, 0, 0}, 6000));
    EXPECT_EQ(PopAudioTimes(filter), (std::vector<int64_t>{5000, 5021, 5042}));
    filter.Close();
    EXPECT_EQ(PopAudioTimes(filter), (std::vector<int64_t>{5064}));

    // Close ends the line: a block within the tolerance of the old one starts a new one.
    ASSERT_TRUE(filter.OpenEncoders());
    filter.EncodeAudioFrame(Sound(5150));
    filter.Close();
    EXPECT_EQ(PopAudioTimes(filter), (std::vector<int64_t>{5150}));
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
    // The filter holds one block back until the next arrives: one block ahead of the table.
    filter.EncodeAudioFrame(Sound(SoundLineTime(0)));
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        for (int i = 0; i < s.newSound; ++i)
            filter.EncodeAudioFrame(Sound(SoundLineTime(++encoded)));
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
        bool realEncoder;
        std::vector<int64_t> beforeClose;  // left with the picture at 1010
        std::vector<int64_t> afterClose;
    } const cases[] = {
        // The last block was waiting for the next, the encoder held two frames back.
        {"held block and frames held back", 2, true, {978}, {1000, 1021, 1042}},
        {"held block and frames held back, mono", 1, true, {978}, {1000, 1021, 1042}},
        {"held block only", 2, false, {1000}, {1021, 1042}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StepFilter filter(64, 48, true, c.channels);
        filter.audio.framePerCall = !c.realEncoder;
        ASSERT_TRUE(filter.OpenEncoders());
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
        EXPECT_EQ(beforeClose, c.beforeClose);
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
    std::vector<const uint8_t*> soundCopies;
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
        soundCopies.push_back(soundBytes);
    }
    // Each block is encoded once the next one came; the last one at the close.
    filter.Close();
    ASSERT_EQ(filter.audio.pcms.size(), 2u);
    EXPECT_NE(filter.audio.pcms[0], soundCopies[0]) << "still held: copied";
    EXPECT_EQ(filter.audio.pcms[1], soundCopies[1]) << "handed over: kept";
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
    filter.AudioEncodeStep();  // the first is encoded once the second came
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
