// The login's life on the connection: forced log-off by another login and by the server
// ending "/teacher" or closing the connection, a dropped connection that comes back, and
// teardown with answers in flight.
#include "ClassroomFixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace classroomtest {
namespace {

using ChatMangerConnection = ClassroomTest;

TEST_F(ChatMangerConnection, LoginConflictLogsOffOnlyWithOneWhileLoggedIn)
{
    QSignalSpy off(manager, &TSChatManger::signalUserLoginOff);
    Push("loginConflict", "[1]");  // not logged in yet
    LoginDemo();
    LoadCoursePage();
    Join(501);
    Push("loginConflict", "[0]");
    Push("loginConflict", "[2]");
    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_EQ(off.count(), 0);
    EXPECT_TRUE(manager->m_bLogin);

    // The message is raised before the signal, and the state is already logged out then.
    QStringList order;
    QObject ctx;
    QObject::connect(bus, &TSEducationEventManger::signalMessageBox, &ctx, [&](const QString& m) { order << m; });
    QObject::connect(manager, &TSChatManger::signalUserLoginOff, &ctx, [&] {
        order << QString("off login=%1 joined=%2 course=%3")
                     .arg(manager->m_bLogin)
                     .arg(manager->m_bJoinCourse)
                     .arg(manager->m_llCourseId);
    });
    Push("loginConflict", "[1]");
    ASSERT_TRUE(tstest::WaitUntil([&] { return off.count() == 1; }, tstest::kProcessWaitMs));
    EXPECT_EQ(order, (QStringList{"帐号被踢，请重新登录", "off login=0 joined=0 course=-1"}));

    // Logged out: prolong is refused locally.
    manager->DelayCourse();
    EXPECT_EQ(messages.last(), QString::fromUtf8("请先双击选择需要进行的课程"));
}

// The server leaving "/teacher", alone or with a proper close of the connection. The client
// sees a close from the server as a drop (only its own close is a normal end) and reconnects;
// the namespace's end is what ends the login.
TEST_F(ChatMangerConnection, ServerEndingTheNamespaceOrTheConnectionLogsOffAndANewLoginGetsPushesAgain)
{
    struct Case {
        const char* command;
        QStringList messages;  // shown once the client is connected again
    };
    const Case cases[] = {
        {"endNamespace", {"链接断开，请重新连接或者重启客户端"}},
        {"closeConnection", {"链接断开，请重新连接或者重启客户端", "正在重新连接服务器"}},
    };
    LoginDemo();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        LoadCoursePage();
        Join(501);
        messages.clear();
        QSignalSpy off(manager, &TSChatManger::signalUserLoginOff);
        // Counted before the server ends anything: the new socket's connection may be logged
        // before the client reports itself connected again.
        const int connections = server.count("connection");
        server.send(std::string("{\"cmd\":\"") + c.command + "\"}");
        ASSERT_TRUE(tstest::WaitUntil([&] { return off.count() == 1; }, tstest::kProcessWaitMs));
        EXPECT_FALSE(manager->m_bLogin);
        EXPECT_FALSE(manager->m_bJoinCourse);
        EXPECT_EQ(manager->m_llCourseId, -1);
        ASSERT_TRUE(tstest::WaitUntil([&] { return messages.size() == c.messages.size() && manager->m_bConnected; },
                                      tstest::kProcessWaitMs))
            << messages.join("|").toStdString();
        EXPECT_EQ(messages, c.messages);

        // Requests work on a new socket, and so do pushes.
        LoginDemo();
        EXPECT_GT(server.count("connection"), connections);
        QSignalSpy hand(bus, &TSEducationEventManger::SignalHandUp);
        QSignalSpy comment(bus, &TSEducationEventManger::SignalNewComment);
        Push("handsup", "[20001]");
        Push("comment", R"([{"role":11,"nickname":"小明","content":"还在吗"}])");
        ASSERT_TRUE(tstest::WaitUntil([&] { return hand.count() == 1 && comment.count() == 1; }, tstest::kProcessWaitMs));
        EXPECT_EQ(hand.at(0).at(0).toLongLong(), 20001);
        EXPECT_EQ(hand.count(), 1) << "one handler per event, not one per socket ever made";
        EXPECT_EQ(off.count(), 1);
    }
}

TEST_F(ChatMangerConnection, DropIsRetriedKeepsTheLoginAndPushesStillArrive)
{
    LoginDemo();
    LoadCoursePage();
    Join(501);
    QSignalSpy off(manager, &TSChatManger::signalUserLoginOff);
    const int connections = server.count("connection");
    server.send("{\"cmd\":\"drop\"}");
    ASSERT_TRUE(server.waitFor("dropped", [](const rapidjson::Document& d) { return d["connections"].GetInt() == 1; },tstest::kProcessWaitMs));
    ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("connection") > connections; }, tstest::kProcessWaitMs));
    ASSERT_TRUE(tstest::WaitUntil([&] { return manager->m_bConnected; }, tstest::kProcessWaitMs));
    Settle(200);
    EXPECT_EQ(messages, QStringList{"正在重新连接服务器"});
    EXPECT_EQ(off.count(), 0);
    EXPECT_TRUE(manager->m_bLogin);
    EXPECT_TRUE(manager->m_bJoinCourse);
    EXPECT_EQ(manager->m_llCourseId, 501);

    QSignalSpy hand(bus, &TSEducationEventManger::SignalHandUp);
    Push("handsup", "[20002]");
    ASSERT_TRUE(tstest::WaitUntil([&] { return hand.count() == 1; }, tstest::kProcessWaitMs));

    // A second drop gives the message again, once.
    server.send("{\"cmd\":\"drop\"}");
    ASSERT_TRUE(tstest::WaitUntil([&] { return messages.size() == 2; }, tstest::kProcessWaitMs));
    ASSERT_TRUE(tstest::WaitUntil([&] { return manager->m_bConnected; }, tstest::kProcessWaitMs));
    Settle(200);
    EXPECT_EQ(messages.size(), 2);
}

// Server lines from index `from` on, as "type event" (e.g. "event login", "answered login").
std::vector<std::string> LinesSince(const ClassroomServer& server, size_t from)
{
    std::vector<std::string> out;
    const auto all = server.lines("");
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].type == "event" || all[i].type == "answered")
            out.push_back(all[i].type + " " + all[i].event);
    return out;
}

// Back in the course after the connection came back, whether the server was restarted (and
// forgot the login) or kept the session: the login and the join go out again before anything
// else, and a comment made meanwhile goes out after them, into the course. The server holds
// both answers until the test releases them.
TEST_F(ChatMangerConnection, ReconnectionLogsInAndRejoinsTheCourseBeforeAnythingElse)
{
    const std::string reconnecting = "正在重新连接服务器";
    for (const bool restart : {true, false}) {
        SCOPED_TRACE(restart ? "server restarted" : "connection dropped, session kept");
        if (!manager->m_bLogin)
            LoginDemo();
        if (!manager->m_bJoinCourse) {
            LoadCoursePage();
            Join(501);
        }
        messages.clear();
        QSignalSpy noticeClosed(bus, &TSEducationEventManger::signalCloseMessageBox);
        QSignalSpy off(manager, &TSChatManger::signalUserLoginOff);
        QSignalSpy loginResults(manager, &TSChatManger::signalbLoginSucess);
        size_t from = 0;
        if (restart) {
            const int port = server.port();
            server.kill();
            ASSERT_TRUE(tstest::WaitUntil([&] { return messages.contains(QString::fromStdString(reconnecting)); },
                                          tstest::kProcessWaitMs));
            manager->SendComment(QStringLiteral("断线时的评论"));
            ASSERT_TRUE(server.start(std::string(), port, {"login", "joinCourse"}));
        } else {
            ASSERT_TRUE(server.hold("login"));
            ASSERT_TRUE(server.hold("joinCourse"));
            from = server.lines("").size();
            server.send(R"({"cmd":"drop","keepSessions":true})");
            ASSERT_TRUE(tstest::WaitUntil([&] { return messages.contains(QString::fromStdString(reconnecting)); },
                                          tstest::kProcessWaitMs));
            manager->SendComment(QStringLiteral("断线时的评论"));
        }
        auto arrived = [&](const std::string& line) {
            return tstest::WaitUntil([&] {
                const auto l = LinesSince(server, from);
                return std::find(l.begin(), l.end(), line) != l.end();
            }, tstest::kProcessWaitMs);
        };

        ASSERT_TRUE(arrived("event login"));
        EXPECT_EQ(LinesSince(server, from), std::vector<std::string>{"event login"});
        rapidjson::Document login;
        ASSERT_TRUE(server.lastEvent("login", &login));
        EXPECT_EQ(Str(login["args"][0]["userName"]), "demo");
        EXPECT_EQ(Str(login["args"][0]["password"]), "demo123");
        EXPECT_EQ(noticeClosed.count(), 0) << "the notice stays until the course is joined again";
        ASSERT_TRUE(server.release("login"));

        ASSERT_TRUE(arrived("event joinCourse"));
        rapidjson::Document join;
        ASSERT_TRUE(server.lastEvent("joinCourse", &join));
        EXPECT_EQ(join["args"][0]["courseId"].GetInt64(), 501);
        EXPECT_EQ(noticeClosed.count(), 0);
        ASSERT_TRUE(server.release("joinCourse"));

        ASSERT_TRUE(arrived("answered comment"));
        EXPECT_EQ(LinesSince(server, from),
                  (std::vector<std::string>{"event login", "answered login", "event joinCourse",
                                            "answered joinCourse", "event comment", "answered comment"}))
            << "the comment waits for the answered join";
        rapidjson::Document comment;
        ASSERT_TRUE(server.lastEvent("comment", &comment));
        ASSERT_TRUE(comment["courseId"].IsInt64()) << "the comment reached no course";
        EXPECT_EQ(comment["courseId"].GetInt64(), 501);
        ASSERT_TRUE(tstest::WaitUntil([&] { return noticeClosed.count() == 1; }, tstest::kProcessWaitMs));
        EXPECT_EQ(noticeClosed.at(0).at(0).toString().toStdString(), reconnecting);

        EXPECT_EQ(messages, QStringList{QString::fromStdString(reconnecting)});
        EXPECT_EQ(off.count(), 0);
        EXPECT_EQ(loginResults.count(), 0) << "the teacher's login is not announced again";
        EXPECT_TRUE(manager->m_bLogin);
        EXPECT_TRUE(manager->m_bJoinCourse);
        EXPECT_EQ(manager->m_llCourseId, 501);
    }
}

// A comment that the server has but never answers (its answer held) when its connection ends:
// the server dies and comes back, or it ends the namespace. Either way the comment is reported
// not sent, once, and is not sent again by itself (the server may have it); after a restart
// the login and the course come back as usual.
TEST_F(ChatMangerConnection, CommentWhoseConnectionEndsUnansweredIsReportedNotSent)
{
    struct Case {
        const char* name;
        bool restart;  // else the server ends "/teacher"
        std::vector<std::string> linesAfter;  // from the new server, or since the namespace ended
    };
    const Case cases[] = {
        {"server died and came back", true,
         {"event login", "answered login", "event joinCourse", "answered joinCourse", "event iq/courseInfo",
          "answered iq/courseInfo"}},
        {"server ended the namespace", false, {"event iq/courseInfo", "answered iq/courseInfo"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!manager->m_bLogin)
            LoginDemo();
        if (!manager->m_bJoinCourse) {
            LoadCoursePage();
            Join(501);
        }
        QSignalSpy notSent(manager, &TSChatManger::SignalRequestNotSent);
        ASSERT_TRUE(server.hold("comment"));
        const int comments = server.count("event", "comment");
        const quint64 comment = manager->SendComment(QStringLiteral("没有回答的评论"));
        ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("event", "comment") > comments; }, tstest::kProcessWaitMs));

        size_t from = 0;
        if (c.restart) {
            const int port = server.port();
            server.kill();
            ASSERT_TRUE(tstest::WaitUntil([&] { return notSent.count() == 1; }, tstest::kProcessWaitMs));
            ASSERT_TRUE(server.start(std::string(), port));
        } else {
            from = server.lines("").size();
            server.send(R"({"cmd":"endNamespace"})");
            ASSERT_TRUE(tstest::WaitUntil([&] { return notSent.count() == 1; }, tstest::kProcessWaitMs));
        }
        EXPECT_EQ(notSent.at(0).at(0).toULongLong(), comment);
        EXPECT_EQ(notSent.at(0).at(1).toString(), QStringLiteral("comment"));

        ASSERT_NO_FATAL_FAILURE(RequestBarrier());
        ASSERT_TRUE(tstest::WaitUntil([&] { return LinesSince(server, from).size() >= c.linesAfter.size(); }, tstest::kProcessWaitMs));
        EXPECT_EQ(LinesSince(server, from), c.linesAfter);
        EXPECT_EQ(notSent.count(), 1);
        EXPECT_EQ(manager->m_bJoinCourse, c.restart);
    }
}

// The password was changed while the server was away: the login after the reconnection is
// refused like any login, and what waited for the course is not sent to a socket in none.
TEST_F(ChatMangerConnection, RefusedLoginAfterReconnectionEndsTheLoginAndDropsWhatWaited)
{
    LoginDemo();
    LoadCoursePage();
    Join(501);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile shipped(tstest::SourcePath("tools/classroom-server/data.json"));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    QByteArray data = shipped.readAll();
    ASSERT_TRUE(data.contains("\"demo123\""));
    data.replace("\"demo123\"", "\"changed\"");
    const QString dataFile = dir.filePath("data.json");
    QFile changed(dataFile);
    ASSERT_TRUE(changed.open(QIODevice::WriteOnly));
    ASSERT_EQ(changed.write(data), data.size());
    changed.close();

    QSignalSpy results(manager, &TSChatManger::signalbLoginSucess);
    QSignalSpy captions(bus, &TSEducationEventManger::SignalLoginSucess);
    QSignalSpy noticeClosed(bus, &TSEducationEventManger::signalCloseMessageBox);
    const int port = server.port();
    server.kill();
    ASSERT_TRUE(
        tstest::WaitUntil([&] { return messages.contains(QString::fromUtf8("正在重新连接服务器")); }, tstest::kProcessWaitMs));
    manager->SendComment(QStringLiteral("断线时的评论"));
    ASSERT_TRUE(server.start(dataFile.toStdString(), port));

    ASSERT_TRUE(tstest::WaitUntil([&] { return results.count() == 1; }, tstest::kProcessWaitMs));
    EXPECT_FALSE(results.at(0).at(0).toBool());
    ASSERT_EQ(captions.count(), 1);
    EXPECT_EQ(captions.at(0).at(0).toString(), QString::fromUtf8("登录"));
    EXPECT_FALSE(manager->m_bLogin);
    EXPECT_EQ(noticeClosed.count(), 1);
    ASSERT_NO_FATAL_FAILURE(RequestBarrier());
    EXPECT_EQ(server.events(), (std::vector<std::string>{"login", "iq/courseInfo"}));
}

// The course ended while the server was away: the rejoin is refused. The comment made during
// the outage is reported not sent, the course is left as a refused join leaves it, with its
// lists, and the teacher is told the server's reason; nothing is left waiting.
TEST_F(ChatMangerConnection, RefusedRejoinLeavesTheCourseAndReportsWhatWaitedAsNotSent)
{
    LoginDemo();
    LoadCoursePage();
    Join(501);
    ASSERT_FALSE(manager->m_userList.isEmpty());
    ASSERT_FALSE(manager->m_puzzleList.isEmpty());
    ASSERT_FALSE(manager->m_chanelMap.isEmpty());
    QSignalSpy notSent(manager, &TSChatManger::SignalRequestNotSent);
    QSignalSpy left(manager, &TSChatManger::SignalCourseLeft);
    QSignalSpy userLists(bus, &TSEducationEventManger::SignalUserList);
    const int port = server.port();
    server.kill();
    ASSERT_TRUE(
        tstest::WaitUntil([&] { return messages.contains(QString::fromUtf8("正在重新连接服务器")); }, tstest::kProcessWaitMs));
    const quint64 comment = manager->SendComment(QStringLiteral("断线时的评论"));
    // The login after the restart is held until the refusal of the join is scripted.
    ASSERT_TRUE(server.start(std::string(), port, {"login"}));
    Script("joinCourse", R"([{"code":403,"value":"课程已结束"}])");
    ASSERT_TRUE(server.release("login"));

    ASSERT_TRUE(tstest::WaitUntil([&] { return notSent.count() == 1; }, tstest::kProcessWaitMs)) << messages.join("|").toStdString();
    EXPECT_EQ(notSent.at(0).at(0).toULongLong(), comment);
    EXPECT_EQ(notSent.at(0).at(1).toString(), QStringLiteral("comment"));
    EXPECT_EQ(left.count(), 1);
    EXPECT_TRUE(manager->m_bLogin);
    EXPECT_FALSE(manager->m_bJoinCourse);
    EXPECT_EQ(manager->m_llServerTime, -1);
    EXPECT_TRUE(manager->m_userList.isEmpty());
    EXPECT_TRUE(manager->m_puzzleList.isEmpty());
    EXPECT_TRUE(manager->m_chanelMap.isEmpty());
    EXPECT_EQ(userLists.count(), 1) << "the user list is told its list is gone";
    EXPECT_TRUE(messages.contains(QString::fromUtf8("未能重新进入课程“演示课程”：课程已结束")))
        << messages.join("|").toStdString();

    // Nothing waits any more: a request goes straight out, and the comment never did.
    ASSERT_NO_FATAL_FAILURE(RequestBarrier());
    EXPECT_EQ(server.events(), (std::vector<std::string>{"login", "joinCourse", "iq/courseInfo"}));
}

// A log-off while a request waits for the rejoin (the login after the restart still unanswered):
// the request is reported not sent and does not go out once the rejoin is done.
TEST_F(ChatMangerConnection, LogOffGivesUpWhatWaitsForTheRejoin)
{
    LoginDemo();
    LoadCoursePage();
    Join(501);
    QSignalSpy notSent(manager, &TSChatManger::SignalRequestNotSent);
    QSignalSpy off(manager, &TSChatManger::signalUserLoginOff);
    const int port = server.port();
    server.kill();
    ASSERT_TRUE(
        tstest::WaitUntil([&] { return messages.contains(QString::fromUtf8("正在重新连接服务器")); }, tstest::kProcessWaitMs));
    const quint64 comment = manager->SendComment(QStringLiteral("断线时的评论"));
    ASSERT_TRUE(server.start(std::string(), port, {"login"}));
    ASSERT_TRUE(server.waitForEvent("login", tstest::kProcessWaitMs));
    Push("loginConflict", "[1]");
    ASSERT_TRUE(tstest::WaitUntil([&] { return off.count() == 1; }, tstest::kProcessWaitMs));
    ASSERT_EQ(notSent.count(), 1) << "given up by the log-off itself";
    EXPECT_EQ(notSent.at(0).at(0).toULongLong(), comment);

    ASSERT_TRUE(server.release("login"));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    ASSERT_NO_FATAL_FAILURE(RequestBarrier());
    EXPECT_EQ(server.events(), (std::vector<std::string>{"login", "iq/courseInfo"}));
}

// The server stays away: a request waits for the rejoin no longer than the bound, then it is
// reported not sent; the login stays.
TEST_F(ChatMangerConnection, RequestWaitingPastTheBoundIsReportedNotSent)
{
    TsSingletonHolder<TSChatManger>::ResetForTest();
    TSChatManger::ConnectionOptions options;
    options.url = server.url();
    options.reconnectDelayMs = 200;
    options.reconnectDelayMaxMs = 400;
    options.requestWaitMs = 300;
    TSChatManger::SetConnectionOptionsForTest(options);
    manager = TSChatManger::GetInstance();
    ASSERT_TRUE(tstest::WaitUntil([&] { return manager->m_bConnected; }, tstest::kProcessWaitMs));
    LoginDemo();
    LoadCoursePage();
    Join(501);
    QSignalSpy notSent(manager, &TSChatManger::SignalRequestNotSent);
    server.kill();
    ASSERT_TRUE(
        tstest::WaitUntil([&] { return messages.contains(QString::fromUtf8("正在重新连接服务器")); }, tstest::kProcessWaitMs));
    const quint64 comment = manager->SendComment(QStringLiteral("断线时的评论"));
    ASSERT_TRUE(tstest::WaitUntil([&] { return notSent.count() == 1; }, tstest::kProcessWaitMs));
    EXPECT_EQ(notSent.at(0).at(0).toULongLong(), comment);
    EXPECT_TRUE(manager->m_bLogin);
    EXPECT_TRUE(manager->m_bJoinCourse);
}

TEST_F(ChatMangerConnection, ServerGoneForAWhileIsOneMessage)
{
    LoginDemo();
    server.kill();
    ASSERT_TRUE(tstest::WaitUntil([&] { return !manager->m_bConnected; }, tstest::kProcessWaitMs));
    // Several failed attempts (200 ms, then 300 ms, then 400 ms) while the server is away.
    Settle(1500);
    EXPECT_EQ(messages, QStringList{"正在重新连接服务器"});
    EXPECT_TRUE(manager->m_bLogin);
}

// Destroys the manager while an answer is held by the server, at several moments around its
// arrival: nothing may run on freed state (checked under ASan) and nothing may be raised after.
TEST_F(ChatMangerConnection, TeardownWithLateAnswersInFlightIsClean)
{
    LoginDemo();
    for (int delay : {0, 1, 3, 8, 20, 60}) {
        SCOPED_TRACE(delay);
        if (!manager) {
            manager = TSChatManger::GetInstance();
            ASSERT_NE(manager, nullptr);
            ASSERT_TRUE(tstest::WaitUntil([&] { return manager->m_bConnected; }, tstest::kProcessWaitMs));
            LoginDemo();
        }
        server.send("{\"cmd\":\"delay\",\"event\":\"iq/coursePage\",\"ms\":" + std::to_string(delay) + "}");
        ASSERT_TRUE(server.waitFor("delayed", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs));
        QSignalSpy courseList(bus, &TSEducationEventManger::SignalCourseList);
        const int asked = server.count("event", "iq/coursePage");
        manager->GetCoursePage(1);
        manager->GetOnlineStudentList();
        manager->GetOssInfo();
        // Pushes keep coming while the manager goes.
        Push("onlineStudentList", R"([{"value":{"$repeat":{"count":2000,"item":{"id":"$i"}}}}])");
        ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("event", "iq/coursePage") > asked; }, tstest::kProcessWaitMs));
        QElapsedTimer clock;
        clock.start();
        const int raisedBefore = courseList.count();
        TsSingletonHolder<TSChatManger>::ResetForTest();
        manager = nullptr;
        // The connection bounds its own teardown (joining its network thread) at 3 s.
        EXPECT_LT(clock.elapsed(), tstest::BudgetBoundMs(3000)) << "teardown is bounded";
        Settle(delay + 100);
        EXPECT_EQ(courseList.count(), raisedBefore) << "nothing is raised after teardown";
    }
}

}  // namespace
}  // namespace classroomtest

namespace classroomtest {
namespace {

// As the main window does: the manager moves to a classroom thread of its own, which stops at
// close; answers still come to the GUI thread, and main's teardown deletes it there.
TEST_F(ChatMangerConnection, LivesOnAClassroomThreadAndEndsForGoodAtTeardown)
{
    EXPECT_EQ(manager, TSChatManger::GetInstance()) << "one instance per process";
    EXPECT_EQ(manager->parent(), nullptr);
    EXPECT_FALSE(manager->m_bLogin);
    EXPECT_FALSE(manager->m_bJoinCourse);
    EXPECT_EQ(manager->m_llCourseId, -1);
    EXPECT_TRUE(manager->m_whiteBoardUrl.isEmpty());
    EXPECT_FALSE(manager->m_bSignStarted);

    QThread classroomThread;
    manager->moveToThread(&classroomThread);
    classroomThread.start();

    TSTeacher* gotTeacher = nullptr;
    bool onGui = false;
    QObject window;
    QObject::connect(manager, &TSChatManger::notifyLogin, &window, [&](TSTeacher* t) {
        gotTeacher = t;
        onGui = OnGuiThread();
    }, Qt::QueuedConnection);
    LoginDemo();
    ASSERT_TRUE(tstest::WaitUntil([&] { return gotTeacher != nullptr; }, tstest::kProcessWaitMs));
    EXPECT_EQ(gotTeacher, &manager->m_teacher);
    EXPECT_TRUE(onGui);
    EXPECT_EQ(gotTeacher->nickname, "演示老师");

    classroomThread.quit();
    ASSERT_TRUE(classroomThread.wait(tstest::kProcessWaitMs));
    manager->GetOssInfo();  // still answered with its thread stopped
    QSignalSpy oss(manager, &TSChatManger::notifyOSSUpdate);
    ASSERT_TRUE(tstest::WaitUntil([&] { return oss.count() == 1; }, tstest::kProcessWaitMs));

    TsSingletonHolder<TSChatManger>::Destroy();
    manager = nullptr;
    EXPECT_EQ(TSChatManger::GetInstance(), nullptr) << "no new instance after teardown";
    rapidjson::Document left;
    ASSERT_TRUE(server.waitFor("disconnect", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs, &left))
        << "the connection is closed at teardown";
    // The teacher leaves "/teacher" before the connection closes, rather than vanishing.
    EXPECT_EQ(Str(left["reason"]), "client namespace disconnect");
}

}  // namespace
}  // namespace classroomtest
