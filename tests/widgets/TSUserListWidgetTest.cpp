// The participant list: rows follow the bus's join, leave and kick reports and are deleted
// when removed; a login answer or a forced log-off empties it.
#include "TSEducationEventManger.h"
#include "TSUserListWidget.h"
#include "TestSupport.h"
#include "WidgetsFixture.h"

#include "TSCourseListWidget.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>

namespace {

// Sends participant reports over the event bus to a list widget and compares its ids and rows with
// what was reported. The id is the key: it decides whether a join is new and which row a leave or
// kick removes. Rows are found through the ids, since a removed row lives on hidden until its
// deferred deletion runs. Larger user lists come from the chat object and are turned into rows bit
// by bit, so those tests let events run before they compare.
class UserListTest : public widgetstest::OfflineWidgetsTest {
protected:
    // The n-th row in the order of adding, among the rows still listed.
    TSUserListItem* Row(const TSUserListWidget& list, int n) const
    {
        const QList<qlonglong> ids = list.UserIds();
        if (n >= ids.size())
            return nullptr;
        // A hidden row is skipped, as one that was removed and waits for deletion may carry the
        // same id as a newer row.
        for (TSUserListItem* row : list.findChildren<TSUserListItem*>())
            if (row->UserId() == ids[n] && !row->isHidden())
                return row;
        return nullptr;
    }
    static QString Name(TSUserListItem* row) { return widgetstest::Child<TsElidedLabel>(row, "m_pUserName")->text(); }
    static QString Tag(TSUserListItem* row) { return widgetstest::Child<QLabel>(row, "m_pUserType")->text(); }
    TSEducationEventManger* bus = TSEducationEventManger::GetInstance();
};

TEST_F(UserListTest, RowsFollowJoinLeaveAndKick)
{
    TSUserListWidget list;
    bus->EmitUserJoined(1, QStringLiteral("张三"), QStringLiteral("pc"), 11, 0);
    bus->EmitUserJoined(2, QStringLiteral("李四"), QStringLiteral("android"), 12, 1);
    bus->EmitUserJoined(2, QStringLiteral("李四-again"), QStringLiteral("pc"), 11, 0);
    bus->EmitUserJoined(3, QStringLiteral("王五"), QStringLiteral("pc"), 3, 0);
    EXPECT_EQ(list.UserIds(), (QList<qlonglong>{1, 2, 3})) << "a second join of one id is ignored";
    ASSERT_NE(Row(list, 1), nullptr);
    EXPECT_EQ(Name(Row(list, 1)), QStringLiteral("李四")) << "the first report stands";

    // QPointer turns null when the row is deleted, which shows the difference between hidden and
    // gone.
    QPointer<TSUserListItem> second = Row(list, 1);
    bus->EmitKickUser(2);
    EXPECT_EQ(list.UserIds(), (QList<qlonglong>{1, 3}));
    ASSERT_FALSE(second.isNull());
    EXPECT_TRUE(second->isHidden()) << "a removed row hides at once";
    // Deferred deletions are delivered by name here, as no event loop runs in between to do it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(second.isNull()) << "and is deleted once events run";

    bus->EmitUserLeft(1);
    bus->EmitKickUser(99);  // nobody: nothing
    EXPECT_EQ(list.UserIds(), QList<qlonglong>{3});
}

TEST_F(UserListTest, NewestRowStandsOnTop)
{
    TSUserListWidget list;
    list.setFixedSize(320, 300);
    bus->EmitUserJoined(1, QStringLiteral("a"), QStringLiteral("pc"), 11, 0);
    bus->EmitUserJoined(2, QStringLiteral("b"), QStringLiteral("pc"), 11, 0);
    list.show();
    ASSERT_TRUE(tstest::WaitUntil([&] { return Row(list, 1) && Row(list, 1)->isVisible(); }, tstest::kProcessWaitMs));
    TSUserListItem* first = Row(list, 0);
    TSUserListItem* second = Row(list, 1);
    // Both positions are mapped into the list's coordinates; the smaller y is higher up, so the
    // later join stands above the earlier one.
    EXPECT_LT(second->mapTo(&list, QPoint()).y(), first->mapTo(&list, QPoint()).y());
    EXPECT_EQ(first->size(), QSize(300, 38));
}

TEST_F(UserListTest, RoleTags)
{
    const struct {
        // Roles 1 and 2 have no tag, so the label must be empty.
        int role;
        const char* tag;
    } cases[] = {{3, "[主讲]"}, {11, "[学生]"}, {12, "[嘉宾]"}, {1, ""}, {2, ""}};
    TSUserListWidget list;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        // A fresh id for each case, since a repeated one would be ignored and no row added.
        bus->EmitUserJoined(100 + n, QStringLiteral("u"), QStringLiteral("pc"), c.role, 0);
        ASSERT_NE(Row(list, n), nullptr);
        EXPECT_EQ(Tag(Row(list, n)), QString::fromUtf8(c.tag));
        ++n;
    }
}

// Empties the list in each way and refills it with the same ids, which works only if the ids were
// forgotten along with the rows.
TEST_F(UserListTest, ClearedByLogOffAndByEveryLoginAnswer)
{
    TSUserListWidget list;
    auto fill = [&] {
        bus->EmitUserJoined(1, QStringLiteral("a"), QStringLiteral("pc"), 11, 0);
        bus->EmitUserJoined(2, QStringLiteral("b"), QStringLiteral("pc"), 11, 0);
        ASSERT_EQ(list.UserIds().size(), 2);
    };
    fill();
    QPointer<TSUserListItem> row = Row(list, 0);
    list.ClearUsers();
    EXPECT_TRUE(list.UserIds().isEmpty());
    // No events were run since the call: clearing deletes the rows at once, unlike a kick.
    EXPECT_TRUE(row.isNull());

    for (bool success : {true, false}) {
        fill();
        emit chat->signalbLoginSucess(success);
        EXPECT_TRUE(list.UserIds().isEmpty()) << "login answer " << success;
    }
}


// A long rebuild is made in slices; a leave and a join reported meanwhile keep their effect and
// the order of adding.
TEST_F(UserListTest, LongRebuildInSlicesKeepsLaterReports)
{
    TSUserListWidget list;
    list.show();
    const int count = 1500;
    QList<qlonglong> expected;
    for (int i = 0; i < count; ++i) {
        // The test allocates the users and frees them itself at the end, after the list was
        // cleared.
        auto* user = new TSUser;
        user->id = 10000 + i;
        user->hasId = true;
        user->nickname = "u" + std::to_string(i);
        user->device = "pc";
        user->role = 11;
        chat->m_userList.append(user);
        // The last user is kicked before its row is made, so it is left out of the expected ids.
        if (i != count - 1)
            expected.append(user->id);
    }
    bus->EmitUserList();
    // Fatal, because the reports below must arrive while rows are still waiting.
    ASSERT_LT(list.UserIds().size(), count) << "not all rows in one go";
    bus->EmitKickUser(10000 + count - 1);  // still waiting for its row
    bus->EmitUserJoined(7, QStringLiteral("late"), QStringLiteral("pc"), 11, 0);
    // Id 10000 belongs to the first user, so this join must not add a second entry.
    bus->EmitUserJoined(10000, QStringLiteral("again"), QStringLiteral("pc"), 11, 0);
    expected.append(7);
    // 1500 users less the kicked one plus the late one makes 1500 again; the order is compared
    // next.
    EXPECT_TRUE(tstest::WaitUntil([&] { return list.UserIds().size() == expected.size(); }, tstest::kProcessWaitMs));
    EXPECT_EQ(list.UserIds(), expected);

    // A log-off in the middle of a rebuild leaves the list empty for good.
    bus->EmitUserList();
    list.ClearUsers();
    // The condition is never met, so this simply gives leftover slices 200 ms in which they could
    // wrongly add rows.
    tstest::WaitUntil([] { return false; }, 200);
    EXPECT_TRUE(list.UserIds().isEmpty());
    qDeleteAll(chat->m_userList);
    chat->m_userList.clear();
}

}  // namespace
