// The document tab bar on the widget test ground: menus, dialogs and the file dialog answered
// by the test.
#include "TSEducationEventManger.h"
#include "TestSupport.h"
#include "TsImageChooser.h"
#include "TsTabBar.h"
#include "WidgetsFixture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QIcon>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using widgetstest::Child;

namespace {

// Drives the tab bar through its buttons, the event bus and hooks that answer menus and dialogs,
// then checks tabs, progress bar and signals. The fixture builds a fresh bar inside a host widget
// and appends its opened, changed and closed signals to one vector of these records. Board() takes
// the tab it has just opened from the end of that vector, and tests clear the vector before a step
// whose signals they count. A closed tab is freed only when deferred deletes are delivered, which
// tests do through DeleteLaters().
struct Raised {
    QString signal;
    TsTabItem* item;
    QString path;
};

class TabBarTest : public widgetstest::WidgetsTest {
protected:
    void SetUp() override
    {
        WidgetsTest::SetUp();
        host = std::make_unique<QWidget>();
        host->resize(900, 30);
        // The host is the parent and the only object TearDown resets, so bar and the child
        // pointers found below must not be used after that.
        bar = new TsTabBar(host.get(), 30);
        bar->resize(900, 30);
        host->show();
        // The lambdas capture the fixture and have no context object, so they stay connected until
        // bar is destroyed. TearDown does that while raised still exists.
        QObject::connect(bar, &TsTabBar::tabOpened, [this](TsTabItem* i, QString p) { raised.push_back({"opened", i, p}); });
        QObject::connect(bar, &TsTabBar::tabChanged, [this](TsTabItem* i, QString p) { raised.push_back({"changed", i, p}); });
        QObject::connect(bar, &TsTabBar::tabClosed, [this](TsTabItem* i, QString p) { raised.push_back({"closed", i, p}); });
        add = Child<QPushButton>(bar, "addButton");
        more = Child<QPushButton>(bar, "moreButton");
        progress = Child<QProgressBar>(bar, "progress");
        hideTimer = Child<QTimer>(bar, "hideTimer");
        // Children are looked up by object name. A fatal failure here makes the framework skip the
        // test body, so no test runs with a null pointer.
        ASSERT_TRUE(add && more && progress && hideTimer);
    }
    void TearDown() override
    {
        // Widgets go before the base fixture is torn down, the reverse of the order in SetUp.
        host.reset();
        WidgetsTest::TearDown();
    }

    // Opens a blank board and returns its tab.
    TsTabItem* Board()
    {
        // Relies on the signal being raised before the call returns, since back() on an empty
        // vector is undefined. The record stays in raised, so clear it before counting signals.
        bar->OpenWhiteboard();
        return raised.back().item;
    }
    QStringList Captions(const std::vector<TsTabItem*>& tabs) const
    {
        QStringList out;
        for (const TsTabItem* tab : tabs)
            out << tab->button->text();
        return out;
    }
    // QIcon has no comparison, so both icons are rendered at 20 by 20 and their pixels compared.
    // Two images that fail to load would also match, which is why BuiltAsTheStripShowsIt loads the
    // files separately.
    static bool SameIcon(const QIcon& icon, const char* name)
    {
        return icon.pixmap(20, 20).toImage() == QIcon(QString::fromLatin1(name)).pixmap(20, 20).toImage();
    }
    // Without a running event loop a deleteLater() stays pending; this delivers the pending ones
    // for all objects of the thread.
    void DeleteLaters() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    std::unique_ptr<QWidget> host;
    TsTabBar* bar = nullptr;
    QPushButton* add = nullptr;
    QPushButton* more = nullptr;
    QProgressBar* progress = nullptr;
    QTimer* hideTimer = nullptr;
    // In order of arrival. An item pointer here dangles once its tab is closed and the deferred
    // deletes have run.
    std::vector<Raised> raised;
};

TEST_F(TabBarTest, BuiltAsTheStripShowsIt)
{
    EXPECT_EQ(bar->height(), 30);
    EXPECT_FALSE(add->isEnabled());
    EXPECT_FALSE(more->isEnabled());
    // isVisibleTo() asks whether the widget would show if bar did, so the answer does not depend
    // on the host being on screen.
    EXPECT_FALSE(more->isVisibleTo(bar));
    EXPECT_FALSE(progress->isVisibleTo(bar));
    EXPECT_EQ(add->size(), QSize(28, 28));
    EXPECT_TRUE(add->styleSheet().contains(":/image/tabbar/add-hover"));
    EXPECT_TRUE(more->styleSheet().contains(":/image/tabbar/more-on"));
    // A style sheet naming a missing image does not fail by itself, so each resource is loaded
    // directly.
    for (const char* name : {":/image/tabbar/more-off", ":/image/tabbar/more-hover", ":/image/tabbar/more-on",
                             ":/image/tabbar/add-off", ":/image/tabbar/add-hover", ":/image/tabbar/add-on",
                             ":/image/tabbar/close-off", ":/image/tabbar/close-hover", ":/image/tabbar/close-on"})
        EXPECT_FALSE(QImage(name).isNull()) << name;
    const QMenu* menu = Child<QMenu>(bar, "newMenu");
    ASSERT_NE(menu, nullptr);
    QStringList texts;
    for (const QAction* a : menu->actions())
        texts << a->text();
    // The order matters to other tests: their menu hook picks entry 0 to get a blank board.
    EXPECT_EQ(texts, (QStringList{"新建白板", "新建文档", "打开在线文档"}));
    EXPECT_EQ(bar->Chooser()->windowTitle(), "在线文档");

    emit bus->SignalJoinCourse("course");
    EXPECT_TRUE(add->isEnabled());
}

// The strip holds three tabs. Four boards give strip 1, 2, 3 and menu 0; choosing 0 gives strip 2,
// 3, 0 and menu 1; closing 3 gives strip 2, 0, 1 and an empty menu.
TEST_F(TabBarTest, OverflowMenuHoldsTheOldestTabs)
{
    std::vector<TsTabItem*> tabs;
    for (int i = 0; i < 4; ++i)
        tabs.push_back(Board());
    EXPECT_EQ(bar->BarTabs(), (std::vector<TsTabItem*>{tabs[1], tabs[2], tabs[3]}));
    EXPECT_EQ(bar->MenuTabs(), std::vector<TsTabItem*>{tabs[0]});
    EXPECT_TRUE(more->isVisibleTo(bar) && more->isEnabled());
    EXPECT_TRUE(SameIcon(more->icon(), ":/image/tabbar/more-on"));
    EXPECT_TRUE(tabs[3]->button->isChecked());
    EXPECT_FALSE(tabs[0]->button->isVisibleTo(bar));
    // Laid out from x = 4, 2 apart, then the more and add buttons.
    EXPECT_EQ(tabs[1]->button->geometry(), QRect(4, 2, 112, 28));
    // A tab takes 112 pixels plus the gap of 2: 4 + 114 = 118, then 118 + 114 = 232.
    EXPECT_EQ(tabs[2]->button->pos(), QPoint(118, 2));
    EXPECT_EQ(tabs[3]->button->pos(), QPoint(232, 2));
    // 232 + 114 = 346 is where a fourth tab would start. The more button stands 10 past it, at
    // 356, and the add button 10 past the more button's 28 pixels, at 394.
    EXPECT_EQ(more->pos(), QPoint(346 + 10, 2));
    EXPECT_EQ(add->pos(), QPoint(346 + 28 + 20, 2));

    // The oldest tab chosen in the menu comes to the end of the strip, checked.
    raised.clear();
    // The hook plays the user: it receives the menu and returns the chosen action. value(0) yields
    // null on an empty menu instead of reading out of range.
    TsModalDialog::SetMenuHook([&](QMenu* menu) {
        EXPECT_EQ(menu->actions().size(), 1);
        return menu->actions().value(0);
    });
    more->click();
    EXPECT_EQ(bar->BarTabs(), (std::vector<TsTabItem*>{tabs[2], tabs[3], tabs[0]}));
    EXPECT_EQ(bar->MenuTabs(), std::vector<TsTabItem*>{tabs[1]});
    EXPECT_TRUE(tabs[0]->button->isChecked());
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].signal, "changed");
    EXPECT_EQ(raised[0].item, tabs[0]);

    // Closing a strip tab brings the menu's oldest back; the oldest tab left is checked, the
    // one the whiteboard shows after a close, wherever it stands on the strip.
    raised.clear();
    tabs[3]->button->CloseButton()->click();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].signal, "closed");
    // The closed tab can still be read because its deletion is deferred and no event loop has run
    // since the click.
    EXPECT_EQ(raised[0].path, tabs[3]->path);
    EXPECT_EQ(bar->BarTabs(), (std::vector<TsTabItem*>{tabs[2], tabs[0], tabs[1]}));
    EXPECT_TRUE(bar->MenuTabs().empty());
    EXPECT_TRUE(tabs[0]->button->isChecked());
    EXPECT_FALSE(tabs[2]->button->isChecked());
    EXPECT_FALSE(more->isVisibleTo(bar));
    EXPECT_TRUE(SameIcon(more->icon(), ":/image/tabbar/more-off"));
}

TEST_F(TabBarTest, ATabClosedByItsOwnButtonGoesAfterTheClick)
{
    TsTabItem* first = Board();
    TsTabItem* second = Board();
    // QPointer turns null when its object is destroyed, so the checks after DeleteLaters() touch
    // no freed memory. Deleting the button at once would destroy it while its close button's
    // signal is still being handled.
    QPointer<QPushButton> button = second->button;
    QPointer<TsTabItem> item = second;
    second->button->CloseButton()->click();
    EXPECT_TRUE(button) << "still inside its own click";
    DeleteLaters();
    EXPECT_FALSE(button);
    EXPECT_FALSE(item);
    EXPECT_EQ(bar->BarTabs(), std::vector<TsTabItem*>{first});
    EXPECT_TRUE(first->button->isChecked());
}

TEST_F(TabBarTest, BlankBoardsAreNumberedAcrossCloses)
{
    // Group 1 is the board's number and group 2 a time in milliseconds. The caption is the path
    // without the underscore and the time.
    static const QRegularExpression kPath(QStringLiteral("^白板\\[(\\d+)\\]_(\\d+)$"));
    std::vector<int> numbers;
    for (int i = 0; i < 3; ++i) {
        // Taken before the board is made, so it is a lower bound for the time in the path.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        TsTabItem* tab = Board();
        const auto match = kPath.match(tab->path);
        ASSERT_TRUE(match.hasMatch()) << tab->path.toStdString();
        EXPECT_EQ(tab->button->text(), QStringLiteral("白板[%1]").arg(match.captured(1)));
        EXPECT_EQ(tab->button->toolTip(), tab->path);
        EXPECT_GE(match.captured(2).toLongLong(), before);
        numbers.push_back(match.captured(1).toInt());
        tab->button->CloseButton()->click();
        DeleteLaters();
    }
    // Only the differences are checked, so the test holds whatever number the first board gets.
    EXPECT_EQ(numbers[1], numbers[0] + 1);
    EXPECT_EQ(numbers[2], numbers[0] + 2);
}

TEST_F(TabBarTest, StagesShowInTheProgressBar)
{
    struct Case {
        int stage;
        int value;
        QString format;
        bool shown;
        bool timer;
    };
    // Value and stage differ at the end: stage 5 sets 0 and stage 6 sets 5. %v stands for the
    // value, so stage 1 reads "1:下载文档..".
    const Case cases[] = {
        {1, 1, "%v:下载文档..", true, false},  {2, 2, "正在转换成pdf..", true, false},
        {3, 3, "正在转换成png..", true, false}, {4, 4, "正在上传文档..", true, false},
        {5, 0, "失败", true, true},            {6, 5, "完成", true, true},
    };
    for (const Case& c : cases) {
        // Everything a stage may change is put back first, or a state left by the previous case
        // could satisfy the checks.
        progress->hide();
        hideTimer->stop();
        add->setEnabled(false);
        bar->SetStatus(c.stage);
        EXPECT_EQ(progress->value(), c.value) << c.stage;
        EXPECT_EQ(progress->format(), c.format) << c.stage;
        EXPECT_EQ(progress->isVisibleTo(bar), c.shown) << c.stage;
        EXPECT_EQ(hideTimer->isActive(), c.timer) << c.stage;
        EXPECT_EQ(add->isEnabled(), c.timer) << c.stage;
        if (c.timer) {
            EXPECT_EQ(hideTimer->interval(), 1000);
        }
    }
    EXPECT_EQ(progress->text(), "完成");
    // 20 pixels right of the add button, centred in the bar.
    EXPECT_EQ(progress->x(), add->geometry().right() + 1 + 20);
    EXPECT_EQ(progress->y(), (30 - progress->height()) / 2);
    // Stage 0 sets the value only.
    progress->hide();
    // Stage 6 left the value at 5, so reading 0 afterwards proves that this call set it.
    bar->SetStatus(0);
    EXPECT_EQ(progress->value(), 0);
    EXPECT_FALSE(progress->isVisibleTo(bar));
    // The timer's end hides the bar.
    bar->SetStatus(6);
    // Restarting the same timer with 0 lets it fire on the next pass of the event loop instead of
    // after 1000 ms.
    hideTimer->start(0);
    EXPECT_TRUE(tstest::WaitUntil([&] { return !progress->isVisibleTo(bar); }, tstest::kProcessWaitMs));
}

TEST_F(TabBarTest, AddButtonFollowsDialogsDocumentsAndTheTabCount)
{
    emit bus->SignalJoinCourse("course");
    QStringList titles;
    QString answer;
    // answer is captured by reference, so the test changes the dialog's reply between calls; an
    // empty string means cancelled.
    TsFileDialog::SetTestHook([&](QWidget*, const QString& title) {
        titles << title;
        EXPECT_FALSE(add->isEnabled()) << "disabled while the dialog runs";
        return answer;
    });
    // Cancelled: enabled again, no tab.
    bar->OpenDocument();
    EXPECT_TRUE(add->isEnabled());
    EXPECT_TRUE(raised.empty());
    // Chosen: a tab named after the file, the button off until the document ends or a tab closes.
    answer = "/docs/lesson.one.pdf";
    bar->OpenDocument();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].signal, "opened");
    EXPECT_EQ(raised[0].path, answer);
    // The caption ends at the first dot, so it is not "lesson.one"; the path keeps the whole name.
    EXPECT_EQ(raised[0].item->button->text(), "lesson");
    EXPECT_FALSE(add->isEnabled());
    // Board() calls the bar directly, so it opens a tab although the add button is off.
    TsTabItem* board = Board();
    board->button->CloseButton()->click();
    EXPECT_TRUE(add->isEnabled()) << "a close while converting";
    DeleteLaters();

    // Eight tabs: no more through the add button, whatever ends.
    while (bar->BarTabs().size() + bar->MenuTabs().size() < 8)
        Board();
    EXPECT_FALSE(add->isEnabled());
    // Stage 6 turns the button on when there are few tabs; at eight the count wins.
    bar->SetStatus(6);
    EXPECT_FALSE(add->isEnabled());
    // The toolbar's document button is not gated: a ninth tab.
    emit bus->SignalOpenDoc();
    // The hook still answers with the same path, so one file now has two tabs.
    EXPECT_EQ(bar->BarTabs().size() + bar->MenuTabs().size(), 9u);
    EXPECT_EQ(titles, (QStringList{"打开文档", "打开文档", "打开文档"}));

    // The add button's menu runs the chosen entry.
    for (int i = 0; i < 2; ++i) {
        // Two closes are needed: nine to eight leaves the button off, eight to seven turns it on.
        // front() is read anew because a close rearranges the strip.
        bar->BarTabs().front()->button->CloseButton()->click();
        DeleteLaters();
    }
    ASSERT_TRUE(add->isEnabled());
    raised.clear();
    TsModalDialog::SetMenuHook([](QMenu* menu) { return menu->actions().value(0); });
    add->click();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_TRUE(raised[0].path.startsWith("白板["));
}

TEST_F(TabBarTest, OnlineListKeepsTheLatestAddressesAndCancels)
{
    auto* list = Child<QListWidget>(bar->Chooser(), "addressList");
    ASSERT_NE(list, nullptr);
    // One more than the 500 kept, so the first address drops out and row 0 holds number 2.
    for (int i = 1; i <= 501; ++i)
        emit bus->SignalAddImage("name", i, QStringLiteral("http://docs.example/%1.pdf").arg(i));
    ASSERT_EQ(list->count(), 500);
    EXPECT_EQ(list->item(0)->text(), "http://docs.example/2.pdf");
    EXPECT_EQ(list->item(499)->text(), "http://docs.example/501.pdf");

    emit bus->SignalJoinCourse("course");
    struct Case {
        const char* what;
        const char* button;
        int row;  // -1: none selected
    };
    for (const Case c : {Case{"open without a row", "openButton", -1}, Case{"cancel with a row", "cancelButton", 3}}) {
        TsModalDialog::SetDialogHook([&](QDialog* dialog) {
            // The list outlives each dialog run, so the selection is set every time; -1 clears it.
            list->setCurrentRow(c.row);
            Child<QPushButton>(dialog, c.button)->click();
            return dialog->result();
        });
        bar->OpenImageList();
        EXPECT_EQ(bar->Chooser()->result(), QDialog::Rejected) << c.what;
        EXPECT_TRUE(bar->Chooser()->ChosenAddress().isEmpty()) << c.what;
        EXPECT_TRUE(add->isEnabled()) << c.what;
        EXPECT_FALSE(progress->isVisibleTo(bar)) << c.what;
    }
    // A double click chooses the row.
    TsModalDialog::SetDialogHook([&](QDialog* dialog) {
        // This runs only inside OpenImageList(), after row 7's text has been replaced below.
        emit list->itemDoubleClicked(list->item(7));
        return dialog->result();
    });
    // An address that is no web address fails at once: "失败", no tab, and the teacher is told
    // which document and why in words of the classroom.
    list->item(7)->setText("file:///etc/hostname");
    boxes.clear();
    bar->OpenImageList();
    EXPECT_EQ(bar->Chooser()->ChosenAddress(), "file:///etc/hostname");
    // The call returns with stage 1 showing; the failure arrives later through the event loop,
    // hence the wait.
    EXPECT_EQ(progress->format(), "%v:下载文档..");
    EXPECT_TRUE(tstest::WaitUntil([&] { return progress->format() == "失败"; }, tstest::kProcessWaitMs));
    EXPECT_TRUE(raised.empty());
    EXPECT_TRUE(add->isEnabled());
    EXPECT_EQ(boxes, QStringList{"提示|下载文档失败：hostname，文档地址无效"});
}

}  // namespace
