// The participant list: rows follow the bus's join, leave and kick reports and are deleted
// when removed; a login answer or a forced log-off empties it.
#include "LogCapture.h"
#include "TSEducationEventManger.h"
#include "TSUserListWidget.h"
#include "TestSupport.h"
#include "WidgetsFixture.h"

#include <QLabel>
#include <QPointer>

namespace {

class UserListTest : public widgetstest::OfflineWidgetsTest {
protected:
    QLabel* Row(const TSUserListWidget& list, int n) const
    {
        const auto rows = list.findChildren<QLabel*>(QStringLiteral("TSUserListItem"));
        return n < rows.size() ? rows[n] : nullptr;
    }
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
    EXPECT_TRUE(Row(list, 1)->text().startsWith(QStringLiteral("李四 "))) << "the first report stands";

    QPointer<QLabel> second = Row(list, 1);
    bus->EmitKickUser(2);
    EXPECT_EQ(list.UserIds(), (QList<qlonglong>{1, 3}));
    EXPECT_TRUE(second.isNull()) << "a removed row is deleted at once";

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
    ASSERT_TRUE(tstest::WaitUntil([&] { return Row(list, 1) && Row(list, 1)->isVisible(); }, 2000));
    QLabel* first = Row(list, 0);
    QLabel* second = Row(list, 1);
    EXPECT_LT(second->mapTo(&list, QPoint()).y(), first->mapTo(&list, QPoint()).y());
    EXPECT_EQ(first->size(), QSize(300, 38));
}

TEST_F(UserListTest, RoleTags)
{
    const struct {
        int role;
        const char* tag;
    } cases[] = {{3, "[主讲]"}, {11, "[学生]"}, {12, "[嘉宾]"}, {1, ""}, {2, ""}};
    TSUserListWidget list;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        bus->EmitUserJoined(100 + n, QStringLiteral("u"), QStringLiteral("pc"), c.role, 0);
        ASSERT_NE(Row(list, n), nullptr);
        EXPECT_EQ(Row(list, n)->text(), (QStringLiteral("u ") + QString::fromUtf8(c.tag)));
        ++n;
    }
}

TEST_F(UserListTest, ClearedByLogOffAndByEveryLoginAnswer)
{
    TSUserListWidget list;
    auto fill = [&] {
        bus->EmitUserJoined(1, QStringLiteral("a"), QStringLiteral("pc"), 11, 0);
        bus->EmitUserJoined(2, QStringLiteral("b"), QStringLiteral("pc"), 11, 0);
        ASSERT_EQ(list.UserIds().size(), 2);
    };
    fill();
    QPointer<QLabel> row = Row(list, 0);
    list.ClearUsers();
    EXPECT_TRUE(list.UserIds().isEmpty());
    EXPECT_TRUE(row.isNull());

    for (bool success : {true, false}) {
        fill();
        emit chat->signalbLoginSucess(success);
        EXPECT_TRUE(list.UserIds().isEmpty()) << "login answer " << success;
    }

    // The rebuild from the chat manager's list cannot happen yet: it empties and says so.
    fill();
    tstest::LogCapture log;
    bus->EmitUserList();
    EXPECT_TRUE(list.UserIds().isEmpty());
    EXPECT_EQ(log.Count("online-user list of the classroom connection not available yet", google::GLOG_WARNING), 1);
}

}  // namespace
