// The questionnaire dialog and the sign-in dialog on the scripted classroom server: the first
// page of questionnaires shown literally and replaced by a new answer, pushing one, the creation
// page handed to the system browser; a sign-in period counted on the test's clock.
#include "LogCapture.h"
#include "ServerWidgetsFixture.h"
#include "TSCommon.h"
#include "TSCourseListWidget.h"
#include "TSExaminationDlg.h"
#include "TSSignDlg.h"

#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QUrl>

namespace {

using namespace widgetstest;

// Scripted state for the server. The course id has to match the Join(701) in SetUp. Two of the
// questionnaire names carry markup and an ampersand, so a label that interprets its text would
// show them changed.
QByteArray Data()
{
    return QByteArrayLiteral(
        R"({"accounts":[{"userName":"demo","password":"demo123","id":10001,"name":"demo","nickname":"演示老师"}],)"
        R"("courses":[{"id":701,"name":"c","pushCdnList":[{"cdnName":"c","pushUrl":"rtmp://127.0.0.1/live/1","strength":1}]}],)"
        R"("examinations":[{"id":31,"name":"<b>x</b>"},{"id":32,"name":"A&B"},{"id":33,"name":"期末问卷"}]})");
}

}  // namespace

// Receives what QDesktopServices::openUrl hands to the "http" handler.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Has to be a slot: QDesktopServices finds it by the name "open" through the meta-object,
    // which is also why the class needs Q_OBJECT and the moc include at the end.
    void open(const QUrl& url) { urls.append(url); }
};

namespace {

// Every test starts signed in and joined to course 701, and leaves no URL hook or config file
// behind for the next one.
class ExaminationSignTest : public ServerWidgetsTest {
protected:
    void SetUp() override
    {
        ServerWidgetsTest::SetUp();
        // The order matters: the login needs a running server and the join needs a login. An
        // ASSERT inside a helper only returns from that helper, so the wrapper is what stops SetUp
        // at the first failure.
        ASSERT_NO_FATAL_FAILURE(StartServer(Data()));
        ASSERT_NO_FATAL_FAILURE(Login());
        ASSERT_NO_FATAL_FAILURE(Join(701));
    }
    void TearDown() override
    {
        // The opener and the "http" handler belong to the process, not to a dialog, so they would
        // carry over into later tests.
        TSExaminationDlg::SetUrlOpener(nullptr);
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QFile::remove(ConfigPath());
        ServerWidgetsTest::TearDown();
    }
    static QString ConfigPath() { return QString::fromStdString(GetModuleDir()) + QStringLiteral("/config.ini"); }
    // Replaces the whole file, so web_host is its only setting. The QFile closes on return, which
    // puts the text on disk before the caller clicks.
    static void SetWebHost(const QString& host)
    {
        QFile file(ConfigPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral("[SERVER]\nweb_host=%1\n").arg(host).toUtf8());
    }
    // Finds rows at any depth, in object-tree order rather than screen order. A row waiting for
    // its deferred deletion is still included.
    static QList<TSExaminationItemWidget*> Rows(const TSExaminationDlg& dialog)
    {
        return dialog.findChildren<TSExaminationItemWidget*>();
    }
    // Names of the rows from the top down, once shown and laid out.
    static QStringList NamesTopDown(const TSExaminationDlg& dialog)
    {
        // Handling a layout request can post further ones for nested widgets, so one pass may
        // leave positions unsettled.
        for (int pass = 0; pass < 3; ++pass)
            QCoreApplication::sendPostedEvents();
        QList<TSExaminationItemWidget*> rows = Rows(dialog);
        // A row's own y is relative to its parent, so positions are compared in dialog
        // coordinates.
        std::sort(rows.begin(), rows.end(), [&](QWidget* a, QWidget* b) {
            return a->mapTo(&dialog, QPoint()).y() < b->mapTo(&dialog, QPoint()).y();
        });
        QStringList names;
        for (QWidget* row : rows)
            names << Child<TsElidedLabel>(row, "m_pExaminationContent")->text();
        return names;
    }
};

TEST_F(ExaminationSignTest, QuestionnairesOfPageOneLiterallyAndReplacedByANewAnswer)
{
    TSExaminationDlg dialog(nullptr);
    dialog.show();
    ASSERT_TRUE(tstest::WaitUntil([&] { return Rows(dialog).size() == 3; }, tstest::kProcessWaitMs));
    // The reverse of the order in Data(): 33, 32, 31 from the top down.
    EXPECT_EQ(NamesTopDown(dialog),
              (QStringList{QStringLiteral("期末问卷"), QStringLiteral("A&B"), QStringLiteral("<b>x</b>")}));
    for (TSExaminationItemWidget* row : Rows(dialog)) {
        // Checked besides the text because Qt's automatic format would draw "<b>x</b>" as a bold
        // x.
        EXPECT_EQ(Child<TsElidedLabel>(row, "m_pExaminationContent")->textFormat(), Qt::PlainText);
        // isVisibleTo(row) tells whether the button itself is hidden, whatever the state of the
        // row's ancestors.
        EXPECT_FALSE(Child<QPushButton>(row, "m_pDel")->isVisibleTo(row));
    }
    ASSERT_EQ(server.count("event", "iq/examinationList"), 1);
    rapidjson::Document request;
    ASSERT_TRUE(server.lastEvent("iq/examinationList", &request));
    EXPECT_EQ(request["args"][0]["page"].GetInt(), 1);

    // A second answer replaces every row.
    server.send(R"({"cmd":"answer","event":"iq/examinationList","reply":[{"code":0,"value":{"data":[)"
                R"({"id":41,"name":"新问卷"},{"id":42,"name":"另一份"}]}}]})");
    // Created after the first fill, so a count of 1 means the second answer.
    QSignalSpy refill(chat, &TSChatManger::notifyExamination);
    chat->GetExaminationList(1);
    ASSERT_TRUE(tstest::WaitUntil([&] { return refill.count() == 1; }, tstest::kProcessWaitMs));
    // A row released with deleteLater stays a child until this event is handled. Naming the event
    // type delivers it here, without a return to the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(NamesTopDown(dialog), (QStringList{QStringLiteral("另一份"), QStringLiteral("新问卷")}));
    for (TSExaminationItemWidget* row : Rows(dialog))
        EXPECT_FALSE(Child<QPushButton>(row, "m_pDel")->isVisibleTo(row));

    // "发送" twice sends twice.
    QPushButton* send = nullptr;
    // Looked up by name, since the order of Rows says nothing about which questionnaire a row
    // holds.
    for (TSExaminationItemWidget* row : Rows(dialog))
        if (Child<TsElidedLabel>(row, "m_pExaminationContent")->text() == QStringLiteral("新问卷"))
            send = Child<QPushButton>(row, "m_pSend");
    ASSERT_NE(send, nullptr);
    send->click();
    send->click();
    // Both events must carry 41, the id belonging to the chosen name.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(server.waitForEvent("startExamination", tstest::kProcessWaitMs, &request)) << i;
        EXPECT_EQ(request["args"][0]["examinationId"].GetInt64(), 41);
    }
    EXPECT_TRUE(send->isEnabled());
}

TEST_F(ExaminationSignTest, CreationPageGoesToTheBrowserOnlyWhenTheHostMakesAnAddress)
{
    UrlCatcher catcher;
    // Only "http" addresses are diverted to the catcher.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    TSExaminationDlg dialog(nullptr);
    dialog.show();
    auto* create = Child<QPushButton>(&dialog, "m_pCreateExamination");

    ASSERT_NO_FATAL_FAILURE(SetWebHost(QStringLiteral("edu.example.test:8080")));
    // The host was written after the dialog was built, so the click has to read the setting
    // afresh.
    create->click();
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0].toString(), QStringLiteral("http://edu.example.test:8080/edu/exam/add"));
    EXPECT_TRUE(dialog.isVisible()) << "the dialog stays open";

    for (const char* bad : {"bad host", "a/b?c"}) {
        SCOPED_TRACE(bad);
        ASSERT_NO_FATAL_FAILURE(SetWebHost(QString::fromLatin1(bad)));
        // A new capture for each host, so the expected count of warnings is 1 each time.
        tstest::LogCapture log;
        create->click();
        // Still the one address from the valid host above.
        EXPECT_EQ(catcher.urls.size(), 1) << "nothing opened";
        EXPECT_EQ(log.Count("questionnaire page not opened", google::GLOG_WARNING), 1);
    }
}

// Plays an opener that fails for every address.
bool NoBrowser(const QUrl&)
{
    return false;
}

// With nothing to open the page in, the teacher is told once where it is.
TEST_F(ExaminationSignTest, CreationPageWithoutABrowserIsNamedToTheTeacher)
{
    TSExaminationDlg::SetUrlOpener(&NoBrowser);
    TSExaminationDlg dialog(nullptr);
    dialog.show();
    ASSERT_NO_FATAL_FAILURE(SetWebHost(QStringLiteral("edu.example.test:8080")));
    // Drops earlier messages, so the count below covers this click alone.
    boxes.clear();
    Child<QPushButton>(&dialog, "m_pCreateExamination")->click();
    TSExaminationDlg::SetUrlOpener(nullptr);
    ASSERT_EQ(boxes.size(), 1) << boxes.join("\n").toStdString();
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("无法打开"))) << boxes[0].toStdString();
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("http://edu.example.test:8080/edu/exam/add")))
        << boxes[0].toStdString();
    EXPECT_TRUE(dialog.isVisible());
}

TEST_F(ExaminationSignTest, SignInPeriodOnTheTestClock)
{
    UseManualClock();
    TSSignDlg dialog(nullptr);
    dialog.show();
    auto* button = Child<QPushButton>(&dialog, "m_pSign");
    auto* text = Child<QLabel>(&dialog, "m_pText");
    auto* count = Child<QLabel>(&dialog, "m_iSub");
    auto* names = Child<QListWidget>(&dialog, "m_pSignUserList");
    // Counts every sign-in on the bus, including those the dialog drops and those emitted here
    // directly.
    QSignalSpy signs(bus, &TSEducationEventManger::SignalDoSign);
    // Goes through the server with a sign id, unlike EmitDoSign, which puts a bare nickname on the
    // bus.
    auto pushSign = [&](qlonglong signId, const QString& nickname) {
        server.send(QStringLiteral(R"({"cmd":"push","event":"doSign","args":[{"signId":%1,"nickname":"%2"}]})")
                        .arg(signId)
                        .arg(nickname)
                        .toStdString());
    };
    auto listed = [&] {
        QStringList out;
        for (int i = 0; i < names->count(); ++i)
            out << names->item(i)->text();
        return out;
    };

    // No id is involved here, so the dialog itself has to drop a sign-in outside a period.
    bus->EmitDoSign(QStringLiteral("太早"));
    EXPECT_EQ(names->count(), 0) << "before the first period";

    // A period without sign-ins, counted down to its end.
    int64_t start = clock.now;
    button->click();
    EXPECT_EQ(text->text(), QStringLiteral("已签到人数")) << "until the first tick";
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(button->isChecked());
    ASSERT_TRUE(server.waitForEvent("startSign", tstest::kProcessWaitMs));
    // The dialog's own timer ticks; each tick reads the test clock.
    for (int s : {1, 15, 29}) {
        // The last millisecond of a second: at 1999 ms one whole second has passed and "29 S" is
        // shown, at 29999 ms "1 S" and the period still runs.
        clock.now = start + s * 1000 + 999;
        ASSERT_TRUE(tstest::WaitUntil([&] { return count->text() == QStringLiteral("%1 S").arg(30 - s); }, tstest::kProcessWaitMs))
            << s << ": " << count->text().toStdString();
        ASSERT_EQ(text->text(), QStringLiteral("正在签到...")) << s;
        ASSERT_TRUE(dialog.IsRunning());
    }
    // Exactly 30000 ms ends it. The label that showed the seconds then shows the number of
    // sign-ins.
    clock.now = start + 30000;
    ASSERT_TRUE(tstest::WaitUntil([&] { return !dialog.IsRunning(); }, tstest::kProcessWaitMs));
    EXPECT_EQ(text->text(), QStringLiteral("当前签到人数:"));
    EXPECT_EQ(count->text(), QStringLiteral("0"));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(button->isChecked());
    bus->EmitDoSign(QStringLiteral("太晚"));
    EXPECT_EQ(names->count(), 0) << "after the end";

    // Sign-ins through the server: repeats listed, other ids ignored, collected while hidden.
    start = clock.now;
    button->click();
    // Read after the click, so that the pushes carry the id of the period just started.
    const qlonglong signId = chat->m_llSignId;
    pushSign(signId, QStringLiteral("<b>甲</b>"));
    pushSign(signId, QStringLiteral("<b>甲</b>"));
    pushSign(signId + 1, QStringLiteral("别的"));
    ASSERT_TRUE(tstest::WaitUntil([&] { return names->count() == 2; }, tstest::kProcessWaitMs));
    dialog.hide();
    pushSign(signId, QStringLiteral("乙"));
    ASSERT_TRUE(tstest::WaitUntil([&] { return names->count() == 3; }, tstest::kProcessWaitMs));
    // The foreign id was pushed before the last name, so once that name is listed its absence is
    // settled.
    EXPECT_EQ(listed(), (QStringList{QStringLiteral("<b>甲</b>"), QStringLiteral("<b>甲</b>"), QStringLiteral("乙")}));
    // The five are the early one, the late one, the repeated name twice and the one collected
    // while hidden.
    EXPECT_EQ(signs.count(), 5) << "the one of another id never reached the bus";
    // A machine that slept: the first tick at 65 s ends the period.
    clock.now = start + 65000;
    ASSERT_TRUE(tstest::WaitUntil([&] { return !dialog.IsRunning(); }, tstest::kProcessWaitMs));
    EXPECT_EQ(text->text(), QStringLiteral("当前签到人数:"));
    // Repeats count too: three entries from two different names.
    EXPECT_EQ(count->text(), QStringLiteral("3"));

    // A new period starts with an empty list.
    button->click();
    EXPECT_EQ(names->count(), 0);
    EXPECT_TRUE(dialog.IsRunning());
    // One startSign for each of the three clicks. The last is still on its way to the server,
    // hence the wait.
    EXPECT_TRUE(tstest::WaitUntil([&] { return server.count("event", "startSign") == 3; }, tstest::kProcessWaitMs));
}

}  // namespace

#include "ExaminationSignTest.moc"
