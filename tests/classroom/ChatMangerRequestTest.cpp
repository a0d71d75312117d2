// Login, course join and every classroom request against the scripted classroom server: the
// order of what the manager raises, the wire form the server receives, and what each answer
// changes.
#include "ClassroomFixture.h"

#include <QElapsedTimer>
#include <QSignalSpy>

#include <functional>
#include <map>

namespace classroomtest {
namespace {

// Records, in order, the login-related signals of the manager and the bus, and whether each
// arrived on the GUI thread.
struct LoginOrder {
    explicit LoginOrder(TSChatManger* m, TSEducationEventManger* bus)
    {
        QObject::connect(bus, &TSEducationEventManger::SignalLoginSucess, &ctx,
                         [this](const QString& nick) { Add("SignalLoginSucess:" + nick); });
        QObject::connect(m, &TSChatManger::notifyLogin, &ctx, [this, m](TSTeacher* t) {
            Add(QString("notifyLogin:%1").arg(t == &m->m_teacher ? "own" : "other"));
        });
        QObject::connect(m, &TSChatManger::signalbLoginSucess, &ctx,
                         [this](bool ok) { Add(QString("signalbLoginSucess:%1").arg(ok)); });
        QObject::connect(m, &TSChatManger::notifyOSSUpdate, &ctx, [this](TSOssInfo*) { Add("notifyOSSUpdate"); });
        QObject::connect(bus, &TSEducationEventManger::SignalEmojiList, &ctx, [this] { Add("SignalEmojiList"); });
    }
    void Add(const QString& s)
    {
        order << s;
        allOnGui = allOnGui && QThread::currentThread() == QCoreApplication::instance()->thread();
    }
    QObject ctx;
    QStringList order;
    bool allOnGui = true;
};

using ChatMangerLogin = ClassroomTest;

TEST_F(ChatMangerLogin, SuccessRaisesNicknameLoginRecordResultThenCredentialsAndEmoji)
{
    LoginOrder rec(manager, bus);
    LoginDemo();
    ASSERT_TRUE(tstest::WaitUntil([&] { return rec.order.size() >= 5; }, tstest::kProcessWaitMs)) << rec.order.join(", ").toStdString();

    EXPECT_EQ(rec.order.mid(0, 3), (QStringList{"SignalLoginSucess:演示老师", "notifyLogin:own", "signalbLoginSucess:1"}));
    EXPECT_TRUE(rec.order.mid(3).contains("notifyOSSUpdate"));
    EXPECT_TRUE(rec.order.mid(3).contains("SignalEmojiList"));
    EXPECT_TRUE(rec.allOnGui) << "signals must be raised on the GUI thread";

    EXPECT_TRUE(manager->m_bLogin);
    EXPECT_FALSE(manager->m_bJoinCourse);
    EXPECT_EQ(manager->m_llCourseId, 0);
    EXPECT_EQ(manager->m_teacher.id, 10001);
    EXPECT_EQ(manager->m_teacher.name, "demo");
    EXPECT_EQ(manager->m_teacher.nickname, "演示老师");
    EXPECT_EQ(manager->m_whiteBoardUrl, "http://127.0.0.1:9093/whiteboard/operate");
    EXPECT_EQ(manager->m_ossInfo.accessKeyId, "demo-access-key");
    EXPECT_EQ(manager->m_ossInfo.bucket, "demo-bucket");
    EXPECT_GT(manager->m_ossInfo.expiration, 1600000000);

    // Credentials first, then emoji. The server's log of them comes on its own pipe, so it may
    // trail the answers.
    ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("event", "iq/emoji") > 0; }, tstest::kProcessWaitMs));
    const auto events = server.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
              (std::vector<std::string>{"login", "iq/ossInfo", "iq/emoji"}));

    // A second login replaces the emoji instead of doubling them.
    const int emojiBefore = server.count("answered", "iq/emoji");
    manager->Login(QStringLiteral("demo"), QStringLiteral("demo123"));
    ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("answered", "iq/emoji") > emojiBefore; }, tstest::kProcessWaitMs));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    ASSERT_EQ(manager->m_emojiList.size(), 3);
    EXPECT_EQ(manager->m_emojiList[0]->unicode, QString::fromUtf8("😊"));
    EXPECT_EQ(manager->m_emojiList[2]->description, QString::fromUtf8("赞"));
}

TEST_F(ChatMangerLogin, RefusalGivesTheButtonCaptionBackThenFalse)
{
    LoginOrder rec(manager, bus);
    manager->Login(QStringLiteral("demo"), QStringLiteral("wrong"));
    ASSERT_TRUE(tstest::WaitUntil([&] { return rec.order.size() >= 2; }, tstest::kProcessWaitMs));
    Settle(100);
    EXPECT_EQ(rec.order, (QStringList{"SignalLoginSucess:登录", "signalbLoginSucess:0"}));
    EXPECT_FALSE(manager->m_bLogin);
    EXPECT_EQ(manager->m_llCourseId, -1);
    EXPECT_TRUE(messages.isEmpty()) << "a refused login is no message box";
    EXPECT_EQ(server.count("event", "iq/ossInfo"), 0);

    // The password goes out exactly as typed.
    rapidjson::Document login;
    ASSERT_TRUE(server.waitForEvent("login", tstest::kProcessWaitMs, &login));
    EXPECT_EQ(Str(login["args"][0]["userName"]), "demo");
    EXPECT_EQ(Str(login["args"][0]["password"]), "wrong");
}

// The server as the run command starts it: its log (the lines it prints) names who logged in,
// refused or not, and holds no password, nor the storage credentials' secret and token.
class ChatMangerLoginLog : public ClassroomTest {
protected:
    void SetUp() override
    {
        server.logPasswords = false;
        ClassroomTest::SetUp();
    }
};

TEST_F(ChatMangerLoginLog, HoldsTheLoginNameAndNoPasswordOrStorageSecret)
{
    manager->Login(QStringLiteral("demo"), QStringLiteral("wrong-pass"));
    ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("answered", "login") == 1; }, tstest::kProcessWaitMs));
    LoginDemo();
    ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("answered", "login") == 2; }, tstest::kProcessWaitMs));

    const auto logins = server.lines("event");
    int named = 0;
    for (const auto& line : logins) {
        if (line.event != "login")
            continue;
        rapidjson::Document d;
        d.Parse(line.text.c_str());
        EXPECT_EQ(Str(d["args"][0]["userName"]), "demo") << line.text;
        ++named;
    }
    EXPECT_EQ(named, 2);
    EXPECT_EQ(server.count("answered", "iq/ossInfo"), 1) << "the credentials went out after the login";
    for (const auto& line : server.lines(std::string())) {
        for (const char* secret : {"demo123", "wrong-pass", "demo-access-secret", "demo-security-token"})
            EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }
}

// One row per request method: what the server must receive.
struct WireCase {
    const char* what;
    std::function<void(TSChatManger*)> call;
    const char* event;
    std::map<std::string, std::string> types;  // key -> kind; empty: no argument at all
    std::map<std::string, std::string> values;  // key -> value as JSON text
};

std::string JsonText(const rapidjson::Value& v)
{
    if (v.IsString())
        return "\"" + Str(v) + "\"";
    if (v.IsInt64())
        return std::to_string(v.GetInt64());
    return "?";
}

using ChatMangerRequests = ClassroomTest;

TEST_F(ChatMangerRequests, EveryRequestHasItsWireForm)
{
    LoginDemo();
    LoadCoursePage();
    Join(501);
    ASSERT_TRUE(tstest::WaitUntil([&] { return manager->FindPuzzle(7001) != nullptr; }, tstest::kProcessWaitMs));

    const qlonglong big = 4294967297LL;  // needs more than 32 bits
    const std::vector<WireCase> cases = {
        {"announce", [](TSChatManger* m) { m->Announce(QString::fromUtf8("明天<b>考试</b>")); }, "announce",
         {{"content", "string"}}, {{"content", "\"明天<b>考试</b>\""}}},
        {"course info", [](TSChatManger* m) { m->CourseInfo(); }, "iq/courseInfo", {}, {}},
        {"course page", [](TSChatManger* m) { m->GetCoursePage(2); }, "iq/coursePage", {{"page", "integer"}},
         {{"page", "2"}}},
        {"prolong", [](TSChatManger* m) { m->DelayCourse(); }, "prolong", {{"second", "integer"}},
         {{"second", "1800"}}},
        {"ban", [big](TSChatManger* m) { m->DoBan(big); }, "ban", {{"studentId", "integer"}},
         {{"studentId", "4294967297"}}},
        {"ban all", [](TSChatManger* m) { m->DoBanAllComment(); }, "banAllComment", {}, {}},
        {"invite", [](TSChatManger* m) { m->DoInvite(20003); }, "doInvite", {{"studentId", "integer"}},
         {{"studentId", "20003"}}},
        {"reply", [](TSChatManger* m) { m->DoPuzzleReply(7001, QString::fromUtf8("看第三章")); }, "puzzleReply",
         {{"operation", "string"}, {"puzzleId", "string"}, {"id", "string"}, {"content", "string"}},
         {{"operation", "\"1\""}, {"puzzleId", "\"7001\""}, {"id", "\"0\""}, {"content", "\"看第三章\""}}},
        {"edit", [big](TSChatManger* m) { m->DoPuzzleUpdate(big, "x"); }, "puzzle",
         {{"operation", "string"}, {"id", "string"}, {"content", "string"}},
         {{"operation", "\"3\""}, {"id", "\"4294967297\""}, {"content", "\"x\""}}},
        {"delete", [](TSChatManger* m) { m->DoPuzzleDelete(-12); }, "puzzle",
         {{"operation", "string"}, {"id", "string"}, {"content", "string"}},
         {{"operation", "\"2\""}, {"id", "\"-12\""}, {"content", "\"\""}}},
        {"channels", [](TSChatManger* m) { m->GetChanelList(); }, "iq/chanelList", {}, {}},
        {"emoji", [](TSChatManger* m) { m->GetEmoji(); }, "iq/emoji", {}, {}},
        {"examinations", [](TSChatManger* m) { m->GetExaminationList(3); }, "iq/examinationList",
         {{"page", "integer"}}, {{"page", "3"}}},
        {"online users", [](TSChatManger* m) { m->GetOnlineStudentList(); }, "iq/onlineStudentList", {}, {}},
        {"credentials", [](TSChatManger* m) { m->GetOssInfo(); }, "iq/ossInfo", {}, {}},
        {"questions", [](TSChatManger* m) { m->GetPuzzleList(); }, "iq/puzzleList", {}, {}},
        {"kick out", [](TSChatManger* m) { m->Kickout(20002); }, "kickout", {{"studentId", "integer"}},
         {{"studentId", "20002"}}},
        {"comment", [](TSChatManger* m) { m->SendComment(QString::fromUtf8("大家好")); }, "comment",
         {{"content", "string"}}, {{"content", "\"大家好\""}}},
        {"examination", [big](TSChatManger* m) { m->StartExamination(big); }, "startExamination",
         {{"examinationId", "integer"}}, {{"examinationId", "4294967297"}}},
        {"sign-in", [](TSChatManger* m) { m->StartSign(); }, "startSign", {{"signId", "integer"}}, {}},
        {"unban", [](TSChatManger* m) { m->UndoBan(20001); }, "undoBan", {{"studentId", "integer"}},
         {{"studentId", "20001"}}},
        {"unban all", [](TSChatManger* m) { m->UndoBanAllComment(); }, "undoBanAllComment", {}, {}},
        {"uninvite", [](TSChatManger* m) { m->UndoInvite(20003); }, "undoInvite", {{"studentId", "integer"}},
         {{"studentId", "20003"}}},
        {"join", [](TSChatManger* m) { m->JoinCourse(502); }, "joinCourse", {{"courseId", "integer"}},
         {{"courseId", "502"}}},
        {"login", [](TSChatManger* m) { m->Login("demo", "demo123"); }, "login",
         {{"userName", "string"}, {"password", "string"}}, {{"userName", "\"demo\""}, {"password", "\"demo123\""}}},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row waits for its answer, so nothing of one row reaches the next.
        const int requests = server.count("event", c.event);
        const int answers = server.count("answered", c.event);
        c.call(manager);
        ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("answered", c.event) > answers; }, tstest::kProcessWaitMs));
        ASSERT_EQ(server.count("event", c.event), requests + 1);
        rapidjson::Document d;
        ASSERT_TRUE(server.lastEvent(c.event, &d));
        EXPECT_TRUE(d["ack"].GetBool()) << "every request asks for an acknowledgement";
        if (c.types.empty()) {
            EXPECT_EQ(d["argc"].GetInt(), 0) << "no argument at all";
            continue;
        }
        ASSERT_EQ(d["argc"].GetInt(), 1);
        ASSERT_TRUE(d["types"].IsObject());
        std::map<std::string, std::string> got;
        for (auto it = d["types"].MemberBegin(); it != d["types"].MemberEnd(); ++it)
            got[it->name.GetString()] = Str(it->value);
        EXPECT_EQ(got, c.types);
        for (const auto& kv : c.values)
            EXPECT_EQ(JsonText(d["args"][0][kv.first.c_str()]), kv.second) << kv.first;
    }

    // The sign-in id on the wire is the one doSign pushes are matched against.
    rapidjson::Document d;
    const int signs = server.count("event", "startSign");
    manager->StartSign();
    ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("event", "startSign") > signs; }, tstest::kProcessWaitMs));
    ASSERT_TRUE(server.lastEvent("startSign", &d));
    EXPECT_TRUE(manager->m_bSignStarted);
    EXPECT_GE(manager->m_llSignId, 0);
    EXPECT_EQ(d["args"][0]["signId"].GetInt64(), manager->m_llSignId);
}

TEST_F(ChatMangerRequests, PreconditionsDecideWhatIsSent)
{
    // Before a login there is no course: prolong is refused with the message.
    manager->DelayCourse();
    LoginDemo();
    // The channel list needs a joined course.
    manager->GetChanelList();
    // A reply to an unknown question is not sent.
    manager->DoPuzzleReply(123456, "x");
    ASSERT_NO_FATAL_FAILURE(RequestBarrier());
    EXPECT_EQ(messages, (QStringList{"请先双击选择需要进行的课程"}));
    EXPECT_EQ(server.count("event", "prolong"), 0);
    EXPECT_EQ(server.count("event", "iq/chanelList"), 0);
    EXPECT_EQ(server.count("event", "puzzleReply"), 0);

    // After a bare login the course id is 0, not "none": prolong goes out (this server refuses it
    // without a joined course) and no message is raised.
    manager->DelayCourse();
    ASSERT_TRUE(server.waitForEvent("prolong", tstest::kProcessWaitMs));
    EXPECT_EQ(messages.size(), 1);

    // Joined: prolong goes out and its answer asks for page 1 again.
    LoadCoursePage();
    Join(501);
    const int prolongsBefore = server.count("event", "prolong");
    const int pagesBefore = server.count("event", "iq/coursePage");
    manager->DelayCourse();
    ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("event", "prolong") > prolongsBefore; }, tstest::kProcessWaitMs));
    ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("event", "iq/coursePage") > pagesBefore; }, tstest::kProcessWaitMs));
}

TEST_F(ChatMangerRequests, AnswersFillTheRecordsThePanelsRead)
{
    LoginDemo();
    QSignalSpy courseList(bus, &TSEducationEventManger::SignalCourseList);
    LoadCoursePage();
    ASSERT_TRUE(tstest::WaitUntil([&] { return courseList.count() == 1; }, tstest::kProcessWaitMs));
    ASSERT_EQ(manager->m_coursePage.courses.size(), 2);
    const TSCourse& demo = manager->m_coursePage.courses[0];
    EXPECT_EQ(demo.id, 501);
    EXPECT_EQ(demo.name, "演示课程");
    EXPECT_EQ(demo.pushUrl, "rtmp://127.0.0.1:1935/live/demo");
    EXPECT_EQ(demo.cdnName, "local");
    EXPECT_EQ(demo.strength, 1);
    EXPECT_GT(demo.endTime, demo.startTime);
    EXPECT_EQ(manager->m_coursePage.amount, 2);
    EXPECT_EQ(manager->m_coursePage.pageIndex, 1);

    QSignalSpy users(bus, &TSEducationEventManger::SignalUserList);
    QSignalSpy puzzles(bus, &TSEducationEventManger::SignalPuzzleList);
    QSignalSpy announce(manager, &TSChatManger::SignalAnnounce);
    QSignalSpy joined(bus, &TSEducationEventManger::SignalJoinCourse);
    Join(501);
    ASSERT_TRUE(tstest::WaitUntil([&] { return joined.count() == 1 && !manager->m_chanelMap.isEmpty(); }, tstest::kProcessWaitMs));
    EXPECT_EQ(joined.at(0).at(0).toString(), QString::fromUtf8("演示课程"));
    EXPECT_EQ(announce.at(0).at(0).toString(), QString::fromUtf8("欢迎来到演示课程"));
    EXPECT_EQ(manager->m_strCourseName, QString::fromUtf8("演示课程"));
    EXPECT_GT(manager->m_llServerTime, 0);
    ASSERT_TRUE(tstest::WaitUntil([&] { return users.count() == 1 && puzzles.count() == 1; }, tstest::kProcessWaitMs));
    ASSERT_EQ(manager->m_userList.size(), 3);
    EXPECT_EQ(manager->m_userList[0]->nickname, "小明");
    EXPECT_EQ(manager->m_userList[0]->sessionId, "session-20001");
    EXPECT_EQ(manager->GetStudentNickName(20003), QString::fromUtf8("嘉宾李"));
    EXPECT_EQ(manager->GetStudentNickName(1), QString());
    TSPuzzle* question = manager->FindPuzzle(7001);
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(puzzles.at(0).at(0).value<QList<TSPuzzle*>*>(), &manager->m_puzzleList);
    ASSERT_EQ(question->replies.size(), 1);
    EXPECT_EQ(question->replies[0].nickname, QString::fromUtf8("小红"));
    EXPECT_EQ(manager->m_chanelMap.value(QString::fromUtf8("演示频道")), "rtmp://127.0.0.1:1935/live/demo");
    // The join's follow-up requests go out in this order. The server's log of them comes on its
    // own pipe, so it may trail the answers.
    ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("event", "iq/chanelList") > 0; }, tstest::kProcessWaitMs));
    const auto events = server.events();
    std::vector<std::string> tail;
    for (const auto& e : events)
        if (e == "iq/onlineStudentList" || e == "iq/puzzleList" || e == "iq/chanelList")
            tail.push_back(e);
    EXPECT_EQ(tail, (std::vector<std::string>{"iq/onlineStudentList", "iq/puzzleList", "iq/chanelList"}));

    QSignalSpy exams(manager, &TSChatManger::notifyExamination);
    manager->GetExaminationList(1);
    ASSERT_TRUE(tstest::WaitUntil([&] { return exams.count() == 1; }, tstest::kProcessWaitMs));
    ASSERT_EQ(manager->m_examinationList.size(), 2);
    EXPECT_EQ(manager->m_examinationList[1]->name, QString::fromUtf8("课后问卷"));

    // The teacher's reply shows id 0 until its acknowledgement numbers it.
    manager->DoPuzzleReply(7001, QString::fromUtf8("好问题"));
    ASSERT_EQ(question->replies.size(), 2);
    EXPECT_EQ(question->replies[1].id, 0);
    EXPECT_EQ(question->replies[1].role, 3);
    EXPECT_EQ(question->replies[1].userId, 10001);
    EXPECT_EQ(question->replies[1].nickname, QString::fromUtf8("演示老师"));
    ASSERT_TRUE(tstest::WaitUntil([&] { return question->replies[1].id != 0; }, tstest::kProcessWaitMs));
    EXPECT_GE(question->replies[1].id, 100000);

    // Edit and delete change the local question at once.
    manager->DoPuzzleUpdate(7001, QString::fromUtf8("改过的问题"));
    EXPECT_EQ(question->content, QString::fromUtf8("改过的问题"));
    manager->DoPuzzleDelete(7001);
    EXPECT_EQ(manager->FindPuzzle(7001), nullptr);
    EXPECT_EQ(question->id, 7001) << "a question handed out stays readable after its deletion";
    ASSERT_TRUE(server.waitFor("answered", [](const rapidjson::Document& d) { return Str(d["event"]) == "puzzle"; },tstest::kProcessWaitMs));
}

TEST_F(ChatMangerRequests, RepliesAreNumberedByTheirOwnQuestionWhateverTheOrderOfAnswers)
{
    LoginDemo();
    LoadCoursePage();
    Join(501);
    // Two questions whose ids differ only above bit 31.
    const qlonglong low = 5, high = 5 + (1LL << 32);
    Push("addPuzzle", "[{\"id\":5,\"nickname\":\"a\",\"content\":\"q1\"}]");
    Push("addPuzzle", "[{\"id\":4294967301,\"nickname\":\"b\",\"content\":\"q2\"}]");
    ASSERT_TRUE(tstest::WaitUntil([&] { return manager->FindPuzzle(high) != nullptr; }, tstest::kProcessWaitMs));
    ASSERT_NE(manager->FindPuzzle(low), manager->FindPuzzle(high));

    // The first reply is refused; the second must still number its own question's reply.
    Script("puzzleReply", "[{\"code\":1}]");
    Script("puzzleReply", "[{\"code\":0,\"value\":4294967999}]");
    manager->DoPuzzleReply(low, "r1");
    manager->DoPuzzleReply(high, "r2");
    ASSERT_TRUE(tstest::WaitUntil([&] { return manager->FindPuzzle(high)->replies[0].id != 0; }, tstest::kProcessWaitMs));
    EXPECT_EQ(manager->FindPuzzle(high)->replies[0].id, 4294967999LL) << "reply ids are 64-bit";
    Settle(100);
    EXPECT_EQ(manager->FindPuzzle(low)->replies[0].id, 0) << "a refused reply stays unnumbered";

    // A question deleted while its reply waits: the late answer numbers nothing and harms nothing.
    ASSERT_TRUE(server.hold("puzzleReply"));
    const int repliesAnswered = server.count("answered", "puzzleReply");
    const int repliesAsked = server.count("event", "puzzleReply");
    manager->DoPuzzleReply(low, "r3");
    manager->DoPuzzleDelete(low);
    ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("event", "puzzleReply") > repliesAsked; }, tstest::kProcessWaitMs));
    ASSERT_TRUE(server.release("puzzleReply"));
    ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("answered", "puzzleReply") > repliesAnswered; }, tstest::kProcessWaitMs));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_EQ(manager->FindPuzzle(low), nullptr);

    // The list is refilled while a reply waits, and the refilled question holds, at that
    // reply's position, a teacher's reply the server sent without an id: it is not ours.
    ASSERT_TRUE(server.hold("puzzleReply"));
    Script("puzzleReply", "[{\"code\":0,\"value\":4294968000}]");
    const int answered = server.count("answered", "puzzleReply");
    manager->DoPuzzleReply(high, "r4");
    Script("iq/puzzleList", R"([{"code":0,"value":[{"id":4294967301,"content":"q2","replyList":[
        {"id":31,"role":3,"content":"r2"},{"role":3,"content":"sent without id"}]}]}])");
    QSignalSpy refilled(bus, &TSEducationEventManger::SignalPuzzleList);
    manager->GetPuzzleList();
    ASSERT_TRUE(tstest::WaitUntil([&] { return refilled.count() == 1; }, tstest::kProcessWaitMs));
    ASSERT_EQ(server.count("answered", "puzzleReply"), answered) << "the reply's answer comes after the refill";
    ASSERT_TRUE(server.release("puzzleReply"));
    ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("answered", "puzzleReply") > answered; }, tstest::kProcessWaitMs));
    // Pushed after the answer, so applied after it.
    QSignalSpy hand(bus, &TSEducationEventManger::SignalHandUp);
    Push("handsup", "[1]");
    ASSERT_TRUE(tstest::WaitUntil([&] { return hand.count() == 1; }, tstest::kProcessWaitMs));
    ASSERT_EQ(manager->FindPuzzle(high)->replies.size(), 2);
    EXPECT_EQ(manager->FindPuzzle(high)->replies[1].id, 0);
}

TEST_F(ChatMangerRequests, JoinOutcomes)
{
    LoginDemo();
    QSignalSpy stopLive(bus, &TSEducationEventManger::SignalStopLive);
    QSignalSpy liveId(manager, &TSChatManger::notifyLiveId);

    // A refused join (unknown course) can be asked again.
    manager->JoinCourse(999);
    EXPECT_EQ(stopLive.count(), 1) << "a join stops the broadcast first";
    ASSERT_EQ(liveId.count(), 1);
    EXPECT_EQ(liveId.at(0).at(0).toLongLong(), 999);
    ASSERT_TRUE(server.waitFor("answered", [](const rapidjson::Document& d) { return Str(d["event"]) == "joinCourse"; },tstest::kProcessWaitMs));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_FALSE(manager->m_bJoinCourse);
    EXPECT_EQ(manager->m_llServerTime, -1);
    EXPECT_EQ(manager->m_llCourseId, 999);
    manager->JoinCourse(999);
    ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("event", "joinCourse") == 2; }, tstest::kProcessWaitMs));

    // A course that is not on the page: joined, but no false "expired" message, and no name
    // when none was ever known for it.
    QSignalSpy joined(bus, &TSEducationEventManger::SignalJoinCourse);
    Join(502);
    ASSERT_TRUE(tstest::WaitUntil([&] { return joined.count() == 1; }, tstest::kProcessWaitMs));
    EXPECT_EQ(joined.at(0).at(0).toString(), QString());
    Settle(150);
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();

    // Joining the course already joined sends nothing and keeps the broadcast.
    const int stops = stopLive.count();
    manager->JoinCourse(502);
    ASSERT_NO_FATAL_FAILURE(RequestBarrier());
    EXPECT_EQ(server.count("event", "joinCourse"), 3);
    EXPECT_EQ(stopLive.count(), stops);

    // A course already over says so.
    server.send("{\"cmd\":\"setCourse\",\"id\":501,\"endInMs\":-60000}");
    ASSERT_TRUE(server.waitFor("courseSet", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs));
    LoadCoursePage();
    Join(501);
    ASSERT_TRUE(tstest::WaitUntil([&] { return !messages.isEmpty(); }, tstest::kProcessWaitMs));
    EXPECT_EQ(messages, QStringList{"您当前选择的课程已经过期..."});
    EXPECT_EQ(joined.last().at(0).toString(), QString::fromUtf8("演示课程"));

    // Off the page, a course keeps the name known for it and never takes another's.
    QSignalSpy courseList(bus, &TSEducationEventManger::SignalCourseList);
    auto loadEmptyPage = [&] {
        const int lists = courseList.count();
        Script("iq/coursePage", R"([{"code":0,"value":{"pageIndex":2,"data":[]}}])");
        manager->GetCoursePage(2);
        return tstest::WaitUntil([&] { return courseList.count() > lists; }, tstest::kProcessWaitMs);
    };
    Push("loginConflict", "[1]");
    ASSERT_TRUE(tstest::WaitUntil([&] { return !manager->m_bLogin; }, tstest::kProcessWaitMs));
    LoginDemo();
    ASSERT_TRUE(loadEmptyPage());
    Join(501);
    EXPECT_EQ(joined.last().at(0).toString(), QString::fromUtf8("演示课程")) << "joined again from another page";
    EXPECT_EQ(manager->m_strCourseName, QString::fromUtf8("演示课程"));
    Join(502);
    EXPECT_EQ(joined.last().at(0).toString(), QString()) << "not the previous course's name";

    // The page is replaced while the join's answer is on its way.
    LoadCoursePage();
    ASSERT_TRUE(server.hold("joinCourse"));
    const int titles = joined.count();
    const int asked = server.count("event", "joinCourse");
    manager->JoinCourse(501);
    ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("event", "joinCourse") > asked; }, tstest::kProcessWaitMs));
    ASSERT_TRUE(loadEmptyPage());
    ASSERT_EQ(joined.count(), titles) << "the page must be replaced before the join answer";
    ASSERT_TRUE(server.release("joinCourse"));
    ASSERT_TRUE(tstest::WaitUntil([&] { return joined.count() > titles; }, tstest::kProcessWaitMs));
    EXPECT_EQ(joined.last().at(0).toString(), QString::fromUtf8("演示课程"));
}

TEST_F(ChatMangerRequests, FifteenMinuteWarningComesWhenDueAndStopsAtLogOff)
{
    LoginDemo();
    const qint64 warnBeforeEndMs = 15 * 60 * 1000;
    // Started when the join's title is raised, right after the watch took the course time.
    QElapsedTimer sinceJoin;
    QObject ctx;
    QObject::connect(bus, &TSEducationEventManger::SignalJoinCourse, &ctx, [&] { sinceJoin.start(); });
    // When the warning is due after the join, from what the client got: the course's end on
    // its page and the server's time in the join answer.
    auto dueAfterJoin = [&](qlonglong id) -> qint64 {
        for (const TSCourse& c : manager->m_coursePage.courses)
            if (c.id == id)
                return c.endTime - manager->m_llServerTime - warnBeforeEndMs;
        ADD_FAILURE() << "course " << id << " is not on the page";
        return 0;
    };

    // Due about 2 s after the server sets the course, less the page load and the join.
    server.send("{\"cmd\":\"setCourse\",\"id\":501,\"endInMs\":902000}");
    ASSERT_TRUE(server.waitFor("courseSet", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs));
    LoadCoursePage();
    Join(501);
    const qint64 due = dueAfterJoin(501);
    ASSERT_GT(due, 300) << "the page and the join took too long for this check";
    ASSERT_TRUE(tstest::WaitUntil([&] { return !messages.isEmpty(); }, tstest::kProcessWaitMs));
    const qint64 after = sinceJoin.elapsed();
    EXPECT_EQ(messages, QStringList{"课程剩余时间少于15分钟，请注意"});
    // The clock here starts a little after the watch's (same GUI turn), so "after" may fall
    // short of the watch's own count by that gap; the upper bound is the loaded-machine one.
    EXPECT_GE(after, due - 250) << "not before it is due";
    EXPECT_LE(after, due + 2000) << "soon after it is due";
    Settle(300);
    EXPECT_EQ(messages.size(), 1) << "once per join";

    // Another course due about 3 s after the join, then a forced log-off: the watch must stay
    // silent until well past that time.
    server.send("{\"cmd\":\"setCourse\",\"id\":502,\"endInMs\":903000}");
    ASSERT_TRUE(server.waitFor("courseSet", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs));
    LoadCoursePage();
    Join(502);
    const qint64 due2 = dueAfterJoin(502);
    Push("loginConflict", "[1]");
    ASSERT_TRUE(tstest::WaitUntil([&] { return !manager->m_bLogin; }, tstest::kProcessWaitMs));
    const qint64 offAt = sinceJoin.elapsed();
    ASSERT_LT(offAt, due2) << "the log-off must come before the warning is due for this check";
    Settle(static_cast<int>(due2 + 1000 - offAt));
    EXPECT_EQ(messages, (QStringList{"课程剩余时间少于15分钟，请注意", "帐号被踢，请重新登录"}));
}

}  // namespace
}  // namespace classroomtest
