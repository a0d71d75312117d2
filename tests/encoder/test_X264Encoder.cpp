/*
 * Encodes synthetic pictures with X264Encoder and checks the result from outside the encoder.
 * Encode collects packets into a Stream; EncoderOption reads the settings x264 embeds in it, and
 * TraceHeaders has ffmpeg parse the same bytes from a temporary file. The tests compare both views
 * with the parameters given to Init, then cover log routing, key frame placement and refused
 * parameters. ffmpeg has to be runnable for the tests that trace headers.
 */
#include "EncoderTestUtil.h"
#include "LogCapture.h"
#include "X264Encoder.h"

#include "TestSupport.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// NAL unit types of one Annex B access unit, in order.
std::vector<int> NalTypes(const uint8_t* data, int size)
{
    std::vector<int> types;
    // The bound keeps the header byte after the start code in range. A four-byte start code
    // matches from its second zero: 00 00 00 01 67 matches at i = 1, and 0x67 & 0x1F gives 7, an
    // SPS.
    for (int i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            types.push_back(data[i + 3] & 0x1F);
            i += 3;
        }
    }
    return types;
}

// The three per-packet vectors grow together, so index i means the same packet in each; bytes is
// the packets joined into one playable stream.
struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<bool> keyFlags;
    std::vector<std::vector<int>> nalTypes;
    std::vector<int64_t> pts;
};

// Encodes a moving gradient until `packets` packets came out (x264 holds back its look-ahead).
Stream Encode(X264Encoder& encoder, int width, int height, int packets, int64_t ptsStep)
{
    Stream stream;
    // Chroma planes are half size, rounded up so that an odd width or height keeps its last column
    // or row.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    std::vector<uint8_t> y(width * height), u(cw * ch, 128), v(cw * ch, 128);
    // The 120 extra pictures leave room for the look-ahead and also end the loop if the encoder
    // never delivers. The stream can then be shorter than asked, so callers check its size.
    for (int n = 0; n < packets + 120 && static_cast<int>(stream.pts.size()) < packets; ++n) {
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c)
                y[r * width + c] = static_cast<uint8_t>(16 + ((c + r + 3 * n) % 200));
        VideoPicture picture;
        picture.pPlanes[0] = y.data();
        picture.pPlanes[1] = u.data();
        picture.pPlanes[2] = v.data();
        picture.iStrides[0] = width;
        picture.iStrides[1] = cw;
        picture.iStrides[2] = cw;
        picture.llPts = n * ptsStep;
        EncodedVideoPacket packet;
        // No packet for this picture; n still advances, so later pictures keep their place on the
        // pts line.
        if (encoder.Encode(picture, packet) != 0)
            continue;
        stream.bytes.insert(stream.bytes.end(), packet.pData.get(), packet.pData.get() + packet.iSize);
        stream.keyFlags.push_back(packet.bKeyFrame);
        stream.nalTypes.push_back(NalTypes(packet.pData.get(), packet.iSize));
        stream.pts.push_back(packet.llPts);
    }
    return stream;
}

// Last value of each syntax element in ffmpeg's trace_headers output, plus every slice_type.
struct Trace {
    // A repeated element overwrites the earlier value, so this suits fields that stay the same
    // through the stream; slice types vary and are kept in full.
    std::map<QString, int> last;
    std::vector<int> sliceTypes;
};

Trace TraceHeaders(const QString& path)
{
    Trace trace;
    const enctest::ProcessResult r =
        enctest::Run("ffmpeg", {"-hide_banner", "-f", "h264", "-i", path, "-c", "copy", "-bsf:v", "trace_headers",
                                "-f", "null", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Takes the name and the decimal value around the bit string: "slice_type 00110 = 5" gives
    // slice_type and 5. Names with an index in brackets do not match.
    static const QRegularExpression line(R"(\s(\w+)\s+[01]+ = (-?\d+)\s*$)");
    for (const QString& text : QString::fromUtf8(r.err).split('\n')) {
        const auto m = line.match(text);
        if (!m.hasMatch())
            continue;
        const int value = m.captured(2).toInt();
        trace.last[m.captured(1)] = value;
        if (m.captured(1) == "slice_type")
            trace.sliceTypes.push_back(value);
    }
    return trace;
}

// Value of one option in the settings text x264 writes into its first SEI.
QString EncoderOption(const std::vector<uint8_t>& bytes, const std::string& name)
{
    const std::string text(bytes.begin(), bytes.end());
    // The leading space and the "=" force a whole-name match, so "keyint" does not stop at
    // "keyint_min=". An absent option returns a null string, which fails the comparisons with
    // expected text.
    const std::string key = " " + name + "=";
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return QString();
    const size_t end = text.find(' ', at + key.size());
    return QString::fromStdString(text.substr(at + key.size(), end - at - key.size()));
}

struct ParamCase {
    int width, height, fps, bitRate, keyIntervalMs;
    int expectKbps, expectKeyint;
    bool constantBitRate = false;
};

TEST(X264Encoder, ParameterTableOnRealOutput)
{
    // The expected rate is bitRate / 1024 with a floor of 10: 1228800 gives 1200, while 5000 would
    // give 4 and becomes 10. The expected key interval is fps x ms / 1000 in pictures: 25 x 2000 /
    // 1000 = 50.
    const ParamCase cases[] = {
        {320, 240, 25, 1228800, 2000, 1200, 50},
        {160, 120, 15, 5000, 5000, 10, 75},
        {640, 360, 10, 819200, 1000, 800, 10},
        {1280, 720, 25, 1228800, 2000, 1200, 50},
        // 60 x (2^31 - 1) does not fit 32 bits.
        {160, 120, 60, 5000, 2147483647, 10, 128849018},
        // Constant bit rate: the same average and VBV, filler data on top.
        {320, 240, 15, 512000, 2000, 500, 30, true},
    };
    QTemporaryDir dir;
    for (const ParamCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.fps << " fps " << c.bitRate
                                        << " bit/s key " << c.keyIntervalMs << " ms");
        X264Encoder encoder;
        encoder.SetConstantBitRate(c.constantBitRate);
        ASSERT_TRUE(encoder.Init(c.width, c.height, c.fps, c.bitRate, c.keyIntervalMs, "high", false));
        const Stream stream = Encode(encoder, c.width, c.height, 3, 1000 / c.fps);
        // The options are read from the SEI in the first packet, so without a packet there is
        // nothing to compare.
        ASSERT_FALSE(stream.pts.empty());
        EXPECT_EQ(EncoderOption(stream.bytes, "bitrate"), QString::number(c.expectKbps));
        EXPECT_EQ(EncoderOption(stream.bytes, "vbv_maxrate"), QString::number(c.expectKbps));
        // A buffer in kbit equal to the rate in kbit/s holds one second of video.
        EXPECT_EQ(EncoderOption(stream.bytes, "vbv_bufsize"), QString::number(c.expectKbps));
        EXPECT_EQ(EncoderOption(stream.bytes, "keyint"), QString::number(c.expectKeyint));
        EXPECT_EQ(EncoderOption(stream.bytes, "bframes"), "0");
        EXPECT_EQ(EncoderOption(stream.bytes, "filler"), c.constantBitRate ? "1" : "0");
        EXPECT_EQ(EncoderOption(stream.bytes, "scenecut"), "0") << "key frames only at the interval";

        const QString path = dir.filePath(QString("p%1x%2.h264").arg(c.width).arg(c.height));
        ASSERT_TRUE(enctest::WriteFile(path, stream.bytes));
        const Trace trace = TraceHeaders(path);
        // at() throws if ffmpeg printed no such element, so a missing header field fails the test
        // instead of reading as 0.
        EXPECT_EQ(trace.last.at("profile_idc"), 100) << "High";
        EXPECT_EQ(trace.last.at("level_idc"), 41);
        EXPECT_EQ(trace.last.at("video_full_range_flag"), 0);
        EXPECT_EQ(trace.last.at("colour_primaries"), 1);
        EXPECT_EQ(trace.last.at("transfer_characteristics"), 13);
        EXPECT_EQ(trace.last.at("matrix_coefficients"), 6) << "the libyuv conversion is BT.601 at every size";
        EXPECT_EQ(trace.last.at("max_num_reorder_frames"), 0);
        // The width is stored in 16-pixel macroblocks, rounded up, less one: 320 gives 20
        // macroblocks and a field of 19.
        EXPECT_EQ(trace.last.at("pic_width_in_mbs_minus1"), (c.width + 15) / 16 - 1);
    }
}

// x264's own warnings (here: a rate over what level 4.1 allows) go to the log, not to stderr.
TEST(X264Encoder, LibraryWarningsGoToTheLog)
{
    tstest::LogCapture log;
    X264Encoder encoder;
    // 200 << 20 is 209715200 bit/s, and divided by 1024 that is the 204800 in the expected
    // message. No picture is encoded, so the warning has to come from Init.
    ASSERT_TRUE(encoder.Init(1280, 720, 25, 200 << 20, 2000, "high", false));
    EXPECT_EQ(log.Count("x264: VBV bitrate (204800) > level limit", google::GLOG_WARNING), 1) << log.All();
}

TEST(X264Encoder, ParameterSetsBeforeEveryIdrAndKeyFlagOnlyOnIdr)
{
    X264Encoder encoder;
    // 10 fps with a 1000 ms interval makes a key frame due every 10 pictures; 32 packets therefore
    // hold IDRs at 0, 10, 20 and 30.
    ASSERT_TRUE(encoder.Init(176, 144, 10, 256000, 1000, "high", false));
    const Stream stream = Encode(encoder, 176, 144, 32, 100);
    ASSERT_EQ(stream.pts.size(), 32u);
    int idrCount = 0;
    for (size_t i = 0; i < stream.pts.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "packet " << i);
        const std::vector<int>& types = stream.nalTypes[i];
        const bool hasIdr = std::find(types.begin(), types.end(), 5) != types.end();
        EXPECT_EQ(stream.keyFlags[i], hasIdr);
        EXPECT_EQ(stream.pts[i], static_cast<int64_t>(i) * 100) << "no reordering: pts in input order";
        if (hasIdr) {
            ++idrCount;
            const auto sps = std::find(types.begin(), types.end(), 7);
            const auto pps = std::find(types.begin(), types.end(), 8);
            const auto idr = std::find(types.begin(), types.end(), 5);
            // A missing SPS or PPS leaves its iterator at end(), which makes one of the two
            // comparisons false, so absence fails as well as wrong order.
            EXPECT_TRUE(sps < pps && pps < idr) << "SPS, PPS, then the IDR slice";
            EXPECT_EQ(i % 10, 0u) << "key interval of 10 pictures";
        }
    }
    EXPECT_EQ(idrCount, 4);

    QTemporaryDir dir;
    const QString path = dir.filePath("gop.h264");
    ASSERT_TRUE(enctest::WriteFile(path, stream.bytes));
    const Trace trace = TraceHeaders(path);
    // One slice type per packet: a picture split into several slices would raise the count.
    ASSERT_EQ(trace.sliceTypes.size(), 32u);
    // H.264 slice types 5 to 9 repeat 0 to 4 for pictures whose slices are all of one type, so the
    // remainder maps 0 and 5 to P, 2 and 7 to I.
    for (int type : trace.sliceTypes)
        EXPECT_TRUE(type % 5 == 0 || type % 5 == 2) << "P or I slices only, got " << type;
}

TEST(X264Encoder, RefusedParametersAndClosedUse)
{
    // Each row spoils one parameter and keeps the others usable, so a refusal can be traced to
    // that value.
    struct Bad {
        int width, height, fps;
        const char* profile;
    } const cases[] = {{0, 240, 25, "high"}, {320, 0, 25, "high"}, {320, 240, 25, "ultra"}, {320, 240, 0, "high"}};
    for (const Bad& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.profile);
        X264Encoder encoder;
        EXPECT_FALSE(encoder.Init(c.width, c.height, c.fps, 500000, 2000, c.profile, false));
        EXPECT_FALSE(encoder.IsOpen());
        VideoPicture picture;
        EncodedVideoPacket packet;
        // An arbitrary mark that shows whether the refused Encode wrote to the packet.
        packet.iSize = 7;
        EXPECT_EQ(encoder.Encode(picture, packet), -1);
        EXPECT_EQ(packet.iSize, 7) << "a failed encode leaves the packet alone";
        // Close must accept an encoder that never opened, and a second call after the first.
        encoder.Close();
        encoder.Close();
    }
}

}  // namespace
