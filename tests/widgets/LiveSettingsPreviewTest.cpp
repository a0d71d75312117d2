// The live-settings dialog's preview on real capture: virtual cameras of different colours (each
// red or green over a blue or yellow bottom half, so the picture's orientation shows) with a tone
// of their own, paced to real time; a fake device that never answers for the time the GUI thread
// may be held.
#include "HoldProbe.h"
#include "PulseAudioServer.h"
#include "TSEducationConfigManger.h"
#include "TSInteractionWidget.h"
#include "TSLiveSetDlg.h"
#include "TestSupport.h"
#include "TsCaptureBackend.h"
#include "TsDShowDeviceDiscovery.h"
#include "TsPhysicalDeviceProcess.h"
#include "TsPreviewWidget.h"
#include "TsSampleGrabber.h"
#include "TsSingleton.h"
#include "WidgetsFixture.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <mutex>

namespace {

using namespace widgetstest;

bool Near(const QColor& c, int r, int g, int b)
{
    return std::abs(c.red() - r) < 60 && std::abs(c.green() - g) < 60 && std::abs(c.blue() - b) < 60;
}

// Top and bottom colour of what the preview paints (above the meter).
bool Shows(TsPreviewWidget* preview, const QColor& top, const QColor& bottom)
{
    const QImage painted = preview->grab().toImage();
    return Near(painted.pixelColor(80, 25), top.red(), top.green(), top.blue()) &&
           Near(painted.pixelColor(80, 85), bottom.red(), bottom.green(), bottom.blue());
}

// A camera with sound: the tone `sound` (an aevalsrc expression of t in seconds).
std::string Camera(const char* top, const char* bottom, const char* sound = "0.5*sin(2*PI*440*t)")
{
    return std::string("color=c=") + top + ":s=160x120:r=10,drawbox=x=0:y=60:w=160:h=60:color=" + bottom +
           ":t=fill,realtime[out0];aevalsrc='" + sound + "':s=48000:c=stereo:n=480,arealtime[out1]";
}

class LivePreviewTest : public OfflineWidgetsTest {
protected:
    void SetUp() override
    {
        OfflineWidgetsTest::SetUp();
        TsDShowDeviceDiscovery::GetInstance()->SetAudioDevicesForTest({});
        TsSingletonHolder<TSEducationConfigManger>::ResetForTest();
        m_home = std::make_unique<tstest::TempProgramDir>();
        TsDShowDeviceDiscovery* discovery = TsDShowDeviceDiscovery::GetInstance();
        discovery->ClearVirtualVideoDevices();
        discovery->RegisterVirtualVideoDevice("Red Cam", Camera("red", "blue"), {{0, 160, 120, 10}});
        discovery->RegisterVirtualVideoDevice("Green Cam", Camera("lime", "yellow"), {{0, 160, 120, 10}});
        discovery->RefreshDevices();
    }
    void TearDown() override
    {
        TsSetCaptureBackendFactory({});
        TsDShowDeviceDiscovery::GetInstance()->ClearVirtualVideoDevices();
        TsSingletonHolder<TSEducationConfigManger>::ResetForTest();
        m_home.reset();
        OfflineWidgetsTest::TearDown();
    }

    // Runs the dialog from the toolbar; `act` gets it while it runs.
    static void RunLiveSet(const std::function<void(TSLiveSetDlg*)>& act)
    {
        TsModalDialog::SetDialogHook([&](QDialog* dialog) {
            if (auto* live = qobject_cast<TSLiveSetDlg*>(dialog)) {
                live->show();
                act(live);
            }
            return int(QDialog::Rejected);
        });
        TSInteractionWidget toolbar(nullptr);
        Child<QPushButton>(&toolbar, "m_pstSetBtn")->click();
        TsModalDialog::SetDialogHook({});
    }

    std::unique_ptr<tstest::TempProgramDir> m_home;
};

TEST_F(LivePreviewTest, ShowsTheChosenCameraUprightAndFollowsTheCombo)
{
    RunLiveSet([](TSLiveSetDlg* live) {
        auto* video = Child<QComboBox>(live, "m_pVideo");
        ASSERT_EQ(video->count(), 2);
        EXPECT_EQ(video->currentText(), "Red Cam");
        TsPreviewWidget* preview = live->PreviewWidget();
        EXPECT_TRUE(tstest::WaitUntil([&] { return Shows(preview, Qt::red, Qt::blue); }, tstest::BudgetBoundMs(1000)))
            << "no upright red over blue within 1 s";
        EXPECT_GT(tstest::ThreadsNamed(TsSampleGrabber::kReaderThreadName), 0) << "the readers are not told apart by their name";
        EXPECT_TRUE(tstest::WaitUntil([&] { return TsPreviewWidget::LitSegments(preview->Level()) > 0; }, tstest::kProcessWaitMs))
            << "the camera's tone does not light the meter";

        video->setCurrentText("Green Cam");
        EXPECT_TRUE(
            tstest::WaitUntil([&] { return Shows(preview, Qt::green, Qt::yellow); }, tstest::BudgetBoundMs(1000)))
            << "the preview did not follow the combo within 1 s";

        // A camera plugged in since the dialog opened is listed; with no saved choice the
        // refilled list selects its first camera, and the preview follows.
        TsDShowDeviceDiscovery::GetInstance()->RegisterVirtualVideoDevice("Blue Cam", Camera("blue", "red"), {});
        Child<QPushButton>(live, "m_pRefreshDievce")->click();
        ASSERT_TRUE(tstest::WaitUntil([&] { return video->count() == 3; }, tstest::kProcessWaitMs)) << "the rescan is not shown";
        EXPECT_NE(video->findText("Blue Cam"), -1);
        EXPECT_EQ(video->currentText(), "Red Cam");
        EXPECT_TRUE(tstest::WaitUntil([&] { return Shows(preview, Qt::red, Qt::blue); }, tstest::BudgetBoundMs(1000)));
    });
    // Closing holds the GUI thread at most 1 s; the readers may take a little longer to end on
    // a slow (sanitized, two-core) machine, but none may stay.
    EXPECT_TRUE(tstest::WaitUntil([&] { return tstest::ThreadsNamed(TsSampleGrabber::kReaderThreadName) == 0; }, tstest::kProcessWaitMs))
        << tstest::ThreadsNamed(TsSampleGrabber::kReaderThreadName) << " capture threads left";
}

// The tick shows the newest picture and the newest level: after half a minute the meter still
// follows the sound at once (the camera's tone stops 30 s after it opened) and nothing piles up
// in the source's queues.
TEST_F(LivePreviewTest, TheMeterHasNoLagAfterHalfAMinute)
{
    constexpr int kToneMs = 30000;
    TsDShowDeviceDiscovery* discovery = TsDShowDeviceDiscovery::GetInstance();
    discovery->ClearVirtualVideoDevices();
    discovery->RegisterVirtualVideoDevice("Timed Cam", Camera("red", "blue", "if(lt(t,30),0.5*sin(2*PI*440*t),0)"),
                                          {{0, 160, 120, 10}});
    discovery->RefreshDevices();
    RunLiveSet([&](TSLiveSetDlg* live) {
        QElapsedTimer clock;
        clock.start();
        TsPreviewWidget* preview = live->PreviewWidget();
        ASSERT_TRUE(tstest::WaitUntil([&] { return preview->Level() > 0 && preview->HasImage(); }, tstest::kProcessWaitMs));
        int mostQueued = 0;
        qint64 longestGapMs = 0;
        qint64 lastSampleMs = clock.elapsed();
        while (clock.elapsed() < kToneMs - 1000) {
            tstest::WaitUntil([] { return false; }, 200);
            longestGapMs = std::max(longestGapMs, clock.elapsed() - lastSampleMs);
            lastSampleMs = clock.elapsed();
            if (TsPhysicalDeviceProcess* source = live->PreviewSource())
                mostQueued = std::max({mostQueued, source->VideoFrameCount(), source->AudioFrameCount()});
            ASSERT_GT(preview->Level(), 0) << "the meter went dark at " << clock.elapsed() << " ms";
        }
        // The ticks run on this thread, between the samples: what waits is at most what came
        // since the last tick, so no more 10 ms sound blocks than the longest stretch between two
        // samples holds, plus a second for a capture thread that catches up. A tick that took one
        // block per picture would leave about 90 more every second, thousands by now.
        const qint64 queueBound = (longestGapMs + 1000) / 10;
        EXPECT_LE(mostQueued, queueBound) << "frames pile up between ticks (longest stretch between samples "
                                          << longestGapMs << " ms)";
        ASSERT_TRUE(tstest::WaitUntil([&] { return preview->Level() == 0; }, tstest::kProcessWaitMs));
        const qint64 darkMs = clock.elapsed();
        std::printf("meter dark %lld ms after the dialog opened (tone %d ms)\n", static_cast<long long>(darkMs),
                    kToneMs);
        // The tone's clock started when the capture opened, before this one. The meter follows
        // within half a second; the bound leaves room for a sanitizer build on loaded cores.
        EXPECT_LE(darkMs, kToneMs + tstest::BudgetBoundMs(500)) << "the meter lags the sound";
        EXPECT_GE(darkMs, kToneMs - 1000);
    });
}

// A camera that opens and never sends a picture.
class PicturelessBackend : public ITsCaptureBackend {
public:
    bool Open(const TsCaptureOpenRequest&, TsCaptureStreams* streams) override
    {
        streams->hasVideo = true;
        streams->pixelFormat = TsPixelFormat::I420;
        streams->width = 160;
        streams->height = 120;
        return true;
    }
    ReadResult Read(TsCapturePacket*) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_for(lock, std::chrono::milliseconds(20), [&] { return m_interrupted; });
        return m_interrupted ? kEnd : kTryAgain;
    }
    void Interrupt() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_interrupted = true;
        m_wake.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_interrupted = false;
};

// The microphone is a sound device of its own (a private PulseAudio's sine source): its level
// shows while the camera sends no picture at all, and goes dark when it is muted.
TEST_F(LivePreviewTest, TheMicrophoneLightsTheMeterWithoutPictures)
{
    tstest::PulseAudioServer pulse({"module-sine-source source_name=tone frequency=440"});
    ASSERT_TRUE(pulse.ok()) << "no private PulseAudio";
    pulse.ApplyToEnvironment();
    TsDShowDeviceDiscovery* discovery = TsDShowDeviceDiscovery::GetInstance();
    discovery->RefreshDevices();
    std::vector<DShowAudioDevice> microphones;
    discovery->GetAudioDevices(microphones);
    ASSERT_EQ(microphones.size(), 1u) << "the sine source is not listed";
    TsSetCaptureBackendFactory([] { return std::unique_ptr<ITsCaptureBackend>(new PicturelessBackend); });
    RunLiveSet([&](TSLiveSetDlg* live) {
        EXPECT_EQ(Child<QComboBox>(live, "m_pAudio")->currentText(), QString::fromStdString(microphones[0].name));
        TsPreviewWidget* preview = live->PreviewWidget();
        EXPECT_TRUE(tstest::WaitUntil([&] { return TsPreviewWidget::LitSegments(preview->Level()) > 0; }, tstest::kProcessWaitMs))
            << "the microphone does not light the meter";
        EXPECT_FALSE(preview->HasImage());
        ASSERT_EQ(pulse.RunTool({"pactl", "set-source-mute", "tone", "1"}), 0);
        QElapsedTimer muted;
        muted.start();
        // PulseAudio's sine source renders in blocks of up to 2 s; what it sent before the mute
        // still arrives.
        const bool dark = tstest::WaitUntil([&] { return preview->Level() == 0; }, tstest::kProcessWaitMs);
        std::printf("meter %d after %lld ms of mute\n", preview->Level(), static_cast<long long>(muted.elapsed()));
        EXPECT_TRUE(dark) << "the meter stays lit";
    });
    discovery->SetAudioDevicesForTest({});
}

// The sound server stopped (SIGSTOP) while the dialog opens its microphone, rescans and closes:
// the GUI thread goes on, and what was asked of the server comes once it runs again.
TEST_F(LivePreviewTest, AStoppedSoundServerNeverHoldsTheDialog)
{
    tstest::PulseAudioServer pulse({"module-sine-source source_name=tone frequency=440"});
    ASSERT_TRUE(pulse.ok()) << "no private PulseAudio";
    pulse.ApplyToEnvironment();
    TsDShowDeviceDiscovery* discovery = TsDShowDeviceDiscovery::GetInstance();
    // The microphone is not listed yet: the rescan brings it.
    discovery->SetAudioDevicesForTest({});
    TsSetCaptureBackendFactory([] { return std::unique_ptr<ITsCaptureBackend>(new PicturelessBackend); });
    auto stopServer = [&] { ASSERT_EQ(::kill(pulse.pid(), SIGSTOP), 0); };
    auto resumeServer = [&] { ASSERT_EQ(::kill(pulse.pid(), SIGCONT), 0); };

    tstest::HoldProbe probe;
    stopServer();
    RunLiveSet([&](TSLiveSetDlg* live) {
        auto* audio = Child<QComboBox>(live, "m_pAudio");
        auto* video = Child<QComboBox>(live, "m_pVideo");
        TsPreviewWidget* preview = live->PreviewWidget();
        ASSERT_EQ(audio->count(), 0);
        // The rescan waits for the server on its own thread; the GUI thread ticks meanwhile.
        Child<QPushButton>(live, "m_pRefreshDievce")->click();
        ASSERT_TRUE(probe.WaitTicks(3));
        EXPECT_EQ(audio->count(), 0) << "listed while the server was stopped";
        resumeServer();
        ASSERT_TRUE(tstest::WaitUntil([&] { return audio->count() == 1; }, tstest::kProcessWaitMs)) << "the microphone did not appear";
        EXPECT_TRUE(tstest::WaitUntil([&] { return TsPreviewWidget::LitSegments(preview->Level()) > 0; }, tstest::kProcessWaitMs))
            << "the microphone does not light the meter";

        // Reopened (another camera) while the server is stopped: the microphone's open waits off
        // the GUI thread and records once the server runs again.
        stopServer();
        video->setCurrentIndex(1);
        EXPECT_EQ(preview->Level(), 0);
        ASSERT_TRUE(probe.WaitTicks(3));
        resumeServer();
        EXPECT_TRUE(tstest::WaitUntil([&] { return TsPreviewWidget::LitSegments(preview->Level()) > 0; }, tstest::kProcessWaitMs))
            << "the microphone opened while the server was stopped stays dark";

        // Closed while an open and a rescan wait for the stopped server.
        stopServer();
        video->setCurrentIndex(0);
        Child<QPushButton>(live, "m_pRefreshDievce")->click();
        ASSERT_TRUE(probe.WaitTicks(3));
    });
    ASSERT_TRUE(probe.WaitTicks(3));
    resumeServer();
    std::printf("longest GUI thread hold %lld ms\n", static_cast<long long>(probe.Longest()));
    // Budget 100 ms; asserted with room for a loaded, sanitized machine.
    EXPECT_LE(probe.Longest(), 2100);
    // A joined thread can still be leaving the kernel's task list for a moment.
    EXPECT_TRUE(tstest::WaitUntil([] { return tstest::ThreadsNamed("device-list") == 0; }, tstest::kProcessWaitMs));
    EXPECT_TRUE(tstest::WaitUntil([] { return tstest::ThreadsNamed("sound-open") == 0; }, tstest::kProcessWaitMs));
    discovery->SetAudioDevicesForTest({});
}

// A camera that never answers: its open and reads block until interrupted.
class HungBackend : public ITsCaptureBackend {
public:
    bool Open(const TsCaptureOpenRequest&, TsCaptureStreams*) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [&] { return m_interrupted; });
        return false;
    }
    ReadResult Read(TsCapturePacket*) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [&] { return m_interrupted; });
        return kEnd;
    }
    void Interrupt() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_interrupted = true;
        m_wake.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_interrupted = false;
};

TEST_F(LivePreviewTest, ADeviceThatNeverAnswersHoldsTheGuiThreadAtMostASecond)
{
    TsSetCaptureBackendFactory([] { return std::unique_ptr<ITsCaptureBackend>(new HungBackend); });
    QElapsedTimer clock;
    clock.start();
    qint64 openMs = -1;
    qint64 switchMs = -1;
    TsModalDialog::SetDialogHook([&](QDialog* dialog) {
        openMs = clock.elapsed();
        auto* video = Child<QComboBox>(dialog, "m_pVideo");
        clock.restart();
        video->setCurrentIndex(1);  // a close and an open
        switchMs = clock.elapsed();
        clock.restart();
        return int(QDialog::Rejected);
    });
    {
        TSInteractionWidget toolbar(nullptr);
        clock.restart();
        Child<QPushButton>(&toolbar, "m_pstSetBtn")->click();
    }
    const qint64 closeMs = clock.elapsed();
    TsModalDialog::SetDialogHook({});
    std::printf("open %lld ms, switch %lld ms, close %lld ms\n", static_cast<long long>(openMs),
                static_cast<long long>(switchMs), static_cast<long long>(closeMs));
    // Budgets of 1 s (open, close) and 2 s (a close and an open), with room for a loaded machine.
    EXPECT_LE(openMs, tstest::BudgetBoundMs(1000));
    EXPECT_LE(switchMs, tstest::BudgetBoundMs(2000)) << "a close and an open";
    EXPECT_LE(closeMs, tstest::BudgetBoundMs(1000));
    EXPECT_TRUE(tstest::WaitUntil([&] { return tstest::ThreadsNamed(TsSampleGrabber::kReaderThreadName) == 0; }, tstest::kProcessWaitMs))
        << tstest::ThreadsNamed(TsSampleGrabber::kReaderThreadName) << " capture threads left";
}

}  // namespace
