// The toolbar's buttons against the classroom flags and the live state the bus reports, the
// live time on the program's clock, and the login text.
#include "TSInteractionWidget.h"
#include "TSSignDlg.h"
#include "TestSupport.h"
#include "WidgetsFixture.h"

#include <QDialog>
#include <QLabel>
#include <QMap>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

using namespace widgetstest;

class ToolbarTest : public OfflineWidgetsTest {
protected:
    void SetUp() override
    {
        OfflineWidgetsTest::SetUp();
        bus->EmitStopLive();
        toolbar = std::make_unique<TSInteractionWidget>(nullptr);
    }
    void TearDown() override
    {
        toolbar.reset();
        OfflineWidgetsTest::TearDown();
    }
    QPushButton* Button(const char* name) const { return Child<QPushButton>(toolbar.get(), name); }
    QString TimeText() const { return Child<QLabel>(toolbar.get(), "m_pTimeLabel")->text(); }

    std::unique_ptr<TSInteractionWidget> toolbar;
};

TEST_F(ToolbarTest, FormInOrder)
{
    const char* const names[] = {"m_pCourseListBtn", "m_pOpenDocBtn", "m_pSignBtn", "m_pExaminationBtn", "m_pPPSBtn",
                                 "m_pShare", "m_pTimeLabel", "m_pLiveBTN", "m_pstSetBtn", "label", "m_pstLogin"};
    int previousX = -1;
    toolbar->resize(1018, 90);
    toolbar->show();
    for (const char* name : names) {
        SCOPED_TRACE(name);
        auto* widget = Child<QWidget>(toolbar.get(), name);
        ASSERT_NE(widget, nullptr);
        EXPECT_GT(widget->x(), previousX) << "left to right";
        previousX = widget->x();
    }
    EXPECT_EQ(Button("m_pLiveBTN")->size(), QSize(70, 25));
    EXPECT_EQ(Button("m_pstLogin")->size(), QSize(120, 25));
    EXPECT_EQ(Child<QLabel>(toolbar.get(), "m_pTimeLabel")->size(), QSize(112, 27));
    EXPECT_EQ(Button("m_pCourseListBtn")->height(), 90);
    EXPECT_EQ(TimeText(), QStringLiteral("00：00：00"));
    EXPECT_EQ(Button("m_pstSetBtn")->toolTip(), QStringLiteral("直播设置"));
}

// Every classroom button against the two flags; those whose dialogs come later say so.
TEST_F(ToolbarTest, ClassroomButtonsCheckLoginAndCourse)
{
    const QString notLoggedIn = QStringLiteral("提示|请先登录");
    const QString noCourse = QStringLiteral("提示|请先选择课程");
    struct Case {
        const char* button;
        QString loggedOut, loggedIn, inCourse;  // box shown in each state ("" none)
    };
    const Case cases[] = {
        {"m_pCourseListBtn", notLoggedIn, QString(), QString()},
        {"m_pOpenDocBtn", notLoggedIn, noCourse, QString()},
        {"m_pSignBtn", notLoggedIn, noCourse, QString()},
        {"m_pExaminationBtn", notLoggedIn, noCourse, QString()},
        {"m_pPPSBtn", notLoggedIn, noCourse, QString()},
        {"m_pShare", notLoggedIn, noCourse, QString()},
        {"m_pstSetBtn", QString(), QString(), QString()},  // the live settings need no login
    };
    // The dialog a button opens and the state (1 logged in, 2 in a course) from which it does.
    const QMap<QByteArray, QPair<int, QString>> opens = {
        {"m_pCourseListBtn", {1, QStringLiteral("TSCourseListWidget")}},
        {"m_pPPSBtn", {2, QStringLiteral("TSBBSDlg")}},
        {"m_pShare", {2, QStringLiteral("TSShareDlg")}},
        {"m_pExaminationBtn", {2, QStringLiteral("TSExaminationDlg")}},
        {"m_pstSetBtn", {0, QStringLiteral("TSLiveSetDlg")}},
    };
    QStringList dialogs;
    TsModalDialog::SetDialogHook([&](QDialog* dialog) {
        dialogs << QString::fromLatin1(dialog->metaObject()->className());
        EXPECT_EQ(dialog->parentWidget(), toolbar.get());
        return int(QDialog::Rejected);
    });
    int openDocRequests = 0;
    QObject probe;
    QObject::connect(bus, &TSEducationEventManger::SignalOpenDoc, &probe, [&] { ++openDocRequests; });
    for (const Case& c : cases) {
        const QString states[] = {c.loggedOut, c.loggedIn, c.inCourse};
        for (int state = 0; state < 3; ++state) {
            SCOPED_TRACE(testing::Message() << c.button << " state " << state);
            SetClassroomState(state > 0, state > 1);
            boxes.clear();
            dialogs.clear();
            Button(c.button)->click();
            EXPECT_EQ(boxes, states[state].isEmpty() ? QStringList{} : QStringList{states[state]});
            const auto opened = opens.find(QByteArray(c.button));
            const bool opensNow = opened != opens.end() && state >= opened->first;
            EXPECT_EQ(dialogs, opensNow ? QStringList{opened->second} : QStringList{});
            // The document button only asks, and only inside a course; the tab bar answers.
            EXPECT_EQ(openDocRequests, QByteArray(c.button) == "m_pOpenDocBtn" && state == 2 ? 1 : 0);
            openDocRequests = 0;
        }
    }

    // The sign-in dialog is made once, kept by the toolbar and shown again with its state.
    const auto signDialogs = toolbar->findChildren<TSSignDlg*>();
    ASSERT_EQ(signDialogs.size(), 1);
    TSSignDlg* sign = signDialogs.first();
    EXPECT_EQ(sign->parentWidget(), toolbar.get());
    EXPECT_TRUE(sign->isVisible());
    sign->hide();
    Button("m_pSignBtn")->click();
    EXPECT_EQ(toolbar->findChildren<TSSignDlg*>(), (QList<TSSignDlg*>{sign}));
    EXPECT_TRUE(sign->isVisible());

    // With a listener (the whiteboard's tab bar) the request goes out.
    QSignalSpy openDoc(bus, &TSEducationEventManger::SignalOpenDoc);
    SetClassroomState(true, true);
    boxes.clear();
    Button("m_pOpenDocBtn")->click();
    EXPECT_EQ(openDoc.count(), 1);
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(ToolbarTest, LiveTimeFromTheClockWithUnboundedHours)
{
    UseManualClock();
    bus->EmitBeginLive();
    struct Case {
        int64_t elapsedMs;
        const char* text;
    } const cases[] = {
        {999, "00:00:00"}, {59000, "00:00:59"}, {3599999, "00:59:59"}, {86400000, "24:00:00"},
        {90061000, "25:01:01"}, {360000000, "100:00:00"},
    };
    const int64_t start = clock.now;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsedMs);
        clock.now = start + c.elapsedMs;
        toolbar->slotLiveTime();
        EXPECT_EQ(TimeText(), QString::fromLatin1(c.text));
    }
    // A repeated begin is the same broadcast; the clock keeps running.
    bus->EmitBeginLive();
    toolbar->slotLiveTime();
    EXPECT_EQ(TimeText(), QStringLiteral("100:00:00"));
    // Stopped elsewhere: the last time stays until the next broadcast's first tick.
    bus->EmitStopLive();
    clock.now = clock.now + 5000;
    EXPECT_EQ(TimeText(), QStringLiteral("100:00:00"));
    bus->EmitBeginLive();
    EXPECT_EQ(TimeText(), QStringLiteral("100:00:00"));
    clock.now = clock.now + 59000;
    toolbar->slotLiveTime();
    EXPECT_EQ(TimeText(), QStringLiteral("00:00:59"));
}

TEST_F(ToolbarTest, TimerTicksOnlyWhileLive)
{
    UseManualClock();
    bus->EmitBeginLive();
    clock.now = clock.now + 61000;
    ASSERT_TRUE(QTest::qWaitFor([&] { return TimeText() == QStringLiteral("00:01:01"); }, tstest::kProcessWaitMs)) << TimeText().toStdString();
    bus->EmitStopLive();
    clock.now = clock.now + 10000;
    QTest::qWait(1300);
    EXPECT_EQ(TimeText(), QStringLiteral("00:01:01"));
}

TEST_F(ToolbarTest, LoginButtonRefusesWhileLiveAndShowsTheNicknameLiterally)
{
    QSignalSpy login(bus, &TSEducationEventManger::SignalLogin);
    QPushButton* loginButton = Button("m_pstLogin");
    EXPECT_EQ(loginButton->text(), QStringLiteral("登录"));

    loginButton->click();
    EXPECT_EQ(login.count(), 1);
    EXPECT_TRUE(boxes.isEmpty());

    bus->EmitBeginLive();
    loginButton->click();
    EXPECT_EQ(login.count(), 1) << "no login while a broadcast runs";
    EXPECT_EQ(boxes, QStringList{QStringLiteral("提示|请先停止直播，再切换帐号")});

    bus->EmitStopLive();
    loginButton->click();
    EXPECT_EQ(login.count(), 2);

    // "&" would be a mnemonic and vanish; doubled it shows as one.
    bus->EmitLoginSucess(QStringLiteral("A&B <b>老师</b>"));
    EXPECT_EQ(loginButton->text(), QStringLiteral("A&&B <b>老师</b>"));
    toolbar->ResetLoginButton();
    EXPECT_EQ(loginButton->text(), QStringLiteral("登录"));
}

}  // namespace
