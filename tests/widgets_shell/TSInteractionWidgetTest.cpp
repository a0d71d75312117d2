// The toolbar's buttons against the classroom state and the live state the bus reports.
#include "TSEducationEventManger.h"
#include "TSInteractionWidget.h"
#include "WidgetsShellFixture.h"

#include <QPushButton>
#include <QSignalSpy>

#include <memory>

namespace {

// Drives a toolbar that is never shown, by clicking its buttons in code. A click is judged by its
// effects: the message boxes recorded as "title|text" in boxes, the signals raised on the shared
// bus, and the button's own text or style sheet.
class ToolbarTest : public WidgetsShellTest {
protected:
    void SetUp() override
    {
        WidgetsShellTest::SetUp();
        bus = TSEducationEventManger::GetInstance();
        ASSERT_NE(bus, nullptr);
        toolbar = std::make_unique<TSInteractionWidget>(nullptr);
        // The tests use these three buttons without checking for null, so a renamed object has to
        // stop the test here and not crash it later.
        ASSERT_NE(Button("m_pLiveBTN"), nullptr);
        ASSERT_NE(Button("m_pstLogin"), nullptr);
        ASSERT_NE(Button("m_pOpenDocBtn"), nullptr);
    }
    void TearDown() override
    {
        // The toolbar is destroyed before the base fixture cleans up, so it does not outlive that
        // environment.
        toolbar.reset();
        WidgetsShellTest::TearDown();
    }
    QPushButton* Button(const char* name) const
    {
        // Looks up by object name among all descendants and gives null when nothing matches.
        return toolbar->findChild<QPushButton*>(QString::fromLatin1(name));
    }

    // Borrowed from GetInstance() and not deleted here.
    TSEducationEventManger* bus = nullptr;
    std::unique_ptr<TSInteractionWidget> toolbar;
};

// The table fixes the order of the checks: login first, then course, then the live state. With
// login=false and joined=true the box still asks for the login, and without a course even a
// running broadcast cannot be stopped from this button.
TEST_F(ToolbarTest, LiveButtonAsksOnlyWhenLoggedInAndInCourse)
{
    // The one bus signal expected from the click. The other signal must stay at zero, so a click
    // cannot begin and stop at once.
    enum Request { kNone, kBegin, kStop };
    struct Case {
        bool login, joined, live;
        const char* box;  // nullptr: no box
        Request request;
    };
    const Case cases[] = {
        {false, false, false, "提示|请先登录", kNone},
        {false, true, false, "提示|请先登录", kNone},
        {false, false, true, "提示|请先登录", kNone},
        {true, false, false, "提示|请先选择课程", kNone},
        {true, false, true, "提示|请先选择课程", kNone},
        {true, true, false, nullptr, kBegin},
        {true, true, true, nullptr, kStop},
    };
    for (const Case& c : cases) {
        // Names the failing combination, since all the cases share the same assertions.
        SCOPED_TRACE(testing::Message() << "login=" << c.login << " joined=" << c.joined << " live=" << c.live);
        // The live state comes only from the bus, whoever raised it.
        if (c.live)
            bus->EmitBeginLive();
        else
            bus->EmitStopLive();
        SetClassroomState(c.login, c.joined);
        boxes.clear();
        // The spies are created after the live state was set through the same two signals, so that
        // preparation is not counted. New spies in each round also start from zero.
        QSignalSpy begin(bus, &TSEducationEventManger::SignalBeginLive);
        QSignalSpy stop(bus, &TSEducationEventManger::SignalStopLive);

        Button("m_pLiveBTN")->click();

        // Comparing the whole list catches a surplus box too: when both login and course are
        // missing, only the login message may appear.
        EXPECT_EQ(boxes, c.box ? QStringList{QString::fromUtf8(c.box)} : QStringList{});
        EXPECT_EQ(begin.count(), c.request == kBegin ? 1 : 0);
        EXPECT_EQ(stop.count(), c.request == kStop ? 1 : 0);
    }
}

TEST_F(ToolbarTest, DocumentButtonNeedsLoginAndCourse)
{
    // The same two conditions as for the live button, in the same order, but without a live state.
    // openDoc is the number of SignalOpenDoc emissions, 1 only when both conditions hold.
    struct Case {
        bool login, joined;
        const char* box;
        int openDoc;
    };
    const Case cases[] = {
        {false, false, "提示|请先登录", 0},
        {true, false, "提示|请先选择课程", 0},
        {true, true, nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "login=" << c.login << " joined=" << c.joined);
        SetClassroomState(c.login, c.joined);
        boxes.clear();
        QSignalSpy openDoc(bus, &TSEducationEventManger::SignalOpenDoc);
        Button("m_pOpenDocBtn")->click();
        EXPECT_EQ(boxes, c.box ? QStringList{QString::fromUtf8(c.box)} : QStringList{});
        EXPECT_EQ(openDoc.count(), c.openDoc);
    }
}

TEST_F(ToolbarTest, LoginButtonRefusesWhileLiveAndFollowsLoginText)
{
    QSignalSpy login(bus, &TSEducationEventManger::SignalLogin);
    QPushButton* loginButton = Button("m_pstLogin");
    EXPECT_EQ(loginButton->text(), QStringLiteral("登录"));

    loginButton->click();
    // The login button works without a login or a course; only a running broadcast blocks it.
    EXPECT_EQ(login.count(), 1);
    EXPECT_TRUE(boxes.isEmpty());

    bus->EmitBeginLive();
    loginButton->click();
    // The count is cumulative, so staying at 1 means the refused click added nothing.
    EXPECT_EQ(login.count(), 1) << "no login while a broadcast runs";
    EXPECT_EQ(boxes, QStringList{QStringLiteral("提示|请先停止直播，再切换帐号")});

    // A stop raised elsewhere (floating bar, course switch) frees the button again.
    bus->EmitStopLive();
    // The third click that is not refused would fail if the toolbar remembered only stops made
    // with its own button. The count goes from 1 to 2.
    loginButton->click();
    EXPECT_EQ(login.count(), 2);

    // The bus carries the display name, which replaces the button's caption until ResetLoginButton
    // restores the original text.
    bus->EmitLoginSucess(QStringLiteral("王老师"));
    EXPECT_EQ(loginButton->text(), QStringLiteral("王老师"));
    toolbar->ResetLoginButton();
    EXPECT_EQ(loginButton->text(), QStringLiteral("登录"));
}

TEST_F(ToolbarTest, LiveLookFollowsTheBus)
{
    QPushButton* live = Button("m_pLiveBTN");
    // The picture's file name in the style sheet serves as the visible state, so renaming an image
    // breaks these checks. A new toolbar starts with the not-live look.
    EXPECT_TRUE(live->styleSheet().contains(QStringLiteral("BeginLive_1.png")));
    // A refused click changes nothing.
    live->click();
    EXPECT_TRUE(live->styleSheet().contains(QStringLiteral("BeginLive_1.png")));
    // An accepted click changes the look through the bus signal it raised.
    SetClassroomState(true, true);
    // The click raises SignalBeginLive and the toolbar reacts to that signal as a listener, the
    // same path a start raised elsewhere would take.
    live->click();
    EXPECT_TRUE(live->styleSheet().contains(QStringLiteral("StopLive_1.png")));
    // A stop raised elsewhere (course switch, forced log-off) brings the not-live look back.
    bus->EmitStopLive();
    EXPECT_TRUE(live->styleSheet().contains(QStringLiteral("BeginLive_1.png")));
}

}  // namespace
