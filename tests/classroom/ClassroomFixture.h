#pragma once
// A chat manager connected to a scripted classroom server started for each test, plus
// recorders of what reaches the bus and the manager's signals.
#include "ClassroomServer.h"
#include "TSChatManger.h"
#include "TSEducationEventManger.h"
#include "TestSupport.h"
#include "TsSingleton.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace classroomtest {

inline std::string Str(const rapidjson::Value& v)
{
    return v.IsString() ? std::string(v.GetString(), v.GetStringLength()) : std::string();
}

class ClassroomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        TSChatManger::ConnectionOptions options;
        options.url = server.url();
        options.reconnectDelayMs = 200;
        options.reconnectDelayMaxMs = 400;
        TSChatManger::SetConnectionOptionsForTest(options);
        TsSingletonHolder<TSChatManger>::ResetForTest();
        bus = TSEducationEventManger::GetInstance();
        receiver = std::make_unique<QObject>();
        QObject::connect(bus, &TSEducationEventManger::signalMessageBox, receiver.get(),
                         [this](const QString& text) { messages << text; });
        QObject::connect(bus, &TSEducationEventManger::signalNotice, receiver.get(),
                         [this](const QString& text) { messages << text; });
        manager = TSChatManger::GetInstance();
        ASSERT_NE(manager, nullptr);
        ASSERT_TRUE(server.waitFor("connection", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs));
        ASSERT_TRUE(tstest::WaitUntil([this] { return manager->m_bConnected; }, tstest::kProcessWaitMs));
    }

    void TearDown() override
    {
        receiver.reset();
        TsSingletonHolder<TSChatManger>::ResetForTest();
        server.kill();
    }

    void LoginDemo()
    {
        manager->Login(QStringLiteral("demo"), QStringLiteral("demo123"));
        ASSERT_TRUE(tstest::WaitUntil([this] { return manager->m_bLogin; }, tstest::kProcessWaitMs));
        // The login answer asks for credentials and emoji; let both answers land.
        ASSERT_TRUE(tstest::WaitUntil([this] { return manager->m_emojiList.size() == 3; }, tstest::kProcessWaitMs));
    }

    void LoadCoursePage()
    {
        const int before = server.count("answered", "iq/coursePage");
        manager->GetCoursePage(1);
        ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("answered", "iq/coursePage") > before; }, tstest::kProcessWaitMs));
        // Applied on the GUI thread after the answer.
        tstest::WaitUntil([this] { return !manager->m_coursePage.courses.isEmpty(); }, tstest::kProcessWaitMs);
    }

    // Joins and waits until the join answer has been applied (the title signal), and the lists
    // the join asks for after it too: a push made before they are applied is replaced by them.
    void Join(qlonglong id)
    {
        int titles = 0;
        QObject ctx;
        QObject::connect(bus, &TSEducationEventManger::SignalJoinCourse, &ctx, [&titles] { ++titles; });
        const char* const lists[] = {"iq/onlineStudentList", "iq/puzzleList", "iq/chanelList"};
        std::vector<int> answered;
        for (const char* list : lists)
            answered.push_back(server.count("answered", list));
        manager->JoinCourse(id);
        ASSERT_TRUE(tstest::WaitUntil([&] { return titles > 0; }, tstest::kProcessWaitMs));
        ASSERT_TRUE(manager->m_bJoinCourse);
        for (size_t i = 0; i < answered.size(); ++i)
            ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("answered", lists[i]) > answered[i]; }, tstest::kProcessWaitMs))
                << lists[i];
        ASSERT_NO_FATAL_FAILURE(Barrier());
    }

    // Runs the event loop for a while (to let anything that would arrive arrive).
    static void Settle(int ms) { tstest::WaitUntil([] { return false; }, ms); }

    // Returns once everything the server sent before the call (answers, pushes) has been
    // applied on the GUI thread: a marker push follows it on the same socket, and the manager
    // applies what arrives in order. Raises one SignalHandUp with a negative id.
    void Barrier()
    {
        const qlonglong marker = --m_lastMarker;
        bool applied = false;
        QObject ctx;
        QObject::connect(bus, &TSEducationEventManger::SignalHandUp, &ctx,
                         [&applied, marker](qlonglong id) { applied = applied || id == marker; });
        Push("handsup", "[" + std::to_string(marker) + "]");
        ASSERT_TRUE(tstest::WaitUntil([&applied] { return applied; }, tstest::kProcessWaitMs)) << "marker push not applied";
    }

    // Returns once the server has read every request sent before the call: requests go out
    // in order on one socket, so one sent now arrives after them.
    void RequestBarrier()
    {
        const int before = server.count("event", "iq/courseInfo");
        manager->CourseInfo();
        ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("event", "iq/courseInfo") > before; }, tstest::kProcessWaitMs))
            << "marker request not received";
    }

    void Push(const std::string& event, const std::string& argsJson)
    {
        server.send("{\"cmd\":\"push\",\"event\":\"" + event + "\"" +
                    (argsJson.empty() ? std::string() : ",\"args\":" + argsJson) + "}");
        ASSERT_TRUE(server.waitFor("pushed", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs));
    }

    // Replaces the next answer to event with the given acknowledgement arguments.
    void Script(const std::string& event, std::string replyJson)
    {
        // One command per line.
        replyJson.erase(std::remove(replyJson.begin(), replyJson.end(), '\n'), replyJson.end());
        server.send("{\"cmd\":\"answer\",\"event\":\"" + event + "\",\"reply\":" + replyJson + "}");
        ASSERT_TRUE(server.waitFor("scripted", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs));
    }

    static bool OnGuiThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

    ClassroomServer server;
    TSChatManger* manager = nullptr;
    TSEducationEventManger* bus = nullptr;
    std::unique_ptr<QObject> receiver;
    QStringList messages;  // boxes and notices, in the order they were raised

private:
    qlonglong m_lastMarker = -1000;
};

}  // namespace classroomtest
