// Channel strips and the channel column: numbering, exchange, play controls, the manager's
// reports and the invited guest's stream.
#include "TSEducationEventManger.h"
#include "TSPlayerLayoutWidget.h"
#include "TSPlayerWidget.h"
#include "WidgetsShellFixture.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>

#include <memory>

namespace {

// The parent must not be null. An unknown object name gives null, which most callers here use
// without a check.
template <class T> T* Child(QWidget* w, const char* name)
{
    return w->findChild<T*>(QString::fromLatin1(name));
}

QString Title(TSPlayerWidget* strip)
{
    return Child<QLabel>(strip, "m_pTitleName")->text();
}

// Which of the channel-specific buttons a strip shows: "mix", or "exchange+pip".
QString ChannelButtons(TSPlayerWidget* strip)
{
    // isHidden() reads the button's own flag. isVisible() would be false for every button, because
    // the column under test is never shown.
    QStringList shown;
    if (!Child<QPushButton>(strip, "m_pMixAudio")->isHidden())
        shown << QStringLiteral("mix");
    if (!Child<QPushButton>(strip, "m_pChangeVideo")->isHidden())
        shown << QStringLiteral("exchange");
    if (!Child<QPushButton>(strip, "m_pPIP")->isHidden())
        shown << QStringLiteral("pip");
    // The order is fixed by the checks above, so the result can be compared as one string; no
    // visible button gives an empty string.
    return shown.join(QLatin1Char('+'));
}

class ChannelColumnTest : public WidgetsShellTest {};

TEST_F(ChannelColumnTest, ExchangeSwapsAndRenumbersTheStrips)
{
    TSPlayerLayoutWidget column;
    ASSERT_EQ(column.Players().size(), 2);
    // These pointers keep naming the same two widgets while their positions change, which lets the
    // test tell a real move from a mere change of captions.
    TSPlayerWidget* first = column.Players()[0];
    TSPlayerWidget* second = column.Players()[1];
    // Position, list order, index, title and buttons must agree after each exchange. The index
    // counts from 0 and the title from 1, so index 0 reads 通道1.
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
    // The strip at index 1 is the one that offers the exchange. After the click it is on top, so
    // it must now show the mix button instead.
    Child<QPushButton>(second, "m_pChangeVideo")->click();
    EXPECT_EQ(exchange.count(), 1);
    check(second, first);

    // Raised without any click, the signal alone swaps the strips, and a second swap restores the
    // first arrangement.
    TSEducationEventManger::GetInstance()->EmitExchangeVideo();
    check(first, second);
}

// A single strip for channel index 1, so reports for index 0 serve as the ones it must ignore.
class StripTest : public WidgetsShellTest {
protected:
    void SetUp() override
    {
        WidgetsShellTest::SetUp();
        strip = std::make_unique<TSPlayerWidget>(1);
        play = Child<QPushButton>(strip.get(), "m_pPlay");
        slider = Child<QSlider>(strip.get(), "m_pTestSlider");
        time = Child<QLabel>(strip.get(), "m_pstTime");
        // Finds a renamed control before any test uses these pointers.
        ASSERT_TRUE(play && slider && time);
    }
    void TearDown() override
    {
        strip.reset();
        WidgetsShellTest::TearDown();
    }
    std::unique_ptr<TSPlayerWidget> strip;
    QPushButton* play = nullptr;
    QSlider* slider = nullptr;
    QLabel* time = nullptr;
};

TEST_F(StripTest, PlayerTimeShownOnlyForItsChannelWhilePlaying)
{
    struct Case {
        int index;
        bool playing;
        qlonglong pos, total;
        const char* text;  // expected label
        int sliderValue;   // expected slider
    };
    // A text the strip would not produce itself, so any write to the label is noticed.
    const char* const untouched = "untouched";
    // The slider shows whole percent, rounded down: 65000 of 130000 gives 50, while 3725999 of
    // 7452000 is 49.99 and gives 49. Times drop the part below a second, so 3725999 ms is 3725 s,
    // or 01:02:05. With a total of 0 there is no percentage to compute.
    const Case cases[] = {
        {1, true, 65000, 130000, "00:01:05/00:02:10", 50},
        {1, true, 3725999, 7452000, "01:02:05/02:04:12", 49},
        {1, true, 5000, 0, "00:00:05/00:00:00", 20},  // unknown total: slider stays
        {0, true, 1000, 2000, untouched, 20},          // the other channel's time
        {1, false, 1000, 2000, untouched, 20},         // not playing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << " " << c.pos << "/" << c.total);
        // Slider, label and play state are reset for each case, so a value left by the previous
        // one cannot pass as a result.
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
    // One list for all three signals keeps their relative order, which separate spies would lose.
    // The flags are written as 0 or 1, and for play a 1 means pause.
    QStringList events;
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
    // Pressing the slider pauses again even though the strip is already paused, which accounts for
    // the second "play 1 1" in the expected list.
    strip->slotSeekPressed();
    EXPECT_FALSE(play->isChecked());
    // Moving the slider from code raises no seek; only the release sends the final position.
    slider->setValue(40);
    strip->slotSeekReleased();
    EXPECT_TRUE(play->isChecked());
    Child<QPushButton>(strip.get(), "m_pMonitorAudio")->click();

    // The release resumes first and seeks second, so "play 1 0" comes before "seek 1 40".
    EXPECT_EQ(events, (QStringList{"play 1 0", "play 1 1", "play 1 1", "play 1 0", "seek 1 40", "monitor 1 1"}));
}

TEST_F(StripTest, CloseReportResetsOnlyItsOwnChannel)
{
    QSignalSpy volume(strip.get(), &TSPlayerWidget::SignalVolChanged);
    play->setChecked(true);
    Child<QPushButton>(strip.get(), "m_pMonitorAudio")->setChecked(true);
    // 65000 of 130000 puts the slider at 50, a value the reset must visibly change.
    strip->ShowPlayTime(65000, 130000);

    // The strip has index 1, so a close report for index 0 must leave the play state, slider and
    // volume as they are.
    strip->slotCloseVideoSucess(0);
    EXPECT_TRUE(play->isChecked());
    EXPECT_EQ(slider->value(), 50);
    EXPECT_EQ(volume.count(), 0);

    strip->slotCloseVideoSucess(1);
    EXPECT_FALSE(play->isChecked());
    EXPECT_FALSE(Child<QPushButton>(strip.get(), "m_pMonitorAudio")->isChecked());
    EXPECT_EQ(time->text(), QStringLiteral("00:00:00/00:00:00"));
    EXPECT_EQ(slider->value(), 0);
    // The reset also announces its volume, exactly once, as channel 1 at 100.
    ASSERT_EQ(volume.count(), 1);
    EXPECT_EQ(volume[0][0].toInt(), 1);
    EXPECT_EQ(volume[0][1].toInt(), 100);
}

TEST_F(StripTest, InvitedGuestStreamOpensOnChannelOneAndClosesOnWithdrawal)
{
    TSEducationEventManger* bus = TSEducationEventManger::GetInstance();
    // A second listener on the same bus. If it reacted to the guest too, two open requests would
    // be recorded instead of one.
    TSPlayerWidget mainStrip(0);
    QList<struOpenVideo> opened;
    QList<int> closed;
    // Serves as the context of both connections. The bus outlives this test, and destroying the
    // receiver disconnects the lambdas before the two lists they write to are gone.
    QObject receiver;
    QObject::connect(bus, &TSEducationEventManger::SignalOpenVideo, &receiver,
                     [&](struOpenVideo r) { opened.append(r); });
    QObject::connect(bus, &TSEducationEventManger::SignalCloseVideo, &receiver, [&](int i) { closed.append(i); });

    bus->EmitUndoInvite(7);
    EXPECT_TRUE(closed.isEmpty()) << "no guest yet";

    bus->EmitJiabinLiveStart(7, QStringLiteral("http://127.0.0.1/live/7.flv"));
    ASSERT_EQ(opened.size(), 1) << "only the channel-1 strip opens the guest";
    EXPECT_EQ(opened[0].iIndex, 1);
    EXPECT_EQ(opened[0].iType, 3);
    EXPECT_EQ(opened[0].strPath, QStringLiteral("http://127.0.0.1/live/7.flv"));
    // The owner is what shows which strip asked, since both strips heard the same signal.
    EXPECT_EQ(opened[0].pOwner, strip.get());
    EXPECT_EQ(opened[0].pWidget, strip->previewHost());
    EXPECT_EQ(strip->previewHost()->size(), QSize(320, 180));

    // The strip compares the student id with its current guest, so 8 does not close the stream of
    // 7.
    bus->EmitUndoInvite(8);
    EXPECT_TRUE(closed.isEmpty()) << "another student's withdrawal";
    bus->EmitUndoInvite(7);
    EXPECT_EQ(closed, QList<int>{1});

    // Reload raises the stored record again; after clearing there is nothing to reload.
    strip->slotRefresh();
    // Withdrawing the guest closed the stream but kept the stored record, so the reload opens the
    // same path again.
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[1].strPath, opened[0].strPath);
    EXPECT_TRUE(play->isChecked());
    strip->slotClear();
    // Clearing sends a second close for channel 1 and also forgets the record, which is why the
    // next reload leaves the count at 2.
    EXPECT_EQ(closed, (QList<int>{1, 1}));
    strip->slotRefresh();
    EXPECT_EQ(opened.size(), 2);
}

}  // namespace
