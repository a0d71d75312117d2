// Channel strips and the channel column: numbering, exchange, play controls, the manager's
// reports and the invited guest's stream.
#include "OpenUrlWidget.h"
#include "TSAreaCaptureWidget.h"
#include "TSEducationEventManger.h"
#include "TSPlayerLayoutWidget.h"
#include "TSPlayerVolWidget.h"
#include "TSPlayerWidget.h"
#include "WidgetsFixture.h"

#include <QAction>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>

#include <memory>

namespace {

using namespace widgetstest;

// Exercises channel strips without a server or real dialogs: a test clicks a strip's buttons or
// calls its slots, and reads the outcome from the controls, from the strip's own signals or from
// the records it raises on the event bus. Fixtures build on one another, from a bare strip on
// channel index 1 to one with a recorder attached to the bus. Menus, file choices and dialogs are
// answered by hooks, which must be set before the click that needs them. The bus is shared, so
// every living strip hears a bus signal and has to decide by its index whether it is meant.
QString Title(TSPlayerWidget* strip)
{
    return Child<QLabel>(strip, "m_pTitleName")->text();
}

// Which of the channel-specific buttons a strip shows: "mix", or "exchange+pip".
QString ChannelButtons(TSPlayerWidget* strip)
{
    // isHidden is asked rather than isVisible because the strips are not shown here: a child of an
    // unshown window is not visible even when nobody hid it.
    QStringList shown;
    if (!Child<QPushButton>(strip, "m_pMixAudio")->isHidden())
        shown << QStringLiteral("mix");
    if (!Child<QPushButton>(strip, "m_pChangeVideo")->isHidden())
        shown << QStringLiteral("exchange");
    if (!Child<QPushButton>(strip, "m_pPIP")->isHidden())
        shown << QStringLiteral("pip");
    return shown.join(QLatin1Char('+'));
}

class ChannelColumnTest : public OfflineWidgetsTest {};

TEST_F(ChannelColumnTest, ExchangeSwapsAndRenumbersTheStrips)
{
    TSPlayerLayoutWidget column;
    ASSERT_EQ(column.Players().size(), 2);
    TSPlayerWidget* first = column.Players()[0];
    TSPlayerWidget* second = column.Players()[1];
    // Checks one order of the two strips from every side: grid position, Players(), index, title
    // and channel buttons. A swap that moved the widgets but forgot to renumber them would fail
    // here.
    auto check = [&](TSPlayerWidget* top, TSPlayerWidget* bottom) {
        auto* grid = qobject_cast<QGridLayout*>(column.layout());
        ASSERT_NE(grid, nullptr);
        EXPECT_EQ(grid->itemAtPosition(0, 0)->widget(), top);
        EXPECT_EQ(grid->itemAtPosition(1, 0)->widget(), bottom);
        EXPECT_EQ(column.Players(), (QList<TSPlayerWidget*>{top, bottom}));
        EXPECT_EQ(top->GetIndex(), 0);
        EXPECT_EQ(bottom->GetIndex(), 1);
        EXPECT_EQ(Title(top), QStringLiteral("通道1"));
        EXPECT_EQ(Title(bottom), QStringLiteral("通道2"));
        EXPECT_EQ(ChannelButtons(top), QStringLiteral("mix"));
        EXPECT_EQ(ChannelButtons(bottom), QStringLiteral("exchange+pip"));
    };
    check(first, second);

    // The exchange button of channel 1 goes through the bus, as the input side listens too.
    QSignalSpy exchange(TSEducationEventManger::GetInstance(), &TSEducationEventManger::SignalExchangeVideo);
    // The button belongs to the strip now at index 1; after the swap that strip is at the top and
    // its exchange button is hidden.
    Child<QPushButton>(second, "m_pChangeVideo")->click();
    EXPECT_EQ(exchange.count(), 1);
    check(second, first);

    // Raising the signal without a button has the same effect, and a second exchange restores the
    // first order.
    TSEducationEventManger::GetInstance()->EmitExchangeVideo();
    check(first, second);
}

// Gives a test one strip with channel index 1 and shortcuts to three of its controls. The strip
// owns the controls, so the raw pointers are good only while the strip lives.
class StripTest : public OfflineWidgetsTest {
protected:
    void SetUp() override
    {
        OfflineWidgetsTest::SetUp();
        strip = std::make_unique<TSPlayerWidget>(1);
        play = Child<QPushButton>(strip.get(), "m_pPlay");
        slider = Child<QSlider>(strip.get(), "m_pTestSlider");
        time = Child<QLabel>(strip.get(), "m_pstTime");
        ASSERT_TRUE(play && slider && time);
    }
    void TearDown() override
    {
        // Teardown runs in the reverse order of SetUp: the strip goes while the base fixture is
        // still in place.
        strip.reset();
        OfflineWidgetsTest::TearDown();
    }
    std::unique_ptr<TSPlayerWidget> strip;
    QPushButton* play = nullptr;
    QSlider* slider = nullptr;
    QLabel* time = nullptr;
};

// Feeds the strip time reports in milliseconds and checks label and slider. A report counts when
// its index matches the strip's and the play button is checked.
TEST_F(StripTest, PlayerTimeShownOnlyForItsChannelWhilePlaying)
{
    struct Case {
        int index;
        bool playing;
        qlonglong pos, total;
        const char* text;  // expected label
        int sliderValue;   // expected slider
    };
    const char* const untouched = "untouched";
    // The slider is a percentage and fractions are dropped. 65000 of 130000 ms gives 50. 3725999
    // ms is 3725 whole seconds, so 01:02:05, and 3725999 * 100 / 7452000 is just under 50, so 49.
    // A total of 0 allows no percentage, so the label changes but the slider does not.
    const Case cases[] = {
        {1, true, 65000, 130000, "00:01:05/00:02:10", 50},
        {1, true, 3725999, 7452000, "01:02:05/02:04:12", 49},
        {1, true, 5000, 0, "00:00:05/00:00:00", 20},  // unknown total: slider stays
        {0, true, 1000, 2000, untouched, 20},          // the other channel's time
        {1, false, 1000, 2000, untouched, 20},         // not playing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << " " << c.pos << "/" << c.total);
        // Known starting values make an ignored report visible: both controls must still hold them
        // afterwards.
        slider->setValue(20);
        time->setText(QString::fromLatin1(untouched));
        play->setChecked(c.playing);
        strip->slotPlayerTime(c.pos, c.total, c.index);
        EXPECT_EQ(time->text(), QString::fromLatin1(c.text));
        EXPECT_EQ(slider->value(), c.sliderValue);
    }
}

TEST_F(StripTest, PlayPauseAndSeekSignals)
{
    QStringList events;
    // The second argument means pause, so "play 1 0" is a resume on channel 1 and "play 1 1" a
    // pause.
    QObject::connect(strip.get(), &TSPlayerWidget::SignalPlay, [&](int i, bool pause) {
        events << QStringLiteral("play %1 %2").arg(i).arg(pause);
    });
    QObject::connect(strip.get(), &TSPlayerWidget::SignalFileSeek, [&](int i, int v) {
        events << QStringLiteral("seek %1 %2").arg(i).arg(v);
    });
    QObject::connect(strip.get(), &TSPlayerWidget::SignalMonitorAudio, [&](int i, bool on) {
        events << QStringLiteral("monitor %1 %2").arg(i).arg(on);
    });

    play->click();  // now checked: resume
    play->click();  // unchecked: pause
    // Pressing the seek slider pauses even though the second click has paused already, which is
    // why two "play 1 1" follow each other below.
    strip->slotSeekPressed();
    EXPECT_FALSE(play->isChecked());
    // Moving the slider raises no seek by itself; the release sends the final value.
    slider->setValue(40);
    strip->slotSeekReleased();
    EXPECT_TRUE(play->isChecked());
    Child<QPushButton>(strip.get(), "m_pMonitorAudio")->click();

    // On release the resume comes before the seek. The order is part of what is checked, as all
    // three signals append to one list.
    EXPECT_EQ(events, (QStringList{"play 1 0", "play 1 1", "play 1 1", "play 1 0", "seek 1 40", "monitor 1 1"}));
}

// Brings the strip into a state that differs from its defaults in every checked control, then
// reports a close for the other channel and for its own. The first must change nothing, the second
// must reset everything.
TEST_F(StripTest, CloseReportResetsOnlyItsOwnChannel)
{
    auto* volumeSlider = Child<QSlider>(strip->VolumePopup(), "m_pVol");
    volumeSlider->setValue(40);
    // The spy starts after the slider was set to 40, so that change is not counted.
    QSignalSpy volume(strip.get(), &TSPlayerWidget::SignalVolChanged);
    play->setChecked(true);
    Child<QPushButton>(strip.get(), "m_pMonitorAudio")->setChecked(true);
    // Puts the slider at 65000 * 100 / 130000 = 50, a value the reset to 0 can be told from.
    strip->ShowPlayTime(65000, 130000);

    strip->slotCloseVideoSucess(0);
    EXPECT_TRUE(play->isChecked());
    EXPECT_EQ(slider->value(), 50);
    EXPECT_EQ(volume.count(), 0);

    strip->slotCloseVideoSucess(1);
    EXPECT_FALSE(play->isChecked());
    EXPECT_FALSE(Child<QPushButton>(strip.get(), "m_pMonitorAudio")->isChecked());
    EXPECT_EQ(time->text(), QStringLiteral("00:00:00/00:00:00"));
    EXPECT_EQ(slider->value(), 0);
    // The volume goes back from 40 to 100 and is announced once, with channel 1 and value 100, so
    // listeners learn of the reset too.
    ASSERT_EQ(volume.count(), 1);
    EXPECT_EQ(volume[0][0].toInt(), 1);
    EXPECT_EQ(volume[0][1].toInt(), 100);
    EXPECT_EQ(volumeSlider->value(), 100);
}

// Records what the strips raise on the bus.
struct BusRecorder {
    // The context object is the receiver of both connections, so they end when the recorder is
    // destroyed and the lambdas cannot run on a dead recorder. Signals raised on the same thread
    // are recorded before the emitting call returns, which lets tests look at the lists straight
    // away.
    explicit BusRecorder(TSEducationEventManger* bus)
    {
        QObject::connect(bus, &TSEducationEventManger::SignalOpenVideo, &context,
                         [this](struOpenVideo r) { opened.append(r); });
        QObject::connect(bus, &TSEducationEventManger::SignalCloseVideo, &context, [this](int i) { closed.append(i); });
    }
    QObject context;
    QList<struOpenVideo> opened;
    QList<int> closed;
};

// Every field the strip does not set keeps its default.
void ExpectRecord(const struOpenVideo& r, int index, int type, const QString& path, TSPlayerWidget* strip)
{
    EXPECT_EQ(r.iIndex, index);
    EXPECT_EQ(r.strPath, path);
    EXPECT_EQ(r.iType, type);
    // The record carries two widgets: pWidget is the inner area for the picture, pOwner further
    // down is the strip itself.
    EXPECT_EQ(r.pWidget, strip->previewHost());
    EXPECT_EQ(r.pWidget->objectName(), QStringLiteral("m_pstPlayWidget"));
    EXPECT_EQ(r.iMonitorIndex, 0);
    EXPECT_TRUE(r.rect.isNull());
    // isNull holds for an empty rectangle at any position; this also pins the corners that a
    // default QRect has.
    EXPECT_EQ(r.rect, QRect(QPoint(0, 0), QPoint(-1, -1)));
    EXPECT_EQ(r.iHwnd, 0);
    EXPECT_EQ(r.iAudioIndex, 0);
    EXPECT_EQ(r.iVideoIndex, 0);
    EXPECT_TRUE(r.strVideoName.isEmpty());
    EXPECT_TRUE(r.strAudioName.isEmpty());
    EXPECT_EQ(r.pOwner, strip);
    EXPECT_FALSE(r.bDeinterlace);
    EXPECT_FALSE(r.bEraseTopLine);
    EXPECT_TRUE(r.strResolution.isEmpty());
    EXPECT_TRUE(r.strDisplayMode.isEmpty());
}

// Picks the menu entry with that text (submenus included).
QAction* Entry(QMenu* menu, const QString& text)
{
    // Searches depth first and compares an entry's own text before its submenu. If nothing matches
    // the result is null, which the menu hook hands on as no choice.
    for (QAction* action : menu->actions()) {
        if (action->text() == text)
            return action;
        if (action->menu())
            if (QAction* inner = Entry(action->menu(), text))
                return inner;
    }
    return nullptr;
}

// Adds a bus recorder and a scripted menu to the strip, so a test can pick a load entry by its
// text and look at the record that follows.
class StripOpenTest : public StripTest {
protected:
    void SetUp() override
    {
        StripTest::SetUp();
        recorder = std::make_unique<BusRecorder>(bus);
    }
    // Opens the load menu and picks the entry; records the menu's top-level texts.
    void Pick(const QString& text)
    {
        // The text is captured by value because the hook stays installed after Pick has returned.
        TsModalDialog::SetMenuHook([this, text](QMenu* menu) {
            menuTexts.clear();
            for (QAction* action : menu->actions())
                menuTexts << action->text();
            return Entry(menu, text);
        });
        // The click opens the menu, and the hook's answer is handled within it, so the outcome can
        // be checked as soon as Pick returns.
        Child<QPushButton>(strip.get(), "m_pOpenfileBTN")->click();
    }
    std::unique_ptr<BusRecorder> recorder;
    QStringList menuTexts;
};

TEST_F(StripOpenTest, FileAndTypedAddressRaiseTheirRecords)
{
    QStringList titles;
    TsFileDialog::SetTestHook([&](QWidget* parent, const QString& title) {
        // The file dialog is opened without a parent widget.
        EXPECT_EQ(parent, nullptr);
        titles << title;
        return QStringLiteral("/tmp/课件 A&B.mp4");
    });
    Pick(QStringLiteral("打开视频文件"));
    EXPECT_EQ(menuTexts, (QStringList{"接入设备", "桌面共享", "打开视频文件", "打开图片", "网络流输入", "重载", "清空"}))
        << "no stream list yet, so no submenu";
    EXPECT_EQ(titles, QStringList{QStringLiteral("打开音视频文件")});
    ASSERT_EQ(recorder->opened.size(), 1);
    ExpectRecord(recorder->opened[0], 1, 1, QStringLiteral("/tmp/课件 A&B.mp4"), strip.get());
    EXPECT_TRUE(play->isChecked());

    TsModalDialog::SetDialogHook([](QDialog* dialog) {
        auto* url = qobject_cast<OpenUrlWidget*>(dialog);
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and this
        // lambda must return the dialog's result.
        EXPECT_NE(url, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("输入网络地址"));
        // The spaces in front and the line break at the end must be gone from the record's path.
        Child<QLineEdit>(dialog, "m_pUrlEdit")->setText(QStringLiteral("  rtmp://127.0.0.1/live/x\n"));
        Child<QPushButton>(dialog, "m_bSure")->click();
        return dialog->result();
    });
    // Opening the file left the button checked; unchecking it shows that the address checks it by
    // itself.
    play->setChecked(false);
    Pick(QStringLiteral("网络流输入"));
    ASSERT_EQ(recorder->opened.size(), 2);
    ExpectRecord(recorder->opened[1], 1, 3, QStringLiteral("rtmp://127.0.0.1/live/x"), strip.get());
    EXPECT_TRUE(play->isChecked());
    EXPECT_TRUE(boxes.isEmpty());
}

// Walks through the entries that ask for something, with each question cancelled, and expects no
// message, no record and an untouched play button. It ends with one accepted choice, to show that
// the same path does raise a record when confirmed.
TEST_F(StripOpenTest, CancelledChoicesRaiseNothing)
{
    TsFileDialog::SetTestHook([](QWidget*, const QString&) { return QString(); });
    TsModalDialog::SetDialogHook([](QDialog* dialog) {
        dialog->reject();
        return int(QDialog::Rejected);
    });
    struct Case {
        const char* entry;
        QStringList boxes;
    } const cases[] = {
        {"打开视频文件", {}},       // file dialog cancelled
        {"网络流输入", {}},         // address dialog cancelled
        {"桌面共享", {}},           // desktop dialog cancelled
        {"打开图片", {}},           // file dialog cancelled
        {"接入设备", {}},           // device dialog cancelled
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        boxes.clear();
        Pick(QString::fromUtf8(c.entry));
        EXPECT_EQ(boxes, c.boxes);
    }
    // The mixing dialog shows without blocking; the picture-in-picture dialog runs modally.
    TSPlayerWidget mainStrip(0);
    boxes.clear();
    // The mixing button is clicked on a strip of index 0 and the picture-in-picture button on the
    // one of index 1, as those are the strips that show them.
    Child<QPushButton>(&mainStrip, "m_pMixAudio")->click();
    Child<QPushButton>(strip.get(), "m_pPIP")->click();
    EXPECT_TRUE(boxes.isEmpty());

    EXPECT_TRUE(recorder->opened.isEmpty());
    EXPECT_FALSE(play->isChecked());
    // Nothing stored: a reload raises nothing.
    Pick(QStringLiteral("重载"));
    EXPECT_TRUE(recorder->opened.isEmpty());

    // A desktop choice accepted opens the screen area.
    TsModalDialog::SetDialogHook([](QDialog* dialog) {
        // The dialog hook now presses the real buttons, area first and then share, so the dialog
        // closes through its own code.
        Child<QAbstractButton>(dialog, "m_pAreaCapture")->click();
        Child<QPushButton>(dialog, "m_pShare")->click();
        return dialog->result();
    });
    Pick(QStringLiteral("桌面共享"));
    EXPECT_TRUE(boxes.isEmpty());
    ASSERT_EQ(recorder->opened.size(), 1);
    // Type 7 stands for the screen area here, as 1 does for a file and 3 for a network address in
    // the other tests.
    EXPECT_EQ(recorder->opened[0].iType, 7);
}

// The strip remembers the record it raised last and raises it again on reload. The index must be
// taken from the strip at that moment: the file was opened on channel 0, and after the exchange
// the same path has to go to channel 1.
TEST_F(StripOpenTest, ReloadAfterAnExchangeGoesToTheStripsNewChannel)
{
    TSPlayerLayoutWidget column;
    TSPlayerWidget* upper = column.Players()[0];
    TsFileDialog::SetTestHook([](QWidget*, const QString&) { return QStringLiteral("/tmp/a.mp4"); });
    TsModalDialog::SetMenuHook([](QMenu* menu) { return Entry(menu, QStringLiteral("打开视频文件")); });
    Child<QPushButton>(upper, "m_pOpenfileBTN")->click();
    ASSERT_EQ(recorder->opened.size(), 1);
    EXPECT_EQ(recorder->opened[0].iIndex, 0);

    bus->EmitExchangeVideo();
    // Fatal, because the reload below proves nothing unless the strip has really moved.
    ASSERT_EQ(upper->GetIndex(), 1);
    upper->slotRefresh();
    ASSERT_EQ(recorder->opened.size(), 2);
    EXPECT_EQ(recorder->opened[1].iIndex, 1);
    EXPECT_EQ(recorder->opened[1].strPath, QStringLiteral("/tmp/a.mp4"));

    // "清空" closes the strip's channel and forgets the record.
    upper->slotClear();
    EXPECT_EQ(recorder->closed, QList<int>{1});
    // The count stays at 2, so the clear dropped the stored record as well as closing the channel.
    upper->slotRefresh();
    EXPECT_EQ(recorder->opened.size(), 2);
}

// Follows an invited guest through withdrawal, replacement and clearing. The strip has to remember
// whose stream it shows, because a withdrawal may close the channel only while that guest is still
// on it.
TEST_F(StripOpenTest, GuestOpensOnChannelOneAndClosesOnlyWhileShown)
{
    TSPlayerWidget mainStrip(0);
    bus->EmitUndoInvite(7);
    EXPECT_TRUE(recorder->closed.isEmpty()) << "no guest yet";

    bus->EmitJiabinLiveStart(7, QStringLiteral("http://127.0.0.1/live/7.flv"));
    ASSERT_EQ(recorder->opened.size(), 1) << "only the channel-1 strip opens the guest";
    ExpectRecord(recorder->opened[0], 1, 3, QStringLiteral("http://127.0.0.1/live/7.flv"), strip.get());
    EXPECT_FALSE(play->isChecked()) << "the guest leaves the play button alone";

    // The id is compared: guest 7 is shown, so a withdrawal of 8 leaves the channel open.
    bus->EmitUndoInvite(8);
    EXPECT_TRUE(recorder->closed.isEmpty()) << "another student's withdrawal";
    bus->EmitUndoInvite(7);
    EXPECT_EQ(recorder->closed, QList<int>{1});

    // Replaced by a file: a late withdrawal must not close the file.
    bus->EmitJiabinLiveStart(7, QStringLiteral("http://127.0.0.1/live/7.flv"));
    TsFileDialog::SetTestHook([](QWidget*, const QString&) { return QStringLiteral("/tmp/b.mp4"); });
    // Called directly, without the menu; the file takes the guest's place and the strip forgets id
    // 7.
    strip->slotOpenFile();
    bus->EmitUndoInvite(7);
    EXPECT_EQ(recorder->closed, QList<int>{1});

    // Cleared: nothing to withdraw either.
    bus->EmitJiabinLiveStart(7, QStringLiteral("http://127.0.0.1/live/7.flv"));
    strip->slotClear();
    bus->EmitUndoInvite(7);
    // The second 1 comes from slotClear; the withdrawal after it adds nothing.
    EXPECT_EQ(recorder->closed, (QList<int>{1, 1}));
}

// Sends show and close signals for both indices to a strip of index 1 and watches the frame. Calls
// for index 0 must have no effect in either state.
TEST_F(StripTest, AreaFrameFollowsTheManagersSignalsForItsIndex)
{
    TSAreaCaptureWidget* frame = strip->AreaFrame();
    ASSERT_NE(frame, nullptr);
    // No parent makes the frame a window of its own, not a part of the strip.
    EXPECT_EQ(frame->parent(), nullptr);
    EXPECT_FALSE(frame->isVisible());
    strip->slotShowAreaRect(0);
    EXPECT_FALSE(frame->isVisible());
    strip->slotShowAreaRect(1);
    EXPECT_TRUE(frame->isVisible());
    strip->slotCloseAreaRect(0);
    EXPECT_TRUE(frame->isVisible());
    strip->slotCloseAreaRect(1);
    EXPECT_FALSE(frame->isVisible());
    strip->slotShowAreaRect(1);
    strip->slotCloseVideoSucess(1);
    EXPECT_FALSE(frame->isVisible()) << "the reset hides it too";
    // Renumbering the strip must reach the frame too, or the two would disagree after an exchange.
    strip->SetIndex(0);
    EXPECT_EQ(frame->GetIndex(), 0);
}

TEST_F(StripTest, VolumePopupEmitsWithTheCurrentIndexAndClosesOnLeave)
{
    TSPlayerVolWidget* popup = strip->VolumePopup();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->size(), QSize(36, 112));
    auto* slider = Child<QSlider>(popup, "m_pVol");
    EXPECT_EQ(slider->value(), 100);
    QSignalSpy volume(strip.get(), &TSPlayerWidget::SignalVolChanged);
    Child<QPushButton>(strip.get(), "m_pVol")->click();
    EXPECT_TRUE(popup->isVisible());
    // QRect's bottom is top + height - 1, so one pixel is added to get the real lower edge: a
    // popup of height 112 at y 0 has bottom 111 and ends at 112. That edge sits at the pointer.
    EXPECT_EQ(popup->geometry().bottomLeft() + QPoint(0, 1), QCursor::pos());
    slider->setValue(30);
    // The index is read when the slider moves, not when the popup was made: 30 goes out for
    // channel 1 and 60 for channel 0.
    strip->SetIndex(0);
    slider->setValue(60);
    ASSERT_EQ(volume.count(), 2);
    EXPECT_EQ(volume[0], (QList<QVariant>{1, 30}));
    EXPECT_EQ(volume[1], (QList<QVariant>{0, 60}));
    // A made-up leave event stands in for the pointer moving off the popup.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(popup, &leave);
    EXPECT_FALSE(popup->isVisible());
}

}  // namespace
