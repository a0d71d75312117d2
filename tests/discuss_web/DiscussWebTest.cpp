// The web form of the comment panel in a real web engine: hostile texts stay text, messages
// before the page loads and in bursts all arrive in order, toggles keep arrival times, and
// mute and send reach the scripted classroom server.
#include "ServerWidgetsFixture.h"
#include "TSCommon.h"
#include "TsDiscussView.h"
#include "TsDiscussWidget.h"

#include <QDate>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QWebEnginePage>

#include <memory>

namespace {

using namespace widgetstest;

// Two courses that differ in their announcement: 123 carries markup, which has to show as typed,
// and 124 has an empty one, which brings up the placeholder text.
const char* const kData = R"({
  "accounts": [{"userName": "demo", "password": "demo123", "id": 10001, "name": "demo", "nickname": "t",
                "whiteBoardUrl": "http://127.0.0.1:9/wb"}],
  "courses": [
    {"id": 123, "name": "c123", "startOffsetMinutes": -5, "endOffsetMinutes": 120, "viewUrl": "v",
     "announce": "<b>x</b>", "pushCdnList": [{"cdnName": "l", "pushUrl": "rtmp://127.0.0.1:9/a", "strength": 1}]},
    {"id": 124, "name": "c124", "startOffsetMinutes": -5, "endOffsetMinutes": 120, "viewUrl": "v",
     "announce": "", "pushCdnList": [{"cdnName": "l", "pushUrl": "rtmp://127.0.0.1:9/b", "strength": 1}]}
  ]
})";

QString ChatLogDir()
{
    return QString::fromStdString(GetModuleDir()) + QStringLiteral("/ChatLogger");
}

// The file name is built from today's date at the time of the call. A log that cannot be opened
// reads as empty text, so a missing file shows up as a failed comparison in the tests.
QString ChatLog()
{
    QFile file(ChatLogDir() + QLatin1Char('/') + QDate::currentDate().toString(QStringLiteral("yyyy_MM_dd")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// What the page shows, read back from its elements.
struct Shown {
    // The three lists are in document order, so entry i of each belongs to the same message as
    // long as every message has a name, a comment and a time.
    QStringList names, comments, times;
    int elements = 0;  // inside the message list
    int images = 0;
    QString title;
};

class DiscussWebTest : public ServerWidgetsTest {
protected:
    void SetUp() override
    {
        // The server has to be up before the widget is made. A fatal failure inside StartServer
        // only leaves that function, and the ASSERT around it stops SetUp as well.
        ServerWidgetsTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartServer(kData));
        // Leftovers of an earlier run would be read by ChatLog together with this test's lines,
        // and the exact comparisons would fail.
        QDir(ChatLogDir()).removeRecursively();
        widget = std::make_unique<TsDiscussWidget>();
        widget->resize(245, 600);
        widget->show();
        // Borrowed from the widget: the pointer is good only until TearDown resets the widget.
        view = widget->View();
    }
    void TearDown() override
    {
        // The widget goes first, while the fixture below it is still complete and before its log
        // folder is removed.
        widget.reset();
        QDir(ChatLogDir()).removeRecursively();
        ServerWidgetsTest::TearDown();
    }

    // Turns the engine's asynchronous script call into a plain one: the result arrives later
    // through a callback, and WaitUntil holds the test until then. After a timeout the test is
    // marked failed and an invalid QVariant comes back, which callers read as an empty string or
    // 0.
    QVariant Js(const QString& script)
    {
        bool done = false;
        QVariant result;
        view->page()->runJavaScript(script, [&](const QVariant& v) {
            result = v;
            done = true;
        });
        EXPECT_TRUE(tstest::WaitUntil([&] { return done; }, tstest::kProcessWaitMs)) << script.toStdString();
        return result;
    }
    Shown Read()
    {
        // One script collects everything, so all values come from the same moment, and it returns
        // them as a single JSON string. textContent gives only the text of an element: markup that
        // had been parsed would be missing from it. Images and title are taken from the whole
        // document, not just the list.
        const QString json = Js(QStringLiteral(
            "(function(){function t(s){return Array.prototype.map.call("
            "document.querySelectorAll('#messagelist '+s),function(e){return e.textContent;});}"
            "return JSON.stringify({names:t('.name'),comments:t('.comment'),times:t('.timestamp'),"
            "elements:document.querySelectorAll('#messagelist *').length,"
            "images:document.getElementsByTagName('img').length,title:document.title});})()")).toString();
        const QJsonObject o = QJsonDocument::fromJson(json.toUtf8()).object();
        auto list = [&](const char* key) {
            QStringList out;
            for (const QJsonValue& v : o.value(QLatin1String(key)).toArray())
                out << v.toString();
            return out;
        };
        return {list("names"), list("comments"), list("times"), o.value("elements").toInt(),
                o.value("images").toInt(), o.value("title").toString()};
    }
    // Waits for exactly this number of comments, so a duplicated message runs into the timeout
    // just as a lost one does. The load check comes first, which keeps scripts from being run in a
    // page that is not there yet.
    bool WaitForShown(int comments, int timeoutMs = tstest::kProcessWaitMs)
    {
        return tstest::WaitUntil([&] { return view->IsPageLoaded() && Read().comments.size() == comments; },
                                 timeoutMs);
    }
    int EventCount(const std::string& name)
    {
        int n = 0;
        for (const std::string& e : server.events())
            n += e == name;
        return n;
    }

    std::unique_ptr<TsDiscussWidget> widget;
    TsDiscussView* view = nullptr;
};

TEST_F(DiscussWebTest, HostileTextsStayTextAndEarlyMessagesWait)
{
    // Each text aims at a different way of breaking out: quotes that end a script string,
    // backslashes that start an escape, a raw line break, markup with an event handler, a closed
    // call followed by code, and U+2028, which older JavaScript treats as a line end inside string
    // literals.
    const QStringList texts = {
        QStringLiteral("it's"),
        QStringLiteral("say \"hi\""),
        QStringLiteral("back\\slash \\n"),
        QStringLiteral("line\nend"),
        QStringLiteral("</span><img src=x onerror=\"document.title='pwned'\">"),
        QStringLiteral("');document.title='x';//"),
        QStringLiteral("\u2028<script>document.title='s'</script>讨论🙂"),
    };
    // The first ones come before the page has loaded.
    ASSERT_FALSE(view->IsPageLoaded());
    for (int i = 0; i < 3; ++i)
        bus->EmitNewComment(11, texts[i], texts[i], 0);
    ASSERT_TRUE(tstest::WaitUntil([&] { return view->IsPageLoaded(); }, tstest::kProcessWaitMs));
    // Taken before the texts that try to change the title are sent, so it serves as the reference
    // for every later title check.
    const QString title = Read().title;
    EXPECT_EQ(title, QStringLiteral("讨论"));
    // Roles alternate by index: texts 3 and 5 go out with role 3, texts 4 and 6 with role 12. The
    // log check below repeats this rule.
    for (int i = 3; i < texts.size(); ++i)
        bus->EmitNewComment(i % 2 ? 3 : 12, texts[i], texts[i], 0);
    ASSERT_TRUE(WaitForShown(texts.size()));
    Settle(200);  // an injected handler would have run by now
    const Shown shown = Read();
    // Comparing whole lists checks the order across the page load as well as the exact characters.
    EXPECT_EQ(shown.comments, texts);
    QStringList names;
    for (const QString& t : texts)
        names << t + QLatin1Char(':');
    EXPECT_EQ(shown.names, names);
    // With seven texts this is 42 elements. Any tag parsed out of a text would raise the number
    // even if it did nothing visible.
    EXPECT_EQ(shown.elements, 6 * texts.size());  // div, header, role, name, time, comment
    EXPECT_EQ(shown.images, 0);
    EXPECT_EQ(shown.title, title);

    // Logged in one pass, role number and time 0, no course yet; backslashes and line breaks as
    // escapes, so each comment is one line.
    const QStringList logged = {
        QStringLiteral("it's"),
        QStringLiteral("say \"hi\""),
        QStringLiteral("back\\\\slash \\\\n"),
        QStringLiteral("line\\nend"),
        texts[4],
        texts[5],
        texts[6],
    };
    QString expected;
    // Text 0 gives "[-1_11_it's:_0]it's". The name is escaped like the comment. Both texts are
    // filled in by one arg call, so a percent sign in the first could not be taken for a
    // placeholder of the second.
    for (int i = 0; i < texts.size(); ++i)
        expected += QStringLiteral("[-1_%1_%2:_0]%3\n").arg(i < 3 ? 11 : i % 2 ? 3 : 12).arg(logged[i], logged[i]);
    EXPECT_EQ(ChatLog(), expected);

    // The page's policy runs no inline script, should one ever get in.
    Js(QStringLiteral("var s=document.createElement('script');s.textContent=\"document.title='inline'\";"
                      "document.body.appendChild(s);"));
    Settle(200);
    EXPECT_EQ(Read().title, title);

    // The page cannot be taken elsewhere.
    Js(QStringLiteral("location.href='http://127.0.0.1:9/elsewhere';"));
    // Navigation starts asynchronously, so an immediate look at the address would prove nothing.
    Settle(500);
    EXPECT_EQ(view->url(), TsDiscussView::PageUrl());
    // The messages must still be there too: a reload of the same address would pass the check
    // above but empty the list.
    EXPECT_EQ(Read().comments, texts);
}

TEST_F(DiscussWebTest, TogglesKeepTimesAndReachTheServer)
{
    auto* hide = Child<QPushButton>(widget.get(), "m_pLookSelf");
    auto* mute = Child<QPushButton>(widget.get(), "m_pAllNotLook");
    auto* announce = Child<QLabel>(widget.get(), "m_pBBSLabel");
    ASSERT_NO_FATAL_FAILURE(Login());
    // Logging in is not enough to enable the two buttons; they need a joined course.
    EXPECT_FALSE(hide->isEnabled());
    EXPECT_FALSE(mute->isEnabled());
    ASSERT_NO_FATAL_FAILURE(Join(123));
    EXPECT_TRUE(hide->isEnabled());
    EXPECT_TRUE(mute->isEnabled());
    EXPECT_EQ(announce->text(), QStringLiteral("<b>x</b>"));
    EXPECT_EQ(announce->textFormat(), Qt::PlainText);

    bus->EmitNewComment(11, QStringLiteral("s"), QStringLiteral("student"), 0);
    bus->EmitNewComment(3, QStringLiteral("t"), QStringLiteral("teacher"), 0);
    ASSERT_TRUE(WaitForShown(2));
    const QStringList times = Read().times;
    QTest::qWait(1100);  // a re-render that stamped anew would show another second

    // The steps build on each other, each click flipping one button. After every "off" click both
    // messages have to be back, so hiding must not discard them.
    struct Step {
        QPushButton* button;
        QStringList comments;
    } const steps[] = {
        {hide, {QStringLiteral("teacher")}},
        {hide, {QStringLiteral("student"), QStringLiteral("teacher")}},
        {mute, {}},
        {mute, {QStringLiteral("student"), QStringLiteral("teacher")}},
    };
    for (const Step& step : steps) {
        // The state is read before the click, so a checked button means that this click switches
        // it off.
        SCOPED_TRACE(step.button->objectName().toStdString() + (step.button->isChecked() ? " off" : " on"));
        step.button->click();
        ASSERT_TRUE(tstest::WaitUntil([&] { return Read().comments == step.comments; }, tstest::kProcessWaitMs))
            << Read().comments.join('|').toStdString();
    }
    // Comparable because the last step shows the same two messages again.
    EXPECT_EQ(Read().times, times);
    ASSERT_TRUE(tstest::WaitUntil(
        [&] { return EventCount("banAllComment") == 1 && EventCount("undoBanAllComment") == 1; }, tstest::kProcessWaitMs));

    // Return sends the typed text; it shows as the teacher's.
    auto* input = Child<QTextEdit>(widget.get(), "m_pInput");
    input->setPlainText(QStringLiteral("a 'b' <i>"));
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_TRUE(input->toPlainText().isEmpty());
    rapidjson::Document line;
    ASSERT_TRUE(server.waitForEvent("comment", tstest::kProcessWaitMs, &line));
    // The server receives the text as typed, with quotes and markup unescaped.
    EXPECT_EQ(Str(line["args"][0]["content"]), "a 'b' <i>");
    ASSERT_TRUE(WaitForShown(3));
    EXPECT_EQ(Read().names.last(), QStringLiteral("我:"));
    EXPECT_EQ(Read().comments.last(), QStringLiteral("a 'b' <i>"));

    ASSERT_NO_FATAL_FAILURE(Join(124));
    EXPECT_EQ(announce->text(), QStringLiteral("暂无通知"));
}

TEST_F(DiscussWebTest, TenThousandOnTheBusAllShownInOrder)
{
    // Waiting for the page first keeps this a test of the burst alone, without the queue for early
    // messages.
    ASSERT_TRUE(tstest::WaitUntil([&] { return view->IsPageLoaded(); }, tstest::kProcessWaitMs));
    const int count = 10000;
    for (int i = 0; i < count; ++i)
        bus->EmitNewComment(11, QStringLiteral("n"), QStringLiteral("m%1").arg(i), 0);
    ASSERT_TRUE(tstest::WaitUntil(
        [&] {
            // Only a number crosses from the page here; Read would carry all the texts on each
            // poll.
            return Js(QStringLiteral("document.querySelectorAll('#messagelist .comment').length")).toInt() == count;
        },
        tstest::kProcessWaitMs));
    // Yields the index of the first comment out of place, or -1 if there is none. A script that
    // times out reads as 0 and so fails as well.
    EXPECT_EQ(Js(QStringLiteral("(function(){var c=document.querySelectorAll('#messagelist .comment');"
                                "for(var i=0;i<c.length;i++)if(c[i].textContent!=='m'+i)return i;return -1;})()"))
                  .toInt(),
              -1);
    const QStringList lines = ChatLog().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), count);
    EXPECT_EQ(lines.first(), QStringLiteral("[-1_11_n:_0]m0"));
    EXPECT_EQ(lines.last(), QStringLiteral("[-1_11_n:_0]m9999"));
}

}  // namespace
