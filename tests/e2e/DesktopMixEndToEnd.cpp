// The client end to end with the desktop on channel 0 and the system sound mixed in: a private
// PulseAudio daemon's default sink plays a 1 kHz tone, the teacher shares the desktop, turns on
// "系统声音" in the mixing dialog and goes live into nginx-rtmp; ffprobe and a decode of the
// recording judge what went out.
#include "ClassroomServer.h"
#include "E2eSupport.h"
#include "OutputFixtures.h"
#include "PulseAudioServer.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace {

using e2etest::CloseWindow;
using e2etest::StepLog;

// Amplitude of a tone in the left channel of s16 stereo at 48 kHz (Goertzel).
double ToneLevel(const QByteArray& raw, double freq)
{
    const auto* samples = reinterpret_cast<const int16_t*>(raw.constData());
    const size_t frames = static_cast<size_t>(raw.size()) / 4;
    const double coeff = 2.0 * std::cos(2.0 * M_PI * freq / 48000.0);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < frames; ++i) {
        const double s0 = samples[i * 2] / 32768.0 + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return frames ? 2.0 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2)) / frames : 0.0;
}

// The median of ToneLevel over 100 ms windows: a block the capture dropped on a busy machine
// breaks the tone's phase, which over a whole span would cancel much of it.
double MedianToneLevel(const QByteArray& raw, double freq)
{
    constexpr int kWindowBytes = 4800 * 4;
    std::vector<double> levels;
    for (int at = 0; at + kWindowBytes <= raw.size(); at += kWindowBytes)
        levels.push_back(ToneLevel(raw.mid(at, kWindowBytes), freq));
    if (levels.empty())
        return 0.0;
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

// The client's log lines about mixing, for a failure message.
std::string MixLogLines(const QString& home)
{
    std::string lines;
    const QDir dir(home + "/log");
    for (const QString& name : dir.entryList(QDir::Files)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> all = file.readAll().split('\n');
        for (const QByteArray& line : all)
            if (line.contains("mix") || line.contains("IMMDevice") || line.contains("IAudioClient"))
                lines += line.toStdString() + "\n";
    }
    return lines;
}

TEST(DesktopMixEndToEnd, DesktopWithTheSystemSoundGoesLive)
{
    tstest::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok());
    QTemporaryDir work, home, runtime;
    ASSERT_TRUE(work.isValid() && home.isValid() && runtime.isValid());
    outtest::NginxRtmp nginx(work.filePath("nginx"));
    ASSERT_TRUE(nginx.Start());

    QFile shipped(tstest::SourcePath("tools/classroom-server/data.json"));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    QByteArray data = shipped.readAll();
    data.replace("rtmp://127.0.0.1:1935/live/demo", nginx.url("demo").toUtf8());
    QFile dataFile(work.filePath("data.json"));
    ASSERT_TRUE(dataFile.open(QIODevice::WriteOnly) && dataFile.write(data) == data.size());
    dataFile.close();
    classroomtest::ClassroomServer server;
    ASSERT_TRUE(server.start(dataFile.fileName().toStdString()));
    QFile config(home.filePath("config.ini"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("[SERVER]\nclassroom_host=127.0.0.1\nclassroom_port=%1\n").arg(server.port()).toUtf8());
    config.close();

    // The sink plays the tone from before the client starts, so it runs at its working latency.
    tstest::PulseAudioServer pulse({"module-null-sink sink_name=speakers format=float32le rate=48000 channels=2"});
    ASSERT_TRUE(pulse.ok());
    const QString tone = work.filePath("tone.raw");
    ASSERT_TRUE(tstest::RunFfmpeg({"-f", "lavfi", "-i", "aevalsrc='0.25*sin(2*PI*1000*t)':s=48000:c=stereo:d=120",
                                   "-f", "s16le", "-acodec", "pcm_s16le", tone}));
    QProcess pacat;
    QProcessEnvironment pulseEnv = QProcessEnvironment::systemEnvironment();
    pulseEnv.insert("PULSE_SERVER", QString::fromStdString(pulse.server()));
    pacat.setProcessEnvironment(pulseEnv);
    pacat.start("pacat", {"--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=40", tone});
    ASSERT_TRUE(pacat.waitForStarted(tstest::kProcessWaitMs));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("TSEDU_HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("SDL_AUDIODRIVER", "dummy");
    env.insert("PULSE_SERVER", QString::fromStdString(pulse.server()));
    env.insert("TSE2E_DESKTOP_MIX", "1");
    env.insert("TSE2E_SHOT", work.filePath("shot.png"));
    env.insert("TSE2E_LIVE_MS", "6000");
    const QString stepsFile = work.filePath("steps.txt");
    env.insert("TSE2E_STEPS", stepsFile);
    tstest::GroupProcess client;
    client.setProcessEnvironment(env);
    client.setProgram(tstest::BuildPath("tests/e2e/ts_client_e2e"));
    client.start();
    ASSERT_TRUE(client.waitForStarted(tstest::kProcessWaitMs));
    StepLog steps(stepsFile);
    tstest::WaitUntil([&] { return steps.Has("ready") || steps.Has("FAIL") || client.state() == QProcess::NotRunning; },
                      tstest::kProcessWaitMs);
    const bool ready = steps.Has("ready");
    if (ready) {
        const uint32_t window = steps.Value("window ").toUInt();
        EXPECT_TRUE(CloseWindow(xvfb.display(), window));
    }
    if (!client.waitForFinished(tstest::kProcessWaitMs)) {
        client.killGroup();
    }
    pacat.kill();
    pacat.waitForFinished(3000);
    ASSERT_TRUE(ready) << steps.All().toStdString() << "\nstderr:\n" << client.readAllStandardError().toStdString();
    EXPECT_TRUE(steps.Has("mixing 系统声音")) << steps.All().toStdString();
    EXPECT_EQ(client.exitCode(), 0);

    nginx.Stop();
    const QStringList recordings = nginx.Recordings();
    ASSERT_EQ(recordings.size(), 1);
    std::map<std::string, std::string> video, audio;
    for (const auto& stream : outtest::ProbeStreams(recordings.front()))
        (stream.at("codec_type") == "video" ? video : audio) = stream;
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(audio["codec_name"], "aac");

    // The tone is heard: decoded to s16 stereo 48 kHz, the last seconds carry 1 kHz near the
    // level played (the desktop itself is silent).
    const QString decoded = work.filePath("sound.raw");
    ASSERT_TRUE(tstest::RunFfmpeg({"-i", recordings.front(), "-vn", "-ac", "2", "-ar", "48000", "-f", "s16le", decoded}));
    QFile soundFile(decoded);
    ASSERT_TRUE(soundFile.open(QIODevice::ReadOnly));
    const QByteArray sound = soundFile.readAll();
    ASSERT_GT(sound.size(), 48000 * 4 * 3) << "at least three seconds of sound";
    const QByteArray tail = sound.right(48000 * 4 * 2);
    const double level = MedianToneLevel(tail, 1000);
    EXPECT_GT(20 * std::log10(level / 0.25), -3.0) << "the played tone, at about its level\n" << MixLogLines(home.path());
    EXPECT_LT(MedianToneLevel(tail, 1100), level * 0.1) << "at its pitch";
}

}  // namespace
