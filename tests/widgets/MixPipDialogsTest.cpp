// The mixing and picture-in-picture dialogs on the channel strips, with the real input-source
// manager wired as the main window wires it and the bus's mixing signals spied.
#include "ITsOutputSink.h"
#include "ITsPreviewSink.h"
#include "PCMWaveOutAudioOutputStream.h"
#include "TSEducationClientExMedia.h"
#include "TSEducationConfigManger.h"
#include "TSEducationEventManger.h"
#include "TSInputSourceManger.h"
#include "TSMixAudioSetWidget.h"
#include "TSPipDlg.h"
#include "TSPlayerLayoutWidget.h"
#include "TSPlayerWidget.h"
#include "TestSupport.h"
#include "TsDShowDeviceDiscovery.h"
#include "TsMediaAudioPlayer.h"
#include "TsModalDialog.h"
#include "TsFileDialog.h"
#include "WidgetsFixture.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QComboBox>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <mutex>

namespace {

using namespace widgetstest;

// Attaching succeeds, so the player carries on as if it had a surface, and the pictures handed to
// it are dropped. The tests look at the output sink instead.
class NoPreview : public ITsPreviewSink {
public:
    bool Attach(QWidget*) override { return true; }
    void Draw(const FrameHolder&) override {}
    void ReleaseRendering() override {}
    void Stop() override {}
};

// Open, Start and Write report success without touching a sound device, so the audio path keeps
// running on a machine that has none. The inherited constructor lets the factory pass rate,
// channels and bits on unchanged.
class SilentStream : public PCMWaveOutAudioOutputStream {
public:
    using PCMWaveOutAudioOutputStream::PCMWaveOutAudioOutputStream;
    bool Open() override { return true; }
    bool Start() override { return true; }
    int Stop() override { return 1; }
    int Close() override { return 0; }
    bool Write(const std::shared_ptr<FrameHolder>&) override { return true; }
};

// The fields follow the byte order of a pixel in memory, so the first three bytes can fill the
// struct directly.
struct Bgra {
    int b = 0, g = 0, r = 0;
};

// Channel 0's output pictures: the colour at a probe point (thousandths from left and top).
class ProbeOutput : public ITsOutputSink {
public:
    bool IsRunning() override { return true; }
    int PushFrame(std::shared_ptr<FrameHolder> frame) override
    {
        // Sound frames and pictures without data are accepted but not counted, so the count Latest
        // relies on is one of usable pictures.
        if (frame->iType != FrameHolder::kVideo || !frame->pData)
            return 0;
        auto at = [&](int x, int y) {
            // Rows are stored bottom-up while y counts from the top, hence the flip: in a picture
            // 720 high, y = 72 reads memory row 647.
            const uint8_t* p = frame->pData + (static_cast<size_t>(frame->iHeight - 1 - y) * frame->iWidth + x) * 4;
            return Bgra{p[0], p[1], p[2]};
        };
        std::lock_guard<std::mutex> lock(m_mutex);
        m_centre = at(frame->iWidth / 2, frame->iHeight / 2);
        // The aim is in thousandths, so it does not depend on the output size: 100 in a picture
        // 1280 wide is column 128. Both values must stay below 1000, because 1000 would give the
        // width or height itself, one past the last pixel.
        m_probe = at(frame->iWidth * probeX / 1000, frame->iHeight * probeY / 1000);
        ++m_count;
        return 0;
    }
    void Aim(int x, int y)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        probeX = x;
        probeY = y;
        // Restarting the count keeps colours taken at the old aim from passing as results of the
        // new one.
        m_count = 0;
    }
    // Latest probe and centre after at least a few pictures at the new aim.
    bool Latest(Bgra* probe, Bgra* centre)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        *probe = m_probe;
        *centre = m_centre;
        // Both outputs are filled even when the result is false, so callers must check it first.
        // It turns true with the fourth picture after Aim. Those pictures can still show the
        // previous layout, which is why the test polls for the colours as well.
        return m_count > 3;
    }

private:
    // Guards all the fields below, since pictures may be pushed from another thread while the test
    // sets the aim and polls.
    std::mutex m_mutex;
    int probeX = 500, probeY = 500;
    int m_count = 0;
    Bgra m_probe, m_centre;
};

QString MakeColourClip(const QString& dir, const QString& colour, int width, int height)
{
    // The file is named after its colour, so a second clip of the same colour in the same folder
    // would take the place of the first. An empty return value means ffmpeg failed.
    const QString path = dir + "/" + colour + ".mp4";
    const bool made = tstest::RunFfmpeg({"-f", "lavfi", "-i", QString("color=c=%1:s=%2x%3:r=25:d=30").arg(colour).arg(width).arg(height),
                                         "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo:d=30", "-c:v", "libx264", "-preset",
                                         "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path});
    return made ? path : QString();
}

// One entry per bus mixing signal: "mix <on> <name>" or "vol <value>".
class MixSpy : public QObject {
public:
    // Both signals go into one list, which keeps their order relative to each other; two separate
    // spies would lose it. The bool is written as 1 or 0. Using this object as the context ends
    // the connections when the spy is destroyed.
    explicit MixSpy(TSEducationEventManger* bus)
    {
        connect(bus, &TSEducationEventManger::signalMixAudio, this,
                [this](bool on, QString name) { calls << QString("mix %1 %2").arg(on).arg(name); });
        connect(bus, &TSEducationEventManger::SignalMixAudioVol, this,
                [this](int value) { calls << QString("vol %1").arg(value); });
    }
    QStringList calls;
};

// Runs the real strips against a real manager, with the outer ends replaced: preview, sound stream
// and output sink. Requests travel from a strip over the bus to the manager, as in the main
// window, and the finished pictures arrive at the probe output.
class MixPipDialogsTest : public OfflineWidgetsTest {
protected:
    static void SetUpTestSuite()
    {
        // The clips are made once for the whole suite; the tests just read them, so they can share
        // the files.
        clips = new QTemporaryDir();
        blue = MakeColourClip(clips->path(), "blue", 320, 180);
        red = MakeColourClip(clips->path(), "red", 160, 120);
    }
    static void TearDownTestSuite()
    {
        delete clips;
        clips = nullptr;
    }
    void SetUp() override
    {
        OfflineWidgetsTest::SetUp();
        // A failed ffmpeg run surfaces here, and the fatal failure in SetUp keeps the test body
        // from running without a clip.
        ASSERT_FALSE(blue.isEmpty());
        // Both factories are installed before the manager and the strips exist, so that no real
        // preview or sound stream is created by them first.
        TsSetPreviewSinkFactory([]() -> std::unique_ptr<ITsPreviewSink> { return std::make_unique<NoPreview>(); });
        TsMediaAudioPlayer::SetStreamFactory([](int rate, int channels, int bits) -> std::unique_ptr<PCMWaveOutAudioOutputStream> {
            return std::make_unique<SilentStream>(rate, channels, bits);
        });
        TsSetOutputSink(&output);
        // The store is not replaced between these tests, so the layout a previous test left behind
        // is switched off explicitly.
        TSEducationConfigManger::GetInstance()->setPipConfig(false, 0, 0, 0);
        manager = TsMediaCreateInputManager(&input);
        // After the manager's rescan of the real devices, which would replace these.
        TsMediaJoinStartupRescan();
        TsDShowDeviceDiscovery::GetInstance()->SetAudioDevicesForTest({{"麦克风 (USB)", "usb", -1, 50}, {"Line In", "line", -1, 50}});
        // An object that serves as the context of both connections. Destroying it cuts the path
        // from the bus to the manager in one step, which TearDown depends on.
        window = std::make_unique<QObject>();
        QObject::connect(bus, &TSEducationEventManger::SignalOpenVideo, window.get(),
                         [this](struOpenVideo record) { TsMediaOpenVideo(manager, record); });
        QObject::connect(bus, &TSEducationEventManger::SignalCloseVideo, window.get(),
                         [this](int index) { TsMediaCloseVideo(manager, index); });
        column = std::make_unique<TSPlayerLayoutWidget>();
        column->show();
        top = column->Players()[0];
        bottom = column->Players()[1];
    }
    void TearDown() override
    {
        // The order matters: first no more requests can reach the manager, then its thread is
        // stopped and joined, and then it is deleted, when nothing can be running on that thread
        // any more.
        window.reset();
        input.quit();
        input.wait();
        delete manager;
        manager = nullptr;
        column.reset();
        // The sink is a member of the fixture and is registered by address, so it must be
        // unregistered before the fixture goes.
        TsSetOutputSink(nullptr);
        TsSetPreviewSinkFactory(nullptr);
        TsMediaAudioPlayer::SetStreamFactory(nullptr);
        TsDShowDeviceDiscovery::GetInstance()->SetAudioDevicesForTest({});
        TsModalDialog::SetDialogHook({});
        OfflineWidgetsTest::TearDown();
    }
    void OpenFile(TSPlayerWidget* strip, const QString& file)
    {
        TsFileDialog::SetTestHook([file](QWidget*, const QString&) { return file; });
        // Picks the entry by its caption. If there is none, the null result means nothing was
        // chosen and the file is not opened, which a caller notices when its wait for the channel
        // runs out.
        TsModalDialog::SetMenuHook([](QMenu* menu) -> QAction* {
            for (QAction* action : menu->actions())
                if (action->text() == QStringLiteral("打开视频文件"))
                    return action;
            return nullptr;
        });
        // Menu and file dialog both run inside this click, so the hooks can be cleared right after
        // it. The channel itself appears later, and callers wait for it.
        Child<QPushButton>(strip, "m_pOpenfileBTN")->click();
        TsModalDialog::SetMenuHook({});
        TsFileDialog::SetTestHook({});
    }
    TSMixAudioSetWidget* OpenMixDialog()
    {
        Child<QPushButton>(top, "m_pMixAudio")->click();
        // The lookup also finds a hidden dialog, so a non-null result does not mean that it is
        // showing; the test checks visibility separately.
        return top->findChild<TSMixAudioSetWidget*>();
    }
    // Runs the picture-in-picture dialog with `act` as the person's clicks, then closes it.
    void RunPip(const std::function<void(TSPipDlg*)>& act)
    {
        TsModalDialog::SetDialogHook([act](QDialog* dialog) {
            act(static_cast<TSPipDlg*>(dialog));
            // The dialog is rejected after every run, so whatever the tests find in the store was
            // written at the click or the slider move and not on acceptance.
            dialog->reject();
            return int(QDialog::Rejected);
        });
        Child<QPushButton>(bottom, "m_pPIP")->click();
        TsModalDialog::SetDialogHook({});
    }
    static TSPipLayout Stored() { return TSEducationConfigManger::GetInstance()->pipLayout(); }

    static QTemporaryDir* clips;
    static QString blue, red;
    ProbeOutput output;
    QThread input;
    TSInputSourceManger* manager = nullptr;
    std::unique_ptr<QObject> window;
    std::unique_ptr<TSPlayerLayoutWidget> column;
    // Both strips belong to the column and must not be used once it has been reset.
    TSPlayerWidget* top = nullptr;
    TSPlayerWidget* bottom = nullptr;
};
QTemporaryDir* MixPipDialogsTest::clips = nullptr;
QString MixPipDialogsTest::blue;
QString MixPipDialogsTest::red;

TEST_F(MixPipDialogsTest, MixingDialogSendsWhatItShouldWhenItShould)
{
    OpenFile(top, blue);
    ASSERT_TRUE(tstest::WaitUntil([&] { return manager->FindChannel(0) != nullptr; }, tstest::kProcessWaitMs));
    // Created after the file is open, so that signals from the opening do not end up in the list.
    MixSpy spy(bus);
    TSMixAudioSetWidget* dialog = OpenMixDialog();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(dialog->isVisible());
    auto* mixOn = Child<QCheckBox>(dialog, "m_bMixAudio");
    auto* device = Child<QComboBox>(dialog, "m_pAudioDevice");
    auto* volume = Child<QSlider>(dialog, "m_pVol");
    auto* sure = Child<QPushButton>(dialog, "m_pSure");
    auto* cancel = Child<QPushButton>(dialog, "m_pCancel");
    ASSERT_TRUE(mixOn && device && volume && sure && cancel);
    EXPECT_EQ(Child<QLabel>(dialog, "label")->text(), QStringLiteral("选择音频设备："));
    EXPECT_EQ(Child<QLabel>(dialog, "m_pVolLabel")->text(), QStringLiteral("音量："));
    QStringList rows;
    for (int i = 0; i < device->count(); ++i)
        rows << device->itemText(i);
    // The devices come first, in list order, then the other channel and the system sound. Channel
    // 0's own strip has no row of its own.
    EXPECT_EQ(rows, (QStringList{"麦克风 (USB)", "Line In", "通道2", "系统声音"}));
    EXPECT_FALSE(mixOn->isChecked());
    EXPECT_EQ(volume->value(), 100);

    volume->setValue(40);
    EXPECT_TRUE(spy.calls.isEmpty()) << "unchecked: the slider sends nothing";
    cancel->click();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(spy.calls.isEmpty());

    ASSERT_EQ(OpenMixDialog(), dialog) << "one dialog for the life of channel 0";
    mixOn->setChecked(true);
    device->setCurrentText(QStringLiteral("通道2"));
    // A slider signals just a change, so the new value must differ from the current one. 60 does,
    // whether the cancelled 40 was kept or put back to 100.
    volume->setValue(60);
    EXPECT_EQ(spy.calls, QStringList{"vol 60"}) << "checked: every move is sent at once";
    spy.calls.clear();
    sure->click();
    // Confirming sends the switch with the source first and the volume after it. Ticking the box
    // and choosing the source sent nothing by themselves, as the single entry before the clear
    // shows.
    EXPECT_EQ(spy.calls, (QStringList{"mix 1 通道2", "vol 60"}));
    EXPECT_FALSE(dialog->isVisible());
    // The manager takes the change over in its own time, so its mode is polled: 0 with the other
    // channel as the source, and -1 further down once mixing is off.
    ASSERT_TRUE(tstest::WaitUntil([&] { return manager->MixMode() == 0; }, tstest::kProcessWaitMs));

    // Reopened: the source confirmed last; closing by the title bar sends nothing.
    spy.calls.clear();
    OpenMixDialog();
    EXPECT_EQ(device->currentText(), QStringLiteral("通道2"));
    dialog->close();
    EXPECT_TRUE(spy.calls.isEmpty());

    // A device confirmed, then gone from the list: the first row on the next show.
    OpenMixDialog();
    mixOn->setChecked(false);
    device->setCurrentText(QStringLiteral("Line In"));
    sure->click();
    // Switching off sends no volume, in contrast to switching on.
    EXPECT_EQ(spy.calls, QStringList{"mix 0 Line In"});
    ASSERT_TRUE(tstest::WaitUntil([&] { return manager->MixMode() == -1; }, tstest::kProcessWaitMs));
    TsDShowDeviceDiscovery::GetInstance()->SetAudioDevicesForTest({{"麦克风 (USB)", "usb", -1, 50}});
    OpenMixDialog();
    // Line In was confirmed last but is missing from the new list. The list is filled again on the
    // show, and the selection falls to row 0 instead of staying empty.
    EXPECT_EQ(device->currentIndex(), 0);
    dialog->close();

    // Channel 0 closes: the next dialog starts fresh.
    mixOn->setChecked(true);
    bus->EmitCloseVideo(0);
    ASSERT_TRUE(tstest::WaitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the strip deletes it later
        return top->findChild<TSMixAudioSetWidget*>() == nullptr;
    }, tstest::kProcessWaitMs));
    // The old pointers to the check box, combo and slider died with the old dialog, so the
    // controls are looked up again in the new one. Its defaults are unchecked and 100, although
    // the old box was ticked before the close.
    TSMixAudioSetWidget* fresh = OpenMixDialog();
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(Child<QCheckBox>(fresh, "m_bMixAudio") && Child<QSlider>(fresh, "m_pVol"));
    EXPECT_FALSE(Child<QCheckBox>(fresh, "m_bMixAudio")->isChecked());
    EXPECT_EQ(Child<QSlider>(fresh, "m_pVol")->value(), 100);
    fresh->close();
}

TEST_F(MixPipDialogsTest, PictureInPictureLayoutsAreStoredAndReopened)
{
    struct Preset {
        const char* button;
        TSPipLayout stored;
    };
    // In the stored layout x runs from 0 at the left to 1 at the right and y from 0 at the bottom
    // to 1 at the top, so left top is 0, 1. Off stores zeros, including the size.
    const Preset presets[] = {
        {"m_pPipLeftTop", {true, 0, 1, 0.3f}},    {"m_pPipRightTop", {true, 1, 1, 0.3f}},
        {"m_pPipLeftBotton", {true, 0, 0, 0.3f}}, {"m_pPipRightBotton", {true, 1, 0, 0.3f}},
        {"m_pPipOff", {false, 0, 0, 0}},
    };
    RunPip([](TSPipDlg* dialog) {
        for (const char* name : {"m_pPipOff", "m_pPipLeftTop", "m_pPipRightTop", "m_pPipLeftBotton",
                                 "m_pPipRightBotton", "m_pSelfSet", "m_pAdvanceSet", "m_posSize", "m_posX", "m_posY"})
            EXPECT_NE(Child<QWidget>(dialog, name), nullptr) << name;
        EXPECT_EQ(Child<QLabel>(dialog, "label_3")->text(), QStringLiteral("大小比例："));
        EXPECT_EQ(Child<QLabel>(dialog, "label")->text(), QStringLiteral("X轴位置："));
        EXPECT_EQ(Child<QLabel>(dialog, "label_2")->text(), QStringLiteral("Y轴位置："));
    });
    // Stops before the presets are clicked, because a button that was not found would be used
    // there as a null pointer.
    ASSERT_FALSE(HasFailure()) << "a control is missing its name";
    for (const Preset& p : presets) {
        SCOPED_TRACE(p.button);
        RunPip([&](TSPipDlg* dialog) { Child<QPushButton>(dialog, p.button)->click(); });
        EXPECT_EQ(Stored().bOn, p.stored.bOn);
        EXPECT_EQ(Stored().x, p.stored.x);
        EXPECT_EQ(Stored().y, p.stored.y);
        EXPECT_EQ(Stored().size, p.stored.size);
        RunPip([&](TSPipDlg* dialog) {
            EXPECT_TRUE(Child<QPushButton>(dialog, p.button)->isChecked());
            EXPECT_TRUE(Child<QWidget>(dialog, "m_pAdvanceSet")->isHidden());
        });
    }

    // "自定义" alone leaves the store; the first move keeps the inset where the preset had it.
    RunPip([](TSPipDlg* dialog) { Child<QPushButton>(dialog, "m_pPipRightTop")->click(); });
    RunPip([](TSPipDlg* dialog) {
        Child<QPushButton>(dialog, "m_pSelfSet")->click();
        EXPECT_FALSE(Child<QWidget>(dialog, "m_pAdvanceSet")->isHidden());
        const TSPipLayout untouched = Stored();
        EXPECT_TRUE(untouched.bOn);
        EXPECT_EQ(untouched.x, 1.0f);
        // A single move writes the whole layout: x becomes 50 / 100 = 0.5, while y and size are
        // carried over from the preset. The preset's y of 1 comes back as 0.99, matching the 99
        // that the slider shows on reopening.
        Child<QSlider>(dialog, "m_posX")->setValue(50);
        const TSPipLayout moved = Stored();
        EXPECT_TRUE(moved.bOn);
        EXPECT_FLOAT_EQ(moved.x, 0.5f);
        EXPECT_FLOAT_EQ(moved.y, 0.99f);
        EXPECT_FLOAT_EQ(moved.size, 0.3f) << "size kept, not 0";
    });
    // With x at 0.5 the layout equals none of the presets, so the reopened dialog selects the
    // custom button and shows its sliders at the stored hundredths.
    RunPip([](TSPipDlg* dialog) {
        EXPECT_TRUE(Child<QPushButton>(dialog, "m_pSelfSet")->isChecked());
        EXPECT_FALSE(Child<QWidget>(dialog, "m_pAdvanceSet")->isHidden());
        EXPECT_EQ(Child<QSlider>(dialog, "m_posX")->value(), 50);
        EXPECT_EQ(Child<QSlider>(dialog, "m_posY")->value(), 99);
        EXPECT_EQ(Child<QSlider>(dialog, "m_posSize")->value(), 30);
    });
    // From off, custom starts at a visible size.
    RunPip([](TSPipDlg* dialog) {
        // Off has stored a size of 0. The move of the y slider must not carry that over, or the
        // inset would be switched on with nothing to see.
        Child<QPushButton>(dialog, "m_pPipOff")->click();
        Child<QPushButton>(dialog, "m_pSelfSet")->click();
        Child<QSlider>(dialog, "m_posY")->setValue(20);
    });
    EXPECT_TRUE(Stored().bOn);
    EXPECT_FLOAT_EQ(Stored().size, 0.3f);
    EXPECT_FLOAT_EQ(Stored().y, 0.2f);
}

TEST_F(MixPipDialogsTest, EachPresetPutsTheInsetAtItsCornerOfTheOutput)
{
    OpenFile(top, blue);
    OpenFile(bottom, red);
    ASSERT_TRUE(tstest::WaitUntil([&] { return manager->ChannelCount() == 2; }, tstest::kProcessWaitMs));
    struct Corner {
        const char* button;
        int probeX, probeY;  // thousandths from the left and the top
    };
    // These heights count from the top, the reverse of the stored y: left top is stored with y = 1
    // but probed at 100. With an inset size of 0.3, a probe a tenth in from both edges is meant to
    // hit the inset, and the centre lies outside it.
    const Corner corners[] = {
        {"m_pPipLeftTop", 100, 100}, {"m_pPipRightTop", 900, 100},
        {"m_pPipLeftBotton", 100, 900}, {"m_pPipRightBotton", 900, 900},
    };
    // The limits are loose because the colours pass through lossy H.264 encoding and a YUV
    // conversion, so they do not return as exact 255 and 0.
    auto isRed = [](const Bgra& p) { return p.r > 180 && p.b < 80; };
    auto isBlue = [](const Bgra& p) { return p.b > 180 && p.r < 80; };
    for (const Corner& c : corners) {
        SCOPED_TRACE(c.button);
        RunPip([&](TSPipDlg* dialog) { Child<QPushButton>(dialog, c.button)->click(); });
        Bgra probe, centre;
        // Aimed after the click, so that counting starts when the new layout has been stored.
        output.Aim(c.probeX, c.probeY);
        EXPECT_TRUE(tstest::WaitUntil([&] { return output.Latest(&probe, &centre) && isRed(probe) && isBlue(centre); }, tstest::kProcessWaitMs));
        // The opposite corner keeps channel 0's own picture.
        output.Aim(1000 - c.probeX, 1000 - c.probeY);
        // For left top this probes 900, 900. Blue there rules out a red picture that fills the
        // frame or an inset left over in the opposite corner.
        EXPECT_TRUE(tstest::WaitUntil([&] { return output.Latest(&probe, &centre) && isBlue(probe); }, tstest::kProcessWaitMs));
    }
}

}  // namespace
