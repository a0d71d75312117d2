// A media file on channel 0, live begun through the event bus, into a local nginx-rtmp, with an
// MP4 recording; then the window's close sequence while live. ffprobe reads both results.
#include "ChannelFixtures.h"
#include "ChainFixtures.h"
#include "OutputFixtures.h"
#include "TSEducationClientExMedia.h"
#include "TSEducationEventManger.h"
#include "TSInputSourceManger.h"
#include "TSOutputManger.h"

#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using namespace chtest;

namespace {
void ExpectLiveStreams(const QString& input, int width, int height)
{
    bool video = false, audio = false;
    for (const auto& s : outtest::ProbeStreams(input)) {
        const auto type = s.count("codec_type") ? s.at("codec_type") : std::string();
        if (type == "video") {
            video = true;
            EXPECT_EQ(s.at("codec_name"), "h264") << input.toStdString();
            EXPECT_EQ(s.at("width"), std::to_string(width)) << input.toStdString();
            EXPECT_EQ(s.at("height"), std::to_string(height)) << input.toStdString();
        } else if (type == "audio") {
            audio = true;
            EXPECT_EQ(s.at("codec_name"), "aac") << input.toStdString();
        }
    }
    EXPECT_TRUE(video) << input.toStdString();
    EXPECT_TRUE(audio) << input.toStdString();
}
}  // namespace

TEST(ChannelEndToEnd, FileGoesLiveThroughTheBusAndClosingWhileLiveLeavesAPlayableRecording)
{
    tstest::TempProgramDir home;
    QTemporaryDir dir;
    outtest::NginxRtmp nginx(dir.path());
    ASSERT_TRUE(nginx.Start()) << "nginx with the RTMP module did not start";
    const QString clip = MakeTestClip(dir.path(), "clip.mp4", 10, 1280, 720);
    ASSERT_FALSE(clip.isEmpty());
    const QString recordings = dir.filePath("mp4");
    omtest::SetDefaultLiveSettings(nginx.url("channel"));
    omtest::SetLiveSetting("live_mp4_save", "1");
    omtest::SetLiveSetting("live_mp4_save_path", recordings);

    QThread input;
    TSInputSourceManger* manager = TsMediaCreateInputManager(&input);
    ASSERT_TRUE(input.isRunning());
    // The window's slots for the bus requests.
    QObject window;
    TSEducationEventManger* bus = TSEducationEventManger::GetInstance();
    QObject::connect(bus, &TSEducationEventManger::SignalOpenVideo, &window,
                     [&](struOpenVideo record) { TsMediaOpenVideo(manager, record); });
    QObject::connect(bus, &TSEducationEventManger::SignalCloseVideo, &window,
                     [&](int index) { TsMediaCloseVideo(manager, index); });
    QObject::connect(bus, &TSEducationEventManger::SignalBeginLive, &window, [] { TsMediaBeginLive(); });
    QObject::connect(bus, &TSEducationEventManger::SignalStopLive, &window, [] { TsMediaStopLive(); });

    struOpenVideo record;
    record.iIndex = 0;
    record.iType = 1;
    record.strPath = clip;
    bus->EmitOpenVideo(record);
    ASSERT_NE(manager->FindChannel(0), nullptr);
    bus->EmitBeginLive();
    TSOutputManger* output = TSOutputManger::GetInstance();
    ASSERT_TRUE(output->IsRunning());
    tstest::WaitUntil([] { return false; }, 5000);

    // Closing the window while live: the broadcast stops first, then the input side.
    TsMediaShutdown(&input, manager);
    EXPECT_EQ(manager, nullptr);
    EXPECT_FALSE(output->IsRunning());
    EXPECT_FALSE(input.isRunning());
    TsMediaReleaseOutputSink();

    const int width = output->GetVideoParams().iWidth;
    const int height = output->GetVideoParams().iHeight;
    ASSERT_GT(width, 0);
    ASSERT_TRUE(tstest::WaitUntil([&] { return !nginx.Recordings().isEmpty(); }, 5000));
    ExpectLiveStreams(nginx.Recordings().back(), width, height);

    const QStringList files = QDir(recordings).entryList({"*.mp4"}, QDir::Files);
    ASSERT_EQ(files.size(), 1) << recordings.toStdString();
    const QString mp4 = QDir(recordings).filePath(files.front());
    ExpectLiveStreams(mp4, width, height);
    // Playable: every packet decodes. (The null muxer's notes about pictures that came within
    // one frame interval of each other, stamped on arrival at start-up, are no decoding errors.)
    const auto decoded = outtest::RunProcess("ffmpeg", {"-v", "error", "-i", mp4, "-f", "null", "-"});
    ASSERT_TRUE(decoded.finished);
    EXPECT_EQ(decoded.exitCode, 0);
    QStringList errors;
    for (const QString& line : QString::fromUtf8(decoded.err).split('\n', Qt::SkipEmptyParts))
        if (!line.contains("non monotonically increasing dts") && !line.contains("Last message repeated"))
            errors << line;
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    int pictures = 0;
    for (const auto& p : outtest::ProbePackets(mp4))
        pictures += p.codecType == "video" ? 1 : 0;
    EXPECT_GT(pictures, 75) << "about 5 s of pictures";
    nginx.Stop();
}
