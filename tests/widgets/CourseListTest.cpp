// The course list on real course pages from the classroom server: literal names, paging,
// states, joining and prolonging.
#include "ServerWidgetsFixture.h"
#include "TSCourseListWidget.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>

#include <memory>

namespace {

using namespace widgetstest;

// Tags that a rich-text view would render as bold text and an image, so the name stays literal
// only where it is treated as plain text.
const QString kBold = QStringLiteral("<b>x</b><img src=a>");
const QString kLong = QString(5000, QChar(0x8bfe));  // 5,000 × "课"
const QString kMaths = QStringLiteral("高等数学（上）");
const QString kAmp = QStringLiteral("A&B");

// 25 courses, 10 a page: page 1 holds the hostile names and one of each state.
QByteArray CourseData()
{
    // The JSON is assembled as text. Ids run from 601 to 625 in the order of the add calls, and
    // the tests rely on that order: row 0 of page 1 is 601, row 3 is 604.
    QString courses;
    auto add = [&](int id, const QString& name, int start, int end) {
        // The comma goes in front of every entry but the first, because JSON allows no trailing
        // comma.
        if (!courses.isEmpty())
            courses += QLatin1Char(',');
        // Only double quotes are escaped, so a name with a backslash or a control character would
        // break the JSON.
        QString escaped = name;
        escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
        // One arg(id) fills all three %1 places, which gives each course its own view and push
        // address. The later arg calls scan the inserted name again, so a name must not contain a
        // place marker such as %3.
        courses += QStringLiteral(R"({"id":%1,"name":"%2","startOffsetMinutes":%3,"endOffsetMinutes":%4,)"
                                  R"("viewUrl":"http://127.0.0.1/view/%1",)"
                                  R"("pushCdnList":[{"cdnName":"c","pushUrl":"rtmp://127.0.0.1/live/%1","strength":1}]})")
                       .arg(id)
                       .arg(escaped)
                       .arg(start)
                       .arg(end);
    };
    // Started five minutes ago and running for two more hours, so the course stays in progress
    // however long the test takes.
    add(601, kBold, -5, 120);
    add(602, kLong, -5, 120);
    add(603, kMaths, 60, 150);    // not started
    add(604, kAmp, -120, -60);    // over
    // Adds 21 courses to the four above. At 10 a page that makes pages of 10, 10 and 5 rows, with
    // 课程25 in the very last row.
    for (int i = 5; i <= 25; ++i)
        add(600 + i, QStringLiteral("课程%1").arg(i), -5, 120);
    return QStringLiteral(R"({"accounts":[{"userName":"demo","password":"demo123","id":10001,"name":"demo",)"
                          R"("nickname":"演示老师","whiteBoardUrl":"http://127.0.0.1:9/wb"}],"courses":[%1]})")
        .arg(courses)
        .toUtf8();
}

// Each test starts logged in to a server that holds CourseData, with no course joined. Tests open
// the dialog with Open, then note the refill count, trigger an action and wait for the count to
// rise before they read the table.
class CourseListTest : public ServerWidgetsTest {
protected:
    void SetUp() override
    {
        ServerWidgetsTest::SetUp();
        // A fatal failure inside a helper only leaves that helper. The macro passes it on, so that
        // no login is tried without a server.
        ASSERT_NO_FATAL_FAILURE(StartServer(CourseData()));
        ASSERT_NO_FATAL_FAILURE(Login());
    }
    // Opens a dialog and waits for the refill of page 1.
    std::unique_ptr<TSCourseListWidget> Open()
    {
        // Reset before the dialog exists, so the wait below can only end on a signal sent after
        // this point.
        refills = 0;
        auto dialog = std::make_unique<TSCourseListWidget>();
        // With the dialog as context object the connection ends when the dialog is destroyed.
        // Direct connections run in the order they were made, so slots the constructor connected
        // to this signal run before the count goes up.
        QObject::connect(bus, &TSEducationEventManger::SignalCourseList, dialog.get(), [this] { ++refills; });
        // isVisible() would be false for any child of a dialog not yet shown. isVisibleTo() tells
        // whether the label would appear once the dialog does.
        EXPECT_FALSE(Child<QLabel>(dialog.get(), "m_pPage")->isVisibleTo(dialog.get())) << "no page count before a refill";
        dialog->show();
        // ASSERT macros need a void function, so a timeout is recorded here and the dialog is
        // returned all the same.
        EXPECT_TRUE(tstest::WaitUntil([&] { return refills > 0; }, tstest::kProcessWaitMs));
        return dialog;
    }
    // The caller must read refills before the action that causes the refill. Read afterwards, the
    // count might already include it and the wait would time out.
    bool WaitRefill(int before) { return tstest::WaitUntil([&] { return refills > before; }, tstest::kProcessWaitMs); }
    QTableWidget* Table(QWidget* dialog) { return Child<QTableWidget>(dialog, "m_pCourseList"); }
    // item() returns null for a cell that does not exist, so tests check the row count before they
    // read cells.
    QString Cell(QWidget* dialog, int row, int column) { return Table(dialog)->item(row, column)->text(); }
    // A running total since the server started, so tests compare it with an earlier reading.
    int PageRequests() { return server.count("event", "iq/coursePage"); }

    int refills = 0;
};

TEST_F(CourseListTest, NamesShownLiterallyAndStatesByTheLocalClock)
{
    // Joined before the dialog opens, so that the first refill already has a current course to
    // name and select.
    ASSERT_NO_FATAL_FAILURE(Join(601));
    auto dialog = Open();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("课程列表"));
    QTableWidget* table = Table(dialog.get());
    ASSERT_EQ(table->rowCount(), 10);
    EXPECT_EQ(table->columnCount(), 4);
    const struct {
        QString name;
        const char* state;
    } rows[] = {{kBold, "课程进行中"}, {kLong, "课程进行中"}, {kMaths, "课程未开始"}, {kAmp, "课程过期"}};
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(Cell(dialog.get(), row, 0), rows[row].name);
        EXPECT_EQ(Cell(dialog.get(), row, 3), QString::fromUtf8(rows[row].state));
        // The time depends on when the test runs, so only its format is checked.
        const QDateTime start = QDateTime::fromString(Cell(dialog.get(), row, 1), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        ASSERT_TRUE(start.isValid());
    }
    // The joined course is named literally and selected.
    auto* current = Child<QLabel>(dialog.get(), "m_pCourse");
    // text() returns the source string even if the label renders it as markup. Only together with
    // the format check below does this prove a literal display.
    EXPECT_EQ(current->text(), kBold);
    EXPECT_EQ(current->textFormat(), Qt::PlainText);
    EXPECT_EQ(TipShows(current->toolTip()), kBold);
    EXPECT_EQ(table->currentRow(), 0);
    // The old dialog has to go first: while Open builds the next one, its connection would still
    // raise refills. The table and current pointers die with it.
    dialog.reset();

    // A 5,000-character name: elided in the label, the whole name in text and tip, window on screen.
    ASSERT_NO_FATAL_FAILURE(Join(602));
    dialog = Open();
    current = Child<QLabel>(dialog.get(), "m_pCourse");
    EXPECT_EQ(current->text(), kLong);
    EXPECT_EQ(TipShows(current->toolTip()), kLong);
    // Qt applies layout changes through posted events, so the geometry is read only after a short
    // wait.
    Settle(50);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(dialog->width(), screen.width());
    EXPECT_LE(dialog->height(), screen.height());
    // The exact size shows that the long name's size hint has not stretched the window.
    EXPECT_EQ(dialog->size(), QSize(574, 475));
    EXPECT_LE(current->geometry().right(), dialog->width());
}

TEST_F(CourseListTest, PagingAsksOnlyForPagesThatExist)
{
    auto dialog = Open();
    auto* page = Child<QLabel>(dialog.get(), "m_pPage");
    auto* before = Child<QPushButton>(dialog.get(), "m_pBefore");
    auto* next = Child<QPushButton>(dialog.get(), "m_pNext");
    EXPECT_TRUE(page->isVisible() && before->isVisible() && next->isVisible());
    EXPECT_EQ(page->text(), QStringLiteral("1/共3页"));

    int requests = PageRequests();
    before->click();
    // A request that must not happen cannot be waited for, so the test pauses and then compares
    // the counts.
    Settle(300);
    EXPECT_EQ(boxes, QStringList{QStringLiteral("提示|第一页")});
    EXPECT_EQ(PageRequests(), requests) << "no request for page 0";

    for (int expected = 2; expected <= 3; ++expected) {
        const int refilled = refills;
        next->click();
        ASSERT_TRUE(WaitRefill(refilled));
        EXPECT_EQ(page->text(), QStringLiteral("%1/共3页").arg(expected));
    }
    EXPECT_EQ(Table(dialog.get())->rowCount(), 5);
    EXPECT_EQ(Cell(dialog.get(), 4, 0), QStringLiteral("课程25"));
    // Drops the first-page message, so the next comparison sees only what the last click raises.
    boxes.clear();
    requests = PageRequests();
    next->click();
    Settle(300);
    EXPECT_EQ(boxes, QStringList{QStringLiteral("提示|最后一页")});
    EXPECT_EQ(PageRequests(), requests);

    // A single page hides the paging.
    server.send(R"({"cmd":"answer","event":"iq/coursePage","reply":[{"code":0,"value":{"pageIndex":1,"pageSize":10,)"
                R"("pageTotal":1,"amount":0,"data":[]}}]})");
    // The script must be in place before the request below, or the regular course page could be
    // the answer.
    ASSERT_TRUE(server.waitFor("scripted", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs));
    const int refilled = refills;
    // Asked for through chat, because the next button sends nothing on the last page. The dialog
    // still refills through the signal.
    chat->GetCoursePage(1);
    ASSERT_TRUE(WaitRefill(refilled));
    EXPECT_FALSE(page->isVisible() || before->isVisible() || next->isVisible());
    EXPECT_EQ(Table(dialog.get())->rowCount(), 0);
}

TEST_F(CourseListTest, DoubleClickJoinsTheRowsCourseWithItsAddresses)
{
    auto dialog = Open();
    QTableWidget* table = Table(dialog.get());
    // "确定" without a row leaves the dialog open and joins nothing.
    ASSERT_EQ(table->currentRow(), -1);
    Child<QPushButton>(dialog.get(), "m_pSure")->click();
    Settle(200);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(server.count("event", "joinCourse"), 0);

    // The row keeps its course even when the manager's page changes underneath.
    chat->m_coursePage.courses.clear();
    // Any cell of the row joins it (the table's signal, as a double-click raises it).
    emit table->cellDoubleClicked(2, 1);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_FALSE(dialog->isVisible());
    QString push, view;
    TSEducationConfigManger::GetInstance()->getUserConfig("live_push_url", &push);
    TSEducationConfigManger::GetInstance()->getUserConfig("live_view_url", &view);
    // Row 2 is course 603, and the id inside both addresses shows that they come from that row.
    EXPECT_EQ(push, QStringLiteral("rtmp://127.0.0.1/live/603"));
    EXPECT_EQ(view, QStringLiteral("http://127.0.0.1/view/603"));
    rapidjson::Document join;
    ASSERT_TRUE(server.waitForEvent("joinCourse", tstest::kProcessWaitMs, &join));
    EXPECT_EQ(join["args"][0]["courseId"].GetInt64(), 603);
}

// A course the server sent without a usable id reads id 0, which is also the current id
// between a login and the first join: none of them is ever the current course.
TEST_F(CourseListTest, ACourseWithoutAnIdIsNeverTheCurrentOne)
{
    // The id is inserted as raw JSON, so it can be absent, a number or a quoted text. The
    // two-argument arg fills both places in one pass, without rescanning what it inserted.
    auto entry = [](const QString& id, const QString& name) {
        return QStringLiteral(R"({%1"name":"%2","startTime":1,"endTime":2,"viewUrl":"http://127.0.0.1/view/%2",)"
                              R"("pushCdnList":[{"cdnName":"c","pushUrl":"rtmp://127.0.0.1/live/%2","strength":1}]})")
            .arg(id.isEmpty() ? QString() : QStringLiteral("\"id\":%1,").arg(id), name);
    };
    const QString none = QStringLiteral("暂时没有选择课程");
    // The cases share one login and nothing undoes a join, so those with joined 0 must come before
    // the first that joins.
    const struct {
        const char* what;
        qlonglong joined;  // 0: only logged in
        QStringList page;
        QString named;
        int selected;
    } cases[] = {
        {"no id, before any join", 0, {entry("", "a")}, none, -1},
        {"id 0, before any join", 0, {entry("0", "a")}, none, -1},
        {"id as a text \"0\", before any join", 0, {entry("\"0\"", "a")}, none, -1},
        {"id-less courses beside the joined one", 601,
         {entry("", "a"), entry("\"601\"", "b"), entry("0", "c"), entry("601", "d")}, "d", 3},
        {"only id-less courses after a join", 601, {entry("", "a"), entry("0", "b")}, none, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last case finds 601 already current and skips the join.
        if (c.joined && chat->m_llCourseId != c.joined) {
            ASSERT_NO_FATAL_FAILURE(Join(c.joined));
        }
        ASSERT_EQ(chat->m_llCourseId, c.joined);
        server.send(QStringLiteral(R"({"cmd":"answer","event":"iq/coursePage","times":1,"reply":[{"code":0,"value":)"
                                   R"({"pageIndex":1,"pageSize":10,"pageTotal":1,"amount":%1,"data":[%2]}}]})")
                        .arg(c.page.size())
                        .arg(c.page.join(QLatin1Char(',')))
                        .toStdString());
        ASSERT_TRUE(server.waitFor("scripted", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs));
        auto dialog = Open();
        QTableWidget* table = Table(dialog.get());
        ASSERT_EQ(table->rowCount(), c.page.size());
        EXPECT_EQ(Child<QLabel>(dialog.get(), "m_pCourse")->text(), c.named);
        EXPECT_EQ(table->currentRow(), c.selected);
        // Qt keeps the current cell and the selection apart, so both are checked.
        EXPECT_EQ(table->selectedItems().isEmpty(), c.selected < 0);
    }

    // Double-clicking an id-less row joins nothing and leaves the broadcast's addresses alone.
    TSEducationConfigManger::GetInstance()->setUserConfig("live_push_url", QStringLiteral("rtmp://kept"));
    // Course 601 was joined above, so the count is compared with this reading and not with zero.
    const int joins = server.count("event", "joinCourse");
    server.send(QStringLiteral(R"({"cmd":"answer","event":"iq/coursePage","times":1,"reply":[{"code":0,"value":)"
                               R"({"pageIndex":1,"pageSize":10,"pageTotal":1,"amount":2,"data":[%1,%2]}}]})")
                    .arg(entry("", "a"), entry("0", "b"))
                    .toStdString());
    ASSERT_TRUE(server.waitFor("scripted", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs));
    auto dialog = Open();
    QTableWidget* table = Table(dialog.get());
    ASSERT_EQ(table->rowCount(), 2);
    // Tries both ways to join on each row. The dialog has to stay open after the first row for the
    // second to be tried.
    for (int row = 0; row < 2; ++row) {
        emit table->cellDoubleClicked(row, 0);
        table->selectRow(row);
        Child<QPushButton>(dialog.get(), "m_pSure")->click();
    }
    // Goes past the dialog, so that the manager's own handling of id 0 is covered too.
    chat->JoinCourse(0);
    Settle(300);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(server.count("event", "joinCourse"), joins);
    QString push;
    TSEducationConfigManger::GetInstance()->getUserConfig("live_push_url", &push);
    EXPECT_EQ(push, QStringLiteral("rtmp://kept"));
    EXPECT_EQ(chat->m_llCourseId, 601) << "the chosen course stays chosen";
}

TEST_F(CourseListTest, ProlongSends1800AndRefillsAtPageOne)
{
    ASSERT_NO_FATAL_FAILURE(Join(601));
    auto dialog = Open();
    const int refilled = refills;
    // Moves to page 2 first, since a return to page 1 would not show if the dialog had never left
    // it.
    Child<QPushButton>(dialog.get(), "m_pNext")->click();
    ASSERT_TRUE(WaitRefill(refilled));
    ASSERT_EQ(Child<QLabel>(dialog.get(), "m_pPage")->text(), QStringLiteral("2/共3页"));

    // Read before the click, because the refill may arrive while the test is still waiting for the
    // prolong event.
    const int again = refills;
    Child<QPushButton>(dialog.get(), "m_pDelay")->click();
    rapidjson::Document prolong;
    ASSERT_TRUE(server.waitForEvent("prolong", tstest::kProcessWaitMs, &prolong));
    EXPECT_EQ(prolong["args"][0]["second"].GetInt(), 1800);
    ASSERT_TRUE(WaitRefill(again));
    EXPECT_EQ(Child<QLabel>(dialog.get(), "m_pPage")->text(), QStringLiteral("1/共3页"));
    EXPECT_EQ(Cell(dialog.get(), 0, 0), kBold);
}

// Needs neither server nor dialog, since CourseState takes the current time as an argument.
TEST(CourseStateTest, BoundariesInWholeSeconds)
{
    // Milliseconds, one hour apart.
    const qint64 start = 1700000000000, end = 1700003600000;
    struct Case {
        qint64 now;
        // The start belongs to the course and the end does not: start - 1 is not started, start is
        // in progress, end - 1 is still in progress and end itself is over.
        const char* state;
    } const cases[] = {
        {start - 1000, "课程未开始"}, {start - 1, "课程未开始"}, {start, "课程进行中"}, {start + 999, "课程进行中"},
        {end - 1, "课程进行中"},      {end, "课程过期"},         {end + 500, "课程过期"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TSCourseListWidget::CourseState(start, end, c.now), QString::fromUtf8(c.state)) << c.now;
}

}  // namespace
