// The whole live chain: a synthetic channel 0 drives the output manager in real time into an
// nginx RTMP ingest (which records what it receives) and an MP4 recording. Both results are
// read back by ffprobe and ffmpeg: codecs, size and rate, per-track DTS order, clean decoding,
// picture orientation, flash against beep, and the last pictures kept through the stop.
#include "ChainFixtures.h"
#include "OutputFixtures.h"
#include "TSOutputManger.h"
#include "TestSupport.h"
#include "TsFilter.h"
#include "TsSingleton.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace {

using omtest::Layout;

// "4:3" "puqing" (320x240) keeps the encoder in real time on two cores, also under sanitizers.
Layout ChainLayout()
{
    Layout layout;
    layout.width = 320;
    layout.height = 240;
    return layout;
}

void SetChainSettings(const QString& url)
{
    omtest::SetDefaultLiveSettings(url);
    omtest::SetLiveSetting("live_video_aspect_ratio", "4:3");
    omtest::SetLiveSetting("live_video_resolution", "puqing");
}

// How the source kept its schedule.
struct SourceTiming {
    int64_t maxLateMs = 0;
    double soundLateMs = 0;             // worst sound block
    std::vector<double> pictureLateMs;  // by picture number
    double PictureLateMs(int number) const
    {
        return number >= 0 && number < int(pictureLateMs.size()) ? pictureLateMs[number] : 0;
    }
};

class LiveChainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = new tstest::TempProgramDir();
        s_dir = new QTemporaryDir();
        s_nginx = new outtest::NginxRtmp(s_dir->path());
        s_nginxOk = s_nginx->Start();
    }
    static void TearDownTestSuite()
    {
        TsSingletonHolder<TSOutputManger>::ResetForTest();
        s_nginx->Stop();
        delete s_nginx;
        delete s_dir;
        delete s_home;
    }
    void SetUp() override
    {
        m_manager = TSOutputManger::GetInstance();
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override
    {
        TsSetOutputSink(nullptr);
        m_manager->StopLive();
    }

    // Pushes `pictures` pictures (and their sound) in real time through the installed sink.
    static SourceTiming RunSource(int pictures)
    {
        omtest::PacedSource source(TsGetOutputSink(), ChainLayout(), pictures);
        source.Start();
        source.Join();
        EXPECT_EQ(source.PicturesPushed(), pictures);
        SourceTiming timing;
        timing.maxLateMs = source.MaxLateMs();
        timing.soundLateMs = source.MaxSoundLateMs();
        for (int i = 0; i < pictures; ++i)
            timing.pictureLateMs.push_back(source.PictureLateMs(i));
        std::printf("source late by %lld ms at worst\n", static_cast<long long>(timing.maxLateMs));
        return timing;
    }

    static tstest::TempProgramDir* s_home;
    static QTemporaryDir* s_dir;
    static outtest::NginxRtmp* s_nginx;
    static bool s_nginxOk;
    TSOutputManger* m_manager = nullptr;
};

tstest::TempProgramDir* LiveChainTest::s_home = nullptr;
QTemporaryDir* LiveChainTest::s_dir = nullptr;
outtest::NginxRtmp* LiveChainTest::s_nginx = nullptr;
bool LiveChainTest::s_nginxOk = false;

double Rate(const std::string& fraction)
{
    const size_t slash = fraction.find('/');
    if (slash == std::string::npos)
        return std::atof(fraction.c_str());
    const double den = std::atof(fraction.c_str() + slash + 1);
    return den > 0 ? std::atof(fraction.c_str()) / den : 0;
}

// The chain stamps frames on arrival, so a late source moves their times. Up to one picture
// interval late every picture still arrives after the one before and within its own
// interval: the timing checks allow for the measured delays. Later than that (a machine far
// too loaded) the pictures bunch up and rate, sync, duration and ffmpeg's timestamp remarks
// say nothing of the chain.
constexpr int64_t kJudgedLateMs = 1000 / omtest::kFps;

// Checks one recording of the broadcast; returns its decoded pictures.
std::vector<omtest::DecodedPicture> CheckRecording(const QString& file, int pushed,
                                                   const SourceTiming& timing)
{
    const bool punctual = timing.maxLateMs <= kJudgedLateMs;
    SCOPED_TRACE(file.toStdString());
    const auto streams = outtest::ProbeStreams(file);
    EXPECT_EQ(streams.size(), 2u);
    for (const auto& s : streams) {
        if (s.at("codec_type") == "video") {
            EXPECT_EQ(s.at("codec_name"), "h264");
            EXPECT_EQ(s.at("profile"), "High");
            EXPECT_EQ(s.at("width"), std::to_string(ChainLayout().width));
            EXPECT_EQ(s.at("height"), std::to_string(ChainLayout().height));
            if (punctual) {
                EXPECT_NEAR(Rate(s.at("avg_frame_rate")), omtest::kFps, 1.0) << s.at("avg_frame_rate");
            }
        } else {
            EXPECT_EQ(s.at("codec_name"), "aac");
            EXPECT_EQ(s.at("sample_rate"), "48000");
            EXPECT_EQ(s.at("channels"), "2");
        }
    }
    std::map<int, double> lastDts;
    int packets = 0;
    for (const auto& p : outtest::ProbePackets(file)) {
        ++packets;
        if (lastDts.count(p.stream)) {
            EXPECT_GE(p.dts, lastDts[p.stream]) << p.codecType << " DTS went back at " << p.dts;
        }
        lastDts[p.stream] = p.dts;
    }
    EXPECT_GT(packets, pushed);
    const QString errors = outtest::DecodeErrors(file);
    if (punctual) {
        EXPECT_EQ(errors.toStdString(), "");
    } else {
        EXPECT_FALSE(errors.contains("rror")) << errors.toStdString();
    }

    const auto pictures = omtest::DecodePictures(file, ChainLayout());
    EXPECT_FALSE(pictures.empty()) << "no picture decoded";
    int upright = 0;
    for (const auto& p : pictures)
        upright += p.markerTopLeft && !p.markerBottomLeft;
    EXPECT_EQ(upright, int(pictures.size())) << "pictures upside down";

    // Every pushed picture, in order, the last ones included.
    if (!pictures.empty()) {
        EXPECT_EQ(pictures.front().number, 0);
        EXPECT_EQ(pictures.back().number, pushed - 1) << "the last pictures were lost at the stop";
        for (size_t i = 1; i < pictures.size(); ++i)
            EXPECT_EQ(pictures[i].number, pictures[i - 1].number + 1) << "at picture " << i;
    }

    // A flash picture pushed later than the first picture is that much later in the file; the
    // sound's times follow the block that started the audio clock, whose delay is only bounded.
    const std::vector<double> beeps = omtest::BeepOnsets(file);
    const double syncToleranceMs = 60 + std::max(timing.PictureLateMs(0), timing.soundLateMs);
    int flashes = 0;
    for (const auto& p : pictures) {
        if (!p.flash)
            continue;
        ++flashes;
        double nearest = 1e9;
        for (double b : beeps)
            if (std::fabs(b - p.time) < std::fabs(nearest))
                nearest = b - p.time;
        const double offsetMs = nearest * 1000 + timing.PictureLateMs(p.number) - timing.PictureLateMs(0);
        if (punctual) {
            EXPECT_LT(std::fabs(offsetMs), syncToleranceMs)
                << "flash at " << p.time << " s, beep " << offsetMs << " ms away (source delays removed)";
        }
        std::printf("%s: flash %.3f s, beep %+.0f ms (%+.0f ms as pushed)\n",
                    QFileInfo(file).suffix().toUtf8().constData(), p.time, nearest * 1000, offsetMs);
    }
    EXPECT_EQ(flashes, (pushed + omtest::kFps - 1) / omtest::kFps);
    // The sound after the last picture goes out too; a beep starting there has no flash. A
    // sound block that came late leaves a gap the encoder fills with silence, which can cut a
    // beep in two: onsets within one beep's length count once.
    const double lastPictureTime = pictures.empty() ? 0.0 : pictures.back().time;
    int beepsWithPictures = 0;
    double lastCounted = -1e9;
    for (double b : beeps) {
        if (b > lastPictureTime + 0.040 || b - lastCounted < 0.2)
            continue;
        ++beepsWithPictures;
        lastCounted = b;
    }
    EXPECT_EQ(beepsWithPictures, flashes);
    return pictures;
}

TEST_F(LiveChainTest, BroadcastAndRecordingDecodeInSyncAndKeepTheirLastSeconds)
{
    ASSERT_TRUE(s_nginxOk) << "nginx with the RTMP module did not start";
    const QString folder = s_dir->filePath("mp4");
    SetChainSettings(s_nginx->url("chain"));
    omtest::SetLiveSetting("live_mp4_save", "1");
    omtest::SetLiveSetting("live_mp4_save_path", folder);
    ASSERT_EQ(m_manager->StartLive(), 0);
    ASSERT_TRUE(m_manager->IsRecording());
    TsSetOutputSink(m_manager);

    constexpr int kPictures = 4 * omtest::kFps;
    const SourceTiming timing = RunSource(kPictures);
    const bool punctual = timing.maxLateMs <= kJudgedLateMs;
    if (!punctual) {
        const std::string why = "the source was " + std::to_string(timing.maxLateMs) +
                                " ms late: rate, sync, duration and timestamp remarks not judged";
        RecordProperty("timing_not_judged", why);
        std::printf("[   NOTE   ] %s\n", why.c_str());
    }
    QElapsedTimer stopClock;
    stopClock.start();
    m_manager->StopLive();
    std::printf("stop with drain took %lld ms\n", static_cast<long long>(stopClock.elapsed()));
    EXPECT_FALSE(m_manager->IsRunning());
    EXPECT_EQ(TsTotalFilterMap::GetInstance()->Size(), 0);

    const QStringList mp4 = QDir(folder).entryList({"*.mp4"}, QDir::Files);
    ASSERT_EQ(mp4.size(), 1);
    const QString mp4File = folder + "/" + mp4.front();
    CheckRecording(mp4File, kPictures, timing);
    // Duration of the recorded pictures against what was pushed: from the first picture to the
    // last, which lasts as long as the one before it, each at the time it was pushed.
    const double pushedSeconds =
        double(kPictures) / omtest::kFps + (2 * timing.PictureLateMs(kPictures - 1) -
                                            timing.PictureLateMs(kPictures - 2) - timing.PictureLateMs(0)) / 1000;
    for (const auto& s : outtest::ProbeStreams(mp4File)) {
        if (s.at("codec_type") != "video")
            continue;
        EXPECT_EQ(s.at("nb_frames"), std::to_string(kPictures));
        if (punctual) {
            EXPECT_NEAR(std::atof(s.at("duration").c_str()), pushedSeconds, 1.0 / omtest::kFps);
        }
    }

    ASSERT_TRUE(tstest::WaitUntil([] { return !s_nginx->Recordings().isEmpty(); }, 5000));
    CheckRecording(s_nginx->Recordings().back(), kPictures, timing);
}

// The end of a broadcast as the ingest records it: the pictures the encoder gives up at the stop
// keep their own times (no bunching in the last second), the sound after the last picture is
// sent too, and the stop returns once everything is out rather than after a fixed wait.
TEST_F(LiveChainTest, TheLastSecondStepsLikeTheRestAndStopReturnsOnceSent)
{
    ASSERT_TRUE(s_nginxOk) << "nginx with the RTMP module did not start";
    SetChainSettings(s_nginx->url("tail"));
    omtest::SetLiveSetting("live_mp4_save", "0");
    ASSERT_EQ(m_manager->StartLive(), 0);
    TsSetOutputSink(m_manager);

    constexpr int kPictures = 10 * omtest::kFps;
    constexpr double kIntervalMs = 1000.0 / omtest::kFps;
    omtest::PacedSource source(m_manager, ChainLayout(), kPictures);
    source.Start();
    source.Join();
    ASSERT_EQ(source.PicturesPushed(), kPictures);
    QElapsedTimer stopClock;
    stopClock.start();
    m_manager->StopLive();
    const qint64 stopMs = stopClock.elapsed();
    std::printf("stop with a connected ingest took %lld ms (source late by %lld ms at worst)\n",
                static_cast<long long>(stopMs), static_cast<long long>(source.MaxLateMs()));
    EXPECT_LT(stopMs, 1000);

    QString file;
    ASSERT_TRUE(tstest::WaitUntil(
        [&] {
            for (const QString& f : s_nginx->Recordings())
                if (QFileInfo(f).fileName().startsWith("tail"))
                    file = f;
            return !file.isEmpty();
        },
        5000));
    std::vector<double> pictureMs;
    double lastSoundMs = -1;
    for (const auto& p : outtest::ProbePackets(file)) {
        if (p.codecType == "video")
            pictureMs.push_back(p.pts * 1000);
        else
            lastSoundMs = std::max(lastSoundMs, p.pts * 1000);
    }
    ASSERT_EQ(int(pictureMs.size()), kPictures) << file.toStdString();

    // Each step as recorded against the step between the stamps the chain gave the two pictures
    // on arrival: a late source moves a stamp, the chain must not move it further.
    int offSteps = 0;
    double worstMs = 0;
    for (int i = 1; i < kPictures; ++i) {
        const double recorded = pictureMs[i] - pictureMs[i - 1];
        const double stamped = double(source.PictureStamp(i) - source.PictureStamp(i - 1));
        const double tolerance = 8 + std::fabs(stamped - kIntervalMs);
        worstMs = std::max(worstMs, std::fabs(recorded - kIntervalMs));
        if (std::fabs(recorded - kIntervalMs) > tolerance || std::fabs(recorded - stamped) > 1) {
            ++offSteps;
            ADD_FAILURE() << "picture " << i << " of " << kPictures << ": step " << recorded << " ms, stamped "
                          << stamped << " ms";
        }
    }
    double lastSecondWorstMs = 0;
    for (int i = kPictures - omtest::kFps; i < kPictures; ++i)
        lastSecondWorstMs = std::max(lastSecondWorstMs, std::fabs(pictureMs[i] - pictureMs[i - 1] - kIntervalMs));
    // The last picture lasts one interval; an AAC frame 1024 samples.
    const double picturesEndMs = pictureMs.back() + kIntervalMs;
    const double soundEndMs = lastSoundMs + 1024.0 * 1000 / omtest::kSampleRate;
    std::printf("picture steps off 40 ms by %.0f ms at worst (last second %.0f ms), %d off the stamps; sound ends "
                "%+.1f ms from the pictures\n",
                worstMs, lastSecondWorstMs, offSteps, soundEndMs - picturesEndMs);
    EXPECT_LT(std::fabs(soundEndMs - picturesEndMs), 100) << "sound ends at " << soundEndMs << " ms, pictures at "
                                                          << picturesEndMs << " ms";
}

TEST_F(LiveChainTest, StopReturnsWithinTwoSecondsWhenTheServerIsAway)
{
    struct Case {
        const char* name;
        QString url;
        const char* record;
    };
    tstest::SilentPort away(tstest::SilentPort::Mode::NeverAccepts);
    ASSERT_GT(away.port(), 0);
    const Case cases[] = {
        {"port refuses, recording on", QString("rtmp://127.0.0.1:%1/live/x").arg(tstest::FreeTcpPort()), "1"},
        {"host does not answer", QString("rtmp://127.0.0.1:%1/live/x").arg(away.port()), "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetChainSettings(c.url);
        omtest::SetLiveSetting("live_mp4_save", c.record);
        omtest::SetLiveSetting("live_mp4_save_path", s_dir->filePath(QString("away-%1").arg(c.record)));
        ASSERT_EQ(m_manager->StartLive(), 0);
        TsSetOutputSink(m_manager);
        RunSource(omtest::kFps);
        QElapsedTimer clock;
        clock.start();
        m_manager->StopLive();
        EXPECT_LT(clock.elapsed(), 2000);
        EXPECT_FALSE(m_manager->IsRunning());
        TsSetOutputSink(nullptr);
    }
}

}  // namespace
