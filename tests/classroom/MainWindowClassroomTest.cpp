// The classroom connection wired into the real main window and login dialog: a teacher logs in
// through the dialog, the course data arrives, joining a course changes the title, and a forced
// log-off resets the toolbar's login button.
#include "ClassroomFixture.h"
#include "TSDisscussItemWidget.h"
#include "TSDisscussWidget.h"
#include "TSEducationClientEx.h"
#include "TSLoginDlg.h"
#include "TsFloatBar.h"
#include "TsMessageBox.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>

namespace classroomtest {
namespace {

class MainWindowClassroom : public ClassroomTest {
protected:
    void SetUp() override
    {
        // A private lock folder: the window holds the single-instance lock while it lives.
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
        TsMessageBox::SetTestHook([this](QWidget*, const QString& title, const QString& text) {
            boxes << title + "|" + text;
        });
        ClassroomTest::SetUp();
    }
    void TearDown() override
    {
        ClassroomTest::TearDown();
        TsMessageBox::SetTestHook({});
    }
    tstest::TempProgramDir home;
    QTemporaryDir runtimeDir;
    QStringList boxes;
};

TEST_F(MainWindowClassroom, TeacherLogsInThroughTheDialogJoinsACourseAndIsLoggedOffByTheServer)
{
    auto window = std::make_unique<TSEducationClientEx>();
    ASSERT_FALSE(window->ShouldExit());
    EXPECT_EQ(manager->thread(), window->classroomThread()) << "the window moves the manager to its thread";
    auto* loginButton = window->findChild<QPushButton*>("m_pstLogin");
    ASSERT_NE(loginButton, nullptr);

    TSLoginDlg dialog;
    dialog.findChild<QLineEdit*>("m_pstUserName")->setText("demo");
    dialog.findChild<QLineEdit*>("m_pstPWD")->setText("demo123");
    dialog.findChild<QPushButton*>("m_pLoginBTN")->click();
    ASSERT_TRUE(tstest::WaitUntil([&] { return dialog.result() == QDialog::Accepted; }, tstest::kProcessWaitMs)) << boxes.join("\n").toStdString();
    EXPECT_TRUE(manager->m_bLogin);
    ASSERT_TRUE(tstest::WaitUntil([&] { return loginButton->text() == QString::fromUtf8("演示老师"); }, tstest::kProcessWaitMs));

    QSignalSpy courseList(bus, &TSEducationEventManger::SignalCourseList);
    manager->GetCoursePage(1);
    ASSERT_TRUE(tstest::WaitUntil([&] { return courseList.count() == 1; }, tstest::kProcessWaitMs));
    EXPECT_EQ(manager->m_coursePage.courses.size(), 2);

    manager->JoinCourse(501);
    ASSERT_TRUE(tstest::WaitUntil([&] { return window->windowTitle() == QString::fromUtf8("Tesu在线教育 --- 演示课程"); },
                                  tstest::kProcessWaitMs))
        << window->windowTitle().toStdString();

    Push("loginConflict", "[1]");
    ASSERT_TRUE(tstest::WaitUntil([&] { return loginButton->text() == QString::fromUtf8("登录"); }, tstest::kProcessWaitMs));
    ASSERT_TRUE(tstest::WaitUntil([&] { return boxes.contains(QString::fromUtf8("提示|帐号被踢，请重新登录")); }, tstest::kProcessWaitMs))
        << boxes.join("\n").toStdString();
    EXPECT_FALSE(manager->m_bLogin);

    // As main's teardown: services and their threads, the window, then the singletons.
    window->StopServices();
    std::unique_ptr<TsFloatBar> floatBar(window->takeFloatBar());
    floatBar.reset();
    window.reset();
    TsSingletonHolder<TSChatManger>::ResetForTest();
    manager = nullptr;
}

// The course ended while the server was away: after its restart the rejoin is refused. The
// teacher sees the course gone from the title, the comment sent during the outage marked as not
// sent, and the server's reason.
TEST_F(MainWindowClassroom, RefusedRejoinClearsTheTitleMarksTheCommentNotSentAndSaysWhy)
{
    auto window = std::make_unique<TSEducationClientEx>();
    ASSERT_FALSE(window->ShouldExit());
    auto* panel = window->findChild<TSDisscussWidget*>();
    ASSERT_NE(panel, nullptr);
    auto* box = panel->findChild<QTextEdit*>("m_pComment");
    auto* send = panel->findChild<QPushButton*>("m_pSend");
    ASSERT_TRUE(box && send);
    LoginDemo();
    LoadCoursePage();
    Join(501);
    const QString plainTitle = QString::fromUtf8("Tesu在线教育");
    ASSERT_TRUE(tstest::WaitUntil([&] { return window->windowTitle() == plainTitle + QString::fromUtf8(" --- 演示课程"); },
                                  tstest::kProcessWaitMs));

    const int port = server.port();
    server.kill();
    ASSERT_TRUE(tstest::WaitUntil([&] { return boxes.contains(QString::fromUtf8("提示|正在重新连接服务器")); }, tstest::kProcessWaitMs));
    box->setPlainText(QStringLiteral("断线时的评论"));
    send->click();
    ASSERT_TRUE(server.start(std::string(), port, {"login"}));
    Script("joinCourse", R"([{"code":403,"value":"课程已结束"}])");
    ASSERT_TRUE(server.release("login"));

    ASSERT_TRUE(tstest::WaitUntil([&] { return window->windowTitle() == plainTitle; }, tstest::kProcessWaitMs))
        << window->windowTitle().toStdString();
    ASSERT_TRUE(tstest::WaitUntil([&] {
        const auto rows = panel->findChildren<TSDisscussItemWidget*>();
        const QLabel* mark = rows.isEmpty() ? nullptr : rows.last()->findChild<QLabel*>("m_pNotSent");
        return mark && mark->text() == QString::fromUtf8("未发送");
    }, tstest::kProcessWaitMs)) << "the comment's row is not marked";
    EXPECT_TRUE(boxes.contains(QString::fromUtf8("提示|未能重新进入课程“演示课程”：课程已结束")))
        << boxes.join("\n").toStdString();
    EXPECT_EQ(server.count("event", "comment"), 0);

    window->StopServices();
    std::unique_ptr<TsFloatBar> floatBar(window->takeFloatBar());
    floatBar.reset();
    window.reset();
    TsSingletonHolder<TSChatManger>::ResetForTest();
    manager = nullptr;
}

TEST_F(MainWindowClassroom, LoginDialogSendsTheAccountAsTypedAndNothingForAnEmptyField)
{
    TSLoginDlg dialog;
    auto* user = dialog.findChild<QLineEdit*>("m_pstUserName");
    auto* password = dialog.findChild<QLineEdit*>("m_pstPWD");
    auto* login = dialog.findChild<QPushButton*>("m_pLoginBTN");
    ASSERT_TRUE(user && password && login);
    const struct {
        const char* user;
        const char* password;
    } incomplete[] = {{"", "demo123"}, {"demo", ""}, {"", ""}};
    for (const auto& c : incomplete) {
        user->setText(QString::fromUtf8(c.user));
        password->setText(QString::fromUtf8(c.password));
        login->click();
    }
    EXPECT_EQ(boxes.size(), 3) << boxes.join("\n").toStdString();

    // Requests keep their order on the one connection: had an incomplete form sent anything,
    // it would have reached the server before this one.
    user->setText(QStringLiteral("demo"));
    password->setText(QStringLiteral("demo123"));
    login->click();
    rapidjson::Document sent;
    ASSERT_TRUE(server.waitForEvent("login", tstest::kProcessWaitMs, &sent));
    EXPECT_EQ(server.count("event", "login"), 1) << "an incomplete form was sent";
    EXPECT_EQ(Str(sent["args"][0]["userName"]), "demo");
    EXPECT_EQ(Str(sent["args"][0]["password"]), "demo123");
    ASSERT_TRUE(tstest::WaitUntil([&] { return dialog.result() == QDialog::Accepted; }, tstest::kProcessWaitMs));
}

}  // namespace
}  // namespace classroomtest
