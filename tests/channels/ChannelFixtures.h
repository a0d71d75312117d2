#pragma once
// Fixtures of the channel tests: clips made with the ffmpeg command line, recording preview and
// output sinks, a stand-in strip, a recording playout stream and a log capture.
#include "FrameHolder.h"
#include "ITsOutputSink.h"
#include "ITsPreviewSink.h"
#include "PCMWaveOutAudioOutputStream.h"
#include "TestSupport.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <glog/logging.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace chtest {

// testsrc + 1 kHz sine, H.264 + AAC in MP4.
QString MakeTestClip(const QString& dir, const QString& name, double seconds, int width, int height);
// Black pictures with one white picture at the start of every second, silence with a 100 ms
// 1 kHz beep starting at every second.
QString MakeFlashBeepClip(const QString& dir, double seconds, int width, int height);
// Pictures and sound of their own lengths (the clip lasts as long as the longer): black pictures
// whose first five are white, silence with a 100 ms 1 kHz beep at its start.
QString MakeLoopStartClip(const QString& dir, const QString& name, double pictureSeconds, double soundSeconds,
                          int width, int height);
// One plain colour ("red", "blue", ...) with a sine of the given amplitude (0 gives silence).
QString MakeColourClip(const QString& dir, const QString& name, const QString& colour, int width, int height,
                       double seconds, double amplitude);
// Sound only, MP3.
QString MakeMp3(const QString& dir, const QString& name, double seconds);

// Pixel (x, y) counted from the top, of a top-down or bottom-up BGRA picture.
struct Bgra {
    int b = 0, g = 0, r = 0, a = 0;
};
Bgra PixelTopDown(const FrameHolder& picture, int x, int y);
Bgra PixelBottomUp(const FrameHolder& picture, int x, int y);
// Largest absolute sample of an s16 block.
int PeakSample(const uint8_t* bytes, int length);

struct PictureRecord {
    int64_t arrivalMs = 0;
    int64_t timestamp = 0;
    int width = 0;
    int height = 0;
    Bgra centre;
    Bgra probe;  // at the probe point, when one is set
};

struct BlockRecord {
    int64_t arrivalMs = 0;
    int length = 0;
    std::vector<int16_t> samples;  // kept only when asked
    int peak = 0;
};

// Output sink recording what channel 0 hands over.
class RecordingOutputSink : public ITsOutputSink {
public:
    bool IsRunning() override { return running.load(); }
    int PushFrame(std::shared_ptr<FrameHolder> frame) override;

    std::vector<PictureRecord> Pictures();
    std::vector<BlockRecord> Blocks();
    void Clear();

    std::atomic<bool> running{true};
    std::atomic<bool> keepSamples{false};
    // Probe point in thousandths of the width and height, from the left and the top.
    std::atomic<int> probeX{-1};
    std::atomic<int> probeY{-1};

private:
    std::mutex m_mutex;
    std::vector<PictureRecord> m_pictures;
    std::vector<BlockRecord> m_blocks;
};

// Preview sink recording every draw into a process-wide list (installed by Install()).
class RecordingPreviewSink : public ITsPreviewSink {
public:
    static void Install();
    static void Uninstall();
    static std::vector<PictureRecord> Draws();
    static void Clear();
    static int Attached();
    static int Released();

    bool Attach(QWidget* pHost) override;
    void Draw(const FrameHolder& picture) override;
    void ReleaseRendering() override;
    void Stop() override {}
};

// Stands in for the playout device: records what would be played.
class RecordingStream : public PCMWaveOutAudioOutputStream {
public:
    using PCMWaveOutAudioOutputStream::PCMWaveOutAudioOutputStream;
    static void Install();
    static void Uninstall();
    static std::vector<BlockRecord> Written();
    static void Clear();
    // While held, Write waits (so the worker is busy) after counting its entry.
    static void Hold(bool bHold);
    static int Entered();
    // Streams closed since Install.
    static int Closed();

    bool Open() override { return true; }
    bool Start() override { return true; }
    int Stop() override { return 1; }
    int Close() override;
    bool Write(const std::shared_ptr<FrameHolder>& frame) override;
};

// Records glog lines while it lives.
class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }
    void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
              const char* message, size_t length) override;
    int Count(const std::string& text, google::LogSeverity atLeast = google::GLOG_INFO);

private:
    std::mutex m_mutex;
    std::vector<std::pair<google::LogSeverity, std::string>> m_lines;
};

// A picture of one colour (top-down or bottom-up alike), stamped ts.
std::shared_ptr<FrameHolder> SolidPicture(int width, int height, uint8_t r, uint8_t g, uint8_t b, int64_t ts = 0);
// An s16 stereo block of n sample frames all holding value, stamped ts.
std::shared_ptr<FrameHolder> ConstantBlock(int frames, int16_t value, int64_t ts = 0);

int ThreadCount();

}  // namespace chtest

// The strip as the manager sees it: the same signals and slots, so the string connections of
// the manager can be checked without the widgets library.
class TSPlayerWidget : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    std::atomic<int> closeSuccess{0};
    std::atomic<int> closeMix{0};
    std::atomic<int> playerTimes{0};

signals:
    void SignalMonitorAudio(int iIndex, bool bMonitor);
    void SignalVideoLoop(int iIndex, bool bLoop);
    void SignalPlay(int iIndex, bool bPlay);
    void SignalFileSeek(int iIndex, int iValue);
    void SignalVolChanged(int iIndex, int iVol);

public slots:
    void slotPlayerTime(qlonglong, qlonglong, int) { ++playerTimes; }
    void slotCloseAreaRect(int) {}
    void slotShowAreaRect(int) {}
    void slotCloseVideoSucess(int) { ++closeSuccess; }
    void slotCloseMixAudio() { ++closeMix; }
};

QObject* TestOwnerResolver(TSPlayerWidget* pOwner);
