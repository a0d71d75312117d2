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
#include "TsMP4OutputFilter.h"
#include "TsPictureSizeTarget.h"
#include "TsSingleton.h"
#include "TsEncoderFilterHolder.h"
#include "TsTime.h"
#include "TsX264EncoderFilter.h"
#include "tsplayer.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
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
        return tstest::WaitUntil([&] { return omtest::ThreadCount() <= baseline; }, tstest::kProcessWaitMs);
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
        const char* controlMode = "VBR";
        bool constantBitRate = false;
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
        // Only "CBR" pads to the rate; any other text is the plain average rate.
        {"4:3", "puqing", "15", "2", "128", "48000", "1", 320, 240, 512000, 15, 2000, 131072, 48000, true, "CBR", true},
        {"4:3", "puqing", "15", "2", "128", "48000", "1", 320, 240, 512000, 15, 2000, 131072, 48000, true, "cbr", false},
        {"4:3", "puqing", "15", "2", "128", "48000", "1", 320, 240, 512000, 15, 2000, 131072, 48000, true, "", false},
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
        omtest::SetLiveSetting("live_video_control_mode", c.controlMode);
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
        EXPECT_EQ(v.bConstantBitRate, c.constantBitRate) << c.controlMode;
        EXPECT_EQ(a.iBitRate, c.audioBitRate);
        EXPECT_EQ(a.iSampleRate, c.rate);
        EXPECT_EQ(a.iChannels, 2);
        EXPECT_EQ(m_manager->GetPushUrl(), m_refusingUrl);
        m_manager->StopLive();
        EXPECT_FALSE(m_manager->IsRunning());
    }
}

TEST_F(OutputManagerTest, WhileLiveDecodersMakeWhatTheRunningEncoderNeedsWhateverTheSettingsSay)
{
    omtest::SetLiveSetting("live_video_aspect_ratio", "16:9");
    omtest::SetLiveSetting("live_video_resolution", "gaoqing");
    omtest::SetLiveSetting("live_video_scale_by_bili", "0");
    ASSERT_EQ(m_manager->StartLive(), 0);
    // Changed in the settings dialog during the lesson: they apply to the next broadcast only, so
    // a 4K source must not shrink below the 1280x720 the encoder stretches it over.
    omtest::SetLiveSetting("live_video_aspect_ratio", "4:3");
    omtest::SetLiveSetting("live_video_resolution", "puqing");
    omtest::SetLiveSetting("live_video_scale_by_bili", "1");
    TsPictureNeeds needs = TsCurrentPictureNeeds();
    EXPECT_EQ(needs.iOutputWidth, 1280);
    EXPECT_EQ(needs.iOutputHeight, 720);
    EXPECT_TRUE(needs.bOutputStretches);
    TsPictureSize size = TsNeededPictureSize(3840, 2160, needs);
    EXPECT_EQ(size.iWidth, 1280);
    EXPECT_EQ(size.iHeight, 720);

    m_manager->StopLive();
    needs = TsCurrentPictureNeeds();
    EXPECT_EQ(needs.iOutputWidth, 320);
    EXPECT_EQ(needs.iOutputHeight, 240);
    EXPECT_FALSE(needs.bOutputStretches);
    size = TsNeededPictureSize(3840, 2160, needs);
    EXPECT_EQ(size.iWidth, 320);
    EXPECT_EQ(size.iHeight, 180);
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
    // The one recording made its folder; stopped before any picture, it kept no file.
    EXPECT_TRUE(QDir(folder).exists());
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList());
}

// A recording that cannot start, or stops writing while live, is told once per broadcast with
// its folder and reason; the broadcast goes on.
TEST_F(OutputManagerTest, ARecordingThatFailsIsToldOnceAndTheBroadcastGoesOn)
{
    QSignalSpy told(m_manager, &TSOutputManger::signalRecordingFailed);
    omtest::SetLiveSetting("live_mp4_save", "1");

    // A folder below a plain file cannot be made (permissions would not stop root).
    QFile plain(s_home->file("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString blocked = s_home->file("plain/recordings");
    omtest::SetLiveSetting("live_mp4_save_path", blocked);
    ASSERT_EQ(m_manager->StartLive(), 0);
    EXPECT_TRUE(m_manager->IsRunning());
    EXPECT_FALSE(m_manager->IsRecording());
    ASSERT_EQ(told.count(), 1);
    EXPECT_EQ(told[0][0].toString(), blocked);
    EXPECT_EQ(told[0][1].toString(), QStringLiteral("无法写入录像目录"));
    m_manager->StopLive();

    // Writes that start failing mid-broadcast: a file size limit stands in for the disk. Once
    // it is lifted, the recording goes on in a new file and the teacher is told so.
    told.clear();
    QSignalSpy resumed(m_manager, &TSOutputManger::signalRecordingResumed);
    const QString folder = s_home->file("limited");
    omtest::SetLiveSetting("live_mp4_save_path", folder);
    ASSERT_EQ(m_manager->StartLive(), 0);
    TsSetOutputSink(m_manager);
    struct rlimit previous {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = previous;
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    {
        omtest::PacedSource source(m_manager, omtest::Layout(), 12 * omtest::kFps, true);
        source.Start();
        EXPECT_TRUE(tstest::WaitUntil([&] { return told.count() > 0; }, tstest::kProcessWaitMs)) << "no notice";
        setrlimit(RLIMIT_FSIZE, &previous);
        EXPECT_TRUE(tstest::WaitUntil([&] { return resumed.count() > 0; }, tstest::kProcessWaitMs)) << "not told of the resume";
        source.Join();
        EXPECT_TRUE(m_manager->IsRunning());
    }
    m_manager->StopLive();
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, oldHandler);
    TsSetOutputSink(nullptr);
    ASSERT_EQ(told.count(), 1);
    EXPECT_EQ(told[0][0].toString(), folder);
    EXPECT_EQ(told[0][1].toString(), QStringLiteral("无法写入录像目录"));
    ASSERT_EQ(resumed.count(), 1);
    EXPECT_EQ(resumed[0][0].toString(), folder);
    // The stopped file stays when it held a sample (it is named); one without any is removed.
    // The recording resumed in a new file.
    const QString stopped = told[0][2].toString();
    if (!stopped.isEmpty()) {
        EXPECT_TRUE(QFile::exists(stopped)) << stopped.toStdString();
    }
    EXPECT_GE(QDir(folder).entryList({"*.mp4"}, QDir::Files).size(), stopped.isEmpty() ? 1 : 2);
    EXPECT_EQ(TSOutputManger::RecordingFailureReason(ENOSPC), QStringLiteral("磁盘空间不足"));
}

// A sync of the recording that fails, at every sync of every file (the broadcast rolls over
// to a new file every 192 KiB of media, about two seconds), is told once, with the folder and the reason, and the
// recording goes on into its next files. How soon the encoder gives its first picture is the
// machine's: a first part that failed before it held one is removed, so the source feeds until
// three parts have been made; every part after the first starts at a key picture, so at least two
// are kept whatever became of the first.
TEST_F(OutputManagerTest, AFailingSyncIsToldOnceAndTheRecordingGoesOn)
{
    QSignalSpy told(m_manager, &TSOutputManger::signalRecordingFailed);
    const QString folder = s_home->file("sync-fails");
    omtest::SetLiveSetting("live_mp4_save", "1");
    omtest::SetLiveSetting("live_mp4_save_path", folder);
    std::atomic<int> syncs{0};
    TSOutputManger::SetRecordingSetUp([&syncs](TsMP4OutputFilter& recording) {
        recording.SetFileSizeLimit(192 * 1024);
        recording.SetSyncFunction([&syncs](int, bool) {
            syncs.fetch_add(1);
            errno = EIO;
            return -1;
        });
    });
    ASSERT_EQ(m_manager->StartLive(), 0);
    TsSetOutputSink(m_manager);
    const auto parts = [&] { return QDir(folder).entryList({"*.mp4"}, QDir::Files).size(); };
    {
        // Media comes in real time, so the bound is the source's length, not the machine's speed.
        const int seconds = tstest::kProcessWaitMs / 1000;
        omtest::PacedSource source(m_manager, omtest::Layout(), seconds * omtest::kFps, true);
        source.Start();
        EXPECT_TRUE(tstest::WaitUntil([&] { return told.count() > 0; }, tstest::kProcessWaitMs)) << "no notice";
        EXPECT_TRUE(tstest::WaitUntil([&] { return parts() >= 3; }, tstest::kProcessWaitMs))
            << "the recording did not go on after the failure: " << parts() << " parts";
        source.Stop();
        source.Join();
        EXPECT_TRUE(m_manager->IsRunning());
    }
    m_manager->StopLive();
    TsSetOutputSink(nullptr);
    TSOutputManger::SetRecordingSetUp(nullptr);
    std::printf("%d syncs failed, %d parts kept\n", syncs.load(), int(parts()));
    EXPECT_GT(syncs.load(), 1);
    ASSERT_EQ(told.count(), 1);
    EXPECT_EQ(told[0][0].toString(), folder);
    EXPECT_EQ(told[0][1].toString(), QStringLiteral("无法写入录像目录"));
    // Every sync failed, the final ones too: a part named is left for the next start to finish.
    EXPECT_FALSE(told[0][4].toBool()) << told[0][2].toString().toStdString();
    if (!told[0][2].toString().isEmpty()) {
        EXPECT_TRUE(QFile::exists(told[0][2].toString() + ".journal"));
    }
    EXPECT_GE(parts(), 2);
}

// A file a rollover ends that cannot be finished (the syncs of its finish fail) is told as a
// part left unfinished while the recording goes on in the next file, never as a recording that
// was not saved; the part keeps its journal for the next start.
TEST_F(OutputManagerTest, ARolloverThatCannotFinishItsFileIsToldAsAPartLeftUnfinished)
{
    QSignalSpy told(m_manager, &TSOutputManger::signalRecordingFailed);
    QSignalSpy parts(m_manager, &TSOutputManger::signalRecordingPartUnfinished);
    const QString folder = s_home->file("rollover-finish-fails");
    omtest::SetLiveSetting("live_mp4_save", "1");
    omtest::SetLiveSetting("live_mp4_save_path", folder);
    std::atomic<bool> failFinishes{true};
    TSOutputManger::SetRecordingSetUp([&failFinishes](TsMP4OutputFilter& recording) {
        recording.SetFileSizeLimit(192 * 1024);
        recording.SetSyncFunction([&failFinishes](int fd, bool) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            if (failFinishes.load() && std::string(name) == "record-finish") {
                errno = EIO;
                return -1;
            }
            return ::fdatasync(fd);
        });
    });
    ASSERT_EQ(m_manager->StartLive(), 0);
    TsSetOutputSink(m_manager);
    {
        omtest::PacedSource source(m_manager, omtest::Layout(), 6 * omtest::kFps, true);
        source.Start();
        EXPECT_TRUE(tstest::WaitUntil([&] { return parts.count() > 0; }, tstest::kProcessWaitMs)) << "no notice";
        failFinishes = false;
        source.Join();
    }
    m_manager->StopLive();
    TsSetOutputSink(nullptr);
    TSOutputManger::SetRecordingSetUp(nullptr);
    EXPECT_EQ(told.count(), 0) << told.value(0).value(0).toString().toStdString();
    ASSERT_GE(parts.count(), 1);
    const QString part = parts[0][0].toString();
    EXPECT_TRUE(part.startsWith(folder + "/")) << part.toStdString();
    EXPECT_TRUE(QFile::exists(part + ".journal")) << part.toStdString();
    EXPECT_EQ(parts[0][1].toString(), QStringLiteral("无法写入录像目录"));
    EXPECT_EQ(TSOutputManger::RecordingPartUnfinishedNotice(part, parts[0][1].toString()),
              QStringLiteral("上一段录像未能完成 ") + part + QStringLiteral("（无法写入录像目录），录像继续"));
    EXPECT_GE(QDir(folder).entryList({"*.mp4"}, QDir::Files).size(), 2);
}

// What the teacher reads when the recording stopped: what was kept, where a part was, and
// whether it plays now or is finished at the next start.
TEST_F(OutputManagerTest, TheFailureNoticeSaysWhatWasKept)
{
    struct Case {
        const char* keptFile;
        qint64 keptMs;
        bool plays;
        const char* length;  // null: nothing was kept
    } const cases[] = {
        {"/rec/20261213090000-1.mp4", 89070, true, "1分29秒"},
        {"/rec/20261213090000-2.mp4", 45999, true, "45秒"},
        {"/rec/20261213090000-3.mp4", 3725000, true, "62分5秒"},
        {"/rec/20261213090000-5.mp4", 89070, false, "1分29秒"},
        {"", 0, false, nullptr},
        {"/rec/20261213090000-4.mp4", 0, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keptFile);
        const QString notice = TSOutputManger::RecordingFailedNotice("/rec", QStringLiteral("磁盘空间不足"),
                                                                     c.keptFile, c.keptMs, c.plays);
        EXPECT_TRUE(notice.contains("/rec")) << notice.toStdString();
        EXPECT_TRUE(notice.contains(QStringLiteral("磁盘空间不足"))) << notice.toStdString();
        EXPECT_TRUE(notice.contains(QStringLiteral("直播继续"))) << notice.toStdString();
        if (c.length) {
            EXPECT_TRUE(notice.contains(c.keptFile)) << notice.toStdString();
            EXPECT_TRUE(notice.contains(QString::fromUtf8(c.length))) << notice.toStdString();
            EXPECT_FALSE(notice.contains(QStringLiteral("未能保存"))) << notice.toStdString();
            EXPECT_EQ(notice.contains(QStringLiteral("可以播放")), c.plays) << notice.toStdString();
            EXPECT_EQ(notice.contains(QStringLiteral("下次启动客户端时完成")), !c.plays) << notice.toStdString();
        } else {
            EXPECT_TRUE(notice.contains(QStringLiteral("未能保存"))) << notice.toStdString();
        }
    }
    EXPECT_TRUE(TSOutputManger::RecordingResumedNotice("/rec").contains("/rec"));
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
        EXPECT_FALSE(v.bConstantBitRate);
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
        // Pictures within the same millisecond find the next slot taken: only the first goes on.
        for (int i = 0; i < 2; ++i) {
            auto next = omtest::MakePicture(omtest::Layout{}, 3);
            next->llTimestamp = 12;
            m_manager->PushFrame(next);
            EXPECT_EQ(next->llTimestamp, 12) << "a picture in a taken slot went on";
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

// What reaches the encoder's sound input: each block's stamp and length, and whether the test
// pushed it (the filler's silence carries no source index).
struct SoundNotes {
    struct Note {
        int64_t at;
        int64_t samples;
        bool pushed;
    };
    std::mutex mutex;
    std::vector<Note> notes;
    std::vector<Note> All()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return notes;
    }
};

class SoundNotingEncoder : public TsX264EncoderFilter {
public:
    SoundNotingEncoder(const TsVideoEncoderParams& video, const TsAudioEncoderParams& audio,
                       std::shared_ptr<SoundNotes> notes)
        : TsX264EncoderFilter(video, audio), m_notes(std::move(notes))
    {
    }
    int32_t PushFrame(std::shared_ptr<FrameHolder> frame) override
    {
        if (frame && frame->iType == FrameHolder::kAudio) {
            std::lock_guard<std::mutex> lock(m_notes->mutex);
            m_notes->notes.push_back({frame->llTimestamp, frame->iLength / 4, frame->iSourceIndex == 1});
        }
        return TsX264EncoderFilter::PushFrame(std::move(frame));
    }

private:
    const std::shared_ptr<SoundNotes> m_notes;
};

// A channel's player releases each block when it is due; its thread, held up on a busy machine,
// releases the late ones together. Each keeps the time it was due, so the sound reaching the
// encoder runs on without a gap and without taking any time twice; held up past the filler's
// wait, the filler fills only the time of the blocks the player drops as too late.
TEST_F(OutputManagerTest, SoundReleasedLateKeepsItsTimeAndNeverDoublesTheFillersSilence)
{
    constexpr int64_t kStart = 5000000;
    constexpr int kBlock = 1024;
    auto notes = std::make_shared<SoundNotes>();
    TsEncoderFilterHolder::SetFilterFactory([notes](const TsVideoEncoderParams& video, const TsAudioEncoderParams& audio) {
        return std::unique_ptr<TsEncoderFilter>(new SoundNotingEncoder(video, audio, notes));
    });
    struct Restore {
        ~Restore() { TsEncoderFilterHolder::SetFilterFactory(nullptr); }
    } restore;
    omtest::SetLiveSetting("live_audio_sample_rate", "48000");
    SteppedClock clock;
    clock.Set(kStart);
    SetTestClock(&clock);
    ASSERT_EQ(m_manager->StartLive(), 0);
    const auto due = [](int n) { return kStart + int64_t(n) * kBlock * 1000 / omtest::kSampleRate; };
    int pushed = 0;
    const auto push = [&](int n, int64_t now) {
        ++pushed;
        clock.Set(now);
        auto sound = omtest::MakeSound(int64_t(n) * kBlock, kBlock);
        sound->iSourceIndex = 1;
        sound->llDueMs = due(n);
        m_manager->PushFrame(sound);
    };
    int n = 0;
    for (; n < 10; ++n)
        push(n, due(n));
    // Held up 220 ms: the blocks due meanwhile come out together, the first later than the
    // player carries (it released them in time; handing them on took the rest). Still short of
    // the filler's wait.
    static_assert(220 > CTsPalyer::kLateSoundCarryMs && 220 + 22 < TSOutputManger::kFillSoundAfterMs, "");
    const int64_t heldUntil = due(n) + 220;
    for (; due(n) <= heldUntil; ++n)
        push(n, heldUntil);
    for (; n < 30; ++n)
        push(n, due(n));
    const int lastWhole = n - 1;
    // Held up 450 ms: the filler fills from where the sound stopped; the player drops what is
    // later than it carries and releases the rest on top of the filler's silence.
    const int64_t stalledUntil = due(n) + 450;
    clock.Set(stalledUntil);
    const bool filled = tstest::WaitUntil(
        [&] {
            for (const auto& note : notes->All())
                if (!note.pushed)
                    return true;
            return false;
        },
        tstest::kProcessWaitMs);
    for (; due(n) <= stalledUntil; ++n)
        if (stalledUntil - due(n) < CTsPalyer::kLateSoundCarryMs)
            push(n, stalledUntil);
    for (const int end = n + 10; n < end; ++n)
        push(n, due(n));
    const int64_t soundEnd = due(n);
    SetTestClock(nullptr);
    m_manager->StopLive();

    EXPECT_TRUE(filled) << "the filler did not fill the stall";
    const std::vector<SoundNotes::Note> all = notes->All();
    ASSERT_FALSE(all.empty());
    int whole = 0;
    int64_t end = all.front().at;
    int64_t pushedSamples = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const SoundNotes::Note& note = all[i];
        pushedSamples += note.pushed ? note.samples : 0;
        if (note.pushed && whole <= lastWhole) {
            EXPECT_EQ(note.at, due(whole)) << "block " << whole << " did not keep the time it was due";
            ++whole;
        }
        // Rounding to whole milliseconds aside, each block starts where the one before ended.
        EXPECT_GE(note.at, end - 1) << "sound note " << i << " takes time already given to the sound before it";
        EXPECT_LE(note.at, end + 1) << "a gap before sound note " << i;
        end = note.at + note.samples * 1000 / omtest::kSampleRate;
    }
    EXPECT_EQ(whole, lastWhole + 1);
    // The filler left the time of what the player still released alone: all of it went out.
    EXPECT_EQ(pushedSamples, int64_t(pushed) * kBlock);
    EXPECT_NEAR(end, soundEnd, 2) << "the sound's time runs off the clock";
}

// Pictures go out on a grid of 40 ms slots (25 chosen) anchored at the first. Each row: the
// picture's own time (0: none) and its arrival after the first picture's, and the slot time it
// goes on with relative to that arrival, or kDropped. Pictures carrying their own times arrive
// when the player shows them: on time, or later when its thread was held up; they are placed by
// the time they were due.
TEST_F(OutputManagerTest, PicturesGoOutOnTheGridOfTheChosenRate)
{
    constexpr int64_t kDropped = -1;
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
        {"jitter within half an interval", {{0, 0, 0}, {0, 52, 40}, {0, 71, 80}, {0, 128, 120}, {0, 143, 160}}},
        {"held up 47 ms, then caught up: the time it was due", {{1000, 0, 0}, {1040, 87, 40}, {1080, 88, 80}, {1120, 120, 120}}},
        {"early for the next free slot: its slot is taken, dropped",
         {{0, 0, 0}, {0, 15, kDropped}, {0, 40, 40}, {0, 41, kDropped}, {0, 63, 80}}},
        {"just before half an interval: the slot waits for the picture due there",
         {{0, 0, 0}, {0, 20, kDropped}, {0, 40, 40}, {0, 63, 80}}},
        {"a whole interval late: the skipped slots repeat, it takes the next",
         {{0, 0, 0}, {0, 40, 40}, {0, 125, 120}, {0, 160, 160}}},
        {"source faster than the grid (30/s): one in six dropped",
         {{0, 0, 0}, {0, 33, 40}, {0, 67, 80}, {0, 100, kDropped}, {0, 133, 120}, {0, 167, 160}, {0, 200, 200}}},
        {"source slower than the grid (15/s): slots between repeat",
         {{0, 0, 0}, {0, 67, 40}, {0, 133, 120}, {0, 200, 200}}},
        {"the first held up 17 ms: the grid moves back to the time the next are due",
         {{1000, 0, 0}, {1040, 23, 23}, {1080, 63, 63}}},
        {"running 15 ms behind: after five late pictures the grid follows",
         {{1000, 0, 0}, {1040, 55, 40}, {1080, 95, 80}, {1120, 135, 120}, {1160, 175, 160}, {1200, 215, 215},
          {1240, 255, 255}}},
        {"off the timeline by a few ms: the grid stays", {{1000, 0, 0}, {1040, 43, 40}, {1080, 77, 80}, {1120, 118, 120}}},
        {"the first held up 6 ms: the grid moves back", {{1000, 0, 0}, {1040, 34, 34}, {1080, 74, 74}}},
        {"over 200 ms late on its own time: a new line, the gap filled",
         {{1000, 0, 0}, {1040, 300, 280}, {1080, 340, 320}}},
        {"a gap over 1 s: a new grid at the arrival", {{0, 0, 0}, {0, 1500, 1500}, {0, 1537, 1540}}},
        {"a gap of 1 s: the grid goes on", {{0, 0, 0}, {0, 1000, 1000}, {0, 1043, 1040}}},
    };
    constexpr int64_t kStart = 7000000;
    omtest::SetLiveSetting("live_video_fps", "25");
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
            if (step.stamp == kDropped)
                EXPECT_EQ(picture->llTimestamp, step.media) << "picture arriving at " << step.arrival << " went on";
            else
                EXPECT_EQ(picture->llTimestamp - kStart, step.stamp) << "picture arriving at " << step.arrival;
        }
        SetTestClock(nullptr);
        m_manager->StopLive();
    }
}

// The slot length follows the chosen rate exactly over a second, the odd millisecond spread.
TEST_F(OutputManagerTest, GridSlotsFollowTheChosenRate)
{
    for (int fps : {15, 25, 30}) {
        SCOPED_TRACE(fps);
        omtest::SetLiveSetting("live_video_fps", QString::number(fps));
        ASSERT_EQ(m_manager->StartLive(), 0);
        SteppedClock clock;
        SetTestClock(&clock);
        constexpr int64_t kStart = 9000000;
        std::vector<int64_t> stamps;
        for (int i = 0; i <= fps; ++i) {
            clock.Set(kStart + int64_t(i) * 1000 / fps);
            auto picture = omtest::MakePicture(omtest::Layout{}, i);
            picture->llTimestamp = 0;
            m_manager->PushFrame(picture);
            stamps.push_back(picture->llTimestamp - kStart);
        }
        EXPECT_EQ(stamps.back(), 1000);
        for (size_t i = 1; i < stamps.size(); ++i)
            EXPECT_NEAR(stamps[i] - stamps[i - 1], 1000.0 / fps, 1.0) << "slot " << i;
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
    const int leftBehind = TSOutputManger::LeftBehindStops();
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
    // What is judged is the file, not the stop budget (its own test): on a loaded sanitizer run
    // the release may finish the recording after the stop returned.
    ASSERT_TRUE(tstest::WaitUntil([&] { return TSOutputManger::LeftBehindStops() == leftBehind; }, tstest::kProcessWaitMs))
        << "the release a stop left behind never ended";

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
