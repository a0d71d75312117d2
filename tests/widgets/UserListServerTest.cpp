// The participant list fed by the scripted classroom server: rows built from the server's
// users, one row per user id, and the invite, ban, kick and raised-hand controls of a row.
#include "ServerWidgetsFixture.h"
#include "TSClassroomMessage.h"
#include "TSCourseListWidget.h"
#include "TSUserListWidget.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

namespace {

using namespace widgetstest;

// Repeats the nickname of user 1 in the script below, so the two must change together. It is real
// markup, so a label or tool tip that rendered it would show a bold x without the tags.
const QString kBold = QStringLiteral("<b>x</b>");
// Far wider than a row of 300 pixels, so the geometry checks meet a name that has to be cut. It
// also stands for the record that a later push must not overwrite.
const QString kLong = QString(5000, QChar(0x540d));  // 5,000 × "名"

// Covers each mapping the first test checks: the roles 3, 11, 12 and 1, the device values "pc",
// "PC" and empty, and both ban states. The ids rise in list order, which the WaitIds calls rely
// on.
QByteArray Users()
{
    // The adjacent raw pieces form one string before arg runs, and %1 is its only marker. Another
    // percent sign followed by a digit would be taken for a marker too. At three UTF-8 bytes per
    // character, the long name alone adds 15,000 bytes to the reply.
    return QStringLiteral(
               R"({"accounts":[{"userName":"demo","password":"demo123","id":10001,"name":"demo","nickname":"演示老师"}],)"
               R"("courses":[{"id":701,"name":"c","pushCdnList":[{"cdnName":"c","pushUrl":"rtmp://127.0.0.1/live/1","strength":1}]}],)"
               R"("students":[)"
               R"({"id":1,"nickname":"<b>x</b>","role":3,"device":"pc","state":0},)"
               R"({"id":2,"nickname":"%1","role":11,"device":"PC","state":1},)"
               R"({"id":3,"nickname":"A&B","role":12,"device":"","state":0},)"
               R"({"id":4,"nickname":"张三","role":1,"device":"pc","state":1}]})")
        .arg(kLong)
        .toUtf8();
}

// Runs a real list widget against the scripted server. Each test brings the users in by joining
// course 701 or by asking for the list, waits for the ids, and then checks rows, bus signals or
// the requests the server received.
class UserListServerTest : public ServerWidgetsTest {
protected:
    void SetUp() override
    {
        ServerWidgetsTest::SetUp();
        // A fatal assertion inside a helper returns only from that helper. The wrapper ends SetUp
        // as well, so nothing logs in to a server that failed to start.
        ASSERT_NO_FATAL_FAILURE(StartServer(Users()));
        // Created before the login, so the widget already exists when the login answer and the
        // later pushes arrive.
        list = std::make_unique<TSUserListWidget>();
        list->setFixedSize(320, 400);
        list->show();
        ASSERT_NO_FATAL_FAILURE(Login());
    }
    void TearDown() override
    {
        // The widget goes first, while what the base fixture set up is still there.
        list.reset();
        ServerWidgetsTest::TearDown();
    }
    TSUserListItem* Row(qlonglong id) const
    {
        // A row taken off the list can remain a child widget until its deferred delete runs.
        // Requiring the id in UserIds() as well keeps such a leftover from being returned; an id
        // that is not listed gives null.
        for (TSUserListItem* row : list->findChildren<TSUserListItem*>())
            if (row->UserId() == id && list->UserIds().contains(id))
                return row;
        return nullptr;
    }
    bool WaitIds(const QList<qlonglong>& ids)
    {
        // Compares order as well as content, so {1, 2, 3, 4} does not match the same ids in
        // another sequence. False means the wait ran out.
        return tstest::WaitUntil([&] { return list->UserIds() == ids; }, tstest::kProcessWaitMs);
    }
    // Shows and lays out what the last events added, as the next paint would.
    static void FlushLayout()
    {
        // Handling one posted event can post another, such as a layout request that follows a
        // show, so a single pass might leave the geometry unfinished.
        for (int pass = 0; pass < 3; ++pass)
            QCoreApplication::sendPostedEvents();
    }
    // The id must be listed, because Child calls findChild on the row without a null check.
    QPushButton* Button(qlonglong id, const char* name) const { return Child<QPushButton>(Row(id), name); }
    // The single request of this event carrying "studentId" id, waited for.
    bool Request(const std::string& event, qlonglong id)
    {
        rapidjson::Document d;
        return server.waitFor(
            "event",
            [&](const rapidjson::Document& line) {
                // Type and presence are checked before the lookup below, since rapidjson asserts
                // on a missing member or an index into a value of the wrong type. Other events
                // pass through here too and must simply not match.
                if (Str(line["event"]) != event || !line["args"].IsArray() || line["args"].Empty() ||
                    !line["args"][0].IsObject() || !line["args"][0].HasMember("studentId"))
                    return false;
                const rapidjson::Value& student = line["args"][0]["studentId"];
                // The id has to travel as a JSON number; the string "3" would not count as a
                // request for user 3.
                return student.IsInt64() && student.GetInt64() == id;
            },
            tstest::kProcessWaitMs, &d);
    }

    std::unique_ptr<TSUserListWidget> list;
};

TEST_F(UserListServerTest, RowsShowTheServersUsersLiterally)
{
    ASSERT_NO_FATAL_FAILURE(Join(701));
    ASSERT_TRUE(WaitIds({1, 2, 3, 4}));
    FlushLayout();
    // Expected look per script record. Roles 3, 11 and 12 give the three tags and role 1 gives
    // none; state 1 means banned. Only the exact lower-case "pc" counts as a computer, so "PC" and
    // the empty device both expect the mobile icon.
    struct Case {
        qlonglong id;
        QString name;
        bool mobile;  // mobile icon, no invite button
        const char* tag;
        bool banned;
    } const cases[] = {
        {1, kBold, false, "[主讲]", false},
        {2, kLong, true, "[学生]", true},
        {3, QStringLiteral("A&B"), true, "[嘉宾]", false},
        {4, QStringLiteral("张三"), false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        TSUserListItem* row = Row(c.id);
        ASSERT_NE(row, nullptr);
        // The size is the same for every case, including the name of 5,000 characters.
        EXPECT_EQ(row->size(), QSize(300, 38));
        auto* name = Child<TsElidedLabel>(row, "m_pUserName");
        EXPECT_EQ(name->text(), c.name);
        // Comparing text() is not enough: a QLabel returns its source string even when it renders
        // it as rich text. The format proves that the tags are shown as typed.
        EXPECT_EQ(name->textFormat(), Qt::PlainText);
        // Qt renders a tool tip that looks like markup, so the expected tip is the converted name
        // and not the raw one.
        EXPECT_EQ(name->toolTip(), PlainTextForMessageBox(c.name)) << "the full name as a literal tip";
        EXPECT_LE(name->geometry().right(), 300) << "a long name is elided, never widening the row";
        EXPECT_EQ(Child<QLabel>(row, "m_pUserType")->text(), QString::fromUtf8(c.tag));
        EXPECT_EQ(Button(c.id, "m_pLoginWay")->isChecked(), c.mobile);
        // The login-way button only indicates the device; its checked state is not for the user to
        // change.
        EXPECT_FALSE(Button(c.id, "m_pLoginWay")->isEnabled());
        // isVisibleTo(row) asks about visibility within the row, whatever the state of the widgets
        // around it.
        EXPECT_EQ(Button(c.id, "m_pJoinLive")->isVisibleTo(row), !c.mobile);
        EXPECT_EQ(Button(c.id, "m_pMuzzle")->isChecked(), c.banned);
        EXPECT_FALSE(Child<QLabel>(row, "m_pHandsUP")->isVisibleTo(row));
        for (const char* button : {"m_pMuzzle", "m_pKick"}) {
            // Guards against the long name of user 2 pushing the ban and kick buttons past the
            // right edge.
            const QRect r = Button(c.id, button)->geometry();
            EXPECT_TRUE(QRect(0, 0, 300, 38).contains(r)) << button << " inside the row";
        }
    }
    // The list's last user stands at the top.
    EXPECT_LT(Row(4)->mapTo(list.get(), QPoint()).y(), Row(1)->mapTo(list.get(), QPoint()).y());
}

TEST_F(UserListServerTest, OneRowPerUserWhateverTheServerRepeats)
{
    ASSERT_NO_FATAL_FAILURE(Join(701));
    ASSERT_TRUE(WaitIds({1, 2, 3, 4}));
    server.send(R"({"cmd":"push","event":"online","args":[{"id":5,"nickname":"first","role":11,"device":"pc","state":0}]})");
    server.send(R"({"cmd":"push","event":"online","args":[{"id":5,"nickname":"second","role":12,"device":"PC","state":1}]})");
    // The first push alone satisfies this wait. It is the later wait for id 6 that shows the
    // second push was handled as well, because the messages arrive in the order sent.
    ASSERT_TRUE(WaitIds({1, 2, 3, 4, 5}));
    // The manager now holds id 5 twice; this push repeats 2 and 5 and brings 6.
    server.send(R"({"cmd":"push","event":"onlineStudentList","args":[{"value":[)"
                R"({"id":2,"nickname":"again","role":11,"device":"pc","state":0},)"
                R"({"id":5,"nickname":"third","role":11,"device":"pc","state":0},)"
                R"({"id":6,"nickname":"six","role":11,"device":"pc","state":0}]}]})");
    ASSERT_TRUE(WaitIds({1, 2, 3, 4, 5, 6}));
    // The first record of an id wins: neither "second" nor "third" replaces it, and user 2 below
    // keeps the long name instead of "again".
    EXPECT_EQ(Child<TsElidedLabel>(Row(5), "m_pUserName")->text(), QStringLiteral("first"));
    EXPECT_EQ(Child<TsElidedLabel>(Row(2), "m_pUserName")->text(), kLong);
    // Outside an event loop a plain sendPostedEvents() leaves deferred deletes waiting, so they
    // are requested by type. Without this step, replaced rows could still be counted below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    FlushLayout();
    EXPECT_EQ(list->findChildren<TSUserListItem*>().size(), 6) << "the rows of the rebuild and no others";
    // Searches for the row with the smallest y in list coordinates. Id 6 came last, so it must be
    // on top.
    int top = INT_MAX;
    qlonglong topId = 0;
    for (TSUserListItem* row : list->findChildren<TSUserListItem*>()) {
        const int y = row->mapTo(list.get(), QPoint()).y();
        if (y < top) {
            top = y;
            topId = row->UserId();
        }
    }
    EXPECT_EQ(topId, 6);
}

TEST_F(UserListServerTest, KickInviteAndBanSendTheirRequests)
{
    ASSERT_NO_FATAL_FAILURE(Join(701));
    ASSERT_TRUE(WaitIds({1, 2, 3, 4}));
    QSignalSpy undoInvite(bus, &TSEducationEventManger::SignalUndoInvite);

    // Kick: the row leaves the list and hides inside its own click, and is gone once events run.
    QPointer<TSUserListItem> kicked = Row(3);
    // The clicked button belongs to the row being removed. Deleting the row at once would destroy
    // the sender while its click is still being delivered, which is why the pointer must survive
    // this call.
    Button(3, "m_pKick")->click();
    EXPECT_EQ(list->UserIds(), (QList<qlonglong>{1, 2, 4}));
    ASSERT_FALSE(kicked.isNull());
    EXPECT_TRUE(kicked->isHidden());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(kicked.isNull()) << "gone once events run";
    ASSERT_TRUE(Request("kickout", 3));
    // Leaves time for a duplicate request to arrive; counting at once could miss it.
    Settle(200);
    EXPECT_EQ(server.count("event", "kickout"), 1);

    // Invite and withdraw.
    QPushButton* invite = Button(1, "m_pJoinLive");
    // User 1 has the device "pc" and therefore an invite button that is shown. The first click
    // checks it and invites, the second unchecks it and withdraws.
    invite->click();
    ASSERT_TRUE(Request("doInvite", 1));
    invite->click();
    ASSERT_TRUE(Request("undoInvite", 1));
    EXPECT_EQ(undoInvite.count(), 1);
    EXPECT_EQ(undoInvite.at(0).at(0).toLongLong(), 1);
    // A refusal unchecks without a request or SignalUndoInvite.
    invite->click();
    ASSERT_TRUE(Request("doInvite", 1));
    server.send(R"({"cmd":"push","event":"inviteReply","args":[{"reply":0,"studentId":1}]})");
    EXPECT_TRUE(tstest::WaitUntil([&] { return !invite->isChecked(); }, tstest::kProcessWaitMs));
    Settle(200);
    // Both counts stay at the 1 left by the withdrawal above, so unchecking from code is not
    // mistaken for a click.
    EXPECT_EQ(server.count("event", "undoInvite"), 1);
    EXPECT_EQ(undoInvite.count(), 1);

    // Ban and unban, from the record's state.
    QPushButton* muzzle = Button(1, "m_pMuzzle");
    // User 1 starts with state 0, so the first click bans and the second lifts the ban.
    muzzle->click();
    ASSERT_TRUE(Request("ban", 1));
    muzzle->click();
    ASSERT_TRUE(Request("undoBan", 1));
    Button(2, "m_pMuzzle")->click();  // banned by its record: the click unbans
    ASSERT_TRUE(Request("undoBan", 2));
}

TEST_F(UserListServerTest, RaisedHandShowsOnItsRowForAMinuteAfterTheLatest)
{
    ASSERT_NO_FATAL_FAILURE(Join(701));
    ASSERT_TRUE(WaitIds({1, 2, 3, 4}));
    QSignalSpy hands(bus, &TSEducationEventManger::SignalHandUp);
    auto mark = [&](qlonglong id) { return Child<QLabel>(Row(id), "m_pHandsUP")->isVisibleTo(Row(id)); };
    // Returns all timers of that name, so that a second hand creating another timer would show up
    // in the count.
    auto timers = [&](qlonglong id) { return Row(id)->findChildren<QTimer*>(QStringLiteral("m_pHandUpTimer")); };

    server.send(R"({"cmd":"push","event":"handsup","args":[4]})");
    ASSERT_TRUE(tstest::WaitUntil([&] { return hands.count() == 1; }, tstest::kProcessWaitMs));
    EXPECT_TRUE(mark(4));
    // A row gets its timer only when its hand is first raised, so the other rows must have none at
    // all.
    for (qlonglong other : {1, 2, 3}) {
        EXPECT_FALSE(mark(other)) << other;
        EXPECT_TRUE(timers(other).isEmpty()) << other;
    }
    ASSERT_EQ(timers(4).size(), 1);
    QTimer* timer = timers(4).first();
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), TSUserListItem::kHandUpMs);

    // Lets the countdown drop visibly, to roughly 59,600 of 60,000 ms. Without the pause, a
    // restarted timer could not be told from one that simply kept running.
    Settle(400);
    const int before = timer->remainingTime();
    server.send(R"({"cmd":"push","event":"handsup","args":[4]})");
    ASSERT_TRUE(tstest::WaitUntil([&] { return hands.count() == 2; }, tstest::kProcessWaitMs));
    EXPECT_EQ(timers(4).size(), 1) << "one timer per row";
    EXPECT_GT(timer->remainingTime(), before) << "the second hand restarts the minute";
    // The margin of five seconds tolerates a slow machine and still demands an almost full minute.
    EXPECT_GT(timer->remainingTime(), TSUserListItem::kHandUpMs - 5000);

    // Its firing (brought forward) hides the mark; the row stays.
    timer->setInterval(1);
    // Changing the interval of a running QTimer restarts it with the new value, so it fires after
    // about 1 ms instead of a minute.
    EXPECT_TRUE(tstest::WaitUntil([&] { return !mark(4); }, tstest::kProcessWaitMs));
    EXPECT_EQ(list->UserIds(), (QList<qlonglong>{1, 2, 3, 4}));
}

TEST_F(UserListServerTest, LoginAnswersAndClearUsersEmptyTheList)
{
    // ASSERT macros need a function returning void, so a failure cannot be returned as a value;
    // callers wrap the call to stop on it. The list is requested directly here, without joining a
    // course.
    auto fill = [&] {
        chat->GetOnlineStudentList();
        ASSERT_TRUE(WaitIds({1, 2, 3, 4}));
    };
    // Installed after the fixture's own login, so the counts start at zero.
    QSignalSpy answers(chat, &TSChatManger::signalbLoginSucess);
    ASSERT_NO_FATAL_FAILURE(fill());
    chat->Login(QStringLiteral("demo"), QStringLiteral("demo123"));
    ASSERT_TRUE(tstest::WaitUntil([&] { return answers.count() == 1; }, tstest::kProcessWaitMs));
    EXPECT_TRUE(list->UserIds().isEmpty()) << "after a successful login answer";

    ASSERT_NO_FATAL_FAILURE(fill());
    chat->Login(QStringLiteral("demo"), QStringLiteral("wrong"));
    ASSERT_TRUE(tstest::WaitUntil([&] { return answers.count() == 2; }, tstest::kProcessWaitMs));
    // The first argument of the signal is the success flag. A refusal empties the list just as a
    // success does.
    EXPECT_FALSE(answers.at(1).at(0).toBool());
    EXPECT_TRUE(list->UserIds().isEmpty()) << "after a refused login answer";

    ASSERT_NO_FATAL_FAILURE(fill());
    QPointer<TSUserListItem> row = Row(1);
    list->ClearUsers();
    EXPECT_TRUE(list->UserIds().isEmpty());
    // No events were run in between, so ClearUsers destroys the rows at once, unlike a kick, which
    // defers it.
    EXPECT_TRUE(row.isNull());
}

}  // namespace
