// The channel strips with the classroom server: named streams from the channel list and the
// invited guest's stream pushed by the server.
#include "ServerWidgetsFixture.h"
#include "TSPlayerLayoutWidget.h"
#include "TSPlayerWidget.h"

#include <QAction>
#include <QDialog>
#include <QMenu>
#include <QPushButton>

namespace {

using namespace widgetstest;

const char* const kData = R"({
  "accounts": [{"userName": "demo", "password": "demo123", "id": 10001, "name": "demo", "nickname": "演示老师",
                "whiteBoardUrl": "http://127.0.0.1:9/wb"}],
  "courses": [{"id": 501, "name": "演示课程", "startOffsetMinutes": -5, "endOffsetMinutes": 120,
               "viewUrl": "http://127.0.0.1/view", "pushCdnList": []}],
  "channels": [{"name": "网络流输入", "url": "rtmp://127.0.0.1/live/named"},
               {"name": "A&B", "url": "rtmp://127.0.0.1/live/ab"},
               {"name": "<i>x</i>", "url": "http://127.0.0.1/x.flv"}]
})";

class StripClassroomTest : public ServerWidgetsTest {
protected:
    void SetUp() override
    {
        ServerWidgetsTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartServer(QByteArray(kData)));
        ASSERT_NO_FATAL_FAILURE(Login());
        ASSERT_NO_FATAL_FAILURE(Join(501));
        QObject::connect(bus, &TSEducationEventManger::SignalOpenVideo, &context,
                         [this](struOpenVideo r) { opened.append(r); });
        // Any dialog here is a fault: stream entries open without one.
        TsModalDialog::SetDialogHook([](QDialog* dialog) {
            ADD_FAILURE() << "dialog " << dialog->metaObject()->className();
            return int(QDialog::Rejected);
        });
    }
    QObject context;
    QList<struOpenVideo> opened;
};

TEST_F(StripClassroomTest, NamedStreamsOpenTheirOwnAddresses)
{
    TSPlayerWidget strip(0);
    QStringList topLevel, streams;
    QString pick;
    TsModalDialog::SetMenuHook([&](QMenu* menu) -> QAction* {
        topLevel.clear();
        streams.clear();
        QAction* chosen = nullptr;
        for (QAction* action : menu->actions()) {
            topLevel << action->text();
            if (!action->menu())
                continue;
            for (QAction* stream : action->menu()->actions()) {
                streams << stream->text();
                if (stream->text() == pick)
                    chosen = stream;
            }
        }
        return chosen;
    });
    // Joining asked for the list too; once that answer is in, forget it, so the menu has none to
    // show and only its own request can bring the list back.
    ASSERT_TRUE(tstest::WaitUntil([&] { return chat->m_chanelMap.size() == 3; }, tstest::kProcessWaitMs));
    chat->m_chanelMap.clear();
    // The first menu asks for the list; it shows none yet.
    Child<QPushButton>(&strip, "m_pOpenfileBTN")->click();
    EXPECT_EQ(topLevel.value(0), QStringLiteral("接入设备"));
    ASSERT_TRUE(tstest::WaitUntil([&] { return chat->m_chanelMap.size() == 3; }, tstest::kProcessWaitMs));

    struct Case {
        const char* entry;  // as the menu shows it
        const char* address;
    } const cases[] = {
        {"网络流输入", "rtmp://127.0.0.1/live/named"},
        {"A&&B", "rtmp://127.0.0.1/live/ab"},
        {"<i>x</i>", "http://127.0.0.1/x.flv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        pick = QString::fromUtf8(c.entry);
        opened.clear();
        Child<QPushButton>(&strip, "m_pOpenfileBTN")->click();
        EXPECT_EQ(topLevel.value(0), QStringLiteral("关联网络流接入"));
        EXPECT_EQ(streams, (QStringList{"<i>x</i>", "A&&B", "网络流输入"}));
        ASSERT_EQ(opened.size(), 1);
        EXPECT_EQ(opened[0].iType, 3);
        EXPECT_EQ(opened[0].strPath, QString::fromUtf8(c.address));
        EXPECT_EQ(opened[0].iIndex, 0);
        EXPECT_EQ(opened[0].pOwner, &strip);
    }
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(StripClassroomTest, GuestStreamOpensOnlyOnTheLowerStrip)
{
    TSPlayerLayoutWidget column;
    auto push = [&](int id) {
        server.send(QStringLiteral(R"({"cmd":"push","event":"inviteLiveStart","args":[{"studentId":%1,)"
                                   R"("hdl_url":"http://127.0.0.1/live/g%1.flv"}]})")
                        .arg(id)
                        .toStdString());
        ASSERT_TRUE(server.waitFor("pushed", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs));
        ASSERT_TRUE(tstest::WaitUntil([&] { return !opened.isEmpty(); }, tstest::kProcessWaitMs));
        Settle(100);
    };
    ASSERT_NO_FATAL_FAILURE(push(20003));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].pOwner, column.Players()[1]);
    EXPECT_EQ(opened[0].iIndex, 1);
    EXPECT_EQ(opened[0].strPath, QStringLiteral("http://127.0.0.1/live/g20003.flv"));

    // After an exchange the lower strip is the other one.
    TSPlayerWidget* formerUpper = column.Players()[0];
    bus->EmitExchangeVideo();
    opened.clear();
    ASSERT_NO_FATAL_FAILURE(push(20004));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].pOwner, formerUpper);
    EXPECT_EQ(opened[0].iIndex, 1);
}

}  // namespace
