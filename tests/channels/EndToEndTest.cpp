// A media file on channel 0, live begun through the event bus, into a local nginx-rtmp, with an
// MP4 recording; then the window's close sequence while live. ffprobe reads both results. And
// channel 0 giving nothing while live (cleared, a file cut short): the ingest's stream runs on.
#include "ChannelFixtures.h"
#include "ChainFixtures.h"
#include "OutputFixtures.h"
#include "TSEducationClientExMedia.h"
#include "TSEducationEventManger.h"
#include "TSInputSourceManger.h"
#include "TSOutputManger.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <vector>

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
// True once the newest recording at the ingest holds more than `pictures` pictures and `sounds`
// sound frames, each track spanning more than spanMs. The file is probed at most twice a second.
bool IngestHolds(const outtest::NginxRtmp& nginx, QElapsedTimer& sinceProbe, size_t pictures, size_t sounds,
                 double spanMs)
{
    if (sinceProbe.isValid() && sinceProbe.elapsed() < 500)
        return false;
    sinceProbe.start();
    const QStringList files = nginx.Recordings();
    if (files.isEmpty())
        return false;
    std::vector<double> video, audio;
    for (const auto& p : outtest::ProbePackets(files.back()))
        (p.codecType == "video" ? video : audio).push_back(p.pts * 1000);
    const auto span = [](std::vector<double>& t) {
        std::sort(t.begin(), t.end());
        return t.empty() ? 0.0 : t.back() - t.front();
    };
    return video.size() > pictures && audio.size() > sounds && span(video) > spanMs && span(audio) > spanMs;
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
    // Live until the ingest has about five seconds of it, however long the machine takes.
    QElapsedTimer sinceProbe;
    ASSERT_TRUE(tstest::WaitUntil([&] { return IngestHolds(nginx, sinceProbe, 100, 150, 4000); }, tstest::kProcessWaitMs))
        << "the ingest never got five seconds of the broadcast";

    // Closing the window while live: the broadcast stops first, then the input side.
    TsMediaShutdown(&input, manager);
    EXPECT_EQ(manager, nullptr);
    EXPECT_FALSE(output->IsRunning());
    EXPECT_FALSE(input.isRunning());
    TsMediaReleaseOutputSink();

    const int width = output->GetVideoParams().iWidth;
    const int height = output->GetVideoParams().iHeight;
    ASSERT_GT(width, 0);
    ASSERT_TRUE(tstest::WaitUntil([&] { return !nginx.Recordings().isEmpty(); }, tstest::kProcessWaitMs));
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

// Channel 0 cleared for 5 s and opened again, or its file cut short while it plays: the
// ingest's times run on without a gap over two picture intervals, and sound without one over
// two AAC frames, for as long as the broadcast lasts.
TEST(ChannelEndToEnd, ChannelZeroGivingNothingWhileLiveLeavesNoGapAtTheIngest)
{
    struct Case {
        const char* what;
        bool cut;  // the file is cut short while it plays; else the channel is cleared for 5 s
    } const cases[] = {{"cleared", false}, {"cut", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tstest::TempProgramDir home;
        QTemporaryDir dir;
        outtest::NginxRtmp nginx(dir.path());
        ASSERT_TRUE(nginx.Start()) << "nginx with the RTMP module did not start";
        const QString clip = MakeTestClip(dir.path(), "clip.mp4", 20, 320, 240);
        ASSERT_FALSE(clip.isEmpty());
        omtest::SetDefaultLiveSettings(nginx.url(c.what));
        omtest::SetLiveSetting("live_mp4_save", "0");

        QThread input;
        TSInputSourceManger* manager = TsMediaCreateInputManager(&input);
        struOpenVideo record;
        record.iIndex = 0;
        record.iType = 1;
        record.strPath = clip;
        ASSERT_EQ(TsMediaOpenVideo(manager, record) < 0, false);
        ASSERT_EQ(TsMediaBeginLive(), 0);
        TSOutputManger* output = TSOutputManger::GetInstance();
        // The times below are the scenario's, counted from when the ingest takes the broadcast.
        ASSERT_TRUE(tstest::WaitUntil([&] { return output->IsPushFlowing(); }, tstest::kProcessWaitMs));
        tstest::WaitUntil([] { return false; }, 2000);
        if (c.cut) {
            QFile file(clip);
            ASSERT_TRUE(file.resize(file.size() / 5));
            tstest::WaitUntil([] { return false; }, 6000);
        } else {
            TsMediaCloseVideo(manager, 0);
            tstest::WaitUntil([] { return false; }, 5000);
            ASSERT_EQ(TsMediaOpenVideo(manager, record) < 0, false);
            tstest::WaitUntil([] { return false; }, 2000);
        }
        EXPECT_TRUE(output->IsRunning());
        // On until the ingest holds what is judged below.
        QElapsedTimer sinceProbe;
        EXPECT_TRUE(tstest::WaitUntil([&] { return IngestHolds(nginx, sinceProbe, 150, 300, 7000); }, tstest::kProcessWaitMs))
            << "the ingest never got seven seconds of the broadcast";
        TsMediaShutdown(&input, manager);
        TsMediaReleaseOutputSink();
        ASSERT_TRUE(tstest::WaitUntil([&] { return !nginx.Recordings().isEmpty(); }, tstest::kProcessWaitMs));
        const QString flv = nginx.Recordings().back();
        nginx.Stop();

        std::vector<double> pictures;
        std::vector<double> sounds;
        for (const auto& p : outtest::ProbePackets(flv))
            (p.codecType == "video" ? pictures : sounds).push_back(p.pts * 1000);
        std::sort(pictures.begin(), pictures.end());
        std::sort(sounds.begin(), sounds.end());
        ASSERT_GT(pictures.size(), 150u) << flv.toStdString();
        ASSERT_GT(sounds.size(), 300u);
        int pictureGaps = 0;
        int soundGaps = 0;
        for (size_t i = 1; i < pictures.size(); ++i)
            pictureGaps += pictures[i] - pictures[i - 1] > 2 * 40 + 1;
        for (size_t i = 1; i < sounds.size(); ++i)
            soundGaps += sounds[i] - sounds[i - 1] > 2 * 1024000.0 / 48000 + 1;
        EXPECT_EQ(pictureGaps, 0);
        EXPECT_EQ(soundGaps, 0);
        // The stream covers the broadcast, not only the time channel 0 gave something.
        EXPECT_GT(pictures.back() - pictures.front(), 7000);
        EXPECT_GT(sounds.back() - sounds.front(), 7000);
    }
}
