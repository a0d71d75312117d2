/*
 * Checks two audio resamplers with generated sine tones: TsSwrResampler, which is opened for one
 * fixed conversion, and TSAudioResample, which sets itself up from the rates and formats of each
 * call. The tests look at refused parameters, output lengths, the pitch of the tone, and whether
 * filter state survives from block to block. For that last point the same input is converted once
 * in pieces and once whole, and the samples must be identical. Converted buffers come back through
 * out pointers and are released here with delete[].
 */
#include "MediaFixtures.h"
#include "TSAudioResample.h"
#include "TsSwrResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {
using mediatest::MeasureFrequency;

// Interleaved s16 sine, the same on every channel.
std::vector<int16_t> Sine(int frames, int channels, int rate, double frequency, int64_t startFrame = 0)
{
    std::vector<int16_t> samples(static_cast<size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i) {
        // Time counts from startFrame, so a block made with a later start continues the phase of
        // the one before it.
        const double t = static_cast<double>(startFrame + i) / rate;
        // The peak of 12000 is well below the s16 limit of 32767, so filter overshoot does not
        // clip and distort the tone.
        const int16_t v = static_cast<int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * frequency * t)));
        for (int c = 0; c < channels; ++c)
            samples[static_cast<size_t>(i) * channels + c] = v;
    }
    return samples;
}

// length is in bytes and a sample takes two, so 4096 bytes append 2048 samples. They are copied,
// so the caller may free data right afterwards.
void Append(std::vector<int16_t>* all, const uint8_t* data, int length)
{
    const int16_t* s = reinterpret_cast<const int16_t*>(data);
    all->insert(all->end(), s, s + length / 2);
}

TEST(TsSwrResamplerTest, RefusesUnusableParameters)
{
    // Each row spoils one value of an otherwise usable conversion. The last two valid-rate rows
    // show that mono and six-channel output are refused, not only zero values.
    const struct {
        int inRate, inChannels, outRate, outChannels;
    } cases[] = {{0, 2, 44100, 2}, {48000, 0, 44100, 2}, {48000, 2, 0, 2}, {48000, 2, 44100, 1},
                 {48000, 2, 44100, 6}, {-1, 2, 44100, 2}};
    for (const auto& c : cases) {
        TsSwrResampler resampler;
        EXPECT_FALSE(resampler.Open(c.inRate, c.inChannels, c.outRate, c.outChannels))
            << c.inRate << " " << c.inChannels << " " << c.outRate << " " << c.outChannels;
        EXPECT_FALSE(resampler.IsOpen());
    }
    TsSwrResampler closed;
    std::vector<int16_t> block = Sine(1024, 2, 48000, 1000);
    // Starting from a non-null pointer and a length of -1 proves that the failed call resets both
    // outputs; with null and 0 the checks would pass even if it left them alone.
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    int outLen = -1;
    EXPECT_FALSE(closed.Convert(reinterpret_cast<const uint8_t*>(block.data()), 4096, &out, &outLen));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(outLen, 0);
}

TEST(TsSwrResamplerTest, OpenTwiceKeepsTheFirstConversionUntilClosed)
{
    TsSwrResampler resampler;
    ASSERT_TRUE(resampler.Open(48000, 2, 44100, 2));
    // The second Open reports success but changes nothing: the getters still return 48000, 2 and
    // 44100. New parameters take effect only after Close.
    EXPECT_TRUE(resampler.Open(32000, 1, 22050, 2));
    EXPECT_EQ(resampler.InRate(), 48000);
    EXPECT_EQ(resampler.InChannels(), 2);
    EXPECT_EQ(resampler.OutRate(), 44100);
    resampler.Close();
    EXPECT_FALSE(resampler.IsOpen());
    EXPECT_TRUE(resampler.Open(32000, 1, 22050, 2));
    EXPECT_EQ(resampler.InRate(), 32000);
}

TEST(TsSwrResamplerTest, KeepsFrequencyAndSampleCountBlockwiseAsInOneGo)
{
    // The block sizes do not divide one second evenly, so a short last block is covered too: 48000
    // = 46 * 1024 + 896, and 22050 = 73 * 300 + 150.
    const struct {
        int inRate, inChannels, outRate;
        int blockFrames;
    } cases[] = {{48000, 2, 44100, 1024}, {22050, 1, 48000, 300}, {44100, 2, 32000, 777}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.inRate) + " x" + std::to_string(c.inChannels) + " -> " +
                     std::to_string(c.outRate));
        const int totalFrames = c.inRate;  // one second
        const std::vector<int16_t> input = Sine(totalFrames, c.inChannels, c.inRate, 1000);

        TsSwrResampler blockwise;
        ASSERT_TRUE(blockwise.Open(c.inRate, c.inChannels, c.outRate, 2));
        std::vector<int16_t> pieces;
        for (int start = 0; start < totalFrames; start += c.blockFrames) {
            const int frames = std::min(c.blockFrames, totalFrames - start);
            uint8_t* out = nullptr;
            int outLen = 0;
            // The index counts samples and the length counts bytes: 1024 stereo frames are 2048
            // samples and 4096 bytes.
            ASSERT_TRUE(blockwise.Convert(reinterpret_cast<const uint8_t*>(&input[start * c.inChannels]),
                                          frames * c.inChannels * 2, &out, &outLen));
            EXPECT_EQ(outLen % 4, 0) << "whole stereo sample frames";
            if (out)
                Append(&pieces, out, outLen);
            // Each successful call may hand over a new array, which has to be freed before the
            // next round; deleting null does nothing.
            delete[] out;
        }

        TsSwrResampler oneShot;
        ASSERT_TRUE(oneShot.Open(c.inRate, c.inChannels, c.outRate, 2));
        uint8_t* out = nullptr;
        int outLen = 0;
        ASSERT_TRUE(oneShot.Convert(reinterpret_cast<const uint8_t*>(input.data()),
                                    totalFrames * c.inChannels * 2, &out, &outLen));
        std::vector<int16_t> whole;
        Append(&whole, out, outLen);
        delete[] out;

        // Exact equality holds only if the delay line and the fractional position carry over
        // between calls. A resampler restarted per block would differ at every seam.
        EXPECT_EQ(pieces, whole);
        const double expectedFrames = c.outRate;  // one second out
        // The tail still held in the filter is not flushed, so up to 64 of the expected frames may
        // be absent.
        EXPECT_NEAR(whole.size() / 2.0, expectedFrames, 64) << "only the resampler delay may be missing";
        EXPECT_NEAR(MeasureFrequency(whole, 2, c.outRate), 1000.0, 1.0);
        // Steps over left and right pairs; ASSERT stops at the first mismatch instead of reporting
        // thousands.
        for (size_t i = 0; i + 1 < whole.size(); i += 2)
            ASSERT_EQ(whole[i], whole[i + 1]) << "both output channels carry the tone";
    }
}

TEST(TsSwrResamplerTest, TinyFirstBlockIsNotAFailure)
{
    TsSwrResampler resampler;
    ASSERT_TRUE(resampler.Open(48000, 2, 44100, 2));
    const std::vector<int16_t> input = Sine(2, 2, 48000, 440);
    // The outputs start with junk values, so a call that yields nothing still has to set them.
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    int outLen = -1;
    // Two sample frames only fill the resampler's delay line.
    ASSERT_TRUE(resampler.Convert(reinterpret_cast<const uint8_t*>(input.data()), 8, &out, &outLen));
    // The pointer is null exactly when the length is 0, so callers can test either one.
    EXPECT_EQ(out == nullptr, outLen == 0);
    EXPECT_EQ(outLen % 4, 0);
    delete[] out;
    EXPECT_TRUE(resampler.IsOpen());
}

TEST(TsSwrResamplerTest, RoomForA4096ByteBlockAndOddTrailingBytes)
{
    TsSwrResampler resampler;
    ASSERT_TRUE(resampler.Open(48000, 2, 44100, 2));
    // 1100 frames are 4400 bytes, so the 4099 bytes passed below stay inside the buffer.
    const std::vector<int16_t> input = Sine(1100, 2, 48000, 440);
    uint8_t* out = nullptr;
    int outLen = 0;
    // 4096 bytes plus three stray bytes: the partial sample frame is ignored.
    ASSERT_TRUE(resampler.Convert(reinterpret_cast<const uint8_t*>(input.data()), 4099, &out, &outLen));
    EXPECT_EQ(outLen % 4, 0);
    // 4099 / 4 gives 1024 whole frames, which are 1024 * 44100 / 48000 = 940.8 frames at the new
    // rate. The limits leave room below for the filter delay and above for the buffer estimate.
    EXPECT_LE(outLen, 1196 * 4);
    EXPECT_GT(outLen, 800 * 4);
    delete[] out;
}

std::shared_ptr<FrameHolder> AudioFrame(const std::vector<int16_t>& samples, int channels, int rate)
{
    auto frame = CreateFrameHolder();
    frame->iType = FrameHolder::kAudio;
    const int length = static_cast<int>(samples.size() * 2);
    // The frame gets its own heap copy because samples is often a temporary. The array passes to
    // ResetData and is not freed here.
    uint8_t* data = new uint8_t[length];
    std::memcpy(data, samples.data(), length);
    frame->ResetData(data, length);
    frame->iChannels = channels;
    frame->iSampleRate = rate;
    frame->iBitsPerSample = 16;
    return frame;
}

TEST(TSAudioResampleTest, ResampleFrameConvertsInPlace)
{
    // expectedFrames is frames * target / rate: 1024 * 44100 / 48000 = 940.8, rounded to 941, and
    // 441 * 48000 / 44100 = 480.
    const struct {
        int rate, target, channels, frames;
        int expectedFrames;
    } cases[] = {{48000, 44100, 2, 1024, 941}, {48000, 48000, 2, 1024, 1024}, {48000, 32000, 1, 960, 640},
                 {44100, 48000, 2, 441, 480}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " -> " + std::to_string(c.target));
        TSAudioResample resample;
        auto frame = AudioFrame(Sine(c.frames, c.channels, c.rate, 1000), c.channels, c.rate);
        ASSERT_EQ(resample.ResampleFrame(frame, c.target), 1);
        EXPECT_EQ(frame->iSampleRate, c.target);
        // The channel count stays as it was, so the mono row must come out mono; only the rate and
        // the data change.
        EXPECT_EQ(frame->iChannels, c.channels);
        EXPECT_EQ(frame->iLength % (2 * c.channels), 0);
        EXPECT_NEAR(frame->iLength / (2 * c.channels), c.expectedFrames, 2);
    }

    // Already at the target rate: the very same samples, not a filtered and delayed copy.
    TSAudioResample resample;
    const std::vector<int16_t> samples = Sine(1024, 2, 48000, 1000);
    auto frame = AudioFrame(samples, 2, 48000);
    // Comparing addresses shows that the buffer was not replaced, which equal contents alone could
    // not prove.
    const uint8_t* before = frame->pData;
    ASSERT_EQ(resample.ResampleFrame(frame, 48000), 1);
    EXPECT_EQ(frame->pData, before);
    ASSERT_EQ(frame->iLength, 4096);
    EXPECT_EQ(std::memcmp(frame->pData, samples.data(), 4096), 0);
    // No filter state is built when the rates match, so such a frame costs no setup.
    EXPECT_EQ(resample.SpeexStatesMade(), 0);
}

TEST(TSAudioResampleTest, ResampleFrameRefusesWithoutTouchingTheFrame)
{
    const struct {
        const char* name;
        int channels, rate, target;
    } cases[] = {{"no channels", 0, 48000, 44100},
                 {"rate 0", 2, 0, 44100},
                 {"target 0", 2, 48000, 0},
                 {"negative target", 2, 48000, -44100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSAudioResample resample;
        // The frame starts out valid and then gets one bad field, so a refusal can only come from
        // that field or from the target rate.
        auto frame = AudioFrame(Sine(1024, 2, 48000, 1000), 2, 48000);
        frame->iChannels = c.channels;
        frame->iSampleRate = c.rate;
        const uint8_t* before = frame->pData;
        EXPECT_EQ(resample.ResampleFrame(frame, c.target), 0);
        // On refusal the old buffer, length and rate must all remain, so the caller still holds a
        // consistent frame.
        EXPECT_EQ(frame->pData, before);
        EXPECT_EQ(frame->iLength, 4096);
        EXPECT_EQ(frame->iSampleRate, c.rate);
    }
    TSAudioResample resample;
    EXPECT_EQ(resample.ResampleFrame(nullptr, 44100), 0);
}

TEST(TSAudioResampleTest, StateIsRemadeForNewRatesOrChannelCount)
{
    TSAudioResample resample;
    const std::vector<int16_t> stereo = Sine(940, 2, 44100, 1000);
    for (int i = 0; i < 2; ++i) {
        uint8_t* out = nullptr;
        int outLen = 0;
        // 3763 counts 940 whole stereo frames of 4 bytes and a remainder of 3 that is dropped; 940
        // * 48000 / 44100 = 1023.1 frames come out.
        ASSERT_TRUE(resample.ResampleTo48k(reinterpret_cast<const uint8_t*>(stereo.data()), 3763, 44100, &out,
                                           &outLen));
        EXPECT_EQ(outLen % 4, 0);
        EXPECT_NEAR(outLen / 4, 1023, 2) << "940 whole frames in";
        delete[] out;
    }
    // Two calls with the same rate share one state; a second one would lose the filter history
    // between the blocks.
    EXPECT_EQ(resample.SpeexStatesMade(), 1);
    uint8_t* out = nullptr;
    int outLen = 0;
    // Only the input rate differs from the calls above, and that alone raises the count to 2.
    ASSERT_TRUE(resample.ResampleTo48k(reinterpret_cast<const uint8_t*>(stereo.data()), 3760, 32000, &out, &outLen));
    delete[] out;
    EXPECT_EQ(resample.SpeexStatesMade(), 2);

    // A change of channel count alone needs a new state too: the filter memory is per channel.
    TSAudioResample frames;
    auto two = AudioFrame(Sine(1024, 2, 48000, 1000), 2, 48000);
    ASSERT_EQ(frames.ResampleFrame(two, 44100), 1);
    auto one = AudioFrame(Sine(1024, 1, 48000, 1000), 1, 48000);
    ASSERT_EQ(frames.ResampleFrame(one, 44100), 1);
    EXPECT_EQ(frames.SpeexStatesMade(), 2);
    EXPECT_NEAR(one->iLength / 2, 941, 2);

    // A rate of 0 is refused even by an object that already holds a working state.
    EXPECT_FALSE(resample.ResampleTo48k(reinterpret_cast<const uint8_t*>(stereo.data()), 3760, 0, &out, &outLen));
}

TEST(TSAudioResampleTest, SpeexKeepsFrequencyAndBlockwiseEqualsOneGo)
{
    const int rate = 44100;
    const std::vector<int16_t> input = Sine(rate, 2, rate, 1000);
    TSAudioResample blockwise;
    std::vector<int16_t> pieces;
    // 441 frames are 10 ms at 44100 and map to exactly 480 frames at 48000, so the second splits
    // into 100 equal blocks.
    for (int start = 0; start < rate; start += 441) {
        uint8_t* out = nullptr;
        int outLen = 0;
        ASSERT_TRUE(blockwise.ResampleTo48k(reinterpret_cast<const uint8_t*>(&input[start * 2]), 441 * 4, rate, &out,
                                            &outLen));
        if (out)
            Append(&pieces, out, outLen);
        delete[] out;
    }
    TSAudioResample oneShot;
    uint8_t* out = nullptr;
    int outLen = 0;
    ASSERT_TRUE(oneShot.ResampleTo48k(reinterpret_cast<const uint8_t*>(input.data()), rate * 4, rate, &out, &outLen));
    std::vector<int16_t> whole;
    Append(&whole, out, outLen);
    delete[] out;

    EXPECT_EQ(pieces, whole);
    // The margin is 2 frames here, against 64 in the tests that go through the other resampler:
    // hardly any output may be held back.
    EXPECT_NEAR(whole.size() / 2.0, 48000, 2);
    EXPECT_NEAR(MeasureFrequency(whole, 2, 48000), 1000.0, 1.0);
}

TEST(TSAudioResampleTest, ConvertTo48kFromAnyLayoutAndFormat)
{
    // 10 ms of 48 kHz float 5.1: the tone on every channel.
    TSAudioResample resample;
    // 480 frames of six floats are 480 * 6 * 4 = 11520 bytes, and one frame is 24 bytes, the block
    // align passed below.
    std::vector<float> surround(480 * 6);
    for (int i = 0; i < 480; ++i)
        for (int c = 0; c < 6; ++c)
            surround[i * 6 + c] = 0.3f * std::sin(2 * M_PI * 1000 * i / 48000.0);
    AVChannelLayout layout51 = AV_CHANNEL_LAYOUT_5POINT1;
    uint8_t* out = nullptr;
    int outLen = 0;
    ASSERT_TRUE(resample.ConvertTo48k(reinterpret_cast<const uint8_t*>(surround.data()), 11520, 48000, 24, layout51,
                                      AV_SAMPLE_FMT_FLT, &out, &outLen));
    EXPECT_LE(outLen / 4, 960);
    // Output is s16 stereo at 4 bytes a frame. The rate is already 48000, so only layout and
    // format change and no frame may be lost to a delay.
    EXPECT_EQ(outLen / 4, 480);
    delete[] out;

    // 44.1 kHz s32 stereo, block by block and in one go.
    const int rate = 44100;
    std::vector<int32_t> s32(static_cast<size_t>(rate) * 2);
    // The peak of 5e8 is about a quarter of the s32 range, which leaves headroom after the
    // conversion to s16.
    for (int i = 0; i < rate; ++i)
        s32[i * 2] = s32[i * 2 + 1] = static_cast<int32_t>(5e8 * std::sin(2 * M_PI * 1000 * i / double(rate)));
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    TSAudioResample blockwise;
    std::vector<int16_t> pieces;
    for (int start = 0; start < rate; start += 441) {
        out = nullptr;
        // A frame is two s32 samples, 8 bytes, so 441 frames are 441 * 8 bytes and start * 2
        // indexes their first sample.
        ASSERT_TRUE(blockwise.ConvertTo48k(reinterpret_cast<const uint8_t*>(&s32[start * 2]), 441 * 8, rate, 8, stereo,
                                           AV_SAMPLE_FMT_S32, &out, &outLen));
        if (out)
            Append(&pieces, out, outLen);
        delete[] out;
    }
    TSAudioResample oneShot;
    out = nullptr;
    ASSERT_TRUE(oneShot.ConvertTo48k(reinterpret_cast<const uint8_t*>(s32.data()), rate * 8, rate, 8, stereo,
                                     AV_SAMPLE_FMT_S32, &out, &outLen));
    std::vector<int16_t> whole;
    Append(&whole, out, outLen);
    delete[] out;
    // As in the tests above, equality shows that one object keeps its conversion state from call
    // to call.
    EXPECT_EQ(pieces, whole);
    EXPECT_NEAR(whole.size() / 2.0, 48000, 64);
    EXPECT_NEAR(MeasureFrequency(whole, 2, 48000), 1000.0, 1.0);
}

TEST(TSAudioResampleTest, ConvertTo48kRefusesUnusableInput)
{
    std::vector<int16_t> block = Sine(480, 2, 48000, 1000);
    const auto* data = reinterpret_cast<const uint8_t*>(block.data());
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    AVChannelLayout none{};
    // The block align must equal channels times bytes per sample, here 2 * 2 = 4, so 0, 2 and 8
    // are all refused. Each row breaks one argument and leaves the others valid.
    const struct {
        const char* name;
        int rate, align;
        const AVChannelLayout* layout;
        AVSampleFormat format;
    } cases[] = {{"rate 0", 0, 4, &stereo, AV_SAMPLE_FMT_S16},
                 {"block align 0", 48000, 0, &stereo, AV_SAMPLE_FMT_S16},
                 {"block align smaller than a frame", 48000, 2, &stereo, AV_SAMPLE_FMT_S16},
                 {"block align larger than a frame", 48000, 8, &stereo, AV_SAMPLE_FMT_S16},
                 {"no channels", 48000, 4, &none, AV_SAMPLE_FMT_S16},
                 {"no format", 48000, 4, &stereo, AV_SAMPLE_FMT_NONE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per row keeps one refusal from influencing the next.
        TSAudioResample resample;
        uint8_t* out = nullptr;
        int outLen = 0;
        EXPECT_FALSE(resample.ConvertTo48k(data, 1920, c.rate, c.align, *c.layout, c.format, &out, &outLen));
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(outLen, 0);
    }
}

}  // namespace
