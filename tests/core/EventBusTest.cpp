// The event bus: its signals, their order and types, and delivery across threads.
#include "TSEducationEventManger.h"
#include "TestSupport.h"

#include <QMetaMethod>
#include <QSignalSpy>
#include <QThread>
#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Checks the event bus through Qt's meta-object, so that a signal added, renamed, moved or retyped
// is noticed without a hand-written spy for it. One test compares the declared signals with a
// list, one calls the emit functions while spies listen on the whole bus, one looks at a default
// record, and one emits from a second thread. The emit and thread tests share FullRecord and
// ExpectSameRecord: a new field of struOpenVideo has to go into both, or its loss on the way goes
// unnoticed. A new signal needs an entry in the list here and a row in the case table.
TEST(EventBusTest, SignalsInOrderWithTheirSignatures)
{
    // In declaration order and in Qt's normalized spelling: no spaces after commas, and a const
    // QString& parameter appears as QString.
    const char* const expected[] = {
        "signalMessageBox(QString)",
        "signalCloseMessageBox(QString)",
        "signalNotice(QString)",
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
    // methodOffset() skips what QObject itself declares, such as destroyed(); the type check then
    // leaves out slots and invokable methods.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod m = meta.method(i);
        if (m.methodType() == QMetaMethod::Signal)
            found.push_back(m.methodSignature().toStdString());
    }
    // Has to stop the test on a mismatch, because the loop below indexes expected by the size of
    // found.
    ASSERT_EQ(found.size(), std::size(expected));
    for (size_t i = 0; i < found.size(); ++i)
        EXPECT_EQ(found[i], expected[i]) << "signal #" << i;
}

// Gives each field a value other than its default, so that a field lost in copying shows. The
// integers also differ from one another, which reveals two swapped fields. The record only points
// to host, so host must outlive it.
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
    // The widget's address stands in for a player; the tests compare this pointer and do not use
    // it as a TSPlayerWidget.
    r.pOwner = reinterpret_cast<TSPlayerWidget*>(host);
    r.bDeinterlace = true;
    r.bEraseTopLine = true;
    r.strResolution = "1920*1080";
    r.strDisplayMode = "1080i50";
    return r;
}

// Uses EXPECT throughout, so one run reports each differing field and not just the first.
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

// Arguments as the spy holds them; the classroom pointers are opaque and compared by address.
void ExpectSameArguments(const QList<QVariant>& got, const QList<QVariant>& want)
{
    // Guards the indexing of got below. A failing ASSERT leaves only this function; the caller
    // goes on with its next check.
    ASSERT_EQ(got.size(), want.size());
    for (int i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "argument #" << i);
        // Types are compared before values because QVariant's == converts between numeric types:
        // an int 1 and a qlonglong 1 would count as equal and hide a changed parameter type.
        ASSERT_EQ(got[i].userType(), want[i].userType()) << got[i].typeName() << " vs " << want[i].typeName();
        const int type = want[i].userType();
        // The record is compared by field, so a failure names the field. For the pointer types
        // constData() gives the address of the stored pointer; one dereference yields the pointer
        // itself, and the object behind it is not touched.
        if (type == qMetaTypeId<struOpenVideo>())
            ExpectSameRecord(got[i].value<struOpenVideo>(), want[i].value<struOpenVideo>());
        else if (type == qMetaTypeId<TSPuzzle*>() || type == qMetaTypeId<TSReply*>() ||
                 type == qMetaTypeId<QList<TSPuzzle*>*>())
            EXPECT_EQ(*static_cast<void* const*>(got[i].constData()), *static_cast<void* const*>(want[i].constData()));
        else
            EXPECT_EQ(got[i], want[i]) << got[i].toString().toStdString() << " vs " << want[i].toString().toStdString();
    }
}

// Each emit function raises its own signal once, with its arguments in order, and no other.
// Neighbouring arguments get different values so a swap shows.
TEST(EventBusTest, EveryEmitFunctionRaisesExactlyItsSignalWithItsArguments)
{
    TSEducationEventManger* bus = TSEducationEventManger::GetInstance();
    ASSERT_NE(bus, nullptr);
    QWidget host;
    const struOpenVideo record = FullRecord(&host);
    // Two ints lend the puzzle and the reply distinct addresses. The pointers are only passed
    // through and compared, so no real objects are needed.
    int puzzleStorage = 0, replyStorage = 0;
    auto* puzzle = reinterpret_cast<TSPuzzle*>(&puzzleStorage);
    auto* reply = reinterpret_cast<TSReply*>(&replyStorage);
    QList<TSPuzzle*> puzzles{puzzle};
    using Bus = TSEducationEventManger;
    using V = QVariant;
    // One row of the table: the signal expected, the call that should raise it, and the arguments
    // its spy should then hold.
    struct Case {
        // Has to match the normalized signature exactly, as it is looked up among those read from
        // the meta-object.
        const char* signal;
        std::function<void(Bus*)> emitIt;
        // In parameter order and with the exact parameter types, since ExpectSameArguments
        // compares types too.
        QList<QVariant> args;
    };
    // The literals carry the types: 7LL for a qlonglong, 1 for an int, and V::fromValue for a
    // long, which QVariant has no constructor for. Values such as 5000000000 and 9000000001 lie
    // above 2147483647, the largest 32-bit int, so a parameter narrowed on the way would arrive
    // changed. The rows that capture by reference use record, puzzles, puzzle and reply, which
    // live until the test ends.
    const Case cases[] = {
        {"signalMessageBox(QString)", [](Bus* b) { b->EmitMessageBox("正在重新连接服务器"); },
         {V(QString("正在重新连接服务器"))}},
        {"signalCloseMessageBox(QString)", [](Bus* b) { b->EmitCloseMessageBox("正在重新连接服务器"); },
         {V(QString("正在重新连接服务器"))}},
        {"signalNotice(QString)", [](Bus* b) { b->EmitNotice("正在重新连接服务器"); },
         {V(QString("正在重新连接服务器"))}},
        {"SignalLogin()", [](Bus* b) { b->EmitLogin(); }, {}},
        {"SignalLoginSucess(QString)", [](Bus* b) { b->EmitLoginSucess("演示老师"); }, {V(QString("演示老师"))}},
        {"SignalLoginFailed(QString)", [](Bus* b) { b->EmitLoginFailed("x"); }, {V(QString("x"))}},
        {"SignalOpenVideo(struOpenVideo)", [&](Bus* b) { b->EmitOpenVideo(record); }, {V::fromValue(record)}},
        {"SignalCloseVideo(int)", [](Bus* b) { b->EmitCloseVideo(1); }, {V(1)}},
        {"SignalExchangeVideo()", [](Bus* b) { b->EmitExchangeVideo(); }, {}},
        {"signalMixAudio(bool,QString)", [](Bus* b) { b->EmitMixAudio(true, "系统声音"); },
         {V(true), V(QString("系统声音"))}},
        {"SignalMixAudioVol(int)", [](Bus* b) { b->EmitMixAudioVol(73); }, {V(73)}},
        {"SignalUploadRate(long)", [](Bus* b) { b->EmitUploadRate(5000000000L); }, {V::fromValue(5000000000L)}},
        {"SignalDownloadRate(long)", [](Bus* b) { b->EmitDownloadRate(-1); }, {V::fromValue(-1L)}},
        {"SignalBeginLive()", [](Bus* b) { b->EmitBeginLive(); }, {}},
        {"SignalStopLive()", [](Bus* b) { b->EmitStopLive(); }, {}},
        {"SignalLiveSet()", [](Bus* b) { b->EmitLiveSet(); }, {}},
        {"SignalCourseList()", [](Bus* b) { b->EmitCourseList(); }, {}},
        {"SignalJoinCourse(QString)", [](Bus* b) { b->EmitJoinCourse("演示课程"); }, {V(QString("演示课程"))}},
        {"SignalOpenDoc()", [](Bus* b) { b->EmitOpenDoc(); }, {}},
        {"SignalPuzzleList(QList<TSPuzzle*>*)", [&](Bus* b) { b->EmitPuzzleList(&puzzles); },
         {V::fromValue(&puzzles)}},
        {"SignalAddPuzzle(TSPuzzle*)", [&](Bus* b) { b->EmitAddPuzzle(puzzle); }, {V::fromValue(puzzle)}},
        {"SignalAddPuzzleReply(TSPuzzle*,TSReply*)", [&](Bus* b) { b->EmitAddPuzzleReply(puzzle, reply); },
         {V::fromValue(puzzle), V::fromValue(reply)}},
        {"SignalAddImage(QString,qlonglong,QString)", [](Bus* b) { b->EmitAddImage("a.png", 7, "http://127.0.0.1/a.png"); },
         {V(QString("a.png")), V(7LL), V(QString("http://127.0.0.1/a.png"))}},
        {"SignalUserList()", [](Bus* b) { b->EmitUserList(); }, {}},
        {"SignalUndoInvite(qlonglong)", [](Bus* b) { b->EmitUndoInvite(9000000001LL); }, {V(9000000001LL)}},
        {"SignalEmojiList()", [](Bus* b) { b->EmitEmojiList(); }, {}},
        {"SignalUserJoined(qlonglong,QString,QString,int,int)",
         [](Bus* b) { b->EmitUserJoined(9000000000LL, "学生", "pc", 2, 1); },
         {V(9000000000LL), V(QString("学生")), V(QString("pc")), V(2), V(1)}},
        {"SignalSignalUserLeft(qlonglong)", [](Bus* b) { b->EmitUserLeft(42); }, {V(42LL)}},
        {"SignalKickUser(qlonglong)", [](Bus* b) { b->EmitKickUser(43); }, {V(43LL)}},
        {"SignalHandUp(qlonglong)", [](Bus* b) { b->EmitHandUp(44); }, {V(44LL)}},
        {"SignalDoSign(QString)", [](Bus* b) { b->EmitDoSign("学生甲"); }, {V(QString("学生甲"))}},
        {"SignalJiabinLiveStart(qlonglong,QString)",
         [](Bus* b) { b->EmitJiabinLiveStart(45, "http://127.0.0.1/live/45.flv"); },
         {V(45LL), V(QString("http://127.0.0.1/live/45.flv"))}},
        {"SignalNewComment(int,QString,QString,qlonglong)",
         [](Bus* b) { b->EmitNewComment(1, "老师", "<b>hi</b>", 1700000000123LL); },
         {V(1), V(QString("老师")), V(QString("<b>hi</b>")), V(1700000000123LL)}},
        {"SignalFileEnd(int)", [](Bus* b) { b->EmitFileEnd(1); }, {V(1)}},
    };

    // A spy on every signal the bus has, so a stray emission anywhere shows.
    const QMetaObject& meta = Bus::staticMetaObject;
    // Filled in step with spies: the same index means the same signal in both, and the checking
    // loop relies on that.
    std::vector<std::string> signatures;
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod m = meta.method(i);
        if (m.methodType() != QMetaMethod::Signal)
            continue;
        signatures.push_back(m.methodSignature().toStdString());
        // The leading "2" is the code Qt's SIGNAL() macro puts before a signature; the string
        // constructor of QSignalSpy expects it.
        spies.push_back(std::make_unique<QSignalSpy>(bus, ("2" + m.methodSignature()).constData()));
        // An invalid spy records nothing, and its count of 0 would pass as proof that the signal
        // was not raised.
        ASSERT_TRUE(spies.back()->isValid()) << signatures.back();
    }
    // A signal added to the bus without a row in the table stops the test here.
    ASSERT_EQ(std::size(cases), signatures.size()) << "a row for every signal";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        // Looked up first so that a misspelt row fails with its own message; otherwise no spy
        // would match it and its arguments would go unchecked.
        const auto own = std::find(signatures.begin(), signatures.end(), std::string(c.signal));
        ASSERT_NE(own, signatures.end()) << "no such signal";
        // The spies live through the whole table, so the emissions of the previous row have to be
        // dropped before the counts below are read.
        for (auto& spy : spies)
            spy->clear();
        // The spies are called directly during the emission, so their counts can be read at once
        // without running the event loop.
        c.emitIt(bus);
        for (size_t i = 0; i < spies.size(); ++i) {
            if (signatures[i] == c.signal) {
                // Exactly one emission is required before at(0) may be read; a signal raised twice
                // fails here as well.
                ASSERT_EQ(spies[i]->count(), 1);
                ExpectSameArguments(spies[i]->at(0), c.args);
            } else {
                EXPECT_EQ(spies[i]->count(), 0) << "also raised " << signatures[i];
            }
        }
    }
}

TEST(EventBusTest, DefaultRecordIsFullyInitialised)
{
    // A const object without an initialiser compiles only if its type has a default constructor of
    // its own or default values for its members.
    const struOpenVideo r;
    EXPECT_EQ(r.iIndex, 0);
    EXPECT_EQ(r.iType, 0);
    EXPECT_EQ(r.pWidget, nullptr);
    EXPECT_EQ(r.pOwner, nullptr);
    EXPECT_TRUE(r.rect.isNull());
    // isNull() looks only at width and height, so a rectangle of size 0 at 5,5 would pass it too.
    // This line also fixes the position: from 0 to -1 the width is -1 - 0 + 1 = 0.
    EXPECT_EQ(r.rect, QRect(QPoint(0, 0), QPoint(-1, -1)));
    EXPECT_EQ(r.iHwnd, 0);
    EXPECT_EQ(r.iMonitorIndex, 0);
    EXPECT_EQ(r.iAudioIndex, 0);
    EXPECT_EQ(r.iVideoIndex, 0);
    EXPECT_FALSE(r.bDeinterlace);
    EXPECT_FALSE(r.bEraseTopLine);
    EXPECT_TRUE(r.strPath.isEmpty() && r.strResolution.isEmpty() && r.strDisplayMode.isEmpty());
}

// Emits from a plain std::thread and shows that the slots run later, on the thread the receiver
// lives in, with the values as they were when emitted.
TEST(EventBusTest, SignalsFromAnotherThreadArriveQueuedOnTheGuiThread)
{
    TSEducationEventManger* bus = TSEducationEventManger::GetInstance();
    QWidget host;
    const struOpenVideo sent = FullRecord(&host);

    // Created on the test's thread and passed to connect() as the context object. Its thread
    // decides the delivery: an emission from another thread is queued to it and not called
    // directly.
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

    // Qt compares the emitting thread with the receiver's at each emission, so a thread without a
    // QThread object or an event loop serves here too.
    std::thread emitter([&] {
        struOpenVideo local = sent;
        // The queued call stores its own copy of the record at this point, which is why sent, and
        // not the altered local, is what has to arrive.
        bus->EmitOpenVideo(local);
        local.strPath = "changed after emitting";  // the queued copy must not see this
        bus->EmitMessageBox(QString::fromUtf8("正在重新连接服务器"));
    });
    // After the join both calls are waiting in this thread's queue and no event loop has run yet.
    // A slot called directly on the emitter would already have raised count, so 0 shows that
    // delivery was queued; the join also rules out a race on the captured variables.
    emitter.join();
    EXPECT_EQ(count, 0) << "a signal from another thread must not run the slot on that thread";
    // Runs the event loop that delivers the queued calls. The two signals are separate events, so
    // both are awaited before anything is compared.
    ASSERT_TRUE(tstest::WaitUntil([&] { return count == 1 && !message.isEmpty(); }, tstest::kProcessWaitMs));
    // deliveredOn starts as null and is set inside the slot, so equality also proves that the slot
    // ran.
    EXPECT_EQ(deliveredOn, QThread::currentThread());
    ExpectSameRecord(received, sent);
    EXPECT_EQ(message, QString::fromUtf8("正在重新连接服务器"));
}

}  // namespace
