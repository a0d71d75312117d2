// The whole client as a teacher uses it, in a child process on a private X server with a fresh
// program folder: log in with the demo account, join the demo course from the course list, open
// a generated clip on channel 0, go live to nginx-rtmp, then close the window. What reached the
// ingest is read by ffprobe; the screen under the window is kept as a PNG in the build tree.
// The client writes nothing on stdout or stderr: its lines and its libraries' are in its log.
#include "ClassroomServer.h"
#include "E2eSupport.h"
#include "OutputFixtures.h"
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

TEST(ClientEndToEnd, DemoTeacherJoinsOpensAClipAndGoesLiveToTheIngest)
{
    tstest::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    QTemporaryDir work, home, runtime;
    ASSERT_TRUE(work.isValid() && home.isValid() && runtime.isValid());

    outtest::NginxRtmp nginx(work.filePath("nginx"));
    ASSERT_TRUE(nginx.Start()) << "nginx-rtmp did not start";

    // The shipped server data with the demo course publishing to this test's ingest.
    QFile shipped(tstest::SourcePath(kShipped));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    QByteArray data = shipped.readAll();
    ASSERT_TRUE(data.contains(kShippedPush.toUtf8()));
    data.replace(kShippedPush.toUtf8(), nginx.url("demo").toUtf8());
    QFile dataFile(work.filePath("data.json"));
    ASSERT_TRUE(dataFile.open(QIODevice::WriteOnly) && dataFile.write(data) == data.size());
    dataFile.close();
    classroomtest::ClassroomServer server;
    ASSERT_TRUE(server.start(dataFile.fileName().toStdString()));

    // A fresh program folder: nothing but where the classroom server is, and the verbose level.
    QFile config(home.filePath("config.ini"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("[LOG]\nmin_log_level=debug\n[SERVER]\nclassroom_host=127.0.0.1\nclassroom_port=%1\n")
                     .arg(server.port())
                     .toUtf8());
    config.close();

    // Three seconds of picture and tone; the file source loops it for the whole lesson.
    const QString clip = work.filePath("clip.mp4");
    ASSERT_TRUE(tstest::RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=3", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-shortest", clip}));
    const QString shot = QStringLiteral(TS_BINARY_DIR "/e2e-screenshot.png");
    QFile::remove(shot);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("TSEDU_HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("SDL_AUDIODRIVER", "dummy");  // no sound card on a build machine
    env.insert("TSE2E_CLIP", clip);
    env.insert("TSE2E_SHOT", shot);
    env.insert("TSE2E_LIVE_MS", "5000");
    const QString stepsFile = work.filePath("steps.txt");
    env.insert("TSE2E_STEPS", stepsFile);
    QProcess client;
    client.setProcessEnvironment(env);
    client.setProgram(tstest::BuildPath("tests/e2e/ts_client_e2e"));
    client.start();
    ASSERT_TRUE(client.waitForStarted(5000));
    StepLog steps(stepsFile);

    const bool settled = tstest::WaitUntil(
        [&] { return steps.Has("ready") || steps.Has("FAIL") || client.state() == QProcess::NotRunning; }, 45000);
    const QString log = steps.All();
    if (!steps.Has("ready")) {
        client.kill();
        client.waitForFinished(5000);
        FAIL() << "the lesson did not get on air (settled: " << settled << ")\n"
               << log.toStdString() << "\nstderr:\n"
               << client.readAllStandardError().toStdString();
    }
    EXPECT_EQ(server.count("event", "login"), 1) << log.toStdString();
    // The channel's clock on the strip runs while the clip plays.
    const QString zero = QStringLiteral("00:00:00/00:00:00");
    EXPECT_NE(steps.Value("opened, play time ").toStdString(), zero.toStdString()) << "the strip's play time did not move after the open";
    EXPECT_NE(steps.Value("play time ").toStdString(), zero.toStdString()) << "the strip's play time stayed still while live";
    EXPECT_FALSE(nginx.Recordings().isEmpty()) << "nothing published while live";

    const uint32_t window = steps.Value("window ").toUInt();
    ASSERT_NE(window, 0u) << log.toStdString();
    ASSERT_TRUE(CloseWindow(xvfb.display(), window)) << "the close request did not reach the X server";
    if (!client.waitForFinished(20000)) {
        const std::string stacks = ThreadStacks(client.processId());
        client.kill();
        client.waitForFinished(5000);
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
    nginx.Stop();
    const QStringList recordings = nginx.Recordings();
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

}  // namespace
