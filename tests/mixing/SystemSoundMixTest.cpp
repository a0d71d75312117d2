// "系统声音" mixed into channel 0 from the default sink of a private PulseAudio daemon, for sinks
// of several formats, through the real manager and player.
#include "ChannelListen.h"
#include "LogCapture.h"
#include "ManagerHarness.h"
#include "SoundCheck.h"
#include "SystemSoundCapturer.h"
#include "TestSupport.h"
#include "TsPulseRecorder.h"
#include "TsTime.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace chtest;
using mixtest::Db;
using mixtest::Listen;
using mixtest::ToneLevel;

namespace {

// An idle null sink renders in blocks of its longest latency (2 s) and takes a lower one only
// at the end of such a block; measuring starts after that.
constexpr int kSinkSettleMs = 2500;

class SystemSoundMixTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home = new tstest::TempProgramDir();
        dir = new QTemporaryDir();
        // Longer than a case's listening, so no window spans the clip's loop point, where a
        // block of channel 0's own sound may come late on a loaded machine.
        clip = MakeColourClip(dir->path(), "blue.mp4", "blue", 160, 120, 12, 0.25);  // 440 Hz
        tone = mixtest::MakeRawTone(dir->path(), 1000, 60);
        TSEducationConfigManger::GetInstance();
    }
    static void TearDownTestSuite()
    {
        delete dir;
        delete home;
    }
    // Listens again (a few times at most) while channel 0 dropped a late block of its own sound
    // or the mix ran short during the window: either breaks the tones' phase and lowers their
    // measured level, and both are the player's answer to a loaded machine, not a mixing fault
    // (the player's own tests cover them on a test clock).
    template <class PlayerPtr>
    static std::vector<int16_t> ListenUndisturbed(ManagerHarness& h, const PlayerPtr& player, int ms)
    {
        std::vector<int16_t> samples;
        for (int attempt = 0; attempt < 4; ++attempt) {
            const int64_t late = player->LateBlocksDropped(), shortfalls = player->MixShortfalls();
            samples = Listen(h, ms);
            if (player->LateBlocksDropped() == late && player->MixShortfalls() == shortfalls)
                break;
            std::printf("listening disturbed by a late block or a mix shortfall; listening again\n");
        }
        return samples;
    }
    static tstest::TempProgramDir* home;
    static QTemporaryDir* dir;
    static QString clip;
    static QString tone;
};
tstest::TempProgramDir* SystemSoundMixTest::home = nullptr;
QTemporaryDir* SystemSoundMixTest::dir = nullptr;
QString SystemSoundMixTest::clip;
QString SystemSoundMixTest::tone;

TEST_F(SystemSoundMixTest, SinkFormatsMixAtTheirLevelAndFollowTheVolume)
{
    ASSERT_FALSE(clip.isEmpty());
    struct Case {
        const char* what;
        const char* sink;
        double gainDb;  // of the played tone in the mix
    };
    const Case cases[] = {
        {"float 48 kHz stereo", "format=float32le rate=48000 channels=2", 0.0},
        {"s16 44.1 kHz stereo", "format=s16le rate=44100 channels=2", 0.0},
        // PulseAudio spreads stereo over the front and rear pairs; the mix-down takes each
        // side's front and rear at 0.707 and normalises the sum of its weights.
        {"float 5.1", "format=float32le rate=48000 channels=6 "
                      "channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right", 0.0},
        // PulseAudio averages left and right into the one channel; the mix-down puts it into
        // both sides at 0.707.
        {"s32 mono", "format=s32le rate=48000 channels=1 channel_map=mono", -3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tstest::PulseAudioServer server({std::string("module-null-sink sink_name=speakers ") + c.sink});
        ASSERT_TRUE(server.ok());
        server.ApplyToEnvironment();
        ManagerHarness h;
        ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 1, clip)), 0);
        mixtest::Pacat pacat(server, tone);
        ASSERT_TRUE(pacat.Running());

        h.OnInput([&] { h.manager->slotMixAudio(true, QString::fromUtf8("系统声音")); });
        EXPECT_EQ(h.manager->MixMode(), 1);
        QThread::msleep(kSinkSettleMs);
        const auto player = h.Player(0);
        ASSERT_TRUE(player);
        const int64_t lateBefore = player->LateBlocksDropped(), shortBefore = player->MixShortfalls();
        const std::vector<int16_t> mixed = ListenUndisturbed(h, player, 1500);
        const double own = ToneLevel(mixed, 440), played = ToneLevel(mixed, 1000);
        // A late block dropped or a mix shortfall while listening breaks the tones' phase and
        // so lowers their measured level: printed to tell the two apart.
        std::printf("%s: own %.1f dB, played %.1f dB, played right %.1f dB (late blocks %lld, mix shortfalls %lld)\n",
                    c.what, Db(own / 0.25), Db(played / 0.25), Db(ToneLevel(mixed, 1000, 1) / 0.25),
                    static_cast<long long>(player->LateBlocksDropped() - lateBefore),
                    static_cast<long long>(player->MixShortfalls() - shortBefore));
        EXPECT_NEAR(Db(own / 0.25), 0.0, 1.0) << "channel 0's own tone stays";
        EXPECT_NEAR(Db(played / 0.25), c.gainDb, 1.0) << "the played tone at its pitch and level";
        EXPECT_NEAR(Db(ToneLevel(mixed, 1000, 1) / 0.25), c.gainDb, 1.0) << "right side";
        EXPECT_LT(ToneLevel(mixed, 980) + ToneLevel(mixed, 1020), played * 0.2) << "no other pitch";

        h.OnInput([&] { h.manager->slotSetMixAudioVol(50); });
        // Blocks mixed at the old volume may still be on their way.
        ASSERT_TRUE(tstest::WaitUntil([&] { return Db(ToneLevel(Listen(h, 200), 1000) / played) < -3.0; },
                                      tstest::kProcessWaitMs))
            << "the volume never went down";
        const double half = ToneLevel(ListenUndisturbed(h, player, 1000), 1000);
        EXPECT_NEAR(Db(half / played), -6.0, 1.0);

        h.OnInput([&] { h.manager->slotMixAudio(false, QString()); });
        ASSERT_TRUE(tstest::WaitUntil([&] { return Db(ToneLevel(Listen(h, 200), 1000) / 0.25) < -40.0; },
                                      tstest::kProcessWaitMs))
            << "off: the played tone stays";
        const std::vector<int16_t> off = ListenUndisturbed(h, player, 1000);
        EXPECT_LT(Db(ToneLevel(off, 1000) / 0.25), -40.0) << "off: the played tone is gone";
        EXPECT_NEAR(Db(ToneLevel(off, 440) / 0.25), 0.0, 1.0);
        h.manager->CloseVideo(0);
    }
}

// A sink with nothing playing still gives a continuous stream: the mix never starves the
// channel into gaps.
TEST_F(SystemSoundMixTest, IdleSinkDeliversSilenceWithoutGaps)
{
    tstest::PulseAudioServer server({"module-null-sink sink_name=speakers format=float32le rate=44100 channels=2"});
    ASSERT_TRUE(server.ok());
    server.ApplyToEnvironment();
    struct Tally {
        std::mutex mutex;
        int64_t frames = 0;
        int64_t firstMs = -1, lastMs = -1, longestGapMs = 0;
        bool nonZero = false;
    } tally;
    SystemSoundCapturer capturer("系统声音");
    capturer.SetCallback([](int rate, int channels, const uint8_t* bytes, int length, void* user) {
        auto* t = static_cast<Tally*>(user);
        std::lock_guard<std::mutex> lock(t->mutex);
        EXPECT_EQ(rate, 48000);
        EXPECT_EQ(channels, 2);
        const int64_t now = GetTimeMs();
        if (t->lastMs >= 0)
            t->longestGapMs = std::max(t->longestGapMs, now - t->lastMs);
        if (t->firstMs < 0)
            t->firstMs = now;
        t->lastMs = now;
        t->frames += length / 4;
        for (int i = 0; i < length; ++i)
            t->nonZero = t->nonZero || bytes[i] != 0;
    }, &tally);
    ASSERT_TRUE(capturer.Start());
    QThread::msleep(kSinkSettleMs);
    {
        std::lock_guard<std::mutex> lock(tally.mutex);
        tally.frames = 0;
        tally.firstMs = tally.lastMs = -1;
        tally.longestGapMs = 0;
    }
    // Two seconds of sound, however long the machine takes to deliver them.
    ASSERT_TRUE(tstest::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(tally.mutex);
        return tally.frames >= 2 * 48000;
    }, tstest::kProcessWaitMs));
    capturer.Stop();
    std::lock_guard<std::mutex> lock(tally.mutex);
    const double seconds = (tally.lastMs - tally.firstMs) / 1000.0;
    ASSERT_GT(seconds, 1.5);
    EXPECT_NEAR(tally.frames / seconds, 48000.0, 48000.0 * 0.1);
    // Blocks come every kFragmentMs; a stall of the stream, not a busy machine's hiccup, fails.
    EXPECT_LT(tally.longestGapMs, tstest::BudgetBoundMs(SystemSoundCapturer::kFragmentMs));
    EXPECT_FALSE(tally.nonZero);
}

TEST_F(SystemSoundMixTest, NoServerOrDeadServerNeverHangs)
{
    // Stopping never waits on the server. Judged by what the steps report, not by the clock: a
    // busy machine may take seconds to run a stop that waits for nothing.
    // Nothing listens on that socket: the start steps fail on the refusal, with the step and
    // PulseAudio's code, not by waiting out a step; no sound comes, and stopping twice is safe.
    {
        tstest::LogCapture log;
        setenv("PULSE_SERVER", "unix:/nonexistent/ts-no-pulse", 1);
        SystemSoundCapturer capturer("系统声音");
        EXPECT_TRUE(capturer.Start());
        EXPECT_TRUE(tstest::WaitUntil(
            [&] { return log.Count("Failed to create IMMDeviceEnumerator. Error ", google::GLOG_ERROR) == 1; },
            tstest::BudgetBoundMs(TsPulseRecorder::kStepTimeoutMs)))
            << log.All();
        capturer.Stop();
        capturer.Stop();
        unsetenv("PULSE_SERVER");
        EXPECT_EQ(log.Count("Failed to create IMMDeviceEnumerator. Error ", google::GLOG_ERROR), 1) << log.All();
        EXPECT_EQ(log.Count(pa_strerror(PA_ERR_TIMEOUT)), 0) << log.All();
    }
    // A listener that never answers: Start returns at once and a stop abandons the waiting
    // start; had the stop waited the step out, the step would have reported its time-out.
    {
        tstest::LogCapture log;
        QTemporaryDir socketDir;
        const std::string path = (socketDir.path() + "/native").toStdString();
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
        SystemSoundCapturer capturer("系统声音");
        EXPECT_TRUE(capturer.Start());
        capturer.Stop();
        EXPECT_EQ(log.Count("system sound: start abandoned by a stop"), 1) << log.All();
        EXPECT_EQ(log.Count("Failed to create IMMDeviceEnumerator", google::GLOG_ERROR), 0) << log.All();
        unsetenv("PULSE_SERVER");
        ::close(listener);
    }
    // The server dies under a running capture: the stop still ends the mix.
    {
        tstest::PulseAudioServer server({"module-null-sink sink_name=speakers"});
        ASSERT_TRUE(server.ok());
        server.ApplyToEnvironment();
        ManagerHarness h;
        ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 1, clip)), 0);
        h.OnInput([&] { h.manager->slotMixAudio(true, QString::fromUtf8("系统声音")); });
        QThread::msleep(300);
        server.Kill();
        QThread::msleep(200);
        h.OnInput([&] { h.manager->slotMixAudio(false, QString()); });
        EXPECT_EQ(h.manager->MixMode(), -1);
        h.manager->CloseVideo(0);
    }
}

}  // namespace
