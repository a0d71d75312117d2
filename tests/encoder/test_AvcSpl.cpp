// The frame splitter's decisions on small streams: where reading may begin, what one frame is,
// and the units it must not lose or cut.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstring>

#include "H264StreamWriter.h"
#include "H264TestSupport.h"
#include "avc_spl.h"
#include "sample_utils.h"

using namespace h264test;
using namespace ProtectedLibrary;

namespace {

struct Frame {
    Bytes data;
    std::vector<Bytes> slices;
    int firstFieldSlices = 0;
};

// Feeds the stream in chunks as a file reader does, dropping each frame, flushing at the end.
std::vector<Frame> Split(const Bytes& stream, size_t chunkSize, AVC_Spl* splitter = nullptr,
                         const std::function<void(AVC_Spl&, const SplitterFrame&)>& onFrame = {})
{
    AVC_Spl own;
    AVC_Spl& spl = splitter ? *splitter : own;
    std::vector<Frame> frames;
    int status = FeedInChunks(spl, stream, chunkSize, [&](const SplitterFrame& frame) {
        Frame f;
        f.data.assign(frame.Data, frame.Data + frame.DataLength);
        f.firstFieldSlices = frame.FirstFieldSliceNum;
        for (int i = 0; i < frame.SliceNum; ++i)
            f.slices.emplace_back(frame.Data + frame.Slice[i].DataOffset + 3,
                                  frame.Data + frame.Slice[i].DataOffset + frame.Slice[i].DataLength);
        if (onFrame)
            onFrame(spl, frame);
        frames.push_back(std::move(f));
    });
    EXPECT_EQ(status, -10);
    return frames;
}

Bytes Body(const Bytes& unit)
{
    return Bytes(unit.begin() + 4, unit.end());  // without 00 00 00 01
}

// A slice unit made longer by filler bytes (no zeros) before its last byte.
Bytes Padded(Bytes unit, size_t extra)
{
    unit.insert(unit.end() - 1, extra, 0xAA);
    return unit;
}

struct X264Stream {
    Bytes data;
    std::vector<Packet> packets;
    std::vector<Bytes> PacketSlices(size_t index) const
    {
        std::vector<Bytes> slices;
        for (Bytes& u : SplitAnnexB(data.data() + packets[index].pos, size_t(packets[index].size)))
            if ((u[0] & 0x1f) == 1 || (u[0] & 0x1f) == 5)
                slices.push_back(std::move(u));
        return slices;
    }
    bool PacketHas(size_t index, int type, int seiPayload = -1) const
    {
        for (const Bytes& u : SplitAnnexB(data.data() + packets[index].pos, size_t(packets[index].size)))
            if ((u[0] & 0x1f) == type && (seiPayload < 0 || (u.size() > 1 && u[1] == seiPayload)))
                return true;
        return false;
    }
};

bool MakeX264(const QTemporaryDir& dir, const char* name, const std::vector<std::string>& params, X264Stream* out)
{
    std::string path = dir.filePath(name).toStdString();
    std::string err;
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=160x120:rate=25", "-frames:v", "24", "-pix_fmt", "yuv420p",
                                     "-c:v", "libx264", "-level", "3.0", "-bf", "0"};
    args.insert(args.end(), params.begin(), params.end());
    args.insert(args.end(), {"-f", "h264", path});
    if (RunProgram("ffmpeg", args, nullptr, &err) != 0) {
        ADD_FAILURE() << err;
        return false;
    }
    out->data = ReadFile(path);
    return ProbePackets(path, &out->packets);
}

// The head of the stream up to its first slice (SPS, PPS and SEI) and the stream from a packet on.
Bytes Rejoin(const X264Stream& s, size_t fromPacket)
{
    Bytes out(s.data.begin(), s.data.begin() + s.packets[0].pos);
    for (const Bytes& u : SplitAnnexB(s.data.data(), size_t(s.packets[1].pos))) {
        int type = u[0] & 0x1f;
        if (type == 7 || type == 8) {
            Append(out, {0, 0, 0, 1});
            Append(out, u);
        }
    }
    out.insert(out.end(), s.data.begin() + s.packets[fromPacket].pos, s.data.end());
    return out;
}

TEST(AvcSpl, ReadingBeginsAtARandomAccessPoint)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* name;
        std::vector<std::string> params;
        bool recoveryPoint;  // the entry is a P picture with a recovery-point SEI, not an IDR
    };
    const std::vector<Case> cases = {
        {"cut before an IDR", {"-x264-params", "keyint=10:min-keyint=10:scenecut=0"}, false},
        {"cut before a recovery point", {"-x264-params", "intra-refresh=1:keyint=8"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X264Stream s;
        ASSERT_TRUE(MakeX264(dir, "cut.h264", c.params, &s));
        // The entry: the first packet after the third that is an IDR or carries a recovery point.
        size_t entry = 0;
        for (size_t i = 3; i < s.packets.size() && !entry; ++i)
            if (c.recoveryPoint ? s.PacketHas(i, 6, 6) : s.PacketHas(i, 5))
                entry = i;
        ASSERT_GT(entry, 3u);
        if (c.recoveryPoint) {
            ASSERT_FALSE(s.PacketHas(entry, 5));
        }
        // Cut two packets before it (P pictures that must be skipped), with the parameter sets
        // in front so that nothing but the wait for a random-access point can skip them.
        std::vector<Frame> frames = Split(Rejoin(s, entry - 2), 4096);
        ASSERT_EQ(frames.size(), s.packets.size() - entry);
        for (size_t f = 0; f < frames.size(); ++f)
            EXPECT_TRUE(frames[f].slices == s.PacketSlices(entry + f)) << "frame " << f;
    }
}

TEST(AvcSpl, FrameBoundaries)
{
    SpsSpec paffSps;
    paffSps.profile = 77;
    paffSps.frameMbsOnly = false;
    paffSps.heightMapUnits = 2;
    PpsSpec pps;
    auto field = [](int nalType, bool bottom, int frameNum, int firstMb) {
        SliceSpec s;
        s.nalType = nalType;
        s.refIdc = 3;
        s.field = true;
        s.bottom = bottom;
        s.frameNum = frameNum;
        s.firstMb = firstMb;
        return s;
    };
    auto stream = [&](const SpsSpec& sps, const std::vector<SliceSpec>& slices) {
        Bytes out = WriteSps(sps);
        Append(out, WritePps(pps, sps));
        for (const SliceSpec& s : slices)
            Append(out, WriteSlice(s, pps, sps));
        return out;
    };
    SliceSpec p;
    p.sliceType = 0;
    p.frameNum = 1;
    SliceSpec idr;
    idr.nalType = 5;
    idr.refIdc = 3;
    SliceSpec nonRefB;
    nonRefB.sliceType = 1;
    nonRefB.refIdc = 0;
    nonRefB.frameNum = 2;
    nonRefB.pocLsb = 2;
    SliceSpec nonRefB2 = nonRefB;
    nonRefB2.firstMb = 6;
    SliceSpec refP = nonRefB;
    refP.sliceType = 0;
    refP.refIdc = 2;
    refP.firstMb = 6;
    SliceSpec sameFirstMb = p;  // every field equal, the same first macroblock: a new picture
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<int> slicesPerFrame;
        std::vector<int> firstFieldSlices;
    };
    const std::vector<Case> cases = {
        {"field pair, two slices per field",
         stream(paffSps, {field(5, false, 0, 0), field(5, false, 0, 4), field(1, true, 0, 0), field(1, true, 0, 4)}),
         {4},
         {2}},
        {"fields with different frame_num stay apart", stream(paffSps, {field(5, false, 0, 0), field(1, true, 1, 0)}), {1, 1}, {1, 1}},
        {"two top fields stay apart", stream(paffSps, {field(5, false, 0, 0), field(1, false, 1, 0)}), {1, 1}, {1, 1}},
        {"multi-slice non-reference B picture is one frame", stream(SpsSpec(), {idr, nonRefB, nonRefB2, p}), {1, 2, 1}, {1, 2, 1}},
        {"reference slice after a non-reference one opens a picture", stream(SpsSpec(), {idr, nonRefB, refP}), {1, 1, 1}, {1, 1, 1}},
        {"same first macroblock opens a picture", stream(SpsSpec(), {idr, p, sameFirstMb}), {1, 1, 1}, {1, 1, 1}},
        {"P slice before any I is skipped", stream(SpsSpec(), {p, idr, p}), {1, 1}, {1, 1}},
    };
    for (const Case& c : cases) {
        for (size_t chunk : {size_t(5), size_t(100000)}) {
            std::vector<Frame> frames = Split(c.stream, chunk);
            std::vector<int> counts, firstField;
            for (const Frame& f : frames) {
                counts.push_back(int(f.slices.size()));
                firstField.push_back(f.firstFieldSlices);
            }
            EXPECT_EQ(counts, c.slicesPerFrame) << c.name << ", chunks of " << chunk;
            EXPECT_EQ(firstField, c.firstFieldSlices) << c.name << ", chunks of " << chunk;
        }
    }

    AVC_Spl empty;
    SplitterFrame* frame = reinterpret_cast<SplitterFrame*>(1);
    EXPECT_EQ(empty.GetFrame(nullptr, frame), -10);
    EXPECT_EQ(frame, nullptr);
}

// A picture parameter set replaced between two slices of one picture: the first slice keeps the
// set it was parsed with (read here after the replacement; the sanitizer build sees any use of
// a freed set).
TEST(AvcSpl, SetReplacedMidFrameStaysWithItsSlices)
{
    SpsSpec sps;
    PpsSpec first;
    first.initQpMinus26 = -4;
    PpsSpec second = first;
    second.initQpMinus26 = 7;
    SliceSpec a;
    a.nalType = 5;
    a.refIdc = 3;
    SliceSpec b = a;
    b.firstMb = 6;
    SliceSpec next;
    next.sliceType = 0;
    next.frameNum = 1;
    Bytes stream = WriteSps(sps);
    Append(stream, WritePps(first, sps));
    Append(stream, WriteSlice(a, first, sps));
    Append(stream, WritePps(second, sps));
    Append(stream, WriteSlice(b, second, sps));
    SpsSpec replacement = sps;  // the SPS replaced too, told apart by its level
    replacement.level = 31;
    Append(stream, WriteSps(replacement));
    Append(stream, WriteSlice(next, second, replacement));
    // Each slice's initial QP and level, from the sets its record holds.
    std::vector<std::pair<int, int>> sets;
    std::vector<Frame> frames = Split(stream, 7, nullptr, [&sets](AVC_Spl& spl, const SplitterFrame& frame) {
        for (int i = 0; i < frame.SliceNum; ++i) {
            const AVCSlice& record = *spl.SliceRecords()[size_t(i)];
            sets.push_back({record.pps->pic_init_qp, record.sps->level_idc});
        }
    });
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].slices.size(), 2u);
    EXPECT_EQ(sets, (std::vector<std::pair<int, int>>{{22, 30}, {33, 30}, {33, 31}}));
}

TEST(AvcSpl, LongUnitsArriveWholeOrNotAtAll)
{
    // Over the carry-over maximum (10240 bytes before any SPS): the unit is dropped whole and the
    // next one arrives intact, whatever the chunk size.
    Bytes longSei = {0, 0, 0, 1, 0x06};
    longSei.insert(longSei.end(), 20000, 0x55);
    longSei.push_back(0x80);
    Bytes aud = WriteAud(0);
    Bytes stream = longSei;
    Append(stream, aud);
    Append(stream, aud);
    for (size_t chunk : {size_t(4096), size_t(20003), size_t(30000)}) {
        NALUnitSplitter nal;
        Bytes buffer(chunk + 64);
        mfxBitstream bs{};
        bs.Data = buffer.data();
        bs.MaxLength = mfxU32(buffer.size());
        size_t fed = 0;
        std::vector<std::pair<int, Bytes>> units;
        for (;;) {
            MediaDataEx unit;
            int type = nal.GetNalUnit(&bs, &unit);
            if (type > 0) {
                units.push_back({type, Bytes(unit.data, unit.data + unit.length)});
                continue;
            }
            if (fed == stream.size()) {
                type = nal.GetNalUnit(nullptr, &unit);  // the end: what is pending
                if (type > 0)
                    units.push_back({type, Bytes(unit.data, unit.data + unit.length)});
                break;
            }
            RefillBitstream(bs, stream, fed, chunk);
        }
        // A chunk holding the whole unit hands it on whole; a unit carried over past the maximum
        // is not handed on at all.
        std::vector<std::pair<int, Bytes>> expected;
        if (chunk >= longSei.size() + 4)
            expected.push_back({6, Body(longSei)});
        expected.push_back({9, Body(aud)});
        expected.push_back({9, Body(aud)});
        EXPECT_TRUE(units == expected) << "chunks of " << chunk << ": " << units.size() << " units";
    }

    // The splitter's own: a bitstream whose offsets point past its buffer is refused.
    NALUnitSplitter nal;
    Bytes small(16, 0);
    mfxBitstream bad{};
    bad.Data = small.data();
    bad.MaxLength = 16;
    bad.DataOffset = 10;
    bad.DataLength = 7;
    MediaDataEx unit;
    EXPECT_EQ(nal.GetNalUnit(&bad, &unit), -16);
    EXPECT_EQ(bad.DataOffset, 10u);
}

// Frame data stops at 64 MiB: a slice that would pass it is left out, the slices that fit are
// listed, and a picture none of whose slices fit gives no frame.
TEST(AvcSpl, FrameDataLimit)
{
    SpsSpec sps;
    PpsSpec pps;
    SliceSpec idr;
    idr.nalType = 5;
    idr.refIdc = 3;
    SliceSpec idr2 = idr;
    idr2.firstMb = 6;
    SliceSpec p;
    p.sliceType = 0;
    p.frameNum = 1;
    SliceSpec p2 = p;
    p2.frameNum = 2;
    const Bytes small = WriteSlice(idr, pps, sps);
    const Bytes huge = Padded(WriteSlice(idr2, pps, sps), AVC_Spl::kMaxFrameData);
    Bytes stream = WriteSps(sps);
    Append(stream, WritePps(pps, sps));
    Append(stream, small);
    Append(stream, huge);
    Append(stream, Padded(WriteSlice(p, pps, sps), AVC_Spl::kMaxFrameData));  // alone over the limit
    Append(stream, WriteSlice(p2, pps, sps));

    AVC_Spl splitter;
    mfxBitstream bs{};
    bs.Data = stream.data();
    bs.DataLength = bs.MaxLength = mfxU32(stream.size());
    bs.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
    std::vector<std::vector<Bytes>> frames;
    for (mfxBitstream* in = &bs;;) {
        SplitterFrame* frame = nullptr;
        int status = splitter.GetFrame(in, frame);
        if (status != 0) {
            ASSERT_EQ(status, -10);
            if (!in)
                break;
            in = nullptr;
            continue;
        }
        std::vector<Bytes> slices;
        for (int i = 0; i < frame->SliceNum; ++i)
            slices.emplace_back(frame->Data + frame->Slice[i].DataOffset + 3,
                                frame->Data + frame->Slice[i].DataOffset + frame->Slice[i].DataLength);
        EXPECT_LE(size_t(frame->DataLength), AVC_Spl::kMaxFrameData);
        frames.push_back(std::move(slices));
        splitter.DropFrame();
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0] == std::vector<Bytes>{Body(small)});
    EXPECT_EQ(frames[1].size(), 1u);
}

// Through the H.264 frame reader, which reads the file 1 MiB at a time: a start code split by a
// read, and an intra frame of 3 MiB, come out whole.
TEST(AvcSpl, FrameReaderKeepsUnitsAcrossReads)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SpsSpec sps;
    sps.widthMbs = 128;  // large enough that a 3 MiB unit may be carried over
    sps.heightMapUnits = 96;
    sps.level = 51;
    PpsSpec pps;
    SliceSpec idr;
    idr.nalType = 5;
    idr.refIdc = 3;
    SliceSpec p;
    p.sliceType = 0;
    p.frameNum = 1;
    const Bytes head = [&] {
        Bytes h = WriteSps(sps);
        Append(h, WritePps(pps, sps));
        return h;
    }();
    const Bytes idrUnit = WriteSlice(idr, pps, sps);
    const Bytes pUnit = WriteSlice(p, pps, sps);
    const size_t mib = 1u << 20;

    struct Case {
        const char* name;
        size_t idrSize;  // whole unit with its 4-byte start code
    };
    std::vector<Case> cases;
    for (int shift = -5; shift <= 1; ++shift)
        cases.push_back({"start code across a read", size_t(long(mib) - long(head.size()) + shift)});
    cases.push_back({"3 MiB intra frame", 3 * mib});

    for (const Case& c : cases) {
        Bytes big = Padded(idrUnit, c.idrSize - idrUnit.size());
        Bytes stream = head;
        Append(stream, big);
        Append(stream, pUnit);
        Append(stream, pUnit);
        std::string path = dir.filePath("reads.h264").toStdString();
        ASSERT_TRUE(WriteFile(path, stream));

        CH264FrameReader reader;
        ASSERT_EQ(reader.Open(path.c_str()), MFX_ERR_NONE);
        mfxBitstream bs{};
        // A buffer too small for the first frame: -5, and the same frame once the buffer has grown.
        ASSERT_EQ(AllocBitstreamBuffer(&bs, mfxU32(mib / 2)), MFX_ERR_NONE);
        mfxStatus first = MFX_ERR_NONE;
        for (int guard = 0; guard < 8 && first == MFX_ERR_NONE; ++guard) {
            bs.DataLength = 0;
            first = reader.ReadNextFrame(&bs);
        }
        EXPECT_EQ(first, MFX_ERR_NOT_ENOUGH_BUFFER);
        ASSERT_EQ(GrowBitstreamBuffer(&bs, mfxU32(4 * mib)), MFX_ERR_NONE);
        std::vector<Bytes> frames;
        for (int guard = 0; guard < 20; ++guard) {
            bs.DataLength = 0;
            mfxStatus status = reader.ReadNextFrame(&bs);
            if (status == MFX_ERR_MORE_DATA)
                break;
            ASSERT_EQ(status, MFX_ERR_NONE);
            if (bs.DataLength)
                frames.emplace_back(bs.Data + bs.DataOffset, bs.Data + bs.DataOffset + bs.DataLength);
        }
        FreeBitstreamBuffer(&bs);
        // Frame data is every unit re-prefixed with 00 00 01.
        auto prefixed = [](std::initializer_list<const Bytes*> units) {
            Bytes out;
            for (const Bytes* u : units) {
                Append(out, {0, 0, 1});
                Append(out, Body(*u));
            }
            return out;
        };
        Bytes spsUnit(head.begin(), head.begin() + long(WriteSps(sps).size()));
        Bytes ppsUnit(head.begin() + long(spsUnit.size()), head.end());
        ASSERT_EQ(frames.size(), 3u) << c.name << " " << c.idrSize;
        EXPECT_TRUE(frames[0] == prefixed({&spsUnit, &ppsUnit, &big})) << c.name << " " << c.idrSize;
        EXPECT_TRUE(frames[1] == prefixed({&pUnit})) << c.name;
        EXPECT_TRUE(frames[2] == prefixed({&pUnit})) << c.name;
    }
}

}  // namespace
