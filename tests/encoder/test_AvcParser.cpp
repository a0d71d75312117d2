// The H.264 parser against ffmpeg's reading of the same streams: every field the header records
// keep equals trace_headers', and every frame's slices equal ffprobe's packet(s).
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstring>

#include "AvcRecordFields.h"
#include "AvcTestStreams.h"
#include "H264TestSupport.h"
#include "avc_spl.h"

using namespace h264test;
using namespace ProtectedLibrary;

namespace {

// Each stream is read by our code and by ffmpeg's tools, and the two readings are paired by
// position. CheckStream drives the work: ReadHeaderUnits reads parameter sets and SEI without the
// frame splitter, while SplitFrames sends the stream through AVC_Spl for slices and their records.
// ExpectSameFields then compares either kind with the trace unit at the same index, so both sides
// must select the same unit types in stream order. ExpectScalingListsMatch and
// ExpectFramesMatchPackets check what a plain field comparison cannot: the decoded scaling lists
// and the grouping of slices into frames.
struct OurFrame {
    std::vector<Bytes> slices;
    std::vector<Fields> sliceFields;
    int firstFieldSlices = 0;
};

// The frames of the stream fed in chunks of chunkSize, with the records of their slices.
std::vector<OurFrame> SplitFrames(const Bytes& stream, size_t chunkSize)
{
    AVC_Spl splitter;
    std::vector<OurFrame> frames;
    int status = FeedInChunks(splitter, stream, chunkSize, [&](const SplitterFrame& frame) {
        OurFrame ours;
        ours.firstFieldSlices = frame.FirstFieldSliceNum;
        const auto& records = splitter.SliceRecords();
        // The record list may be longer than the frame's slice count; the first SliceNum records
        // belong to the slices by index.
        EXPECT_GE(records.size(), size_t(frame.SliceNum));
        for (int i = 0; i < frame.SliceNum; ++i) {
            const SplitterSlice& s = frame.Slice[i];
            // A slice's span includes its three-byte start code, which is skipped so that the copy
            // begins at the NAL header, as the packet units do. With DataOffset 100 and DataLength
            // 50, bytes 103 to 149 are copied. The copy also lets the slices outlive the local
            // splitter.
            ours.slices.emplace_back(frame.Data + s.DataOffset + 3, frame.Data + s.DataOffset + s.DataLength);
            ours.sliceFields.push_back(SliceFields(*records[size_t(i)]));
        }
        frames.push_back(std::move(ours));
    });
    EXPECT_EQ(status, -10);
    return frames;
}

// The header units of the stream, read with the header readers alone.
std::vector<Fields> ReadHeaderUnits(const Bytes& stream, std::vector<int>* types)
{
    NALUnitSplitter nal;
    Bytes copy = stream;
    mfxBitstream bs{};
    bs.Data = copy.data();
    bs.DataLength = bs.MaxLength = mfxU32(copy.size());
    // The whole stream is in one buffer and no closing call with a null bitstream follows, so the
    // last unit has to come out on the strength of this flag.
    bs.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
    // Parsing a PPS needs the SPS it refers to. A later SPS with the same id replaces the earlier
    // one, so each PPS is read against the latest SPS before it.
    std::map<int, AVCSeqParamSet> spsTable;
    std::vector<Fields> units;
    std::vector<uint32_t> words;
    for (;;) {
        MediaDataEx unit;
        int type = nal.GetNalUnit(&bs, &unit);
        if (type <= 0)
            break;
        // SEI, SPS, PPS and SPS extension. CheckStream filters the trace by the same four types;
        // changing one filter alone would shift the pairing.
        if (type != 6 && type != 7 && type != 8 && type != 13)
            continue;
        // Rounds up to whole words and leaves at least 13 zero bytes after the payload: 10 bytes
        // get 2 + 4 = 6 words, or 24 bytes.
        words.assign(unit.length / 4 + 4, 0);
        size_t padded = 0;
        size_t length = AVCBaseBitstream::UnescapeToWords(words.data(), &padded, unit.data, unit.length);
        AVCHeadersBitstream reader(words.data(), length);
        AVCNalHeader header;
        EXPECT_EQ(reader.ReadNalUnitHeader(&header), 0);
        Fields fields = {{"nal_ref_idc", header.nal_ref_idc}, {"nal_unit_type", header.nal_unit_type}};
        Fields body;
        if (type == 7) {
            AVCSeqParamSet sps;
            EXPECT_EQ(reader.ReadSequenceParamSet(&sps), 0);
            spsTable[sps.seq_parameter_set_id] = sps;
            body = SpsFields(sps);
        } else if (type == 8) {
            auto pps = std::make_unique<AVCPicParamSet>();
            // The ids are read first because the rest of the PPS can only be parsed once its SPS
            // has been looked up.
            EXPECT_EQ(reader.ReadPicParamSetIds(pps.get()), 0);
            const AVCSeqParamSet& sps = spsTable[pps->seq_parameter_set_id];
            EXPECT_EQ(reader.ReadPicParamSet(pps.get(), sps), 0);
            body = PpsFields(*pps, sps);
        } else if (type == 13) {
            AVCSeqParamSetExtension ext;
            EXPECT_EQ(reader.ReadSeqParamSetExtension(&ext), 0);
            body = SpsExtensionFields(ext);
        } else {
            while (reader.MoreRbspData()) {
                AVCSEIPayLoad payload;
                EXPECT_EQ(reader.ReadSEIMessage(&payload), 0);
                // Other payloads are still read, to move the reader on, but add no fields. Such a
                // unit is compared by its NAL header alone.
                if (payload.payLoadType == 6)
                    body = RecoveryPointFields(payload);
            }
        }
        fields.insert(fields.end(), body.begin(), body.end());
        units.push_back(std::move(fields));
        types->push_back(type);
    }
    return units;
}

void ExpectSameFields(const Fields& ours, const TraceUnit& theirs, const std::string& where)
{
    auto trace = theirs.ByName();
    std::map<std::string, std::vector<int64_t>> mine;
    // Repeated syntax elements share a name, so their values are gathered in order and compared as
    // a list. Only names our record supplies are checked; additional names in the trace are
    // ignored.
    for (const auto& f : ours)
        mine[f.first].push_back(f.second);
    for (const auto& [name, values] : mine) {
        auto it = trace.find(name);
        if (it == trace.end()) {
            ADD_FAILURE() << where << ": trace_headers has no " << name;
            continue;
        }
        std::vector<int64_t> expected = it->second;
        // Slice types 5 to 9 mean the same as 0 to 4, with the added promise that the whole
        // picture uses one type. The records hold the reduced value, so a traced 7 becomes 2.
        if (name == "slice_type")
            for (auto& v : expected)
                v %= 5;
        // HRD fields can repeat in the trace, so just the last value on each side is compared.
        if (IsHrdField(name))
            EXPECT_EQ(values.back(), expected.back()) << where << ": " << name;
        else
            EXPECT_EQ(values, expected) << where << ": " << name;
    }
}

// Sent scaling lists against the lists the trace's deltas make (first delta giving 0: default).
void ExpectScalingListsMatch(const Bytes& stream, const std::vector<TraceUnit>& trace)
{
    AVC_Spl splitter;
    Bytes copy = stream;
    mfxBitstream bs{};
    bs.Data = copy.data();
    bs.DataLength = bs.MaxLength = mfxU32(copy.size());
    SplitterFrame* frame = nullptr;
    // Frames are thrown away; the loop runs to load the parameter sets. The lookups below
    // therefore see the sets held after the last call, and a set sent again under the same id must
    // carry the same lists.
    while (splitter.GetFrame(&bs, frame) == 0)
        splitter.DropFrame();
    for (const TraceUnit& unit : trace) {
        auto byName = unit.ByName();
        const bool isSps = byName.count("seq_scaling_matrix_present_flag") && byName["seq_scaling_matrix_present_flag"][0];
        const bool isPps = byName.count("pic_scaling_matrix_present_flag") && byName["pic_scaling_matrix_present_flag"][0];
        if (!isSps && !isPps)
            continue;
        // Deltas of all lists in the unit, in sent order. The index next runs through them across
        // lists and is not reset between them.
        std::vector<int64_t> deltas;
        for (const auto& f : unit.fields)
            if (f.first.find("delta_scale") != std::string::npos)
                deltas.push_back(f.second);
        const std::string flagName = isSps ? "seq_scaling_list_present_flag" : "pic_scaling_list_present_flag";
        const AVCScalingList4x4* lists4;
        const AVCScalingList8x8* lists8;
        std::shared_ptr<const AVCSeqParamSet> sps;
        std::shared_ptr<const AVCPicParamSet> pps;
        if (isSps) {
            sps = splitter.GetSps(int(byName["seq_parameter_set_id"][0]));
            ASSERT_TRUE(sps);
            lists4 = sps->ScalingLists4x4;
            lists8 = sps->ScalingLists8x8;
        } else {
            pps = splitter.GetPps(int(byName["pic_parameter_set_id"][0]));
            ASSERT_TRUE(pps);
            lists4 = pps->ScalingLists4x4;
            lists8 = pps->ScalingLists8x8;
        }
        size_t next = 0;
        int sent = 0;
        for (int i = 0; i < 8; ++i) {
            std::string name = flagName + "[" + std::to_string(i) + "]";
            // Lists that were not sent have no deltas to rebuild from, so their fallback values
            // are not checked here.
            if (!byName.count(name) || !byName[name][0])
                continue;
            ++sent;
            const int size = i < 6 ? 16 : 64;
            std::vector<int> expected(static_cast<size_t>(size), 0);
            int last = 8, nextScale = 8;
            bool useDefault = false;
            for (int j = 0; j < size; ++j) {
                if (nextScale != 0) {
                    ASSERT_LT(next, deltas.size()) << "trace has fewer deltas than the lists need";
                    // Adding 256 keeps the sum from going negative before the modulo. A first
                    // delta of -8 gives (8 - 8 + 256) % 256 = 0, which selects the default list.
                    nextScale = int((last + deltas[next++] + 256) % 256);
                    useDefault = j == 0 && nextScale == 0;
                }
                // A zero after the first position ends the deltas and repeats the last value:
                // after 20, a delta of -20 fills the rest of the list with 20.
                expected[size_t(j)] = nextScale == 0 ? last : nextScale;
                last = expected[size_t(j)];
            }
            // Lists 0 to 2 share the first 4x4 default and 3 to 5 the second; lists 6 and 7 each
            // have their own 8x8 default.
            if (useDefault)
                expected.assign(i < 6 ? kDefaultScaling4x4[i / 3] : kDefaultScaling8x8[i - 6],
                                (i < 6 ? kDefaultScaling4x4[i / 3] : kDefaultScaling8x8[i - 6]) + size);
            // Compared without reordering, so the stored coefficients must be in the order they
            // were sent.
            const uint8_t* ours = i < 6 ? lists4[i].ScalingListCoeffs : lists8[i - 6].ScalingListCoeffs;
            EXPECT_EQ(std::vector<int>(ours, ours + size), expected) << (isSps ? "SPS" : "PPS") << " list " << i;
        }
        // Leftover deltas would mean that a list was skipped or ended too early.
        EXPECT_EQ(next, deltas.size());
        (void)sent;
    }
}

// Frames against packets: each frame's slices are those of one or more whole packets.
void ExpectFramesMatchPackets(const std::vector<OurFrame>& frames, const Bytes& stream, const std::vector<Packet>& packets,
                              const std::string& where)
{
    std::vector<std::vector<Bytes>> packetSlices;
    for (const Packet& p : packets) {
        ASSERT_LE(size_t(p.pos + p.size), stream.size());
        std::vector<Bytes> slices;
        for (Bytes& unit : SplitAnnexB(stream.data() + p.pos, size_t(p.size))) {
            int type = unit.empty() ? 0 : unit[0] & 0x1f;
            if (type == 1 || type == 5 || type == 20)
                slices.push_back(std::move(unit));
        }
        // Packets without slices are left out, since they could not be matched to a frame.
        if (!slices.empty())
            packetSlices.push_back(std::move(slices));
    }
    size_t packet = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        std::vector<Bytes> joined;
        // Whole packets are taken until the slice count is reached. A frame of 4 slices may use
        // two packets of 2, as a field pair can; a frame of 3 would overshoot to 4 and fail the
        // check below.
        while (joined.size() < frames[f].slices.size() && packet < packetSlices.size()) {
            joined.insert(joined.end(), packetSlices[packet].begin(), packetSlices[packet].end());
            ++packet;
        }
        ASSERT_EQ(joined.size(), frames[f].slices.size()) << where << ": frame " << f << " does not end at a packet end";
        for (size_t s = 0; s < joined.size(); ++s)
            EXPECT_TRUE(joined[s] == frames[f].slices[s]) << where << ": frame " << f << " slice " << s << " differs";
    }
    EXPECT_EQ(packet, packetSlices.size()) << where << ": packets left without a frame";
}

void CheckStream(const std::string& path, const std::string& where, int* frameCount = nullptr)
{
    Bytes stream = ReadFile(path);
    ASSERT_FALSE(stream.empty());
    std::vector<TraceUnit> trace;
    std::string error;
    ASSERT_TRUE(TraceHeaders(path, &trace, &error)) << error;
    std::vector<Packet> packets;
    ASSERT_TRUE(ProbePackets(path, &packets));

    std::vector<const TraceUnit*> traceHeaders, traceSlices;
    for (const TraceUnit& unit : trace) {
        auto byName = unit.ByName();
        ASSERT_TRUE(byName.count("nal_unit_type")) << where;
        int type = int(byName["nal_unit_type"][0]);
        if (type == 6 || type == 7 || type == 8 || type == 13)
            traceHeaders.push_back(&unit);
        if (type == 1 || type == 5 || type == 20)
            traceSlices.push_back(&unit);
    }

    std::vector<int> types;
    std::vector<Fields> headers = ReadHeaderUnits(stream, &types);
    // Must hold before the loop, which indexes both lists together.
    ASSERT_EQ(headers.size(), traceHeaders.size()) << where;
    for (size_t i = 0; i < headers.size(); ++i)
        ExpectSameFields(headers[i], *traceHeaders[i], where + " header unit " + std::to_string(i) + " (type " +
                                                           std::to_string(types[i]) + ")");
    ExpectScalingListsMatch(stream, trace);

    // Small chunks make units straddle feeds, while the second pass supplies everything at once.
    // Both must give the same slices and frames.
    for (size_t chunk : {size_t(1000), stream.size()}) {
        std::vector<OurFrame> frames = SplitFrames(stream, chunk);
        std::vector<const Fields*> slices;
        // The trace knows slices but not frames, so the frames' records are flattened into stream
        // order.
        for (const OurFrame& f : frames)
            for (const Fields& s : f.sliceFields)
                slices.push_back(&s);
        ASSERT_EQ(slices.size(), traceSlices.size()) << where << " chunk " << chunk;
        for (size_t i = 0; i < slices.size(); ++i)
            ExpectSameFields(*slices[i], *traceSlices[i], where + " slice " + std::to_string(i));
        ExpectFramesMatchPackets(frames, stream, packets, where + " chunk " + std::to_string(chunk));
        if (frameCount)
            *frameCount = int(frames.size());
    }
}

TEST(AvcParser, X264StreamsReadAsFfmpegReadsThem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const X264Case& c : X264Cases()) {
        SCOPED_TRACE(c.name);
        std::string path = dir.filePath(QString(c.name) + ".h264").toStdString();
        ASSERT_TRUE(MakeX264Stream(c, path));
        // Starts at zero so that a CheckStream that returns early also fails the count below.
        int frames = 0;
        CheckStream(path, c.name, &frames);
        // MBAFF frames are frames; every case codes one frame per input picture.
        EXPECT_EQ(frames, c.frames);
    }
}

TEST(AvcParser, WrittenStreamsReadAsFfmpegReadsThem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const WrittenCase& c : WrittenCases()) {
        SCOPED_TRACE(c.name);
        std::string path = dir.filePath(QString(c.name) + ".h264").toStdString();
        // The stream goes through a file because the ffmpeg tools take a path. No frame count is
        // checked for these cases; the packet comparison still ties each frame to whole packets.
        ASSERT_TRUE(WriteFile(path, c.make()));
        CheckStream(path, c.name);
    }
}

}  // namespace
