// The X display goes away under a live lesson that records (the X server killed, as when the
// desktop or remote session ends): the client stops as it does on SIGTERM, the recording is
// finished in place and the classroom is left, and it exits with an error status, not by a
// signal, and without a crash dump.
#include "ClassroomServer.h"
#include "E2eSupport.h"
#include "OutputFixtures.h"
#include "TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

using e2etest::StepLog;
using e2etest::ThreadStacks;

// The push address in the shipped classroom data. The test asserts it is there before swapping in
// its own ingest's address, because a replace that finds nothing changes nothing and reports
// nothing.
const QString kShippedPush = QStringLiteral("rtmp://127.0.0.1:1935/live/demo");

// Hidden files are listed too, so a leftover under a dot name is not missed. A folder that does
// not exist gives an empty list, which lets the crash-dump check pass when nothing ever made that
// folder.
QStringList FilesUnder(const QString& dir)
{
    QStringList files;
    for (QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
        files << it.next();
    return files;
}

// The peers start in the order their addresses are needed: the ingest's URL goes into the
// classroom data, the classroom server's port into config.ini, and the folder of that file into
// the client's environment.
TEST(DisplayLossEndToEnd, LostDisplayStopsTheLessonAsATerminationDoes)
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
    // Closed before the server gets the path: QFile buffers its writes, and a reader could
    // otherwise find the file short.
    dataFile.close();
    classroomtest::ClassroomServer server;
    ASSERT_TRUE(server.start(dataFile.fileName().toStdString()));

    QFile config(home.filePath("config.ini"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("[SERVER]\nclassroom_host=127.0.0.1\nclassroom_port=%1\n").arg(server.port()).toUtf8());
    config.close();

    const QString clip = work.filePath("clip.mp4");
    // Three seconds at 25 pictures/s, with -g 25 putting key frames at most one second apart.
    ASSERT_TRUE(tstest::RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=3", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-shortest", clip}));
    const QString recordDir = work.filePath("rec");
    const QString dumpRoot = work.filePath("state");
    const QString stepsFile = work.filePath("steps.txt");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("TSEDU_HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("XDG_STATE_HOME", dumpRoot);  // the crash-dump folder lives under it
    env.insert("SDL_AUDIODRIVER", "dummy");
    env.insert("TSE2E_CLIP", clip);
    env.insert("TSE2E_SHOT", work.filePath("shot.png"));
    env.insert("TSE2E_LIVE_MS", "3000");
    env.insert("TSE2E_RECORD_DIR", recordDir);
    env.insert("TSE2E_ONE_BROADCAST", "1");
    env.insert("TSE2E_STEPS", stepsFile);
    tstest::GroupProcess client;
    client.setProcessEnvironment(env);
    client.setProgram(tstest::BuildPath("tests/e2e/ts_client_e2e"));
    client.start();
    ASSERT_TRUE(client.waitForStarted(tstest::kProcessWaitMs));
    StepLog steps(stepsFile);
    // A reported failure or an early exit ends the wait as well, so a broken lesson need not use
    // up the whole timeout. The check for "ready" below then tells success from the rest.
    tstest::WaitUntil([&] { return steps.Has("ready") || steps.Has("FAIL") || client.state() == QProcess::NotRunning; },
                      tstest::kProcessWaitMs);
    if (!steps.Has("ready")) {
        // FAIL() returns from the test, so the client is ended first.
        client.killGroup();
        FAIL() << "the lesson did not get on air\n" << steps.All().toStdString();
    }
    const QRegularExpression kMp4("\\.mp4$");
    // Shows that recording had begun before the display is taken; without it the checks at the end
    // could not speak for a recording cut short.
    ASSERT_EQ(FilesUnder(recordDir).filter(kMp4).size(), 1) << "not recording";

    // The display goes away while live and recording.
    QElapsedTimer sinceLoss;
    xvfb.Kill();
    sinceLoss.start();
    if (!client.waitForFinished(tstest::kProcessWaitMs)) {
        // The stacks are read before the kill, while there is still a process for gdb to attach
        // to.
        const std::string stacks = ThreadStacks(client.processId());
        client.killGroup();
        FAIL() << "the client did not leave after its display went away\nthreads:\n" << stacks;
    }
    std::printf("exit %s, code %d, %.2f s after the display went away\n",
                client.exitStatus() == QProcess::NormalExit ? "normal" : "by signal", client.exitCode(),
                sinceLoss.elapsed() / 1000.0);
    // Reading empties the process's buffer, so the text is kept for both checks that use it.
    const std::string err = client.readAllStandardError().toStdString();
    // The exit code means something only after a normal exit, so both are checked.
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit) << "ended by a signal\n" << err;
    EXPECT_NE(client.exitCode(), 0) << "a lost display is an error";
    EXPECT_EQ(FilesUnder(dumpRoot).join(' ').toStdString(), "") << "crash dump written";
    // Nothing on the console: Xlib's and Qt's own reports of the broken connection go unprinted.
    EXPECT_EQ(err, "");

    // The classroom was left, as on a termination: the client closed its connection itself.
    rapidjson::Document left;
    // The first disconnect is accepted whatever it says; its reason is compared afterwards, so a
    // wrong one shows up in the failure text instead of as a timeout.
    ASSERT_TRUE(server.waitFor("disconnect", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs, &left));
    ASSERT_TRUE(left.HasMember("reason") && left["reason"].IsString());
    EXPECT_STREQ(left["reason"].GetString(), "client namespace disconnect");

    // The recording is finished in place: no journal left, and it plays through.
    const QStringList recorded = FilesUnder(recordDir);
    EXPECT_EQ(recorded.filter(".journal").join(' ').toStdString(), "") << "recording left unfinished";
    const QStringList mp4 = recorded.filter(kMp4);
    ASSERT_EQ(mp4.size(), 1) << recorded.join(' ').toStdString();
    // A stream that is missing leaves its map empty, and operator[] then gives an empty text, so
    // the codec checks fail without throwing.
    std::map<std::string, std::string> video, audio;
    for (const auto& stream : outtest::ProbeStreams(mp4.front()))
        (stream.at("codec_type") == "video" ? video : audio) = stream;
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(audio["codec_name"], "aac");
    // The start values lie outside real timestamps: with no video packet the span is -1 - 1e9,
    // which fails the check below. Minimum and maximum are taken because packets come in decoding
    // order, which can differ from the order of display.
    double first = 1e9, last = -1;
    for (const outtest::ProbePacket& p : outtest::ProbePackets(mp4.front()))
        if (p.codecType == "video") {
            first = std::min(first, p.pts);
            last = std::max(last, p.pts);
        }
    std::printf("recording %.2f s of pictures\n", last - first);
    // The span runs from the first picture's timestamp to the last one's, without the time the
    // last is shown: 76 pictures at 25/s give 75 steps of 0.04 s, just 3.0.
    EXPECT_GE(last - first, 3.0) << "the recording lost what was on air";
    EXPECT_EQ(outtest::DecodeErrors(mp4.front()).toStdString(), "");
}

}  // namespace
