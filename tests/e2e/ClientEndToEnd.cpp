// The whole client as a teacher uses it, in a child process on a private X server with a fresh
// program folder: log in with the demo account, join the demo course from the course list, open
// a generated clip on channel 0 (or capture devices on both channels), go live to nginx-rtmp,
// then close the window. What reached the
// ingest is read by ffprobe; the screen under the window is kept as a PNG in the build tree.
// The client writes nothing on stdout or stderr: its lines and its libraries' are in its log.
#include "ClassroomServer.h"
#include "E2eSupport.h"
#include "MediaFixtures.h"
#include "OutputFixtures.h"
#include "PulseAudioServer.h"
#include "TestSupport.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using e2etest::CloseWindow;
using e2etest::StepLog;
using e2etest::ThreadStacks;

const QString kShipped = QStringLiteral("tools/classroom-server/data.json");
const QString kShippedPush = QStringLiteral("rtmp://127.0.0.1:1935/live/demo");

struct LogRecord {
    QChar severity;
    QString function;
    QString message;
};

// Every line of every file in the log folder, in file-name order; a line out of the log format
// fails the test.
std::vector<LogRecord> ReadLog(const QString& logDir)
{
    static const QRegularExpression kLine(R"(^([IWEF])\d{4} [\d:.]+ +\d+ [^:\s]+:([^:]*):\d+\] (.*)$)");
    std::vector<LogRecord> records;
    const QDir dir(logDir);
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "cannot read " << name.toStdString();
            continue;
        }
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
            const QRegularExpressionMatch m = kLine.match(line);
            if (!m.hasMatch()) {
                ADD_FAILURE() << "line out of the log format: " << line.toStdString();
                continue;
            }
            records.push_back({m.captured(1).at(0), m.captured(2), m.captured(3)});
        }
    }
    return records;
}

// Distinct colours (to 5 bits a component) in the rectangle of the image.
int DistinctColours(const QImage& image, const QRect& rect)
{
    QSet<int> colours;
    for (int y = rect.top(); y <= rect.bottom(); y += 2)
        for (int x = rect.left(); x <= rect.right(); x += 2) {
            const QRgb p = image.pixel(x, y);
            colours.insert(((qRed(p) >> 3) << 10) | ((qGreen(p) >> 3) << 5) | (qBlue(p) >> 3));
        }
    return colours.size();
}

// The peers of one client run: a private X server, nginx-rtmp, the classroom server with the
// demo course publishing to that ingest, and a fresh program folder.
class ClientEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
        ASSERT_TRUE(work.isValid() && home.isValid() && runtime.isValid());
        nginx = std::make_unique<outtest::NginxRtmp>(work.filePath("nginx"));
        ASSERT_TRUE(nginx->Start()) << "nginx-rtmp did not start";

        // The shipped server data with the demo course publishing to this test's ingest.
        QFile shipped(tstest::SourcePath(kShipped));
        ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
        QByteArray data = shipped.readAll();
        ASSERT_TRUE(data.contains(kShippedPush.toUtf8()));
        data.replace(kShippedPush.toUtf8(), nginx->url("demo").toUtf8());
        QFile dataFile(work.filePath("data.json"));
        ASSERT_TRUE(dataFile.open(QIODevice::WriteOnly) && dataFile.write(data) == data.size());
        dataFile.close();
        ASSERT_TRUE(server.start(dataFile.fileName().toStdString()));

        // A fresh program folder: nothing but where the classroom server is, and the verbose level.
        QFile config(home.filePath("config.ini"));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("[LOG]\nmin_log_level=debug\n[SERVER]\nclassroom_host=127.0.0.1\nclassroom_port=%1\n")
                         .arg(server.port())
                         .toUtf8());
        config.close();
        stepsFile = work.filePath("steps.txt");
    }

    QProcessEnvironment Environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("TSEDU_HOME", home.path());
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("SDL_AUDIODRIVER", "dummy");  // no sound card on a build machine
        env.insert("TSE2E_STEPS", stepsFile);
        return env;
    }

    tstest::XvfbServer xvfb;
    QTemporaryDir work, home, runtime;
    std::unique_ptr<outtest::NginxRtmp> nginx;
    classroomtest::ClassroomServer server;
    QString stepsFile;
};

TEST_F(ClientEndToEnd, DemoTeacherJoinsOpensAClipAndGoesLiveToTheIngest)
{
    // Three seconds of picture and tone; the file source loops it for the whole lesson.
    const QString clip = work.filePath("clip.mp4");
    ASSERT_TRUE(tstest::RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=3", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-shortest", clip}));
    const QString shot = QStringLiteral(TS_BINARY_DIR "/e2e-screenshot.png");
    QFile::remove(shot);

    QProcessEnvironment env = Environment();
    env.insert("TSE2E_CLIP", clip);
    env.insert("TSE2E_SHOT", shot);
    env.insert("TSE2E_LIVE_MS", "5000");
    tstest::GroupProcess client;
    client.setProcessEnvironment(env);
    client.setProgram(tstest::BuildPath("tests/e2e/ts_client_e2e"));
    client.start();
    ASSERT_TRUE(client.waitForStarted(tstest::kProcessWaitMs));
    StepLog steps(stepsFile);

    const bool settled = tstest::WaitUntil(
        [&] { return steps.Has("ready") || steps.Has("FAIL") || client.state() == QProcess::NotRunning; }, tstest::kProcessWaitMs);
    const QString log = steps.All();
    if (!steps.Has("ready")) {
        client.killGroup();
        FAIL() << "the lesson did not get on air (settled: " << settled << ")\n"
               << log.toStdString() << "\nstderr:\n"
               << client.readAllStandardError().toStdString();
    }
    EXPECT_EQ(server.count("event", "login"), 1) << log.toStdString();
    // The channel's clock on the strip runs while the clip plays.
    const QString zero = QStringLiteral("00:00:00/00:00:00");
    EXPECT_NE(steps.Value("opened, play time ").toStdString(), zero.toStdString()) << "the strip's play time did not move after the open";
    EXPECT_NE(steps.Value("play time ").toStdString(), zero.toStdString()) << "the strip's play time stayed still while live";
    EXPECT_FALSE(nginx->Recordings().isEmpty()) << "nothing published while live";

    const uint32_t window = steps.Value("window ").toUInt();
    ASSERT_NE(window, 0u) << log.toStdString();
    ASSERT_TRUE(CloseWindow(xvfb.display(), window)) << "the close request did not reach the X server";
    if (!client.waitForFinished(tstest::kProcessWaitMs)) {
        const std::string stacks = ThreadStacks(client.processId());
        client.killGroup();
        FAIL() << "the client did not leave after its window closed\n"
               << steps.All().toStdString() << "\nstderr:\n"
               << client.readAllStandardError().toStdString() << "\nthreads:\n"
               << stacks;
    }
    const QString err = QString::fromUtf8(client.readAllStandardError());
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(client.exitCode(), 0) << err.toStdString();

    // Nothing on the console through login, join, live and stop. What the client and the
    // libraries under it had to say is in its log file, the lines from before the log set-up
    // first; with the verbose level on, librtmp's connect exchange is there too.
    EXPECT_EQ(QString::fromUtf8(client.readAllStandardOutput()).toStdString(), "");
    EXPECT_EQ(err.toStdString(), "");
    const std::vector<LogRecord> records = ReadLog(home.path() + "/log");
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].message.toStdString(), "程序开始,aaaaa");
    EXPECT_EQ(records[1].message.toStdString(), "程序开始,bbbbb");
    const struct {
        const char* function;
        const char* message;
    } kLibraryLines[] = {
        {"FfmpegLog", R"(^\[aac @ 0x[0-9a-f]+\] Qavg: [0-9.]+$)"},
        {"RtmpLog", R"(^HandleInvoke, onStatus: NetStream\.Publish\.Start$)"},
        {"WebsocketLog", R"(^\[connect\] Successful connection$)"},
        {"WebsocketLog", R"(^\[disconnect\] Disconnect close local:\[1000,End by user\])"},
    };
    for (const auto& expected : kLibraryLines) {
        const QRegularExpression message(QString::fromUtf8(expected.message));
        const bool found = std::any_of(records.begin(), records.end(), [&](const LogRecord& r) {
            return r.severity == 'W' && r.function == QLatin1String(expected.function) &&
                   message.match(r.message).hasMatch();
        });
        EXPECT_TRUE(found) << "no warning line from " << expected.function << " matching " << expected.message;
    }

    // What the ingest recorded: the default 1280x720 picture in H.264 and AAC sound, for about
    // as long as the lesson was on air.
    nginx->Stop();
    const QStringList recordings = nginx->Recordings();
    ASSERT_EQ(recordings.size(), 1) << recordings.join(' ').toStdString();
    std::map<std::string, std::string> video, audio;
    for (const auto& stream : outtest::ProbeStreams(recordings.front()))
        (stream.at("codec_type") == "video" ? video : audio) = stream;
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], "1280");
    EXPECT_EQ(video["height"], "720");
    EXPECT_EQ(audio["codec_name"], "aac");
    double first[2] = {1e9, 1e9}, last[2] = {-1, -1};
    int videoPackets = 0;
    for (const outtest::ProbePacket& p : outtest::ProbePackets(recordings.front())) {
        const int k = p.codecType == "video" ? 0 : 1;
        videoPackets += k == 0;
        first[k] = std::min(first[k], p.dts);
        last[k] = std::max(last[k], p.dts);
    }
    EXPECT_GE(last[0] - first[0], 4.0) << "video seconds in the recording";
    EXPECT_GE(last[1] - first[1], 4.0) << "audio seconds in the recording";
    // Every picture decodes. (ffmpeg's null output is no judge here: it re-times the live
    // millisecond stamps onto 1/25 s and complains where two round to the same tick.)
    const outtest::ProcessResult decoded = outtest::RunProcess(
        "ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "frame=pict_type", "-of", "csv=p=0",
                    recordings.front()});
    EXPECT_TRUE(decoded.finished && decoded.exitCode == 0);
    EXPECT_EQ(QString::fromUtf8(decoded.err).trimmed().toStdString(), "");
    EXPECT_EQ(decoded.out.count('\n'), videoPackets) << "decoded pictures";

    // The picture kept: the main window at its fixed size, the clip's test pattern in the
    // channel's preview area, not a flat fill.
    QImage image(shot);
    ASSERT_FALSE(image.isNull()) << "no screenshot at " << shot.toStdString();
    EXPECT_EQ(image.size(), QSize(1280, 720));
    const QStringList p = steps.Value("preview ").split(' ');
    ASSERT_EQ(p.size(), 4) << log.toStdString();
    const QRect preview(p[0].toInt(), p[1].toInt(), p[2].toInt(), p[3].toInt());
    ASSERT_TRUE(image.rect().contains(preview)) << log.toStdString();
    EXPECT_GE(DistinctColours(image, preview), 8) << "the preview area shows no test pattern";
}

// The ingest killed under the broadcast: the client tells the teacher with a notice and the
// lesson stays on air, retrying. The driver records the notice and goes on; an information box
// (a refusal) would have failed the run.
TEST_F(ClientEndToEnd, TheIngestLostWhileLiveIsANoticeAndTheLessonGoesOn)
{
    const QString clip = work.filePath("clip.mp4");
    ASSERT_TRUE(tstest::RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=3", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264", "-pix_fmt",
                                   "yuv420p", "-g", "25", "-c:a", "aac", "-shortest", clip}));
    QProcessEnvironment env = Environment();
    env.insert("TSE2E_CLIP", clip);
    env.insert("TSE2E_SHOT", work.filePath("shot.png"));
    // Long enough for the outage notice (5 s without the ingest) to come while the driver
    // watches the lesson on air, on a machine that is not starved.
    env.insert("TSE2E_LIVE_MS", "15000");
    tstest::GroupProcess client;
    client.setProcessEnvironment(env);
    client.setProgram(tstest::BuildPath("tests/e2e/ts_client_e2e"));
    client.start();
    ASSERT_TRUE(client.waitForStarted(tstest::kProcessWaitMs));
    StepLog steps(stepsFile);
    auto settledOr = [&](const QString& step) {
        return tstest::WaitUntil(
            [&] { return steps.Has(step) || steps.Has("FAIL") || client.state() == QProcess::NotRunning; },
            tstest::kProcessWaitMs);
    };
    settledOr("frames reach the ingest");
    if (!steps.Has("frames reach the ingest")) {
        client.killGroup();
        FAIL() << "the lesson did not get on air\n" << steps.All().toStdString();
    }
    nginx->Kill();

    const QString notice = QStringLiteral("notice 提示: 直播推流中断，正在重试");
    settledOr("ready");
    if (!steps.Has("ready")) {
        client.killGroup();
        FAIL() << "the lesson did not stay on air without its ingest\n" << steps.All().toStdString();
    }
    // Told once the outage has lasted; on a starved machine that may be after "ready".
    settledOr(notice);
    const QString log = steps.All();
    EXPECT_TRUE(steps.Has(notice)) << log.toStdString();
    EXPECT_FALSE(steps.Has("box ")) << log.toStdString();

    const uint32_t window = steps.Value("window ").toUInt();
    ASSERT_NE(window, 0u) << log.toStdString();
    ASSERT_TRUE(CloseWindow(xvfb.display(), window));
    if (!client.waitForFinished(tstest::kProcessWaitMs)) {
        const std::string stacks = ThreadStacks(client.processId());
        client.killGroup();
        FAIL() << "the client did not leave after its window closed while retrying the ingest\n"
               << steps.All().toStdString() << "\nthreads:\n"
               << stacks;
    }
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
}

// Capture devices on both channels: on channel 0 a camera (a lavfi graph the driver registers
// before start-up: blue with a red square at the top left) with a PulseAudio 1 kHz source as its
// sound, on channel 1 the synthetic capture card (colour bars), laid into the top right of the
// broadcast picture. The window is closed while both capture.
TEST_F(ClientEndToEnd, CameraWithASoundDeviceAndACardInsetGoLive)
{
    tstest::PulseAudioServer pulse({"module-sine-source source_name=e2e_tone frequency=1000 rate=48000"});
    ASSERT_TRUE(pulse.ok());
    QProcessEnvironment env = Environment();
    for (const std::string& entry : pulse.ChildEnvironment()) {
        const size_t eq = entry.find('=');
        env.insert(QString::fromStdString(entry.substr(0, eq)), QString::fromStdString(entry.substr(eq + 1)));
    }
    env.insert("TSE2E_CAMERA_GRAPH", mediatest::MarkedVideoInput(1280, 720, 3600).at(3) + ",realtime");
    env.insert("TSE2E_AUDIO_SOURCE", "e2e_tone");
    env.insert("TSE2E_CARD_MODE", "HD 720p 50");
    env.insert("TSE2E_SHOT", work.filePath("shot.png"));
    env.insert("TSE2E_LIVE_MS", "6000");
    tstest::GroupProcess client;
    client.setProcessEnvironment(env);
    client.setProgram(tstest::BuildPath("tests/e2e/ts_client_e2e"));
    client.start();
    ASSERT_TRUE(client.waitForStarted(tstest::kProcessWaitMs));
    StepLog steps(stepsFile);
    tstest::WaitUntil([&] { return steps.Has("ready") || steps.Has("FAIL") || client.state() == QProcess::NotRunning; },
                      tstest::kProcessWaitMs);
    if (!steps.Has("ready")) {
        client.killGroup();
        FAIL() << "the lesson did not get on air\n"
               << steps.All().toStdString() << "\nstderr:\n"
               << client.readAllStandardError().toStdString();
    }

    // Closed while the camera, the sound device and the card still capture.
    const uint32_t window = steps.Value("window ").toUInt();
    ASSERT_NE(window, 0u) << steps.All().toStdString();
    ASSERT_TRUE(CloseWindow(xvfb.display(), window));
    if (!client.waitForFinished(tstest::kProcessWaitMs)) {
        const std::string stacks = ThreadStacks(client.processId());
        client.killGroup();
        FAIL() << "the client did not leave after its window closed\n"
               << steps.All().toStdString() << "\nthreads:\n"
               << stacks;
    }
    const QString err = QString::fromUtf8(client.readAllStandardError());
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(client.exitCode(), 0) << err.toStdString();
    EXPECT_EQ(err.toStdString(), "");

    nginx->Stop();
    const QStringList recordings = nginx->Recordings();
    ASSERT_EQ(recordings.size(), 1) << recordings.join(' ').toStdString();
    const QString recording = recordings.front();
    std::map<std::string, std::string> video, audio;
    for (const auto& stream : outtest::ProbeStreams(recording))
        (stream.at("codec_type") == "video" ? video : audio) = stream;
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], "1280");
    EXPECT_EQ(video["height"], "720");
    EXPECT_EQ(audio["codec_name"], "aac");

    // A picture from the middle of the broadcast, top line first.
    const outtest::ProcessResult picture = outtest::RunProcess(
        "ffmpeg", {"-v", "error", "-ss", "3", "-i", recording, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    ASSERT_TRUE(picture.finished && picture.exitCode == 0) << picture.err.toStdString();
    ASSERT_EQ(picture.out.size(), 1280 * 720 * 3);
    const auto rgb = [&](int x, int y) {
        const auto* p = reinterpret_cast<const uint8_t*>(picture.out.constData()) + (static_cast<size_t>(y) * 1280 + x) * 3;
        return QColor(p[0], p[1], p[2]);
    };
    const auto near = [](const QColor& c, int r, int g, int b) {
        return std::abs(c.red() - r) <= 60 && std::abs(c.green() - g) <= 60 && std::abs(c.blue() - b) <= 60;
    };
    // Upright: the camera's red square at the top left, blue below it and in the middle.
    EXPECT_TRUE(near(rgb(80, 45), 255, 0, 0)) << rgb(80, 45).name().toStdString();
    EXPECT_TRUE(near(rgb(80, 675), 0, 0, 255)) << rgb(80, 675).name().toStdString();
    EXPECT_TRUE(near(rgb(640, 360), 0, 0, 255)) << rgb(640, 360).name().toStdString();
    // The card's 1280x720 bars at 0.3 of the width in the top right corner: 384x216 from
    // column 896; blue just left of and below it.
    const int kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                             {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    for (int bar = 0; bar < 8; ++bar) {
        const QColor c = rgb(896 + (2 * bar + 1) * 384 / 16, 108);
        EXPECT_TRUE(near(c, kBars[bar][0], kBars[bar][1], kBars[bar][2])) << "bar " << bar << " " << c.name().toStdString();
    }
    EXPECT_TRUE(near(rgb(880, 108), 0, 0, 255)) << rgb(880, 108).name().toStdString();
    EXPECT_TRUE(near(rgb(1000, 240), 0, 0, 255)) << rgb(1000, 240).name().toStdString();

    // The sound device's tone, over the whole recording but its last 4096 samples: the
    // broadcast ends mid-tone, and the coder's noise around that cut is no part of the tone.
    const outtest::ProcessResult sound = outtest::RunProcess(
        "ffmpeg", {"-v", "error", "-i", recording, "-vn", "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
    ASSERT_TRUE(sound.finished && sound.exitCode == 0) << sound.err.toStdString();
    std::vector<int16_t> samples(static_cast<size_t>(sound.out.size()) / 2);
    std::memcpy(samples.data(), sound.out.constData(), samples.size() * 2);
    ASSERT_GT(samples.size(), 48000u * 3);
    std::string pieces;
    for (size_t at = 0; at + 24000 <= samples.size(); at += 24000)
        pieces += std::to_string(static_cast<int>(
                      mediatest::MeasureFrequency({samples.begin() + at, samples.begin() + at + 24000}, 1, 48000))) +
                  " ";
    samples.resize(samples.size() - 4096);
    // Where the tone broke, the client's own warnings say what it saw.
    std::string warnings;
    for (const LogRecord& r : ReadLog(home.path() + "/log"))
        if ((r.severity == 'W' || r.severity == 'E') && r.function != QLatin1String("RtmpLog"))
            warnings += r.function.toStdString() + ": " + r.message.toStdString() + "\n";
    EXPECT_NEAR(mediatest::MeasureFrequency(samples, 1, 48000), 1000.0, 1.0)
        << "per half second: " << pieces << "\nsteps:\n" << steps.All().toStdString() << "\nthe client's warnings:\n"
        << warnings;

    // The sound keeps its pace on the broadcast's timeline: its AAC frames (1024 samples each)
    // span about as long as they play, and follow one another at that pace rather than in
    // bursts of frames a millisecond apart.
    std::vector<double> soundTimes;
    for (const outtest::ProbePacket& p : outtest::ProbePackets(recording))
        if (p.codecType == "audio")
            soundTimes.push_back(p.dts);
    ASSERT_GT(soundTimes.size(), 100u);
    const double played = (soundTimes.size() - 1) * 1024 / 48000.0;
    EXPECT_NEAR(soundTimes.back() - soundTimes.front(), played, 0.05 * played);
    size_t crowded = 0;
    for (size_t i = 1; i < soundTimes.size(); ++i)
        crowded += soundTimes[i] - soundTimes[i - 1] < 0.010;
    EXPECT_LE(crowded, soundTimes.size() / 20) << "AAC frames less than 10 ms after the one before";
}

}  // namespace
