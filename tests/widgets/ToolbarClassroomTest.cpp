// The live buttons of the toolbar and the floating bar with login and join going through the
// classroom server.
#include "ServerWidgetsFixture.h"
#include "TSInteractionWidget.h"
#include "TsFloatBar.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

namespace {

using namespace widgetstest;

// Puts the toolbar and the floating bar side by side on one event bus and drives both through a
// real login and join. A click on either button raises a begin or stop on the bus, and both must
// then show the same state. The steps build on each other: server, login, join, and only then a
// broadcast.
class LiveButtonsTest : public ServerWidgetsTest {
protected:
    // The live state is read from the picture named in the button's style sheet.
    bool ToolbarLive() { return Child<QPushButton>(&toolbar, "m_pLiveBTN")->styleSheet().contains("StopLive_1.png"); }
    bool BarLive() { return Child<QPushButton>(&bar, "m_pLiveBtn")->styleSheet().contains("StopLive_1.png"); }
    QString TimeText() { return Child<QLabel>(&toolbar, "m_pTimeLabel")->text(); }

    TSInteractionWidget toolbar{nullptr};
    TsFloatBar bar;
};

TEST_F(LiveButtonsTest, LiveButtonsThroughLoginAndJoin)
{
    // A fatal failure inside a helper leaves just that helper; the macro ends the test as well.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    bus->EmitStopLive();
    QPushButton* toolbarLive = Child<QPushButton>(&toolbar, "m_pLiveBTN");
    QPushButton* barLive = Child<QPushButton>(&bar, "m_pLiveBtn");
    QSignalSpy begin(bus, &TSEducationEventManger::SignalBeginLive);
    QSignalSpy stop(bus, &TSEducationEventManger::SignalStopLive);
    struct Click {
        QPushButton* button;
        const char* box;    // nullptr: none
        int begins, stops;  // raised by this click
        bool liveAfter;
    };
    // Message and signal records are emptied before each click, so the expected counts are for
    // that click alone.
    auto run = [&](const char* state, std::initializer_list<Click> clicks) {
        for (const Click& c : clicks) {
            SCOPED_TRACE(testing::Message() << state << " " << c.button->objectName().toStdString());
            boxes.clear();
            begin.clear();
            stop.clear();
            c.button->click();
            EXPECT_EQ(boxes, c.box ? QStringList{QString::fromUtf8(c.box)} : QStringList{});
            EXPECT_EQ(begin.count(), c.begins);
            EXPECT_EQ(stop.count(), c.stops);
            EXPECT_EQ(ToolbarLive(), c.liveAfter);
            EXPECT_EQ(BarLive(), c.liveAfter);
        }
    };
    // Without a login the toolbar explains itself in a box while the bar stays silent.
    run("not logged in", {{toolbarLive, "提示|请先登录", 0, 0, false}, {barLive, nullptr, 0, 0, false}});
    ASSERT_NO_FATAL_FAILURE(Login());
    run("no course", {{toolbarLive, "提示|请先选择课程", 0, 0, false}, {barLive, nullptr, 0, 0, false}});
    ASSERT_NO_FATAL_FAILURE(Join(501));
    // Either button ends what the other began: the toolbar starts, the bar stops, the bar starts,
    // the toolbar stops.
    run("joined", {{toolbarLive, nullptr, 1, 0, true}, {barLive, nullptr, 0, 1, false},
                   {barLive, nullptr, 1, 0, true}, {toolbarLive, nullptr, 0, 1, false}});
}

TEST_F(LiveButtonsTest, LoginWhileLiveAndJoiningAnotherCourseWhileLive)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    UseManualClock();
    bus->EmitStopLive();
    ASSERT_NO_FATAL_FAILURE(Login());
    ASSERT_NO_FATAL_FAILURE(Join(501));
    Child<QPushButton>(&toolbar, "m_pLiveBTN")->click();
    ASSERT_TRUE(ToolbarLive() && BarLive());

    QSignalSpy login(bus, &TSEducationEventManger::SignalLogin);
    boxes.clear();
    Child<QPushButton>(&toolbar, "m_pstLogin")->click();
    EXPECT_EQ(boxes, QStringList{QStringLiteral("提示|请先停止直播，再切换帐号")});
    EXPECT_EQ(login.count(), 0);

    // 61000 ms on the manual clock reads 00:01:01; calling the slot updates the label without
    // waiting for a timer.
    clock.now = clock.now + 61000;
    toolbar.slotLiveTime();
    ASSERT_EQ(TimeText(), QStringLiteral("00:01:01"));
    // Another course stops the broadcast: both bars not live, the last time kept.
    ASSERT_NO_FATAL_FAILURE(Join(502));
    EXPECT_FALSE(ToolbarLive());
    EXPECT_FALSE(BarLive());
    clock.now = clock.now + 5000;
    // Real time has to pass for a timer tick; if the broadcast were still counted, the label would
    // move on to 00:01:06.
    Settle(1200);
    EXPECT_EQ(TimeText(), QStringLiteral("00:01:01"));
    // The login button works again.
    Child<QPushButton>(&toolbar, "m_pstLogin")->click();
    EXPECT_EQ(login.count(), 1);
    // The login answer's nickname is the button's text.
    EXPECT_EQ(Child<QPushButton>(&toolbar, "m_pstLogin")->text(), QStringLiteral("演示老师"));
}

}  // namespace
