/*
 * Builds ffmpeg lavfi arguments for test pictures and tones, runs a capture source on a worker
 * thread, and reads back what it delivered. SourceRunner opens the source on that thread once it
 * starts, and Stop ends the thread before closing the source. Drain empties the source's queues,
 * while PixelFromTop and MeasureFrequency reduce frames and samples to values a test can compare.
 */
#include "MediaFixtures.h"

#include <QElapsedTimer>

namespace mediatest {

QStringList MarkedVideoInput(int width, int height, double seconds, int fps)
{
    return {"-f", "lavfi", "-i",
            QString("color=c=blue:s=%1x%2:r=%3:d=%4,drawbox=x=0:y=0:w=%5:h=%6:color=red:t=fill")
                .arg(width)
                .arg(height)
                .arg(fps)
                .arg(seconds)
                .arg(width / 8)
                .arg(height / 8)};
}

QStringList ToneInput(double seconds, int rate, int frequency, int channels)
{
    QString graph = QString("sine=frequency=%1:sample_rate=%2:d=%3").arg(frequency).arg(rate).arg(seconds);
    // The sine source gives one channel; pan copies it to left and right, so both carry the same
    // tone.
    if (channels == 2)
        graph += ",pan=stereo|c0=c0|c1=c0";
    return {"-f", "lavfi", "-i", graph};
}

SourceRunner::SourceRunner(CSourceProcess* source) : m_source(source)
{
    m_source->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::started, m_source, &CSourceProcess::slotOpen);
    // The direct connection runs the lambda on the ending thread; a queued one would run it on the
    // thread that made the runner and order nothing.
    QObject::connect(&m_thread, &QThread::finished, &m_thread, [this] { std::lock_guard<std::mutex> lock(m_endMutex); },
                     Qt::DirectConnection);
}

SourceRunner::~SourceRunner()
{
    Stop();
    delete m_source;
}

void SourceRunner::Start()
{
    m_thread.start();
}

int64_t SourceRunner::Stop(int waitMs, const std::function<void()>& onLeftRunning)
{
    if (m_stopped)
        return 0;
    m_stopped = true;
    QElapsedTimer timer;
    timer.start();
    // quit takes effect only when a running slot returns to the event loop, so the source is told
    // to stop first.
    m_source->RequestStop();
    m_thread.quit();
    const bool ended = m_thread.wait(waitMs);
    const int64_t elapsed = timer.elapsed();
    if (!ended) {
        // Leave the source alone: its thread still runs. The test fails on the -1.
        if (onLeftRunning)
            onLeftRunning();
        m_thread.wait();
    }
    { std::lock_guard<std::mutex> lock(m_endMutex); }
    m_source->Close();
    return ended ? elapsed : -1;
}

void Drain(CSourceProcess* source, std::vector<std::shared_ptr<FrameHolder>>* video,
           std::vector<std::shared_ptr<FrameHolder>>* audio)
{
    while (auto frame = source->PopVideoFrame()) {
        if (video)
            video->push_back(std::move(frame));
    }
    while (auto frame = source->PopAudioFrame()) {
        if (audio)
            audio->push_back(std::move(frame));
    }
}

Bgra PixelFromTop(const FrameHolder& frame, int x, int y)
{
    // The top of the picture is the last row in memory: with 720 rows, y = 0 reads row 719.
    const int row = frame.iHeight - 1 - y;
    const uint8_t* p = frame.pData + (static_cast<size_t>(row) * frame.iWidth + x) * 4;
    return Bgra{p[0], p[1], p[2], p[3]};
}

// Frequency of channel 0 from its rising zero crossings, skipping the filters' start-up.
double MeasureFrequency(const std::vector<int16_t>& samples, int channels, int rate)
{
    const size_t frames = samples.size() / channels;
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = frames / 10 + 1; i < frames; ++i) {
        const double a = samples[(i - 1) * channels];
        const double b = samples[i * channels];
        if (a < 0 && b >= 0) {
            // Linear interpolation between the two samples: a = -300 and b = 100 put the crossing
            // at i - 1 + 0.75.
            const double at = (i - 1) + (-a) / (b - a);
            if (first < 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    // n crossings span n - 1 periods: crossings at frames 100 and 148 with rate 48000 give 1 *
    // 48000 / 48 = 1000.
    return (crossings - 1) * rate / (last - first);
}

}  // namespace mediatest
