// The live settings chosen in their dialogs reach the stream: the client in a child process on a
// private X server logs in, joins, opens a marked 16:9 clip on channel 0, sets 4:3 "标清", 15/s,
// CBR, 44100 Hz / 128 kbit/s, kept proportions and recording into a folder that does not exist
// yet, and goes live; while live it saves 16:9 "高清", 25/s, VBR, then stops and goes live again.
// The ingest's recordings and the MP4 are read by ffprobe and ffmpeg.
#include "ClassroomServer.h"
#include "E2eSupport.h"
#include "OutputFixtures.h"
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

const QString kShippedPush = QStringLiteral("rtmp://127.0.0.1:1935/live/demo");

struct VideoSummary {
    std::map<std::string, std::string> video, audio;
    int pictures = 0;
    double spanS = 0;
    double bitsPerS = 0;  // video, over whole seconds after the first
};

VideoSummary Summarise(const QString& file)
{
    VideoSummary s;
    for (const auto& stream : outtest::ProbeStreams(file))
        (stream.at("codec_type") == "video" ? s.video : s.audio) = stream;
    std::vector<std::pair<double, int>> pictures;
    for (const outtest::ProbePacket& p : outtest::ProbePackets(file))
        if (p.codecType == "video")
            pictures.push_back({p.pts, p.size});
    std::sort(pictures.begin(), pictures.end());
    s.pictures = int(pictures.size());
    if (pictures.size() > 1) {
        s.spanS = pictures.back().first - pictures.front().first;
        // Rate control settles within the first second.
        const double from = pictures.front().first + 1;
        const double to = from + std::floor(pictures.back().first - from);
        double bits = 0;
        for (const auto& p : pictures)
            if (p.first >= from && p.first < to)
                bits += p.second * 8.0;
        s.bitsPerS = to > from ? bits / (to - from) : 0;
    }
    return s;
}

// Mean grey level of rows [top, bottom) of the picture at `atS` seconds.
double RowsMean(const QString& file, double atS, int width, int height, int top, int bottom)
{
    const outtest::ProcessResult r = outtest::RunProcess(
        "ffmpeg", {"-v", "error", "-ss", QString::number(atS), "-i", file, "-frames:v", "1", "-f", "rawvideo",
                   "-pix_fmt", "gray", "-"});
    if (r.out.size() != width * height)
        return -1;
    double sum = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = 0; x < width; ++x)
            sum += uint8_t(r.out[y * width + x]);
    return sum / (double(bottom - top) * width);
}

TEST(LiveSettingsEndToEnd, TheDialogsSettingsReachTheStreamAndOnlyTheNextOneTakesAChange)
{
    tstest::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    QTemporaryDir work, home, runtime;
    ASSERT_TRUE(work.isValid() && home.isValid() && runtime.isValid());
    outtest::NginxRtmp nginx(work.filePath("nginx"));
    ASSERT_TRUE(nginx.Start()) << "nginx-rtmp did not start";

    QFile shipped(tstest::SourcePath("tools/classroom-server/data.json"));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    QByteArray data = shipped.readAll();
    ASSERT_TRUE(data.contains(kShippedPush.toUtf8()));
    data.replace(kShippedPush.toUtf8(), nginx.url("demo").toUtf8());
    QFile dataFile(work.filePath("data.json"));
    ASSERT_TRUE(dataFile.open(QIODevice::WriteOnly) && dataFile.write(data) == data.size());
    dataFile.close();
    classroomtest::ClassroomServer server;
    ASSERT_TRUE(server.start(dataFile.fileName().toStdString()));

    QFile config(home.filePath("config.ini"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("[SERVER]\nclassroom_host=127.0.0.1\nclassroom_port=%1\n").arg(server.port()).toUtf8());
    config.close();

    // A 16:9 clip, bright all over, so the bars the 4:3 picture gets are told from it.
    const QString clip = work.filePath("clip.mp4");
    ASSERT_TRUE(tstest::RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=3,lutyuv=y=val*0.5+100",
                                   "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-c:v",
                                   "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-shortest", clip}));
    const QString recordDir = work.filePath(QStringLiteral("录像 目录/新"));
    ASSERT_FALSE(QDir(recordDir).exists());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("TSEDU_HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("SDL_AUDIODRIVER", "dummy");
    env.insert("TSE2E_CLIP", clip);
    env.insert("TSE2E_SHOT", work.filePath("shot.png"));
    env.insert("TSE2E_LIVE_MS", "6000");
    env.insert("TSE2E_RECORD_DIR", recordDir);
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
    if (!steps.Has("ready")) {
        client.killGroup();
        FAIL() << "the lesson did not get through\n" << steps.All().toStdString();
    }
    std::printf("%s\n", steps.All().toUtf8().constData());
    EXPECT_EQ(steps.Value("second live "), "1280x720");
    const uint32_t window = steps.Value("window ").toUInt();
    ASSERT_TRUE(CloseWindow(xvfb.display(), window));
    if (!client.waitForFinished(tstest::kProcessWaitMs)) {
        client.killGroup();
        ADD_FAILURE() << "the client did not leave after its window closed";
    }
    nginx.Stop();
    // The first broadcast in the ingest and in the MP4 (a folder made for it): the dialogs'
    // choices, kept through the change saved while it ran.
    const QStringList recordings = nginx.Recordings();
    ASSERT_EQ(recordings.size(), 2) << recordings.join(' ').toStdString();
    const QStringList mp4 = QDir(recordDir).entryList({"*.mp4"}, QDir::Files, QDir::Name);
    ASSERT_GE(mp4.size(), 1) << "nothing recorded into " << recordDir.toStdString();
    for (const QString& file : {recordings.front(), recordDir + "/" + mp4.front()}) {
        SCOPED_TRACE(file.toStdString());
        VideoSummary s = Summarise(file);
        EXPECT_EQ(s.video["width"], "800");
        EXPECT_EQ(s.video["height"], "600");
        ASSERT_GT(s.spanS, 4);
        EXPECT_NEAR((s.pictures - 1) / s.spanS, 15, 15 * 0.01) << s.pictures << " pictures in " << s.spanS << " s";
        EXPECT_NEAR(s.bitsPerS, 819200, 81920) << "video bit rate";
        EXPECT_EQ(s.audio["codec_name"], "aac");
        EXPECT_EQ(s.audio["sample_rate"], "44100");
        EXPECT_EQ(s.audio["channels"], "2");
        // 16:9 in 4:3 with kept proportions: 75-row bars above and below a bright picture.
        const double at = s.spanS / 2;
        EXPECT_LT(RowsMean(file, at, 800, 600, 0, 70), 20) << "no bar above";
        EXPECT_LT(RowsMean(file, at, 800, 600, 530, 600), 20) << "no bar below";
        EXPECT_GT(RowsMean(file, at, 800, 600, 100, 500), 80) << "the picture is missing";
    }
    // The next broadcast takes what was saved while the first one ran.
    VideoSummary next = Summarise(recordings.back());
    EXPECT_EQ(next.video["width"], "1280");
    EXPECT_EQ(next.video["height"], "720");
    if (next.spanS > 1) {
        EXPECT_NEAR((next.pictures - 1) / next.spanS, 25, 25 * 0.02);
    }
}

}  // namespace
