// The floating live bar: window kind and placement, the silent live request, rates from the
// bus on any thread and their expiry, sliding, dragging, home.
#include "TestSupport.h"
#include "TsFloatBar.h"
#include "WidgetsFixture.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <thread>

namespace {

using namespace widgetstest;

// Tests the floating bar as a user and the bus see it: synthetic enter, leave and mouse events
// move it, and bus signals change its state and rates. Its vertical place is measured from the top
// of the primary screen, where -30 is tucked away and 0 fully out. Sliding runs on a real timer,
// so those tests wait for a position, while the expiry of rates is judged by a clock the test sets
// by hand. Each test gets a new bar, made after the bus was told that no broadcast runs.
class FloatBarTest : public OfflineWidgetsTest {
protected:
    void SetUp() override
    {
        OfflineWidgetsTest::SetUp();
        // The bus is shared between tests, so a broadcast begun earlier is ended before the bar is
        // made.
        bus->EmitStopLive();
        bar = std::make_unique<TsFloatBar>();
        screen = QGuiApplication::primaryScreen()->geometry();
    }
    void TearDown() override
    {
        bar.reset();
        OfflineWidgetsTest::TearDown();
    }
    QLabel* Label(const char* name) const { return Child<QLabel>(bar.get(), name); }
    void Send(QEvent::Type type)
    {
        QEvent event(type);
        QCoreApplication::sendEvent(bar.get(), &event);
    }
    void Mouse(QEvent::Type type, const QPoint& global)
    {
        // On a release the button is named as the cause but no longer counted among those held
        // down, as in real Qt events.
        QMouseEvent event(type, bar->mapFromGlobal(global), global, Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(bar.get(), &event);
    }
    // Relative to the screen's own top, so the numbers hold when the primary screen does not start
    // at y 0.
    int Top() const { return bar->y() - screen.y(); }

    std::unique_ptr<TsFloatBar> bar;
    QRect screen;
};

TEST_F(FloatBarTest, FramelessToolWindowOnTopAtTheTopCentreOfThePrimaryScreen)
{
    const Qt::WindowFlags flags = bar->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(bar->parent(), nullptr);
    EXPECT_EQ(bar->size(), QSize(430, 34));
    // A layout that needed more room than the fixed size would squeeze or cut its children.
    EXPECT_LE(bar->layout()->minimumSize().height(), 34) << "children must fit the bar";
    EXPECT_LE(bar->layout()->minimumSize().width(), 430);
    EXPECT_EQ(bar->x(), screen.x() + (screen.width() - 430) / 2);
    // 4 - 34 = -30: the bar is 34 px high and 30 of them are above the screen.
    EXPECT_EQ(Top(), 4 - 34) << "only the bottom 4 px show";
}

// Sends enter and leave events and waits for the bar to reach either end. The waits use bounds
// rather than exact values, as a timer step may land between two looks.
TEST_F(FloatBarTest, SlidesDownAndUpAndReversesMidway)
{
    bar->show();
    Send(QEvent::Enter);
    ASSERT_TRUE(tstest::WaitUntil([&] { return Top() >= -1; }, tstest::kProcessWaitMs)) << Top();
    Send(QEvent::Leave);
    ASSERT_TRUE(tstest::WaitUntil([&] { return Top() + 34 <= 4; }, tstest::kProcessWaitMs)) << Top();

    // Half-way down the leave turns it round from where it is.
    Send(QEvent::Enter);
    // From -30 to 0 the way is 30 px, so -16 is just short of half-way.
    ASSERT_TRUE(tstest::WaitUntil([&] { return Top() >= -16; }, tstest::kProcessWaitMs));
    Send(QEvent::Leave);
    const int turnedAt = Top();
    // Makes sure the bar was really still on its way; otherwise the turn would prove nothing.
    EXPECT_LT(turnedAt, -1) << "the leave came before the bottom was reached";
    ASSERT_TRUE(tstest::WaitUntil([&] { return Top() + 34 <= 4; }, tstest::kProcessWaitMs)) << Top();
    // One timer: once up it stays up.
    QTest::qWait(100);
    // The extra wait would show a second timer still pushing the bar past its resting place.
    EXPECT_EQ(Top() + 34, 4);
    EXPECT_EQ(bar->x(), screen.x() + (screen.width() - 430) / 2) << "x never changes";
}

// Dragging decides whether the bar slides at all: away from the top edge it must ignore enter and
// leave, and once dragged back to the edge it must follow them again.
TEST_F(FloatBarTest, DraggedIntoTheScreenStaysAndSlidesAgainBackAtTheEdge)
{
    bar->show();
    const QPoint grip = bar->pos() + QPoint(100, 30);
    Mouse(QEvent::MouseButtonPress, grip);
    // The top is at -30 to begin with, so the pointer goes 50 - (-30) = 80 px down and the bar's
    // top lands on 50.
    Mouse(QEvent::MouseMove, grip + QPoint(0, 50 - Top()));
    Mouse(QEvent::MouseButtonRelease, grip + QPoint(0, 50 - Top()));
    ASSERT_EQ(Top(), 50);
    Send(QEvent::Enter);
    // Long enough for a slide to show if one had started.
    QTest::qWait(150);
    EXPECT_EQ(Top(), 50);
    Send(QEvent::Leave);
    QTest::qWait(150);
    EXPECT_EQ(Top(), 50) << "a bar placed in the screen does not slide";

    // A press on a label reaches the bar as well.
    const QPoint onLabel = Label("m_pStatusText")->mapToGlobal(QPoint(2, 2));
    // The press goes to the label, not the bar. The moves after it can work only if the bar got to
    // know of the press and its position.
    QMouseEvent press(QEvent::MouseButtonPress, QPoint(2, 2), onLabel, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(Label("m_pStatusText"), &press);
    // 50 px up takes the top from 50 to 0, which counts as being at the edge again.
    Mouse(QEvent::MouseMove, onLabel - QPoint(0, 50));
    Mouse(QEvent::MouseButtonRelease, onLabel - QPoint(0, 50));
    EXPECT_EQ(Top(), 0);
    Send(QEvent::Leave);
    ASSERT_TRUE(tstest::WaitUntil([&] { return Top() + 34 <= 4; }, tstest::kProcessWaitMs)) << "back at the edge it slides";
}

// A click does something only with both a login and a joined course; it then begins or stops
// according to the live state. The row with a course and a broadcast but no login must do nothing.
TEST_F(FloatBarTest, LiveButtonActsSilentlyOnlyInACourse)
{
    struct Case {
        bool login, joined, live;
        int begin, stop;
    };
    const Case cases[] = {
        {false, false, false, 0, 0}, {true, false, false, 0, 0}, {false, true, true, 0, 0},
        {true, true, false, 1, 0},   {true, true, true, 0, 1},
    };
    QPushButton* live = Child<QPushButton>(bar.get(), "m_pLiveBtn");
    ASSERT_NE(live, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "login=" << c.login << " joined=" << c.joined << " live=" << c.live);
        // The live state is set before the spies exist, so these signals are not counted as the
        // click's.
        if (c.live)
            bus->EmitBeginLive();
        else
            bus->EmitStopLive();
        SetClassroomState(c.login, c.joined);
        QSignalSpy begin(bus, &TSEducationEventManger::SignalBeginLive);
        QSignalSpy stop(bus, &TSEducationEventManger::SignalStopLive);
        live->click();
        EXPECT_EQ(begin.count(), c.begin);
        EXPECT_EQ(stop.count(), c.stop);
        EXPECT_TRUE(boxes.isEmpty()) << "the bar shows no message";
    }
}

TEST_F(FloatBarTest, LiveStateShownFromTheBus)
{
    auto* icon = Label("m_pStatusIcon");
    auto* text = Label("m_pStatusText");
    ASSERT_TRUE(icon && text);
    const QImage liveOn = QPixmap(QStringLiteral(":/TSEducationClientEx/liveon")).toImage();
    const QImage liveOff = QPixmap(QStringLiteral(":/TSEducationClientEx/liveoff")).toImage();
    ASSERT_FALSE(liveOn.isNull());
    // If both pictures were alike, the icon checks below would pass whatever the bar showed.
    ASSERT_NE(liveOn, liveOff);

    EXPECT_EQ(text->text(), QStringLiteral("未直播..."));
    EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).toImage(), liveOff);
    bus->EmitBeginLive();
    EXPECT_EQ(text->text(), QStringLiteral("正在直播..."));
    EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).toImage(), liveOn);
    bus->EmitStopLive();
    EXPECT_EQ(text->text(), QStringLiteral("未直播..."));
    EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).toImage(), liveOff);
}

// One reported rate in bytes per second and the text both labels must show after it.
struct RateCase {
    long rate;
    const char* text;  // nullptr: unchanged
};
// The unit changes above 1000, not at it, and fractions are dropped: 1000 stays in bytes, 1001 /
// 1000 gives 1K, 1000999 gives 1000K and 1001000 gives 1M. M is the largest unit, so 5000000000
// reads 5000M. The -1 follows 999 and must leave 999B/s standing.
const RateCase kRates[] = {
    {999, "999B/s"},     {-1, nullptr},         {1000, "1000B/s"},      {1001, "1K/s"},
    {1000999, "1000K/s"}, {1001000, "1M/s"},    {5000000000L, "5000M/s"}, {0, "0B/s"},
};

// The same table raised on the GUI thread and on a thread of its own (as a stream source does).
TEST_F(FloatBarTest, RatesFromTheBusOnAnyThread)
{
    auto* upload = Label("m_pUploadRate");
    auto* download = Label("m_pDownloadRate");
    ASSERT_TRUE(upload && download);
    EXPECT_EQ(upload->text(), QStringLiteral("--"));
    EXPECT_EQ(download->text(), QStringLiteral("--"));
    for (bool otherThread : {false, true}) {
        for (const RateCase& c : kRates) {
            SCOPED_TRACE(testing::Message() << c.rate << (otherThread ? " other thread" : " GUI thread"));
            // Taken before the rate is raised, as the expected text for a rate that must change
            // nothing.
            const QString before = download->text();
            if (otherThread) {
                // The thread is joined first, so both rates have been raised by the time the
                // results are read.
                std::thread([&] {
                    bus->EmitUploadRate(c.rate);
                    bus->EmitDownloadRate(c.rate);
                }).join();
                // Labels may be changed on the GUI thread only, so reports from another thread
                // wait in its event queue until this call delivers them.
                QCoreApplication::processEvents();
            } else {
                bus->EmitUploadRate(c.rate);
                bus->EmitDownloadRate(c.rate);
            }
            const QString expected = c.text ? QString::fromLatin1(c.text) : before;
            EXPECT_EQ(upload->text(), expected);
            EXPECT_EQ(download->text(), expected);
        }
    }
}

// Upload and download age separately. The upload rate comes 2 s before the download rate, so one
// can expire while the other is still shown.
TEST_F(FloatBarTest, RateWithoutNewsForThreeSecondsReturnsToDashes)
{
    UseManualClock();
    auto* upload = Label("m_pUploadRate");
    auto* download = Label("m_pDownloadRate");
    bus->EmitUploadRate(2048);
    clock.now = clock.now + 2000;
    bus->EmitDownloadRate(4096);
    clock.now = clock.now + 999;
    // Real time for the bar's own check to run; the manual clock stands still meanwhile at an age
    // of 2000 + 999 = 2999 ms.
    QTest::qWait(700);
    EXPECT_EQ(upload->text(), QStringLiteral("2K/s")) << "2.999 s is still fresh";
    // The upload rate is now exactly 3000 ms old and expires, while the download rate is 1000 ms
    // old and stays.
    clock.now = clock.now + 1;
    ASSERT_TRUE(tstest::WaitUntil([&] { return upload->text() == QStringLiteral("--"); }, tstest::kProcessWaitMs));
    EXPECT_EQ(download->text(), QStringLiteral("4K/s"));
    // A negative rate is no news.
    bus->EmitDownloadRate(-1);
    // The download rate reaches 1000 + 2000 = 3000 ms. Had the negative report renewed it, it
    // would be 2000 ms old and still shown.
    clock.now = clock.now + 2000;
    ASSERT_TRUE(tstest::WaitUntil([&] { return download->text() == QStringLiteral("--"); }, tstest::kProcessWaitMs));
    bus->EmitUploadRate(1001000);
    // A rate that has expired comes back with the next report.
    EXPECT_EQ(upload->text(), QStringLiteral("1M/s"));
}

TEST_F(FloatBarTest, HomeButtonRaisesGoHome)
{
    QSignalSpy home(bar.get(), &TsFloatBar::goHome);
    QSignalSpy stop(bar.get(), &TsFloatBar::stopLive);
    Child<QPushButton>(bar.get(), "m_pHomeBtn")->click();
    EXPECT_EQ(home.count(), 1);
    // Going home is a request of its own and must not end the broadcast.
    EXPECT_EQ(stop.count(), 0);
}

}  // namespace
