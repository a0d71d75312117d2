// The chat manager before its connection exists: it must say so, never answer a request
// with a made-up result, and survive the main window's thread hand-over and teardown.
#include "LogCapture.h"
#include "TSChatManger.h"
#include "TSEducationEventManger.h"
#include "TestSupport.h"
#include "TsSingleton.h"

#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>

namespace {

class ChatMangerShell : public ::testing::Test {
protected:
    void SetUp() override { TsSingletonHolder<TSChatManger>::ResetForTest(); }
    void TearDown() override { TsSingletonHolder<TSChatManger>::ResetForTest(); }
};

// Spies on every signal of the manager and on the bus signals a login answer would raise.
struct AnswerSpies {
    explicit AnswerSpies(TSChatManger* m)
        : oss(m, &TSChatManger::notifyOSSUpdate),
          login(m, &TSChatManger::notifyLogin),
          liveId(m, &TSChatManger::notifyLiveId),
          loginOff(m, &TSChatManger::signalUserLoginOff),
          loginResult(m, &TSChatManger::signalbLoginSucess),
          busLoginText(TSEducationEventManger::GetInstance(), &TSEducationEventManger::SignalLoginSucess),
          busMessage(TSEducationEventManger::GetInstance(), &TSEducationEventManger::signalMessageBox)
    {
    }
    int Total() const
    {
        return oss.count() + login.count() + liveId.count() + loginOff.count() + loginResult.count() +
               busLoginText.count() + busMessage.count();
    }
    QSignalSpy oss, login, liveId, loginOff, loginResult, busLoginText, busMessage;
};

TEST_F(ChatMangerShell, ConstructionSaysTheConnectionIsMissingAndStartsLoggedOut)
{
    tstest::LogCapture log;
    TSChatManger* manager = TSChatManger::GetInstance();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager, TSChatManger::GetInstance()) << "one instance per process";
    EXPECT_EQ(log.Count("classroom connection not available yet", google::GLOG_WARNING), 1) << log.All();

    EXPECT_FALSE(manager->m_bLogin);
    EXPECT_FALSE(manager->m_bJoinCourse);
    EXPECT_EQ(manager->m_llCourseId, -1);
    EXPECT_TRUE(manager->m_whiteBoardUrl.isEmpty());
    EXPECT_EQ(manager->m_teacher.id, 0);
    EXPECT_TRUE(manager->m_teacher.name.empty());
    EXPECT_TRUE(manager->m_ossInfo.accessKeyId.empty());
    EXPECT_EQ(manager->parent(), nullptr);
}

TEST_F(ChatMangerShell, RequestsAreLoggedAndNeverAnswered)
{
    TSChatManger* manager = TSChatManger::GetInstance();
    ASSERT_NE(manager, nullptr);
    AnswerSpies spies(manager);
    tstest::LogCapture log;

    manager->Login(QStringLiteral("teacher01"), QStringLiteral("s3cret-密码"));
    manager->GetOssInfo();
    // Give queued deliveries a chance: nothing may arrive, now or later.
    tstest::WaitUntil([] { return false; }, 200);

    EXPECT_EQ(spies.Total(), 0) << "a request without a connection must not be answered";
    EXPECT_FALSE(manager->m_bLogin);
    EXPECT_TRUE(manager->m_whiteBoardUrl.isEmpty());
    EXPECT_EQ(log.Count("login of \"teacher01\" not sent", google::GLOG_WARNING), 1) << log.All();
    EXPECT_EQ(log.Count("object-storage credentials not requested", google::GLOG_WARNING), 1) << log.All();
    EXPECT_EQ(log.Count("s3cret"), 0) << "the password never reaches the log";
}

TEST_F(ChatMangerShell, RecordPointersCrossThreadsInQueuedSignals)
{
    TSChatManger* manager = TSChatManger::GetInstance();
    ASSERT_NE(manager, nullptr);
    TSTeacher* gotTeacher = nullptr;
    TSOssInfo* gotOss = nullptr;
    QObject receiver;
    QObject::connect(manager, &TSChatManger::notifyLogin, &receiver, [&](TSTeacher* t) { gotTeacher = t; },
                     Qt::QueuedConnection);
    QObject::connect(manager, &TSChatManger::notifyOSSUpdate, &receiver, [&](TSOssInfo* o) { gotOss = o; },
                     Qt::QueuedConnection);

    // The network thread is where the real answers will be raised.
    std::unique_ptr<QThread> network(QThread::create([manager] {
        emit manager->notifyLogin(&manager->m_teacher);
        emit manager->notifyOSSUpdate(&manager->m_ossInfo);
    }));
    network->start();
    ASSERT_TRUE(network->wait(5000));

    ASSERT_TRUE(tstest::WaitUntil([&] { return gotTeacher && gotOss; }, 2000));
    EXPECT_EQ(gotTeacher, &manager->m_teacher);
    EXPECT_EQ(gotOss, &manager->m_ossInfo);
}

TEST_F(ChatMangerShell, TeardownAfterItsThreadStoppedLeavesNoInstance)
{
    TSChatManger* manager = TSChatManger::GetInstance();
    ASSERT_NE(manager, nullptr);
    // As the main window does: move it to a thread of its own, stop that thread at close,
    // then main's teardown deletes the singleton from the GUI thread.
    QThread classroomThread;
    manager->moveToThread(&classroomThread);
    classroomThread.start();
    manager->Login(QStringLiteral("a"), QStringLiteral("b"));
    classroomThread.quit();
    ASSERT_TRUE(classroomThread.wait(5000));

    TsSingletonHolder<TSChatManger>::Destroy();
    EXPECT_EQ(TSChatManger::GetInstance(), nullptr) << "no new instance after teardown";
    EXPECT_EQ(TsSingletonHolder<TSChatManger>::Peek(), nullptr);
}

}  // namespace
