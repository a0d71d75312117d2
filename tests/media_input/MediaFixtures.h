#pragma once
// Media fixtures made with the ffmpeg command line (lavfi test sources), and a harness that
// runs a source on its own thread the way the source filter does.
#include "CSourceProcess.h"
#include "FrameHolder.h"
#include "TSInputSourceFilter.h"
#include "TestSupport.h"
#include "TsCaptureBackend.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace mediatest {

using tstest::RunFfmpeg;

// lavfi inputs: a blue picture with a red square in its top-left corner, and a sine tone.
QStringList MarkedVideoInput(int width, int height, double seconds, int fps = 25);
QStringList ToneInput(double seconds, int rate, int frequency = 1000, int channels = 1);

// A source moved to its own thread and opened there; stopped like the source filter does:
// RequestStop, quit and wait with a bound, then Close.
class SourceRunner {
public:
    explicit SourceRunner(CSourceProcess* source);
    ~SourceRunner();
    void Start();
    // The source filter gives a source thread kStopWaitMs to end before it abandons it; the
    // stop is held to that budget with room for a loaded machine.
    static constexpr int kStopBoundMs = static_cast<int>(tstest::BudgetBoundMs(TSInputSourceFilter::kStopWaitMs));
    // Milliseconds the stop took; -1 when the thread did not end within waitMs. Then
    // onLeftRunning runs (to let go of whatever holds the source) before waiting on for the end.
    int64_t Stop(int waitMs = kStopBoundMs, const std::function<void()>& onLeftRunning = {});
    CSourceProcess* source() const { return m_source; }

private:
    CSourceProcess* m_source;
    QThread m_thread;
    bool m_stopped = false;
    // QThread::wait waits on Qt's own futex, which ThreadSanitizer cannot see; the thread's
    // last act under this mutex orders everything it did before what follows the wait.
    std::mutex m_endMutex;
};

// A capture backend that only records the request it is asked to open, and refuses it.
struct RecordingCaptureBackend : ITsCaptureBackend {
    explicit RecordingCaptureBackend(TsCaptureOpenRequest* out) : out(out) {}
    bool Open(const TsCaptureOpenRequest& request, TsCaptureStreams*) override
    {
        *out = request;
        return false;
    }
    ReadResult Read(TsCapturePacket*) override { return kEnd; }
    void Interrupt() override {}
    TsCaptureOpenRequest* out;
};

// Pops every waiting frame into the vectors.
void Drain(CSourceProcess* source, std::vector<std::shared_ptr<FrameHolder>>* video,
           std::vector<std::shared_ptr<FrameHolder>>* audio);

// Reads pixel (x, y) counted from the top of the picture of a bottom-up BGRA frame.
struct Bgra {
    int b, g, r, a;
};
Bgra PixelFromTop(const FrameHolder& frame, int x, int y);

// Frequency of channel 0 of interleaved s16 sound from its rising zero crossings, skipping the
// first tenth (filters' start-up).
double MeasureFrequency(const std::vector<int16_t>& samples, int channels, int rate);

}  // namespace mediatest
