#pragma once
// Measuring tones in s16 stereo sound, and feeding a private PulseAudio daemon with pacat.
#include "PulseAudioServer.h"
#include "TestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace mixtest {

// Amplitude (fraction of full scale) of the tone at freq in one channel of interleaved s16
// stereo at 48 kHz (Goertzel over whole periods' worth of samples), in frames [first, end).
inline double ToneLevelOver(const std::vector<int16_t>& stereo, double freq, int channel, int rate, size_t first,
                            size_t end)
{
    const double w = 2.0 * M_PI * freq / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = first; i < end; ++i) {
        const double s0 = stereo[i * 2 + channel] / 32768.0 + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(end - first);
}

// The tone's amplitude as the median over 200 ms windows: a block dropped on a busy machine
// breaks the tone's phase, which over the whole span would cancel much of it.
inline double ToneLevel(const std::vector<int16_t>& stereo, double freq, int channel = 0, int rate = 48000)
{
    const size_t frames = stereo.size() / 2;
    if (frames < 1000)
        return 0.0;
    const size_t window = static_cast<size_t>(rate) / 5;
    if (frames < 2 * window)
        return ToneLevelOver(stereo, freq, channel, rate, 0, frames);
    std::vector<double> levels;
    for (size_t at = 0; at + window <= frames; at += window)
        levels.push_back(ToneLevelOver(stereo, freq, channel, rate, at, at + window));
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

inline double Db(double ratio)
{
    return 20.0 * std::log10(std::max(ratio, 1e-9));
}

// A raw s16 stereo 48 kHz sine (amplitude 0.25) made with ffmpeg.
inline QString MakeRawTone(const QString& dir, double freq, double seconds)
{
    const QString path = dir + QString("/tone%1.raw").arg(freq);
    tstest::RunFfmpeg({"-f", "lavfi", "-i",
                       QString("aevalsrc='0.25*sin(2*PI*%1*t)':s=48000:c=stereo:d=%2").arg(freq).arg(seconds), "-f",
                       "s16le", "-acodec", "pcm_s16le", path});
    return path;
}

// pacat playing a raw s16 stereo 48 kHz file into the daemon's default sink. With half a second
// buffered: a feeder starved by a busy machine leaves gaps in what the sink plays, which lower
// the level measured on our side as if the mix were wrong.
class Pacat {
public:
    Pacat(const tstest::PulseAudioServer& server, const QString& rawFile)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const std::string& entry : server.ChildEnvironment()) {
            const auto eq = entry.find('=');
            env.insert(QString::fromStdString(entry.substr(0, eq)), QString::fromStdString(entry.substr(eq + 1)));
        }
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start("pacat", {"--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                                  "--latency-msec=500", rawFile});
        m_process.waitForStarted(tstest::kProcessWaitMs);
    }
    ~Pacat() { Stop(); }
    void Stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    bool Running() const { return m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
};

}  // namespace mixtest
