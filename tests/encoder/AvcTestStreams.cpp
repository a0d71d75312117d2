/*
 * Supplies the H.264 test streams in two ways. X264Cases describes encodes that MakeX264Stream
 * runs through the ffmpeg program into a file, while WrittenCases names functions that assemble
 * small streams in memory from parameter set and slice specs. Those builders append parameter sets
 * before the slices that use them, and pass each slice the same specs its sets were written from,
 * because the header's layout depends on them.
 */
#include "AvcTestStreams.h"

#include "H264StreamWriter.h"

namespace h264test {

// Each case holds a name, the encoder arguments and a frame count. The table is built on the first
// call and lives until the program ends, so references into it stay valid.
const std::vector<X264Case>& X264Cases()
{
    static const std::vector<X264Case> cases = {
        {"baseline", {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-level", "3.0"}, 20},
        {"cabac_b_weightp",
         {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "high", "-level", "3.1", "-bf", "3", "-b:v", "300k",
          "-maxrate", "300k", "-bufsize", "600k", "-x264-params", "weightp=2:b-pyramid=normal:nal-hrd=vbr"},
         30},
        {"cqm_jvt", {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "high", "-level", "3.0", "-x264-params", "cqm=jvt"}, 12},
        {"four_slices", {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-level", "3.0", "-x264-params", "slices=4"}, 12},
        {"mbaff", {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-level", "3.0", "-flags", "+ildct", "-x264-params", "interlaced=1:tff=1"}, 12},
        {"high422_10bit", {"-pix_fmt", "yuv422p10le", "-c:v", "libx264", "-profile:v", "high422", "-level", "3.0"}, 10},
        {"intra_refresh",
         {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-level", "3.0", "-bf", "0", "-x264-params", "intra-refresh=1:keyint=8"},
         30},
    };
    return cases;
}

// Encodes a generated test pattern to path, replacing an existing file, and returns true only for
// exit code 0. On failure the program's error text is printed with the case name.
bool MakeX264Stream(const X264Case& c, const std::string& path)
{
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=320x240:rate=25", "-frames:v", std::to_string(c.frames)};
    // Options apply to the next file named on the command line, so the codec arguments must stand
    // after the input and before the output path.
    args.insert(args.end(), c.codecArgs.begin(), c.codecArgs.end());
    args.insert(args.end(), {"-f", "h264", path});
    std::string err;
    int code = RunProgram("ffmpeg", args, nullptr, &err);
    if (code != 0)
        fprintf(stderr, "ffmpeg failed for %s: %s\n", c.name, err.c_str());
    return code == 0;
}

// Mixes field pairs and a frame picture in one sequence. Main profile (77) is used because
// baseline does not allow field coding.
Bytes PaffFieldPairs()
{
    SpsSpec sps;
    sps.profile = 77;
    sps.frameMbsOnly = false;
    sps.heightMapUnits = 2;  // four macroblock rows per frame
    PpsSpec pps;
    pps.bottomFieldPicOrder = true;
    Bytes out;
    Append(out, WriteSps(sps));
    Append(out, WritePps(pps, sps));
    // IDR field pair, two slices per field.
    for (int bottom = 0; bottom < 2; ++bottom) {
        // A field has 4 x 2 = 8 macroblocks, so slices starting at 0 and 4 take one row each.
        for (int mb = 0; mb < 8; mb += 4) {
            SliceSpec s;
            // Only the first field of an IDR picture is an IDR unit; the second is sent as type 1.
            s.nalType = bottom ? 1 : 5;
            s.refIdc = 3;
            s.field = true;
            s.bottom = bottom;
            s.firstMb = mb;
            s.pocLsb = bottom;
            Append(out, WriteSlice(s, pps, sps));
        }
    }
    // A P frame picture, then a P field pair.
    SliceSpec frame;
    frame.sliceType = 0;
    frame.frameNum = 1;
    frame.pocLsb = 4;
    // The bottom field's order count is 4 + 1 = 5. The PPS flag set above is what lets this delta
    // be sent.
    frame.deltaPocBottom = 1;
    Append(out, WriteSlice(frame, pps, sps));
    for (int bottom = 0; bottom < 2; ++bottom) {
        SliceSpec s;
        s.sliceType = 0;
        s.frameNum = 2;
        s.field = true;
        s.bottom = bottom;
        s.pocLsb = 8 + bottom;
        Append(out, WriteSlice(s, pps, sps));
    }
    return out;
}

// Writes one PPS for each slice group map type 0 to 6, then one slice for each, with header values
// varied by type.
Bytes SliceGroupMaps()
{
    SpsSpec sps;  // baseline, 4 x 3 macroblocks
    sps.pocType = 1;
    sps.crop = true;
    sps.vui = true;
    Bytes out;
    Append(out, WriteSps(sps));
    // The specs are kept because each slice further down must be written with the one that matches
    // its PPS.
    std::vector<PpsSpec> sets(7);
    for (int type = 0; type <= 6; ++type) {
        PpsSpec& p = sets[size_t(type)];
        p.id = type;
        p.mapType = type;
        p.numSliceGroups = 2;
        p.bottomFieldPicOrder = type % 2 == 1;
        p.redundantPicCnt = type == 4;
        if (type == 0)
            p.runLengthsMinus1 = {5, 6};
        if (type == 2) {
            p.numSliceGroups = 3;
            // On the 4-wide picture, corners 0 and 5 span a 2 x 2 block, as do 6 and 11. The
            // remaining 4 of 12 macroblocks form the background group.
            p.rectangles = {{0, 5}, {6, 11}};
        }
        if (type >= 3 && type <= 5) {
            p.changeDirection = type == 4;
            p.changeRateMinus1 = 2;
        }
        if (type == 6) {
            p.numSliceGroups = 3;
            p.sliceGroupIds = {0, 1, 2, 0, 1, 2, 2, 1, 0, 0, 1, 2};
        }
        Append(out, WritePps(p, sps));
    }
    // An IDR picture without slice groups first: the outside reader's decoder, which has no
    // slice groups, takes the picture size from it.
    PpsSpec plain;
    plain.id = 7;
    Append(out, WritePps(plain, sps));
    SliceSpec idr;
    idr.nalType = 5;
    idr.refIdc = 3;
    Append(out, WriteSlice(idr, plain, sps));
    for (int type = 0; type <= 6; ++type) {
        SliceSpec s;
        s.nalType = 1;
        s.sliceType = type == 0 ? 2 : 0;
        s.refIdc = 2;
        s.frameNum = type + 1;
        s.deltaPoc0 = 2 * type;
        s.deltaPoc1 = -type;
        s.redundantPicCnt = type == 4 ? 0 : 0;
        // The PPS change rate is 2 + 1 = 3, so a cycle of 3 covers 9 of the 12 map units.
        s.sliceGroupChangeCycle = type >= 3 && type <= 5 ? 3 : 0;
        s.qpDelta = type - 3;
        s.deblockingIdc = type % 3;
        s.alphaDiv2 = type - 3;
        s.betaDiv2 = 3 - type;
        if (s.sliceType == 0 && type % 2 == 0)
            s.refModsL0 = {{0, 0}, {1, 2}, {2, 1}};
        Append(out, WriteSlice(s, sets[size_t(type)], sps));
    }
    return out;
}

Bytes ExplicitBipredWeights()
{
    SpsSpec sps;
    sps.profile = 100;
    sps.level = 31;
    // List 0 sent with a first delta of -8 (the default list), list 2 sent, list 6 (8x8) sent.
    std::vector<int> ramp(16, 1);
    std::vector<int> ramp8(64);
    ramp8[0] = 8;
    for (size_t i = 1; i < ramp8.size(); ++i)
        ramp8[i] = i % 2 ? 1 : -1;
    // Entries are deltas starting from 8: the 4x4 ramp gives 9, 10 and so on to 24, and the 8x8
    // one starts at 16 and then alternates between 17 and 16.
    sps.scalingLists = {std::vector<int>{-8}, std::nullopt, ramp, std::nullopt, std::nullopt, std::nullopt, ramp8, std::nullopt};
    PpsSpec pps;
    pps.cabac = true;
    pps.weightedPred = true;
    pps.weightedBipred = 1;
    pps.refIdxL0Minus1 = 1;
    pps.extension = true;
    pps.transform8x8 = true;
    // The deltas 2, -1, 3 give 10, 9, 12; then -12 reaches 0, which ends the list and repeats 12
    // to its end. All eight slots count because the 8x8 transform is on.
    pps.scalingLists = {std::nullopt, std::vector<int>{2, -1, 3, -12}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::vector<int>{-8}};
    pps.secondChromaQpOffset = -2;
    Bytes out;
    Append(out, WriteSps(sps));
    Append(out, WritePps(pps, sps));
    SliceSpec idr;
    idr.nalType = 5;
    idr.refIdc = 3;
    Append(out, WriteSlice(idr, pps, sps));
    SliceSpec p;
    p.sliceType = 0;
    p.frameNum = 1;
    p.pocLsb = 6;
    p.cabacInitIdc = 1;
    Append(out, WriteSlice(p, pps, sps));
    // A non-reference B picture in two slices with explicit weights on both lists.
    for (int mb = 0; mb < 12; mb += 6) {
        SliceSpec b;
        b.sliceType = 1;
        b.refIdc = 0;
        b.frameNum = 2;
        b.pocLsb = 2;
        b.firstMb = mb;
        b.overrideRefs = true;
        b.refsL0 = 2;
        b.refsL1 = 2;
        b.refModsL1 = {{1, 0}};
        b.cabacInitIdc = 2;
        b.directSpatial = mb == 0;
        Append(out, WriteSlice(b, pps, sps));
    }
    SliceSpec p2 = p;
    // The B picture is not a reference, so it does not advance frame_num and this P picture uses 2
    // as well.
    p2.frameNum = 2;
    p2.pocLsb = 10;
    Append(out, WriteSlice(p2, pps, sps));
    return out;
}

Bytes MemoryManagement()
{
    SpsSpec sps;
    PpsSpec pps;
    Bytes out;
    Append(out, WriteSps(sps));
    Append(out, WritePps(pps, sps));
    SliceSpec idr;
    idr.nalType = 5;
    idr.refIdc = 3;
    idr.longTermReference = true;
    Append(out, WriteSlice(idr, pps, sps));
    SliceSpec p;
    p.sliceType = 0;
    p.frameNum = 1;
    p.pocLsb = 2;
    // Each entry is an operation and its two operands, in the slots SliceFields reads. All six
    // operations appear, and operation 5, which resets the marking, comes last.
    p.mmco = {{1, 0, 0}, {2, 1, 0}, {3, 1, 0}, {4, 2, 0}, {6, 0, 1}, {5, 0, 0}};
    Append(out, WriteSlice(p, pps, sps));
    SliceSpec p2 = p;
    p2.frameNum = 1;  // after operation 5 frame_num starts again
    p2.pocLsb = 4;
    p2.mmco = {{1, 3, 0}};
    Append(out, WriteSlice(p2, pps, sps));
    return out;
}

Bytes SpsExtensionStream()
{
    SpsSpec sps;
    sps.profile = 100;
    PpsSpec pps;
    Bytes out;
    Append(out, WriteSps(sps));
    // The extension has to follow the SPS it extends directly, ahead of the PPS.
    Append(out, WriteSpsExtension(0, 1, 2, true, 1000, 3));
    Append(out, WritePps(pps, sps));
    SliceSpec idr;
    idr.nalType = 5;
    idr.refIdc = 3;
    Append(out, WriteSlice(idr, pps, sps));
    SliceSpec p;
    p.sliceType = 0;
    p.frameNum = 1;
    p.pocLsb = 2;
    Append(out, WriteSlice(p, pps, sps));
    return out;
}

// Pairs each name with its builder without running it; a stream is assembled when the entry is
// called.
const std::vector<WrittenCase>& WrittenCases()
{
    static const std::vector<WrittenCase> cases = {
        {"paff_field_pairs", &PaffFieldPairs},
        {"slice_group_maps", &SliceGroupMaps},
        {"explicit_bipred_weights", &ExplicitBipredWeights},
        {"memory_management", &MemoryManagement},
        {"sps_extension", &SpsExtensionStream},
    };
    return cases;
}

}  // namespace h264test
