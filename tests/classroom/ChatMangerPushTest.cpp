// Every server push reaching its signal with its fields, and hostile pushes and answers that
// must neither crash the manager nor show markup.
#include "ClassroomFixture.h"

#include <QSignalSpy>
#include <QTextDocument>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator counts its own heap (its runtime provides this).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace classroomtest {
namespace {

// What an information box that guesses the text format would show.
QString Shown(const QString& text)
{
    // Text not taken for HTML comes back unchanged. Text taken for HTML is rendered and read back
    // without its tags, so a tag that took effect is missing from the result, while an escaped one
    // returns as literal characters.
    if (!Qt::mightBeRichText(text))
        return text;
    QTextDocument doc;
    doc.setHtml(text);
    return doc.toPlainText();
}

// Bytes the allocator has handed out and not got back.
size_t HeapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // mallinfo2 has size_t fields, where those of the older mallinfo are int and wrap on a large
    // heap. uordblks counts bytes in use, without blocks mapped on their own.
    return mallinfo2().uordblks;
#endif
}

// Starts each test logged in, with the course page loaded, course 501 joined and its three users
// listed. A test that counts users or signals builds on exactly that state.
class ChatMangerPush : public ClassroomTest {
protected:
    void SetUp() override
    {
        ClassroomTest::SetUp();
        LoginDemo();
        LoadCoursePage();
        Join(501);
        // The user list is requested as a follow-up of the join, so it can arrive after Join
        // returns. Without this wait it could land in the middle of a test and upset the counts
        // there. Box texts raised on the way are dropped afterwards.
        ASSERT_TRUE(tstest::WaitUntil([&] { return manager->m_userList.size() == 3; }, tstest::kProcessWaitMs));
        messages.clear();
    }
};

TEST_F(ChatMangerPush, EveryPushReachesItsSignalWithItsFields)
{
    QSignalSpy joined(bus, &TSEducationEventManger::SignalUserJoined);
    QSignalSpy comment(bus, &TSEducationEventManger::SignalNewComment);
    QSignalSpy left(bus, &TSEducationEventManger::SignalSignalUserLeft);
    QSignalSpy signedIn(bus, &TSEducationEventManger::SignalDoSign);
    QSignalSpy hand(bus, &TSEducationEventManger::SignalHandUp);
    QSignalSpy refuse(manager, &TSChatManger::SignalInviteRefuse);
    QSignalSpy puzzle(bus, &TSEducationEventManger::SignalAddPuzzle);
    QSignalSpy reply(bus, &TSEducationEventManger::SignalAddPuzzleReply);
    QSignalSpy guest(bus, &TSEducationEventManger::SignalJiabinLiveStart);
    // An answered user list raises this signal too. The set-up has its list in before this spy is
    // attached, so the single raise expected further down belongs to the pushed list.
    QSignalSpy users(bus, &TSEducationEventManger::SignalUserList);
    QSignalSpy image(bus, &TSEducationEventManger::SignalAddImage);

    // The id is 2 to the power 32, whose low 32 bits are all zero. Anywhere it passed through an
    // int it would turn into 0 and the checks on it would fail.
    Push("online", R"([{"id":4294967296,"nickname":"新同学","loginTime":1700000000000,"role":11,"device":"ios","state":1,"sessionId":"s9"}])");
    ASSERT_TRUE(tstest::WaitUntil([&] { return joined.count() == 1; }, tstest::kProcessWaitMs));
    // The signal carries id, nickname, device, role and state, in that order. Login time and
    // session id are not part of it, so they are read from the stored record instead.
    EXPECT_EQ(joined.at(0), (QVariantList{4294967296LL, QString::fromUtf8("新同学"), "ios", 11, 1}));
    ASSERT_EQ(manager->m_userList.size(), 4);
    EXPECT_EQ(manager->m_userList.last()->loginTime, 1700000000000LL);
    EXPECT_EQ(manager->m_userList.last()->sessionId, "s9");

    Push("comment", R"([{"role":1,"createTime":1700000000123,"nickname":"校长","content":"大家好"}])");
    ASSERT_TRUE(tstest::WaitUntil([&] { return comment.count() == 1; }, tstest::kProcessWaitMs));
    EXPECT_EQ(comment.at(0), (QVariantList{1, QString::fromUtf8("校长"), QString::fromUtf8("大家好"), 1700000000123LL}));

    // Shows that the name can be found while the user is online. Without this, the empty name
    // expected after the offline push would prove nothing.
    ASSERT_FALSE(manager->GetStudentNickName(4294967296LL).isEmpty());
    Push("offline", "[4294967296]");
    ASSERT_TRUE(tstest::WaitUntil([&] { return left.count() == 1; }, tstest::kProcessWaitMs));
    EXPECT_EQ(left.at(0).at(0).toLongLong(), 4294967296LL);
    EXPECT_EQ(manager->m_userList.size(), 3);
    EXPECT_EQ(manager->GetStudentNickName(4294967296LL), QString());
    // No signal marks a push that is ignored, so its effect is checked at the end, where the count
    // of users who left must still be 1.
    Push("offline", "[777]");  // not online: nothing

    // doSign counts only with the id of the sign-in the teacher started.
    Push("doSign", R"([{"signId":0,"nickname":"早到的"}])");
    manager->StartSign();
    ASSERT_TRUE(server.waitForEvent("startSign", tstest::kProcessWaitMs));
    const std::string id = std::to_string(manager->m_llSignId);
    // An id one above the current one must be ignored. It is pushed before the matching one, so if
    // it were accepted, its name would be the first in the spy instead of 小明.
    Push("doSign", "[{\"signId\":" + std::to_string(manager->m_llSignId + 1) + ",\"nickname\":\"别的\"}]");
    Push("doSign", "[{\"signId\":" + id + ",\"nickname\":\"小明\"}]");
    ASSERT_TRUE(tstest::WaitUntil([&] { return signedIn.count() == 1; }, tstest::kProcessWaitMs));
    EXPECT_EQ(signedIn.at(0).at(0).toString(), QString::fromUtf8("小明"));

    Push("handsup", "[20002]");
    // An id sent as text is not converted to a number. The signal is still raised, but with 0 and
    // not 20002.
    Push("handsup", "[\"20002\"]");
    ASSERT_TRUE(tstest::WaitUntil([&] { return hand.count() == 2; }, tstest::kProcessWaitMs));
    EXPECT_EQ(hand.at(0).at(0).toLongLong(), 20002);
    EXPECT_EQ(hand.at(1).at(0).toLongLong(), 0) << "a non-integer reads 0";

    Push("inviteReply", R"([{"reply":1,"studentId":20003}])");  // accepted: nothing
    Push("inviteReply", R"([{"reply":0,"studentId":20003}])");
    Push("inviteReply", R"([{"reply":0,"studentId":5555}])");  // not online
    // Three replies give two refusals: the accepted one is silent, while the one from 5555 still
    // raises the signal although nobody online has that id.
    ASSERT_TRUE(tstest::WaitUntil([&] { return refuse.count() == 2; }, tstest::kProcessWaitMs));
    EXPECT_EQ(refuse.at(0).at(0).toLongLong(), 20003);
    // The box text is the nickname followed by 拒绝连接. No name is found for 5555, so only the fixed
    // part is left.
    EXPECT_EQ(messages, (QStringList{"嘉宾李拒绝连接", "拒绝连接"}));

    Push("addPuzzle", R"([{"id":8589934592,"userId":20001,"courseId":501,"nickname":"小明","role":11,"content":"为什么？","createTime":17}])");
    ASSERT_TRUE(tstest::WaitUntil([&] { return puzzle.count() == 1; }, tstest::kProcessWaitMs));
    // The signal hands out a pointer to the manager's own record, not a copy, which is why it must
    // equal what FindPuzzle returns for the same id.
    auto* added = puzzle.at(0).at(0).value<TSPuzzle*>();
    ASSERT_EQ(added, manager->FindPuzzle(8589934592LL));
    EXPECT_EQ(added->courseId, 501);
    EXPECT_EQ(added->userId, 20001);
    EXPECT_EQ(added->content, QString::fromUtf8("为什么？"));
    EXPECT_EQ(added->createTime, 17);

    Push("addPuzzleReply", R"([{"puzzleId":8589934592,"id":31,"userId":20002,"role":11,"nickname":"小红","content":"因为","createTime":18}])");
    Push("addPuzzleReply", R"([{"puzzleId":1,"id":32,"content":"no such question"}])");
    ASSERT_TRUE(tstest::WaitUntil([&] { return reply.count() == 1; }, tstest::kProcessWaitMs));
    EXPECT_EQ(reply.at(0).at(0).value<TSPuzzle*>(), added);
    // This points at the element inside the question's own reply list, so it is good only as long
    // as that element stays there.
    auto* r = reply.at(0).at(1).value<TSReply*>();
    EXPECT_EQ(r, &added->replies.last());
    EXPECT_EQ(r->id, 31);
    EXPECT_EQ(r->nickname, QString::fromUtf8("小红"));

    Push("inviteLiveStart", R"([{"studentId":20003,"hdl_url":"rtmp://127.0.0.1:1935/live/guest"}])");
    ASSERT_TRUE(tstest::WaitUntil([&] { return guest.count() == 1; }, tstest::kProcessWaitMs));
    EXPECT_EQ(guest.at(0), (QVariantList{20003LL, "rtmp://127.0.0.1:1935/live/guest"}));

    // A pushed list has no code, only a value, and is added behind the users already there: 3 + 2
    // = 5. An answered list replaces them instead.
    Push("onlineStudentList", R"([{"value":[{"id":30001,"nickname":"后来的"},{"id":30002}]}])");
    ASSERT_TRUE(tstest::WaitUntil([&] { return users.count() == 1; }, tstest::kProcessWaitMs));
    ASSERT_EQ(manager->m_userList.size(), 5) << "pushed users go behind the answered ones";
    EXPECT_EQ(manager->m_userList[3]->nickname, "后来的");
    // A key that is absent reads "<no-value>". A key that is present with the wrong kind reads as
    // empty text, as the hostile pushes show.
    EXPECT_EQ(manager->m_userList[4]->nickname, "<no-value>");

    Push("image", R"(["http://127.0.0.1/img/a/b.png"])");
    ASSERT_TRUE(tstest::WaitUntil([&] { return image.count() == 1; }, tstest::kProcessWaitMs));
    // The first field is the part of the address after its last slash. An argument without a
    // slash, such as "1", serves as both name and address.
    EXPECT_EQ(image.at(0), (QVariantList{"b.png", 0LL, "http://127.0.0.1/img/a/b.png"}));

    // The waits above end as soon as the expected count is reached, so a signal too many could
    // still be on its way. This pause lets it arrive before the counts are checked again.
    Settle(200);
    EXPECT_EQ(left.count(), 1);
    EXPECT_EQ(signedIn.count(), 1);
    EXPECT_EQ(refuse.count(), 2);
    EXPECT_EQ(reply.count(), 1);
}

TEST_F(ChatMangerPush, HostilePushesNeverCrashNorShowMarkup)
{
    QSignalSpy joined(bus, &TSEducationEventManger::SignalUserJoined);
    QSignalSpy guest(bus, &TSEducationEventManger::SignalJiabinLiveStart);
    QSignalSpy users(bus, &TSEducationEventManger::SignalUserList);
    QSignalSpy image(bus, &TSEducationEventManger::SignalAddImage);
    QSignalSpy off(manager, &TSChatManger::signalUserLoginOff);

    // No argument, and arguments of every wrong kind, for every pushed event.
    const char* events[] = {"loginConflict", "online", "comment", "offline", "doSign", "handsup", "inviteReply",
                            "addPuzzle", "addPuzzleReply", "inviteLiveStart", "onlineStudentList", "image"};
    for (const char* e : events)
        for (const char* args : {"", "[]", "[null]", "[\"1\"]", "[1.5]", "[[1,2]]", "[{}]", "[true]", "[{\"value\":7}]"})
            Push(e, args);
    // Checks that nothing happened mean something only once all 108 pushes (12 events with 9
    // argument forms) have been handled. The macro is needed because a fatal failure inside a
    // called function ends only that function, not the test.
    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_TRUE(manager->m_bLogin) << "no wrong-kind loginConflict logs off";
    EXPECT_EQ(off.count(), 0);
    EXPECT_EQ(guest.count(), 0) << "an empty object carries no acceptable address";
    ASSERT_EQ(image.count(), 1) << "only the string argument is an image";
    EXPECT_EQ(image.at(0), (QVariantList{"1", 0LL, "1"}));

    // Wrong kinds inside an object: integers read 0, texts read empty.
    joined.clear();
    Push("online", R"([{"id":"12","nickname":5,"role":2147483648,"device":null,"state":1.5}])");
    ASSERT_TRUE(tstest::WaitUntil([&] { return joined.count() == 1; }, tstest::kProcessWaitMs));
    // The role was sent as an integer, so it is not read as 0. 2147483648 is one more than an int
    // can hold and keeps its low 32 bits, which gives -2147483648.
    EXPECT_EQ(joined.at(0), (QVariantList{0LL, QString(), QString(), int(0x80000000), 0}));

    // Ids that were not sent as integers match nothing, on either side: a user or a question
    // without one is never found, not even by id 0, and a push without one finds nothing.
    Push("online", R"([{"nickname":"无号"}])");
    Push("addPuzzle", R"([{"content":"无号问题"}])");
    QSignalSpy hand(bus, &TSEducationEventManger::SignalHandUp);
    QSignalSpy left(bus, &TSEducationEventManger::SignalSignalUserLeft);
    QSignalSpy refuse(manager, &TSChatManger::SignalInviteRefuse);
    QSignalSpy reply(bus, &TSEducationEventManger::SignalAddPuzzleReply);
    // One push that refers to a user or question by a missing, mistyped or zero id, with what it
    // may cause. Even where a box is expected, no user may go and no reply may be added.
    struct IdCase {
        const char* event;
        const char* args;
        const char* refusal;  // the box shown for a refusal; null: nothing happens
    };
    const IdCase idCases[] = {
        {"offline", "[0]", nullptr},
        {"inviteReply", R"([{"reply":0}])", nullptr},
        {"inviteReply", R"([{"reply":0,"studentId":"0"}])", nullptr},
        {"inviteReply", R"([{"reply":0,"studentId":null}])", nullptr},
        {"inviteReply", R"([{"reply":0,"studentId":0}])", "拒绝连接"},  // a real id 0 names no one
        {"addPuzzleReply", R"([{"id":41,"content":"无主"}])", nullptr},
        {"addPuzzleReply", R"([{"puzzleId":"0","id":42,"content":"无主"}])", nullptr},
        {"addPuzzleReply", R"([{"puzzleId":0,"id":43,"content":"无主"}])", nullptr},
    };
    // The user and question without ids are in before the count is taken.
    Push("handsup", "[1]");
    ASSERT_TRUE(tstest::WaitUntil([&] { return hand.count() == 1; }, tstest::kProcessWaitMs));
    // The user pushed without an id is part of this count and has no usable id, so an offline push
    // for 0 that matched it would make the list shorter.
    const int usersBefore = manager->m_userList.size();
    for (const IdCase& c : idCases) {
        SCOPED_TRACE(std::string(c.event) + " " + c.args);
        messages.clear();
        refuse.clear();
        // Cleared for every row so that the row's own closing handsup push brings the count to 1
        // again. The spies for users who left and for replies are not cleared, since no row may
        // raise them.
        hand.clear();
        Push(c.event, c.args);
        // Pushes are applied in order: once this one is, the case's push has been too.
        Push("handsup", "[1]");
        ASSERT_TRUE(tstest::WaitUntil([&] { return hand.count() == 1; }, tstest::kProcessWaitMs));
        EXPECT_EQ(manager->m_userList.size(), usersBefore);
        EXPECT_EQ(left.count(), 0);
        EXPECT_EQ(reply.count(), 0);
        if (c.refusal) {
            ASSERT_EQ(refuse.count(), 1);
            // An id of 0 sent as an integer is a valid answer, so the refusal is announced with
            // it. The box has no name in it, even though a user whose id reads 0 is in the list.
            EXPECT_EQ(refuse.at(0).at(0).toLongLong(), 0);
            EXPECT_EQ(messages, QStringList{QString::fromUtf8(c.refusal)});
        } else {
            EXPECT_EQ(refuse.count(), 0);
            EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
        }
    }
    EXPECT_EQ(manager->FindPuzzle(0), nullptr);
    EXPECT_EQ(manager->GetStudentNickName(0), QString());
    // The missing reply signal alone would not reveal a reply that was stored silently, so the
    // questions without an id are searched directly for replies 41 to 43.
    for (const TSPuzzle* p : manager->m_puzzleList)
        if (p->id == 0) {
            EXPECT_TRUE(p->replies.isEmpty()) << p->content.toStdString();
        }

    // Guest addresses with other schemes are refused.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x/y", "rtmp:", "<b>x</b>"})
        Push("inviteLiveStart", std::string("[{\"studentId\":1,\"hdl_url\":\"") + url + "\"}]");
    // This acceptable address goes last on purpose. Pushes are applied in order, so once its
    // signal arrives the five before it have been dealt with, and being first in the spy shows
    // that none got through. Among them, "rtmp:" has an accepted scheme but nothing behind it.
    Push("inviteLiveStart", R"([{"studentId":1,"hdl_url":"https://127.0.0.1/live.flv"}])");
    ASSERT_TRUE(tstest::WaitUntil([&] { return guest.count() == 1; }, tstest::kProcessWaitMs));
    EXPECT_EQ(guest.at(0).at(1).toString(), "https://127.0.0.1/live.flv");

    // Markup in a name reaches the box as the literal characters.
    messages.clear();
    // The user has to be online before the refusal is pushed, because the box takes the name from
    // the user list.
    Push("online", R"([{"id":66,"nickname":"<b><font color=red>Bob</font></b><img src=x>"}])");
    Push("inviteReply", R"([{"reply":0,"studentId":66}])");
    ASSERT_TRUE(tstest::WaitUntil([&] { return messages.size() == 1; }, tstest::kProcessWaitMs));
    // Had the tags taken effect, Shown would return Bob without the markup around it. Getting
    // every character back means the box displays them as text.
    EXPECT_EQ(Shown(messages[0]), QString::fromUtf8("<b><font color=red>Bob</font></b><img src=x>拒绝连接"));

    // A huge list arrives whole.
    users.clear();
    const int before = manager->m_userList.size();
    Push("onlineStudentList",
         R"([{"value":{"$repeat":{"count":20000,"item":{"id":"$i","nickname":"u$i","role":11,"loginTime":1,"device":"pc","sessionId":"s","state":0}}}}])");
    ASSERT_TRUE(tstest::WaitUntil([&] { return users.count() == 1; }, tstest::kProcessWaitMs));
    // Ids run from 0 to 19999, so 66 is sent again although that user is already online. The count
    // still grows by the full 20000: a pushed list is appended without merging equal ids.
    ASSERT_EQ(manager->m_userList.size(), before + 20000);
    EXPECT_EQ(manager->m_userList.last()->id, 19999);
    EXPECT_EQ(manager->m_userList.last()->nickname, "u19999");
}

TEST_F(ChatMangerPush, RefillsFreeTheRecordsTheyReplace)
{
    // Quiet: the server's log lines, kept by this process, would grow with every answer.
    server.send(R"({"cmd":"answer","event":"iq/onlineStudentList","times":201,"quiet":true,"reply":[{"code":0,"value":{"$repeat":)"
                R"({"count":500,"item":{"id":"$i","nickname":"学生$i","role":11,"device":"pc","sessionId":"s$i"}}}}]})");
    // The script must be in place before the first request, or that request could get the server's
    // usual list. Its 201 answers cover the first refill and the 200 that follow.
    ASSERT_TRUE(server.waitFor("scripted", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs));
    // A plain counter, because a QSignalSpy would keep an entry for each raise and so add to the
    // heap being measured.
    int lists = 0;
    // Ties the connection to this scope. It is declared after the counter and so destroyed before
    // it, which means the lambda cannot run with a dangling reference.
    QObject context;
    QObject::connect(bus, &TSEducationEventManger::SignalUserList, &context, [&lists] { ++lists; });
    auto refill = [&] {
        const int before = lists;
        manager->GetOnlineStudentList();
        const bool applied = tstest::WaitUntil([&] { return lists > before; }, tstest::kProcessWaitMs);
        // The replaced records go on the next turn of the event loop.
        QCoreApplication::sendPostedEvents();
        // The result is returned for the caller to assert on, since the fatal gtest macros cannot
        // be used in a lambda that returns a value.
        return applied;
    };
    // This refill is kept out of the measurement. It replaces the set-up's three users, so both
    // readings are taken with one list of 500 records alive and differ only by what was not freed.
    ASSERT_TRUE(refill());
    const size_t first = HeapInUse();
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(refill()) << i;
    const size_t last = HeapInUse();
    // Still 500 after 201 answers, so each answered list took the place of the one before.
    ASSERT_EQ(manager->m_userList.size(), 500);
    EXPECT_EQ(manager->m_userList.last()->nickname, "学生499");
    RecordProperty("heap_after_first", std::to_string(first));
    RecordProperty("heap_after_last", std::to_string(last));
    // Keeping the replaced records would leave 200 x 500 = 100000 of them, and at 11 bytes each
    // they would already exceed the 1 MiB allowed. The limit is added to the first reading because
    // subtracting unsigned sizes would wrap if the heap had shrunk.
    EXPECT_LT(last, first + (size_t(1) << 20)) << first << " bytes after the first refill, " << last << " after 200 more";
}

TEST_F(ChatMangerPush, MalformedAnswersLeaveAConsistentState)
{
    QSignalSpy result(manager, &TSChatManger::signalbLoginSucess);
    QSignalSpy caption(bus, &TSEducationEventManger::SignalLoginSucess);
    // One login answer and the state it must leave. The number of results and the flag are
    // separate because an empty answer reports a failed login yet leaves the flag alone.
    struct LoginCase {
        const char* reply;
        int results;        // signalbLoginSucess raised
        bool loggedIn;      // m_bLogin afterwards
        int captions;       // SignalLoginSucess raised
    };
    const LoginCase loginCases[] = {
        {"[]", 1, true, 0},                              // empty: only the result, flags untouched
        {"[42]", 1, true, 0},                            // not an object: as empty
        {"[{\"code\":0}]", 0, true, 0},                 // success without value: nothing
        {"[{\"code\":0,\"value\":\"x\"}]", 0, true, 0},  // value of the wrong kind: nothing
        {"[{\"code\":\"0\"}]", 1, false, 1},            // code of the wrong kind: refused
        {"[{\"value\":{}}]", 1, false, 1},              // no code: refused
    };
    for (const LoginCase& c : loginCases) {
        SCOPED_TRACE(c.reply);
        // Forced to true before each row, so that a flag left untouched can be told from one set
        // to false by a refusal.
        manager->m_bLogin = true;
        result.clear();
        caption.clear();
        Script("login", c.reply);
        // Counted: the set-up's own login was answered too.
        const int answered = server.count("answered", "login");
        manager->Login("demo", "demo123");
        // Some rows raise nothing that could be waited for on this side. The server's log shows
        // that the answer went out, but it travels on its own pipe, so the barrier after it makes
        // sure the answer has also been applied.
        ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("answered", "login") > answered; }, tstest::kProcessWaitMs));
        ASSERT_NO_FATAL_FAILURE(Barrier());
        EXPECT_EQ(result.count(), c.results);
        if (c.results) {
            EXPECT_FALSE(result.at(0).at(0).toBool());
        }
        EXPECT_EQ(manager->m_bLogin, c.loggedIn);
        EXPECT_EQ(caption.count(), c.captions);
    }
    // The last two rows were refusals and left the flag false. The requests below are made as a
    // logged-in teacher.
    manager->m_bLogin = true;

    // Course pages: entries without a usable first cdn are left out; a huge page arrives.
    QSignalSpy courseList(bus, &TSEducationEventManger::SignalCourseList);
    Script("iq/coursePage", R"([{"code":0,"value":{"pageIndex":"1","data":[
        {"id":1,"name":"no cdn"},
        {"id":2,"name":"empty cdn","pushCdnList":[]},
        {"id":3,"name":"cdn of numbers","pushCdnList":[5]},
        {"id":"4","name":"ok\u0000tail","endTime":9.5,"pushCdnList":[{"pushUrl":"rtmp://h/a","strength":"1"}]},
        7, null]}}])");
    manager->GetCoursePage(1);
    ASSERT_TRUE(tstest::WaitUntil([&] { return courseList.count() == 1; }, tstest::kProcessWaitMs));
    // Of six entries only the fourth stays. The others have no cdn list, an empty one, a number as
    // first cdn, or are not objects at all.
    ASSERT_EQ(manager->m_coursePage.courses.size(), 1);
    // Refers into the page's own list, which the next accepted page replaces, so it must not be
    // used after the 5000-course page is requested.
    const TSCourse& c = manager->m_coursePage.courses[0];
    EXPECT_EQ(c.id, 0) << "an id sent as a string reads 0";
    EXPECT_EQ(c.name, "ok") << "text ends at its NUL";
    EXPECT_EQ(c.endTime, 0);
    EXPECT_EQ(c.cdnName, "<no-value>");
    EXPECT_EQ(c.strength, 0);
    EXPECT_EQ(manager->m_coursePage.pageIndex, 0);

    // A refused page leaves the previous page in place.
    Script("iq/coursePage", "[{\"code\":1}]");
    // A refused page raises no signal, so the server's count of answers is taken first and its
    // growth shows when the old page can be checked.
    const int pagesAnswered = server.count("answered", "iq/coursePage");
    manager->GetCoursePage(1);
    ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("answered", "iq/coursePage") > pagesAnswered; }, tstest::kProcessWaitMs));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_EQ(manager->m_coursePage.courses.size(), 1);
    EXPECT_EQ(courseList.count(), 1);

    Script("iq/coursePage", R"([{"code":0,"value":{"data":{"$repeat":{"count":5000,"item":{"id":"$i","name":"c$i","pushCdnList":[{"pushUrl":"rtmp://h/$i"}]}}}}}])");
    manager->GetCoursePage(1);
    ASSERT_TRUE(tstest::WaitUntil([&] { return courseList.count() == 2; }, tstest::kProcessWaitMs));
    ASSERT_EQ(manager->m_coursePage.courses.size(), 5000);
    EXPECT_EQ(manager->m_coursePage.courses.last().pushUrl, "rtmp://h/4999");

    // Channels: only named entries with an accepted address.
    Script("iq/chanelList", R"([{"code":0,"value":[
        {"name":"a","url":"rtmp://h/a"},{"name":"a","url":"rtsp://h/a2"},{"name":"b","url":"file:///etc/passwd"},
        {"name":"c"},{"url":"http://h/d"},{"name":5,"url":"http://h/e"},{"name":"f","url":"https://h/f"},3]}])");
    manager->GetChanelList();
    // Three of the eight entries are accepted but two share the name "a", which leaves two keys.
    // The rest lack a name or an address, have a number as name, use the file scheme or are no
    // object.
    ASSERT_TRUE(tstest::WaitUntil([&] { return manager->m_chanelMap.size() == 2; }, tstest::kProcessWaitMs));
    EXPECT_EQ(manager->m_chanelMap.value("a"), "rtsp://h/a2") << "a later entry of the same name wins";
    EXPECT_EQ(manager->m_chanelMap.value("f"), "https://h/f");

    // Credentials: expiration truncated; missing keys read "<no-value>".
    QSignalSpy oss(manager, &TSChatManger::notifyOSSUpdate);
    Script("iq/ossInfo", R"([{"code":0,"value":{"expiration":3600.9,"bucket":"b"}}])");
    manager->GetOssInfo();
    ASSERT_TRUE(tstest::WaitUntil([&] { return oss.count() == 1; }, tstest::kProcessWaitMs));
    EXPECT_EQ(manager->m_ossInfo.expiration, 3600);
    EXPECT_EQ(manager->m_ossInfo.bucket, "b");
    EXPECT_EQ(manager->m_ossInfo.endpoint, "<no-value>");
    Script("iq/ossInfo", R"([{"code":0,"value":{"accessKeyId":"k"}}])");
    manager->GetOssInfo();
    ASSERT_TRUE(tstest::WaitUntil([&] { return oss.count() == 2; }, tstest::kProcessWaitMs));
    // The first answer set 3600 and this one has no expiration, so 0 shows that a new answer does
    // not keep values from the previous one.
    EXPECT_EQ(manager->m_ossInfo.expiration, 0);

    // Lists whose value is missing are emptied and announce nothing.
    QSignalSpy userList(bus, &TSEducationEventManger::SignalUserList);
    Script("iq/onlineStudentList", "[{\"code\":0}]");
    manager->GetOnlineStudentList();
    ASSERT_TRUE(tstest::WaitUntil([&] { return manager->m_userList.isEmpty(); }, tstest::kProcessWaitMs));
    // The list being empty does not rule out a signal raised a moment later, so the barrier comes
    // before the check that none was.
    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_EQ(userList.count(), 0);

    // Join answers without timestamp or without value: joined, titled, no message.
    QSignalSpy joined(bus, &TSEducationEventManger::SignalJoinCourse);
    QSignalSpy announce(manager, &TSChatManger::SignalAnnounce);
    messages.clear();
    Script("joinCourse", R"([{"code":0,"value":{"announce":7}}])");
    // The three joins switch between 502 and 501 because joining the course already joined sends
    // no request, and the scripted answer would then never be used.
    manager->JoinCourse(502);
    ASSERT_TRUE(tstest::WaitUntil([&] { return joined.count() == 1; }, tstest::kProcessWaitMs));
    Script("joinCourse", R"([{"code":0}])");
    manager->JoinCourse(501);
    ASSERT_TRUE(tstest::WaitUntil([&] { return joined.count() == 2; }, tstest::kProcessWaitMs));
    // The second answer has no value at all, so the fixed text for "no announcement" is shown in
    // its place.
    EXPECT_EQ(announce.last().at(0).toString(), QString::fromUtf8("暂无公告"));
    EXPECT_TRUE(manager->m_bJoinCourse);
    Script("joinCourse", R"([{"value":{}}])");  // no code: nothing happens
    const int joinsAnswered = server.count("answered", "joinCourse");
    manager->JoinCourse(502);
    ASSERT_TRUE(tstest::WaitUntil([&] { return server.count("answered", "joinCourse") > joinsAnswered; }, tstest::kProcessWaitMs));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_EQ(joined.count(), 2);
    // Covers all three joins, as the texts were cleared before the first. None of the answers
    // carries a server time, and that must not lead to a message about an expired course.
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
}

}  // namespace
}  // namespace classroomtest
