// The questions-and-answers tab on the scripted classroom server's questions: entries stacked
// without gaps, replies at the bottom of their entry, the teacher's reply through the dialog,
// deletion, and entries removed while the reply dialog runs.
#include "ServerWidgetsFixture.h"
#include "TSChatWidget.h"
#include "TSCourseListWidget.h"
#include "TSPAWidget.h"

#include <QDateTime>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>

namespace {

using namespace widgetstest;

// These are 2^32 + 1, + 2 and + 3. An id cut to 32 bits on its way through the client would become
// 1, 2 or 3, and the lookups and the comparisons with the sent ids would fail.
const qlonglong kFirst = 4294967297LL;  // ids above 2^31
const qlonglong kSecond = 4294967298LL;
const qlonglong kThird = 4294967299LL;

// The tests below depend on this data. The entries are looked up by these ids, the reply counts 2,
// 1 and 1 are where later size checks start, and SetUp joins course 701. The tags in the first
// question show whether text is displayed literally.
QByteArray Questions()
{
    return QByteArrayLiteral(
        R"({"accounts":[{"userName":"demo","password":"demo123","id":10001,"name":"demo","nickname":"演示老师"}],)"
        R"("courses":[{"id":701,"name":"c","pushCdnList":[{"cdnName":"c","pushUrl":"rtmp://127.0.0.1/live/1","strength":1}]}],)"
        R"("puzzles":[)"
        R"({"id":4294967297,"role":11,"nickname":"学生甲","content":"<b>x</b> 怎么做？","replyList":[)"
        R"({"id":1,"role":12,"userId":7,"nickname":"嘉宾","content":"先读题"},)"
        R"({"id":2,"role":99,"userId":8,"nickname":"游客","content":"同问"}]},)"
        R"({"id":4294967298,"role":12,"nickname":"嘉宾乙","content":"第二题","replyList":[)"
        R"({"id":3,"role":3,"userId":10001,"nickname":"演示老师","content":"见课本"}]},)"
        R"({"id":4294967299,"role":99,"nickname":"游客丙","content":"第三题","replyList":[)"
        R"({"id":4,"role":11,"userId":9,"nickname":"学生丁","content":"A&B"}]}]})");
}

// QImage's == also fails when the formats differ, so this and IconOf both convert to ARGB32 before
// they are compared.
QImage RoleImage(const char* name)
{
    // Through a pixmap, as the label holds it: premultiplied alpha rounds the same way.
    return QPixmap(QStringLiteral(":/TSEducationClientEx/Resources/Chat/%1.png").arg(QLatin1String(name)))
        .toImage()
        .convertToFormat(QImage::Format_ARGB32);
}

// The picture a role icon label shows, comparable with RoleImage.
QImage IconOf(const QWidget* block)
{
    const QLabel* icon = widgetstest::Child<QLabel>(block, "m_pRoleIcon");
    // Qt::ReturnByValue picks the overload that returns the pixmap itself instead of a pointer. A
    // block without the label gives a null image, which equals no picture that loaded.
    return icon ? icon->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_ARGB32) : QImage();
}

// Each test starts with the tabs on screen, the login answered, the course joined and three
// entries built. Only chatTabs is owned here: page and view point into its widgets and dangle once
// TearDown has reset it.
class PAWidgetTest : public ServerWidgetsTest {
protected:
    void SetUp() override
    {
        ServerWidgetsTest::SetUp();
        // A failed ASSERT inside a helper only returns from that helper. The wrapper ends SetUp as
        // well, so no later step runs without a server or a login.
        ASSERT_NO_FATAL_FAILURE(StartServer(Questions()));
        // The widgets are created before login and joining, so the view is already listening when
        // the question list arrives.
        chatTabs = std::make_unique<TSChatWidget>(nullptr);
        auto* tabs = Child<QTabWidget>(chatTabs.get(), "m_pstChatTableWidget");
        // The questions are the second tab. If another widget sits there the cast gives null, and
        // the next line stops before page is used.
        page = qobject_cast<TSPAWidget*>(tabs->widget(1));
        ASSERT_NE(page, nullptr);
        // A QTabWidget shows only its current page, so the questions tab is selected before
        // anything is measured.
        tabs->setCurrentIndex(1);
        // 242 is the width PanelsTest allows for the chat tabs.
        chatTabs->resize(242, 700);
        chatTabs->show();
        view = page->View();
        // Login has to come before Join, because a login answer empties the panel and would take
        // the questions with it.
        ASSERT_NO_FATAL_FAILURE(Login());
        ASSERT_NO_FATAL_FAILURE(Join(701));
        ASSERT_TRUE(tstest::WaitUntil([&] { return view->Items().size() == 3; }, tstest::kProcessWaitMs));
    }
    void TearDown() override
    {
        // The hook is shared by all dialogs and captures this fixture, so it must not outlive the
        // test.
        TsModalDialog::SetDialogHook({});
        // The widgets go before the base class tears down what they are connected to.
        chatTabs.reset();
        ServerWidgetsTest::TearDown();
    }

    // Searches the current entries on every call, since a refill replaces them and a kept pointer
    // would go stale. It gives null for an unknown id, and callers that use the result directly
    // must pass an id that is present.
    TSPAItemView* Item(qlonglong id) const
    {
        for (TSPAItemView* item : view->Items())
            if (item->PuzzleId() == id)
                return item;
        return nullptr;
    }
    static QList<QWidget*> Replies(TSPAItemView* item)
    {
        // The blocks come in child order, which is creation order as long as none is raised or
        // lowered. That is why last() is the newest reply.
        return item->findChildren<QWidget*>(QStringLiteral("m_pReplyBlock"), Qt::FindDirectChildrenOnly);
    }
    // Every entry starts where the one above ends, and the view is exactly as tall as they are.
    void ExpectStacked()
    {
        // With heights 100 and 80, the tops must be 0 and 100 and the view 180 tall. Without
        // entries the view must be 230 by 0.
        int y = 0;
        for (TSPAItemView* item : view->Items()) {
            EXPECT_EQ(item->geometry(), QRect(0, y, 230, item->height())) << item->PuzzleId();
            y += item->height();
        }
        EXPECT_EQ(view->size(), QSize(230, y));
    }
    // Counts every reply request since the server started, so a test compares it with its own
    // running total.
    int ReplyRequests() { return server.count("event", "puzzleReply"); }
    // The dialog hook types text and answers with result; it checks where the dialog lives.
    void AnswerDialog(const QString& text, int result, std::function<void()> during = {})
    {
        // The hook runs later, at the click, so text, result and during are captured by value. It
        // stays in place until the next AnswerDialog or TearDown.
        TsModalDialog::SetDialogHook([this, text, result, during](QDialog* dialog) {
            EXPECT_EQ(dialog->windowTitle(), QStringLiteral("回复"));
            EXPECT_EQ(dialog->parentWidget(), page) << "the dialog belongs to the page";
            if (auto* edit = dialog->findChild<QTextEdit*>())
                edit->setPlainText(text);
            // Runs while the dialog still counts as open, so whatever it removes is gone when the
            // click handler continues.
            if (during)
                during();
            return result;
        });
    }

    std::unique_ptr<TSChatWidget> chatTabs;
    TSPAWidget* page = nullptr;
    TSPAView* view = nullptr;
};

TEST_F(PAWidgetTest, QuestionsStackWithTheirRepliesAndPushesLandAtTheBottom)
{
    ExpectStacked();
    EXPECT_EQ(Replies(Item(kFirst)).size(), 2);
    auto* question = Child<QWidget>(Item(kFirst), "m_pQuestion");
    EXPECT_EQ(Child<QLabel>(question, "m_pContent")->text(), QStringLiteral("<b>x</b> 怎么做？"));
    EXPECT_EQ(Child<QLabel>(question, "m_pContent")->textFormat(), Qt::PlainText);
    EXPECT_EQ(Child<QLabel>(question, "m_pKind")->text(), QStringLiteral("问"));
    // The roles in the data are 11, 12 and 99, in this order.
    struct Role {
        qlonglong id;
        const char* icon;
    } const roles[] = {{kFirst, "Student"}, {kSecond, "Client"}, {kThird, "Tourist"}};
    for (const Role& r : roles) {
        EXPECT_TRUE(IconOf(Child<QWidget>(Item(r.id), "m_pQuestion")) == RoleImage(r.icon)) << r.icon;
    }
    const QWidget* touristReply = Replies(Item(kFirst)).at(1);
    EXPECT_TRUE(IconOf(touristReply) == RoleImage("Tourist"));
    EXPECT_EQ(Child<QLabel>(touristReply, "m_pKind")->text(), QStringLiteral("回答"));

    // A short nickname shows whole in the narrow reply header, not cut to "...".
    for (qlonglong id : {kFirst, kSecond, kThird}) {
        for (QWidget* block : Replies(Item(id))) {
            const auto* name = Child<TsElidedLabel>(block, "m_pNickName");
            // Longer names may be cut. Here 嘉宾 and 游客 are checked, while 学生丁 and 演示老师 are skipped.
            if (name->text().size() > 2)
                continue;
            // elidedText returns its input unchanged only if it fits the given width, so equality
            // means that nothing is cut.
            EXPECT_EQ(name->fontMetrics().elidedText(name->text(), Qt::ElideRight, name->contentsRect().width()),
                      name->text())
                << "in the reply header of " << id;
        }
    }

    // A new question lands at the bottom.
    QSignalSpy added(bus, &TSEducationEventManger::SignalAddPuzzle);
    server.send(R"({"cmd":"push","event":"addPuzzle","args":[{"id":4294967300,"userId":5,"courseId":701,)"
                R"("nickname":"新","role":11,"content":"新问题","createTime":1700000000000}]})");
    ASSERT_TRUE(tstest::WaitUntil([&] { return view->Items().size() == 4; }, tstest::kProcessWaitMs));
    EXPECT_EQ(view->Items().last()->PuzzleId(), 4294967300LL);
    ExpectStacked();

    // A reply lands at the bottom of its entry, indented; the entries below move down.
    TSPAItemView* second = Item(kSecond);
    // Height and position are noted before the push, so the growth can be measured against them.
    const int secondHeight = second->height();
    const int thirdY = Item(kThird)->y();
    QSignalSpy replies(bus, &TSEducationEventManger::SignalAddPuzzleReply);
    server.send(R"({"cmd":"push","event":"addPuzzleReply","args":[{"puzzleId":4294967298,"id":50,"userId":7,)"
                R"("role":11,"nickname":"学生","content":"<i>补充</i>","createTime":1700000000000}]})");
    ASSERT_TRUE(tstest::WaitUntil([&] { return replies.count() == 1; }, tstest::kProcessWaitMs));
    ASSERT_EQ(Replies(second).size(), 2);
    QWidget* last = Replies(second).last();
    EXPECT_EQ(Child<QLabel>(last, "m_pContent")->text(), QStringLiteral("<i>补充</i>"));
    EXPECT_EQ(last->x(), 20);
    // QRect::bottom() is y + height - 1, so one more gives the first row below the reply, where
    // the separator must start.
    EXPECT_EQ(last->geometry().bottom() + 1, Child<QWidget>(second, "m_pSeparator")->y());
    // The entry may grow by exactly the height of the new reply, and the entry below must move by
    // the same amount.
    const int grown = second->height() - secondHeight;
    EXPECT_EQ(grown, last->height());
    EXPECT_EQ(Item(kThird)->y(), thirdY + grown);
    ExpectStacked();

    // A reply to a question without an entry changes nothing.
    TSPuzzle unknown;
    unknown.id = 99;
    unknown.hasId = true;
    TSReply reply;
    reply.content = QStringLiteral("x");
    const QSize before = view->size();
    bus->EmitAddPuzzleReply(&unknown, &reply);
    // No question at all must be ignored like an unknown id. The size check below covers both
    // calls.
    bus->EmitAddPuzzleReply(nullptr, &reply);
    EXPECT_EQ(view->size(), before);
}

TEST_F(PAWidgetTest, OwnReplyShowsAtOnceAndIsSentWithTheQuestionId)
{
    // With the answer held back, nothing seen before the release can be a result of it.
    ASSERT_TRUE(server.hold("puzzleReply"));
    TSPAItemView* item = Item(kFirst);
    auto* replyButton = Child<QPushButton>(item, "m_pReply");
    const QString text = QStringLiteral("答复 <b>y</b>\n第二行");
    AnswerDialog(text, QDialog::Accepted);
    const QDateTime clickedAt = QDateTime::currentDateTime();
    // click() runs the handler before it returns and the hook answers the dialog at once, so the
    // new reply can be checked without waiting.
    replyButton->click();

    ASSERT_EQ(Replies(item).size(), 3);
    QWidget* own = Replies(item).last();
    EXPECT_TRUE(IconOf(own) == RoleImage("Leader"));
    EXPECT_EQ(Child<TsElidedLabel>(own, "m_pNickName")->text(), QStringLiteral("演示老师"));
    EXPECT_EQ(Child<QLabel>(own, "m_pContent")->text(), text);
    const QString shown = Child<QLabel>(own, "m_pTime")->text();
    // The second can change between noting the time and the click: noted at 10:00:00.999, the
    // label may show 10:00:01. Either value passes, and the trailing blank belongs to the label's
    // text.
    EXPECT_TRUE(shown == clickedAt.toString(QStringLiteral("hh:mm:ss ")) ||
                shown == QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss ")))
        << shown.toStdString() << ": the time of the click";
    ExpectStacked();
    EXPECT_FALSE(replyButton->isEnabled());
    auto* timer = Child<QTimer>(item, "m_pReplyTimer");
    EXPECT_TRUE(timer->isActive());
    EXPECT_TRUE(timer->isSingleShot());
    EXPECT_EQ(timer->interval(), TSPAItemView::kReplyEnableMs);

    rapidjson::Document request;
    ASSERT_TRUE(server.waitForEvent("puzzleReply", tstest::kProcessWaitMs, &request));
    EXPECT_EQ(Str(request["args"][0]["puzzleId"]), "4294967297");
    EXPECT_EQ(QString::fromStdString(Str(request["args"][0]["content"])), text);
    EXPECT_EQ(server.count("answered", "puzzleReply"), 0) << "the server's answer is still held";
    EXPECT_TRUE(tstest::WaitUntil([&] { return replyButton->isEnabled(); }, tstest::kProcessWaitMs))
        << "the button comes back on its timer, not with the answer";
    EXPECT_EQ(server.count("answered", "puzzleReply"), 0);
    ASSERT_TRUE(server.release("puzzleReply"));

    // Empty or cancelled: nothing shown or sent.
    for (auto c : {std::make_pair(QString(), int(QDialog::Accepted)),
                   std::make_pair(QStringLiteral("不发"), int(QDialog::Rejected))}) {
        // Each pair breaks one condition only: the first accepts an empty text, the second cancels
        // with a text typed.
        AnswerDialog(c.first, c.second);
        replyButton->click();
        EXPECT_EQ(Replies(item).size(), 3);
        EXPECT_TRUE(replyButton->isEnabled());
    }
    // A request that must not come cannot be waited for, so a stray one gets time to arrive before
    // the count. The one counted is the reply sent above.
    Settle(300);
    EXPECT_EQ(ReplyRequests(), 1);
}

TEST_F(PAWidgetTest, DeleteSendsTheIdAndTheEntriesBelowMoveUp)
{
    const int secondY = Item(kSecond)->y();
    QPointer<TSPAItemView> second = Item(kSecond);
    Child<QPushButton>(second, "m_pDelete")->click();
    // The clicked button is a child of the entry and still in use during its own click, so the
    // entry may only be hidden and deleted later.
    ASSERT_FALSE(second.isNull());
    EXPECT_TRUE(second->isHidden());
    EXPECT_EQ(view->Items().size(), 2);
    EXPECT_EQ(Item(kThird)->y(), secondY);
    ExpectStacked();
    // Runs the pending deletions now instead of waiting for the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(second.isNull()) << "gone once events run";
    rapidjson::Document request;
    ASSERT_TRUE(server.waitForEvent("puzzle", tstest::kProcessWaitMs, &request));
    EXPECT_EQ(Str(request["args"][0]["operation"]), "2");
    EXPECT_EQ(Str(request["args"][0]["id"]), "4294967298");
}

// The entry is removed while its dialog runs: by a refill, then by a refused login answer.
TEST_F(PAWidgetTest, EntryRemovedDuringTheDialogCrashesNothingAndTheReplyIsStillSent)
{
    struct Case {
        const char* name;
        std::function<void()> remove;
    } const cases[] = {
        {"refill",
         [this] {
             // The spy is set up before the request, so the answer cannot be missed. The wait
             // processes events inside the hook, with the reply handler still on the stack.
             QSignalSpy refill(bus, &TSEducationEventManger::SignalPuzzleList);
             chat->GetPuzzleList();
             EXPECT_TRUE(tstest::WaitUntil([&] { return refill.count() == 1; }, tstest::kProcessWaitMs));
         }},
        {"refused login",
         [this] {
             QSignalSpy answer(chat, &TSChatManger::signalbLoginSucess);
             chat->Login(QStringLiteral("demo"), QStringLiteral("wrong"));
             EXPECT_TRUE(tstest::WaitUntil([&] { return answer.count() == 1; }, tstest::kProcessWaitMs));
         }},
    };
    int sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused login leaves the panel empty, so a round that finds it empty asks for the list
        // again.
        if (view->Items().isEmpty())
            chat->GetPuzzleList();
        // A refilled list is built a slice at a time: all of it before an entry is looked for.
        ASSERT_TRUE(tstest::WaitUntil([&] { return view->Items().size() == 3; }, tstest::kProcessWaitMs));
        QPointer<TSPAItemView> item = Item(kThird);
        ASSERT_FALSE(item.isNull());
        AnswerDialog(QStringLiteral("还在吗"), QDialog::Accepted, [&] {
            c.remove();
            // A deferred deletion normally waits until control is back in the event loop. Forcing
            // it here destroys the entry while its own click handler is still running.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_TRUE(item.isNull()) << "the entry is gone before the dialog returns";
        });
        // When the hook returns, the handler goes on without its entry, yet the question id and
        // the text must still reach the server.
        Child<QPushButton>(item, "m_pReply")->click();
        ++sent;
        ASSERT_TRUE(server.waitFor(
            "event", [](const rapidjson::Document& d) { return Str(d["event"]) == "puzzleReply"; }, tstest::kProcessWaitMs));
        rapidjson::Document request;
        ASSERT_TRUE(server.lastEvent("puzzleReply", &request));
        EXPECT_EQ(Str(request["args"][0]["puzzleId"]), "4294967299");
        // Earlier requests stay in the server's record, so the total is 1 after the refill and 2
        // after the refused login.
        EXPECT_EQ(ReplyRequests(), sent);
    }
}

TEST_F(PAWidgetTest, EveryLoginAnswerEmptiesThePanel)
{
    // An accepted login must clear the panel just as a refused one does. The first round leaves it
    // empty, so the second fetches the list again.
    for (const char* password : {"demo123", "wrong"}) {
        SCOPED_TRACE(password);
        if (view->Items().isEmpty()) {
            chat->GetPuzzleList();
            ASSERT_TRUE(tstest::WaitUntil([&] { return view->Items().size() == 3; }, tstest::kProcessWaitMs));
        }
        QSignalSpy answer(chat, &TSChatManger::signalbLoginSucess);
        chat->Login(QStringLiteral("demo"), QString::fromLatin1(password));
        ASSERT_TRUE(tstest::WaitUntil([&] { return answer.count() == 1; }, tstest::kProcessWaitMs));
        EXPECT_TRUE(view->Items().isEmpty());
        EXPECT_EQ(view->size(), QSize(230, 0));
    }
}

}  // namespace
