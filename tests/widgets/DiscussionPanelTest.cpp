// The discussion panel, the announcement composer, the chat tabs and the share dialog with a
// real chat manager and the scripted classroom server; the chat log read back as UTF-8.
#include "LogCapture.h"
#include "ServerWidgetsFixture.h"
#include "TSBBSDlg.h"
#include "TSChatWidget.h"
#include "TSCommon.h"
#include "TSDisscussItemWidget.h"
#include "TSDisscussWidget.h"
#include "TSEmojiWidget.h"
#include "TSInteractionWidget.h"
#include "TSShareDlg.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTextEdit>

#include <cstdint>
#include <memory>

namespace {

using namespace widgetstest;

// Classroom data for the scripted server. Course 123 has an announcement with markup and course
// 124 an empty one, so both the literal display and the placeholder text can be tested. The first
// emoji's description also carries markup, for the tooltip check.
const char* const kData = R"({
  "accounts": [{"userName": "demo", "password": "demo123", "id": 10001, "name": "demo", "nickname": "t",
                "whiteBoardUrl": "http://127.0.0.1:9/wb"}],
  "courses": [
    {"id": 123, "name": "c123", "startOffsetMinutes": -5, "endOffsetMinutes": 120, "viewUrl": "v",
     "announce": "<b>x</b>", "pushCdnList": [{"cdnName": "l", "pushUrl": "rtmp://127.0.0.1:9/a", "strength": 1}]},
    {"id": 124, "name": "c124", "startOffsetMinutes": -5, "endOffsetMinutes": 120, "viewUrl": "v",
     "announce": "", "pushCdnList": [{"cdnName": "l", "pushUrl": "rtmp://127.0.0.1:9/b", "strength": 1}]}
  ],
  "emoji": [{"description": "<b>笑</b><img src=a>", "unicode": "😊"}, {"description": "赞", "unicode": "👍"}]
})";

// 2023-01-02 09:05:01 in UTC+8 (the tests run with TZ=CST-8).
const qlonglong kNineOhFive = 1672621501000LL;

QString ChatLogDir()
{
    return QString::fromStdString(GetModuleDir()) + QStringLiteral("/ChatLogger");
}

// The name is worked out from the local date on each call and has no extension, for example
// "2023-01-02" inside the log folder.
QString ChatLogPath()
{
    return ChatLogDir() + QLatin1Char('/') + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
}

// A file that cannot be opened gives an empty list, so this can be polled before the first comment
// is logged. One final line break is dropped: "a\nb\n" yields two entries, not three. An empty
// file yields none, where split alone would give one empty string.
QStringList ChatLogLines()
{
    QFile file(ChatLogPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString all = QString::fromUtf8(file.readAll());
    if (all.endsWith(QLatin1Char('\n')))
        all.chop(1);
    return all.isEmpty() ? QStringList{} : all.split(QLatin1Char('\n'));
}

// A copy of what one comment row shows, so it stays valid after the row's widget is deleted. The
// hidden flag comes from isHidden, which reports an explicit hide even while the panel itself has
// never been shown.
struct Row {
    QString name, time, content;
    QImage icon;
    bool hidden;
};

// Runs one discussion panel against the scripted server. Tests push comments through the server or
// type them into the panel, wait until the panel has nothing pending, then compare the rows and
// the day's log file with what was sent.
class DiscussionTest : public ServerWidgetsTest {
protected:
    // The log folder is removed before the panel is built, so line counts start at zero.
    // ASSERT_NO_FATAL_FAILURE is needed because a failed assertion inside a helper leaves only
    // that helper.
    void SetUp() override
    {
        ServerWidgetsTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartServer(kData));
        QDir(ChatLogDir()).removeRecursively();
        panel = std::make_unique<TSDisscussWidget>();
    }
    // The panel is destroyed first, so it is gone before its log folder is removed and before the
    // base fixture takes down its own state.
    void TearDown() override
    {
        panel.reset();
        QDir(ChatLogDir()).removeRecursively();
        ServerWidgetsTest::TearDown();
    }

    void LoginAndJoin(qlonglong course = 123)
    {
        ASSERT_NO_FATAL_FAILURE(Login());
        ASSERT_NO_FATAL_FAILURE(Join(course));
    }

    // Rows are read in layout order, which is the order shown from top to bottom. Layout items
    // without a widget, such as spacers, are skipped, so the size is the number of comment rows.
    std::vector<Row> Rows() const
    {
        std::vector<Row> rows;
        QLayout* layout = Child<QScrollArea>(panel.get(), "m_pDisscussArea")->widget()->layout();
        for (int i = 0; i < layout->count(); ++i) {
            QWidget* w = layout->itemAt(i)->widget();
            if (!w)
                continue;
            rows.push_back({Child<QLabel>(w, "m_pNickName")->text(), Child<QLabel>(w, "m_pTime")->text(),
                            Child<QTextEdit>(w, "m_pContent")->toPlainText(),
                            Child<QLabel>(w, "m_pUserType")->pixmap(Qt::ReturnByValue).toImage(), w->isHidden()});
        }
        return rows;
    }
    // One letter for each row, top to bottom: a hidden row followed by two visible ones gives
    // "HVV".
    QString Visibility() const
    {
        QString out;
        for (const Row& r : Rows())
            out += r.hidden ? QLatin1Char('H') : QLatin1Char('V');
        return out;
    }

    // Builds the command that makes the server emit one comment event. Compact JSON has no line
    // breaks of its own and escapes those inside strings, so the command stays on one line even
    // when the comment has several.
    static std::string PushCommand(int role, qlonglong time, const QString& nick, const QString& content)
    {
        const QJsonObject comment{{"role", role}, {"createTime", time}, {"nickname", nick}, {"content", content}};
        const QJsonObject cmd{{"cmd", "push"}, {"event", "comment"}, {"args", QJsonArray{comment}}};
        return QJsonDocument(cmd).toJson(QJsonDocument::Compact).toStdString();
    }
    void Push(int role, qlonglong time, const QString& nick, const QString& content)
    {
        server.send(PushCommand(role, time, nick, content));
    }
    // count comments "c0".."c<count-1>" by role 11 in one burst of the server.
    void Burst(int count)
    {
        // The server puts the running index in place of "$i", so the first comment is "c0" from
        // "n0" and the next "c1" from "n1".
        const QJsonObject comment{{"role", 11}, {"createTime", kNineOhFive}, {"nickname", "n$i"}, {"content", "c$i"}};
        const QJsonObject cmd{{"cmd", "burst"}, {"event", "comment"}, {"count", count}, {"args", QJsonArray{comment}}};
        server.send(QJsonDocument(cmd).toJson(QJsonDocument::Compact).toStdString());
    }
    // Both conditions matter: nothing may be pending in the panel and the file must hold at least
    // n lines. Since more than n also passes, callers that need an exact number check it
    // afterwards.
    bool WaitForLogLines(int n, int timeoutMs = tstest::kProcessWaitMs)
    {
        return tstest::WaitUntil([&] { return panel->PendingCount() == 0 && ChatLogLines().size() >= n; }, timeoutMs);
    }
    bool WaitForRows(size_t n, int timeoutMs = tstest::kProcessWaitMs)
    {
        return tstest::WaitUntil([&] { return panel->PendingCount() == 0 && Rows().size() >= n; }, timeoutMs);
    }
    // Counts every matching event the server has recorded so far. A test that reuses the server
    // for several cases must subtract a count taken earlier.
    int EventCount(const std::string& name)
    {
        int n = 0;
        for (const std::string& e : server.events())
            n += e == name;
        return n;
    }

    std::unique_ptr<TSDisscussWidget> panel;
};

TEST_F(DiscussionTest, PushedCommentsShowAndLogLiterally)
{
    ASSERT_NO_FATAL_FAILURE(LoginAndJoin());
    // The phrase has 6 characters, so 834 repeats give 5004 and truncate cuts them to exactly
    // 5000.
    QString long5000;
    while (long5000.size() < 5000)
        long5000 += QStringLiteral("长文 ab ");
    long5000.truncate(5000);
    const QString chat = QStringLiteral(":/TSEducationClientEx/Resources/Chat/");
    // Each case gives the pushed comment and what its row and log line must show. "%1%5" and "%5
    // %1" would be altered if text were used as a format string, and role 99 shows that an unknown
    // role falls back to the guest label. In the log, line breaks and backslashes are escaped,
    // which keeps one comment on one line.
    struct Case {
        int role;
        qlonglong time;  // 0: now
        QString nick, content, icon, roleText;
        QString logged;  // what follows the role in the log line; empty: "<nick>]<content>"
    } const cases[] = {
        {11, kNineOhFive, "abc", "hi", "Student.png", "学生", {}},
        {1, kNineOhFive, "%1%5", "<b>x</b><img src=a>", "Tourist.png", "校长", {}},
        {2, 0, "管理员", long5000, "Tourist.png", "管理", {}},
        {3, kNineOhFive, QStringLiteral("讨论🙂"), QStringLiteral("讨论🙂"), "Leader.png", "老师", {}},
        {12, kNineOhFive, "guest", "", "Client.png", "游客", {}},
        {99, kNineOhFive, "<i>u</i>", "%5 %1", "Tourist.png", "游客", {}},
        // A line break cannot start a line that reads as another speaker's.
        {11, kNineOhFive, "s", QStringLiteral("x\n[123_09:00:00_老师_我:]假"), "Student.png", "学生",
         QStringLiteral("s]x\\n[123_09:00:00_老师_我:]假")},
        {11, kNineOhFive, QStringLiteral("a\r\nb"), QStringLiteral("c:\\d\\n"), "Student.png", "学生",
         QStringLiteral("a\\r\\nb]c:\\\\d\\\\n")},
    };
    // Joining a course alone does not create the folder; it appears with the first logged comment.
    EXPECT_FALSE(QDir(ChatLogDir()).exists());
    // The case with time 0 is stamped on arrival, so its time must lie between two clock readings.
    // Comparing them as strings works because hh:mm:ss has a fixed width.
    const QString before = QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss"));
    for (const Case& c : cases)
        Push(c.role, c.time, c.nick, c.content);
    ASSERT_TRUE(WaitForRows(std::size(cases)));
    const QString after = QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss"));
    const std::vector<Row> rows = Rows();
    const QStringList log = ChatLogLines();
    ASSERT_EQ(rows.size(), std::size(cases));
    ASSERT_EQ(log.size(), int(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.nick.toStdString());
        // For the case stamped on arrival, the time read from the row is reused, so the log line
        // must carry the same time as the row.
        const QString time = c.time ? QStringLiteral("09:05:01") : rows[i].time;
        if (!c.time) {
            EXPECT_GE(rows[i].time, before);
            EXPECT_LE(rows[i].time, after);
        }
        EXPECT_EQ(rows[i].name, c.nick);
        EXPECT_EQ(rows[i].time, time);
        EXPECT_EQ(rows[i].content, c.content);
        // QImage comparison also looks at the pixel format, so the resource is converted to the
        // format of the label's picture first.
        EXPECT_EQ(rows[i].icon, QImage(chat + c.icon).convertToFormat(rows[i].icon.format()));
        EXPECT_FALSE(rows[i].hidden);
        // The name is followed by "]" and the text, so "abc" saying "hi" gives "abc]hi". Only the
        // cases whose text gets escaped spell this part out themselves.
        const QString logged = c.logged.isEmpty() ? c.nick + QLatin1Char(']') + c.content : c.logged;
        EXPECT_EQ(log[int(i)], QStringLiteral("[123_") + time + QLatin1Char('_') + c.roleText + QLatin1Char('_') + logged);
    }
    // One whole line written by hand, so an error in how the loop assembles its expectation cannot
    // pass unnoticed.
    EXPECT_EQ(log[0], QStringLiteral("[123_09:05:01_学生_abc]hi"));
    EXPECT_TRUE(QDir(ChatLogDir()).exists());

    // At the chat tabs' width every row fits the panel, shows its whole comment and elides a
    // long name.
    panel->resize(242, 687);
    // Sizes are checked only after showing the panel, since its layout gives the rows their real
    // geometry then.
    panel->show();
    Push(12, kNineOhFive, long5000.left(300), QStringLiteral("x"));
    ASSERT_TRUE(WaitForRows(std::size(cases) + 1));
    const int viewport = Child<QScrollArea>(panel.get(), "m_pDisscussArea")->viewport()->width();
    for (auto* row : panel->findChildren<TSDisscussItemWidget*>()) {
        SCOPED_TRACE(Child<QTextEdit>(row, "m_pContent")->toPlainText().left(20).toStdString());
        EXPECT_LE(row->width(), viewport);
        auto* content = Child<QTextEdit>(row, "m_pContent");
        // The text box must be at least as tall as its document, otherwise part of a comment, such
        // as the one of 5000 characters, would be cut off.
        EXPECT_GE(content->height(), int(content->document()->size().height()));
        EXPECT_LE(row->findChild<QWidget*>("m_pTitleWidget")->geometry().right(), viewport);
    }
    // A short name shows whole beside its time; only a long one is cut.
    for (auto* row : panel->findChildren<TSDisscussItemWidget*>()) {
        auto* name = Child<QLabel>(row, "m_pNickName");
        // Selects names such as "guest" and "讨论🙂", which counts as 4 because the emoji takes two
        // QChars. "a\r\nb" is short too but is left out for its line break. elidedText returns the
        // name unchanged only if it fits the label.
        if (name->text().size() <= 5 && !name->text().contains(QLatin1Char('\n'))) {
            EXPECT_EQ(name->fontMetrics().elidedText(name->text(), Qt::ElideRight, name->contentsRect().width()),
                      name->text());
        }
    }
    // The row pushed last holds the name of 300 characters. Its label must be narrower than the
    // full text, while the tooltip still gives the whole name.
    auto* longName = Child<QLabel>(panel->findChildren<TSDisscussItemWidget*>().last(), "m_pNickName");
    EXPECT_GT(longName->width(), 0) << "a long name shows its start";
    EXPECT_LT(longName->width(), longName->fontMetrics().horizontalAdvance(longName->text()));
    EXPECT_EQ(TipShows(longName->toolTip()), long5000.left(300));
    // The markup comment is text: no picture was laid into its document.
    auto edits = panel->findChildren<QTextEdit*>(QStringLiteral("m_pContent"));
    // toHtml writes a typed "<" as an entity, so "<img" can only appear if a real picture was
    // inserted into the document.
    for (QTextEdit* edit : edits)
        EXPECT_FALSE(edit->toHtml().contains(QStringLiteral("<img"))) << edit->toPlainText().left(40).toStdString();
}

TEST_F(DiscussionTest, RowLimitKeepsTheNewestAndTheLogKeepsAll)
{
    ASSERT_NO_FATAL_FAILURE(LoginAndJoin());
    // One at a time: the 122nd takes the first one's place.
    for (int i = 0; i < 122; ++i) {
        Push(11, kNineOhFive, QStringLiteral("s"), QStringLiteral("one%1").arg(i));
        // Waiting after each push makes the panel handle the comments singly, so the limit is
        // reached row by row and not within one batch.
        ASSERT_TRUE(WaitForLogLines(i + 1)) << i;
    }
    std::vector<Row> rows = Rows();
    // 122 comments against a limit of 121 rows: "one0" is dropped, leaving "one1" to "one121".
    ASSERT_EQ(rows.size(), 121u);
    EXPECT_EQ(rows.front().content, QStringLiteral("one1"));
    EXPECT_EQ(rows.back().content, QStringLiteral("one121"));

    // 300 at once: the last 121 in order, every one logged in order.
    Burst(300);
    ASSERT_TRUE(WaitForLogLines(122 + 300, tstest::kProcessWaitMs));
    rows = Rows();
    ASSERT_EQ(rows.size(), 121u);
    // With 300 comments the kept rows begin at 300 - 121 = 179, so they run from "c179" to "c299"
    // and nothing from the first round remains.
    for (int i = 0; i < 121; ++i)
        ASSERT_EQ(rows[size_t(i)].content, QStringLiteral("c%1").arg(300 - 121 + i)) << i;
    const QStringList log = ChatLogLines();
    ASSERT_EQ(log.size(), 422);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(log[122 + i], QStringLiteral("[123_09:05:01_学生_n%1]c%1").arg(i)) << i;
}

TEST_F(DiscussionTest, BlockedDayFileWarnsOnceAndRowsStillShow)
{
    // A folder where the day's file belongs: opening fails even for root.
    ASSERT_TRUE(QDir().mkpath(ChatLogPath()));
    tstest::LogCapture capture;
    Push(11, kNineOhFive, QStringLiteral("a"), QStringLiteral("1"));
    Push(3, kNineOhFive, QStringLiteral("b"), QStringLiteral("2"));
    ASSERT_TRUE(WaitForRows(2));
    // Two comments fail to be logged but only the first failure is reported, and neither failure
    // keeps a row from appearing.
    EXPECT_EQ(capture.Count("无法创建聊天记录文件", google::GLOG_WARNING), 1);
    EXPECT_EQ(Rows()[1].content, QStringLiteral("2"));
}

TEST_F(DiscussionTest, MuteAndHideFollowTheToggles)
{
    ASSERT_NO_FATAL_FAILURE(LoginAndJoin());
    // Steps: s / t / g a pushed comment of a student / the teacher / a guest, e the teacher's
    // echo, M a click on "全体禁言", H a click on "屏蔽学生发言"; then the rows' visibility.
    struct Step {
        // One action and the expected visibility of all rows right after it, in the letters that
        // Visibility returns.
        char what;
        const char* after;
    };
    // Muting hides every row, the teacher's included, while hiding affects only students.
    // Switching either toggle off shows all existing rows even if the other is still on, but new
    // rows obey whichever is on. In the third case "HH" turns to "VV" when mute ends, yet the next
    // student comment arrives hidden: "VVH".
    const std::vector<std::vector<Step>> cases = {
        {{'s', "V"}, {'t', "VV"}, {'g', "VVV"}, {'H', "HVV"}, {'s', "HVVH"}, {'e', "HVVHV"}, {'H', "VVVVV"}},
        {{'s', "V"}, {'t', "VV"}, {'M', "HH"}, {'g', "HHH"}, {'e', "HHHH"}, {'M', "VVVV"}},
        {{'s', "V"}, {'t', "VV"}, {'H', "HV"}, {'M', "HH"}, {'M', "VV"}, {'s', "VVH"}, {'H', "VVV"}},
        {{'s', "V"}, {'t', "VV"}, {'M', "HH"}, {'H', "HH"}, {'H', "VV"}, {'t', "VVH"}, {'M', "VVV"}},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(n);
        // A new panel for each case starts with no rows and both toggles off. The login, the
        // course and the server's event history carry over.
        panel = std::make_unique<TSDisscussWidget>();
        auto* mute = Child<QPushButton>(panel.get(), "m_pAllNotLook");
        auto* hide = Child<QPushButton>(panel.get(), "m_pLookSelf");
        // The join's own requests may still be arriving (slowly under a sanitizer): the
        // baseline is taken once the server has heard nothing new for a while.
        for (size_t seen = SIZE_MAX; seen != server.events().size();) {
            seen = server.events().size();
            Settle(200);
        }
        const int bans = EventCount("banAllComment"), unbans = EventCount("undoBanAllComment");
        // Comments are left out because the echo steps send them; what remains should grow only by
        // mute requests.
        const int requests = int(server.events().size()) - EventCount("comment");
        int muteClicks = 0;
        size_t rows = 0;
        for (const Step& step : cases[n]) {
            SCOPED_TRACE(step.what);
            switch (step.what) {
            case 's': Push(11, 0, QStringLiteral("s"), QStringLiteral("x")); break;
            case 't': Push(3, 0, QStringLiteral("t"), QStringLiteral("x")); break;
            case 'g': Push(12, 0, QStringLiteral("g"), QStringLiteral("x")); break;
            // Goes through the panel's own input box, so the row is the local echo and not a push
            // from the server.
            case 'e':
                Child<QTextEdit>(panel.get(), "m_pComment")->setPlainText(QStringLiteral("echo"));
                Child<QPushButton>(panel.get(), "m_pSend")->click();
                break;
            case 'M': mute->click(); ++muteClicks; break;
            case 'H': hide->click(); break;
            }
            // Only comment steps add a row and need waiting. The toggles act on the existing rows
            // within the click, so their result is checked at once.
            if (QByteArray("stge").contains(step.what)) {
                ASSERT_TRUE(WaitForRows(++rows));
            }
            EXPECT_EQ(Visibility(), QString::fromLatin1(step.after));
        }
        // One request per mute click, alternating; none for hiding.
        ASSERT_TRUE(tstest::WaitUntil(
            [&] { return EventCount("banAllComment") - bans + EventCount("undoBanAllComment") - unbans == muteClicks; },
            tstest::kProcessWaitMs));
        // The first click bans and the second lifts the ban, so one click gives 1 and 0, and two
        // clicks give 1 and 1.
        EXPECT_EQ(EventCount("banAllComment") - bans, (muteClicks + 1) / 2);
        EXPECT_EQ(EventCount("undoBanAllComment") - unbans, muteClicks / 2);
        // Leaves time for an unwanted request to reach the server before the total is compared.
        Settle(100);
        EXPECT_EQ(int(server.events().size()) - EventCount("comment") - requests, muteClicks) << "hiding sends nothing";
    }
}

TEST_F(DiscussionTest, PostingNeedsACourseAndSendsTheTypedText)
{
    auto* box = Child<QTextEdit>(panel.get(), "m_pComment");
    auto* send = Child<QPushButton>(panel.get(), "m_pSend");
    const QString refused = QStringLiteral("提示|请先登录或者选择课程");
    box->setPlainText(QStringLiteral("早"));
    send->click();
    ASSERT_NO_FATAL_FAILURE(Login());
    QTest::keyClick(box, Qt::Key_Return);
    // Refused once before login and once after login but without a course. The text stays in the
    // box both times, so nothing typed is lost.
    EXPECT_EQ(boxes, (QStringList{refused, refused}));
    EXPECT_EQ(box->toPlainText(), QStringLiteral("早"));
    EXPECT_TRUE(Rows().empty());
    ASSERT_NO_FATAL_FAILURE(Join(123));
    EXPECT_EQ(EventCount("comment"), 0);

    // The answer is held back: the echo shows before it.
    ASSERT_TRUE(server.hold("comment"));
    box->clear();
    QTest::keyClicks(box, QStringLiteral("a <b>"));
    // Enter on the number pad adds a line break, while the main Return key sends, as the steps
    // below show.
    QTest::keyClick(box, Qt::Key_Enter, Qt::KeypadModifier);
    // Chinese characters have no key code, so they are delivered as the text of an unknown key.
    QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, QStringLiteral("讨论"), Qt::NoModifier);
    EXPECT_EQ(box->toPlainText(), QStringLiteral("a <b>\n讨论"));
    QTest::keyClick(box, Qt::Key_Return);
    // Rows are built in slices of the event loop's turns: a busy machine may leave it for the next.
    ASSERT_TRUE(WaitForRows(1));
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Rows()[0].name, QStringLiteral("我:"));
    EXPECT_EQ(Rows()[0].content, QStringLiteral("a <b>\n讨论"));
    EXPECT_TRUE(box->toPlainText().isEmpty());
    rapidjson::Document line;
    ASSERT_TRUE(server.waitForEvent("comment", tstest::kProcessWaitMs, &line));
    EXPECT_EQ(Str(line["args"][0]["content"]), "a <b>\n讨论");
    // The row was already checked and the server has still not answered, so the echo does not
    // depend on the answer.
    EXPECT_EQ(server.count("answered", "comment"), 0);
    ASSERT_TRUE(server.release("comment"));

    QTest::keyClicks(box, QStringLiteral("second"));
    // Shift with Return sends as well; it does not break the line.
    QTest::keyClick(box, Qt::Key_Return, Qt::ShiftModifier);
    ASSERT_TRUE(tstest::WaitUntil([&] { return EventCount("comment") == 2; }, tstest::kProcessWaitMs));
    ASSERT_TRUE(WaitForLogLines(2));
    EXPECT_EQ(Rows().size(), 2u);
    // Still the two refusals from the start: posting inside a course raises no message.
    EXPECT_EQ(boxes.size(), 2);
    const QStringList log = ChatLogLines();
    ASSERT_EQ(log.size(), 2);  // the first comment's line break is written as "\n"
    EXPECT_TRUE(log[0].startsWith(QStringLiteral("[123_"))) << log[0].toStdString();
    EXPECT_TRUE(log[0].endsWith(QStringLiteral("_老师_我:]a <b>\\n讨论"))) << log[0].toStdString();
    EXPECT_TRUE(log[1].endsWith(QStringLiteral("_老师_我:]second"))) << log[1].toStdString();
}

// A comment sent while the server is away waits for the rejoin; the restarted server refuses
// it (the course ended), and the comment's row says it was not sent.
TEST_F(DiscussionTest, CommentThatCouldNotGoIsMarkedNotSent)
{
    ASSERT_NO_FATAL_FAILURE(Login());
    ASSERT_NO_FATAL_FAILURE(Join(123));
    // The port is kept so that the restarted server listens where the client tries to reconnect.
    const int port = server.port();
    server.kill();
    // The client must have noticed the loss before the comment is sent, otherwise the comment
    // would not take the waiting path.
    ASSERT_TRUE(tstest::WaitUntil([&] { return !chat->m_bConnected; }, tstest::kProcessWaitMs));
    auto* box = Child<QTextEdit>(panel.get(), "m_pComment");
    box->setPlainText(QStringLiteral("断线时的评论"));
    Child<QPushButton>(panel.get(), "m_pSend")->click();
    ASSERT_TRUE(WaitForRows(1, tstest::kProcessWaitMs));
    // This very widget is watched to the end, because the mark must appear on the existing row and
    // not on a new one.
    auto* row = panel->findChild<TSDisscussItemWidget*>();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->findChild<QLabel*>("m_pNotSent"), nullptr) << "marked while it still waits";

    // Login is held from the start, so the client cannot get as far as joining before the refusal
    // is in place.
    ASSERT_TRUE(server.start(dataDir.filePath(QStringLiteral("data.json")).toStdString(), port, {"login"}));
    server.send(R"({"cmd":"answer","event":"joinCourse","reply":[{"code":403,"value":"课程已结束"}]})");
    // The server confirms that it has taken the scripted answer. Only then is login released,
    // which lets the rejoin run into the 403.
    ASSERT_TRUE(server.waitFor("scripted", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs));
    ASSERT_TRUE(server.release("login"));
    ASSERT_TRUE(tstest::WaitUntil([&] {
        // The label does not exist until sending has failed, so it is looked up again on each poll
        // and may be null.
        const QLabel* mark = row->findChild<QLabel*>("m_pNotSent");
        return mark && mark->text() == QStringLiteral("未发送");
    }, tstest::kProcessWaitMs));
    // The new server saw no comment at all: it was given up after the refused join, not sent and
    // rejected.
    EXPECT_EQ(EventCount("comment"), 0);
}

TEST_F(DiscussionTest, AnnouncementFromJoinAndComposer)
{
    auto* area = Child<QWidget>(panel.get(), "m_pBBSWidget");
    auto* bar = Child<QWidget>(panel.get(), "m_pBBSBtnWidget");
    auto* text = Child<QLabel>(panel.get(), "m_pComtent");
    // Without an announcement the text area is hidden and the bar shows in its place. The two swap
    // when a text arrives, and swap back when it is closed.
    EXPECT_TRUE(area->isHidden());
    EXPECT_FALSE(bar->isHidden());
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    ASSERT_NO_FATAL_FAILURE(LoginAndJoin(123));
    EXPECT_EQ(text->text(), QStringLiteral("<b>x</b>"));
    EXPECT_FALSE(area->isHidden());
    EXPECT_TRUE(bar->isHidden());
    Child<QPushButton>(panel.get(), "m_bbsOff")->click();
    EXPECT_TRUE(area->isHidden());
    EXPECT_FALSE(bar->isHidden());
    ASSERT_NO_FATAL_FAILURE(Join(124));
    // Course 124's announcement is empty, so a placeholder replaces the text left from course 123.
    EXPECT_EQ(text->text(), QStringLiteral("暂无公告"));

    // The composer from the toolbar: the area shows the text before the request leaves.
    TSInteractionWidget toolbar(nullptr);
    const QString published = QStringLiteral("<i>明天</i> 不上课");
    // Seen when the manager announces, after the panel (connected first) took the signal and
    // before the request is handed to the network.
    QString shownAtSignal;
    // -1 tells a signal that never came from one that came before any request was counted.
    int announcesAtSignal = -1;
    // The lambda refers to local variables, so the connection is tied to this object. It is
    // declared after them and destroyed before them, which ends the connection in time.
    QObject context;
    QObject::connect(chat, &TSChatManger::SignalAnnounce, &context, [&] {
        shownAtSignal = text->text();
        announcesAtSignal = EventCount("announce");
    });
    bool accepted = false;
    // The hook gets the dialog and supplies its result, so the test can fill in and press its
    // buttons without a user. It stays set until the next call replaces it.
    TsModalDialog::SetDialogHook([&](QDialog* dialog) {
        EXPECT_EQ(dialog->parentWidget(), &toolbar);
        EXPECT_STREQ(dialog->metaObject()->className(), "TSBBSDlg");
        Child<QTextEdit>(dialog, "m_pBBSText")->setPlainText(published);
        Child<QPushButton>(dialog, "m_pSend")->click();
        accepted = dialog->result() == QDialog::Accepted;
        return dialog->result();
    });
    Child<QPushButton>(&toolbar, "m_pPPSBtn")->click();
    EXPECT_TRUE(accepted);
    EXPECT_EQ(shownAtSignal, published);
    EXPECT_EQ(announcesAtSignal, 0);
    EXPECT_FALSE(area->isHidden());
    rapidjson::Document line;
    ASSERT_TRUE(server.waitForEvent("announce", tstest::kProcessWaitMs, &line));
    EXPECT_EQ(Str(line["args"][0]["content"]), published.toStdString());

    // Closed without "发布": nothing goes out.
    TsModalDialog::SetDialogHook([](QDialog* dialog) {
        Child<QTextEdit>(dialog, "m_pBBSText")->setPlainText(QStringLiteral("draft"));
        dialog->reject();
        return dialog->result();
    });
    Child<QPushButton>(&toolbar, "m_pPPSBtn")->click();
    // Absence cannot be waited for, so a fixed time is allowed in which a wrongly sent draft would
    // show up. The count then stays at the one published earlier.
    Settle(300);
    EXPECT_EQ(EventCount("announce"), 1);
    EXPECT_EQ(text->text(), published);
}

TEST_F(DiscussionTest, EachEmojiListReplacesThePickersItems)
{
    // The spy is created before the first login so that no list is missed. The second login brings
    // the same two emoji again; the picker must then hold 2 items, not 4.
    QSignalSpy lists(bus, &TSEducationEventManger::SignalEmojiList);
    ASSERT_NO_FATAL_FAILURE(Login());
    ASSERT_TRUE(tstest::WaitUntil([&] { return lists.count() == 1; }, tstest::kProcessWaitMs));
    ASSERT_NO_FATAL_FAILURE(Login());
    ASSERT_TRUE(tstest::WaitUntil([&] { return lists.count() == 2; }, tstest::kProcessWaitMs));
    auto* picker = panel->findChild<TSEmojiWidget*>();
    ASSERT_NE(picker, nullptr);
    QListWidget* list = picker->List();
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("😊"));
    EXPECT_EQ(TipShows(list->item(0)->toolTip()), QStringLiteral("<b>笑</b><img src=a>"));
    EXPECT_EQ(list->item(1)->text(), QStringLiteral("👍"));
    EXPECT_EQ(TipShows(list->item(1)->toolTip()), QStringLiteral("赞"));
    // A picked emoji lands in the comment box as text.
    emit list->itemClicked(list->item(1));
    // The signal is emitted directly in place of a mouse click, so the picker needs no visible
    // geometry.
    EXPECT_EQ(Child<QTextEdit>(panel.get(), "m_pComment")->toPlainText(), QStringLiteral("👍"));
}

TEST_F(DiscussionTest, ShareShowsTheAddressFromTheToolbarAsText)
{
    ASSERT_NO_FATAL_FAILURE(LoginAndJoin());
    TSInteractionWidget toolbar(nullptr);
    TSEducationConfigManger* config = TSEducationConfigManger::GetInstance();
    ASSERT_NE(config, nullptr);
    QStringList shown;
    // The same hook serves both clicks below, and each run adds the text it saw to the list.
    TsModalDialog::SetDialogHook([&](QDialog* dialog) {
        EXPECT_EQ(dialog->parentWidget(), &toolbar);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("分享"));
        EXPECT_TRUE(Child<QPushButton>(dialog, "m_pCopy")->isHidden());
        shown << Child<QTextBrowser>(dialog, "m_pShareContent")->toPlainText();
        Child<QPushButton>(dialog, "m_pSure")->click();
        EXPECT_EQ(dialog->result(), int(QDialog::Accepted));
        return dialog->result();
    });
    // An address with markup must appear as typed, and a null one leaves just the label with
    // nothing after it.
    for (const QString& url : {QStringLiteral("<a href=x>y</a>"), QString()}) {
        config->setUserConfig("live_view_url", url);
        Child<QPushButton>(&toolbar, "m_pShare")->click();
    }
    EXPECT_EQ(shown, (QStringList{QStringLiteral("分享当前观看连接：<a href=x>y</a>"), QStringLiteral("分享当前观看连接：")}));
}

TEST_F(DiscussionTest, NewestCommentIsScrolledIntoView)
{
    // Low enough for 20 rows to overflow, which gives the scroll bar a range to test.
    panel->resize(242, 300);
    panel->show();
    auto* bar = Child<QScrollArea>(panel.get(), "m_pDisscussArea")->verticalScrollBar();
    // The maximum must be above 0, otherwise an empty panel would pass at once with both value and
    // maximum at 0.
    auto atNewest = [&] { return panel->PendingCount() == 0 && bar->maximum() > 0 && bar->value() == bar->maximum(); };
    // Comments are emitted on the event bus itself, so this test needs neither login nor course.
    for (int i = 0; i < 20; ++i)
        bus->EmitNewComment(11, QStringLiteral("s"), QStringLiteral("第 %1 条").arg(i), kNineOhFive);
    ASSERT_TRUE(tstest::WaitUntil(atNewest, tstest::kProcessWaitMs)) << bar->value() << " of " << bar->maximum();

    // Read back to the top: the next comment brings the view down to it again.
    bar->setValue(0);
    // Waiting for the maximum to grow past this value proves that the new row has been laid out,
    // not merely that the bar moved.
    const int before = bar->maximum();
    bus->EmitNewComment(11, QStringLiteral("s"), QStringLiteral("最新"), kNineOhFive);
    ASSERT_TRUE(tstest::WaitUntil([&] { return bar->maximum() > before && atNewest(); }, tstest::kProcessWaitMs))
        << bar->value() << " of " << bar->maximum();
}

TEST_F(DiscussionTest, ChatTabsHoldThePanelFirst)
{
    QWidget window;
    // The window owns the tabs as their parent. Deleting them by hand at the end takes them out of
    // the window's children, so they are not deleted twice.
    auto* tabs = new TSChatWidget(&window);
    auto* tabWidget = Child<QTabWidget>(tabs, "m_pstChatTableWidget");
    ASSERT_EQ(tabWidget->count(), 2);
    EXPECT_EQ(tabWidget->currentIndex(), 0);
    EXPECT_STREQ(tabWidget->widget(0)->metaObject()->className(), "TSDisscussWidget");
    EXPECT_EQ(tabWidget->tabText(0), QString());
    EXPECT_EQ(tabWidget->tabText(1), QString());
    // The panel in the tabs takes comments like any other.
    ASSERT_NO_FATAL_FAILURE(LoginAndJoin());
    Push(11, kNineOhFive, QStringLiteral("a"), QStringLiteral("in tab"));
    // The search is limited to the first tab because the fixture's own panel is alive too and has
    // rows of its own.
    ASSERT_TRUE(tstest::WaitUntil(
        [&] { return tabWidget->widget(0)->findChildren<TSDisscussItemWidget*>().size() == 1; }, tstest::kProcessWaitMs));
    delete tabs;
}

}  // namespace
