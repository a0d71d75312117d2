// The output manager's start, stop and push rules: the live settings it reads, the starts it
// refuses (leaving nothing behind), a second start and a repeated stop, the stamping and
// resampling of pushed frames, the last sound kept in the recording through a stop, pushes
// racing a stop, and the singleton's teardown. The RTMP output points at a port that refuses,
// so nothing here needs a server.
#include "ChainFixtures.h"
#include "OutputFixtures.h"
#include "TSEducationConfigManger.h"
#include "TSOutputManger.h"
#include "TestSupport.h"
#include "TsFilter.h"
#include "TsSingleton.h"
#include "TsTime.h"

#include <QDir>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

class FixedClock : public TsClock {
public:
    explicit FixedClock(int64_t now) : m_now(now) {}
    int64_t NowMs() override { return m_now; }

private:
    const int64_t m_now;
};

// A clock the test moves itself.
class SteppedClock : public TsClock {
public:
    void Set(int64_t now) { m_now.store(now); }
    int64_t NowMs() override { return m_now.load(); }

private:
    std::atomic<int64_t> m_now{0};
};

int RegisteredFilters()
{
    return TsTotalFilterMap::GetInstance()->Size();
}

class OutputManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_home = new tstest::TempProgramDir(); }
    static void TearDownTestSuite()
    {
        TsSingletonHolder<TSOutputManger>::ResetForTest();
        delete s_home;
        s_home = nullptr;
    }
    void SetUp() override
    {
        m_refusingUrl = QString("rtmp://127.0.0.1:%1/live/x").arg(tstest::FreeTcpPort());
        omtest::SetDefaultLiveSettings(m_refusingUrl);
        m_manager = TSOutputManger::GetInstance();
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override
    {
        if (TSOutputManger* manager = TSOutputManger::GetInstance())
            manager->StopLive();
        SetTestClock(nullptr);
    }

    // Qt and the encoders start some threads once per process; count after they exist.
    int SettledThreadBaseline()
    {
        EXPECT_EQ(m_manager->StartLive(), 0);
        m_manager->StopLive();
        tstest::WaitUntil([] { return false; }, 100);
        return omtest::ThreadCount();
    }

    static bool ThreadsBackTo(int baseline)
    {
        return tstest::WaitUntil([&] { return omtest::ThreadCount() <= baseline; }, 3000);
    }

    static tstest::TempProgramDir* s_home;
    QString m_refusingUrl;
    TSOutputManger* m_manager = nullptr;
};

tstest::TempProgramDir* OutputManagerTest::s_home = nullptr;

TEST_F(OutputManagerTest, LiveSettingsBecomeTheEncoderParameters)
{
    struct Case {
        const char* aspect;
        const char* resolution;
        const char* fps;
        const char* keyint;
        const char* audioKbit;
        const char* sampleRate;
        const char* keepAspect;
        int width, height, videoBitRate, frameRate, keyMs, audioBitRate, rate;
        bool keep;
    };
    const Case cases[] = {
        {"16:9", "gaoqing", "25", "2", "128", "48000", "1", 1280, 720, 1228800, 25, 2000, 131072, 48000, true},
        {"16:9", "biaoqing", "30", "5", "96", "44100", "0", 960, 540, 819200, 30, 5000, 98304, 44100, false},
        {"16:9", "puqing", "15", "2", "128", "48000", "1", 640, 360, 512000, 15, 2000, 131072, 48000, true},
        {"4:3", "gaoqing", "25", "2", "128", "48000", "1", 1024, 768, 1228800, 25, 2000, 131072, 48000, true},
        {"4:3", "biaoqing", "25", "2", "128", "48000", "1", 800, 600, 819200, 25, 2000, 131072, 48000, true},
        {"4:3", "puqing", "25", "2", "128", "48000", "1", 320, 240, 512000, 25, 2000, 131072, 48000, true},
        // A sample rate that is no number falls back to 48000 Hz instead of dividing by zero.
        {"4:3", "puqing", "25", "2", "128", "0", "1", 320, 240, 512000, 25, 2000, 131072, 48000, true},
        {"4:3", "puqing", "25", "2", "128", "", "1", 320, 240, 512000, 25, 2000, 131072, 48000, true},
        {"4:3", "puqing", "25", "2", "128", "fast", "1", 320, 240, 512000, 25, 2000, 131072, 48000, true},
        // A pair outside the table keeps the size and rate of the previous start.
        {"16:10", "gaoqing", "25", "2", "128", "48000", "1", 320, 240, 512000, 25, 2000, 131072, 48000, true},
        {"16:9", "chaoqing", "25", "2", "128", "48000", "1", 320, 240, 512000, 25, 2000, 131072, 48000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.aspect) + " " + c.resolution + " rate " + c.sampleRate);
        omtest::SetLiveSetting("live_video_aspect_ratio", c.aspect);
        omtest::SetLiveSetting("live_video_resolution", c.resolution);
        omtest::SetLiveSetting("live_video_fps", c.fps);
        omtest::SetLiveSetting("live_video_keyint", c.keyint);
        omtest::SetLiveSetting("live_audio_bitrate", c.audioKbit);
        omtest::SetLiveSetting("live_audio_sample_rate", c.sampleRate);
        omtest::SetLiveSetting("live_video_scale_by_bili", c.keepAspect);
        ASSERT_EQ(m_manager->StartLive(), 0);
        EXPECT_TRUE(m_manager->IsRunning());
        const TsVideoEncoderParams& v = m_manager->GetVideoParams();
        const TsAudioEncoderParams& a = m_manager->GetAudioParams();
        EXPECT_EQ(v.iWidth, c.width);
        EXPECT_EQ(v.iHeight, c.height);
        EXPECT_EQ(v.iBitRate, c.videoBitRate);
        EXPECT_EQ(v.iFrameRate, c.frameRate);
        EXPECT_EQ(v.iKeyFrameInterval, c.keyMs);
        EXPECT_EQ(v.strProfile, "high");
        EXPECT_EQ(v.bKeepAspect, c.keep);
        EXPECT_EQ(a.iBitRate, c.audioBitRate);
        EXPECT_EQ(a.iSampleRate, c.rate);
        EXPECT_EQ(a.iChannels, 2);
        EXPECT_EQ(m_manager->GetPushUrl(), m_refusingUrl);
        m_manager->StopLive();
        EXPECT_FALSE(m_manager->IsRunning());
    }
}

TEST_F(OutputManagerTest, RecordingFollowsItsSetting)
{
    const QString folder = s_home->file("recordings/new");
    omtest::SetLiveSetting("live_mp4_save_path", folder);
    for (const char* save : {"0", "1", "", "yes"}) {
        SCOPED_TRACE(save);
        omtest::SetLiveSetting("live_mp4_save", save);
        ASSERT_EQ(m_manager->StartLive(), 0);
        EXPECT_EQ(m_manager->IsRecording(), QString(save) == "1");
        EXPECT_EQ(m_manager->GetMP4Folder(), folder);
        m_manager->StopLive();
        EXPECT_FALSE(m_manager->IsRecording());
    }
    EXPECT_EQ(QDir(folder).entryList({"*.mp4"}, QDir::Files).size(), 1);
}

TEST_F(OutputManagerTest, AFreshProgramFolderGoesLiveWithTheDialogsDefaults)
{
    using Store = TsSingletonHolder<TSEducationConfigManger>;
    Store::ResetForTest();  // written back where it came from, before the folder changes
    {
        tstest::TempProgramDir fresh;
        omtest::SetLiveSetting("live_push_url", m_refusingUrl);  // the course list's only write
        ASSERT_EQ(m_manager->StartLive(), 0);
        const TsVideoEncoderParams& v = m_manager->GetVideoParams();
        const TsAudioEncoderParams& a = m_manager->GetAudioParams();
        EXPECT_EQ(v.iWidth, 1280);
        EXPECT_EQ(v.iHeight, 720);
        EXPECT_EQ(v.iFrameRate, 25);
        EXPECT_EQ(v.iKeyFrameInterval, 2000);
        EXPECT_TRUE(v.bKeepAspect);
        EXPECT_EQ(a.iSampleRate, 48000);
        EXPECT_EQ(a.iBitRate, 96 * 1024);
        EXPECT_FALSE(m_manager->IsRecording());
        EXPECT_EQ(m_manager->GetMP4Folder(), fresh.path() + "/video_save_");
        m_manager->StopLive();

        // A value that is present is taken as it stands, even when it cannot run.
        omtest::SetLiveSetting("live_video_fps", "0");
        EXPECT_EQ(m_manager->StartLive(), -1);
        Store::ResetForTest();
    }
    omtest::SetDefaultLiveSettings(m_refusingUrl);
}

TEST_F(OutputManagerTest, AStartThatCannotRunFailsAndLeavesNothingRunning)
{
    const int baseline = SettledThreadBaseline();
    struct Case {
        const char* name;
        const char* key;
        QString value;
        bool freshManager;
    };
    const Case cases[] = {
        {"no push address", "live_push_url", QString(), false},
        {"blank push address", "live_push_url", "   ", false},
        {"not an RTMP address", "live_push_url", "http://127.0.0.1:8080/live/x", false},
        {"no application in the address", "live_push_url", "rtmp://127.0.0.1", false},
        {"frame rate 0", "live_video_fps", "0", false},
        {"frame rate not a number", "live_video_fps", "many", false},
        {"sample rate AAC cannot carry", "live_audio_sample_rate", "11111", false},
        // The first start with a pair outside the table has no picture size at all.
        {"no picture size yet", "live_video_resolution", "chaoqing", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        omtest::SetDefaultLiveSettings(m_refusingUrl);
        omtest::SetLiveSetting("live_mp4_save", "1");
        omtest::SetLiveSetting("live_mp4_save_path", s_home->file(QString("failed/%1").arg(c.name)));
        omtest::SetLiveSetting(c.key, c.value);
        if (c.freshManager) {
            TsSingletonHolder<TSOutputManger>::ResetForTest();
            m_manager = TSOutputManger::GetInstance();
        }
        const int result = m_manager->StartLive();
        EXPECT_EQ(result, -1);
        EXPECT_FALSE(m_manager->IsRunning());
        EXPECT_FALSE(m_manager->IsRecording());
        EXPECT_EQ(RegisteredFilters(), 0);
        EXPECT_TRUE(ThreadsBackTo(baseline)) << omtest::ThreadCount() << " threads, " << baseline << " before";
        EXPECT_TRUE(QDir(s_home->file(QString("failed/%1").arg(c.name))).entryList({"*.mp4"}, QDir::Files).isEmpty());
        auto picture = omtest::MakePicture(omtest::Layout{}, 1);
        picture->llTimestamp = 777;
        m_manager->PushFrame(picture);
        EXPECT_EQ(picture->llTimestamp, 777) << "a frame reached a chain that should not exist";
        if (result == 0)
            m_manager->StopLive();
    }
}

TEST_F(OutputManagerTest, ASecondStartDoesNothingAndStopIsIdempotent)
{
    TsSingletonHolder<TSOutputManger>::ResetForTest();
    m_manager = TSOutputManger::GetInstance();
    m_manager->StopLive();
    EXPECT_FALSE(m_manager->IsRunning());
    const int baseline = SettledThreadBaseline();

    ASSERT_EQ(m_manager->StartLive(), 0);
    const int liveThreads = omtest::ThreadCount();
    const int liveFilters = RegisteredFilters();
    EXPECT_GT(liveThreads, baseline);
    EXPECT_GT(liveFilters, 0);
    omtest::SetLiveSetting("live_video_resolution", "gaoqing");
    omtest::SetLiveSetting("live_push_url", "rtmp://127.0.0.1:1/live/other");
    EXPECT_EQ(m_manager->StartLive(), 0);
    EXPECT_TRUE(m_manager->IsRunning());
    EXPECT_EQ(m_manager->GetVideoParams().iWidth, 640) << "the running chain was rebuilt";
    EXPECT_EQ(m_manager->GetPushUrl(), m_refusingUrl);
    EXPECT_EQ(omtest::ThreadCount(), liveThreads);
    EXPECT_EQ(RegisteredFilters(), liveFilters);

    m_manager->StopLive();
    m_manager->StopLive();
    EXPECT_FALSE(m_manager->IsRunning());
    EXPECT_EQ(RegisteredFilters(), 0);
    EXPECT_TRUE(ThreadsBackTo(baseline));
}

TEST_F(OutputManagerTest, PushStampsWithTheClockAndBringsSoundToTheLiveRate)
{
    constexpr int64_t kNow = 5000000;
    for (int rate : {48000, 44100}) {
        SCOPED_TRACE(rate);
        omtest::SetLiveSetting("live_audio_sample_rate", QString::number(rate));
        ASSERT_EQ(m_manager->StartLive(), 0);
        FixedClock clock(kNow);
        SetTestClock(&clock);

        auto picture = omtest::MakePicture(omtest::Layout{}, 3);
        picture->llTimestamp = 12;
        const uint8_t* pictureBytes = picture->pData;
        EXPECT_EQ(m_manager->PushFrame(picture), 0);
        EXPECT_EQ(picture->llTimestamp, kNow);
        EXPECT_EQ(picture->pData, pictureBytes) << "pictures are passed on without a copy of their own";
        // Pictures within the same millisecond still get increasing times.
        for (int64_t expected : {kNow + 1, kNow + 2}) {
            auto next = omtest::MakePicture(omtest::Layout{}, 3);
            m_manager->PushFrame(next);
            EXPECT_EQ(next->llTimestamp, expected);
        }

        // Blocks of 1024 samples (4096 bytes), the decoders' usual size.
        for (int block = 0; block < 3; ++block) {
            auto sound = omtest::MakeSound(block * 1024, 1024);
            sound->llTimestamp = 12;
            EXPECT_EQ(m_manager->PushFrame(sound), 0);
            EXPECT_EQ(sound->iSampleRate, rate);
            EXPECT_EQ(sound->iChannels, 2);
            // Sound keeps its arrival time, as pictures do, so the two stay in step.
            EXPECT_EQ(sound->llTimestamp, kNow);
            if (rate == 48000)
                EXPECT_EQ(sound->iLength, 4096);
            else
                EXPECT_NEAR(sound->iLength, 4096 * 44100 / 48000, 4 * 64);
        }

        auto unknown = omtest::MakePicture(omtest::Layout{}, 4);
        unknown->iType = FrameHolder::kUnset;
        unknown->llTimestamp = 12;
        m_manager->PushFrame(unknown);
        EXPECT_EQ(unknown->llTimestamp, 12) << "a frame of no known type was taken";

        SetTestClock(nullptr);
        m_manager->StopLive();
        auto late = omtest::MakeSound(0, 1024);
        late->llTimestamp = 777;
        m_manager->PushFrame(late);
        EXPECT_EQ(late->llTimestamp, 777);
        EXPECT_EQ(late->iLength, 4096);
    }
}

// Pictures carrying their own times (40 ms apart from 1000) arrive when the player shows them:
// on time, or later when its thread was held up. Each row: arrival after the first picture's,
// and the time the picture goes on with, relative to the first picture's arrival.
TEST_F(OutputManagerTest, PictureHeldUpKeepsTheTimeItWasDue)
{
    struct Step {
        int64_t media;
        int64_t arrival;
        int64_t stamp;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } const cases[] = {
        {"on time", {{1000, 0, 0}, {1040, 40, 40}, {1080, 80, 80}}},
        {"held up 47 ms, then caught up", {{1000, 0, 0}, {1040, 87, 40}, {1080, 88, 80}, {1120, 120, 120}}},
        {"the first one late: an earlier arrival corrects the line",
         {{1000, 15, 15}, {1040, 40, 40}, {1080, 80, 80}}},
        {"late five times running by more than 10 ms: the line follows",
         {{1000, 0, 0}, {1040, 60, 40}, {1080, 100, 80}, {1120, 140, 120}, {1160, 180, 160}, {1200, 220, 220},
          {1240, 260, 260}}},
        {"over 200 ms late: a new timeline (pause, seek)", {{1000, 0, 0}, {1040, 300, 300}, {1080, 340, 340}}},
        {"own time going back (a loop): arrival", {{1000, 0, 0}, {1040, 40, 40}, {0, 80, 80}, {40, 120, 120}}},
        {"no own time: arrival", {{0, 0, 0}, {0, 37, 37}, {0, 90, 90}}},
    };
    constexpr int64_t kStart = 7000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(m_manager->StartLive(), 0);
        SteppedClock clock;
        SetTestClock(&clock);
        for (const Step& step : c.steps) {
            clock.Set(kStart + step.arrival);
            auto picture = omtest::MakePicture(omtest::Layout{}, 1);
            picture->llTimestamp = step.media;
            m_manager->PushFrame(picture);
            EXPECT_EQ(picture->llTimestamp - kStart, step.stamp) << "picture at " << step.media;
        }
        SetTestClock(nullptr);
        m_manager->StopLive();
    }
}

TEST_F(OutputManagerTest, StopRecordsTheLastSoundTheAacEncoderHeldBack)
{
    const QString folder = s_home->file("recordings/last-sound");
    omtest::SetLiveSetting("live_video_aspect_ratio", "4:3");
    omtest::SetLiveSetting("live_video_resolution", "puqing");
    omtest::SetLiveSetting("live_mp4_save", "1");
    omtest::SetLiveSetting("live_mp4_save_path", folder);
    ASSERT_EQ(m_manager->StartLive(), 0);
    ASSERT_TRUE(m_manager->IsRecording());

    // Pictures and two seconds of sound stamped as if they came in real time; the sound ends
    // in a block shorter than one AAC frame. It starts a second after the pictures: the frame
    // task may hand on sound released with the first picture before that picture, and the
    // recording drops sound that comes before its first picture.
    constexpr int64_t kSamples = 2 * omtest::kSampleRate + 700;
    constexpr int64_t kBase = 1000000;
    constexpr int64_t kSoundStartMs = 1000;
    SteppedClock clock;
    SetTestClock(&clock);
    omtest::Layout layout;
    layout.width = 320;
    layout.height = 240;
    int64_t sample = 0;
    for (int picture = 0; sample < kSamples;) {
        const int64_t pictureMs = int64_t(picture) * 1000 / omtest::kFps;
        const int64_t soundMs = kSoundStartMs + sample * 1000 / omtest::kSampleRate;
        if (pictureMs <= soundMs) {
            clock.Set(kBase + pictureMs);
            m_manager->PushFrame(omtest::MakePicture(layout, picture++));
        } else {
            const int n = int(std::min<int64_t>(omtest::kSamplesPerBlock, kSamples - sample));
            clock.Set(kBase + soundMs);
            m_manager->PushFrame(omtest::MakeSound(sample, n));
            sample += n;
        }
    }
    m_manager->StopLive();
    SetTestClock(nullptr);

    const QStringList files = QDir(folder).entryList({"*.mp4"}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    const outtest::ProcessResult probe =
        outtest::RunProcess("ffprobe", {"-v", "error", "-select_streams", "a:0", "-count_frames", "-show_entries",
                                        "stream=nb_read_frames", "-of", "csv=p=0", folder + "/" + files.front()});
    ASSERT_EQ(probe.exitCode, 0) << probe.err.toStdString();
    // Each AAC frame decodes to 1024 samples; the first is the encoder's priming.
    const int64_t decodedSamples = probe.out.trimmed().toLongLong() * 1024;
    EXPECT_GE(decodedSamples - 1024, kSamples) << "the recording lost the end of the sound";
    EXPECT_LT(decodedSamples - 1024, kSamples + 1024);
}

// The player thread keeps pushing while the GUI thread starts and stops (TSan watches this).
TEST_F(OutputManagerTest, PushesRacingStartsAndStopsAreSafe)
{
    const int baseline = SettledThreadBaseline();
    ITsOutputSink* sink = m_manager;
    std::atomic<bool> done{false};
    std::atomic<int> accepted{0};
    std::thread player([&] {
        omtest::Layout small;
        small.width = 160;
        small.height = 90;
        int64_t sample = 0;
        for (int n = 0; !done.load(); ++n) {
            auto picture = omtest::MakePicture(small, n);
            picture->llTimestamp = -1;
            sink->PushFrame(picture);
            auto sound = omtest::MakeSound(sample, 1024);
            sample += 1024;
            sound->llTimestamp = -1;
            sink->PushFrame(sound);
            if (picture->llTimestamp != -1)
                accepted.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    for (int cycle = 0; cycle < 5; ++cycle) {
        EXPECT_EQ(m_manager->StartLive(), 0);
        if (cycle % 2) {
            EXPECT_EQ(m_manager->StartLive(), 0);
        }
        tstest::WaitUntil([] { return false; }, 150);
        m_manager->StopLive();
        if (cycle % 2 == 0)
            m_manager->StopLive();
    }
    done.store(true);
    player.join();
    EXPECT_GT(accepted.load(), 0);
    EXPECT_FALSE(m_manager->IsRunning());
    EXPECT_EQ(RegisteredFilters(), 0);
    EXPECT_TRUE(ThreadsBackTo(baseline));
}

TEST_F(OutputManagerTest, TeardownStopsARunningChain)
{
    const int baseline = SettledThreadBaseline();
    ASSERT_EQ(m_manager->StartLive(), 0);
    TsSetOutputSink(m_manager);
    TsSingletonHolder<TSOutputManger>::Destroy();
    EXPECT_EQ(TsGetOutputSink(), nullptr) << "the channels would call a freed sink";
    EXPECT_EQ(RegisteredFilters(), 0);
    EXPECT_TRUE(ThreadsBackTo(baseline));
    EXPECT_EQ(TSOutputManger::GetInstance(), nullptr);
    TsSingletonHolder<TSOutputManger>::ResetForTest();
}

}  // namespace
