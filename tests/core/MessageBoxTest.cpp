// Non-modal notices: a repeated one replaces the one on screen instead of stacking, and one
// whose condition is over can be taken away by its text.
#include "TsMessageBox.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QWindow>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Notices on screen with this text.
int Showing(const QString& text)
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->isVisible() && box->text() == text)
            ++count;
    }
    return count;
}

void DeleteClosed()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(MessageBoxNotice, ARepeatedNoticeReplacesTheOneOnScreenAndCloseTakesItAway)
{
    QWidget window;
    window.show();
    struct Case {
        const char* name;
        QWidget* parent;
    };
    const Case cases[] = {{"without parent", nullptr}, {"over a window", &window}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString offline = QStringLiteral("直播推流中断，正在重试");
        const QString other = QStringLiteral("无法打开文件: a.mp4（无法读取）");
        for (int i = 0; i < 3; ++i)
            TsMessageBox::notice(c.parent, QStringLiteral("提示"), offline);
        TsMessageBox::notice(c.parent, QStringLiteral("提示"), other);
        DeleteClosed();
        EXPECT_EQ(Showing(offline), 1) << "one box for three notices of the same text";
        EXPECT_EQ(Showing(other), 1) << "another text has a box of its own";

        TsMessageBox::closeNotice(offline);
        DeleteClosed();
        EXPECT_EQ(Showing(offline), 0);
        EXPECT_EQ(Showing(other), 1) << "only the notices of that text go";
        TsMessageBox::closeNotice(other);
        DeleteClosed();
        EXPECT_EQ(Showing(other), 0);
    }
    EXPECT_TRUE(window.findChildren<QMessageBox*>().isEmpty()) << "closed notices are freed";
}

// A notice raised without a window of its own (the live and recording notices) stands over the
// main window, so clicking in the main window does not bury it.
TEST(MessageBoxNotice, ANoticeWithoutParentStaysOverTheMainWindow)
{
    QMainWindow main;
    main.show();
    const QString offline = QStringLiteral("直播推流中断，正在重试");
    TsMessageBox::notice(nullptr, QStringLiteral("提示"), offline);
    QMessageBox* box = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* b = qobject_cast<QMessageBox*>(widget); b && b->isVisible() && b->text() == offline)
            box = b;
    }
    ASSERT_NE(box, nullptr);
    ASSERT_NE(box->windowHandle(), nullptr);
    EXPECT_EQ(box->windowHandle()->transientParent(), main.windowHandle());
    TsMessageBox::closeNotice(offline);
    DeleteClosed();
}

// A notice still on screen when the teacher closes the main window does not keep the program
// running: the event loop ends as it does with no notice up.
TEST(MessageBoxNotice, ANoticeLeftOnScreenDoesNotKeepTheProgramOpen)
{
    ASSERT_TRUE(QGuiApplication::quitOnLastWindowClosed());
    const QString offline = QStringLiteral("直播推流中断，正在重试");
    QWidget window;
    window.show();
    QTimer::singleShot(0, &window, [&] {
        TsMessageBox::notice(nullptr, QStringLiteral("提示"), offline);
        window.close();
    });
    // Only a program held open waits for this; it then ends the loop itself.
    bool heldOpen = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        heldOpen = true;
        QCoreApplication::quit();
    });
    guard.start(30000);
    QCoreApplication::exec();
    EXPECT_FALSE(heldOpen) << "the notice kept the program running after its window closed";
    TsMessageBox::closeNotice(offline);
    DeleteClosed();
}

// A test answering the boxes is told which kind each is: the end-to-end driver fails on an
// information box (a refusal) and lets a notice pass. A kind-blind hook still gets both.
TEST(MessageBoxNotice, TheTestHookIsToldInformationFromNotice)
{
    struct Received {
        TsMessageBox::BoxKind kind;
        QString text;
    };
    std::vector<Received> received;
    TsMessageBox::SetKindTestHook([&](TsMessageBox::BoxKind kind, QWidget*, const QString&, const QString& text) {
        received.push_back({kind, text});
    });
    const QString refused = QStringLiteral("直播启动失败，请检查课程的推流地址和直播设置");
    const QString busy = QStringLiteral("通道1的声音有中断：本机过于繁忙，部分声音没能播出");
    TsMessageBox::information(nullptr, QStringLiteral("提示"), refused);
    TsMessageBox::notice(nullptr, QStringLiteral("提示"), busy);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].kind, TsMessageBox::BoxKind::Information);
    EXPECT_EQ(received[0].text, refused);
    EXPECT_EQ(received[1].kind, TsMessageBox::BoxKind::Notice);
    EXPECT_EQ(received[1].text, busy);

    QStringList blind;
    TsMessageBox::SetTestHook([&](QWidget*, const QString&, const QString& text) { blind << text; });
    TsMessageBox::information(nullptr, QStringLiteral("提示"), refused);
    TsMessageBox::notice(nullptr, QStringLiteral("提示"), busy);
    TsMessageBox::SetTestHook({});
    EXPECT_EQ(blind, QStringList({refused, busy}));
    EXPECT_EQ(received.size(), 2u) << "the kind-blind hook took the other's place";
    EXPECT_EQ(Showing(busy), 0) << "a hooked notice is not shown";
}

}  // namespace
