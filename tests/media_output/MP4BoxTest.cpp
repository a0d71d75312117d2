// The byte layout of a recording: a tiny file with two pictures and two sound frames, every
// box compared with its expected bytes, and the box sizes with what ffprobe's trace reads.
#include "MP4Writer.h"
#include "OutputFixtures.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Skips whatever is not a hex digit, so the expected bytes can be grouped by field. Digits are
// taken in pairs, and an odd last one is dropped.
Bytes Hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// The offset counts from the start of the file and the size includes the 8-byte header. Both
// tracks give the same paths, so a path alone does not identify a box.
struct Box {
    std::string path;  // e.g. moov/trak/mdia
    std::string type;
    size_t offset = 0;
    size_t size = 0;
};

// Does not check the range: the caller makes sure that four bytes follow at this place.
uint32_t Be32(const Bytes& b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// Walks the box tree; children of sample entries and of dref start after their fixed fields.
void Walk(const Bytes& file, size_t begin, size_t end, const std::string& parent, std::vector<Box>& boxes)
{
    static const std::set<std::string> containers = {"moov", "trak", "edts", "mdia", "minf", "dinf", "stbl"};
    size_t at = begin;
    while (at + 8 <= end) {
        Box box;
        box.type = std::string(reinterpret_cast<const char*>(&file[at + 4]), 4);
        box.offset = at;
        box.size = Be32(file, at);
        // With size 1 the check below would end the walk; with 8 the box is listed as a bare
        // header and the walk goes on right behind it.
        if (box.type == "mdat" && box.size == 1)
            box.size = 8;  // an unfinished recording
        box.path = parent.empty() ? box.type : parent + "/" + box.type;
        // A size below 8 could keep the loop on the same spot, and a box that reaches past its
        // parent would lead to reads outside it. The walk of this level ends, and the boxes found
        // so far stay listed.
        if (box.size < 8 || at + box.size > end)
            return;
        // A box is added before its children, so the list is in file order, which the comparison
        // with ffprobe's trace relies on.
        boxes.push_back(box);
        // Where the children start: plain containers have only the 8-byte header. stsd and dref
        // add version, flags and an entry count, 16 in all. avc1 has 78 bytes of fixed fields
        // after its header, 86 in all, and mp4a has 28, 36 in all.
        if (containers.count(box.type))
            Walk(file, at + 8, at + box.size, box.path, boxes);
        else if (box.type == "stsd" || box.type == "dref")
            Walk(file, at + 16, at + box.size, box.path, boxes);
        else if (box.type == "avc1")
            Walk(file, at + 86, at + box.size, box.path, boxes);
        else if (box.type == "mp4a")
            Walk(file, at + 36, at + box.size, box.path, boxes);
        at += box.size;
    }
}

// Returns the whole box, header included. The occurrence counts down on matching paths only, so
// under moov/trak 0 is normally the video track and 1 the sound. A box that is not found gives no
// bytes, which fails a comparison instead of stopping the test.
Bytes BoxBytes(const Bytes& file, const std::vector<Box>& boxes, const std::string& path, int occurrence = 0)
{
    for (const Box& b : boxes) {
        if (b.path == path && occurrence-- == 0)
            return Bytes(file.begin() + b.offset, file.begin() + b.offset + b.size);
    }
    return {};
}

// The three bytes after the first, 64 00 0a, come back in the avcC box as profile, compatibility
// and level.
const uint8_t kSps[] = {0x67, 0x64, 0x00, 0x0A, 0xAC};
const uint8_t kPps[] = {0x68, 0xEE, 0x3C, 0x80};
// SPS and PPS behind long start codes, then an SEI and the IDR slice 65 88 80 10 behind short
// ones. Only the slice is stored, with a 4-byte length in front: a sample of 8 bytes.
const uint8_t kKeyPicture[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x0A, 0xAC, 0, 0, 0, 1, 0x68, 0xEE,
                               0x3C, 0x80, 0, 0, 1, 0x06, 0x05, 0x01, 0, 0, 1, 0x65, 0x88, 0x80, 0x10};
// A slice of 3 bytes, stored as a sample of 7 with its length field.
const uint8_t kPicture[] = {0, 0, 0, 1, 0x41, 0x9A, 0x01};

// Puts a 7-byte header for AAC-LC, 48000 Hz, stereo in front of the payload. Four payload bytes
// make a frame of 11: the length bits give 1 in the fifth byte and 3 in the top of the sixth,
// 0x7F.
Bytes AdtsFrame(const Bytes& payload)
{
    const int n = 7 + static_cast<int>(payload.size());
    const uint8_t header[] = {0xFF, 0xF1, 0x4C, static_cast<uint8_t>(0x80 | (n >> 11)), static_cast<uint8_t>(n >> 3),
                              static_cast<uint8_t>(((n & 7) << 5) | 0x1F), 0xFC};
    Bytes f(header, header + sizeof(header));
    f.reserve(static_cast<size_t>(n));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Records the same small file anew for each test and keeps its bytes and box list. A fatal failure
// in SetUp keeps the test body from running.
class TinyRecording : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath("tiny.mp4");
        MP4Writer writer;
        ASSERT_TRUE(writer.Open(m_path.toStdString(), 64, 48, 2, 48000, 131072, 16, 25));
        ASSERT_TRUE(writer.AddVideoTrack(kSps, sizeof kSps, kPps, sizeof kPps));
        ASSERT_TRUE(writer.AddAudioTrack());
        const Bytes sound1 = AdtsFrame({0x21, 0x22, 0x23, 0x24});
        const Bytes sound2 = AdtsFrame({0x31, 0x32, 0x33, 0x34});
        // The samples arrive as picture, sound, sound, picture, yet each track ends up with one
        // chunk of two: the 15 picture bytes from offset 48 (0x30), the sounds from 63 (0x3f).
        ASSERT_TRUE(writer.WriteVideoFrame(kKeyPicture, sizeof kKeyPicture, 0, 0, true));
        ASSERT_TRUE(writer.WriteAudioFrame(sound1.data(), static_cast<int32_t>(sound1.size()), 0));
        ASSERT_TRUE(writer.WriteAudioFrame(sound2.data(), static_cast<int32_t>(sound2.size()), 21));
        ASSERT_TRUE(writer.WriteVideoFrame(kPicture, sizeof kPicture, 40, 40, false));
        // The file is read only after Close, which writes the moov box and the final size of mdat.
        ASSERT_TRUE(writer.Close());
        QByteArray data = outtest::ReadFile(m_path);
        m_file.assign(data.begin(), data.end());
        Walk(m_file, 0, m_file.size(), "", m_boxes);
    }

    QTemporaryDir m_dir;
    QString m_path;
    Bytes m_file;
    std::vector<Box> m_boxes;
};

TEST_F(TinyRecording, EveryBoxHasItsExpectedBytes)
{
    const std::string v = "moov/trak";
    struct Golden {
        std::string path;
        int occurrence;
        std::string hex;
    };
    const std::string matrix = "00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000";
    // How the durations come about: two pictures of 3600 ticks make 7200 (0x1c20) at 90 kHz. Two
    // sounds of 1008 ticks make 2016 (0x7e0) at 48 kHz, which the track header and edit list give
    // in movie ticks: 2016 * 90000 / 48000 = 3780 (0xec4). The movie header takes the longer
    // track, 7200. The last sample of a track has no successor to measure against and lasts as
    // long as the one before it.
    const std::vector<Golden> golden = {
        {"ftyp", 0, "00000020 66747970 69736f6d 00000001 69736f6d 69736f32 61766331 6d703431"},
        {"free", 0, "00000008 66726565"},
        {"moov/mvhd", 0,
         "0000006c 6d766864 00000000 00000000 00000000 00015f90 00001c20 00010000 0100 00000000000000000000 " +
             matrix + " 000000000000000000000000000000000000000000000000 00000003"},
        // video: two pictures 40 ms apart, each lasting 3600 ticks
        {v + "/tkhd", 0,
         "0000005c 746b6864 0000000f 00000000 00000000 00000001 00000000 00001c20 0000000000000000 0000 0000 "
         "0100 0000 " + matrix + " 00400000 00300000"},
        {v + "/edts/elst", 0, "0000001c 656c7374 00000000 00000001 00001c20 00000000 0001 0000"},
        {v + "/mdia/mdhd", 0, "00000020 6d646864 00000000 00000000 00000000 00015f90 00001c20 55c4 0000"},
        {v + "/mdia/hdlr", 0, "00000021 68646c72 00000000 00000000 76696465 000000000000000000000000 00"},
        {v + "/mdia/minf/vmhd", 0, "00000014 766d6864 00000001 0000 000000000000"},
        {v + "/mdia/minf/dinf/dref", 0, "0000001c 64726566 00000000 00000001 0000000c 75726c20 00000001"},
        {v + "/mdia/minf/stbl/stsd/avc1", 0,
         "00000072 61766331 000000000000 0001 0000 0000 000000000000000000000000 0040 0030 00480000 00480000 "
         "00000000 0001 " + std::string(64, '0') + " 0018 ffff "
         "0000001c 61766343 01 64 00 0a ff e1 0005 676400 0aac 01 0004 68ee3c80"},
        {v + "/mdia/minf/stbl/stts", 0, "00000018 73747473 00000000 00000001 00000002 00000e10"},
        {v + "/mdia/minf/stbl/stss", 0, "00000014 73747373 00000000 00000001 00000001"},
        {v + "/mdia/minf/stbl/stsc", 0, "0000001c 73747363 00000000 00000001 00000001 00000002 00000001"},
        // sample sizes: length + IDR slice (SPS, PPS and SEI left out), length + slice
        {v + "/mdia/minf/stbl/stsz", 0, "0000001c 7374737a 00000000 00000000 00000002 00000008 00000007"},
        {v + "/mdia/minf/stbl/stco", 0, "00000014 7374636f 00000000 00000001 00000030"},
        {v + "/mdia/minf/stbl/ctts", 0, "00000018 63747473 00000000 00000001 00000002 00000000"},
        // sound: two AAC frames 21 ms (1008 ticks at 48 kHz) apart
        {v + "/tkhd", 1,
         "0000005c 746b6864 0000000f 00000000 00000000 00000002 00000000 00000ec4 0000000000000000 0000 0000 "
         "0100 0000 " + matrix + " 00000000 00000000"},
        {v + "/edts/elst", 1, "0000001c 656c7374 00000000 00000001 00000ec4 00000000 0001 0000"},
        {v + "/mdia/mdhd", 1, "00000020 6d646864 00000000 00000000 00000000 0000bb80 000007e0 55c4 0000"},
        {v + "/mdia/hdlr", 1, "00000026 68646c72 00000000 00000000 736f756e 000000000000000000000000 617564696f00"},
        {v + "/mdia/minf/smhd", 0, "00000010 736d6864 00000000 0000 0000"},
        {v + "/mdia/minf/stbl/stsd/mp4a", 0,
         "0000004b 6d703461 000000000000 0001 0000000000000000 0002 0010 0000 0000 bb800000 "
         "00000027 65736473 00000000 03 19 0000 00 04 11 40 15 000000 00015000 00020000 05 02 1190 06 01 02"},
        {v + "/mdia/minf/stbl/stts", 1, "00000018 73747473 00000000 00000001 00000002 000003f0"},
        {v + "/mdia/minf/stbl/stsc", 1, "0000001c 73747363 00000000 00000001 00000001 00000002 00000001"},
        {v + "/mdia/minf/stbl/stsz", 1, "0000001c 7374737a 00000000 00000000 00000002 00000004 00000004"},
        {v + "/mdia/minf/stbl/stco", 1, "00000014 7374636f 00000000 00000001 0000003f"},
    };
    for (const Golden& g : golden)
        EXPECT_EQ(BoxBytes(m_file, m_boxes, g.path, g.occurrence), Hex(g.hex)) << g.path << " #" << g.occurrence;

    // 8 + 15 bytes of picture samples + 8 bytes of sound samples
    EXPECT_EQ(Bytes(m_file.begin() + 40, m_file.begin() + 48), Hex("0000001f 6d646174"));
    // The sample data: the IDR slice and the picture, then the two sound payloads.
    EXPECT_EQ(Bytes(m_file.begin() + 48, m_file.begin() + 71),
              Hex("00000004 65888010 00000003 419a01 21222324 31323334"));
}

TEST_F(TinyRecording, ContainersAddUpAndMoovComesLast)
{
    // Each size is the 8-byte header plus the children. For the first trak: 8 + 92 (tkhd) + 36
    // (edts) + 419 (mdia) = 555. For moov: 8 + 108 (mvhd) + 555 + 473 = 1144.
    const std::vector<std::pair<std::string, size_t>> sizes = {
        {"moov", 1144}, {"moov/trak", 555}, {"moov/trak/mdia", 419}, {"moov/trak/mdia/minf", 346},
        {"moov/trak/mdia/minf/stbl", 282}, {"moov/trak/mdia/minf/dinf", 36}, {"moov/trak/edts", 36},
        {"moov/trak/mdia/minf/stbl/stsd", 130},
    };
    for (const auto& s : sizes)
        EXPECT_EQ(BoxBytes(m_file, m_boxes, s.first).size(), s.second) << s.first;
    EXPECT_EQ(BoxBytes(m_file, m_boxes, "moov/trak", 1).size(), 473u);
    // The sound's table is smaller by stss (20) and ctts (24), and its stsd has 91 bytes instead
    // of 130: 282 - 20 - 24 - 39 = 199.
    EXPECT_EQ(BoxBytes(m_file, m_boxes, "moov/trak/mdia/minf/stbl", 1).size(), 199u);
    ASSERT_FALSE(m_boxes.empty());
    // ftyp and free take 40 bytes, mdat 31 and moov 1144. The sum is the whole file, so nothing
    // lies between or behind them.
    EXPECT_EQ(m_file.size(), 40u + 31u + 1144u);
    // Audio has neither stss nor ctts.
    EXPECT_EQ(BoxBytes(m_file, m_boxes, "moov/trak/mdia/minf/stbl/stss", 1), Bytes());
    EXPECT_EQ(BoxBytes(m_file, m_boxes, "moov/trak/mdia/minf/stbl/ctts", 1), Bytes());
}

TEST_F(TinyRecording, FfprobeTraceReadsTheSameBoxSizes)
{
    // ffprobe writes its trace to the error stream, which is why r.err is read below.
    outtest::ProcessResult r = outtest::RunProcess("ffprobe", {"-v", "trace", m_path});
    ASSERT_TRUE(r.finished);
    // Lines like: type:'moov' parent:'root' sz: 1144 79 1215
    QRegularExpression re("type:'(....)' parent:'(....)' sz: (\\d+) ");
    std::vector<std::pair<std::string, size_t>> traced;
    auto it = re.globalMatch(QString::fromUtf8(r.err));
    while (it.hasNext()) {
        auto m = it.next();
        traced.emplace_back(m.captured(1).toStdString(), m.captured(3).toULongLong());
    }
    // Guards the loop below, which would pass without checking anything if the trace lines stopped
    // matching the pattern.
    ASSERT_GE(traced.size(), 20u) << r.err.toStdString();
    // Every box ffprobe reads is one of ours, in file order, with the same size.
    size_t next = 0;
    // next only moves forward, so the traced boxes have to appear in our list in the same order;
    // boxes that ffprobe does not report are passed over. The step after a match keeps one box
    // from answering for two trace lines.
    for (const auto& t : traced) {
        while (next < m_boxes.size() && !(m_boxes[next].type == t.first && m_boxes[next].size == t.second))
            ++next;
        ASSERT_LT(next, m_boxes.size()) << "ffprobe read " << t.first << " of " << t.second << " bytes";
        ++next;
    }
    // The loop above shows that what was traced is ours; this shows the reverse for these types,
    // that none of them was left out of the trace.
    std::set<std::string> seen;
    for (const auto& t : traced)
        seen.insert(t.first);
    for (const char* type : {"ftyp", "free", "mdat", "moov", "mvhd", "trak", "tkhd", "edts", "elst", "mdia", "mdhd",
                             "hdlr", "minf", "vmhd", "smhd", "dinf", "stbl", "stsd", "avcC", "esds", "stts",
                             "stss", "stsc", "stsz", "stco", "ctts"})
        EXPECT_TRUE(seen.count(type)) << type << " not traced";
}

// Sound starting 480 ms after the pictures: its trak gets an empty edit of the gap (43200
// ticks at 90 kHz) before the media, and the durations include it; the pictures keep their
// single edit.
TEST(MP4Writer, LaterTrackWaitsBehindAnEmptyEdit)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("late.mp4");
    MP4Writer writer;
    ASSERT_TRUE(writer.Open(path.toStdString(), 64, 48, 2, 48000, 131072, 16, 25));
    ASSERT_TRUE(writer.AddVideoTrack(kSps, sizeof kSps, kPps, sizeof kPps));
    ASSERT_TRUE(writer.AddAudioTrack());
    const Bytes sound = AdtsFrame({0x21, 0x22, 0x23, 0x24});
    ASSERT_TRUE(writer.WriteVideoFrame(kKeyPicture, sizeof kKeyPicture, 0, 0, true));
    ASSERT_TRUE(writer.WriteVideoFrame(kPicture, sizeof kPicture, 40, 40, false));
    ASSERT_TRUE(writer.WriteAudioFrame(sound.data(), static_cast<int32_t>(sound.size()), 480));
    // 21 ms after the first sound, so the sound's media is as long as in the tiny recording, 1008
    // ticks a frame.
    ASSERT_TRUE(writer.WriteAudioFrame(sound.data(), static_cast<int32_t>(sound.size()), 501));
    ASSERT_TRUE(writer.Close());
    const QByteArray data = outtest::ReadFile(path);
    Bytes file(data.begin(), data.end());
    std::vector<Box> boxes;
    Walk(file, 0, file.size(), "", boxes);

    EXPECT_EQ(BoxBytes(file, boxes, "moov/trak/edts/elst", 0),
              Hex("0000001c 656c7374 00000000 00000001 00001c20 00000000 0001 0000"));
    // One edit makes 36 bytes; the second entry adds 12.
    EXPECT_EQ(BoxBytes(file, boxes, "moov/trak/edts", 1).size(), 48u);
    // The first entry lasts 0xa8c0 = 43200 ticks, and its media time of -1 (ffffffff) marks it as
    // empty. The second plays the 3780 ticks of sound from media time 0.
    EXPECT_EQ(BoxBytes(file, boxes, "moov/trak/edts/elst", 1),
              Hex("00000028 656c7374 00000000 00000002 0000a8c0 ffffffff 0001 0000 00000ec4 00000000 0001 0000"));
    // tkhd duration at offset 28, mvhd duration at 24: gap + media of the sound.
    const Bytes tkhd = BoxBytes(file, boxes, "moov/trak/tkhd", 1);
    // Be32 does not check its range, and a box that was not found would be empty, so the size is
    // asserted first.
    ASSERT_EQ(tkhd.size(), 92u);
    EXPECT_EQ(Be32(tkhd, 28), 43200u + 3780u);
    const Bytes mvhd = BoxBytes(file, boxes, "moov/mvhd");
    ASSERT_EQ(mvhd.size(), 108u);
    // The movie lasts as long as its longest track: the sound ends at 46980 ticks, the pictures at
    // 7200.
    EXPECT_EQ(Be32(mvhd, 24), 43200u + 3780u);
    // The media itself is not stretched by the gap.
    EXPECT_EQ(BoxBytes(file, boxes, "moov/trak/mdia/mdhd", 1),
              Hex("00000020 6d646864 00000000 00000000 00000000 0000bb80 000007e0 55c4 0000"));
}

TEST(MP4Writer, EmptyTracksAndARecordingWithoutPictures)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("empty.mp4").toStdString();
    {
        // A declared track that never got a sample would not play: nothing is left.
        MP4Writer empty;
        ASSERT_TRUE(empty.Open(path, 64, 48, 2, 44100, 65536, 16));
        ASSERT_TRUE(empty.AddAudioTrack());
        ASSERT_TRUE(empty.Close());
        EXPECT_TRUE(empty.WasRemoved());
        EXPECT_FALSE(empty.IsFinished());
        EXPECT_FALSE(QFile::exists(QString::fromStdString(path)));
        EXPECT_FALSE(QFile::exists(QString::fromStdString(MP4Writer::JournalPath(path))));
    }
    MP4Writer writer;
    // Open refuses a name that is already taken, as the end of this test shows, so this also
    // relies on the empty recording having removed its file.
    ASSERT_TRUE(writer.Open(path, 64, 48, 2, 44100, 65536, 16));
    // The refused call must leave the running recording alone: the track and the sound below still
    // go into it.
    EXPECT_FALSE(writer.Open(path, 64, 48, 2, 44100, 65536, 16));  // already open
    EXPECT_FALSE(writer.WriteVideoFrame(kPicture, sizeof kPicture, 0, 0, false));  // no track yet
    ASSERT_TRUE(writer.AddAudioTrack());
    const Bytes sound = AdtsFrame({0x21, 0x22, 0x23, 0x24});
    ASSERT_TRUE(writer.WriteAudioFrame(sound.data(), static_cast<int32_t>(sound.size()), 0));
    ASSERT_TRUE(writer.Close());
    EXPECT_TRUE(writer.IsFinished());
    EXPECT_FALSE(writer.WasRemoved());
    const QByteArray data = outtest::ReadFile(dir.filePath("empty.mp4"));
    Bytes file(data.begin(), data.end());
    std::vector<Box> boxes;
    Walk(file, 0, file.size(), "", boxes);
    // 8 bytes of header and the 4 payload bytes; the ADTS header is not stored.
    EXPECT_EQ(BoxBytes(file, boxes, "mdat"), Hex("0000000c 6d646174 21222324"));
    // 44100 Hz stereo: AudioSpecificConfig 12 10.
    const Bytes mp4a = BoxBytes(file, boxes, "moov/trak/mdia/minf/stbl/stsd/mp4a");
    // Makes sure that the two indexes below lie inside the box.
    ASSERT_EQ(mp4a.size(), 75u);
    // Offset 70 is where the two config bytes start: 36 bytes of mp4a fields, 12 of esds header
    // and version, then 22 of descriptors. The rate comes from the 44100 given to Open, although
    // the frame's own ADTS header says 48000.
    EXPECT_EQ(mp4a[70], 0x12);
    EXPECT_EQ(mp4a[71], 0x10);
    // Operations on a closed writer fail, and a second file of the same name is refused.
    EXPECT_FALSE(writer.Close());
    EXPECT_FALSE(writer.AddAudioTrack());
    MP4Writer second;
    EXPECT_FALSE(second.Open(path, 64, 48, 2, 44100, 65536, 16));
    // The refused Open must not have emptied or changed the finished file.
    EXPECT_EQ(outtest::ReadFile(dir.filePath("empty.mp4")), data);
}

TEST(MP4Writer, RefusesPicturesWithoutSliceAndUnknownRates)
{
    QTemporaryDir dir;
    MP4Writer writer;
    // Open accepts the odd rate; it is refused when the audio track is added, and the recording
    // can still go on with pictures alone.
    ASSERT_TRUE(writer.Open(dir.filePath("a.mp4").toStdString(), 64, 48, 2, 44000, 65536, 16, 25));
    EXPECT_FALSE(writer.AddAudioTrack());  // 44000 Hz is no AAC rate
    // Three bytes end before the level byte, which the avcC box needs. The refusal leaves the
    // track undeclared, so the next call with the full SPS succeeds.
    EXPECT_FALSE(writer.AddVideoTrack(kSps, 3, kPps, sizeof kPps));
    ASSERT_TRUE(writer.AddVideoTrack(kSps, sizeof kSps, kPps, sizeof kPps));
    // The same SPS and PPS as in kKeyPicture, without a slice. Parameter sets are left out of the
    // samples, so there would be nothing to store, even though the call says it is a key picture.
    const uint8_t parameterSetsOnly[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x0A, 0xAC, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
    EXPECT_FALSE(writer.WriteVideoFrame(parameterSetsOnly, sizeof parameterSetsOnly, 0, 0, true));
    // The refused picture must not have spoiled the writer or left a sample: the tables below
    // count this one alone.
    EXPECT_TRUE(writer.WriteVideoFrame(kKeyPicture, sizeof kKeyPicture, 0, 0, true));
    ASSERT_TRUE(writer.Close());
    const QByteArray data = outtest::ReadFile(dir.filePath("a.mp4"));
    Bytes file(data.begin(), data.end());
    std::vector<Box> boxes;
    Walk(file, 0, file.size(), "", boxes);
    // One sample of 8 bytes, lasting one frame at 25 fps.
    EXPECT_EQ(BoxBytes(file, boxes, "moov/trak/mdia/minf/stbl/stsz"), Hex("00000018 7374737a 00000000 00000000 00000001 00000008"));
    // A single picture has no neighbour to take a duration from, so the rate given to Open
    // decides: 90000 / 25 = 3600 ticks (0xe10).
    EXPECT_EQ(BoxBytes(file, boxes, "moov/trak/mdia/minf/stbl/stts"), Hex("00000018 73747473 00000000 00000001 00000001 00000e10"));
}

}  // namespace
