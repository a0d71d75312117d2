// Input-source manager: picture-in-picture, mixing, slots and strip wiring, exchange.
#include "ManagerHarness.h"
#include "PCMWaveOutAudioOutputStream.h"
#include "TSInputSourceFilter.h"
#include "TsAbandonedThreads.h"
#include "TsAudioPlayerFilter.h"
#include "TsMediaAudioPlayer.h"
#include "TsTime.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

using namespace chtest;

namespace {
bool IsRed(const Bgra& p)
{
    return p.r > 180 && p.b < 80 && p.g < 80;
}
bool IsBlue(const Bgra& p)
{
    return p.b > 180 && p.r < 80;
}

class ManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home = new tstest::TempProgramDir();
        dir = new QTemporaryDir();
        blue = MakeColourClip(dir->path(), "blue.mp4", "blue", 320, 180, 4, 0);
        red = MakeColourClip(dir->path(), "red.mp4", "red", 160, 120, 4, 0.25);
        TSEducationConfigManger::GetInstance();
    }
    static void TearDownTestSuite()
    {
        delete dir;
        delete home;
    }
    void SetUp() override
    {
        ASSERT_FALSE(blue.isEmpty());
        ASSERT_FALSE(red.isEmpty());
        TSEducationConfigManger::GetInstance()->setPipConfig(false, 0, 0, 0);
    }
    static tstest::TempProgramDir* home;
    static QTemporaryDir* dir;
    static QString blue;
    static QString red;
};
tstest::TempProgramDir* ManagerTest::home = nullptr;
QTemporaryDir* ManagerTest::dir = nullptr;
QString ManagerTest::blue;
QString ManagerTest::red;

// A bottom-up picture with a distinct colour per quadrant, so scaling and placement show.
std::shared_ptr<FrameHolder> Quadrants(int w, int h)
{
    auto frame = SolidPicture(w, h, 0, 0, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = frame->pData + (static_cast<int64_t>(y) * w + x) * 4;
            const bool top = y >= h / 2;  // bottom-up rows
            const bool left = x < w / 2;
            p[2] = top && left ? 255 : 0;          // red top-left
            p[1] = top && !left ? 255 : 0;         // green top-right
            p[0] = !top ? 255 : 0;                 // blue bottom half
        }
    return frame;
}
}  // namespace

TEST_F(ManagerTest, PictureInPictureTable)
{
    ManagerHarness h;
    struct Case {
        const char* name;
        float x, y, size;
        int insetW, insetH;
        bool composed;
        int x0, y0;  // from the left and from the bottom
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"right top, the 1280x720 example", 1, 1, 0.3f, 640, 480, true, 896, 432},
        {"left bottom", 0, 0, 0.3f, 640, 480, true, 0, 0},
        {"left top", 0, 1, 0.3f, 640, 480, true, 0, 432},
        {"right bottom", 1, 0, 0.3f, 640, 480, true, 896, 0},
        {"custom", 0.5f, 0.25f, 0.25f, 640, 480, true, 640, 180},
        {"oversize", 0, 0, 1.5f, 640, 480, false, 0, 0},
        {"too tall", 0, 0, 0.9f, 100, 600, false, 0, 0},
        {"size 0", 0, 0, 0.0f, 640, 480, false, 0, 0},
        {"negative size", 0, 0, -0.3f, 640, 480, false, 0, 0},
        {"NaN x", nan, 0, 0.3f, 640, 480, false, 0, 0},
        {"NaN size", 0, 0, nan, 640, 480, false, 0, 0},
        {"x outside", 1.2f, 0, 0.3f, 640, 480, false, 0, 0},
        {"y outside", 0, -0.1f, 0.3f, 640, 480, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto main = SolidPicture(1280, 720, 40, 40, 40);
        h.manager->SetLatestPipFrame(Quadrants(c.insetW, c.insetH), nullptr);
        EXPECT_EQ(h.manager->ComposePip(*main, c.x, c.y, c.size), c.composed);
        if (!c.composed) {
            EXPECT_EQ(PixelBottomUp(*main, 640, 360).r, 40) << "nothing may be drawn";
            EXPECT_EQ(PixelBottomUp(*main, 0, 719).r, 40);
            continue;
        }
        const int c0 = static_cast<int>(1280 * c.size);
        const int d0 = static_cast<int>(static_cast<float>(c.insetH) / c.insetW * c0);
        // Corners of the inset (bottom-up coordinates) carry the inset's quadrant colours.
        // (memory rows of a bottom-up picture count from the bottom)
        const Bgra topLeft = PixelTopDown(*main, c.x0 + 2, c.y0 + d0 - 3);
        const Bgra topRight = PixelTopDown(*main, c.x0 + c0 - 3, c.y0 + d0 - 3);
        const Bgra bottom = PixelTopDown(*main, c.x0 + c0 / 2, c.y0 + 2);
        EXPECT_EQ(topLeft.r, 255);
        EXPECT_EQ(topRight.g, 255);
        EXPECT_EQ(bottom.b, 255);
        // Just outside the inset the main picture is untouched.
        if (c.x0 > 0) {
            EXPECT_EQ(PixelTopDown(*main, c.x0 - 1, c.y0 + 2).r, 40);
        }
        if (c.y0 + d0 < 720) {
            EXPECT_EQ(PixelTopDown(*main, c.x0 + 2, c.y0 + d0).r, 40);
        }
    }
    // Short payloads are refused on either side.
    auto main = SolidPicture(1280, 720, 40, 40, 40);
    auto shortInset = Quadrants(640, 480);
    shortInset->iLength -= 4;
    h.manager->SetLatestPipFrame(shortInset, nullptr);
    EXPECT_FALSE(h.manager->ComposePip(*main, 0, 0, 0.3f));
    h.manager->SetLatestPipFrame(Quadrants(640, 480), nullptr);
    main->iLength = 100;
    EXPECT_FALSE(h.manager->ComposePip(*main, 0, 0, 0.3f));
    // Without a channel-1 picture nothing is composed.
    h.manager->SetLatestPipFrame(nullptr, nullptr);
    auto plain = SolidPicture(1280, 720, 40, 40, 40);
    EXPECT_FALSE(h.manager->ComposePip(*plain, 1, 1, 0.3f));
}

TEST_F(ManagerTest, NoStaleInsetAfterChannelOneClosesOrAnExchange)
{
    ManagerHarness h;
    TSEducationConfigManger::GetInstance()->setPipConfig(true, 1, 1, 0.5f);
    // Inset at the right top: 160x120 in the 320x180 blue picture, 80x45 in the 160x120 red one.
    h.output.probeX = 750;
    h.output.probeY = 170;
    ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(1, 1, red)), 0);
    ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 1, blue)), 0);
    auto sawInset = [&](bool (*colour)(const Bgra&)) {
        for (const auto& p : h.output.Pictures())
            if (colour(p.probe))
                return true;
        return false;
    };
    ASSERT_TRUE(tstest::WaitUntil([&] { return sawInset(&IsRed); }, tstest::kProcessWaitMs));

    h.manager->CloseVideo(1);
    EXPECT_EQ(h.manager->LatestPipFrame(), nullptr);
    // Pictures composed before the close are still on their way through the player; they come
    // out in order, so once one without the inset is out, those before the close are all through.
    ASSERT_TRUE(tstest::WaitUntil([&] {
        const auto pictures = h.output.Pictures();
        return !pictures.empty() && IsBlue(pictures.back().probe);
    }, tstest::kProcessWaitMs)) << "the inset stays after channel 1 closed";
    h.output.Clear();
    ASSERT_TRUE(tstest::WaitUntil([&] { return h.output.Pictures().size() > 5; }, tstest::kProcessWaitMs));
    const auto after = h.output.Pictures();
    for (const auto& p : after)
        EXPECT_TRUE(IsBlue(p.probe)) << "inset still drawn after channel 1 closed";

    ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(1, 1, red)), 0);
    ASSERT_TRUE(tstest::WaitUntil([&] { return sawInset(&IsRed); }, tstest::kProcessWaitMs));
    h.OnInput([&] { h.manager->slotExchangeVideo(); });
    // Whatever is stored now came from the new channel 1 (the blue clip).
    auto latest = h.manager->LatestPipFrame();
    if (latest) {
        EXPECT_TRUE(IsBlue(PixelBottomUp(*latest, latest->iWidth / 2, latest->iHeight / 2)));
    }
    h.output.Clear();
    // The old channel 1 now goes to the output and receives the inset of the new channel 1.
    ASSERT_TRUE(tstest::WaitUntil([&] {
        const auto pictures = h.output.Pictures();
        return !pictures.empty() && IsRed(pictures.back().centre) && IsBlue(pictures.back().probe);
    }, tstest::kProcessWaitMs));
    h.manager->CloseVideo(0);
    h.manager->CloseVideo(1);
    EXPECT_EQ(h.manager->ChannelCount(), 0);
}

TEST_F(ManagerTest, MixingIntoChannelZero)
{
    ManagerHarness h;
    RecordingStream::Install();
    RecordingStream::Clear();
    ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 1, blue)), 0);  // silent
    ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(1, 1, red)), 0);   // sine, peak about 8192

    {
        LogCapture log;
        // A device that is not listed is taken for mixing but does not start: channel 0 keeps
        // its own sound.
        h.OnInput([&] { h.manager->slotMixAudio(true, QString::fromUtf8("USB Microphone")); });
        EXPECT_EQ(log.Count("did not start", google::GLOG_WARNING), 1);
        EXPECT_EQ(h.manager->MixMode(), 1);
        h.OnInput([&] { h.manager->slotMixAudio(true, QString::fromUtf8("通道1")); });
        EXPECT_EQ(log.Count("refused", google::GLOG_WARNING), 1);
        EXPECT_EQ(h.manager->MixMode(), -1);
        EXPECT_FALSE(h.Player(0)->Mixing());
    }

    // A capturer's feed through the mixer callback lands in channel 0's output.
    h.Player(0)->SetMixing(true);
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        std::vector<int16_t> block(960 * 2, 1000);
        while (feeding.load()) {
            MixerAudioCallback(48000, 2, reinterpret_cast<const uint8_t*>(block.data()), 960 * 4, h.manager);
            TsSleepMs(20);
        }
    });
    h.output.Clear();
    // A second of channel 0's sound at 20 ms a block, however long the machine takes for it.
    ASSERT_TRUE(tstest::WaitUntil([&] { return h.output.Blocks().size() >= 50; }, tstest::kProcessWaitMs));
    feeding = false;
    feeder.join();
    int withFeed = 0;
    const auto fed = h.output.Blocks();
    for (const auto& b : fed)
        withFeed += (b.peak >= 900 && b.peak <= 1100) ? 1 : 0;
    EXPECT_GT(withFeed, static_cast<int>(fed.size()) / 2) << "of " << fed.size();
    h.Player(0)->SetMixing(false);

    // "通道2": channel 1's sound at half volume in channel 0; channel 1 itself stays as loud.
    h.OnInput([&] { h.manager->slotMixAudio(true, QString::fromUtf8("通道2")); });
    EXPECT_EQ(h.manager->MixMode(), 0);
    EXPECT_EQ(h.manager->MixChannelNumber(), 2);
    h.OnInput([&] { h.manager->slotSetMixAudioVol(50); });
    h.OnInput([&] { h.manager->slotMonitorAudio(1, true); });
    // Blocks mixed before the change may still be on their way: wait for one at the new level.
    h.output.Clear();
    ASSERT_TRUE(tstest::WaitUntil([&] {
        const auto blocks = h.output.Blocks();
        return !blocks.empty() && std::abs(blocks.back().peak - 4096) <= 600;
    }, tstest::kProcessWaitMs)) << "channel 1 never came at half volume into channel 0";
    h.output.Clear();
    RecordingStream::Clear();
    ASSERT_TRUE(tstest::WaitUntil([&] { return h.output.Blocks().size() > 20 && RecordingStream::Written().size() > 10; },
                                  tstest::kProcessWaitMs));
    std::vector<int> mainPeaks, ownPeaks;
    for (const auto& b : h.output.Blocks())
        mainPeaks.push_back(b.peak);
    for (const auto& b : RecordingStream::Written())
        ownPeaks.push_back(b.peak);
    ASSERT_GT(mainPeaks.size(), 20u);
    ASSERT_GT(ownPeaks.size(), 10u);
    std::sort(mainPeaks.begin(), mainPeaks.end());
    std::sort(ownPeaks.begin(), ownPeaks.end());
    EXPECT_NEAR(mainPeaks[mainPeaks.size() / 2], 4096, 600);
    EXPECT_NEAR(ownPeaks[ownPeaks.size() / 2], 8192, 800);

    h.OnInput([&] { h.manager->slotMixAudio(false, QString()); });
    EXPECT_EQ(h.manager->MixMode(), -1);
    EXPECT_FALSE(h.Player(0)->Mixing());
    // Another choice ends the running "通道2" mix: a device takes its place, a refused channel
    // leaves nothing mixed.
    struct Other {
        const char* name;
        int mode;
    };
    for (const Other& other : {Other{"USB Microphone", 1}, Other{"通道1", -1}}) {
        SCOPED_TRACE(other.name);
        h.OnInput([&] { h.manager->slotMixAudio(true, QString::fromUtf8("通道2")); });
        ASSERT_TRUE(h.Player(0)->Mixing());
        h.OnInput([&] { h.manager->slotMixAudio(true, QString::fromUtf8(other.name)); });
        EXPECT_EQ(h.manager->MixMode(), other.mode);
        EXPECT_EQ(h.Player(0)->Mixing(), other.mode == 1);
    }
    h.manager->CloseVideo(1);
    h.manager->CloseVideo(0);
    RecordingStream::Uninstall();
}

TEST_F(ManagerTest, StripWiringSlotsAndSeeks)
{
    ManagerHarness h;
    RecordingPreviewSink::Install();
    RecordingPreviewSink::Clear();
    TSPlayerWidget strip;
    QWidget host;
    ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 1, blue, &host, &strip)), 0);
    // Opening the same channel again closes the first one (and says so) before building anew.
    ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 1, blue, &host, &strip)), 0);
    EXPECT_EQ(strip.closeSuccess.load(), 1);
    EXPECT_EQ(strip.closeMix.load(), 1);
    EXPECT_EQ(RecordingPreviewSink::Attached(), 2);
    EXPECT_EQ(h.manager->ChannelCount(), 1);

    emit strip.SignalVolChanged(0, 50);
    emit strip.SignalMonitorAudio(0, true);
    EXPECT_TRUE(tstest::WaitUntil([&] { return h.Player(0)->Volume() == 0.5f && h.Player(0)->Monitor(); }, tstest::kProcessWaitMs));
    EXPECT_TRUE(tstest::WaitUntil([&] { return strip.playerTimes.load() > 0; }, tstest::kProcessWaitMs)) << "time reaches the strip";

    auto channel = h.manager->FindChannel(0);
    // The source reports each seek's end; the manager's own handler of it runs after this count.
    std::atomic<int> seekEnds{0};
    QObject::connect(channel->pFilter.get(), &TSInputSourceFilter::signalFileSeekEnd, channel->pFilter.get(),
                     [&seekEnds](int) { ++seekEnds; }, Qt::DirectConnection);
    // A seek from the strip pauses the channel; the source's report of its end resumes it.
    emit strip.SignalFileSeek(0, 50);
    ASSERT_TRUE(tstest::WaitUntil([&] { return seekEnds.load() == 1; }, tstest::kProcessWaitMs)) << "the seek did not reach the source";
    EXPECT_TRUE(tstest::WaitUntil([&] { return !channel->bSeekPending.load() && !channel->bPaused.load(); }, tstest::kProcessWaitMs))
        << "the end of the seek did not resume the channel";
    // A channel paused by the user stays paused through a seek and a stray seek end.
    emit strip.SignalPlay(0, true);
    EXPECT_TRUE(tstest::WaitUntil([&] { return channel->bPaused.load(); }, tstest::kProcessWaitMs));
    emit strip.SignalFileSeek(0, 10);
    ASSERT_TRUE(tstest::WaitUntil([&] { return seekEnds.load() == 2; }, tstest::kProcessWaitMs));
    EXPECT_TRUE(tstest::WaitUntil([&] { return !channel->bSeekPending.load(); }, tstest::kProcessWaitMs));
    h.OnInput([] {});  // the manager has handled the end by now
    EXPECT_TRUE(channel->bPaused.load());
    h.OnInput([&] { h.manager->slotFileSeekEnd(0); });
    EXPECT_TRUE(channel->bPaused.load());
    emit strip.SignalPlay(0, false);
    EXPECT_TRUE(tstest::WaitUntil([&] { return !channel->bPaused.load(); }, tstest::kProcessWaitMs));

    // Pausing is for files only.
    ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(1, 3, red)), 0);
    h.OnInput([&] { h.manager->slotPlayerPlay(1, true); });
    EXPECT_FALSE(h.manager->FindChannel(1)->bPaused.load());
    // Slots for a channel that is not open do nothing.
    h.manager->CloseVideo(1);
    h.OnInput([&] {
        h.manager->slotVolChanged(1, 10);
        h.manager->slotPlayerFileSeek(1, 10);
        h.manager->slotMonitorAudio(1, true);
    });

    // Connected once however often the strip opened: one close, one notification.
    const int closes = strip.closeSuccess.load();
    h.manager->CloseVideo(0);
    EXPECT_EQ(strip.closeSuccess.load(), closes + 1);
    EXPECT_EQ(RecordingPreviewSink::Released(), 2);
    RecordingPreviewSink::Uninstall();
}

namespace {
// A playout device whose open takes twice the player's stop budget to answer.
struct DeviceOpens {
    std::mutex mutex;
    std::condition_variable wake;
    int opensEntered = 0;
    std::atomic<int> streamsReleased{0};
};
DeviceOpens g_opens;

class SlowOpeningStream : public PCMWaveOutAudioOutputStream {
public:
    using PCMWaveOutAudioOutputStream::PCMWaveOutAudioOutputStream;
    ~SlowOpeningStream() override { ++g_opens.streamsReleased; }
    bool Open() override
    {
        {
            std::lock_guard<std::mutex> lock(g_opens.mutex);
            ++g_opens.opensEntered;
        }
        g_opens.wake.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * TsAudioPlayerFilter::kStopWaitMs));
        return true;
    }
    bool Start() override { return true; }
    int Stop() override { return kReady; }
    int Close() override { return 0; }
    bool Write(const std::shared_ptr<FrameHolder>&) override { return true; }
};

std::unique_ptr<PCMWaveOutAudioOutputStream> MakeSlowOpeningStream(int iRate, int iChannels, int iBits)
{
    return std::make_unique<SlowOpeningStream>(iRate, iChannels, iBits);
}

// Threads of this process whose name starts with prefix.
int ThreadsNamed(const QString& prefix)
{
    int count = 0;
    const QDir tasks("/proc/self/task");
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + "/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith(prefix.toUtf8()))
            ++count;
    }
    return count;
}
}  // namespace

// A channel closed while its playout device is still opening leaves the playout thread behind
// (the close keeps its budget); the manager's close waits for that thread, so no player thread
// runs on once the manager is gone.
TEST_F(ManagerTest, NoPlayoutThreadOutlivesTheManagersClose)
{
    {
        std::lock_guard<std::mutex> lock(g_opens.mutex);
        g_opens.opensEntered = 0;
    }
    g_opens.streamsReleased = 0;
    TsMediaAudioPlayer::SetStreamFactory(&MakeSlowOpeningStream);
    struct RestoreStreams {
        ~RestoreStreams() { TsMediaAudioPlayer::SetStreamFactory(nullptr); }
    } restore;
    auto h = std::make_unique<ManagerHarness>();
    // An earlier test's thread may still be on its way out.
    const int playoutsBefore = ThreadsNamed("Playout");
    const int keptBefore = TsAbandonedThreads::Count();
    ASSERT_EQ(h->manager->OpenVideo(ManagerHarness::Record(0, 1, blue)), 0);
    h->OnInput([&] { h->manager->slotMonitorAudio(0, true); });
    {
        std::unique_lock<std::mutex> lock(g_opens.mutex);
        ASSERT_TRUE(g_opens.wake.wait_for(lock, std::chrono::milliseconds(tstest::kProcessWaitMs), [] { return g_opens.opensEntered > 0; }))
            << "the channel's sound never reached its playout";
    }
    h->manager->CloseVideo(0);
    ASSERT_EQ(TsAbandonedThreads::Count(), keptBefore + 1) << "the close waited for the device after all";
    EXPECT_GE(ThreadsNamed("Playout"), 1);

    // The device is still opening when the manager closes.
    h.reset();
    // The thread had released its device and was done when the close returned...
    EXPECT_EQ(g_opens.streamsReleased.load(), 1) << "a playout thread outlived the manager";
    EXPECT_LE(TsAbandonedThreads::Count(), keptBefore);
    // ...and leaves the process right after (Qt's threads are not joined at the system level).
    EXPECT_TRUE(tstest::WaitUntil([&] { return ThreadsNamed("Playout") <= playoutsBefore; }, tstest::kProcessWaitMs));
}

// Run by the next test in a process of its own: keeps a thread that ends only when its stdin
// closes, says when the process starts to exit, and marks the destruction of a static made
// before the thread was kept.
TEST(ExitChild, DISABLED_KeptThreadHoldsTheExit)
{
    static struct Marker {
        ~Marker()
        {
            std::fputs("statics destroyed\n", stdout);
            std::fflush(stdout);
        }
    } marker;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    QThread* thread = QThread::create([ended] {
        char c;
        while (std::fread(&c, 1, 1, stdin) == 1) {
        }
        std::fputs("kept thread ended\n", stdout);
        std::fflush(stdout);
        ended->store(true, std::memory_order_release);
    });
    thread->start();
    TsAbandonedThreads::Keep(thread, [ended] { return ended->load(std::memory_order_acquire); });
    // Registered last, so the first thing the exit runs.
    std::atexit([] {
        std::fputs("exiting\n", stdout);
        std::fflush(stdout);
    });
}

// A thread that outlasted even the manager's wait ends before the exit destroys the statics it
// may still use (the logger's); the child's thread is released only once the child is exiting.
TEST(KeptThreadsAtExit, EndBeforeStaticDestruction)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=ExitChild.DISABLED_KeptThreadHoldsTheExit"});
    ASSERT_TRUE(child.waitForStarted(tstest::kProcessWaitMs));
    QByteArray out;
    while (!out.contains("exiting\n") && child.state() != QProcess::NotRunning) {
        child.waitForReadyRead(1000);
        out += child.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("[  PASSED  ]") && out.contains("exiting\n")) << out.toStdString();
    child.closeWriteChannel();
    ASSERT_TRUE(child.waitForFinished(tstest::kProcessWaitMs));
    out += child.readAllStandardOutput();
    const int ended = out.indexOf("kept thread ended");
    const int destroyed = out.indexOf("statics destroyed");
    ASSERT_GE(destroyed, 0) << out.toStdString();
    EXPECT_GE(ended, 0) << "the kept thread was still running when the process ended\n" << out.toStdString();
    EXPECT_LT(ended, destroyed) << out.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
}

TEST_F(ManagerTest, OpenResultsSyncModesAndPreviewHost)
{
    ManagerHarness h;
    RecordingPreviewSink::Install();
    RecordingPreviewSink::Clear();
    struct Case {
        QString path;
        int mode;
    };
    const Case cases[] = {{"/nowhere/song.mp3", 0}, {"/nowhere/SONG.MP3", 0}, {"/mp3/clip.mp4", 2}, {"/nowhere/a.mp3.mp4", 2}};
    for (const auto& c : cases) {
        ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 1, c.path)), 0);
        EXPECT_EQ(h.Player(0)->SyncMode(), c.mode) << c.path.toStdString();
    }
    // No preview host: the channel runs without preview.
    EXPECT_EQ(RecordingPreviewSink::Attached(), 0);
    h.manager->CloseVideo(0);
    {
        LogCapture log;
        EXPECT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 8, blue)), -1);
        EXPECT_EQ(log.Count("创建输入源失败", google::GLOG_WARNING), 1);
    }
    EXPECT_EQ(h.manager->ChannelCount(), 0);
    RecordingPreviewSink::Uninstall();
}

TEST_F(ManagerTest, CloseVideoIsBoundedForAStreamThatNeverAnswers)
{
    tstest::SilentPort silent(tstest::SilentPort::Mode::AcceptsNeverAnswers);
    ASSERT_GT(silent.port(), 0);
    ManagerHarness h;
    TSPlayerWidget strip;
    const QString url = QString("rtmp://127.0.0.1:%1/live/silent").arg(silent.port());
    ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 3, url, nullptr, &strip)), 0);
    QThread::msleep(500);
    const int64_t start = GetTimeMs();
    h.manager->CloseVideo(0);
    EXPECT_LT(GetTimeMs() - start, tstest::BudgetBoundMs(TSInputSourceFilter::kStopWaitMs));
    EXPECT_EQ(strip.closeSuccess.load(), 1);
    EXPECT_EQ(h.manager->ChannelCount(), 0);
}

TEST(BmpFile, HeaderAndPixels)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("p.bmp");
    auto picture = SolidPicture(3, 2, 1, 2, 3);
    ASSERT_EQ(WriteBmpFile(path.toLocal8Bit().constData(), picture->pData, 3, 2, 32), 1);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    ASSERT_EQ(bytes.size(), 54 + 24);
    EXPECT_EQ(bytes.left(2), QByteArray("BM"));
    EXPECT_EQ(static_cast<uint8_t>(bytes[2]), 78);
    EXPECT_EQ(static_cast<uint8_t>(bytes[10]), 54);
    EXPECT_EQ(static_cast<uint8_t>(bytes[18]), 3);
    EXPECT_EQ(static_cast<uint8_t>(bytes[22]), 2);
    EXPECT_EQ(static_cast<uint8_t>(bytes[28]), 32);
    EXPECT_EQ(static_cast<uint8_t>(bytes[56]), 1);  // first pixel's red (B, G, R, A)
    EXPECT_EQ(WriteBmpFile("/nonexistent-dir/x.bmp", picture->pData, 3, 2, 32), 0);
}

