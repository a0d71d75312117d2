/*
 * Makes short media clips by running ffmpeg on generated pictures and tones, and records what the
 * channel code delivers so that tests can compare the two. Pictures are reduced to one or two
 * pixels and sound blocks to their peak, with samples kept only on request, so long runs stay
 * small in memory. The output sink holds its own records, while the preview sink and the playout
 * stream share process-wide ones, because factories create those objects and a test has no pointer
 * to them. Install must therefore come before the tested code asks for a sink or stream, and
 * records last until Clear.
 */
#include "ChannelFixtures.h"

#include "TsMediaAudioPlayer.h"
#include "TsTime.h"

#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace chtest {

namespace {
// A 24 s 720p clip on a busy two-core runner can outlast the shared 60 s default.
constexpr int kFfmpegTimeoutMs = 90000;

// At the clips' 25 pictures per second, -g 25 puts key pictures at most one second apart. With
// -shortest the file ends with the shorter of its two inputs.
const QStringList kEncode{"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                          "-c:a",  "aac",     "-b:a",    "128k",      "-ar", "48000", "-shortest"};
}

// The sine source is mono, so -ac 2 widens it to stereo. A failed ffmpeg run gives an empty
// string, which callers must check before using the path.
QString MakeTestClip(const QString& dir, const QString& name, double seconds, int width, int height)
{
    const QString path = QDir(dir).filePath(name);
    const QStringList input{"-f", "lavfi", "-i",
                            QString("testsrc=s=%1x%2:r=25:d=%3").arg(width).arg(height).arg(seconds),
                            "-f", "lavfi", "-i",
                            QString("sine=frequency=1000:sample_rate=48000:d=%1").arg(seconds),
                            "-ac", "2"};
    const bool ok = tstest::RunFfmpeg(input + kEncode + QStringList{path}, kFfmpegTimeoutMs);
    return ok ? path : QString();
}

// Pictures fall at 0, 0.04, 0.08 s and so on, so the strict test against 0.04 lets through just
// the first of each second. The file name is fixed: two clips made in one folder share a path.
QString MakeFlashBeepClip(const QString& dir, double seconds, int width, int height)
{
    const QString path = QDir(dir).filePath("flashbeep.mp4");
    const bool ok = tstest::RunFfmpeg(
        QStringList{"-f", "lavfi", "-i",
                    QString("color=c=black:s=%1x%2:r=25:d=%3").arg(width).arg(height).arg(seconds), "-f", "lavfi",
                    "-i",
                    QString("aevalsrc='if(lt(mod(t,1),0.1),0.5*sin(2*PI*1000*t),0)':s=48000:c=stereo:d=%1")
                        .arg(seconds),
                    "-vf", "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(t,1),0.04)'"} +
        kEncode + QStringList{path}, kFfmpegTimeoutMs);
    return ok ? path : QString();
}

// The encoder options are spelled out here instead of taken from kEncode, whose -shortest would
// cut the longer track. White lasts while t is below 0.2, which at 25 pictures per second means
// those at 0, 0.04, 0.08, 0.12 and 0.16 s.
QString MakeLoopStartClip(const QString& dir, const QString& name, double pictureSeconds, double soundSeconds,
                          int width, int height)
{
    const QString path = QDir(dir).filePath(name);
    const bool ok = tstest::RunFfmpeg(
        QStringList{"-f", "lavfi", "-i",
                    QString("color=c=black:s=%1x%2:r=25:d=%3").arg(width).arg(height).arg(pictureSeconds), "-f",
                    "lavfi", "-i",
                    QString("aevalsrc='if(lt(t,0.1),0.5*sin(2*PI*1000*t),0)':s=48000:c=stereo:d=%1").arg(soundSeconds),
                    "-vf", "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(t,0.2)'", "-c:v", "libx264",
                    "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", path},
        kFfmpegTimeoutMs);
    return ok ? path : QString();
}

QString MakeColourClip(const QString& dir, const QString& name, const QString& colour, int width, int height,
                       double seconds, double amplitude)
{
    const QString path = QDir(dir).filePath(name);
    // An amplitude of 0 or less selects a silent source, so the clip still has a sound track.
    const QString sound =
        amplitude > 0
            ? QString("aevalsrc='%1*sin(2*PI*440*t)':s=48000:c=stereo:d=%2").arg(amplitude).arg(seconds)
            : QString("anullsrc=r=48000:cl=stereo:d=%1").arg(seconds);
    const bool ok = tstest::RunFfmpeg(
        QStringList{"-f", "lavfi", "-i",
                    QString("color=c=%1:s=%2x%3:r=25:d=%4").arg(colour).arg(width).arg(height).arg(seconds), "-f",
                    "lavfi", "-i", sound} +
        kEncode + QStringList{path}, kFfmpegTimeoutMs);
    return ok ? path : QString();
}

QString MakeMp3(const QString& dir, const QString& name, double seconds)
{
    const QString path = QDir(dir).filePath(name);
    const QString tone = QString("sine=frequency=500:sample_rate=48000:d=%1").arg(seconds);
    const bool ok = tstest::RunFfmpeg({"-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "libmp3lame", "-f", "mp3", path},
                                      kFfmpegTimeoutMs);
    return ok ? path : QString();
}

// A missing buffer or a point outside the picture gives all zeros, alpha included, so an opaque
// black pixel can still be told from no pixel by its alpha of 255.
Bgra PixelTopDown(const FrameHolder& picture, int x, int y)
{
    Bgra p;
    if (!picture.pData || x < 0 || y < 0 || x >= picture.iWidth || y >= picture.iHeight)
        return p;
    // Rows are taken as packed, with no padding: in a picture 320 wide, pixel (10, 2) starts at
    // byte (2 * 320 + 10) * 4 = 2600.
    const uint8_t* px = picture.pData + (static_cast<int64_t>(y) * picture.iWidth + x) * 4;
    p.b = px[0];
    p.g = px[1];
    p.r = px[2];
    p.a = px[3];
    return p;
}

Bgra PixelBottomUp(const FrameHolder& picture, int x, int y)
{
    // Row 0 from the top is stored last: with a height of 240, y = 0 reads stored row 239. A y
    // outside the picture maps outside as well (240 becomes -1), so the check in PixelTopDown
    // still catches it.
    return PixelTopDown(picture, x, picture.iHeight - 1 - y);
}

int PeakSample(const uint8_t* bytes, int length)
{
    int peak = 0;
    // The bound leaves out an odd last byte, and an empty block gives 0. Copying each sample
    // avoids unaligned reads, and widening to int before abs lets -32768 count as 32768.
    for (int i = 0; i + 1 < length; i += 2) {
        int16_t s;
        std::memcpy(&s, bytes + i, 2);
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    return peak;
}

int RecordingOutputSink::PushFrame(std::shared_ptr<FrameHolder> frame)
{
    // Taken before the lock, so that waiting for a reader does not count as arrival delay.
    const int64_t now = GetTimeMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (frame->iType == FrameHolder::kVideo) {
        PictureRecord record;
        record.arrivalMs = now;
        record.timestamp = frame->llTimestamp;
        record.width = frame->iWidth;
        record.height = frame->iHeight;
        record.centre = PixelBottomUp(*frame, frame->iWidth / 2, frame->iHeight / 2);
        // A negative probeX turns the probe off. The point scales with the picture: 500 in a width
        // of 1280 is column 640, while 1000 is already past the edge and reads as zeros.
        if (probeX.load() >= 0)
            record.probe = PixelBottomUp(*frame, frame->iWidth * probeX.load() / 1000,
                                         frame->iHeight * probeY.load() / 1000);
        m_pictures.push_back(record);
    } else {
        BlockRecord record;
        record.arrivalMs = now;
        record.length = frame->iLength;
        record.peak = PeakSample(frame->pData, frame->iLength);
        if (keepSamples.load()) {
            record.samples.resize(frame->iLength / 2);
            std::memcpy(record.samples.data(), frame->pData, record.samples.size() * 2);
        }
        m_blocks.push_back(std::move(record));
    }
    return 0;
}

std::vector<PictureRecord> RecordingOutputSink::Pictures()
{
    // The caller gets a copy made under the lock and can walk it while frames keep arriving.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pictures;
}

std::vector<BlockRecord> RecordingOutputSink::Blocks()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blocks;
}

void RecordingOutputSink::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pictures.clear();
    m_blocks.clear();
}

namespace {
std::mutex g_previewMutex;
std::vector<PictureRecord> g_draws;
int g_attached = 0;
int g_released = 0;

// The mutex guards only the list. The hold flag and counters are atomic, so a test can change or
// read them while a Write is waiting.
std::mutex g_streamMutex;
std::vector<BlockRecord> g_written;
std::atomic<bool> g_streamHeld{false};
std::atomic<int> g_streamEntered{0};
std::atomic<int> g_streamClosed{0};
}  // namespace

void RecordingPreviewSink::Install()
{
    // Each request gets a new sink, but all of them add to the same lists, so draws outlive the
    // sink that made them.
    TsSetPreviewSinkFactory([]() -> std::unique_ptr<ITsPreviewSink> { return std::make_unique<RecordingPreviewSink>(); });
}

void RecordingPreviewSink::Uninstall()
{
    TsSetPreviewSinkFactory(nullptr);
}

std::vector<PictureRecord> RecordingPreviewSink::Draws()
{
    std::lock_guard<std::mutex> lock(g_previewMutex);
    return g_draws;
}

void RecordingPreviewSink::Clear()
{
    std::lock_guard<std::mutex> lock(g_previewMutex);
    g_draws.clear();
    g_attached = g_released = 0;
}

int RecordingPreviewSink::Attached()
{
    std::lock_guard<std::mutex> lock(g_previewMutex);
    return g_attached;
}

int RecordingPreviewSink::Released()
{
    std::lock_guard<std::mutex> lock(g_previewMutex);
    return g_released;
}

bool RecordingPreviewSink::Attach(QWidget*)
{
    std::lock_guard<std::mutex> lock(g_previewMutex);
    ++g_attached;
    return true;
}

void RecordingPreviewSink::Draw(const FrameHolder& picture)
{
    PictureRecord record;
    record.arrivalMs = GetTimeMs();
    record.timestamp = picture.llTimestamp;
    record.width = picture.iWidth;
    record.height = picture.iHeight;
    // The player draws the pictures as the channel holds them, bottom-up.
    record.centre = PixelBottomUp(picture, picture.iWidth / 2, picture.iHeight / 2);
    std::lock_guard<std::mutex> lock(g_previewMutex);
    g_draws.push_back(record);
}

void RecordingPreviewSink::ReleaseRendering()
{
    std::lock_guard<std::mutex> lock(g_previewMutex);
    ++g_released;
}

void RecordingStream::Install()
{
    // Only the closed count starts afresh here. Written blocks stay until Clear, and the entry
    // count runs on for the whole process, so compare it with a value read earlier.
    g_streamClosed.store(0);
    TsMediaAudioPlayer::SetStreamFactory([](int rate, int channels, int bits) -> std::unique_ptr<PCMWaveOutAudioOutputStream> {
        return std::make_unique<RecordingStream>(rate, channels, bits);
    });
}

void RecordingStream::Uninstall()
{
    TsMediaAudioPlayer::SetStreamFactory(nullptr);
}

std::vector<BlockRecord> RecordingStream::Written()
{
    std::lock_guard<std::mutex> lock(g_streamMutex);
    return g_written;
}

void RecordingStream::Clear()
{
    std::lock_guard<std::mutex> lock(g_streamMutex);
    g_written.clear();
}

void RecordingStream::Hold(bool bHold)
{
    // Every Hold(true) needs a later Hold(false), or a waiting Write never returns.
    g_streamHeld.store(bHold);
}

int RecordingStream::Entered()
{
    return g_streamEntered.load();
}

int RecordingStream::Closed()
{
    return g_streamClosed.load();
}

int RecordingStream::Close()
{
    ++g_streamClosed;
    return 0;
}

bool RecordingStream::Write(const std::shared_ptr<FrameHolder>& frame)
{
    // Counted before the wait, so a test can see from Entered that the worker is inside Write and
    // held there. The list's mutex is not taken until after the wait, which keeps Written and
    // Clear usable meanwhile, and the arrival time is that of the release.
    ++g_streamEntered;
    while (g_streamHeld.load())
        TsSleepMs(1);
    BlockRecord record;
    record.arrivalMs = GetTimeMs();
    record.length = frame->iLength;
    record.peak = PeakSample(frame->pData, frame->iLength);
    std::lock_guard<std::mutex> lock(g_streamMutex);
    g_written.push_back(std::move(record));
    return true;
}

void LogCapture::send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
                      const char* message, size_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // glog passes the text with a length and no promise of a closing zero, so the length decides
    // where the string ends.
    m_lines.emplace_back(severity, std::string(message, length));
}

int LogCapture::Count(const std::string& text, google::LogSeverity atLeast)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds one. Severities are
    // ordered, so asking for warnings also counts errors.
    for (const auto& line : m_lines)
        if (line.first >= atLeast && line.second.find(text) != std::string::npos)
            ++n;
    return n;
}

std::shared_ptr<FrameHolder> SolidPicture(int width, int height, uint8_t r, uint8_t g, uint8_t b, int64_t ts)
{
    auto frame = CreateFrameHolder();
    frame->iType = FrameHolder::kVideo;
    frame->iWidth = width;
    frame->iHeight = height;
    frame->iBytesPerPixel = 4;
    frame->llTimestamp = ts;
    const int bytes = width * height * 4;
    auto* data = new uint8_t[bytes];
    // Bytes go in as blue, green, red, alpha, the order PixelTopDown reads them in.
    for (int i = 0; i < bytes; i += 4) {
        data[i] = b;
        data[i + 1] = g;
        data[i + 2] = r;
        data[i + 3] = 255;
    }
    frame->ResetData(data, bytes);
    return frame;
}

std::shared_ptr<FrameHolder> ConstantBlock(int frames, int16_t value, int64_t ts)
{
    auto block = CreateFrameHolder();
    block->iType = FrameHolder::kAudio;
    block->iChannels = 2;
    block->iSampleRate = 48000;
    block->iBitsPerSample = 16;
    block->llTimestamp = ts;
    // A sample frame is two channels of two bytes: 480 frames take 1920 bytes and last 10 ms at
    // 48000 Hz. The loop below counts single samples, hence frames * 2.
    auto* data = new uint8_t[frames * 4];
    for (int i = 0; i < frames * 2; ++i)
        std::memcpy(data + i * 2, &value, 2);
    block->ResetData(data, frames * 4);
    return block;
}

int ThreadCount()
{
    // Linux lists one folder per live thread there, the calling thread included, so compare counts
    // taken before and after.
    return static_cast<int>(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

}  // namespace chtest

QObject* TestOwnerResolver(TSPlayerWidget* pOwner)
{
    // The conversion to QObject needs the full class definition, which the header supplies. A null
    // owner stays null.
    return pOwner;
}
