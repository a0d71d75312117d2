// The main window on a real X server (no window manager): the classroom server goes away while
// the teacher types a comment. The reconnect notice appears, and keys typed through the X
// server (xdotool) and a click on 发送 still reach the comment panel.
#include "ClassroomFixture.h"
#include "TSDisscussItemWidget.h"
#include "TSDisscussWidget.h"
#include "TSEducationClientEx.h"
#include "TsFloatBar.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>

namespace classroomtest {
namespace {

class MainWindowNoticeFocus : public ClassroomTest {
protected:
    void SetUp() override
    {
        // A private lock folder: the window holds the single-instance lock while it lives.
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
        ClassroomTest::SetUp();
    }
    tstest::TempProgramDir home;
    QTemporaryDir runtimeDir;
};

QMessageBox* VisibleBox(const QString& text)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->isVisible() && box->text() == text)
            return box;
    }
    return nullptr;
}

bool Xdotool(const QStringList& args)
{
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

TEST_F(MainWindowNoticeFocus, TypingAndSendGoOnWhileTheReconnectNoticeShows)
{
    ASSERT_FALSE(qgetenv("DISPLAY").isEmpty()) << "needs an X server";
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
    window->show();
    window->activateWindow();
    box->setFocus();
    ASSERT_TRUE(tstest::WaitUntil([&] { return window->isActiveWindow() && QApplication::focusWidget() == box; },
                                  tstest::kProcessWaitMs));

    // Looked at from a timer, which also runs inside a box's own event loop: a box that held
    // the window's loop would otherwise hold the test.
    const QString reconnecting = QString::fromUtf8("正在重新连接服务器");
    const QString typed = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789");
    bool noticeSeen = false, noticeModal = false, typedOk = false, done = false;
    QString inBoxAfterTyping;
    QWidget* focusAfterTyping = nullptr;
    QDeadlineTimer giveUp;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!noticeSeen) {
            if (!VisibleBox(reconnecting))
                return;
            noticeSeen = true;
            noticeModal = QApplication::activeModalWidget() != nullptr;
            typedOk = Xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("2"), typed});
            giveUp.setRemainingTime(10000);
            return;
        }
        // Only a failure waits out the deadline.
        if (box->toPlainText() != typed && !giveUp.hasExpired())
            return;
        inBoxAfterTyping = box->toPlainText();
        // Taken before the click: 发送 takes the focus when clicked.
        focusAfterTyping = QApplication::focusWidget();
        const QPoint at = send->mapToGlobal(send->rect().center());
        Xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
                 QStringLiteral("1")});
        watch.stop();
        done = true;
        // A modal box would keep the test inside its loop: closed, the failures above show.
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    });
    watch.start();
    server.kill();
    ASSERT_TRUE(tstest::WaitUntil([&] { return done; }, tstest::kProcessWaitMs));
    EXPECT_FALSE(noticeModal) << "the notice holds the window";
    EXPECT_TRUE(typedOk);
    EXPECT_EQ(inBoxAfterTyping.toStdString(), typed.toStdString()) << "keys typed under the notice were lost";
    EXPECT_EQ(focusAfterTyping, box) << "the notice took the keyboard";

    // The click sent the comment: its row shows, and the box is empty again.
    ASSERT_TRUE(tstest::WaitUntil([&] { return box->toPlainText().isEmpty(); }, tstest::kProcessWaitMs)) << "发送 was not clicked";
    const auto rows = panel->findChildren<TSDisscussItemWidget*>();
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_TRUE(rows.last()->findChild<QTextEdit*>("m_pContent")->toPlainText() == typed);

    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* notice = qobject_cast<QMessageBox*>(widget))
            notice->done(QMessageBox::Ok);
    window->StopServices();
    std::unique_ptr<TsFloatBar> floatBar(window->takeFloatBar());
    floatBar.reset();
    window.reset();
    TsSingletonHolder<TSChatManger>::ResetForTest();
    manager = nullptr;
}

}  // namespace
}  // namespace classroomtest
