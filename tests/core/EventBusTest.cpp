// The event bus: its signals, their order and types, and delivery across threads.
#include "TSEducationEventManger.h"
#include "TestSupport.h"

#include <QMetaMethod>
#include <QSignalSpy>
#include <QThread>
#include <QWidget>
#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(EventBusTest, SignalsInOrderWithTheirSignatures)
{
    const char* const expected[] = {
        "signalMessageBox(QString)",
        "SignalLogin()",
        "SignalLoginSucess(QString)",
        "SignalLoginFailed(QString)",
        "SignalOpenVideo(struOpenVideo)",
        "SignalCloseVideo(int)",
        "SignalExchangeVideo()",
        "signalMixAudio(bool,QString)",
        "SignalMixAudioVol(int)",
        "SignalUploadRate(long)",
        "SignalDownloadRate(long)",
        "SignalBeginLive()",
        "SignalStopLive()",
        "SignalLiveSet()",
        "SignalCourseList()",
        "SignalJoinCourse(QString)",
        "SignalOpenDoc()",
        "SignalPuzzleList(QList<TSPuzzle*>*)",
        "SignalAddPuzzle(TSPuzzle*)",
        "SignalAddPuzzleReply(TSPuzzle*,TSReply*)",
        "SignalAddImage(QString,qlonglong,QString)",
        "SignalUserList()",
        "SignalUndoInvite(qlonglong)",
        "SignalEmojiList()",
        "SignalUserJoined(qlonglong,QString,QString,int,int)",
        "SignalSignalUserLeft(qlonglong)",
        "SignalKickUser(qlonglong)",
        "SignalHandUp(qlonglong)",
        "SignalDoSign(QString)",
        "SignalJiabinLiveStart(qlonglong,QString)",
        "SignalNewComment(int,QString,QString,qlonglong)",
        "SignalFileEnd(int)",
    };
    const QMetaObject& meta = TSEducationEventManger::staticMetaObject;
    std::vector<std::string> found;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod m = meta.method(i);
        if (m.methodType() == QMetaMethod::Signal)
            found.push_back(m.methodSignature().toStdString());
    }
    ASSERT_EQ(found.size(), std::size(expected));
    for (size_t i = 0; i < found.size(); ++i)
        EXPECT_EQ(found[i], expected[i]) << "signal #" << i;
}

TEST(EventBusTest, EveryEmitFunctionRaisesItsSignalWithItsArguments)
{
    TSEducationEventManger* bus = TSEducationEventManger::GetInstance();
    ASSERT_NE(bus, nullptr);
    QSignalSpy joined(bus, &TSEducationEventManger::SignalUserJoined);
    QSignalSpy comment(bus, &TSEducationEventManger::SignalNewComment);
    QSignalSpy left(bus, &TSEducationEventManger::SignalSignalUserLeft);
    QSignalSpy image(bus, &TSEducationEventManger::SignalAddImage);
    QSignalSpy rate(bus, &TSEducationEventManger::SignalUploadRate);
    QSignalSpy failed(bus, &TSEducationEventManger::SignalLoginFailed);
    QSignalSpy fileEnd(bus, &TSEducationEventManger::SignalFileEnd);
    QSignalSpy liveSet(bus, &TSEducationEventManger::SignalLiveSet);

    bus->EmitUserJoined(9000000000LL, "学生", "pc", 2, 1);
    bus->EmitNewComment(1, "老师", "<b>hi</b>", 1700000000123LL);
    bus->EmitUserLeft(42);
    bus->EmitAddImage("a.png", 7, "http://127.0.0.1/a.png");
    bus->EmitUploadRate(5000000000L);
    bus->EmitLoginFailed("x");
    bus->EmitFileEnd(1);
    bus->EmitLiveSet();

    ASSERT_EQ(joined.count(), 1);
    EXPECT_EQ(joined[0], (QList<QVariant>{9000000000LL, QString("学生"), QString("pc"), 2, 1}));
    ASSERT_EQ(comment.count(), 1);
    EXPECT_EQ(comment[0], (QList<QVariant>{1, QString("老师"), QString("<b>hi</b>"), 1700000000123LL}));
    ASSERT_EQ(left.count(), 1);
    EXPECT_EQ(left[0][0].toLongLong(), 42);
    ASSERT_EQ(image.count(), 1);
    EXPECT_EQ(image[0], (QList<QVariant>{QString("a.png"), 7LL, QString("http://127.0.0.1/a.png")}));
    ASSERT_EQ(rate.count(), 1);
    EXPECT_EQ(rate[0][0].value<long>(), 5000000000L);
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(fileEnd.count(), 1);
    EXPECT_EQ(liveSet.count(), 1);
}

struOpenVideo FullRecord(QWidget* host)
{
    struOpenVideo r;
    r.iIndex = 1;
    r.strPath = "rtmp://127.0.0.1/live/课程";
    r.iType = 7;
    r.pWidget = host;
    r.iMonitorIndex = 2;
    r.rect = QRect(10, 20, 300, 400);
    r.iHwnd = 0x1234567;
    r.iAudioIndex = 3;
    r.iVideoIndex = 4;
    r.strVideoName = "Blackmagic Card";
    r.strAudioName = "麦克风";
    r.pOwner = reinterpret_cast<TSPlayerWidget*>(host);
    r.bDeinterlace = true;
    r.bEraseTopLine = true;
    r.strResolution = "1920*1080";
    r.strDisplayMode = "1080i50";
    return r;
}

void ExpectSameRecord(const struOpenVideo& a, const struOpenVideo& b)
{
    EXPECT_EQ(a.iIndex, b.iIndex);
    EXPECT_EQ(a.strPath, b.strPath);
    EXPECT_EQ(a.iType, b.iType);
    EXPECT_EQ(a.pWidget, b.pWidget);
    EXPECT_EQ(a.iMonitorIndex, b.iMonitorIndex);
    EXPECT_EQ(a.rect, b.rect);
    EXPECT_EQ(a.iHwnd, b.iHwnd);
    EXPECT_EQ(a.iAudioIndex, b.iAudioIndex);
    EXPECT_EQ(a.iVideoIndex, b.iVideoIndex);
    EXPECT_EQ(a.strVideoName, b.strVideoName);
    EXPECT_EQ(a.strAudioName, b.strAudioName);
    EXPECT_EQ(a.pOwner, b.pOwner);
    EXPECT_EQ(a.bDeinterlace, b.bDeinterlace);
    EXPECT_EQ(a.bEraseTopLine, b.bEraseTopLine);
    EXPECT_EQ(a.strResolution, b.strResolution);
    EXPECT_EQ(a.strDisplayMode, b.strDisplayMode);
}

TEST(EventBusTest, DefaultRecordIsFullyInitialised)
{
    const struOpenVideo r;
    EXPECT_EQ(r.iIndex, 0);
    EXPECT_EQ(r.iType, 0);
    EXPECT_EQ(r.pWidget, nullptr);
    EXPECT_EQ(r.pOwner, nullptr);
    EXPECT_TRUE(r.rect.isNull());
    EXPECT_EQ(r.rect, QRect(QPoint(0, 0), QPoint(-1, -1)));
    EXPECT_EQ(r.iHwnd, 0);
    EXPECT_EQ(r.iMonitorIndex, 0);
    EXPECT_EQ(r.iAudioIndex, 0);
    EXPECT_EQ(r.iVideoIndex, 0);
    EXPECT_FALSE(r.bDeinterlace);
    EXPECT_FALSE(r.bEraseTopLine);
    EXPECT_TRUE(r.strPath.isEmpty() && r.strResolution.isEmpty() && r.strDisplayMode.isEmpty());
}

TEST(EventBusTest, SignalsFromAnotherThreadArriveQueuedOnTheGuiThread)
{
    TSEducationEventManger* bus = TSEducationEventManger::GetInstance();
    QWidget host;
    const struOpenVideo sent = FullRecord(&host);

    QObject receiver;
    QThread* deliveredOn = nullptr;
    struOpenVideo received;
    int count = 0;
    QString message;
    QObject::connect(bus, &TSEducationEventManger::SignalOpenVideo, &receiver, [&](struOpenVideo r) {
        deliveredOn = QThread::currentThread();
        received = r;
        ++count;
    });
    QObject::connect(bus, &TSEducationEventManger::signalMessageBox, &receiver,
                     [&](const QString& m) { message = m; });

    std::thread emitter([&] {
        struOpenVideo local = sent;
        bus->EmitOpenVideo(local);
        local.strPath = "changed after emitting";  // the queued copy must not see this
        bus->EmitMessageBox(QString::fromUtf8("正在重新连接服务器"));
    });
    emitter.join();
    EXPECT_EQ(count, 0) << "a signal from another thread must not run the slot on that thread";
    ASSERT_TRUE(tstest::WaitUntil([&] { return count == 1 && !message.isEmpty(); }, 2000));
    EXPECT_EQ(deliveredOn, QThread::currentThread());
    ExpectSameRecord(received, sent);
    EXPECT_EQ(message, QString::fromUtf8("正在重新连接服务器"));
}

}  // namespace
