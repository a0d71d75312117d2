/*
 * Feeds generated PCM to the AAC encoder and judges the result from outside: the ADTS header bits
 * are parsed by hand, and the joined frames are written to a temporary file for ffprobe and ffmpeg
 * to read. Most tests share one path: Init, Encode in blocks, Flush where the tail matters, then
 * join, write and decode. Without Flush the last partial input stays in the encoder, so expected
 * frame counts differ between tests that flush and tests that don't. Sound quality is measured by
 * comparing input sample i with decoded sample 1024 + i. The last test exercises the frame list
 * alone, without an encoder.
 */
#include "EncoderTestUtil.h"
#include "FaacEncoder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// The fields of the 7-byte ADTS header, widened to int so that they compare with plain integer
// literals in the expectations.
struct Adts {
    int syncword, id, layer, protectionAbsent, profile, rateIndex, channelConfig, frameLength, fullness, blocks;
};

// Reads h[0] to h[6] without a length, so the caller must hold at least seven bytes. The header is
// a big-endian bit string, which is why several fields are put together from parts of neighbouring
// bytes.
Adts ParseAdts(const uint8_t* h)
{
    Adts a;
    // Twelve bits: the whole first byte and the upper half of the second. Bytes 0xFF 0xF1 give
    // 0xFF0 | 0xF = 0xFFF.
    a.syncword = (h[0] << 4) | (h[1] >> 4);
    a.id = (h[1] >> 3) & 1;
    a.layer = (h[1] >> 1) & 3;
    a.protectionAbsent = h[1] & 1;
    a.profile = h[2] >> 6;
    a.rateIndex = (h[2] >> 2) & 0xF;
    // Three bits across a byte border: the top one is the lowest bit of h[2], the other two are
    // the highest of h[3]. Stereo has 0 and 2 there, which gives 2.
    a.channelConfig = ((h[2] & 1) << 2) | (h[3] >> 6);
    // Thirteen bits, split 2 + 8 + 3. A frame of 371 bytes has 0, 46 and 3 in the three parts: 46
    // * 8 + 3 = 371.
    a.frameLength = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
    // Eleven bits, split 5 + 6. With all of them set this is 0x7C0 | 0x3F = 0x7FF.
    a.fullness = ((h[5] & 0x1F) << 6) | (h[6] >> 2);
    a.blocks = h[6] & 3;
    return a;
}

std::vector<uint8_t> Concatenate(const EncodedAudioFrameList& list)
{
    std::vector<uint8_t> bytes;
    // An ADTS frame carries its own header and length, so joining the frames with nothing between
    // them already makes a playable file.
    for (const auto& f : list.Frames())
        bytes.insert(bytes.end(), f->pData.get(), f->pData.get() + f->iSize);
    return bytes;
}

// Feeds pcm in blocks of the given sizes (cycled) and returns every frame produced.
EncodedAudioFrameList EncodeInBlocks(FaacEncoder& encoder, const std::vector<uint8_t>& pcm,
                                     const std::vector<int>& blockSizes)
{
    EncodedAudioFrameList list;
    size_t offset = 0;
    // Ends on the byte offset, not on the index, which just cycles through the sizes. The list
    // must not be empty and its sizes must be positive, because the offset moves on by the size
    // taken.
    for (size_t i = 0; offset < pcm.size(); ++i) {
        // The last block is cut to what is left. 384000 bytes in blocks of 4096 are 93 full blocks
        // and one of 3072.
        const int size = std::min<int>(blockSizes[i % blockSizes.size()], static_cast<int>(pcm.size() - offset));
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. An error is recorded and the feeding goes on.
        EXPECT_EQ(encoder.Encode(pcm.data() + offset, size, list), 0);
        offset += size;
    }
    return list;
}

// bitRate is what Init is asked for, expectPerChannel is what BitRate() must report afterwards,
// and expectRateIndex is the ADTS code of the sample rate.
struct FormatCase {
    int rate, channels, bitRate, expectPerChannel, expectRateIndex;
};

TEST(FaacEncoder, AdtsFramesReadAndDecodedByFfmpeg)
{
    // The second and third rows leave the allowed range: 4000 is raised to 8000, and 300000 is
    // lowered to 264600, which is 6144 bits for each 1024-sample frame at 44100 Hz (44100 / 1024 *
    // 6144). The other two requests pass unchanged.
    const FormatCase cases[] = {
        {48000, 2, 131072, 131072, 3},
        {48000, 2, 4000, 8000, 3},
        {44100, 2, 300000, 264600, 4},
        {32000, 1, 64000, 64000, 5},
    };
    QTemporaryDir dir;
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.bitRate << " bit/s");
        FaacEncoder encoder;
        ASSERT_TRUE(encoder.Init(c.rate, c.channels, c.bitRate));
        EXPECT_EQ(encoder.BitRate(), c.expectPerChannel);
        EXPECT_EQ(encoder.InputSamples(), 1024u * c.channels);

        const int seconds = 2;
        const std::vector<uint8_t> pcm = enctest::MakeTone(c.rate, c.channels, 0, c.rate * seconds);
        const EncodedAudioFrameList list = EncodeInBlocks(encoder, pcm, {4096});
        // Whole frames only, since nothing is flushed here: 96000 / 1024 gives 93 and leaves 768
        // samples in the encoder, so 91 to 93 frames are accepted.
        const int inputFrames = c.rate * seconds / 1024;
        EXPECT_GE(list.Count(), inputFrames - 2) << "the encoder keeps at most a frame or two back";
        EXPECT_LE(list.Count(), inputFrames);

        int64_t total = 0;
        for (const auto& f : list.Frames()) {
            // Fatal, because ParseAdts reads seven bytes. A frame must also hold something beyond
            // its header.
            ASSERT_GT(f->iSize, 7);
            EXPECT_LE(f->iSize, static_cast<int>(encoder.MaxOutputBytes()));
            const Adts a = ParseAdts(f->pData.get());
            EXPECT_EQ(a.syncword, 0xFFF);
            EXPECT_EQ(a.id, 0) << "MPEG-4";
            EXPECT_EQ(a.layer, 0);
            EXPECT_EQ(a.protectionAbsent, 1) << "no CRC";
            // The header stores the audio object type less one; LC is type 2.
            EXPECT_EQ(a.profile, 1) << "AAC LC";
            EXPECT_EQ(a.rateIndex, c.expectRateIndex);
            EXPECT_EQ(a.channelConfig, c.channels);
            EXPECT_EQ(a.frameLength, f->iSize);
            // All ones is the ADTS mark for a variable bit rate, so no buffer level is claimed.
            EXPECT_EQ(a.fullness, 0x7FF);
            EXPECT_EQ(a.blocks, 0);
            EXPECT_EQ(f->iChannels, c.channels);
            EXPECT_EQ(f->iSampleRate, c.rate);
            EXPECT_EQ(f->iBitsPerSample, 16);
            total += f->iSize;
        }
        EXPECT_EQ(list.TotalBytes(), total);

        const QString path = dir.filePath(QString("a%1_%2.aac").arg(c.rate).arg(c.channels));
        ASSERT_TRUE(enctest::WriteFile(path, Concatenate(list)));
        // -count_frames makes ffprobe decode the stream, which is what fills in nb_read_frames.
        // With -v error, whatever appears on stderr is a complaint.
        const enctest::ProcessResult probe =
            enctest::Run("ffprobe", {"-v", "error", "-show_streams", "-count_frames", "-of", "json", path});
        ASSERT_EQ(probe.exitCode, 0) << probe.err.toStdString();
        EXPECT_TRUE(probe.err.isEmpty()) << probe.err.toStdString();
        const QJsonObject stream = QJsonDocument::fromJson(probe.out).object()["streams"].toArray().at(0).toObject();
        EXPECT_EQ(stream["codec_name"].toString(), "aac");
        EXPECT_EQ(stream["profile"].toString(), "LC");
        // ffprobe writes sample_rate and nb_read_frames as JSON strings but channels as a number,
        // hence the different conversions.
        EXPECT_EQ(stream["sample_rate"].toString().toInt(), c.rate);
        EXPECT_EQ(stream["channels"].toInt(), c.channels);
        EXPECT_EQ(stream["nb_read_frames"].toString().toInt(), list.Count());

        // ffmpeg can finish with exit code 0 after damaged frames, so stderr has to be empty as
        // well.
        const enctest::ProcessResult decode = enctest::Run("ffmpeg", {"-v", "error", "-i", path, "-f", "null", "-"});
        EXPECT_EQ(decode.exitCode, 0);
        EXPECT_TRUE(decode.err.isEmpty()) << decode.err.toStdString();
    }
}

TEST(FaacEncoder, BlockSplittingDoesNotChangeTheStreamAndCarryGrows)
{
    // 72000 stereo samples are 288000 bytes: 70 frames of 4096 bytes and 1280 over. The remainder
    // matters, because the carry must end at the same 1280 bytes for each split.
    const std::vector<uint8_t> pcm = enctest::MakeTone(48000, 2, 0, 48000 * 3 / 2);
    const std::vector<std::vector<int>> splits = {
        {4096},
        {static_cast<int>(pcm.size())},       // one block far larger than any first block
        {100, 4097, 3},                        // odd sizes, samples cut in half
        {1000, 64000, 7, 250000},              // a small first block, then much larger ones
    };
    std::vector<uint8_t> reference;
    for (const auto& split : splits) {
        SCOPED_TRACE(testing::Message() << "first block " << split[0] << " of " << split.size() << " sizes");
        FaacEncoder encoder;
        ASSERT_TRUE(encoder.Init(48000, 2, 131072));
        const std::vector<uint8_t> bytes = Concatenate(EncodeInBlocks(encoder, pcm, split));
        EXPECT_EQ(encoder.CarriedBytes(), static_cast<int>(pcm.size() % 4096));
        // The first split that yields bytes becomes the reference. If no split gave any, nothing
        // would be compared, and the check after the loop catches that.
        if (reference.empty())
            reference = bytes;
        else
            EXPECT_TRUE(bytes == reference) << "frames depend only on the samples, not on how they were cut";
    }
    EXPECT_FALSE(reference.empty());
}

TEST(FaacEncoder, SmallBlockIsCarriedAndRefusedFormats)
{
    FaacEncoder encoder;
    ASSERT_TRUE(encoder.Init(48000, 2, 131072));
    EncodedAudioFrameList list;
    // 1000 stereo samples are 4000 bytes, 96 short of the 4096 that one frame takes, so no frame
    // may come out and the whole block stays carried.
    const std::vector<uint8_t> pcm = enctest::MakeTone(48000, 2, 0, 1000);
    EXPECT_EQ(encoder.Encode(pcm.data(), static_cast<int>(pcm.size()), list), 0);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(encoder.CarriedBytes(), 4000);

    // Zero and 47999 Hz are not AAC sample rates, and channel counts of 0 and 9 lie on either side
    // of the accepted range.
    const struct {
        int rate, channels;
    } refused[] = {{0, 2}, {47999, 2}, {48000, 0}, {48000, 9}};
    for (const auto& r : refused) {
        SCOPED_TRACE(testing::Message() << r.rate << " Hz " << r.channels << " ch");
        FaacEncoder bad;
        EXPECT_FALSE(bad.Init(r.rate, r.channels, 128000));
        EXPECT_FALSE(bad.IsOpen());
        EncodedAudioFrameList none;
        EXPECT_EQ(bad.Encode(pcm.data(), static_cast<int>(pcm.size()), none), -1);
        // Close has to work on an encoder that never opened.
        bad.Close();
    }
}

// Decodes an ADTS file with ffmpeg to interleaved s16 at its own rate and layout.
std::vector<int16_t> DecodeAdts(const QString& path)
{
    const enctest::ProcessResult decode =
        enctest::Run("ffmpeg", {"-v", "error", "-i", path, "-f", "s16le", "-acodec", "pcm_s16le", "-"});
    EXPECT_EQ(decode.exitCode, 0) << decode.err.toStdString();
    EXPECT_TRUE(decode.err.isEmpty()) << decode.err.toStdString();
    // The output is raw 16-bit little-endian samples, so two bytes make one value. They are copied
    // rather than cast, which avoids reading a char buffer through another type.
    std::vector<int16_t> samples(static_cast<size_t>(decode.out.size()) / 2);
    std::memcpy(samples.data(), decode.out.constData(), samples.size() * 2);
    return samples;
}

TEST(FaacEncoder, FlushGivesOutTheLastSoundWithTheHeldBackFrames)
{
    // The decoder plays the encoder's 1024 priming samples first; input sample i comes out at
    // 1024 + i.
    constexpr int kPriming = 1024;
    // Expected frame counts are the input rounded up to whole frames plus one: 95 for 96000
    // samples, 51 for 51200 and 2 for 700.
    const struct {
        int samples;
        int channels;
    } cases[] = {
        {48000 * 2, 2},  // 93 frames and 768 samples
        {1024 * 50, 2},  // whole frames only
        {700, 1},        // less than one frame
    };
    QTemporaryDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples, " << c.channels << " ch");
        FaacEncoder encoder;
        ASSERT_TRUE(encoder.Init(48000, c.channels, 131072));
        const std::vector<uint8_t> pcm = enctest::MakeTone(48000, c.channels, 0, c.samples);
        EncodedAudioFrameList list = EncodeInBlocks(encoder, pcm, {4000});
        EXPECT_EQ(encoder.Flush(list), 0);
        EXPECT_EQ(encoder.CarriedBytes(), 0);
        EXPECT_EQ(list.Count(), (c.samples + 1023) / 1024 + 1) << "every input frame and the priming frame";
        // Each frame says where its sound starts in the input, in the order the decoder plays
        // it: the priming frame a whole frame before the first input sample.
        int64_t firstSample = -kPriming;
        for (const auto& f : list.Frames()) {
            EXPECT_EQ(f->llFirstSample, firstSample);
            firstSample += 1024;
        }

        EncodedAudioFrameList after;
        EXPECT_EQ(encoder.Flush(after), 0) << "a second flush has nothing more";
        EXPECT_EQ(encoder.Encode(pcm.data(), 4096, after), -1) << "no input after the end";
        EXPECT_TRUE(after.IsEmpty());

        const QString path = dir.filePath(QString("flush%1.aac").arg(c.samples));
        ASSERT_TRUE(enctest::WriteFile(path, Concatenate(list)));
        const std::vector<int16_t> decoded = DecodeAdts(path);
        // Per channel. If a frame decodes to 1024 samples, 95 frames give 97280, less the priming
        // 96256: at least the 96000 put in and under one frame more.
        const int decodedSamples = static_cast<int>(decoded.size()) / c.channels;
        EXPECT_GE(decodedSamples - kPriming, c.samples) << "the end of the sound was cut";
        EXPECT_LT(decodedSamples - kPriming, c.samples + 1024);

        // The last 256 input samples come back in place, not silence or other sound.
        const int16_t* in = reinterpret_cast<const int16_t*>(pcm.data());
        double signal = 0, error = 0;
        for (int i = std::max(0, c.samples - 256); i < c.samples; ++i) {
            for (int ch = 0; ch < c.channels; ++ch) {
                const size_t out = static_cast<size_t>(kPriming + i) * c.channels + ch;
                // The length checks above don't stop the test, so a short decode must be skipped
                // here instead of read past its end.
                if (out >= decoded.size())
                    continue;
                const double x = in[static_cast<size_t>(i) * c.channels + ch];
                signal += x * x;
                error += (decoded[out] - x) * (decoded[out] - x);
            }
        }
        // Silence or a shifted sine there would be 0 dB or worse; a sine cut on a frame edge
        // still comes back at about 14 dB.
        EXPECT_GT(10 * std::log10(signal / std::max(error, 1.0)), 10.0) << "tail of the sine lost";
    }
}

TEST(FaacEncoder, SoundComesBackCleanFromLowToLiveRates)
{
    // Tones across the band and a little noise, different per side: the coder must keep each
    // side's spectrum, not only a lone sine, at a high live rate and at low ones.
    constexpr int kRate = 48000;
    constexpr int kSamples = kRate * 2;
    constexpr int kPriming = 1024;
    std::vector<int16_t> in(static_cast<size_t>(kSamples) * 2);
    // A fixed seed and unsigned wrap-around give the same noise on each run, so the measured
    // ratios can be held to fixed limits.
    uint32_t noise = 12345;
    for (int i = 0; i < kSamples; ++i) {
        const double t = static_cast<double>(i) / kRate;
        noise = noise * 1664525u + 1013904223u;
        // The upper 24 bits scaled to 0..1, centred and widened to about -300..300. With the tones
        // the left side peaks below 12300, well inside 16 bits.
        const double n = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 600;
        in[2 * i] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 5000 * t) + n);
        in[2 * i + 1] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 660 * t) + 2000 * std::sin(2 * M_PI * 11000 * t) - n);
    }
    const std::vector<uint8_t> pcm(reinterpret_cast<const uint8_t*>(in.data()),
                                   reinterpret_cast<const uint8_t*>(in.data() + in.size()));
    // The limit falls with the bit rate. 45 dB means an error energy of about 1/31600 of the
    // signal, 25 dB about 1/316.
    const struct {
        int bitRate;
        double minSnrDb;
    } cases[] = {
        {262144, 45.0},
        {64000, 25.0},
        {48000, 24.0},
    };
    QTemporaryDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bitRate << " bit/s per channel");
        FaacEncoder encoder;
        ASSERT_TRUE(encoder.Init(kRate, 2, c.bitRate));
        EncodedAudioFrameList list = EncodeInBlocks(encoder, pcm, {4096});
        EXPECT_EQ(encoder.Flush(list), 0);
        const QString path = dir.filePath(QString("snr%1.aac").arg(c.bitRate));
        ASSERT_TRUE(enctest::WriteFile(path, Concatenate(list)));
        const std::vector<int16_t> decoded = DecodeAdts(path);
        // Fatal, because the loop below indexes the decoded samples without a bounds check of its
        // own.
        ASSERT_GE(decoded.size(), static_cast<size_t>(kPriming + kSamples) * 2);
        double signal = 0, error = 0;
        // Leaves out 4800 samples at both ends, so the start-up and the end of the stream don't
        // weigh on the ratio.
        for (int i = kRate / 10; i < kSamples - kRate / 10; ++i) {
            for (int ch = 0; ch < 2; ++ch) {
                const double x = in[static_cast<size_t>(i) * 2 + ch];
                const double y = decoded[static_cast<size_t>(kPriming + i) * 2 + ch];
                signal += x * x;
                error += (y - x) * (y - x);
            }
        }
        const double snr = 10 * std::log10(signal / std::max(error, 1.0));
        EXPECT_GT(snr, c.minSnrDb);
    }
}

TEST(EncodedAudioFrameList, CountsBytesInArrivalOrder)
{
    EncodedAudioFrameList list;
    EXPECT_EQ(list.Front(), nullptr);
    // The frames have no data; the list's byte count comes from iSize alone.
    for (int size : {10, 20, 30}) {
        auto f = std::make_shared<EncodedAudioFrame>();
        f->iSize = size;
        list.Append(f);
    }
    EXPECT_EQ(list.TotalBytes(), 60);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Front()->iSize, 10);
    list.PopFront();
    EXPECT_EQ(list.TotalBytes(), 50);
    EXPECT_EQ(list.Front()->iSize, 20);
    list.Clear();
    EXPECT_EQ(list.TotalBytes(), 0);
    EXPECT_TRUE(list.IsEmpty());
    // Popping an empty list must do nothing; above all the byte count must not go below zero.
    list.PopFront();
    EXPECT_EQ(list.TotalBytes(), 0);
}

}  // namespace
