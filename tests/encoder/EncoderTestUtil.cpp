/*
 * Builds raw picture and sound frames, runs command line programs and polls for conditions.
 * Pictures pass through one template that asks a colour function for each upright pixel and stores
 * the rows bottom-up, while sound goes from MakeTone's bytes into a frame through MakeSoundFrame.
 * The decoded side comes back through Run, which hands over ffmpeg's standard output for
 * DecodeFirstPictureRgb to check. Failures show up as an exit code of -1, false or an empty
 * vector, not as exceptions.
 */
#include "EncoderTestUtil.h"

#include <QFile>
#include <QProcess>
#include <QThread>

#include <chrono>
#include <cmath>
#include <cstring>

namespace enctest {

// A program that does not start or runs too long gives the default result, exit code -1 with empty
// output. A crash also gives -1, but then out and err hold what was written before it. Starting
// has its own limit, so a call can take longer than timeoutMs.
ProcessResult Run(const QString& program, const QStringList& args, int timeoutMs)
{
    ProcessResult result;
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted(tstest::kProcessWaitMs))
        return result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Waits for the killed child to be gone before the QProcess is destroyed.
        process.waitForFinished(5000);
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

bool WriteFile(const QString& path, const std::vector<uint8_t>& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A short write counts as failure, since the byte count must match exactly.
    return file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) ==
           static_cast<qint64>(bytes.size());
}

namespace {

// A bottom-up BGRA picture whose pixel at (x, y) of the upright picture is colourAt(x, y).
template <typename ColourAt>
std::shared_ptr<FrameHolder> MakePicture(int width, int height, int64_t timestamp, ColourAt colourAt)
{
    auto frame = CreateFrameHolder();
    // The byte count is an int, so width * height * 4 must fit in 32 bits.
    const int32_t length = width * height * 4;
    uint8_t* data = new uint8_t[length];
    for (int row = 0; row < height; ++row) {
        // With height 4, memory row 0 takes upright row 3 and memory row 3 takes upright row 0.
        const int uprightRow = height - 1 - row;  // memory rows run bottom-up
        uint8_t* line = data + static_cast<size_t>(row) * width * 4;
        for (int x = 0; x < width; ++x) {
            const Rgb colour = colourAt(x, uprightRow);
            line[x * 4 + 0] = colour.b;
            line[x * 4 + 1] = colour.g;
            line[x * 4 + 2] = colour.r;
            line[x * 4 + 3] = 255;
        }
    }
    // The buffer passes to the frame here and is not freed in this function.
    frame->ResetData(data, length);
    frame->iType = FrameHolder::kVideo;
    frame->iWidth = width;
    frame->iHeight = height;
    frame->iBytesPerPixel = 4;
    frame->llTimestamp = timestamp;
    return frame;
}

}  // namespace

std::shared_ptr<FrameHolder> MakeMarkerPicture(int width, int height, int markerWidth, int markerHeight,
                                               int64_t timestamp)
{
    // Capturing by reference works because MakePicture calls the function only before it returns.
    // The limits are exclusive: a marker width of 16 covers x from 0 to 15.
    return MakePicture(width, height, timestamp, [&](int x, int y) {
        const uint8_t v = y < markerHeight && x < markerWidth ? 255 : 128;
        return Rgb{v, v, v};
    });
}

std::shared_ptr<FrameHolder> MakeSolidPicture(int width, int height, Rgb colour, int64_t timestamp)
{
    return MakePicture(width, height, timestamp, [&](int, int) { return colour; });
}

// The count is per channel: 1024 samples in stereo give 4096 bytes.
std::vector<uint8_t> MakeTone(int sampleRate, int channels, int64_t firstSample, int samples)
{
    std::vector<uint8_t> pcm(static_cast<size_t>(samples) * channels * 2);
    int16_t* out = reinterpret_cast<int16_t*>(pcm.data());
    for (int i = 0; i < samples; ++i) {
        // Time comes from the absolute sample index, so a buffer starting at 1024 continues the
        // wave of one that covered 0 to 1023 without a jump.
        const double t = static_cast<double>(firstSample + i) / sampleRate;
        for (int c = 0; c < channels; ++c) {
            const double f = c == 0 ? 440.0 : 660.0;
            out[i * channels + c] = static_cast<int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * f * t)));
        }
    }
    return pcm;
}

std::shared_ptr<FrameHolder> MakeSoundFrame(const std::vector<uint8_t>& pcm, int sampleRate, int channels,
                                            int64_t timestamp)
{
    auto frame = CreateFrameHolder();
    uint8_t* data = new uint8_t[pcm.size()];
    // The frame gets its own copy, so the caller may reuse or free pcm afterwards.
    std::memcpy(data, pcm.data(), pcm.size());
    frame->ResetData(data, static_cast<int32_t>(pcm.size()));
    frame->iType = FrameHolder::kAudio;
    frame->iChannels = channels;
    frame->iSampleRate = sampleRate;
    // Matches the 16-bit samples MakeTone writes; other sample sizes must not be passed in.
    frame->iBitsPerSample = 16;
    frame->llTimestamp = timestamp;
    return frame;
}

std::vector<uint8_t> DecodeFirstPictureRgb(const QString& h264Path, int width, int height)
{
    const ProcessResult r = Run("ffmpeg", {"-v", "error", "-f", "h264", "-i", h264Path, "-frames:v", "1", "-f",
                                           "rawvideo", "-pix_fmt", "rgb24", "-"});
    const size_t expected = static_cast<size_t>(width) * height * 3;
    // The exact size check also rejects a picture of other dimensions or no picture at all. For
    // 320x240 the output must be 230400 bytes.
    if (r.exitCode != 0 || static_cast<size_t>(r.out.size()) != expected)
        return {};
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

bool WaitFor(const std::function<bool()>& pred, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        // The deadline is looked at only after pred() has failed, so a condition that is already
        // true succeeds even with a timeout of 0. A slow pred() can overrun the limit.
        if (std::chrono::steady_clock::now() > end)
            return false;
        QThread::msleep(2);
    }
    return true;
}

}  // namespace enctest
