// The hardware encoding pipeline and the Intel encoder on the test media-SDK library
// (tools/fakemfx: x264 behind the SDK's interface, faults scripted): parameters, the order of
// the session's set-up, stamps through drops and a device loss, the delimiter strip, the
// bitstream growth, VPP, and stops in every state. Streams are checked by ffmpeg.
#include "CIntelEncoder.h"
#include "EncoderTestUtil.h"
#include "FakeMfx.h"
#include "TestSupport.h"
#include "pipeline_encode.h"
#include "sample_utils.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The block the Quick Sync filter fills (constant bit rate, system memory, hardware).
struHWEncParam FilterBlock(uint32_t w, uint32_t h, uint32_t kbps = 1200, uint32_t fps = 25)
{
    struHWEncParam p;
    p.nTargetUsage = 7;
    p.CodecId = MFX_CODEC_AVC;
    p.ColorFormat = MFX_FOURCC_YV12;
    p.nPicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    // Source and destination are equal, so no scaling stage is needed. Tests that want one change
    // the destination fields afterwards.
    p.nWidth = p.nDstWidth = w;
    p.nHeight = p.nDstHeight = h;
    p.dFrameRate = fps;
    p.nBitRate = kbps;
    p.nProfile = 100;
    p.nRateControlMethod = MFX_RATECONTROL_CBR;
    return p;
}

// A flat I420 picture whose luma tells its index.
int LumaOf(int index)
{
    // Values run from 40 to 219, and the step of 37 keeps neighbours far apart: 40, 77, 114, 151,
    // 188, then 45. A decoded picture can so be told from the one before or after it despite
    // coding loss.
    return 40 + (index * 37) % 180;
}

struHWFrame* Picture(uint32_t w, uint32_t h, uint64_t time, int index, uint32_t bytes = 0)
{
    // Chroma sizes round up. A 5 x 3 picture has 15 luma bytes and two planes of 3 x 2, 27 bytes
    // in all.
    const uint32_t full = w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    auto* f = new struHWFrame;
    f->nSize = bytes ? bytes : full;
    f->pData = new uint8_t[f->nSize];
    std::memset(f->pData, 128, f->nSize);
    // Luma goes over the neutral 128 that was laid down first, which leaves just the chroma at
    // 128. The minimum keeps the fill inside a record that was made shorter than its luma.
    std::memset(f->pData, LumaOf(index), std::min(f->nSize, w * h));
    f->nTime = time;
    return f;
}

// Opens protected members to the tests, so that the parameter blocks can be checked without
// starting a session.
class TestPipeline : public CEncodingPipeline {
public:
    // Has to come before FillEncodeParams, which picks the extension buffers by these flags.
    void SetMvcFlags(mfxU16 flags) { m_MVCflags = flags; }
    const mfxExtMVCSeqDesc& Mvc() const { return m_MVCSeqDesc; }
    const mfxExtCodingOption& CodingOption() const { return m_CodingOption; }
    const mfxExtHEVCParam& Hevc() const { return m_ExtHEVCParam; }
};

// Keeps the order of attachment, so a comparison with a list checks the order as well as the set.
std::vector<mfxU32> ExtIds(const mfxVideoParam& par)
{
    std::vector<mfxU32> ids;
    for (int i = 0; i < par.NumExtParam; ++i)
        ids.push_back(par.ExtParam[i]->BufferId);
    return ids;
}

class PipelineOnFake : public testing::Test {
protected:
    void SetUp() override
    {
        // Fatal, so that nothing below calls through the library's function pointers when they
        // were not found.
        ASSERT_TRUE(m_fake.Load()) << "not running on tools/fakemfx (LD_LIBRARY_PATH)";
        m_fake.control("reset", 0);
        // The factory is static and thus shared by every pipeline in the process. Replacing it
        // here lets Init run without real graphics hardware, and TearDown has to take it back.
        CEncodingPipeline::SetDeviceFactory([] { return std::unique_ptr<CHWDevice>(new enctest::DummyVaDevice); });
    }
    void TearDown() override
    {
        CEncodingPipeline::SetDeviceFactory(nullptr);
        // TearDown also runs after a failed SetUp, when this pointer may be empty. The reset keeps
        // scripted faults from leaking into the next test.
        if (m_fake.control)
            m_fake.control("reset", 0);
    }

    // The first two lists run in parallel: stamps[i] belongs to frames[i]. stream is the same
    // frames joined in the order they came out.
    struct Run {
        std::vector<std::unique_ptr<struHWFrame>> frames;
        std::vector<uint64_t> stamps;
        std::vector<uint8_t> stream;
    };

    // Pushes the pictures, then padding pictures (index -1, after the last stamp) until a
    // padding frame comes out or `outputs` frames did: every real picture has gone through.
    Run Encode(CIntelEncoder& encoder, uint32_t w, uint32_t h, const std::vector<struHWFrame*>& pictures,
               uint64_t firstPaddingStamp, size_t outputs = 0)
    {
        Run run;
        // Empties the output queue and takes over the popped frames; the unique_ptr frees them.
        const auto take = [&] {
            while (struHWFrame* f = encoder.PopBitstream()) {
                run.stamps.push_back(f->nTime);
                run.stream.insert(run.stream.end(), f->pData, f->pData + f->nSize);
                run.frames.emplace_back(f);
            }
        };
        for (struHWFrame* p : pictures) {
            encoder.PushFrame(p);
            // Gives the encoder's thread time to take the picture. The input queue has a limit and
            // throws out the oldest ones when it fills, which would look like lost frames.
            QThread::msleep(2);
            take();
        }
        uint64_t stamp = firstPaddingStamp;
        // Bounded at 2000 rounds of 5 ms, about ten seconds, so a stuck encoder ends in a failed
        // check and not in a hanging run.
        for (int i = 0; i < 2000; ++i) {
            take();
            // Looking at the last stamp is enough as long as frames leave in input order: once a
            // padding stamp is out, no real picture is still behind it.
            const bool paddingOut = !run.stamps.empty() && run.stamps.back() >= firstPaddingStamp;
            if (paddingOut || (outputs && run.frames.size() >= outputs))
                break;
            encoder.PushFrame(Picture(w, h, stamp, 0));
            stamp += 40;
            QThread::msleep(5);
        }
        return run;
    }

    enctest::FakeMfx m_fake;
};

// Decodes an Annex B stream to its luma planes; empty on failure. `errors` gets ffmpeg's
// complaints at level error.
std::vector<std::vector<uint8_t>> Decode(const std::vector<uint8_t>& stream, int w, int h, QString& errors)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("out.h264");
    enctest::WriteFile(path, stream);
    const auto result = enctest::Run("ffmpeg", {"-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
    errors = QString::fromUtf8(result.err);
    std::vector<std::vector<uint8_t>> pictures;
    const size_t luma = static_cast<size_t>(w) * h;
    // One whole decoded picture with rounded-up chroma. For 160 x 96 that is 15360 luma bytes and
    // 23040 in all.
    const size_t size = luma + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
    // Steps by whole pictures and keeps the luma part. An incomplete picture at the end is left
    // out, and after a failed run the loop doesn't start.
    for (size_t at = 0; result.exitCode == 0 && at + size <= static_cast<size_t>(result.out.size()); at += size)
        pictures.emplace_back(result.out.begin() + at, result.out.begin() + at + luma);
    return pictures;
}

double Mean(const std::vector<uint8_t>& picture)
{
    double sum = 0;
    for (uint8_t v : picture)
        sum += v;
    // An empty picture gives 0 instead of a division by zero. LumaOf starts at 40, so 0 can't pass
    // for a real one.
    return picture.empty() ? 0 : sum / picture.size();
}

}  // namespace

TEST(CEncodingPipelineParams, BlocksBecomeEncoderAndVppParameters)
{
    struct Row {
        const char* what;
        struHWEncParam block;
        mfxU16 mvc;
        std::vector<mfxU32> ext;
        mfxU16 width, height, cropW, cropH;
        mfxU16 rate;
        mfxU16 word0, word1, word2;  // InitialDelayInKB/QPI, TargetKbps/QPP, MaxKbps/QPB
        mfxU16 profile;
    };
    // Rows differ in size, rate control, codec and picture structure; the rest comes from
    // FilterBlock, which is where the 1200 kbit/s in the expectations stem from.
    auto block = [](uint32_t w, uint32_t h, uint32_t rc, uint32_t codec = MFX_CODEC_AVC, uint32_t pic = 1) {
        struHWEncParam p = FilterBlock(w, h);
        p.nRateControlMethod = rc;
        p.CodecId = codec;
        p.nPicStruct = pic;
        return p;
    };
    // Coded sizes round up to 16 while the crop keeps the real size: 1080 becomes 1088 and 1288
    // becomes 1296. Field pictures need a height in steps of 32, so 720 becomes 736. The maximum
    // rate is one percent above the target, 1212 for 1200. With constant QP the same three words
    // hold quantisers instead, 40 each. The HEVC extension shows up for 1288 but not for 1280,
    // which needs no rounding.
    const std::vector<Row> rows = {
        {"filter block 720p", block(1280, 720, 1), 0, {MFX_EXTBUFF_CODING_OPTION2}, 1280, 720, 1280, 720, 1, 0, 1200,
         1212, 0},
        {"1080 progressive", block(1920, 1080, 1), 0, {MFX_EXTBUFF_CODING_OPTION2}, 1920, 1088, 1920, 1080, 1, 0, 1200,
         1212, 0},
        {"field pictures round to 32", block(1280, 720, 1, MFX_CODEC_AVC, MFX_PICSTRUCT_FIELD_TFF), 0,
         {MFX_EXTBUFF_CODING_OPTION2}, 1280, 736, 1280, 720, 1, 0, 1200, 1212, 0},
        {"constant QP takes the quantisers", block(1280, 720, MFX_RATECONTROL_CQP), 0, {MFX_EXTBUFF_CODING_OPTION2},
         1280, 720, 1280, 720, 3, 40, 40, 40, 0},
        {"QVBR keeps its rates", block(1280, 720, MFX_RATECONTROL_QVBR), 0, {MFX_EXTBUFF_CODING_OPTION2}, 1280, 720,
         1280, 720, 14, 0, 1200, 1212, 0},
        {"HEVC 1288 wide", block(1288, 720, 1, MFX_CODEC_HEVC), 0,
         {MFX_EXTBUFF_CODING_OPTION2, MFX_EXTBUFF_HEVC_PARAM}, 1296, 720, 1288, 720, 1, 0, 1200, 1212, 0},
        {"HEVC 720p", block(1280, 720, 1, MFX_CODEC_HEVC), 0, {MFX_EXTBUFF_CODING_OPTION2}, 1280, 720, 1280, 720, 1, 0,
         1200, 1212, 0},
        {"MVC with view output", block(640, 480, 1), 3,
         {MFX_EXTBUFF_MVC_SEQ_DESC, MFX_EXTBUFF_CODING_OPTION, MFX_EXTBUFF_CODING_OPTION2}, 640, 480, 640, 480, 1, 0,
         1200, 1212, MFX_PROFILE_AVC_STEREO_HIGH},
    };
    for (Row row : rows) {
        SCOPED_TRACE(row.what);
        // A new pipeline per row, so extension buffers attached for one can't show up in the next.
        TestPipeline pipeline;
        pipeline.SetMvcFlags(row.mvc);
        ASSERT_EQ(pipeline.FillEncodeParams(&row.block), MFX_ERR_NONE);
        const mfxVideoParam& par = pipeline.EncodeParams();
        EXPECT_EQ(ExtIds(par), row.ext);
        EXPECT_EQ(par.mfx.FrameInfo.Width, row.width);
        EXPECT_EQ(par.mfx.FrameInfo.Height, row.height);
        EXPECT_EQ(par.mfx.FrameInfo.CropW, row.cropW);
        EXPECT_EQ(par.mfx.FrameInfo.CropH, row.cropH);
        EXPECT_EQ(par.mfx.FrameInfo.FrameRateExtN, 25u);
        EXPECT_EQ(par.mfx.FrameInfo.FrameRateExtD, 1u);
        EXPECT_EQ(par.mfx.RateControlMethod, row.rate);
        EXPECT_EQ(par.mfx.InitialDelayInKB, row.word0);
        EXPECT_EQ(par.mfx.TargetKbps, row.word1);
        EXPECT_EQ(par.mfx.MaxKbps, row.word2);
        EXPECT_EQ(par.mfx.CodecProfile, row.profile);
        EXPECT_EQ(par.mfx.GopPicSize, 0);
        // A reference distance of 1 means no B-frames, so frames leave the encoder in the order
        // the pictures went in. The stamp checks further down depend on that.
        EXPECT_EQ(par.mfx.GopRefDist, 1);
        EXPECT_EQ(par.mfx.CodecLevel, 40);
        EXPECT_EQ(par.AsyncDepth, 4);
        EXPECT_EQ(par.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
        // Width holds the rounded 1296, so the true picture width has to travel in the HEVC
        // extension.
        if (row.block.CodecId == MFX_CODEC_HEVC && row.width == 1296) {
            EXPECT_EQ(pipeline.Hevc().PicWidthInLumaSamples, 1288);
        }
        // Flag value 3 is two bits; the second one asks for the view output, which needs the
        // coding option buffer to carry it.
        if (row.mvc & 2) {
            EXPECT_EQ(pipeline.CodingOption().ViewOutput, MFX_CODINGOPTION_ON);
        }
    }

    // VPP: system memory in and out, the source crop on both sides, the four exclusions.
    TestPipeline pipeline;
    struHWEncParam scaled = FilterBlock(1280, 720);
    scaled.nDstWidth = 640;
    scaled.nDstHeight = 360;
    ASSERT_EQ(pipeline.FillVppParams(&scaled), MFX_ERR_NONE);
    EXPECT_EQ(pipeline.FillVppParams(nullptr), MFX_ERR_NULL_PTR);
    const mfxVideoParam& vpp = pipeline.VppParams();
    EXPECT_EQ(vpp.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
    EXPECT_EQ(vpp.vpp.In.Width, 1280);
    EXPECT_EQ(vpp.vpp.Out.Width, 640);
    // 360 rounded up to a multiple of 16 is 23 * 16 = 368; the width of 640 already fits.
    EXPECT_EQ(vpp.vpp.Out.Height, 368);
    EXPECT_EQ(vpp.vpp.Out.CropW, 1280);
    EXPECT_EQ(vpp.AsyncDepth, 4);
    // Fatal, because the cast below is valid only if the first buffer really has this id. The
    // count of four is checked in the same way before entry 3 is read.
    ASSERT_EQ(ExtIds(vpp), std::vector<mfxU32>{MFX_EXTBUFF_VPP_DONOTUSE});
    const auto* exclusions = reinterpret_cast<const mfxExtVPPDoNotUse*>(vpp.ExtParam[0]);
    ASSERT_EQ(exclusions->NumAlg, 4u);
    EXPECT_EQ(exclusions->AlgList[0], static_cast<mfxU32>(MFX_EXTBUFF_VPP_DENOISE));
    EXPECT_EQ(exclusions->AlgList[3], static_cast<mfxU32>(MFX_EXTBUFF_VPP_PROCAMP));

    // MVC description: two views, view 1 referencing view 0.
    TestPipeline mvc;
    ASSERT_EQ(mvc.BuildMvcDescription(), MFX_ERR_NONE);
    EXPECT_EQ(mvc.Mvc().NumView, 2u);
    EXPECT_EQ(mvc.Mvc().View[1].NumAnchorRefsL0, 1);
    EXPECT_EQ(mvc.Mvc().View[1].AnchorRefL0[0], 0);
    EXPECT_EQ(mvc.Mvc().OP[0].NumTargetViews, 2);
}

TEST(CEncodingPipelineParams, PicturesAreCopiedIntoSurfacesOrDropped)
{
    struct Row {
        const char* what;
        mfxU32 fourCC;
        mfxU16 width, height, cropW, cropH;
        uint32_t recordBytes;  // 0: the full I420 size of the crop
        mfxStatus expected;
    };
    // The limits sit in neighbouring rows: a width of 4096 passes and 4098 doesn't. The short
    // record has 48 bytes, the luma of 8 x 6, where the full picture takes 48 + 2 * 12 = 72.
    const std::vector<Row> rows = {
        {"NV12 even", MFX_FOURCC_NV12, 16, 16, 8, 6, 0, MFX_ERR_NONE},
        {"NV12 odd size", MFX_FOURCC_NV12, 16, 16, 5, 3, 0, MFX_ERR_NONE},
        {"no crop: the whole surface", MFX_FOURCC_NV12, 16, 16, 0, 0, 0, MFX_ERR_NONE},
        {"YV12 planar", MFX_FOURCC_YV12, 16, 16, 7, 5, 0, MFX_ERR_NONE},
        {"short record", MFX_FOURCC_NV12, 16, 16, 8, 6, 8 * 6, MFX_ERR_UNSUPPORTED},
        {"4096 wide", MFX_FOURCC_NV12, 4096, 2, 4096, 2, 0, MFX_ERR_NONE},
        {"4098 wide", MFX_FOURCC_NV12, 4112, 2, 4098, 2, 0, MFX_ERR_UNSUPPORTED},
        {"RGB4 surface", MFX_FOURCC_RGB4, 16, 16, 8, 6, 0, MFX_ERR_UNSUPPORTED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A crop of zero stands for the whole surface, and the record has to be sized to match.
        const uint32_t w = row.cropW ? row.cropW : row.width;
        const uint32_t h = row.cropH ? row.cropH : row.height;
        const uint32_t cw = (w + 1) / 2;
        const uint32_t ch = (h + 1) / 2;
        const uint32_t pitch = row.width;
        // Two bytes per pixel is more than either 4:2:0 layout takes. The fill value marks the
        // bytes that nobody has written.
        std::vector<uint8_t> planes(static_cast<size_t>(pitch) * row.height * 2, 0xEE);
        mfxFrameSurface1 surface{};
        surface.Info.FourCC = row.fourCC;
        surface.Info.Width = row.width;
        surface.Info.Height = row.height;
        surface.Info.CropW = row.cropW;
        surface.Info.CropH = row.cropH;
        surface.Data.Pitch = static_cast<mfxU16>(pitch);
        surface.Data.Y = planes.data();
        // Planar order with V first and half the pitch for chroma. On a 16 x 16 surface V starts
        // at 256 and U at 256 + 64 = 320.
        if (row.fourCC == MFX_FOURCC_YV12) {
            surface.Data.V = planes.data() + pitch * row.height;
            surface.Data.U = surface.Data.V + (pitch / 2) * (row.height / 2);
        } else {
            surface.Data.UV = planes.data() + pitch * row.height;
        }
        // Luma 1..; U 100 + i; V 200 + i, per chroma sample.
        auto* record = new struHWFrame;
        record->nSize = row.recordBytes ? row.recordBytes : w * h + 2 * cw * ch;
        record->pData = new uint8_t[record->nSize];
        record->nTime = 4242;
        // The three planes use ranges that don't overlap, 1 to 90, 100 to 149 and 200 to 249, so
        // swapped planes or a wrong offset show at the first sample. In the 8 x 6 picture byte 48
        // is the first U and byte 60 the first V.
        for (uint32_t i = 0; i < record->nSize; ++i) {
            const uint32_t chroma = i < w * h ? 0 : (i - w * h) % (cw * ch);
            record->pData[i] = i < w * h ? static_cast<uint8_t>(1 + i % 90)
                               : i < w * h + cw * ch ? static_cast<uint8_t>(100 + chroma % 50)
                                                     : static_cast<uint8_t>(200 + chroma % 50);
        }
        // Copied now, because the record belongs to the pipeline once it is queued and can't be
        // read after the fill.
        std::vector<uint8_t> source(record->pData, record->pData + record->nSize);

        CEncodingPipeline pipeline;
        pipeline.QueueInputFrame(record);
        EXPECT_EQ(pipeline.FillSurfaceFromQueue(&surface), row.expected);
        EXPECT_EQ(pipeline.QueuedPictures(), 0u) << "the picture leaves the queue either way";
        // The queue must be empty by now. MFX_ERR_MORE_DATA is the ordinary answer to that, not a
        // failure.
        EXPECT_EQ(pipeline.FillSurfaceFromQueue(&surface), MFX_ERR_MORE_DATA);
        if (row.expected != MFX_ERR_NONE) {
            EXPECT_EQ(planes[0], 0xEE) << "a refused picture writes nothing";
            continue;
        }
        EXPECT_EQ(surface.Data.TimeStamp, 4242u);
        // The surface advances by its pitch and the record by its width. Where they differ, as in
        // the 5-wide picture on a 16-byte pitch, a copy in one piece would fail here.
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                ASSERT_EQ(planes[y * pitch + x], source[y * w + x]) << x << "," << y;
        for (uint32_t y = 0; y < ch; ++y) {
            for (uint32_t x = 0; x < cw; ++x) {
                const uint8_t u = source[w * h + y * cw + x];
                const uint8_t v = source[w * h + cw * ch + y * cw + x];
                // In NV12 a chroma row has the full pitch with U and V taking turns; in YV12 the
                // planes are separate, with half the pitch each.
                if (row.fourCC == MFX_FOURCC_NV12) {
                    ASSERT_EQ(surface.Data.UV[y * pitch + 2 * x], u);
                    ASSERT_EQ(surface.Data.UV[y * pitch + 2 * x + 1], v);
                } else {
                    ASSERT_EQ(surface.Data.U[y * pitch / 2 + x], u);
                    ASSERT_EQ(surface.Data.V[y * pitch / 2 + x], v);
                }
            }
        }
    }

    // The queue keeps the newest pictures when nobody takes them.
    CEncodingPipeline pipeline;
    // Five more than the limit, with nobody taking any: the queue must stay at its limit instead
    // of growing. The null record afterwards must not count as a picture.
    for (uint64_t i = 0; i < CEncodingPipeline::kMaxQueuedPictures + 5; ++i)
        pipeline.QueueInputFrame(Picture(4, 4, i, 0));
    EXPECT_EQ(pipeline.QueuedPictures(), CEncodingPipeline::kMaxQueuedPictures);
    pipeline.QueueInputFrame(nullptr);
    EXPECT_EQ(pipeline.QueuedPictures(), CEncodingPipeline::kMaxQueuedPictures);
}

TEST(CEncTaskPool, OnlyALeadingDelimiterIsStripped)
{
    struct Row {
        const char* what;
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
        bool dropped;
    };
    // A delimiter is NAL type 9, here five or six bytes with its start code. In the second row 12
    // bytes go in, the first six are cut and the slice with its own start code stays. A delimiter
    // behind a slice is left alone, and pieces too short to hold one pass through unchanged. If
    // nothing remains, there is no frame.
    const std::vector<Row> rows = {
        {"no delimiter", {0, 0, 0, 1, 0x67, 1, 2, 3}, {0, 0, 0, 1, 0x67, 1, 2, 3}, false},
        {"4-byte start code", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 7}, {0, 0, 0, 1, 0x65, 7}, false},
        {"3-byte start code", {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 7}, {0, 0, 1, 0x65, 7}, false},
        {"delimiter after a slice", {0, 0, 1, 0x65, 7, 0, 0, 1, 0x09, 0xF0}, {0, 0, 1, 0x65, 7, 0, 0, 1, 0x09, 0xF0},
         false},
        {"empty", {}, {}, true},
        {"1 byte", {0x65}, {0x65}, false},
        {"4 bytes", {0, 0, 0, 1}, {0, 0, 0, 1}, false},
        {"delimiter alone, 3-byte", {0, 0, 1, 0x09, 0xF0}, {}, true},
        {"delimiter alone, 4-byte", {0, 0, 0, 1, 0x09, 0xF0}, {}, true},
        {"6 bytes of slice", {0, 0, 0, 1, 0x65, 0x88}, {0, 0, 0, 1, 0x65, 0x88}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Three extra bytes in front and five behind, filled with 0xAA. Code that ignores
        // DataOffset or reads beyond DataLength would carry them into the output.
        std::vector<uint8_t> buffer(row.in.size() + 8, 0xAA);
        std::copy(row.in.begin(), row.in.end(), buffer.begin() + 3);
        mfxBitstream bs{};
        bs.Data = buffer.data();
        bs.DataOffset = 3;
        bs.DataLength = static_cast<mfxU32>(row.in.size());
        bs.MaxLength = static_cast<mfxU32>(buffer.size());
        bs.TimeStamp = 133;
        bs.FrameType = 193;
        // The caller owns the returned frame; null means there is nothing to deliver.
        std::unique_ptr<struHWFrame> frame(CEncTaskPool::MakeOutputFrame(bs));
        if (row.dropped) {
            EXPECT_EQ(frame, nullptr);
            continue;
        }
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(frame->pData, frame->pData + frame->nSize), row.out);
        EXPECT_EQ(frame->nTime, 133u);
        EXPECT_EQ(frame->nFrameType, 193u);
    }
}

TEST(CEncTaskPool, RefusesBadSizesAndHandsOutFreeTasksInRingOrder)
{
    MFXVideoSession session;  // never opened: the pool only keeps the pointer here
    // Just an address to compare. It doesn't point at a writer, so nothing in this test may call
    // through it.
    CSmplBitstreamWriter* writer = reinterpret_cast<CSmplBitstreamWriter*>(&session);
    struct Refusal {
        const char* what;
        MFXVideoSession* session;
        mfxU32 size, bytes;
        CSmplBitstreamWriter* second;
        mfxStatus expected;
    };
    const std::vector<Refusal> refusals = {
        {"no session", nullptr, 4, 1000, nullptr, MFX_ERR_NULL_PTR},
        {"no tasks", &session, 0, 1000, nullptr, MFX_ERR_UNDEFINED_BEHAVIOR},
        {"no buffer", &session, 4, 0, nullptr, MFX_ERR_UNDEFINED_BEHAVIOR},
        {"two writers, odd pool", &session, 3, 1000, writer, MFX_ERR_UNDEFINED_BEHAVIOR},
    };
    for (const Refusal& r : refusals) {
        CEncTaskPool pool;
        EXPECT_EQ(pool.Init(r.session, nullptr, r.size, r.bytes, r.second), r.expected) << r.what;
        CEncTask* task = nullptr;
        // A refused Init must leave a pool that answers in an orderly way. A free index equal to
        // the pool size means that no task is free, and that also holds for an empty pool.
        EXPECT_EQ(pool.AcquireTask(&task), MFX_ERR_NOT_INITIALIZED) << r.what;
        EXPECT_EQ(pool.FreeTaskIndex(), pool.PoolSize()) << r.what;
    }

    CEncTaskPool pool;
    // Two writers alternate over the tasks, which is why an odd pool size was refused above and
    // four is accepted.
    ASSERT_EQ(pool.Init(&session, nullptr, 4, 1000, writer), MFX_ERR_NONE);
    EXPECT_EQ(pool.TaskAt(1)->pWriter, writer) << "odd tasks take the second writer";
    EXPECT_EQ(pool.TaskAt(0)->mfxBS.MaxLength, 1000u);
    EXPECT_EQ(pool.AcquireTask(nullptr), MFX_ERR_NULL_PTR);
    EXPECT_EQ(pool.SyncOldestTask(), MFX_ERR_NOT_FOUND) << "nothing in flight";
    EXPECT_EQ(pool.TakeOutput(), nullptr);
    // Tasks 0 and 2 in flight: the free ones are found from the start index round the ring.
    pool.TaskAt(0)->EncSyncP = reinterpret_cast<mfxSyncPoint>(1);
    // A sync point that isn't null is what marks a task as in flight. The values are made up, so
    // SyncOldestTask must not be called from here on.
    pool.TaskAt(2)->EncSyncP = reinterpret_cast<mfxSyncPoint>(2);
    CEncTask* task = nullptr;
    // Task 0 is busy, so the search moves on to 1. Acquiring doesn't mark the task as taken; that
    // takes the sync point set in the next step.
    ASSERT_EQ(pool.AcquireTask(&task), MFX_ERR_NONE);
    EXPECT_EQ(task, pool.TaskAt(1));
    pool.TaskAt(1)->EncSyncP = reinterpret_cast<mfxSyncPoint>(3);
    pool.TaskAt(3)->EncSyncP = reinterpret_cast<mfxSyncPoint>(4);
    EXPECT_EQ(pool.AcquireTask(&task), MFX_ERR_NOT_FOUND) << "all four in flight";
    EXPECT_EQ(pool.FreeTaskIndex(), 4u);
    pool.Close();
    EXPECT_EQ(pool.PoolSize(), 0u);
}

TEST_F(PipelineOnFake, InitGivesTheDisplayFirstAndRefusesWhatItCannotDo)
{
    struHWEncParam block = FilterBlock(320, 240);
    {
        // Kept in its own block, so that this pipeline is gone before the refusals below reset the
        // library and count sessions.
        CEncodingPipeline pipeline;
        ASSERT_EQ(pipeline.Init(&block), MFX_ERR_NONE);
        EXPECT_TRUE(pipeline.HasDevice());
        EXPECT_FALSE(pipeline.HasVpp());
        EXPECT_FALSE(pipeline.AllocatorGivenToSession());
        const std::string events = m_fake.Events();
        // rfind with position 0 tests for a prefix: the handle must be the first thing the session
        // gets after it is opened. The next check wants a SetHandle directly before the encoder's
        // Init.
        EXPECT_EQ(events.rfind("MFXInit:4,SetHandle:4,", 0), 0u) << events;
        EXPECT_NE(events.find("SetHandle:4,ENCODE_Init"), std::string::npos) << events;
        // Source and destination have the same size and the frames are in system memory, so
        // neither a VPP stage nor a frame allocator may be set up.
        EXPECT_EQ(events.find("VPP_Init"), std::string::npos) << events;
        EXPECT_EQ(events.find("SetFrameAllocator"), std::string::npos) << events;
        mfxVideoParam recorded{};
        mfxU32 ids[8];
        mfxExtCodingOption2 co2{};
        // Returns the number of extension buffers the encoder was given. Reading them back from
        // the library shows what really arrived, not just what the pipeline had filled in.
        ASSERT_EQ(m_fake.lastEncodeParams(&recorded, ids, 8, &co2, nullptr), 1);
        EXPECT_EQ(ids[0], static_cast<mfxU32>(MFX_EXTBUFF_CODING_OPTION2));
        EXPECT_EQ(co2.MinQPP, 20);
        EXPECT_EQ(co2.MaxQPP, 35);
        EXPECT_EQ(recorded.mfx.TargetKbps, 1200);
        EXPECT_EQ(recorded.mfx.FrameInfo.CropW, 320);
        pipeline.Close();
        // The second Close has nothing left to release and must not close the session again.
        pipeline.Close();
        EXPECT_EQ(m_fake.query("sessions"), 0);
    }

    // key and value script the library, change alters the block. Rows whose fault lies in the
    // block alone use "reset" as a key without further effect.
    struct Refusal {
        const char* what;
        const char* key;
        long long value;
        std::function<void(struHWEncParam&)> change;
        mfxStatus expected;
    };
    const std::vector<Refusal> refusals = {
        {"no session", "init_status", MFX_ERR_UNSUPPORTED, [](struHWEncParam&) {}, MFX_ERR_UNSUPPORTED},
        {"Direct3D 9 memory", "reset", 0, [](struHWEncParam& p) { p.memType = 1; }, MFX_ERR_UNSUPPORTED},
        {"Direct3D 11 memory", "reset", 0, [](struHWEncParam& p) { p.memType = 2; }, MFX_ERR_UNSUPPORTED},
        {"MVC on API 1.2", "api_minor", 2, [](struHWEncParam& p) { p.MVC_flags = 1; }, MFX_ERR_UNSUPPORTED},
        {"look-ahead on API 1.6", "api_minor", 6, [](struHWEncParam& p) { p.nRateControlMethod = MFX_RATECONTROL_LA; },
         MFX_ERR_UNSUPPORTED},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        // The reset comes first, since it would wipe out the fault set in the line after it.
        m_fake.control("reset", 0);
        m_fake.control(r.key, r.value);
        struHWEncParam p = FilterBlock(320, 240);
        r.change(p);
        CEncodingPipeline pipeline;
        EXPECT_EQ(pipeline.Init(&p), r.expected);
        // The refusal has to fall before the encoder is initialised. The session count after the
        // loop shows that sessions opened on the way were closed again.
        EXPECT_EQ(m_fake.Events().find("ENCODE_Init"), std::string::npos);
        EXPECT_EQ(pipeline.Init(nullptr), MFX_ERR_NULL_PTR);
    }
    EXPECT_EQ(m_fake.query("sessions"), 0);
}

// Pictures 100, 133, 166, ... with a short record (index 3) and a device loss at the tenth
// picture the encoder takes: every frame that comes out carries the stamp of the picture it
// shows (told by its luma), the short one and the lost one never appear, and the stream
// decodes without a complaint.
TEST_F(PipelineOnFake, StampsRideWithTheirPicturesThroughDropsAndALoss)
{
    const uint32_t w = 160, h = 96;
    // Scripted before Init, so the count of pictures starts from the first one the encoder takes.
    m_fake.control("lose_at", 10);
    CIntelEncoder encoder;
    struHWEncParam block = FilterBlock(w, h);
    ASSERT_TRUE(encoder.Init(block));
    ASSERT_TRUE(encoder.Start());
    std::vector<struHWFrame*> pictures;
    std::vector<uint64_t> stamps;
    for (int i = 0; i < 30; ++i) {
        // Rounded to whole milliseconds: 100, 133, 167, 200 and so on up to 1067. All of them stay
        // far below 10000, where the padding stamps begin.
        const uint64_t stamp = 100 + static_cast<uint64_t>(std::lround(i * 33.33));
        stamps.push_back(stamp);
        // Picture 3 gets its luma and no chroma, 15360 bytes in place of 23040, so the pipeline
        // drops it.
        pictures.push_back(Picture(w, h, stamp, i, i == 3 ? w * h : 0));
    }
    Run run = Encode(encoder, w, h, pictures, 10000);
    // Stopped before the results are judged, so the encoder's thread no longer changes the
    // library's counters.
    EXPECT_TRUE(encoder.Stop());

    ASSERT_GE(run.stamps.size(), 4u);
    EXPECT_EQ(run.stamps[0], 100u);
    EXPECT_EQ(run.stamps[1], 133u);
    EXPECT_EQ(run.stamps[2], 167u);
    EXPECT_TRUE(std::is_sorted(run.stamps.begin(), run.stamps.end()));
    EXPECT_EQ(std::count(run.stamps.begin(), run.stamps.end(), stamps[3]), 0) << "the short record is dropped";
    // One for the start and one after the loss. A third would mean that the loss was handled
    // twice.
    EXPECT_EQ(m_fake.query("encode_inits"), 2) << "the loss rebuilt the encoder";
    // Counts just the real pictures. Of 30 stamps one belongs to the short record, one to the lost
    // picture and up to four to tasks in flight, so at least 24 must arrive.
    size_t real = 0;
    for (uint64_t s : run.stamps)
        real += s < 10000;
    // The lost picture and at most the frames in flight at the loss are missing.
    EXPECT_GE(real, stamps.size() - 1 - 1 - 4);
    EXPECT_EQ(run.frames.front()->nFrameType, 193u);

    QString errors;
    const auto decoded = Decode(run.stream, w, h, errors);
    EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
    // Fatal, because from here decoded[i] is matched with stamps[i]. One missing picture would
    // shift all the pairs after it.
    ASSERT_EQ(decoded.size(), run.frames.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
        if (run.stamps[i] >= 10000)
            continue;
        // A stamp that was never sent gives an index equal to the size, which the next line
        // catches before it is used.
        const auto index = std::find(stamps.begin(), stamps.end(), run.stamps[i]) - stamps.begin();
        ASSERT_LT(static_cast<size_t>(index), stamps.size()) << run.stamps[i];
        // Coding shifts a flat picture by a little, while neighbouring pictures are at least 37
        // apart. A stamp that slipped by one picture can't stay within 3.
        EXPECT_NEAR(Mean(decoded[i]), LumaOf(static_cast<int>(index)), 3.0) << "frame of stamp " << run.stamps[i];
    }
}

TEST_F(PipelineOnFake, DelimitersShortOutputsAndGrowth)
{
    struct Row {
        const char* what;
        int delimiter;
        int notEnoughBuffer;
        std::vector<std::vector<uint8_t>> replaced;  // outputs of pictures 3, 4, ...
    };
    const std::vector<Row> rows = {
        {"no delimiter", 0, 0, {}},
        {"3-byte delimiter", 3, 0, {}},
        {"4-byte delimiter, buffer grown", 4, 1, {}},
        {"short outputs", 0, 0, {{}, {0, 0, 0, 1, 0x09, 0xF0}, {0, 0, 1, 0x09, 0xF0}, {0x65}}},
    };
    const uint32_t w = 128, h = 96;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The order counts: the reset clears the script of the previous row, and it must be
        // complete before Init.
        m_fake.control("reset", 0);
        m_fake.control("delimiter", row.delimiter);
        m_fake.control("not_enough_buffer", row.notEnoughBuffer);
        for (size_t i = 0; i < row.replaced.size(); ++i)
            m_fake.replaceOutput(static_cast<int>(3 + i), row.replaced[i].data(), static_cast<int>(row.replaced[i].size()));
        CIntelEncoder encoder;
        ASSERT_TRUE(encoder.Init(FilterBlock(w, h)));
        ASSERT_TRUE(encoder.Start());
        std::vector<struHWFrame*> pictures;
        for (int i = 0; i < 12; ++i)
            pictures.push_back(Picture(w, h, 40 * i, i));
        Run run = Encode(encoder, w, h, pictures, 10000);
        EXPECT_TRUE(encoder.Stop());

        size_t real = 0;
        for (const auto& f : run.frames) {
            ASSERT_GT(f->nSize, 0u);
            // Looks for NAL type 9 in the low five bits of the byte after a 3-byte or 4-byte start
            // code. Five bytes is the least a delimiter takes, and checking the size first keeps
            // the reads inside the frame.
            EXPECT_FALSE(f->nSize >= 5 && f->pData[0] == 0 && f->pData[1] == 0 &&
                         ((f->pData[2] == 1 && (f->pData[3] & 0x1F) == 9) ||
                          (f->pData[2] == 0 && f->pData[3] == 1 && (f->pData[4] & 0x1F) == 9)))
                << "a delimiter is left at the front";
            real += f->nTime < 10000;
        }
        // Four outputs are replaced but just three vanish: the empty one and the two lone
        // delimiters. The single byte 0x65 is still delivered, which leaves 9 of 12.
        const size_t dropped = row.replaced.empty() ? 0 : 3;
        EXPECT_EQ(real, 12 - dropped);
        ASSERT_FALSE(run.frames.empty());
        // 0x67 is the header of a sequence parameter set. In the rows with delimiters this also
        // shows that the cut ended exactly at the next start code.
        EXPECT_EQ(std::vector<uint8_t>(run.frames[0]->pData, run.frames[0]->pData + 5),
                  (std::vector<uint8_t>{0, 0, 0, 1, 0x67}))
            << "the first frame starts with its sequence parameters";
        // The first buffer was reported as too small, so a later one must be at least twice its
        // size.
        if (row.notEnoughBuffer) {
            EXPECT_GE(m_fake.query("max_length_max"), 2 * m_fake.query("max_length_first"));
        }
        // Replaced outputs take real pictures out of the stream, so decoding makes sense only for
        // the rows without them.
        if (row.replaced.empty()) {
            QString errors;
            EXPECT_EQ(Decode(run.stream, w, h, errors).size(), run.frames.size());
            EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
        }
    }
}

TEST_F(PipelineOnFake, VppScalesToTheDestinationSize)
{
    struHWEncParam block = FilterBlock(320, 240);
    block.nDstWidth = 160;
    block.nDstHeight = 120;
    CIntelEncoder encoder;
    ASSERT_TRUE(encoder.Init(block));
    // Read before Start: the scaling stage has to be set up by Init and not with the first
    // picture.
    const std::string events = m_fake.Events();
    EXPECT_NE(events.find("VPP_Init"), std::string::npos) << events;
    mfxVideoParam vpp{};
    mfxU32 ids[4];
    ASSERT_EQ(m_fake.lastVppParams(&vpp, ids, 4), 1);
    EXPECT_EQ(ids[0], static_cast<mfxU32>(MFX_EXTBUFF_VPP_DONOTUSE));
    EXPECT_EQ(vpp.vpp.Out.Width, 160);
    ASSERT_TRUE(encoder.Start());
    std::vector<struHWFrame*> pictures;
    for (int i = 0; i < 8; ++i)
        pictures.push_back(Picture(320, 240, 40 * i, i));
    // Pictures go in at 320 x 240 and are decoded at 160 x 120. Decode cuts by the size it is
    // told, so a stream of another size would give the wrong number of pictures.
    Run run = Encode(encoder, 320, 240, pictures, 10000);
    EXPECT_TRUE(encoder.Stop());
    ASSERT_GE(run.frames.size(), 8u);
    EXPECT_EQ(run.stamps[0], 0u);
    QString errors;
    const auto decoded = Decode(run.stream, 160, 120, errors);
    EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
    ASSERT_EQ(decoded.size(), run.frames.size());
    // Scaling a flat picture leaves its luma as it was, so picture 1 must still be near 77.
    EXPECT_NEAR(Mean(decoded[1]), LumaOf(1), 3.0);
}

// Stop in every state returns within its budget, ends the thread, and after many rounds no
// thread or descriptor is left.
TEST_F(PipelineOnFake, StopWithinItsBudgetInEveryState)
{
    struct Row {
        const char* what;
        bool start;
        const char* key;
        long long value;
        int pictures;
        const char* reached;  // counter that shows the thread is in that state
    };
    // The last three rows need the thread in a certain spot and name a counter that moves when it
    // gets there. The first two have nothing to wait for.
    const std::vector<Row> rows = {
        {"never started", false, "reset", 0, 0, nullptr},
        {"idle", true, "reset", 0, 0, nullptr},
        {"busy device", true, "busy", -1, 3, "max_length_last"},
        {"hung sync", true, "hang_sync", 1, 8, "sync_calls"},
        {"loss while stopping", true, "lose_at", 2, 2, "pictures"},
    };
    // Taken before the first encoder exists. The checks at the end compare with these numbers,
    // because the process has threads and descriptors of its own.
    const int threadsBefore = enctest::ThreadCount();
    const int fdsBefore = enctest::OpenDescriptorCount();
    const int leftBefore = CIntelEncoder::LeftBehindThreads();
    // 200 rounds over five rows, 40 each. A leak of one thread or descriptor per round would add
    // up to a clear difference.
    for (int round = 0; round < 200; ++round) {
        const Row& row = rows[round % rows.size()];
        SCOPED_TRACE(testing::Message() << row.what << ", round " << round);
        m_fake.control("reset", 0);
        m_fake.control(row.key, row.value);
        CIntelEncoder encoder;
        ASSERT_TRUE(encoder.Init(FilterBlock(64, 48)));
        if (row.start) {
            ASSERT_TRUE(encoder.Start());
        }
        for (int i = 0; i < row.pictures; ++i)
            encoder.PushFrame(Picture(64, 48, 40 * i, i));
        // Without this wait Stop could arrive before the thread has touched the scripted state,
        // and the round would merely repeat the idle case.
        if (row.reached) {
            // Hold until the thread has reached the scripted state.
            EXPECT_TRUE(tstest::WaitUntil([&] { return m_fake.query(row.reached) > 0; }, tstest::kProcessWaitMs)) << row.reached;
        }
        // Started after the wait, so the time measured belongs to Stop alone.
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(encoder.Stop());
        EXPECT_LT(clock.elapsed(), tstest::BudgetBoundMs(CIntelEncoder::kStopWaitMs));
        EXPECT_TRUE(encoder.Stop()) << "a second stop is harmless";
    }
    // A thread that was abandoned at the end of the budget would show up here, even though Stop
    // itself had returned in time.
    EXPECT_EQ(CIntelEncoder::LeftBehindThreads(), leftBefore);
    EXPECT_EQ(enctest::ThreadCount(), threadsBefore);
    EXPECT_EQ(enctest::OpenDescriptorCount(), fdsBefore);
    EXPECT_EQ(m_fake.query("sessions"), 0);
}
