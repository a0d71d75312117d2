// Sample file readers and writers on files ffmpeg makes, and the free helpers.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstring>
#include <mutex>

#include "H264TestSupport.h"
#include "LogCapture.h"
#include "QuickSyncLog.h"
#include "sample_utils.h"

using namespace h264test;

namespace {

// Guards g_lines against reports arriving from more than one thread. Both are globals because the
// sink is a plain function pointer and cannot carry an object along.
std::mutex g_linesMutex;
std::vector<std::string> g_lines;

// The text is copied into a std::string under the lock, so the pointer handed in only has to stay
// valid for the duration of the call.
void CaptureLine(const char* line)
{
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.emplace_back(line);
}

// Collects what the sample utilities report while it lives.
struct ReportedLines {
    // Old lines are cleared before the sink goes in, so counts cover only this object's lifetime.
    // The list and the sink are shared: a second object alive at the same time would clear the
    // first one's lines, and its destructor would end the capture for both. Keep one per scope.
    ReportedLines()
    {
        std::lock_guard<std::mutex> lock(g_linesMutex);
        g_lines.clear();
        SetSampleErrorSink(&CaptureLine);
    }
    ~ReportedLines() { SetSampleErrorSink(nullptr); }
    int Count(const std::string& text) const
    {
        // Counts the lines that contain the text, not the occurrences: a line holding it twice
        // still adds one.
        std::lock_guard<std::mutex> lock(g_linesMutex);
        int n = 0;
        for (const auto& l : g_lines)
            n += l.find(text) != std::string::npos;
        return n;
    }
};

bool Ffmpeg(const std::vector<std::string>& args)
{
    // -nostdin keeps ffmpeg from waiting on the terminal, -y lets it overwrite an existing file,
    // and -v error leaves only real errors in the text reported on failure.
    std::vector<std::string> all = {"-hide_banner", "-nostdin", "-v", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    std::string err;
    // ADD_FAILURE marks the test failed but does not stop it, which is why callers wrap this
    // function in ASSERT_TRUE: going on without the input file would only produce misleading
    // follow-up failures.
    if (RunProgram("ffmpeg", all, nullptr, &err) != 0) {
        ADD_FAILURE() << err;
        return false;
    }
    return true;
}

// ffprobe prints one packet size per line. Its exit status is not looked at here; a failed run
// shows up as a list of the wrong length, so the caller has to check the count before indexing.
std::vector<int64_t> PacketSizes(const std::string& path)
{
    std::string out;
    RunProgram("ffprobe", {"-v", "error", "-show_entries", "packet=size", "-of", "csv=p=0", path}, &out, nullptr);
    std::vector<int64_t> sizes;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        // Copes with a last line that has no newline by taking the rest of the text. Empty lines
        // are skipped because std::stoll throws on them. For "812\n" the newline is at 3, 812 is
        // stored, and at becomes 4, the end of the text, which stops the loop.
        std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty())
            sizes.push_back(std::stoll(line));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return sizes;
}

// Uses ffprobe's packet sizes as the independent reference for the reader, then turns to a buffer
// that is too small, inconsistent bitstream fields, and damaged copies of the same file.
TEST(SampleUtils, IvfFramesAsFfprobeSeesThem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string ivf = dir.filePath("vp8.ivf").toStdString();
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-frames:v", "12", "-c:v", "libvpx", "-b:v",
                        "400k", "-f", "ivf", ivf}));
    std::vector<int64_t> expected = PacketSizes(ivf);
    // Has to be a fatal check: expected[0] and expected[1] are used below without another look at
    // the size.
    ASSERT_EQ(expected.size(), 12u);

    CIVFFrameReader reader;
    ASSERT_EQ(reader.Open(ivf.c_str()), MFX_ERR_NONE);
    EXPECT_EQ(reader.FileHeader().width, 160);
    mfxBitstream bs{};
    ASSERT_EQ(AllocBitstreamBuffer(&bs, 1 << 20), MFX_ERR_NONE);
    std::vector<int64_t> sizes;
    for (;;) {
        // Emptying the bitstream before each read makes DataLength afterwards the size of that one
        // frame, which is what gets compared with ffprobe.
        bs.DataLength = 0;
        mfxStatus status = reader.ReadNextFrame(&bs);
        if (status == MFX_ERR_MORE_DATA)
            break;
        ASSERT_EQ(status, MFX_ERR_NONE);
        EXPECT_EQ(bs.DataFlag, MFX_BITSTREAM_COMPLETE_FRAME);
        sizes.push_back(bs.DataLength);
    }
    EXPECT_EQ(sizes, expected);

    // A frame larger than the buffer: -5, and after growing the buffer the same frame whole.
    ASSERT_EQ(reader.Open(ivf.c_str()), MFX_ERR_NONE);
    ASSERT_EQ(AllocBitstreamBuffer(&bs, mfxU32(expected[0] / 2)), MFX_ERR_NONE);
    bs.DataLength = 0;
    EXPECT_EQ(reader.ReadNextFrame(&bs), MFX_ERR_NOT_ENOUGH_BUFFER);
    // The failed read must not have consumed the frame, or the next read would return the second
    // one. Twice the first frame's size is also enough for the second frame, which is read further
    // down without growing again.
    ASSERT_EQ(GrowBitstreamBuffer(&bs, mfxU32(expected[0] * 2)), MFX_ERR_NONE);
    EXPECT_EQ(reader.ReadNextFrame(&bs), MFX_ERR_NONE);
    EXPECT_EQ(int64_t(bs.DataLength), expected[0]);
    bs.DataLength = 0;
    EXPECT_EQ(reader.ReadNextFrame(&bs), MFX_ERR_NONE);
    EXPECT_EQ(int64_t(bs.DataLength), expected[1]);
    // A bitstream whose fields claim more than its buffer cannot wrap the size check.
    mfxBitstream lying = bs;
    // With the offset already at MaxLength and 16 bytes claimed on top, MaxLength - DataOffset -
    // DataLength is -16, which in unsigned 32-bit arithmetic reads as 4294967280 free bytes. The
    // copy shares its Data pointer with bs, so only bs is freed.
    lying.DataOffset = lying.MaxLength;
    lying.DataLength = 16;
    EXPECT_EQ(reader.ReadNextFrame(&lying), MFX_ERR_NOT_ENOUGH_BUFFER);
    FreeBitstreamBuffer(&bs);

    // Damaged files.
    Bytes whole = ReadFile(ivf);
    // firstFrame is compared only in rows whose Open is expected to succeed.
    struct Case {
        const char* name;
        Bytes data;
        mfxStatus open;
        mfxStatus firstFrame;
    };
    Bytes vp9 = whole;
    // An IVF file header is 32 bytes long with the codec's FourCC at offset 8, and each frame has
    // a 12-byte header of its own. The cuts below follow from that: 20 bytes end inside the file
    // header, 32 + 6 inside the first frame header, and 32 + 12 + size - 1 one byte short of the
    // first frame's end.
    std::memcpy(vp9.data() + 8, "VP90", 4);
    const std::vector<Case> cases = {
        {"VP90 is refused", vp9, MFX_ERR_UNSUPPORTED, MFX_ERR_NOT_INITIALIZED},
        {"cut in the file header", Bytes(whole.begin(), whole.begin() + 20), MFX_ERR_MORE_DATA, MFX_ERR_NOT_INITIALIZED},
        {"cut in the frame header", Bytes(whole.begin(), whole.begin() + 32 + 6), MFX_ERR_NONE, MFX_ERR_MORE_DATA},
        {"cut inside the frame", Bytes(whole.begin(), whole.begin() + 32 + 12 + expected[0] - 1), MFX_ERR_NONE, MFX_ERR_MORE_DATA},
    };
    ReportedLines lines;
    for (const Case& c : cases) {
        std::string path = dir.filePath("damaged.ivf").toStdString();
        ASSERT_TRUE(WriteFile(path, c.data));
        // The same path is rewritten for each case, so every case gets a new reader that lives
        // only as long as its loop pass.
        CIVFFrameReader damaged;
        EXPECT_EQ(damaged.Open(path.c_str()), c.open) << c.name;
        mfxBitstream one{};
        ASSERT_EQ(AllocBitstreamBuffer(&one, 1 << 20), MFX_ERR_NONE);
        if (c.open == MFX_ERR_NONE) {
            EXPECT_EQ(damaged.ReadNextFrame(&one), c.firstFrame) << c.name;
        }
        FreeBitstreamBuffer(&one);
    }
    // MFX_ERR_UNSUPPORTED is -3, and only the VP90 row ends in it; the truncated files end in
    // MFX_ERR_MORE_DATA, which is a different code.
    EXPECT_EQ(lines.Count("Return on error: error code -3,\tsample_utils\t"), 1);
}

// Owns the pixels that the plane pointers in s refer to. Moving it keeps those pointers valid,
// since the vector's block moves along, but a copy's pointers would still refer to the original's
// memory.
struct Surface {
    std::vector<mfxU8> memory;
    mfxFrameSurface1 s{};
};

// A surface with room around the picture: the crop window starts at (cropX, cropY).
Surface MakeSurface(mfxU32 fourcc, int w, int h, int cropX, int cropY, int pitch)
{
    Surface out;
    // Eight spare rows lie below the picture. With h 48, cropY 4 and pitch 96 that is 60 rows, or
    // 5760 bytes of luma; the 11520 bytes allocated leave ample room for the 2880 bytes of 4:2:0
    // chroma. The 0xEE fill makes stray writes visible.
    const int height = h + cropY + 8;
    out.memory.assign(size_t(pitch) * height * 2, 0xEE);
    mfxFrameSurface1& s = out.s;
    s.Info.FourCC = fourcc;
    s.Info.Width = mfxU16(w + cropX);
    s.Info.Height = mfxU16(h + cropY);
    s.Info.CropX = mfxU16(cropX);
    s.Info.CropY = mfxU16(cropY);
    s.Info.CropW = mfxU16(w);
    s.Info.CropH = mfxU16(h);
    s.Data.Pitch = mfxU16(pitch);
    s.Data.Y = out.memory.data();
    if (fourcc == MFX_FOURCC_NV12) {
        // Chroma starts after the full luma height, spare rows included, so it is found from the
        // pitch and the allocated rows and not from the picture size.
        s.Data.UV = s.Data.Y + size_t(pitch) * height;
    } else {
        s.Data.U = s.Data.Y + size_t(pitch) * height;
        // Each separate chroma plane has half the pitch and half the rows: at pitch 96 and 60
        // rows, V begins 48 * 30 = 1440 bytes after U.
        s.Data.V = s.Data.U + size_t(pitch / 2) * (height / 2);
    }
    return out;
}

// Reads each file into a surface and writes it out again, so an error in either direction shows up
// as a byte difference against a file made by ffmpeg.
TEST(SampleUtils, YuvFilesThroughSurfacesAreByteExact)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const int w = 64, h = 48, frames = 3;
    const std::string i420 = dir.filePath("in.i420").toStdString();
    const std::string nv12 = dir.filePath("in.nv12").toStdString();
    const std::string nv12AsI420 = dir.filePath("nv12.i420").toStdString();
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", std::to_string(frames),
                        "-pix_fmt", "yuv420p", "-f", "rawvideo", i420}));
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", std::to_string(frames),
                        "-pix_fmt", "nv12", "-f", "rawvideo", nv12}));
    // The writer produces I420 whatever the surface format, so the NV12 input needs a reference in
    // I420. Converting the same NV12 file, instead of rendering the pattern anew, keeps the pixel
    // values identical.
    ASSERT_TRUE(Ffmpeg({"-f", "rawvideo", "-pix_fmt", "nv12", "-s", "64x48", "-i", nv12, "-pix_fmt", "yuv420p", "-f",
                        "rawvideo", nv12AsI420}));

    struct Case {
        const char* name;
        std::string file;
        mfxU32 fileFormat;
        mfxU32 surfaceFormat;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"I420 file through NV12 surfaces", i420, MFX_FOURCC_YV12, MFX_FOURCC_NV12, i420},
        {"I420 file through YV12 surfaces", i420, MFX_FOURCC_YV12, MFX_FOURCC_YV12, i420},
        {"NV12 file through NV12 surfaces", nv12, MFX_FOURCC_NV12, MFX_FOURCC_NV12, nv12AsI420},
    };
    for (const Case& c : cases) {
        const std::string out = dir.filePath("out.yuv").toStdString();
        CSmplYUVReader reader;
        ASSERT_EQ(reader.Open(c.file.c_str(), c.fileFormat), MFX_ERR_NONE) << c.name;
        CSmplYUVWriter writer;
        ASSERT_EQ(writer.Open(out.c_str()), MFX_ERR_NONE) << c.name;
        // A crop window at (6, 4) and a pitch wider than the 64-pixel row put the first luma byte
        // at 4 * 96 + 6 = 390. Code that ignored the crop or took the width for the pitch would
        // fail the comparison.
        Surface surface = MakeSurface(c.surfaceFormat, w, h, 6, 4, 96);
        int loaded = 0;
        for (;;) {
            mfxStatus status = reader.LoadNextFrame(&surface.s);
            if (status == MFX_ERR_MORE_DATA)
                break;
            ASSERT_EQ(status, MFX_ERR_NONE) << c.name;
            ASSERT_EQ(writer.WriteNextFrame(&surface.s), MFX_ERR_NONE) << c.name;
            ++loaded;
        }
        // Closed before the comparison so that output still buffered has reached the file.
        writer.Close();
        EXPECT_EQ(loaded, frames) << c.name;
        EXPECT_TRUE(ReadFile(out) == ReadFile(c.expected)) << c.name;
        // Nothing written outside the crop window's planes: the first row above the window is untouched.
        EXPECT_EQ(surface.memory[0], 0xEE) << c.name;
    }

    // An NV12 file does not fit a YV12 surface; a failed Open leaves the reader closed.
    ReportedLines lines;
    CSmplYUVReader reader;
    ASSERT_EQ(reader.Open(nv12.c_str(), MFX_FOURCC_NV12), MFX_ERR_NONE);
    Surface yv12 = MakeSurface(MFX_FOURCC_YV12, w, h, 0, 0, 64);
    EXPECT_EQ(reader.LoadNextFrame(&yv12.s), MFX_ERR_UNSUPPORTED);
    // The reader still has the NV12 file open here. A refused Open drops that file as well, which
    // the next load shows by returning MFX_ERR_NOT_INITIALIZED.
    EXPECT_EQ(reader.Open(i420.c_str(), MFX_FOURCC_RGB4), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(reader.LoadNextFrame(&yv12.s), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(reader.Open(dir.filePath("missing").toStdString().c_str(), MFX_FOURCC_YV12), MFX_ERR_NULL_PTR);
    EXPECT_EQ(reader.LoadNextFrame(&yv12.s), MFX_ERR_NOT_INITIALIZED);
    // -8 is MFX_ERR_NOT_INITIALIZED: one line for each of the two loads tried after a failed Open.
    EXPECT_EQ(lines.Count("error code -8,"), 2);

    // Multi-view writer: the view number goes before the extension.
    CSmplYUVWriter views;
    // Set before Open, which in this mode creates one file per view. The surface's ViewId then
    // picks the file for each frame.
    views.m_bIsMultiView = true;
    const std::string pattern = dir.filePath("views.yuv").toStdString();
    ASSERT_EQ(views.Open(pattern.c_str(), 2), MFX_ERR_NONE);
    Surface view1 = MakeSurface(MFX_FOURCC_NV12, w, h, 0, 0, 64);
    view1.s.Info.FrameId.ViewId = 1;
    EXPECT_EQ(views.WriteNextFrame(&view1.s), MFX_ERR_NONE);
    views.Close();
    // One 4:2:0 frame is 64 * 48 * 3 / 2 = 4608 bytes. It carries ViewId 1, so it must land in
    // views_1 and leave nothing in views_0.
    EXPECT_EQ(ReadFile(dir.filePath("views_1.yuv").toStdString()).size(), size_t(w * h * 3 / 2));
    EXPECT_TRUE(ReadFile(dir.filePath("views_0.yuv").toStdString()).empty());
}

TEST(SampleUtils, BitstreamWriters)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ReportedLines lines;
    Bytes frame(1 << 20);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = mfxU8(i * 7);
    // This bitstream borrows the vector's memory, so it must not be passed to FreeBitstreamBuffer.
    mfxBitstream bs{};
    bs.Data = frame.data();
    bs.MaxLength = mfxU32(frame.size());

    // The main file on a full disk: the duplicate gets the frame, the failure is returned.
    CSmplBitstreamDuplicateWriter full;
    const std::string duplicate = dir.filePath("dup.h264").toStdString();
    ASSERT_EQ(full.OpenDuplicate(duplicate.c_str()), MFX_ERR_NONE);
    // On Linux /dev/full opens normally and fails writes with "no space left", so the error comes
    // from WriteNextFrame and not from Open.
    ASSERT_EQ(full.Open("/dev/full"), MFX_ERR_NONE);
    bs.DataLength = mfxU32(frame.size());
    EXPECT_EQ(full.WriteNextFrame(&bs), MFX_ERR_UNDEFINED_BEHAVIOR);
    full.Close();
    EXPECT_TRUE(ReadFile(duplicate) == frame);
    EXPECT_EQ(lines.Count("Return on error: error code -16,\tsample_utils\t"), 1);

    // Two writers sharing one duplicate file; the frame counter prints at 1, 100 and 200.
    CSmplBitstreamDuplicateWriter first, second;
    ASSERT_EQ(first.OpenDuplicate(duplicate.c_str()), MFX_ERR_NONE);
    EXPECT_EQ(second.ShareDuplicate(&first), MFX_ERR_NONE);
    ASSERT_EQ(first.Open(dir.filePath("a.h264").toStdString().c_str()), MFX_ERR_NONE);
    ASSERT_EQ(second.Open(dir.filePath("b.h264").toStdString().c_str()), MFX_ERR_NONE);
    // Even frames go to first and odd ones to second, 100 each. A successful write sets DataLength
    // to 0, so it has to be set again on every pass; the moving offset gives successive frames
    // different bytes.
    for (int i = 0; i < 200; ++i) {
        bs.DataOffset = mfxU32(i);
        bs.DataLength = 10;
        ASSERT_EQ((i % 2 ? second : first).WriteNextFrame(&bs), MFX_ERR_NONE);
        EXPECT_EQ(bs.DataLength, 0u);
    }
    EXPECT_EQ(first.FramesWritten() + second.FramesWritten(), 200u);
    // The writer that opened the duplicate lets go first; the other still writes into it.
    first.Close();
    bs.DataLength = 10;
    EXPECT_EQ(second.WriteNextFrame(&bs), MFX_ERR_NONE);
    second.Close();
    // 200 frames plus the one written after first was closed make 201 * 10 = 2010 bytes in the
    // shared file, while a.h264 holds only first's 100 frames, 1000 bytes.
    EXPECT_EQ(ReadFile(duplicate).size(), 2010u);
    EXPECT_EQ(ReadFile(dir.filePath("a.h264").toStdString()).size(), 1000u);
    // Each writer counts its own frames, so both report 1 and 100 and neither gets to 200. The
    // trailing \r in the search text keeps "Frame number: 1" from also matching the line for 100.
    EXPECT_EQ(lines.Count("Frame number: 1\r"), 2);
    EXPECT_EQ(lines.Count("Frame number: 100\r"), 2);

    CSmplBitstreamWriter closed;
    EXPECT_EQ(closed.WriteNextFrame(&bs), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(closed.Open(""), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(closed.Open(nullptr), MFX_ERR_NULL_PTR);
    CSmplBitstreamDuplicateWriter lonely;
    // second has been closed by now, so it has no duplicate file left to share.
    EXPECT_EQ(lonely.ShareDuplicate(&second), MFX_ERR_NOT_INITIALIZED);
}

TEST(SampleUtils, ErrorLinesGoToTheProgramLog)
{
    tstest::LogCapture log;
    RouteQuickSyncErrorsToLog();
    CSmplBitstreamReader reader;
    EXPECT_EQ(reader.Open(""), MFX_ERR_NOT_INITIALIZED);
    // The sink outlives this test unless it is taken out. What has been logged so far stays in the
    // capture, so the count can follow afterwards.
    SetSampleErrorSink(nullptr);
    EXPECT_EQ(log.Count("Return on error: error code -8,\tsample_utils\t", google::GLOG_ERROR), 1) << log.All();
}

TEST(SampleUtils, FreeFunctions)
{
    struct Rate {
        double rate;
        mfxU32 n, d;
    };
    // 29.97 and 59.94 map to the exact NTSC fractions over 1001. 12.5 matches no such entry and
    // comes out as the rate times 10000 over 10000, unreduced. A rate of 0 still gets the
    // denominator 1, so dividing by it is possible.
    for (const Rate& r : std::vector<Rate>{{29.97, 30000, 1001}, {25, 25, 1}, {12.5, 125000, 10000}, {59.94, 60000, 1001}, {0, 0, 1}}) {
        mfxU32 n = 0, d = 0;
        EXPECT_EQ(FrameRateToRational(r.rate, &n, &d), MFX_ERR_NONE);
        EXPECT_EQ(n, r.n) << r.rate;
        EXPECT_EQ(d, r.d) << r.rate;
    }
    EXPECT_EQ(FrameRateToRational(25, nullptr, nullptr), MFX_ERR_NULL_PTR);
    EXPECT_DOUBLE_EQ(FrameRateFromRational(30000, 1001), 30000.0 / 1001);
    EXPECT_EQ(FrameRateFromRational(0, 1), 0);

    struct Bitrate {
        mfxU32 codec;
        mfxU16 tu, w, h;
        double fps;
        mfxU16 expected;
    };
    // For 1280x720 at 30, tu 4 gives 3231, one and a half times the 2154 of tu 7. A zero dimension
    // gives 0, and the last row stops at 65535, the largest value an mfxU16 can hold.
    for (const Bitrate& b : std::vector<Bitrate>{{MFX_CODEC_AVC, 4, 1280, 720, 30, 3231},
                                                 {MFX_CODEC_AVC, 1, 1920, 1080, 30, 5009},
                                                 {MFX_CODEC_AVC, 7, 1280, 720, 30, 2154},
                                                 {MFX_CODEC_AVC, 4, 0, 720, 30, 0},
                                                 {MFX_CODEC_MPEG2, 1, 720, 576, 25, 10000},
                                                 {MFX_CODEC_MPEG2, 1, 3840, 2160, 60, 65535}})
        EXPECT_EQ(DefaultBitrate(b.codec, b.tu, b.w, b.h, b.fps), b.expected) << b.w << "x" << b.h << " tu " << b.tu;

    struct Aspect {
        mfxU32 dw, dh, fw, fh;
        mfxU16 pw, ph;
    };
    // The pixel ratio is the display ratio divided by the frame ratio. 720x576 reduces to 5:4, so
    // 4:3 gives 4*4 : 3*5 = 16:15. For 16:9 at 1920x1080 the products are 144:144 and stay
    // unreduced. Other ratios are expressed in thousandths: 2:1 at 720x576 is 1.6, or 1600:1000,
    // unless the pixels are square, which gives 1:1.
    for (const Aspect& a : std::vector<Aspect>{{4, 3, 720, 576, 16, 15}, {16, 9, 1920, 1080, 144, 144},
                                               {1, 1, 640, 480, 750, 1000}, {3, 2, 720, 480, 1, 1}, {5, 4, 720, 576, 1, 1},
                                               {2, 1, 720, 576, 1600, 1000}}) {
        mfxU16 pw = 0, ph = 0;
        EXPECT_EQ(DarToPar(a.dw, a.dh, a.fw, a.fh, &pw, &ph), MFX_ERR_NONE);
        EXPECT_EQ(pw, a.pw) << a.dw << ":" << a.dh;
        EXPECT_EQ(ph, a.ph) << a.dw << ":" << a.dh;
    }
    {
        ReportedLines lines;
        mfxU16 pw, ph;
        // A frame width of 0 has no ratio, so an error is expected and pw and ph are not looked
        // at.
        EXPECT_EQ(DarToPar(4, 3, 0, 576, &pw, &ph), MFX_ERR_UNDEFINED_BEHAVIOR);
        EXPECT_EQ(lines.Count("error code -16,"), 1);
    }
    EXPECT_EQ(Gcd(720, 576), 144u);
    EXPECT_EQ(Gcd(0, 9), 9u);

    // mfxVersion lists Minor before Major, so {{3, 1}} is version 1.3 and {{7, 2}} is 2.7.
    mfxVersion v13{{3, 1}}, v17{{7, 1}}, v27{{7, 2}};
    EXPECT_TRUE(ApiVersionSupports(v13, ENABLE_MVC));
    EXPECT_FALSE(ApiVersionSupports(v13, ENABLE_JPEG));
    EXPECT_TRUE(ApiVersionSupports(v17, ENABLE_LOOK_AHEAD));
    EXPECT_FALSE(ApiVersionSupports(v17, ENABLE_HEVC_PLUGIN));
    EXPECT_FALSE(ApiVersionSupports(v27, 0));
    EXPECT_FALSE(ApiVersionSupports(v17, 99));
    // Packs both parts into one number for comparison: version 1.4 becomes 104. With no feature
    // requested the answer is 1.1.
    auto minor = [](mfxVersion v) { return v.Major * 100 + v.Minor; };
    EXPECT_EQ(minor(MinApiVersion(false, false, false, false, false, false, false, false, false, false)), 101);
    EXPECT_EQ(minor(MinApiVersion(true, false, false, false, false, false, true, false, false, false)), 104);
    EXPECT_EQ(minor(MinApiVersion(false, true, false, false, false, false, true, false, false, false)), 106);
    EXPECT_EQ(minor(MinApiVersion(true, false, false, false, false, false, false, true, false, true)), 108);

    mfxU32 fourcc = 1;
    EXPECT_EQ(CodecFromName("h264", &fourcc), MFX_ERR_NONE);
    EXPECT_EQ(fourcc, mfxU32(MFX_CODEC_AVC));
    // Names are case-sensitive, and a failed lookup sets the output to 0 instead of leaving the
    // AVC code from the call above in it.
    EXPECT_EQ(CodecFromName("H264", &fourcc), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(fourcc, 0u);
    EXPECT_EQ(CodecFromName("capture", &fourcc), MFX_ERR_NONE);
    EXPECT_EQ(FourccToString(fourcc), "CAPT");
    EXPECT_TRUE(IsCodecOfAllEight(fourcc));
    EXPECT_FALSE(IsCodecWithoutVc1OrCapture(fourcc));
    EXPECT_TRUE(IsCodecWithoutMvcOrJpeg(fourcc));
    EXPECT_EQ(CodecFromName("jpeg", &fourcc), MFX_ERR_NONE);
    EXPECT_FALSE(IsCodecWithoutMvcOrJpeg(fourcc));
    EXPECT_FALSE(IsCodecOfAllEight(MFX_CODEC_VP9));
    EXPECT_EQ(TargetUsageFromName("quality"), 1);
    EXPECT_EQ(TargetUsageFromName("speed"), 7);
    EXPECT_EQ(TargetUsageFromName("fast"), 4);
    EXPECT_STREQ(TargetUsageName(4), "balanced");
    EXPECT_STREQ(TargetUsageName(3), "unsupported");
    EXPECT_STREQ(ColorFormatName(MFX_FOURCC_YV12), "YUV420");
    EXPECT_STREQ(ColorFormatName(MFX_FOURCC_RGB4), "unsupported");
    EXPECT_EQ(FileNameFromPath("C:\\video\\in.yuv"), "in.yuv");
    EXPECT_EQ(FileNameFromPath("/tmp/a/b.h264"), "b.h264");
    EXPECT_EQ(FileNameFromPath("plain"), "plain");
    EXPECT_EQ(MultiViewFileName("out.yuv", 0), "out_0.yuv");
    // The dot belongs to the directory, so the name has no extension and the number goes at the
    // end. The same holds for the leading dot of a hidden file in the next case.
    EXPECT_EQ(MultiViewFileName("dir.d/out", 1), "dir.d/out_1");
    EXPECT_EQ(MultiViewFileName("/tmp/.hidden", 2), "/tmp/.hidden_2");

    PiecewiseLinear line;
    EXPECT_EQ(line.At(5), 0);
    line.AddPair(0, 0);
    line.AddPair(10, 100);
    line.AddPair(10, 7);  // an x already present is ignored
    for (int i = 2; i < 25; ++i)
        line.AddPair(10.0 * i, 100.0 * i);  // past the first 20 points
    // Two points, then 23 from the loop (i from 2 to 24); the repeated x of 10 is not counted. Had
    // its y of 7 replaced 100, At(5) would be 3.5 and not 50.
    EXPECT_EQ(line.Count(), 25u);
    EXPECT_DOUBLE_EQ(line.At(5), 50);
    // Outside the points the line continues with the slope of the end segment, here 10 per unit:
    // -10 gives -100, and 300, beyond the last point at 240, gives 3000.
    EXPECT_DOUBLE_EQ(line.At(-10), -100);
    EXPECT_DOUBLE_EQ(line.At(300), 3000);

    mfxBitstream bs{};
    EXPECT_EQ(AllocBitstreamBuffer(nullptr, 8), MFX_ERR_NULL_PTR);
    EXPECT_EQ(AllocBitstreamBuffer(&bs, 0), MFX_ERR_NOT_INITIALIZED);
    ASSERT_EQ(AllocBitstreamBuffer(&bs, 8), MFX_ERR_NONE);
    std::memcpy(bs.Data, "abcdefgh", 8);
    // Leaves "fgh" as the pending data behind five consumed bytes, to show what growing keeps.
    bs.DataOffset = 5;
    bs.DataLength = 3;
    // Growing demands a larger size; the current one is refused. A successful grow moves the
    // pending bytes to the front, so the offset returns to 0 and the consumed "abcde" is dropped.
    EXPECT_EQ(GrowBitstreamBuffer(&bs, 8), MFX_ERR_UNSUPPORTED);
    ASSERT_EQ(GrowBitstreamBuffer(&bs, 16), MFX_ERR_NONE);
    EXPECT_EQ(bs.DataOffset, 0u);
    EXPECT_EQ(bs.MaxLength, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bs.Data), 3), "fgh");
    mfxBitstream small{};
    ASSERT_EQ(AllocBitstreamBuffer(&small, 2), MFX_ERR_NONE);
    EXPECT_EQ(CopyBitstream(&small, &bs), MFX_ERR_NOT_ENOUGH_BUFFER);
    mfxBitstream copy{};
    // Four bytes suffice although the source buffer has 16, because only the three pending bytes
    // count. The two-byte buffer above is one short.
    ASSERT_EQ(AllocBitstreamBuffer(&copy, 4), MFX_ERR_NONE);
    bs.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
    EXPECT_EQ(CopyBitstream(&copy, &bs), MFX_ERR_NONE);
    EXPECT_EQ(copy.DataLength, 3u);
    EXPECT_EQ(copy.DataFlag, MFX_BITSTREAM_COMPLETE_FRAME);
    EXPECT_EQ(CopyBitstream(nullptr, &bs), MFX_ERR_NULL_PTR);
    FreeBitstreamBuffer(&bs);
    EXPECT_EQ(bs.Data, nullptr);
    FreeBitstreamBuffer(&small);
    FreeBitstreamBuffer(&copy);
    FreeBitstreamBuffer(nullptr);

    mfxFrameSurface1 pool[5] = {};
    for (auto& s : pool)
        s.Data.Locked = 1;
    EXPECT_EQ(FindFreeSurface(pool, 5), MSDK_INVALID_SURF_IDX);
    pool[3].Data.Locked = 0;
    EXPECT_EQ(FindFreeSurface(pool, 5), 3);
    // A step of 2 visits only indices 0, 2 and 4, so the free surface at 3 is passed over until 4
    // is free as well.
    EXPECT_EQ(FindFreeSurfaceStep(pool, 5, 2), MSDK_INVALID_SURF_IDX);
    pool[4].Data.Locked = 0;
    EXPECT_EQ(FindFreeSurfaceStep(pool, 5, 2), 4);
    EXPECT_EQ(WaitFreeSurface(pool, 5), 3);
    EXPECT_EQ(FindFreeSurface(nullptr, 5), MSDK_INVALID_SURF_IDX);

    mfxExtBuffer a{MFX_EXTBUFF_CODING_OPTION, sizeof(mfxExtBuffer)}, b{MFX_EXTBUFF_CODING_OPTION2, sizeof(mfxExtBuffer)};
    // The null entry has to be skipped, not dereferenced. With a count of 2 the search ends before
    // index 2, so b is not found.
    mfxExtBuffer* list[3] = {nullptr, &a, &b};
    EXPECT_EQ(FindExtBuffer(list, 3, MFX_EXTBUFF_CODING_OPTION2), &b);
    EXPECT_EQ(FindExtBuffer(list, 2, MFX_EXTBUFF_CODING_OPTION2), nullptr);

    mfxVideoParam vpp{};
    vpp.vpp.In.CropW = 1920;
    vpp.vpp.In.CropH = 1080;
    vpp.vpp.In.AspectRatioW = vpp.vpp.In.AspectRatioH = 1;
    vpp.vpp.Out = vpp.vpp.In;
    vpp.vpp.Out.CropW = 1440;
    // Keeping 16:9 at a width of 1440 needs 810 rows, which is rounded down to 808; the remaining
    // 272 rows are split into 136 above and below.
    AdjustVppCropForAspect(&vpp);
    EXPECT_EQ(vpp.vpp.Out.CropY, 136);
    EXPECT_EQ(vpp.vpp.Out.CropH, 808);
    // Starts again from the input, because the previous call changed the output crop. In a
    // 1440x540 window the height limits the picture: 540 rows need 960 columns, leaving (1440 -
    // 960) / 2 = 240 on each side.
    vpp.vpp.Out = vpp.vpp.In;
    vpp.vpp.Out.CropW = 1440;
    vpp.vpp.Out.CropH = 540;
    AdjustVppCropForAspect(&vpp);
    EXPECT_EQ(vpp.vpp.Out.CropX, 240);
    EXPECT_EQ(vpp.vpp.Out.CropW, 960);

    Bytes jpeg = {0x00, 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'A', 'V', 'I', '1', 0x01, 0xFF, 0xD9};
    mfxBitstream j{};
    // j points straight into the vector, so the later edits to jpeg are seen without setting the
    // bitstream up again.
    j.Data = jpeg.data();
    j.DataLength = j.MaxLength = mfxU32(jpeg.size());
    EXPECT_TRUE(HasJpegStart(&j));
    EXPECT_TRUE(HasJpegEnd(&j));
    EXPECT_EQ(JpegPicStructFromAvi1(&j), MFX_ERR_NONE);
    EXPECT_EQ(j.PicStruct, MFX_PICSTRUCT_FIELD_TFF);
    jpeg[4] = 0xE1;
    EXPECT_EQ(JpegPicStructFromAvi1(&j), MFX_ERR_NONE);
    // Without the segment it looks for, the function resets PicStruct to 0, so the field order
    // found by the previous call does not linger.
    EXPECT_EQ(j.PicStruct, 0);
    // The data now ends before the letters "AVI1" at index 7, so the answer is to ask for more
    // data and not that the segment is absent.
    j.DataLength = 6;
    jpeg[4] = 0xE0;
    EXPECT_EQ(JpegPicStructFromAvi1(&j), MFX_ERR_MORE_DATA);
    j.DataLength = 1;
    EXPECT_EQ(JpegPicStructFromAvi1(&j), MFX_ERR_MORE_DATA);
    EXPECT_FALSE(HasJpegStart(&j));

    EXPECT_EQ(GetTraceLevel(), 3u);
    EXPECT_FALSE(IsTraceLevelEnabled(4));
    SetTraceLevel(4);
    EXPECT_TRUE(IsTraceLevelEnabled(4));
    // The trace level is global state. Putting 3 back keeps the check of the starting level above
    // valid when the tests are repeated in one process.
    SetTraceLevel(3);
    std::ostringstream names;
    // Six levels are asked for and five names come out, so a level without a name writes nothing
    // to the stream.
    for (mfxU32 level = 0; level < 6; ++level)
        TraceLevelName(names, level);
    EXPECT_EQ(names.str(), "CRITICALERRORWARNINGINFODEBUG");
}

TEST(SampleUtils, JpegFrameReadAcrossReads)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Both markers lie well inside the file, at 30 and 70, with filler on either side. The
    // 128-byte buffer holds all 100 bytes, so no growing is needed.
    Bytes file(100, 0x11);
    file[30] = 0xFF;
    file[31] = 0xD8;
    file[70] = 0xFF;
    file[71] = 0xD9;
    const std::string path = dir.filePath("x.jpg").toStdString();
    ASSERT_TRUE(WriteFile(path, file));
    CSmplBitstreamReader reader;
    ASSERT_EQ(reader.Open(path.c_str()), MFX_ERR_NONE);
    mfxBitstream bs{};
    ASSERT_EQ(AllocBitstreamBuffer(&bs, 128), MFX_ERR_NONE);
    // Reads grow the pending data until both markers are in it.
    EXPECT_EQ(ReadJpegFrame(&reader, &bs), MFX_ERR_NONE);
    EXPECT_TRUE(HasJpegStart(&bs) && HasJpegEnd(&bs));
    EXPECT_EQ(bs.DataFlag, MFX_BITSTREAM_COMPLETE_FRAME);
    EXPECT_EQ(ReadJpegFrame(&reader, &bs), MFX_ERR_NONE);  // nothing to read: both already there
    // Returns to the start of the file: the next read delivers all 100 bytes again, and the one
    // after it finds the end and returns MFX_ERR_MORE_DATA.
    reader.Rewind();
    bs.DataLength = 0;
    EXPECT_EQ(reader.ReadNextFrame(&bs), MFX_ERR_NONE);
    EXPECT_EQ(bs.DataLength, 100u);
    bs.DataLength = 0;
    EXPECT_EQ(reader.ReadNextFrame(&bs), MFX_ERR_MORE_DATA);
    FreeBitstreamBuffer(&bs);
}

}  // namespace
