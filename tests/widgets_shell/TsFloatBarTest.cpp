// The floating live bar: window kind and placement, the silent live request, rates, home.
#include "TSEducationEventManger.h"
#include "TestSupport.h"
#include "TsFloatBar.h"
#include "WidgetsShellFixture.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>

#include <memory>

namespace {

// Drives a TsFloatBar from two sides: mouse events and button clicks go straight to the widget,
// while live state and transfer rates reach it through the shared event bus. Each test gets a
// fresh bar, built after the bus has been told to stop any live, and reads the result from
// geometry, from child widgets found by object name, or from signal spies. The base fixture
// supplies the login and course flags and collects message boxes.
class FloatBarTest : public WidgetsShellTest {
protected:
    void SetUp() override
    {
        WidgetsShellTest::SetUp();
        bus = TSEducationEventManger::GetInstance();
        ASSERT_NE(bus, nullptr);
        // The bus is not owned by the fixture, so a stop is sent before the bar exists; a live
        // begun in an earlier test could otherwise show up here.
        bus->EmitStopLive();
        bar = std::make_unique<TsFloatBar>();
    }
    void TearDown() override
    {
        // The bar goes first, while the base fixture's message box hook is still in place.
        bar.reset();
        WidgetsShellTest::TearDown();
    }
    template <class T> T* Child(const char* name) const { return bar->findChild<T*>(QString::fromLatin1(name)); }

    TSEducationEventManger* bus = nullptr;
    std::unique_ptr<TsFloatBar> bar;
};

TEST_F(FloatBarTest, FramelessToolWindowOnTopAtTheTopCentreOfThePrimaryScreen)
{
    const Qt::WindowFlags flags = bar->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(bar->parent(), nullptr);
    EXPECT_EQ(bar->size(), QSize(430, 34));
    EXPECT_LE(bar->layout()->minimumSize().height(), 34) << "children must fit the bar";
    EXPECT_LE(bar->layout()->minimumSize().width(), 430);

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // A screen at the origin and 1920 px wide gives x = (1920 - 430) / 2 = 745 and y = 4 - 34 =
    // -30.
    EXPECT_EQ(bar->x(), screen.x() + (screen.width() - 430) / 2);
    EXPECT_EQ(bar->y(), screen.y() + 4 - 34) << "only the bottom 4 px show";
}

TEST_F(FloatBarTest, SlidesDownOnEnterAndBackUpOnLeave)
{
    bar->show();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(bar.get(), &enter);
    // One pixel short of fully down is accepted, and the slide may take up to 3000 ms.
    EXPECT_TRUE(tstest::WaitUntil([&] { return bar->y() - screen.y() >= -1; }, 3000)) << bar->y();
    // Leaving half-way down would reverse; leaving when shown slides back up.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(bar.get(), &leave);
    // With a height of 34 this holds once y is 30 px or more above the screen's top edge.
    EXPECT_TRUE(tstest::WaitUntil([&] { return bar->y() - screen.y() + bar->height() <= 4; }, 3000)) << bar->y();
    EXPECT_EQ(bar->x(), screen.x() + (screen.width() - 430) / 2) << "x never changes";
}

TEST_F(FloatBarTest, LiveButtonActsSilentlyOnlyInACourse)
{
    // begin and stop are the signal counts expected from one click: both flags must be set, and
    // then the live state picks the signal.
    struct Case {
        bool login, joined, live;
        int begin, stop;
    };
    const Case cases[] = {
        {false, false, false, 0, 0}, {true, false, false, 0, 0}, {false, true, true, 0, 0},
        {true, true, false, 1, 0},   {true, true, true, 0, 1},
    };
    QPushButton* live = Child<QPushButton>("m_pLiveBtn");
    ASSERT_NE(live, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "login=" << c.login << " joined=" << c.joined << " live=" << c.live);
        if (c.live)
            bus->EmitBeginLive();
        else
            bus->EmitStopLive();
        SetClassroomState(c.login, c.joined);
        // The spies are made after the state is set, so the emits above are not counted.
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
    auto* icon = Child<QLabel>("m_pStatusIcon");
    auto* text = Child<QLabel>("m_pStatusText");
    ASSERT_TRUE(icon && text);
    const QImage liveOn = QPixmap(QStringLiteral(":/TSEducationClientEx/liveon")).toImage();
    const QImage liveOff = QPixmap(QStringLiteral(":/TSEducationClientEx/liveoff")).toImage();
    ASSERT_FALSE(liveOn.isNull());
    // Equal pictures would let the icon checks below pass whatever the bar shows.
    ASSERT_NE(liveOn, liveOff);

    EXPECT_EQ(text->text(), QStringLiteral("未直播..."));
    EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).toImage(), liveOff);
    bus->EmitBeginLive();
    EXPECT_EQ(text->text(), QStringLiteral("正在直播..."));
    EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).toImage(), liveOn);
    EXPECT_TRUE(Child<QPushButton>("m_pLiveBtn")->styleSheet().contains(QStringLiteral("StopLive_1.png")));
    bus->EmitStopLive();
    EXPECT_EQ(text->text(), QStringLiteral("未直播..."));
    EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).toImage(), liveOff);
}

TEST_F(FloatBarTest, RatesFromTheBus)
{
    // The unit changes above 1000, not at it, and the division drops the rest: 1001 gives 1K,
    // 1000999 gives 1000K, 1001000 gives 1M.
    const struct {
        long rate;
        const char* text;
    } cases[] = {
        {0, "0B/s"},         {999, "999B/s"},        {1000, "1000B/s"},        {1001, "1K/s"},
        {1000999, "1000K/s"}, {1001000, "1M/s"},     {2500000000L, nullptr},  // above 32 bits: negative
        {-5, nullptr},
    };
    auto* upload = Child<QLabel>("m_pUploadRate");
    auto* download = Child<QLabel>("m_pDownloadRate");
    ASSERT_TRUE(upload && download);
    EXPECT_EQ(upload->text(), QStringLiteral("--"));
    EXPECT_EQ(download->text(), QStringLiteral("--"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const QString before = upload->text();
        bus->EmitUploadRate(c.rate);
        bus->EmitDownloadRate(c.rate);
        // A null text means the label must keep what the previous row left. 2500000000 read as a
        // signed 32-bit number is 2500000000 - 4294967296 = -1794967296.
        const QString expected = c.text ? QString::fromUtf8(c.text) : before;
        EXPECT_EQ(upload->text(), expected);
        EXPECT_EQ(download->text(), expected);
    }
}

TEST_F(FloatBarTest, HomeButtonRaisesGoHome)
{
    QSignalSpy home(bar.get(), &TsFloatBar::goHome);
    QSignalSpy stop(bar.get(), &TsFloatBar::stopLive);
    Child<QPushButton>("m_pHomeBtn")->click();
    EXPECT_EQ(home.count(), 1);
    EXPECT_EQ(stop.count(), 0);
}

}  // namespace
