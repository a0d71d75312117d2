// The bit reader, de-escaping and the header readers' refusals.
#include <gtest/gtest.h>

#include "H264StreamWriter.h"
#include "avc_bitstream.h"

using namespace ProtectedLibrary;
using h264test::Bytes;

namespace {

// More yields 0 or 1, and Align yields a fixed 0 because it returns nothing to compare.
enum class Op { UE, SE, Bits, More, Align, BytesRead };
struct Step {
    Op op;
    // Used by Op::Bits only; the other operations leave it 0.
    uint32_t bits;
    int64_t expected;  // value, or -16 for a read that must fail with the syntax error
};

struct ReaderCase {
    const char* name;
    // Bytes as they stand in a NAL unit, so a 00 00 03 in here loses its 03 before the steps run.
    Bytes data;
    std::vector<Step> steps;
};

// Runs the steps on the de-escaped data; a failed read must be the last step.
void RunSteps(const ReaderCase& c)
{
    std::vector<uint32_t> words(c.data.size() / 4 + 4);
    size_t padded = 0;
    size_t length = AVCBaseBitstream::UnescapeToWords(words.data(), &padded, c.data.data(), c.data.size());
    // The reader gets the unpadded length. With the padded one, reads past the end would return
    // zeros from the padding instead of failing.
    AVCBaseBitstream reader(words.data(), length);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        int64_t value = 0;
        try {
            switch (s.op) {
            case Op::UE: value = reader.GetUE(); break;
            case Op::SE: value = reader.GetSE(); break;
            case Op::Bits: value = reader.GetBits(s.bits); break;
            case Op::More: value = reader.MoreRbspData(); break;
            case Op::Align: reader.AlignToByte(); value = 0; break;
            case Op::BytesRead: value = int64_t(reader.BytesRead()); break;
            }
        } catch (const AVC_exception& e) {
            // Three things must hold for a throw: the step expected it, the status is -16, and no
            // steps follow, since nothing is defined here about a reader after a failure.
            EXPECT_EQ(s.expected, -16) << c.name << " step " << i << " threw";
            EXPECT_EQ(e.GetStatus(), -16) << c.name;
            EXPECT_EQ(i + 1, c.steps.size()) << c.name << ": failed before its last step";
            return;
        }
        // A step that should have thrown but returned also lands here, and its value is compared
        // with -16.
        EXPECT_EQ(value, s.expected) << c.name << " step " << i;
    }
}

// Covers the edges of the code ranges and of the data. The largest code has 31 zeros, a one and 31
// ones: 2^31 - 1 + 2^31 - 1 = 4294967294, which as a signed code is even and so maps to
// -2147483647. In the cut case, 00000100 announces five bits after the one but only two remain, so
// the read fails. For 0xC0 the first one is data and the second is the stop bit, hence more data
// before it and none after.
TEST(AvcBitReader, ExpGolombBitsAndEnds)
{
    const std::vector<ReaderCase> cases = {
        {"code 1 is 0", {0x80}, {{Op::UE, 0, 0}}},
        {"code 010 is 1, signed 1", {0x40, 0x40}, {{Op::UE, 0, 1}, {Op::Bits, 5, 0}, {Op::SE, 0, 1}}},
        {"code 011 is 2, signed -1", {0x60, 0x60}, {{Op::UE, 0, 2}, {Op::Bits, 5, 0}, {Op::SE, 0, -1}}},
        {"code 00100 is 3, signed 2", {0x20, 0x20}, {{Op::UE, 0, 3}, {Op::Bits, 3, 0}, {Op::SE, 0, 2}}},
        {"largest code", {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}, {{Op::UE, 0, 4294967294LL}}},
        {"largest signed code", {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}, {{Op::SE, 0, -2147483647LL}}},
        {"32 leading zeros", {0x00, 0x00, 0x00, 0x00, 0x80}, {{Op::UE, 0, -16}}},
        {"code cut by the end", {0x00, 0x00, 0x04}, {{Op::Bits, 16, 0}, {Op::UE, 0, -16}}},
        {"bits across words", {0x12, 0x34, 0x56, 0x78, 0x9A},
         {{Op::Bits, 4, 1}, {Op::Bits, 32, 0x23456789}, {Op::Bits, 4, 0xA}, {Op::BytesRead, 0, 5}}},
        {"bits past the end", {0xFF}, {{Op::Bits, 9, -16}}},
        {"padding is not data", {0x01, 0x02, 0x03, 0x04, 0x05}, {{Op::Bits, 32, 0x01020304}, {Op::Bits, 8, 5}, {Op::Bits, 1, -16}}},
        {"more data before two ones", {0xC0}, {{Op::More, 0, 1}, {Op::Bits, 1, 1}, {Op::More, 0, 0}}},
        {"stop bit only", {0x80}, {{Op::More, 0, 0}}},
        {"stop bit after zero bytes", {0x55, 0x80, 0x00, 0x00}, {{Op::Bits, 8, 0x55}, {Op::More, 0, 0}}},
        {"align and count", {0xA5, 0x5A, 0x80}, {{Op::Bits, 3, 5}, {Op::Align, 0, 0}, {Op::BytesRead, 0, 1}, {Op::Bits, 8, 0x5A}}},
        {"escaped zeros read as zeros", {0x00, 0x00, 0x03, 0x01, 0x80}, {{Op::Bits, 24, 1}, {Op::Bits, 8, 0x80}, {Op::Bits, 1, -16}}},
    };
    for (const ReaderCase& c : cases)
        RunSteps(c);
}

// Checks three results for each input: the length without escapes, the length padded to whole
// words, and the bytes as packed into the words.
TEST(AvcBitReader, DeEscaping)
{
    struct Case {
        const char* name;
        Bytes in;
        Bytes out;
        size_t padded;
    };
    const std::vector<Case> cases = {
        {"5 bytes pad to 8", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, 8},
        {"00 00 03 01 loses the 03", {0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}, 4},
        {"00 03 stays", {0x00, 0x03, 0x07}, {0x00, 0x03, 0x07}, 4},
        {"two escapes in a row", {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00}, 8},
        {"three zeros then 03", {0x00, 0x00, 0x00, 0x03, 0x02}, {0x00, 0x00, 0x00, 0x02}, 4},
        {"escape at the very end", {0x11, 0x00, 0x00, 0x03}, {0x11, 0x00, 0x00}, 4},
        {"03 03 at the start stays", {0x03, 0x03, 0x00}, {0x03, 0x03, 0x00}, 4},
        {"empty", {}, {}, 0},
    };
    for (const Case& c : cases) {
        // Filled with a nonzero pattern so that padding the function failed to clear would show up
        // in the comparison.
        std::vector<uint32_t> words(c.in.size() / 4 + 4, 0xDEADBEEF);
        size_t padded = 0;
        size_t length = AVCBaseBitstream::UnescapeToWords(words.data(), &padded, c.in.data(), c.in.size());
        EXPECT_EQ(padded, c.padded) << c.name;
        ASSERT_EQ(length, c.out.size()) << c.name;
        Bytes unpacked;
        // Bytes sit in each word from the most significant end: byte 0 is shifted down by 24, byte
        // 3 by 0, and byte 5 is in word 1, shifted by 16.
        for (size_t i = 0; i < padded; ++i)
            unpacked.push_back(uint8_t(words[i / 4] >> (24 - 8 * (i % 4))));
        Bytes expected = c.out;
        // Extends the expected bytes with zeros up to the padded size, so 5 bytes are compared as
        // 8 and the padding must be zero.
        expected.resize(padded, 0);
        EXPECT_EQ(unpacked, expected) << c.name;
    }
}

// Reads an SPS (or, with a second unit, a PPS after it) or an SPS extension from written units;
// -16 from a thrown exception as well as from a returned status.
int ReadHeaders(const Bytes& spsUnit, const Bytes* ppsUnit = nullptr)
{
    // Refills the given word buffer and returns the length without padding. The unit must hold at
    // least the four start code bytes, or the size subtraction would wrap.
    auto parse = [](const Bytes& unit, std::vector<uint32_t>& words) {
        const uint8_t* body = unit.data() + 4;  // after 00 00 00 01
        words.assign(unit.size() / 4 + 4, 0);
        size_t padded = 0;
        return AVCBaseBitstream::UnescapeToWords(words.data(), &padded, body, unit.size() - 4);
    };
    std::vector<uint32_t> words;
    try {
        size_t length = parse(spsUnit, words);
        AVCHeadersBitstream reader(words.data(), length);
        AVCNalHeader header;
        reader.ReadNalUnitHeader(&header);
        // Type 13 is the SPS extension. Any other first unit is read as an SPS, whatever its type
        // says.
        if (header.nal_unit_type == 13) {
            AVCSeqParamSetExtension extension;
            return reader.ReadSeqParamSetExtension(&extension);
        }
        AVCSeqParamSet sps;
        int status = reader.ReadSequenceParamSet(&sps);
        if (status != 0 || !ppsUnit)
            return status;
        // Reuses the buffer the first reader stands on, so that reader must not be used after
        // this; what it read lives on in sps.
        length = parse(*ppsUnit, words);
        AVCHeadersBitstream ppsReader(words.data(), length);
        ppsReader.ReadNalUnitHeader(&header);
        auto pps = std::make_unique<AVCPicParamSet>();
        status = ppsReader.ReadPicParamSetIds(pps.get());
        // The first nonzero status wins, so the body is not read when the ids were refused.
        return status != 0 ? status : ppsReader.ReadPicParamSet(pps.get(), sps);
    } catch (const AVC_exception& e) {
        return e.GetStatus();
    }
}

// Each case changes a few fields of a default spec that is itself accepted, so a refusal can be
// traced to the change. Limits are tested on both sides where possible: 512 x 272 = 139264
// macroblocks pass, one more row makes 139776 and is refused. The luma depth code 4294967288 plus
// 8 is 2^32, which is 0 in 32 bits, so the range has to be checked without that wrap.
TEST(AvcBitReader, HeaderReadersRefuseWhatTheyCannotHold)
{
    using h264test::PpsSpec;
    using h264test::SpsSpec;
    struct Case {
        const char* name;
        SpsSpec sps;
        int expected;
    };
    // Starts from a fresh default spec each time, so changes do not leak between cases.
    auto with = [](auto change) {
        SpsSpec s;
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"baseline", SpsSpec(), 0},
        {"profile 244", with([](SpsSpec& s) { s.profile = 244; }), -16},
        {"profile 44", with([](SpsSpec& s) { s.profile = 44; }), -16},
        {"level 9", with([](SpsSpec& s) { s.level = 9; }), -16},
        {"level 52", with([](SpsSpec& s) { s.level = 52; }), -16},
        {"id 32", with([](SpsSpec& s) { s.id = 32; }), -16},
        {"largest frame", with([](SpsSpec& s) { s.widthMbs = 512; s.heightMapUnits = 272; s.level = 51; }), 0},
        {"one macroblock row over the largest frame",
         with([](SpsSpec& s) { s.widthMbs = 512; s.heightMapUnits = 273; s.level = 51; }), -16},
        {"hostile width", with([](SpsSpec& s) { s.widthMbs = 2000000000; s.heightMapUnits = 3; }), -16},
        // 2761311370 x (2 x 3340214413) is 2^64 + 4 macroblocks: wraps to 4 in 64 bits.
        {"sides whose product wraps", with([](SpsSpec& s) {
             s.widthMbs = 2761311370;
             s.heightMapUnits = 3340214413;
             // Gives the factor 2 in the product above: without frame-only coding a map unit spans
             // two macroblock rows.
             s.frameMbsOnly = false;
         }), -16},
        {"luma depth code that wraps below 8",
         with([](SpsSpec& s) { s.profile = 100; s.bitDepthLumaMinus8 = 4294967288; }), -16},
        {"17 reference frames", with([](SpsSpec& s) { s.maxNumRefFrames = 17; }), -16},
        {"scaling delta out of range",
         with([](SpsSpec& s) { s.profile = 100; s.scalingLists = {std::vector<int>{-129}}; }), -16},
        {"4:4:4 with lists", with([](SpsSpec& s) {
             s.profile = 122;  // high 4:2:2 intra-capable profiles carry chroma_format_idc
             s.chroma = 3;
             // 4:4:4 carries twelve scaling lists where the other formats carry eight, so entry 9
             // is reached only if the reader takes the count from the chroma format.
             s.scalingLists = std::vector<std::optional<std::vector<int>>>(12);
             // Lists start from a scale of 8, so a first delta of -8 gives 0, which selects the
             // default list and ends this one after a single code.
             s.scalingLists[9] = std::vector<int>{-8};
         }), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadHeaders(h264test::WriteSps(c.sps)), c.expected) << c.name;

    // SPS extensions: a plain one, and one whose aux depth code wraps below 8 once 8 is added.
    EXPECT_EQ(ReadHeaders(h264test::WriteSpsExtension(0, 1, 2, true, 1000, 3)), 0);
    // Written by hand and complete to its last bit even for a depth of 0, so the refusal must come
    // from the depth check and not from running out of data.
    h264test::BitWriter wrapping;
    wrapping.UE(0);
    // A nonzero auxiliary format is needed here, because the depth code is present only then.
    wrapping.UE(1);
    wrapping.UE(4294967288);
    wrapping.Flag(false);
    wrapping.U(2, 0);  // the two alpha values in (depth + 1) bits each, were the depth 0
    wrapping.Flag(false);
    EXPECT_EQ(ReadHeaders(wrapping.Nal(3, 13)), -16);

    // A unit cut inside the SPS: the reader runs past the data and gives -16.
    Bytes cut = h264test::WriteSps(SpsSpec());
    // Drops the trailing bits and some of the last fields; the header byte stays, so the unit is
    // still taken for an SPS.
    cut.resize(cut.size() - 2);
    EXPECT_EQ(ReadHeaders(cut), -16);

    // Used for both the SPS unit and every PPS written below, so the two agree on the picture
    // size. The run length, rectangle and change rate cases are refused only because that picture
    // is small; a larger default could make them valid.
    SpsSpec sps;
    struct PpsCase {
        const char* name;
        PpsSpec pps;
        int expected;
    };
    auto pps = [](auto change) {
        PpsSpec p;
        change(p);
        return p;
    };
    // The minus-one and offset fields sit just past their limits: 32 stands for 33 references, and
    // 26 - 27 gives an initial QS of -1. The initial QP of 2147483647 does not fit a signed 32-bit
    // integer once 26 is added, so it has to be refused before the sum is relied on.
    const std::vector<PpsCase> ppsCases = {
        {"plain", PpsSpec(), 0},
        {"nine slice groups", pps([](PpsSpec& p) { p.numSliceGroups = 9; }), -16},
        {"run longer than the picture", pps([](PpsSpec& p) { p.numSliceGroups = 2; p.runLengthsMinus1 = {12, 0}; }), -16},
        {"rectangle outside", pps([](PpsSpec& p) { p.numSliceGroups = 2; p.mapType = 2; p.rectangles = {{0, 12}}; }), -16},
        {"rectangle right edge left of its left edge",
         pps([](PpsSpec& p) { p.numSliceGroups = 2; p.mapType = 2; p.rectangles = {{2, 5}}; }), -16},
        {"map of the wrong size", pps([](PpsSpec& p) { p.numSliceGroups = 2; p.mapType = 6; p.sliceGroupIds = {0, 1, 0}; }), -16},
        {"change rate over the picture", pps([](PpsSpec& p) { p.numSliceGroups = 2; p.mapType = 4; p.changeRateMinus1 = 12; }), -16},
        {"33 references", pps([](PpsSpec& p) { p.refIdxL0Minus1 = 32; }), -16},
        {"initial QP code that overflows when 26 is added", pps([](PpsSpec& p) { p.initQpMinus26 = 2147483647; }), -16},
        {"initial QS below its range", pps([](PpsSpec& p) { p.initQsMinus26 = -27; }), -16},
    };
    Bytes spsUnit = h264test::WriteSps(sps);
    for (const PpsCase& c : ppsCases) {
        Bytes ppsUnit = h264test::WritePps(c.pps, sps);
        // The SPS is parsed again for each case, so a failure there would show as a wrong status
        // in the "plain" case too.
        EXPECT_EQ(ReadHeaders(spsUnit, &ppsUnit), c.expected) << c.name;
    }
}

}  // namespace
