#pragma once
// Widget tests against a real chat manager connected to the scripted classroom server, started
// on 127.0.0.1 for each test (optionally with a data file the test writes).
#include "ClassroomServer.h"
#include "TSEducationConfigManger.h"
#include "TestSupport.h"
#include "TsSingleton.h"
#include "WidgetsFixture.h"

#include <QFile>
#include <QTemporaryDir>

#include <string>

namespace widgetstest {

class ServerWidgetsTest : public WidgetsTest {
protected:
    void TearDown() override
    {
        TsSingletonHolder<TSChatManger>::ResetForTest();
        server.kill();
        WidgetsTest::TearDown();
    }

    // data: the content of a data file, or empty for the shipped one.
    void StartServer(const QByteArray& data = QByteArray())
    {
        static tstest::TempProgramDir programDir;  // the settings store's folder, once per process
        std::string dataFile;
        if (!data.isEmpty()) {
            ASSERT_TRUE(dataDir.isValid());
            QFile file(dataDir.filePath(QStringLiteral("data.json")));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(data);
            dataFile = file.fileName().toStdString();
        }
        ASSERT_TRUE(server.start(dataFile));
        TSChatManger::ConnectionOptions options;
        options.url = server.url();
        options.reconnectDelayMs = 200;
        options.reconnectDelayMaxMs = 400;
        TSChatManger::SetConnectionOptionsForTest(options);
        TsSingletonHolder<TSChatManger>::ResetForTest();
        chat = TSChatManger::GetInstance();
        ASSERT_NE(chat, nullptr);
        ASSERT_TRUE(tstest::WaitUntil([this] { return chat->m_bConnected; }, tstest::kProcessWaitMs));
    }

    void Login()
    {
        chat->Login(QStringLiteral("demo"), QStringLiteral("demo123"));
        ASSERT_TRUE(tstest::WaitUntil([this] { return chat->m_bLogin; }, tstest::kProcessWaitMs));
    }

    void Join(qlonglong id)
    {
        int joined = 0;
        QObject context;
        QObject::connect(bus, &TSEducationEventManger::SignalJoinCourse, &context, [&joined] { ++joined; });
        chat->JoinCourse(id);
        ASSERT_TRUE(tstest::WaitUntil([&] { return joined > 0; }, tstest::kProcessWaitMs));
        ASSERT_TRUE(chat->m_bJoinCourse);
    }

    static void Settle(int ms) { tstest::WaitUntil([] { return false; }, ms); }

    static std::string Str(const rapidjson::Value& v)
    {
        return v.IsString() ? std::string(v.GetString(), v.GetStringLength()) : std::string();
    }

    classroomtest::ClassroomServer server;
    QTemporaryDir dataDir;
    TSChatManger* chat = nullptr;
};

}  // namespace widgetstest
