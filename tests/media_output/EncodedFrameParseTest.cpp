// Reading Annex B pictures and ADTS headers, and the stream times of an RTMP connection.
#include "MP4Writer.h"
#include "TsEncodedFrameParse.h"
#include "TsRtmpSendThread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes each unit as "type:length", which keeps the tables short and failures readable. The type
// is the low five bits of the first byte, and the length counts that byte but not the start code:
// 67 64 00 29 gives "7:4".
std::vector<std::string> NalTypes(const std::vector<uint8_t>& bytes)
{
    std::vector<std::string> out;
    TsNalReader reader(bytes.data(), static_cast<int32_t>(bytes.size()));
    TsNalUnit unit;
    while (reader.Next(unit))
        out.push_back(std::to_string(unit.iType) + ":" + std::to_string(unit.iLength));
    return out;
}

TEST(NalReader, SplitsUnitsWithinTheData)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<std::string> expected;  // type:length
    };
    // In the first row the zero before 00 00 01 belongs to the long start code and not to the unit
    // in front of it, so the SPS has 4 bytes and not 5.
    const Case cases[] = {
        {"sps pps idr, long and short start codes",
         {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x29, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 1, 0x65, 0x88, 0x84},
         {"7:4", "8:2", "5:3"}},
        {"one slice", {0, 0, 0, 1, 0x41, 0x9A, 0x02}, {"1:3"}},
        {"garbage before the first start code", {0x12, 0x34, 0, 0, 1, 0x41, 0x01}, {"1:2"}},
        {"trailing zeros belong to no unit", {0, 0, 1, 0x41, 0x01, 0, 0}, {"1:2"}},
        {"empty units are skipped", {0, 0, 1, 0, 0, 1, 0x41, 0x05}, {"1:2"}},
        {"start code at the very end", {0, 0, 1, 0x41, 0x07, 0, 0, 1}, {"1:2"}},
        {"no start code", {0x41, 0x01, 0x02}, {}},
        {"truncated start code", {0, 0}, {}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NalTypes(c.bytes), c.expected) << c.name;
}

TEST(NalReader, LongStartCodeRequiredAtTheStart)
{
    const uint8_t good[] = {0, 0, 0, 1, 0x65};
    const uint8_t shortCode[] = {0, 0, 1, 0x65};
    EXPECT_TRUE(BeginsWithLongStartCode(good, 5));
    EXPECT_FALSE(BeginsWithLongStartCode(shortCode, 4));
    // The array holds the whole code, but only three bytes are declared, so the length has to be
    // checked before the fourth is read.
    EXPECT_FALSE(BeginsWithLongStartCode(good, 3));
    EXPECT_FALSE(BeginsWithLongStartCode(nullptr, 5));
}

// Builds a frame of frameLength bytes, header included, which must be at least 7. b2 carries
// profile, frequency index and the top channel bit; of b3 only the two upper bits, the rest of the
// channel number, are used. The 13-bit length is spread over three bytes: 30 gives 0 in the low
// bits of f[3], 3 in f[4] and 6 in the top of f[5], which becomes 0xDF.
std::vector<uint8_t> Adts(uint8_t b2, uint8_t b3, int frameLength, bool crc = false)
{
    std::vector<uint8_t> f(static_cast<size_t>(frameLength), 0x21);
    f[0] = 0xFF;
    // A cleared lowest bit announces a CRC, which makes the header 9 bytes long. The two CRC bytes
    // keep the filler 0x21, so no real checksum is there.
    f[1] = crc ? 0xF0 : 0xF1;
    f[2] = b2;
    f[3] = static_cast<uint8_t>((b3 & 0xC0) | ((frameLength >> 11) & 0x03));
    f[4] = static_cast<uint8_t>(frameLength >> 3);
    f[5] = static_cast<uint8_t>(((frameLength & 0x07) << 5) | 0x1F);
    f[6] = 0xFC;
    return f;
}

TEST(Adts, AudioSpecificConfigFromTheHeader)
{
    struct Case {
        uint8_t b2, b3;
        uint8_t config0, config1;
        int rateIndex;
    };
    // First row traced: 0x50 holds profile 1, which is object type 2, and index 4; 0x80 adds
    // channel number 2. Packed as 5, 4 and 4 bits with three zero bits behind, 00010 0100 0010 000
    // is 12 10.
    const Case cases[] = {
        {0x50, 0x80, 0x12, 0x10, 4},  // AAC-LC 44100 Hz stereo
        {0x4C, 0x80, 0x11, 0x90, 3},  // AAC-LC 48000 Hz stereo
        {0x58, 0x40, 0x13, 0x08, 6},  // AAC-LC 24000 Hz mono
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> frame = Adts(c.b2, c.b3, 20);
        TsAdtsHeader h;
        ASSERT_TRUE(ParseAdtsHeader(frame.data(), 20, h));
        EXPECT_EQ(h.iHeaderLength, 7);
        EXPECT_EQ(h.iFrequencyIndex, c.rateIndex);
        uint8_t config[2];
        MakeAudioSpecificConfig(h.iObjectType, h.iFrequencyIndex, h.iChannelConfig, config);
        EXPECT_EQ(config[0], c.config0);
        EXPECT_EQ(config[1], c.config1);
    }
}

TEST(Adts, RefusesWhatIsNotOneSoundFrame)
{
    std::vector<uint8_t> good = Adts(0x4C, 0x80, 30);
    TsAdtsHeader h;
    EXPECT_TRUE(ParseAdtsHeader(good.data(), 30, h));

    std::vector<uint8_t> badSync = good;
    badSync[0] = 0xFE;
    std::vector<uint8_t> layer = good;
    // Sets the lower of the two layer bits, which ADTS requires to be 0.
    layer[1] |= 0x02;
    std::vector<uint8_t> badIndex = Adts(0x4C | 0x3C, 0x80, 30);  // frequency index 15
    std::vector<uint8_t> withCrc = Adts(0x4C, 0x80, 30, true);
    std::vector<uint8_t> headerOnly = Adts(0x4C, 0x80, 7);
    struct Case {
        const char* name;
        const std::vector<uint8_t>* bytes;
        int length;
        bool ok;
    };
    const Case cases[] = {
        {"bad sync word", &badSync, 30, false},
        {"layer not 0", &layer, 30, false},
        {"escape frequency index", &badIndex, 30, false},
        {"frame length larger than the data", &good, 29, false},
        {"shorter than a header", &good, 6, false},
        {"no payload", &headerOnly, 7, false},
        {"CRC header is 9 bytes", &withCrc, 30, true},
    };
    for (const Case& c : cases) {
        TsAdtsHeader header;
        EXPECT_EQ(ParseAdtsHeader(c.bytes->data(), c.length, header), c.ok) << c.name;
        // The one accepted row is the frame with a CRC, hence the fixed 9.
        if (c.ok) {
            EXPECT_EQ(header.iHeaderLength, 9) << c.name;
        }
    }
    EXPECT_FALSE(ParseAdtsHeader(nullptr, 30, h));
}

TEST(Adts, SampleRateIndexCoversEveryAacRate)
{
    // The order is that of the MPEG-4 frequency table, so a rate's position is the index expected
    // for it: 96000 is 0 and 7350 is 12.
    const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(MP4Writer::SampleRateIndex(rates[i]), i) << rates[i];
    // Only exact rates count: 44000 is not rounded to 44100.
    for (int rate : {0, -1, 44000, 192000})
        EXPECT_EQ(MP4Writer::SampleRateIndex(rate), -1) << rate;
}

TEST(RtmpTimeline, TimesStartAtTheBaseAndNeverGoBackPerTrack)
{
    TsRtmpTimeline timeline;
    EXPECT_FALSE(timeline.HasBase());
    timeline.SetBase(100000);
    struct Step {
        TsRtmpTimeline::Track track;
        int64_t timestamp;
        uint32_t expected;
    };
    const Step steps[] = {
        {TsRtmpTimeline::kAudio, 100000, 0},
        {TsRtmpTimeline::kVideo, 100010, 10},
        {TsRtmpTimeline::kVideo, 99990, 10},   // earlier than the base and than its track: held
        {TsRtmpTimeline::kAudio, 100021, 21},
        {TsRtmpTimeline::kAudio, 100015, 21},  // back on its own track: held
        {TsRtmpTimeline::kVideo, 100050, 50},
    };
    for (const Step& s : steps)
        EXPECT_EQ(timeline.StreamTime(s.track, s.timestamp), static_cast<uint32_t>(s.expected)) << s.timestamp;
    // Sound the sender leaves out rather than play over what went before: before the base, or
    // behind its own track.
    EXPECT_TRUE(timeline.SoundBehind(100015));
    EXPECT_TRUE(timeline.SoundBehind(99990));
    // A time equal to the last sound is not behind. Pictures do not matter here: they have reached
    // 50, and 100042, which is 42, still passes.
    EXPECT_FALSE(timeline.SoundBehind(100021));
    EXPECT_FALSE(timeline.SoundBehind(100042));

    // Reset has to forget the tracks' last times as well as the base; otherwise the picture below
    // would be held at 50 instead of getting 40.
    timeline.Reset();
    EXPECT_FALSE(timeline.HasBase());
    timeline.SetBase(200000);
    EXPECT_EQ(timeline.StreamTime(TsRtmpTimeline::kVideo, 200040), 40u);
    EXPECT_TRUE(timeline.SoundBehind(199000));  // before a new connection's base
    EXPECT_EQ(timeline.StreamTime(TsRtmpTimeline::kAudio, 199000), 0u);  // a new connection: never negative
}

}  // namespace
