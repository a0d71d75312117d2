// The question column without a server: a long question list built in slices, with a new
// question, a reply and a login answer arriving while it is being built.
#include "TSPAWidget.h"
#include "TestSupport.h"
#include "WidgetsFixture.h"

#include <QLabel>

namespace {

using namespace widgetstest;

class PAViewTest : public OfflineWidgetsTest {
protected:
    static TSPuzzle Puzzle(qlonglong id)
    {
        TSPuzzle puzzle;
        puzzle.id = id;
        puzzle.hasId = true;
        puzzle.role = 11;
        puzzle.nickname = QStringLiteral("学生%1").arg(id);
        puzzle.content = QStringLiteral("问题 %1").arg(id);
        TSReply reply;
        reply.role = 3;
        reply.content = QStringLiteral("回答 %1").arg(id);
        puzzle.replies.append(reply);
        return puzzle;
    }
    static QList<qlonglong> Ids(const TSPAView& view)
    {
        QList<qlonglong> ids;
        for (const TSPAItemView* item : view.Items())
            ids << item->PuzzleId();
        return ids;
    }
};

TEST_F(PAViewTest, LongListInSlicesKeepsWhatArrivesMeanwhile)
{
    TSPAWidget page(nullptr);
    page.show();
    TSPAView* view = page.View();
    QVector<TSPuzzle> records;
    const int count = 400;
    for (int i = 0; i < count; ++i)
        records.append(Puzzle(i + 1));
    QList<TSPuzzle*> list;
    for (TSPuzzle& record : records)
        list.append(&record);
    bus->EmitPuzzleList(&list);
    ASSERT_LT(view->Items().size(), count) << "not all entries in one go";

    // A new question waits behind the list; a reply to a question not built yet is kept.
    TSPuzzle added = Puzzle(9999);
    bus->EmitAddPuzzle(&added);
    TSReply late;
    late.role = 12;
    late.content = QStringLiteral("后来的回答");
    bus->EmitAddPuzzleReply(&records[count - 1], &late);
    records.clear();  // the view holds copies
    list.clear();

    ASSERT_TRUE(tstest::WaitUntil([&] { return view->Items().size() == count + 1; }, tstest::kProcessWaitMs));
    QList<qlonglong> expected;
    for (int i = 0; i < count; ++i)
        expected << i + 1;
    expected << 9999;
    EXPECT_EQ(Ids(*view), expected);
    const TSPAItemView* last = view->Items().at(count - 1);
    const auto blocks = last->findChildren<QWidget*>(QStringLiteral("m_pReplyBlock"), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(blocks.size(), 2);
    EXPECT_EQ(Child<QLabel>(blocks.last(), "m_pContent")->text(), QStringLiteral("后来的回答"));
    int y = 0;
    for (const TSPAItemView* item : view->Items()) {
        ASSERT_EQ(item->y(), y);
        y += item->height();
    }
    EXPECT_EQ(view->size(), QSize(230, y));

    // A login answer in the middle of a build leaves the panel empty for good.
    QVector<TSPuzzle> again;
    for (int i = 0; i < count; ++i)
        again.append(Puzzle(i + 1));
    QList<TSPuzzle*> againList;
    for (TSPuzzle& record : again)
        againList.append(&record);
    bus->EmitPuzzleList(&againList);
    emit chat->signalbLoginSucess(false);
    tstest::WaitUntil([] { return false; }, 200);
    EXPECT_TRUE(view->Items().isEmpty());
    EXPECT_EQ(view->size(), QSize(230, 0));
}


// The form-built reply row: literal text, 220 wide, as tall as its content plus the header.
TEST_F(PAViewTest, ReplyRowFromItsRecord)
{
    TSReply reply;
    reply.role = 12;
    reply.nickname = QStringLiteral("<i>嘉宾</i>");
    reply.content = QStringLiteral("<b>x</b>\n第二行");
    TSReplyItemWidget row(reply);
    auto* content = Child<QLabel>(&row, "m_pComtent");
    EXPECT_EQ(content->text(), reply.content);
    EXPECT_EQ(content->textFormat(), Qt::PlainText);
    EXPECT_EQ(Child<QLabel>(&row, "m_pUserName")->text(), reply.nickname);
    EXPECT_EQ(row.width(), 220);
    EXPECT_EQ(row.height(), content->height() + 30);
    EXPECT_GT(content->height(), content->fontMetrics().height()) << "two lines";
}

}  // namespace
