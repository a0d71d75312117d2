// The whole live chain: a synthetic channel 0 drives the output manager in real time into an
// nginx RTMP ingest (which records what it receives) and an MP4 recording. Both results are
// read back by ffprobe and ffmpeg: codecs, size and rate, per-track DTS order, clean decoding,
// picture orientation, flash against beep, and the last pictures kept through the stop.
#include "ChainFixtures.h"
#include "OutputFixtures.h"
#include "TSOutputManger.h"
#include "FakeMfx.h"
#include "TestVceLibrary.h"
#include "TsHardwareProbes.h"
#include "pipeline_encode.h"
#include "TsEncoderFilterHolder.h"
#include "TestSupport.h"
#include "TsFilter.h"
#include "TsMP4OutputFilter.h"
#include "TsSingleton.h"
#include "TsTime.h"
#include "TsX264EncoderFilter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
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

// What a broadcast on the picture grid left in the ingest's recording and in the MP4.
struct GridBroadcast {
    QStringList files;  // ingest, MP4
    SourceTiming timing;
    int pictures = 0;
    int64_t gridMoves = 0;  // each leaves one step between pictures off the interval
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

    // One broadcast into the ingest (stream `name`) and an MP4 recording: `pictures` from a
    // PacedSource, after `settings` changed the chain's defaults.
    template <class Settings>
    GridBroadcast RunGridBroadcast(const QString& name, int pictures, const omtest::SourceOptions& options,
                                   Settings settings)
    {
        GridBroadcast run;
        const QString folder = s_dir->filePath("grid-" + name);
        SetChainSettings(s_nginx->url(name));
        omtest::SetLiveSetting("live_mp4_save", "1");
        omtest::SetLiveSetting("live_mp4_save_path", folder);
        settings();
        if (m_manager->StartLive() != 0) {
            ADD_FAILURE() << "no start";
            return run;
        }
        TsSetOutputSink(m_manager);
        omtest::PacedSource source(m_manager, ChainLayout(), pictures, options);
        source.Start();
        source.Join();
        run.pictures = source.PicturesPushed();
        run.timing.maxLateMs = source.MaxLateMs();
        run.timing.soundLateMs = source.MaxSoundLateMs();
        m_manager->StopLive();
        TsSetOutputSink(nullptr);
        run.gridMoves = m_manager->GridMoves();
        std::printf("%s: source late by %lld ms at worst, grid moved %lld times\n", name.toUtf8().constData(),
                    static_cast<long long>(run.timing.maxLateMs), static_cast<long long>(run.gridMoves));
        QString ingest;
        tstest::WaitUntil(
            [&] {
                for (const QString& f : s_nginx->Recordings())
                    if (QFileInfo(f).fileName().startsWith(name + "-") || QFileInfo(f).completeBaseName() == name)
                        ingest = f;
                return !ingest.isEmpty();
            },
            tstest::kProcessWaitMs);
        const QStringList mp4 = QDir(folder).entryList({"*.mp4"}, QDir::Files);
        if (ingest.isEmpty() || mp4.size() != 1) {
            ADD_FAILURE() << "ingest recording \"" << ingest.toStdString() << "\", " << mp4.size() << " MP4 files";
            return run;
        }
        run.files = QStringList{ingest, folder + "/" + mp4.front()};
        return run;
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
        // A late source makes the grid repeat a picture and leave out one that came too early.
        for (size_t i = 1; i < pictures.size(); ++i) {
            if (punctual) {
                EXPECT_EQ(pictures[i].number, pictures[i - 1].number + 1) << "at picture " << i;
            } else {
                EXPECT_GE(pictures[i].number, pictures[i - 1].number) << "out of order at picture " << i;
                EXPECT_LE(pictures[i].number, pictures[i - 1].number + 2) << "pictures lost at picture " << i;
            }
        }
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

// One row per encoder the holder can pick: x264 (type 0, the default), Quick Sync (type 1) on
// the test media-SDK library with an Intel adapter in a sysfs of the test's, and VCE (type 4)
// on a stand-in library from the loader seam; both stand-ins encode with x264.
TEST_F(LiveChainTest, BroadcastAndRecordingDecodeInSyncAndKeepTheirLastSeconds)
{
    ASSERT_TRUE(s_nginxOk) << "nginx with the RTMP module did not start";
    struct Row {
        const char* stream;
        int32_t encoderType;
    };
    enctest::FakeMfx fake;
    ASSERT_TRUE(fake.Load()) << "not running on tools/fakemfx (LD_LIBRARY_PATH)";
    QTemporaryDir sysfs;
    QDir(sysfs.path()).mkpath("card0/device");
    {
        QFile vendor(sysfs.path() + "/card0/device/vendor");
        ASSERT_TRUE(vendor.open(QIODevice::WriteOnly));
        vendor.write("0x8086\n");
    }
    for (const Row& row : {Row{"chain", TsEncoderFilterHolder::kX264}, Row{"chainqsv", TsEncoderFilterHolder::kIntelQuickSync},
                           Row{"chainvce", TsEncoderFilterHolder::kAmdVce}}) {
        SCOPED_TRACE(row.stream);
        std::unique_ptr<enctest::TestVceLibrary> vce;
        if (row.encoderType == TsEncoderFilterHolder::kAmdVce)
            vce.reset(new enctest::TestVceLibrary);
        const bool qsv = row.encoderType == TsEncoderFilterHolder::kIntelQuickSync;
        fake.control("reset", 0);
        if (qsv) {
            SetDrmSysfsRoot(sysfs.path().toStdString());
            CEncodingPipeline::SetDeviceFactory(
                [] { return std::unique_ptr<CHWDevice>(new enctest::DummyVaDevice); });
        }
        const int32_t type = row.encoderType;
        TSOutputManger::SetHolderFactory([type](const TsVideoEncoderParams& v, const TsAudioEncoderParams& a) {
            return std::make_shared<TsEncoderFilterHolder>(v, a, type);
        });
        const QString folder = s_dir->filePath(QString("mp4-") + row.stream);
        SetChainSettings(s_nginx->url(row.stream));
        omtest::SetLiveSetting("live_mp4_save", "1");
        omtest::SetLiveSetting("live_mp4_save_path", folder);
        const bool started = m_manager->StartLive() == 0;
        TSOutputManger::SetHolderFactory(nullptr);
        SetDrmSysfsRoot("");
        ASSERT_TRUE(started);
        ASSERT_TRUE(m_manager->IsRecording());
        if (vce) {
            EXPECT_EQ(vce->Created(), 1) << "the chain encodes with the VCE filter";
        }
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
        // Duration of the recorded pictures against what was pushed: from the first picture to
        // the last, which lasts as long as the one before it, each at the time it was pushed.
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

        QString ingest;
        ASSERT_TRUE(tstest::WaitUntil(
            [&] {
                for (const QString& f : s_nginx->Recordings())
                    if (QFileInfo(f).completeBaseName().startsWith(QString(row.stream) + "-") ||
                        QFileInfo(f).completeBaseName() == row.stream)
                        ingest = f;
                return !ingest.isEmpty();
            },
            tstest::kProcessWaitMs));
        CheckRecording(ingest, kPictures, timing);
        if (vce) {
            EXPECT_EQ(vce->Destroyed(), vce->Created());
        }
        if (qsv) {
            CEncodingPipeline::SetDeviceFactory(nullptr);
            EXPECT_GE(fake.query("outputs"), kPictures) << "the chain encoded on the media-SDK pipeline";
            EXPECT_EQ(fake.query("sessions"), 0);
        }
    }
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
    EXPECT_LT(stopMs, tstest::BudgetBoundMs(TSOutputManger::kStopBudgetMs));

    QString file;
    ASSERT_TRUE(tstest::WaitUntil(
        [&] {
            for (const QString& f : s_nginx->Recordings())
                if (QFileInfo(f).fileName().startsWith("tail"))
                    file = f;
            return !file.isEmpty();
        },
        tstest::kProcessWaitMs));
    std::vector<double> pictureMs;
    double lastSoundMs = -1;
    for (const auto& p : outtest::ProbePackets(file)) {
        if (p.codecType == "video")
            pictureMs.push_back(p.pts * 1000);
        else
            lastSoundMs = std::max(lastSoundMs, p.pts * 1000);
    }
    // The recording holds every picture the chain placed, at its stamp, and a repeat in a slot
    // a picture left out as too early would have had.
    std::vector<int> placed;  // picture numbers, in order
    for (int i = 0; i < kPictures; ++i)
        if (source.PictureStamp(i) != -1)
            placed.push_back(i);
    const int leftOut = kPictures - int(placed.size());
    ASSERT_FALSE(placed.empty());
    ASSERT_EQ(placed.front(), 0) << "the first picture starts the grid";
    ASSERT_GE(pictureMs.size(), placed.size()) << file.toStdString();
    ASSERT_LE(pictureMs.size(), size_t(kPictures)) << file.toStdString();
    // Where each placed picture is in the recording (by its stamp, from the first).
    std::vector<size_t> at;
    const double origin = pictureMs.front() - double(source.PictureStamp(0));
    for (size_t k = 0; k < pictureMs.size() && at.size() < placed.size(); ++k)
        if (std::fabs(pictureMs[k] - origin - double(source.PictureStamp(placed[at.size()]))) <= 1)
            at.push_back(k);
    ASSERT_EQ(at.size(), placed.size()) << "picture " << placed[at.size()] << " is not at its stamp";

    // Each step as recorded against the step between the stamps the chain gave the two pictures
    // on arrival: a late source moves a stamp, the chain must not move it further. Across a
    // repeat the span between the placed pictures is compared, per slot.
    int offSteps = 0;
    double worstMs = 0;
    for (size_t j = 1; j < placed.size(); ++j) {
        const double gap = double(at[j] - at[j - 1]);  // slots between them
        const double recorded = (pictureMs[at[j]] - pictureMs[at[j - 1]]) / gap;
        const double stamped = double(source.PictureStamp(placed[j]) - source.PictureStamp(placed[j - 1])) / gap;
        const double tolerance = 8 + std::fabs(stamped - kIntervalMs);
        worstMs = std::max(worstMs, std::fabs(recorded - kIntervalMs));
        if (std::fabs(recorded - kIntervalMs) > tolerance) {
            ++offSteps;
            ADD_FAILURE() << "pictures " << placed[j - 1] << " to " << placed[j] << " of " << kPictures << ": step "
                          << recorded << " ms, stamped " << stamped << " ms";
        }
    }
    double lastSecondWorstMs = 0;
    for (int i = int(pictureMs.size()) - omtest::kFps; i < int(pictureMs.size()); ++i)
        lastSecondWorstMs = std::max(lastSecondWorstMs, std::fabs(pictureMs[i] - pictureMs[i - 1] - kIntervalMs));
    // The last picture lasts one interval; an AAC frame 1024 samples.
    const double picturesEndMs = pictureMs.back() + kIntervalMs;
    const double soundEndMs = lastSoundMs + 1024.0 * 1000 / omtest::kSampleRate;
    std::printf("picture steps off 40 ms by %.0f ms at worst (last second %.0f ms), %d off the stamps, %d left out "
                "as early; sound ends %+.1f ms from the pictures\n",
                worstMs, lastSecondWorstMs, offSteps, leftOut, soundEndMs - picturesEndMs);
    EXPECT_LT(std::fabs(soundEndMs - picturesEndMs), 100) << "sound ends at " << soundEndMs << " ms, pictures at "
                                                          << picturesEndMs << " ms";
}

struct VideoPacket {
    double ms;
    bool key;
    int bytes;
};

std::vector<VideoPacket> VideoPackets(const QString& file)
{
    std::vector<VideoPacket> packets;
    for (const auto& p : outtest::ProbePackets(file))
        if (p.codecType == "video")
            packets.push_back({p.pts * 1000, p.key, p.size});
    std::sort(packets.begin(), packets.end(), [](const VideoPacket& a, const VideoPacket& b) { return a.ms < b.ms; });
    return packets;
}

// Flash pictures that follow a picture without one: where each second's flash shows.
std::vector<double> FlashOnsets(const std::vector<omtest::DecodedPicture>& pictures)
{
    std::vector<double> onsets;
    for (size_t i = 0; i < pictures.size(); ++i)
        if (pictures[i].flash && (i == 0 || !pictures[i - 1].flash))
            onsets.push_back(pictures[i].time);
    return onsets;
}

// Under this the source kept its schedule well enough for sound against picture to be judged.
constexpr int64_t kGridJudgedLateMs = 15;

// Every picture goes out on a slot of the chosen rate: these checks hold however late the
// source was, up to the re-anchoring gap.
TEST_F(LiveChainTest, PicturesGoOutAtTheChosenRateWithKeyFramesAndSoundInStep)
{
    ASSERT_TRUE(s_nginxOk) << "nginx with the RTMP module did not start";
    struct Case {
        int chosen;
        int source;
    };
    const Case cases[] = {{15, 25}, {25, 25}, {30, 25}, {15, 30}, {25, 30}, {30, 30}};
    constexpr int kSeconds = 4;
    for (const Case& c : cases) {
        const QString name = QString("rate%1from%2").arg(c.chosen).arg(c.source);
        SCOPED_TRACE(name.toStdString());
        // A player's pictures: one pushed late keeps the time it was due.
        omtest::SourceOptions options;
        options.fps = c.source;
        options.ownTimes = true;
        const GridBroadcast run = RunGridBroadcast(name, kSeconds * c.source, options, [&] {
            omtest::SetLiveSetting("live_video_fps", QString::number(c.chosen));
        });
        ASSERT_EQ(run.files.size(), 2);
        const double intervalMs = 1000.0 / c.chosen;
        for (const QString& file : run.files) {
            SCOPED_TRACE(file.toStdString());
            const std::vector<VideoPacket> packets = VideoPackets(file);
            ASSERT_GT(packets.size(), size_t(c.chosen * (kSeconds - 1)));
            const double spanMs = packets.back().ms - packets.front().ms;
            // A grid that moved to follow the pictures' timeline (a source running late, or one
            // whose first pictures came late and set the line) left one step off the interval
            // per move, by less than an interval; every other step is the interval.
            int offSteps = 0;
            for (size_t i = 1; i < packets.size(); ++i) {
                const double step = packets[i].ms - packets[i - 1].ms;
                if (std::fabs(step - intervalMs) <= 1.0 + 1e-6)
                    continue;
                EXPECT_LT(std::fabs(step - intervalMs), intervalMs) << "step " << step << " ms before picture " << i;
                ++offSteps;
                if (offSteps > run.gridMoves && offSteps <= run.gridMoves + 5)
                    ADD_FAILURE() << "step " << step << " ms before picture " << i << " (grid moved "
                                  << run.gridMoves << " times)";
            }
            // The moves change the span (a line that moved back 270 ms in 4 s leaves four more
            // slots in it), so the rate over it holds only for a grid that never moved.
            const double rate = (packets.size() - 1) * 1000.0 / spanMs;
            if (run.gridMoves == 0) {
                EXPECT_NEAR(rate, c.chosen, c.chosen * 0.01) << packets.size() << " pictures in " << spanMs << " ms";
            }
            // A key frame at the start and one every 2 s of pictures (the encoder counts them),
            // one picture either way.
            std::vector<size_t> keys;
            for (size_t i = 0; i < packets.size(); ++i)
                if (packets[i].key)
                    keys.push_back(i);
            const size_t keyEvery = size_t(2 * c.chosen);
            ASSERT_FALSE(keys.empty());
            EXPECT_EQ(keys.front(), 0u);
            EXPECT_EQ(keys.size(), (packets.size() - 1) / keyEvery + 1);
            for (size_t i = 1; i < keys.size(); ++i)
                EXPECT_NEAR(double(keys[i] - keys[i - 1]), double(keyEvery), 1.0) << "key frame " << i;

            const auto pictures = omtest::DecodePictures(file, ChainLayout());
            const std::vector<double> flashes = FlashOnsets(pictures);
            EXPECT_EQ(int(flashes.size()), kSeconds) << "flash pictures lost";
            if (run.timing.maxLateMs > kGridJudgedLateMs) {
                std::printf("[   NOTE   ] source %lld ms late: sound against picture not judged\n",
                            static_cast<long long>(run.timing.maxLateMs));
                continue;
            }
            const std::vector<double> beeps = omtest::BeepOnsets(file);
            for (double flash : flashes) {
                double nearest = 1e9;
                for (double b : beeps)
                    if (std::fabs(b - flash) < std::fabs(nearest))
                        nearest = b - flash;
                EXPECT_LT(std::fabs(nearest * 1000), 60) << "flash at " << flash << " s, beep " << nearest * 1000
                                                         << " ms away";
            }
        }
    }
}

// A source at the grid's rate: jitter loses nothing; a short stall is filled with repeats of
// the picture before it, a long one starts a new grid without filling.
// A stall of channel 0 never stalls the stream: its slots repeat the picture before it, sound
// that stops is filled with silence, and the times run on without a gap.
TEST_F(LiveChainTest, JitterLosesNoPictureAndStallsAreFilled)
{
    ASSERT_TRUE(s_nginxOk) << "nginx with the RTMP module did not start";
    struct Case {
        const char* name;
        int seconds;
        int jitterMs;
        int stallAtMs;
        int stallMs;
        bool sound;    // the sound stalls too (channel cleared, source failed)
    };
    // A sound stall starts and ends between beeps, so each beep is whole or gone.
    const Case cases[] = {
        {"jitter8", 4, 8, 0, 0, false},
        {"stall500", 4, 0, 1000, 500, false},
        {"stall2000", 4, 0, 1000, 2000, false},
        // Longer than the encoder lets sound be late, shorter than pictures wait to be filled.
        {"sound300", 4, 0, 1300, 300, true},
        {"cleared5000", 8, 0, 1500, 5000, true},
    };
    constexpr double kIntervalMs = 1000.0 / omtest::kFps;
    constexpr double kAacFrameMs = 1024 * 1000.0 / omtest::kSampleRate;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int pictureCount = c.seconds * omtest::kFps;
        omtest::SourceOptions options;
        options.jitterMs = c.jitterMs;
        if (c.stallMs > 0)
            options.stalls.push_back({c.stallAtMs, c.stallMs, c.sound});
        const auto inStall = [&](int ms) { return c.stallMs > 0 && ms >= c.stallAtMs && ms < c.stallAtMs + c.stallMs; };
        // Pictures due within the stall, and the flash pictures among them.
        int stalled = 0;
        int stalledFlashes = 0;
        for (int i = 0; i < pictureCount; ++i) {
            if (inStall(i * 1000 / omtest::kFps)) {
                ++stalled;
                stalledFlashes += i % omtest::kFps == 0;
            }
        }
        const GridBroadcast run = RunGridBroadcast(c.name, pictureCount, options, [] {});
        ASSERT_EQ(run.files.size(), 2);
        for (const QString& file : run.files) {
            SCOPED_TRACE(file.toStdString());
            const auto pictures = omtest::DecodePictures(file, ChainLayout());
            ASSERT_FALSE(pictures.empty());
            int repeats = 0;
            int missing = 0;
            for (size_t i = 1; i < pictures.size(); ++i) {
                const int step = pictures[i].number - pictures[i - 1].number;
                // A stop held up after the source's end lets the filler repeat its last picture.
                repeats += step == 0 && pictures[i].number != pictureCount - 1;
                missing += std::max(0, step - 1);
                EXPECT_GE(step, 0) << "pictures out of order at " << i;
            }
            EXPECT_EQ(pictures.front().number, 0);
            EXPECT_EQ(pictures.back().number, pictureCount - 1);
            // A source late by half an interval or more (a loaded machine) moves pictures into
            // the next slot and leaves one out, as the grid must; only what it did is judged then.
            if (run.timing.maxLateMs * 2 >= int64_t(kIntervalMs)) {
                std::printf("[   NOTE   ] source %lld ms late: lost and repeated pictures not judged\n",
                            static_cast<long long>(run.timing.maxLateMs));
            } else {
                EXPECT_EQ(missing, stalled) << "pictures lost beyond the stall";
                // The grid's phase follows the first picture's arrival, so the picture after a
                // filled stall may take the stall's last slot.
                EXPECT_NEAR(repeats, stalled, 1);
                EXPECT_EQ(int(FlashOnsets(pictures).size()), c.seconds - stalledFlashes) << "flash pictures lost";
            }

            const std::vector<VideoPacket> packets = VideoPackets(file);
            for (size_t i = 1; i < packets.size(); ++i)
                EXPECT_NEAR(packets[i].ms - packets[i - 1].ms, kIntervalMs, 1.0 + 1e-6) << "before picture " << i;

            // Sound without a hole: AAC frames one after the other, over the pictures' span.
            std::vector<double> soundMs;
            for (const auto& p : outtest::ProbePackets(file))
                if (p.codecType == "audio")
                    soundMs.push_back(p.pts * 1000);
            std::sort(soundMs.begin(), soundMs.end());
            ASSERT_FALSE(soundMs.empty());
            int holes = 0;
            for (size_t i = 1; i < soundMs.size(); ++i)
                holes += soundMs[i] - soundMs[i - 1] > 2 * kAacFrameMs + 1;
            // A source whose own sound came as late as the filler waits (a starved machine) had
            // the filler race the encoder's tolerance on that machine's scheduler; the filler is
            // judged where only the planned stall asked for it.
            if (run.timing.soundLateMs >= double(TSOutputManger::kFillSoundAfterMs)) {
                std::printf("[   NOTE   ] source sound %.0f ms late: %d sound holes not judged\n", run.timing.soundLateMs,
                            holes);
            } else {
                EXPECT_EQ(holes, 0);
            }
            EXPECT_GT(soundMs.back() - soundMs.front(), packets.back().ms - packets.front().ms - 200);
            // Every second's beep outside a sound stall, once each.
            int beeps = 0;
            double lastCounted = -1e9;
            for (double b : omtest::BeepOnsets(file)) {
                if (b - lastCounted < 0.2)
                    continue;
                ++beeps;
                lastCounted = b;
            }
            int expectedBeeps = 0;
            for (int second = 0; second < c.seconds; ++second)
                expectedBeeps += !(c.sound && inStall(second * 1000));
            EXPECT_EQ(beeps, expectedBeeps);
        }
    }
}

TEST_F(LiveChainTest, KeyFramesComeEveryChosenInterval)
{
    ASSERT_TRUE(s_nginxOk) << "nginx with the RTMP module did not start";
    const GridBroadcast run = RunGridBroadcast("keyint5", 11 * omtest::kFps, omtest::SourceOptions{}, [] {
        omtest::SetLiveSetting("live_video_keyint", "5");
    });
    ASSERT_EQ(run.files.size(), 2);
    for (const QString& file : run.files) {
        SCOPED_TRACE(file.toStdString());
        std::vector<double> keys;
        for (const VideoPacket& p : VideoPackets(file))
            if (p.key)
                keys.push_back(p.ms);
        ASSERT_EQ(keys.size(), 3u);
        for (size_t i = 1; i < keys.size(); ++i)
            EXPECT_NEAR(keys[i] - keys[i - 1], 5000, 1000.0 / omtest::kFps + 1) << "key frame " << i;
    }
}

// A picture of one colour needs almost no bits: "CBR" fills up to the rate, "VBR" does not.
TEST_F(LiveChainTest, ConstantBitRateFillsAPlainPictureToTheRate)
{
    ASSERT_TRUE(s_nginxOk) << "nginx with the RTMP module did not start";
    constexpr double kTableRate = 512000;  // "4:3" "puqing"
    constexpr int kSeconds = 6;
    for (const char* mode : {"CBR", "VBR"}) {
        SCOPED_TRACE(mode);
        omtest::SourceOptions options;
        options.plain = true;
        const GridBroadcast run =
            RunGridBroadcast(QString("plain%1").arg(mode), kSeconds * omtest::kFps, options,
                             [&] { omtest::SetLiveSetting("live_video_control_mode", mode); });
        ASSERT_EQ(run.files.size(), 2);
        for (const QString& file : run.files) {
            SCOPED_TRACE(file.toStdString());
            const std::vector<VideoPacket> packets = VideoPackets(file);
            ASSERT_FALSE(packets.empty());
            std::vector<double> windowBits(kSeconds / 2, 0);
            for (const VideoPacket& p : packets) {
                const size_t window = size_t((p.ms - packets.front().ms) / 2000);
                if (window < windowBits.size())
                    windowBits[window] += p.bytes * 8.0;
            }
            for (size_t w = 0; w < windowBits.size(); ++w) {
                const double rate = windowBits[w] / 2;
                std::printf("%s %s: %.0f bit/s in seconds %zu-%zu\n", mode,
                            QFileInfo(file).suffix().toUtf8().constData(), rate, 2 * w, 2 * w + 2);
                if (QString(mode) == "CBR")
                    EXPECT_NEAR(rate, kTableRate, kTableRate * 0.10) << "window " << w;
                else
                    EXPECT_LT(rate, kTableRate / 4) << "window " << w;
            }
        }
    }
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
        EXPECT_LT(clock.elapsed(), tstest::BudgetBoundMs(TSOutputManger::kStopBudgetMs));
        EXPECT_FALSE(m_manager->IsRunning());
        TsSetOutputSink(nullptr);
    }
}

// When the frame task took each picture from the encoder (it hands each to the recording, then
// to the RTMP sender): its stamp and the time it was taken, both on GetTimeMs.
class PictureTakes {
public:
    struct Take {
        int64_t llPts;
        int64_t llTakenMs;
    };
    void Add(int64_t llPts)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_takes.push_back({llPts, GetTimeMs()});
    }
    std::vector<Take> All() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_takes;
    }
    size_t Count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_takes.size();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Take> m_takes;
};

class TakeNotingEncoder : public TsX264EncoderFilter {
public:
    TakeNotingEncoder(const TsVideoEncoderParams& video, const TsAudioEncoderParams& audio,
                      std::shared_ptr<PictureTakes> takes)
        : TsX264EncoderFilter(video, audio), m_takes(std::move(takes))
    {
    }
    std::shared_ptr<FrameHolder> PopVideoFrame() override
    {
        std::shared_ptr<FrameHolder> picture = TsX264EncoderFilter::PopVideoFrame();
        if (picture)
            m_takes->Add(picture->llTimestamp);
        return picture;
    }

private:
    const std::shared_ptr<PictureTakes> m_takes;
};

// A disk on which every sync takes 3 s; the syncs of the first file of the broadcast (and its
// journal) are held on until the test lets them go.
class SlowSyncs {
public:
    static constexpr auto kSyncTime = std::chrono::seconds(3);
    int Sync(int fd)
    {
        char target[4096] = {};
        const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
        const bool firstFile = n > 0 && std::string(target, size_t(n)).find("-1.mp4") != std::string::npos;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_bFirstHeld = m_bFirstHeld || firstFile;
            m_changed.wait_for(lock, kSyncTime, [this] { return m_bEnded; });
            if (firstFile)
                m_changed.wait(lock, [this] { return m_bFirstReleased || m_bEnded; });
        }
        return ::fdatasync(fd);
    }
    bool FirstHeld()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bFirstHeld && !m_bFirstReleased;
    }
    void ReleaseFirst() { Set(m_bFirstReleased); }
    void End() { Set(m_bEnded); }

private:
    void Set(bool& flag)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            flag = true;
        }
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bFirstHeld = false;
    bool m_bFirstReleased = false;
    bool m_bEnded = false;
};

// The broadcast never waits for the recording's disk: with every sync taking 3 s and the first
// file's held on, a rollover finishes that file aside while the pictures after it go on to the
// ingest, and they reach it on their steps.
TEST_F(LiveChainTest, ARolloverOnASlowDiskDoesNotHoldTheBroadcast)
{
    ASSERT_TRUE(s_nginxOk) << "nginx with the RTMP module did not start";
    const QString folder = s_dir->filePath("rollover-slow-disk");
    SetChainSettings(s_nginx->url("rollover"));
    omtest::SetLiveSetting("live_mp4_save", "1");
    omtest::SetLiveSetting("live_mp4_save_path", folder);
    auto takes = std::make_shared<PictureTakes>();
    auto syncs = std::make_shared<SlowSyncs>();
    TsEncoderFilterHolder::SetFilterFactory([takes](const TsVideoEncoderParams& video,
                                                    const TsAudioEncoderParams& audio) {
        return std::unique_ptr<TsEncoderFilter>(new TakeNotingEncoder(video, audio, takes));
    });
    // About three seconds of noise at the full bit rate per file.
    TSOutputManger::SetRecordingSetUp([syncs](TsMP4OutputFilter& recording) {
        recording.SetFileSizeLimit(240 * 1024);
        recording.SetSyncFunction([syncs](int fd, bool) { return syncs->Sync(fd); });
    });
    struct Restore {
        std::shared_ptr<SlowSyncs> syncs;
        ~Restore()
        {
            syncs->End();
            TSOutputManger::SetRecordingSetUp(nullptr);
            TsEncoderFilterHolder::SetFilterFactory(nullptr);
        }
    } restore{syncs};
    const int leftBehind = TSOutputManger::LeftBehindStops();
    ASSERT_EQ(m_manager->StartLive(), 0);
    TsSetOutputSink(m_manager);
    constexpr int kPictures = 9 * omtest::kFps;
    omtest::PacedSource source(m_manager, ChainLayout(), kPictures, true);
    source.Start();

    const auto mp4Files = [&] { return QDir(folder).entryList({"*.mp4"}, QDir::Files); };
    const bool rolledOver = tstest::WaitUntil([&] { return mp4Files().size() >= 2; }, tstest::kProcessWaitMs);
    const size_t takenAtRollover = takes->Count();
    const bool heldAtRollover = syncs->FirstHeld();
    // Two seconds of pictures taken for the ingest after the rollover, the first file not
    // finished yet: its syncs are still held.
    const bool wentOn = rolledOver && tstest::WaitUntil([&] {
        return takes->Count() >= takenAtRollover + 2 * omtest::kFps;
    }, tstest::kProcessWaitMs);
    const bool stillHeld = syncs->FirstHeld();
    const size_t takenWhileHeld = takes->Count() - std::min(takes->Count(), takenAtRollover);
    syncs->ReleaseFirst();
    source.Join();
    m_manager->StopLive();
    TsSetOutputSink(nullptr);
    EXPECT_TRUE(rolledOver) << "no second file while the first one's sync is held";
    EXPECT_TRUE(heldAtRollover) << "the first file's sync was not held at the rollover";
    EXPECT_TRUE(wentOn) << "the broadcast waited for the first file: " << takes->Count() - takenAtRollover
                        << " pictures taken after the rollover";
    EXPECT_TRUE(stillHeld);

    // How late each picture was taken against its stamp, across the rollover: from a second
    // before it to two seconds after.
    const std::vector<PictureTakes::Take> all = takes->All();
    double spread = 0;
    if (rolledOver && takenAtRollover < all.size()) {
        const size_t from = takenAtRollover > size_t(omtest::kFps) ? takenAtRollover - omtest::kFps : 0;
        const size_t to = std::min(all.size(), takenAtRollover + 2 * omtest::kFps);
        int64_t least = INT64_MAX;
        int64_t most = INT64_MIN;
        for (size_t i = from; i < to; ++i) {
            least = std::min(least, all[i].llTakenMs - all[i].llPts);
            most = std::max(most, all[i].llTakenMs - all[i].llPts);
        }
        spread = double(most - least);
    }

    // Everything is finished once the stop's release (the last file's 3 s syncs) has ended.
    EXPECT_TRUE(tstest::WaitUntil([&] { return TSOutputManger::LeftBehindStops() == leftBehind; }, tstest::kProcessWaitMs));
    EXPECT_TRUE(QDir(folder).entryList({"*.journal"}, QDir::Files).isEmpty());
    const QStringList files = mp4Files();
    EXPECT_GE(files.size(), 2);
    for (const QString& name : files) {
        int pictures = 0;
        for (const auto& p : outtest::ProbePackets(folder + "/" + name))
            pictures += p.codecType == "video";
        EXPECT_GT(pictures, 0) << name.toStdString();
    }

    QString ingest;
    ASSERT_TRUE(tstest::WaitUntil(
        [&] {
            for (const QString& f : s_nginx->Recordings())
                if (QFileInfo(f).fileName().startsWith("rollover"))
                    ingest = f;
            return !ingest.isEmpty();
        },
        tstest::kProcessWaitMs));
    std::vector<double> pictureMs;
    for (const auto& p : outtest::ProbePackets(ingest))
        if (p.codecType == "video")
            pictureMs.push_back(p.pts * 1000);
    ASSERT_GT(pictureMs.size(), size_t(kPictures / 2));
    double leastStep = 1e9;
    double mostStep = 0;
    for (size_t i = 1; i < pictureMs.size(); ++i) {
        leastStep = std::min(leastStep, pictureMs[i] - pictureMs[i - 1]);
        mostStep = std::max(mostStep, pictureMs[i] - pictureMs[i - 1]);
    }
    std::printf("slow disk: %zu pictures taken after the rollover while the first file was held; taken late by a "
                "spread of %.0f ms across the rollover; ingest picture steps %.0f to %.0f ms (%zu pictures, source "
                "late by %lld ms at worst)\n",
                takenWhileHeld, spread, leastStep, mostStep, pictureMs.size(),
                static_cast<long long>(source.MaxLateMs()));
    EXPECT_GT(leastStep, 0);
    EXPECT_LE(mostStep, 2000.0 / omtest::kFps) << "the ingest lost pictures";
}

}  // namespace
