/*
 * Keeps the teacher's socket.io connection to the classroom server: sends requests, receives
 * pushes, and turns both into records, bus events and Qt signals. Answer and push callbacks run on
 * the network thread, where they read the message into plain values; PostToGui then queues a
 * lambda that changes the members and tells the receivers on the GUI thread. Requests go through
 * Send, which emits them when the session is ready and otherwise queues them with a deadline. When
 * the namespace opens again, a stored login and course join are repeated before FinishRejoin
 * releases that queue. A login's answer asks for storage information and emojis, a join's answer
 * for users, questions and channels.
 */
#include "TSChatManger.h"

#include "TSClassroomMessage.h"
#include "TSCourseTimeCalculateThread.h"
#include "TSEducationEventManger.h"
#include "TsConfigIni.h"
#include "TsLog.h"
#include "TsSingleton.h"
#include "sio_client.h"
#include "sio_socket.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDateTime>
#include <QThread>
#include <QTimer>

#include <limits>
#include <mutex>
#include <utility>

namespace {

const char* const kNamespace = "/teacher";

// Guards the object behind Options(). Connect copies it under the lock and works on the copy, so
// the lock is not held while connecting.
std::mutex g_optionsMutex;
// Function-local static, so the options exist from their first use, whatever the order of
// initialisation. The returned reference is unprotected: callers hold g_optionsMutex while they
// use it.
TSChatManger::ConnectionOptions& Options()
{
    static TSChatManger::ConnectionOptions options;
    return options;
}

// Builds a JSON-like object argument from key and value pairs. A key given twice keeps its last
// value, because the map entry is simply assigned again.
sio::message::ptr Object(std::initializer_list<std::pair<const char*, sio::message::ptr>> members)
{
    sio::message::ptr o = sio::object_message::create();
    for (const auto& m : members)
        o->get_map()[m.first] = m.second;
    return o;
}

sio::message::ptr Int(qint64 v) { return sio::int_message::create(v); }
sio::message::ptr Str(const QString& v) { return sio::string_message::create(v.toUtf8().toStdString()); }
// Overload for literals such as the operation codes; it copies the bytes unchanged, so they must
// already be UTF-8 and the pointer must not be null.
sio::message::ptr Str(const char* v) { return sio::string_message::create(std::string(v)); }

QString FromUtf8(const std::string& s) { return QString::fromStdString(s); }

// The text a refusal carries as its value, for the teacher; server text, so kept short.
QString RefusalReason(const TSAck& ack)
{
    const sio::message* v = ack.value.get();
    if (!v || v->get_flag() != sio::message::kind_string)
        return QString();
    // simplified() folds line breaks and runs of blanks into single spaces before the length is
    // measured. A text of 130 characters becomes its first 100 plus the ellipsis, 101 in all; one
    // of exactly 100 stays whole.
    const int kLongest = 100;
    QString reason = QString::fromStdString(v->get_string()).simplified();
    if (reason.size() > kLongest)
        reason = reason.left(kLongest) + QString::fromUtf8("…");
    return reason;
}

// A step of the rejoin whose connection ended before its answer: not a refusal, the next
// connection logs in and rejoins again.
std::function<void()> RejoinStepLost(const char* step)
{
    // The lambda keeps only the pointer, so step must outlive the connection; both callers pass a
    // string literal.
    return [step] { TS_LOG_WARNING("%s after the reconnection unanswered: the connection ended first", step); };
}

// What an answer handler needs of a list answer, read on the network thread.
template <class T>
struct ListAnswer {
    // The outcome of the request; entries mean something only when this is ok.
    TSAck ack;
    bool hasEntries = false;  // the array key was present
    std::vector<T> entries;
};

// Turns a raw answer into records while still on the network thread. A null arrayKey means the
// answer's value is itself the array; otherwise the array is looked up under that key. The result
// is shared, so the lambda posted to the GUI thread copies a pointer and not the records.
template <class T, class Reader>
std::shared_ptr<ListAnswer<T>> ReadList(const sio::message::list& raw, const char* arrayKey, Reader read)
{
    auto answer = std::make_shared<ListAnswer<T>>();
    answer->ack = ReadAck(raw);
    if (!answer->ack.ok() || !answer->ack.value)
        return answer;
    const sio::message* array = arrayKey ? MessageMember(answer->ack.value.get(), arrayKey) : answer->ack.value.get();
    if (!array)
        return answer;
    // Set before the loop, so an empty array gives hasEntries true with no entries. Handlers rely
    // on this to tell an empty list from an answer that carried no list.
    answer->hasEntries = true;
    // Entries that are not objects are skipped one by one, so a single odd entry does not cost the
    // rest of the list.
    for (const sio::message* entry : MessageArray(array))
        if (MessageIsObject(entry))
            answer->entries.push_back(read(entry));
    return answer;
}

}  // namespace

TSChatManger* TSChatManger::GetInstance()
{
    return TsSingletonHolder<TSChatManger>::Get("TSChatManger");
}

// Takes effect only when Connect next reads the options. The constructor calls Connect, so a test
// sets them before it first asks for the instance.
void TSChatManger::SetConnectionOptionsForTest(const ConnectionOptions& options)
{
    std::lock_guard<std::mutex> lock(g_optionsMutex);
    Options() = options;
}

TSChatManger::TSChatManger()
    : m_random(static_cast<quint32>(QDateTime::currentSecsSinceEpoch()))
{
    // Registration by name lets these pointer types travel as arguments of queued signal
    // connections.
    qRegisterMetaType<TSTeacher*>("TSTeacher*");
    qRegisterMetaType<TSOssInfo*>("TSOssInfo*");
    // The bus must outlive this manager (singletons go newest first) because the course
    // watch raises its message from its own thread until it is stopped here.
    TSEducationEventManger::GetInstance();

    // Answers are applied on the GUI thread; this object stays there when the main window
    // moves the manager to its classroom thread.
    m_pGuiContext = std::make_unique<QObject>();
    // As a child of the context, the timer moves to the GUI thread along with it and is deleted
    // with it. A QTimer may only be started or stopped from its own thread, which is why the code
    // that arms it has to run on the GUI thread.
    m_pWaitTimer = new QTimer(m_pGuiContext.get());
    m_pWaitTimer->setSingleShot(true);
    QObject::connect(m_pWaitTimer, &QTimer::timeout, m_pGuiContext.get(), [this] { FailExpiredWaiting(); });
    if (QCoreApplication* app = QCoreApplication::instance()) {
        if (m_pGuiContext->thread() != app->thread())
            m_pGuiContext->moveToThread(app->thread());
    } else {
        TS_LOG_ERROR("classroom connection created without an application: answers will not be applied");
    }

    m_pClient = std::make_unique<sio::client>();
    // Called for its side effect: it creates the namespace socket and registers the push handlers.
    // This and the listeners come before Connect, so that even the first event of the connection
    // finds its receiver.
    Socket();
    SetConnectionListeners();
    Connect();
}

// Takes things down in the reverse of how data flows: first the network callbacks, then the course
// watch, then the GUI context with its queued lambdas, and last the records those lambdas could
// have used.
TSChatManger::~TSChatManger()
{
    // Handlers and listeners go before close(), because closing could otherwise call the close
    // listeners, which would set about logging off a manager that is being destroyed.
    if (m_pSocket) {
        m_pSocket->off_all();
        m_pSocket->off_error();
    }
    m_pClient->clear_con_listeners();
    m_pClient->clear_socket_listeners();
    if (m_pSocket)
        m_pSocket->close();
    // Closes the connection and joins the network thread (bounded): after this no callback
    // runs and nothing more is posted to the GUI context.
    m_pSocket.reset();
    m_pClient.reset();

    StopCourseWatch();
    m_pCourseWatch.reset();

    if (m_pGuiContext) {
        if (QThread::currentThread() != m_pGuiContext->thread())
            TS_LOG_ERROR("classroom connection destroyed off the GUI thread");
        // Answers still queued die with their context.
        QCoreApplication::removePostedEvents(m_pGuiContext.get());
        m_pGuiContext.reset();
    }

    qDeleteAll(m_puzzleList);
    qDeleteAll(m_userList);
    qDeleteAll(m_examinationList);
    qDeleteAll(m_emojiList);
    // Batches whose FreeRetired call was among the events just removed are still held here, so
    // they are freed now. Batches already freed were erased from the map and are not deleted
    // twice.
    for (auto& batch : m_retired)
        batch.second();
    m_retired.clear();
}

// Defers the deletion of records that have just left a list. A receiver further up the call stack
// may still hold a pointer to one, for instance when it deletes a question from within a bus
// event; the queued call runs only after that stack has unwound to the event loop.
template <class T>
void TSChatManger::Retire(QList<T*> records)
{
    if (records.isEmpty())
        return;
    const quint64 batch = ++m_lastRetiredBatch;
    // The map, not the posted event, owns the batch. If the event never runs, the destructor can
    // still find the records.
    m_retired.emplace(batch, [records] { qDeleteAll(records); });
    PostToGui([this, batch] { FreeRetired(batch); });
}

void TSChatManger::FreeRetired(quint64 batch)
{
    const auto it = m_retired.find(batch);
    if (it == m_retired.end())
        return;
    it->second();
    m_retired.erase(it);
}

// Takes the address from the options, or builds it from the configured host and port when the
// options have none. The delays are set before connect() so that they hold from the first attempt
// on.
void TSChatManger::Connect()
{
    ConnectionOptions options;
    {
        std::lock_guard<std::mutex> lock(g_optionsMutex);
        options = Options();
    }
    std::string url = options.url;
    if (url.empty())
        url = "ws://" + TsClassroomHost().toStdString() + ":" + std::to_string(TsClassroomPort());
    m_pClient->set_reconnect_delay(options.reconnectDelayMs);
    m_pClient->set_reconnect_delay_max(options.reconnectDelayMaxMs);
    m_requestWaitMs = options.requestWaitMs;
    TS_LOG_INFO("connecting to the classroom server %s", url.c_str());
    m_pClient->connect(url);
}

// Queues fn even when the caller is already on the GUI thread. So fn never runs inside the caller,
// and calls posted by one thread run in the order they were posted. Handlers count on this: values
// are read first and applied later, in the order of arrival.
void TSChatManger::PostToGui(std::function<void()> fn)
{
    // Without a context there is nobody to run fn, so it is dropped.
    QObject* context = m_pGuiContext.get();
    if (!context)
        return;
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

// Returns the current socket for the namespace and notices when the client has handed out a
// different one. The comparison with m_pSocket makes sure that the push handlers are registered
// once per socket; the first call, with m_pSocket still null, takes the same path without the
// warning.
TSChatManger::SocketPtr TSChatManger::Socket()
{
    SocketPtr socket = m_pClient->socket(kNamespace);
    if (socket != m_pSocket) {
        // The server ended the namespace and the client forgot its socket: pushes must keep
        // arriving on the new one.
        if (m_pSocket)
            TS_LOG_WARNING("classroom namespace %s opened again", kNamespace);
        RegisterPushHandlers(socket);
        m_pSocket = socket;
    }
    return socket;
}

// Entry point for the requests made on behalf of the rest of the program. The returned id is the
// one SignalRequestNotSent carries if the request fails, so a caller can match the two. ack is
// called on the network thread for a real answer, and with an empty list when there was none, so
// it must cope with both and post its own GUI work.
quint64 TSChatManger::Send(const char* event, const MessagePtr& argument, const AckCallback& ack)
{
    const quint64 id = ++m_lastRequestId;
    // Made now when the server ended the namespace: a new socket connects it again.
    Socket();
    // The client's own queue would send it on connecting, ahead of the login after a
    // reconnection, on a socket that is in no course yet.
    if (!IsSessionReady()) {
        m_waitingRequests.push_back({id, event, argument, ack, QDeadlineTimer(qint64(m_requestWaitMs))});
        // A running timer is already set for an older request, which expires no later than this
        // one, so it is left alone.
        if (!m_pWaitTimer->isActive())
            ArmWaitTimer();
        return id;
    }
    EmitRequest(id, event, argument, ack);
    return id;
}

// Sends a request that is allowed out now, either straight from Send or from the queue in
// FinishRejoin.
void TSChatManger::EmitRequest(quint64 id, const std::string& event, const MessagePtr& argument, const AckCallback& ack)
{
    // Runs on the network thread when the connection that carried the request ended first,
    // before the connection listeners hear of it: requests made on the report must wait.
    Emit(event, argument, ack, [this, id, event, ack] {
        m_bSessionOpen = false;
        // The empty list stands for "no answer". The ack runs before the report is posted, so
        // whatever it posts itself reaches the GUI thread ahead of SignalRequestNotSent.
        ack(sio::message::list());
        PostToGui([this, id, event] { ReportNotSent(id, event, "its connection ended before the answer"); });
    });
}

// The reason goes only to the log; receivers of the signal get the id and the event name.
void TSChatManger::ReportNotSent(quint64 id, const std::string& event, const std::string& why)
{
    TS_LOG_WARNING("classroom request \"%s\" not sent: %s", event.c_str(), why.c_str());
    Q_EMIT SignalRequestNotSent(id, QString::fromStdString(event));
}

// Sets the timer for the front of the queue, or stops it when the queue is empty. It is called
// after each change that can remove the front entry.
void TSChatManger::ArmWaitTimer()
{
    if (m_waitingRequests.empty()) {
        m_pWaitTimer->stop();
        return;
    }
    // Every request waits as long, so the oldest is the next to expire.
    const qint64 remainingMs = m_waitingRequests.front().deadline.remainingTime();
    // The remaining time is a 64-bit number and the timer takes an int, hence the clamp. A
    // deadline already passed gives 0, so the timer fires on the next turn of the event loop.
    m_pWaitTimer->start(int(qMin<qint64>(remainingMs, std::numeric_limits<int>::max())));
}

// Fails the requests at the front whose wait is over; the first one not yet expired ends the loop,
// since those behind it were queued later.
void TSChatManger::FailExpiredWaiting()
{
    while (!m_waitingRequests.empty() && m_waitingRequests.front().deadline.hasExpired()) {
        // The request is taken out of the queue before anyone hears of it. A receiver of the
        // signal may call Send, which appends to the same queue, and the loop then looks at the
        // front afresh.
        WaitingRequest r = std::move(m_waitingRequests.front());
        m_waitingRequests.pop_front();
        r.ack(sio::message::list());
        ReportNotSent(r.id, r.event, "no rejoin within " + std::to_string(m_requestWaitMs) + " ms");
    }
    ArmWaitTimer();
}

// Empties the queue when waiting has become pointless. With keepLogins the "login" requests stay:
// from login, comment and iq/emoji, only login is kept and the other two fail in that order.
// Without it, all of them fail.
void TSChatManger::FailWaiting(bool keepLogins, const char* why)
{
    std::deque<WaitingRequest> failed;
    std::deque<WaitingRequest> kept;
    for (WaitingRequest& r : m_waitingRequests)
        (keepLogins && r.event == "login" ? kept : failed).push_back(std::move(r));
    m_waitingRequests.swap(kept);
    ArmWaitTimer();
    // Reported after the queue is settled: a receiver may make a new request.
    for (WaitingRequest& r : failed) {
        r.ack(sio::message::list());
        ReportNotSent(r.id, r.event, why);
    }
}

// Hands a request to the client without asking whether the session is ready. RejoinCourse uses it
// directly, since its login and join have to go out while the other requests still wait.
void TSChatManger::Emit(const std::string& event, const MessagePtr& argument, const AckCallback& ack,
                        const NoAnswerCallback& noAnswer)
{
    // A null argument means that the event is sent with no argument at all, not with a null one.
    sio::message::list args;
    if (argument)
        args.push(argument);
    if (!Socket()->emit(event, args, ack, noAnswer))
        TS_LOG_ERROR("classroom request \"%s\" refused by the client", event.c_str());
}

// First step on the GUI thread after the namespace opens. Without a login there is nothing to
// restore and the session is ready at once, as on the first connection; with one, the queue stays
// shut until RejoinCourse has its answers.
void TSChatManger::OnNamespaceConnected(quint64 session)
{
    if (session != m_openedSession.load())
        return;  // dropped again since; the next connection does this
    if (m_bLogin)
        RejoinCourse(session);
    else
        FinishRejoin(session, true);
}

// Repeats the login with the stored name and password and then, if a course was joined, the join.
// Each step starts from the answer to the previous one, and each answer is checked against the
// session number. If sessions 3 and 4 opened in quick succession, the late answer for 3 finds 4 in
// m_openedSession and is dropped, leaving the work to the run for 4.
void TSChatManger::RejoinCourse(quint64 session)
{
    TS_LOG_INFO("classroom server reached again: logging in again%s",
                m_bJoinCourse ? " and rejoining the course" : "");
    Emit("login", Object({{"userName", Str(m_strLoginName)}, {"password", Str(m_strLoginPassword)}}),
         [this, session](const sio::message::list& raw) {
             const TSAck login = ReadAck(raw);
             PostToGui([this, session, login] {
                 if (session != m_openedSession.load())
                     return;
                 if (!login.ok()) {
                     // As any refused login: the login button comes back.
                     TS_LOG_WARNING("login after the reconnection refused (code %lld)",
                                    static_cast<long long>(login.code));
                     // Cleared before the receivers are told, so that one asking for the state
                     // finds it logged off. It also keeps the next connection from trying the
                     // refused login again.
                     m_bLogin = false;
                     if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                         bus->EmitLoginSucess(QString::fromUtf8("登录"));
                     Q_EMIT signalbLoginSucess(false);
                     if (m_bJoinCourse)
                         LeaveCourse(RefusalReason(login));
                     FinishRejoin(session, false);
                     return;
                 }
                 // Logged in but in no course: the login alone completes the rejoin.
                 if (!m_bJoinCourse) {
                     FinishRejoin(session, true);
                     return;
                 }
                 const MessagePtr request = Object({{"courseId", Int(m_llCourseId)}});
                 Emit("joinCourse", request, [this, session](const sio::message::list& raw) {
                     const TSAck join = ReadAck(raw);
                     // -1 is the value for "no server time", the same one that JoinCourse and
                     // LeaveCourse store.
                     qint64 timestamp = -1;
                     if (const sio::message* ts = MessageMember(join.value.get(), "timestamp"))
                         if (ts->get_flag() == sio::message::kind_int)
                             timestamp = ts->get_int();
                     const QString reason = join.ok() ? QString() : RefusalReason(join);
                     PostToGui([this, session, join, timestamp, reason] {
                         if (session != m_openedSession.load())
                             return;
                         if (!join.ok()) {
                             TS_LOG_WARNING("course %lld not joined again after the reconnection (code %lld)",
                                            static_cast<long long>(m_llCourseId), static_cast<long long>(join.code));
                             // Only the course is given up here; m_bLogin stays true, so the
                             // teacher can pick a course without logging in again.
                             LeaveCourse(reason);
                         } else {
                             // A successful rejoin renews just the server time. The lists, the
                             // course name and the course watch stay as they were before the drop.
                             m_llServerTime = timestamp;
                         }
                         FinishRejoin(session, join.ok());
                     });
                 }, RejoinStepLost("course join"));
             });
         },
         RejoinStepLost("login"));
}

// Ends a rejoin, successful or not, and reopens the way for requests. Each path of the rejoin that
// still belongs to the current session has to end here, or the queued requests would wait until
// they expire.
void TSChatManger::FinishRejoin(quint64 session, bool rejoined)
{
    // Set before the loop below, which asks IsSessionReady before it sends.
    m_readySession = session;
    // Closes the notice that the reconnecting listener put up. The text is the same as the one
    // given to ShowNotice there, so the two should be changed together.
    if (m_bReconnectNoticeShown) {
        m_bReconnectNoticeShown = false;
        if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
            bus->EmitCloseMessageBox(QString::fromUtf8("正在重新连接服务器"));
    }
    // Not back in the course: what waited would reach none. A login needs no course.
    if (!rejoined)
        FailWaiting(true, "not back in the course after the reconnection");
    // Readiness is asked again for each request because the network thread can report a drop at
    // any time. Whatever is left then keeps its place and its deadline for the next rejoin.
    while (!m_waitingRequests.empty() && IsSessionReady()) {
        WaitingRequest r = std::move(m_waitingRequests.front());
        m_waitingRequests.pop_front();
        EmitRequest(r.id, r.event, r.argument, r.ack);
    }
    ArmWaitTimer();
}

// Drops the state of a course that could not be entered again, while leaving the login alone.
// m_llCourseId keeps its value, but with m_bJoinCourse false JoinCourse accepts the same course
// once more.
void TSChatManger::LeaveCourse(const QString& strReason)
{
    m_bJoinCourse = false;
    m_llServerTime = -1;
    StopCourseWatch();
    // The member is emptied first and the old records retired afterwards, so the receivers called
    // below see an empty list while pointers they took earlier last until the next GUI event.
    Retire(std::exchange(m_userList, {}));
    Retire(std::exchange(m_puzzleList, {}));
    m_chanelMap.clear();
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance()) {
        bus->EmitUserList();
        bus->EmitPuzzleList(&m_puzzleList);
    }
    Q_EMIT SignalCourseLeft();
    QString text = m_strCourseName.isEmpty() ? QString::fromUtf8("未能重新进入课程")
                                             : QString::fromUtf8("未能重新进入课程“") + m_strCourseName + QString::fromUtf8("”");
    // With the course name Algebra and the reason "full", the notice reads 未能重新进入课程“Algebra”：full.
    // Without a reason, it ends by asking the teacher to choose a course again.
    text += strReason.isEmpty() ? QString::fromUtf8("，请重新选择课程") : QString::fromUtf8("：") + strReason;
    ShowNotice(PlainTextForMessageBox(text));
}

// For requests whose answer changes nothing here: a failure code goes to the verbose log and
// nowhere else. The id from Send is passed on for callers that want to follow the request.
quint64 TSChatManger::SendCodeOnly(const char* event, const MessagePtr& argument)
{
    // Copied into a string because the callback runs long after this call has returned.
    const std::string name = event;
    return Send(event, argument, [name](const sio::message::list& raw) {
        const TSAck ack = ReadAck(raw);
        if (!ack.ok())
            TS_VLOG(1, "classroom request \"%s\" answered with code %lld", name.c_str(),
                    static_cast<long long>(ack.code));
    });
}

void TSChatManger::ShowMessage(const QString& strMessage)
{
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitMessageBox(strMessage);
}

void TSChatManger::ShowNotice(const QString& strMessage)
{
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitNotice(strMessage);
}

// Stops the watch but keeps the object, which the next JoinCourse sets and starts again.
void TSChatManger::StopCourseWatch()
{
    if (m_pCourseWatch)
        m_pCourseWatch->Stop();
}

// Ends the login on this side and tells the teacher why. Clearing m_bLogin is what keeps a later
// connection from logging in again with the stored name and password. The flags are cleared before
// the message and the signal, so receivers see the final state.
void TSChatManger::LogOff(const QString& strMessage)
{
    m_bLogin = false;
    m_bJoinCourse = false;
    // -1 means "no course" and is the value DelayCourse tests for; a fresh login sets 0 instead.
    m_llCourseId = -1;
    StopCourseWatch();
    // Waiting logins fail as well, unlike after a refused rejoin, where they are kept.
    FailWaiting(false, "logged off");
    ShowMessage(strMessage);
    Q_EMIT signalUserLoginOff();
}

// Connects the client's events to the session state. m_bSessionOpen and m_openedSession are
// changed directly on the network thread, so that a request made right after a drop is already
// held back; everything that touches the other members or the receivers is posted.
void TSChatManger::SetConnectionListeners()
{
    m_pClient->set_socket_open_listener([this](const std::string& nsp) {
        // Stays 0 for another namespace, whose opening then only marks the connection as up and
        // starts no rejoin.
        quint64 session = 0;
        if (nsp == kNamespace) {
            // Raised for each opening, so work posted for an earlier one can recognise that it is
            // out of date.
            session = ++m_openedSession;
            m_bSessionOpen = true;
        }
        PostToGui([this, nsp, session] {
            TS_VLOG(1, "classroom namespace %s connected", nsp.c_str());
            m_bConnected = true;
            if (session)
                OnNamespaceConnected(session);
        });
    });
    // Called at once when the connection drops (the reconnecting listener only when the next
    // attempt starts): from here on requests wait for the rejoin.
    m_pClient->set_reconnect_listener([this](unsigned, unsigned) { m_bSessionOpen = false; });
    m_pClient->set_socket_close_listener([this](const std::string& nsp) {
        if (nsp == kNamespace)
            m_bSessionOpen = false;
        PostToGui([this, nsp] {
            // The default namespace is the client's own; only "/teacher" carries the login.
            if (nsp != kNamespace || !m_bLogin)
                return;
            TS_LOG_WARNING("classroom namespace %s closed while logged in", nsp.c_str());
            LogOff(QString::fromUtf8("链接断开，请重新连接或者重启客户端"));
        });
    });
    // May be called for attempt after attempt. m_bConnected is true only for the first one after a
    // working connection, so the notice appears once per drop and not at all before the first
    // connection.
    m_pClient->set_reconnecting_listener([this] {
        m_bSessionOpen = false;
        PostToGui([this] {
            if (!m_bConnected)
                return;
            m_bConnected = false;
            // Remembered so that FinishRejoin closes the notice only if it was shown.
            m_bReconnectNoticeShown = true;
            ShowNotice(QString::fromUtf8("正在重新连接服务器"));
        });
    });
    // A failed connection does not touch the login, unlike the close listener below.
    m_pClient->set_fail_listener([this] {
        m_bSessionOpen = false;
        PostToGui([this] {
            m_bConnected = false;
            ShowMessage(QString::fromUtf8("连接服务器失败"));
        });
    });
    m_pClient->set_close_listener([this](const sio::client::close_reason&) {
        m_bSessionOpen = false;
        PostToGui([this] {
            m_bConnected = false;
            // The connection is over for good: so is the login.
            LogOff(QString::fromUtf8("直播连接断开"));
        });
    });
}

void TSChatManger::RegisterPushHandlers(const SocketPtr& socket)
{
    // Every handler reads its argument on the network thread and applies it on the GUI thread.
    // A push without argument arrives as a null pointer.
    using Handler = std::function<void(const sio::message*)>;
    // Wraps a handler into the listener type the client expects. The socket is captured by
    // reference, which is fine because the wrapper is used only within this call. The message
    // pointer is good only while the listener runs, so handlers copy what they need before they
    // post.
    auto on = [this, &socket](const char* event, Handler handler) {
        socket->on(event, sio::socket::event_listener_with_ack(
                              [handler](const std::string&, const sio::message::ptr& m, bool, sio::message::list&) {
                                  handler(m.get());
                              }));
    };

    on("loginConflict", [this](const sio::message* m) {
        if (!m || m->get_flag() != sio::message::kind_int)
            return;
        const qint64 value = m->get_int();
        // The login is checked on the GUI thread, in step with LogOff, so a second conflict push
        // arriving after the first one has logged off does nothing.
        PostToGui([this, value] {
            if (value != 1 || !m_bLogin)
                return;
            LogOff(QString::fromUtf8("帐号被踢，请重新登录"));
        });
    });
    on("online", [this](const sio::message* m) {
        if (!MessageIsObject(m))
            return;
        TSUser user = ReadUser(m);
        PostToGui([this, user] {
            m_userList.append(new TSUser(user));
            if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                bus->EmitUserJoined(user.id, FromUtf8(user.nickname), FromUtf8(user.device), user.role, user.state);
        });
    });
    // Comments are passed to the bus and not stored, so the posted lambda needs no access to this
    // object.
    on("comment", [this](const sio::message* m) {
        if (!MessageIsObject(m))
            return;
        int role = 0;
        qint64 createTime = 0;
        QString nickname, content;
        MESSAGE_GET_INT_VALUE(m, "role", role);
        MESSAGE_GET_INT_VALUE(m, "createTime", createTime);
        MESSAGE_GET_STRING_VALUE(m, "nickname", nickname);
        MESSAGE_GET_STRING_VALUE(m, "content", content);
        PostToGui([role, createTime, nickname, content] {
            if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                bus->EmitNewComment(role, nickname, content, createTime);
        });
    });
    on("offline", [this](const sio::message* m) {
        // Only an integer id can match, and only a user that came with one.
        if (!m || m->get_flag() != sio::message::kind_int)
            return;
        const qint64 id = m->get_int();
        PostToGui([this, id] {
            for (int i = 0; i < m_userList.size(); ++i) {
                if (!m_userList[i]->hasId || m_userList[i]->id != id)
                    continue;
                // Taken out of the list before the bus is told, so a receiver that looks through
                // the users no longer finds this one. Only the first match is removed.
                Retire(QList<TSUser*>{m_userList.takeAt(i)});
                if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                    bus->EmitUserLeft(id);
                return;
            }
        });
    });
    on("doSign", [this](const sio::message* m) {
        const sio::message* signId = MessageMember(m, "signId");
        if (!signId || signId->get_flag() != sio::message::kind_int)
            return;
        const qint64 id = signId->get_int();
        QString nickname;
        MESSAGE_GET_STRING_VALUE(m, "nickname", nickname);
        // Both values come from StartSign. A sign-in answering an earlier round carries another id
        // and is dropped, and the flag keeps an unset id from matching before the first round.
        PostToGui([this, id, nickname] {
            if (!m_bSignStarted || id != m_llSignId)
                return;
            if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                bus->EmitDoSign(nickname);
        });
    });
    on("handsup", [this](const sio::message* m) {
        if (!m)
            return;
        const qint64 id = m->get_int();
        PostToGui([id] {
            if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                bus->EmitHandUp(id);
        });
    });
    on("inviteReply", [this](const sio::message* m) {
        // The value is cut to 32 bits before it is compared: 0 goes on as a refusal, 1 or 2
        // returns, and 4294967296 counts as 0 as well.
        const sio::message* reply = MessageMember(m, "reply");
        // An accepted invitation is followed by "inviteLiveStart"; only a refusal (0) counts.
        if (!reply || reply->get_flag() != sio::message::kind_int ||
            static_cast<int>(static_cast<quint32>(reply->get_int())) != 0)
            return;
        qint64 studentId = 0;
        if (!MessageGetId(m, "studentId", studentId)) {
            TS_LOG_WARNING("invitation refusal without a student id ignored");
            return;
        }
        // The nickname comes from the user list at the time the lambda runs. If the student has
        // left by then it is empty, and the message consists of the fixed words alone.
        PostToGui([this, studentId] {
            const QString nickname = GetStudentNickName(studentId);
            Q_EMIT SignalInviteRefuse(studentId);
            ShowMessage(PlainTextForMessageBox(nickname + QString::fromUtf8("拒绝连接")));
        });
    });
    on("addPuzzle", [this](const sio::message* m) {
        if (!MessageIsObject(m))
            return;
        TSPuzzle puzzle = ReadPushedPuzzle(m);
        // The value is copied into a record owned by m_puzzleList, and the bus gets that record's
        // address. The pointer is valid until the question is deleted or the list is replaced.
        PostToGui([this, puzzle] {
            auto* record = new TSPuzzle(puzzle);
            m_puzzleList.append(record);
            if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                bus->EmitAddPuzzle(record);
        });
    });
    on("addPuzzleReply", [this](const sio::message* m) {
        if (!MessageIsObject(m))
            return;
        qint64 puzzleId = 0;
        if (!MessageGetId(m, "puzzleId", puzzleId)) {
            TS_LOG_WARNING("pushed reply without a question id ignored");
            return;
        }
        const TSReply reply = ReadReply(m);
        // The question is looked up by id on the GUI thread, since it may have been deleted while
        // the push was on its way; the reply is then dropped.
        PostToGui([this, puzzleId, reply] {
            TSPuzzle* puzzle = FindPuzzle(puzzleId);
            if (!puzzle)
                return;
            puzzle->replies.append(reply);
            // Raised on the GUI thread: direct receivers read the reply before any later
            // reply can move the vector.
            if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                bus->EmitAddPuzzleReply(puzzle, &puzzle->replies.last());
        });
    });
    on("inviteLiveStart", [this](const sio::message* m) {
        if (!MessageIsObject(m))
            return;
        qint64 studentId = 0;
        QString url;
        MESSAGE_GET_INT_VALUE(m, "studentId", studentId);
        MESSAGE_GET_STRING_VALUE(m, "hdl_url", url);
        // Checked before anything is posted, so a refused address reaches no receiver.
        if (!IsAcceptedStreamUrl(url)) {
            TS_LOG_WARNING("guest stream address refused (scheme not allowed): %s", url.toUtf8().constData());
            return;
        }
        PostToGui([studentId, url] {
            if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                bus->EmitJiabinLiveStart(studentId, url);
            TS_LOG_WARNING("guest live connection starts: %s", url.toUtf8().constData());
        });
    });
    // Adds the pushed users to m_userList, whereas the answer to GetOnlineStudentList replaces the
    // list.
    on("onlineStudentList", [this](const sio::message* m) {
        const sio::message* value = MessageMember(m, "value");
        if (!value)
            return;
        // Shared rather than captured by value, so posting does not copy the whole vector.
        auto users = std::make_shared<std::vector<TSUser>>();
        for (const sio::message* entry : MessageArray(value))
            if (MessageIsObject(entry))
                users->push_back(ReadUser(entry));
        PostToGui([this, users] {
            for (const TSUser& user : *users)
                m_userList.append(new TSUser(user));
            if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                bus->EmitUserList();
        });
    });
    on("image", [this](const sio::message* m) {
        if (!m || m->get_flag() != sio::message::kind_string)
            return;
        const TSImageInfo image = ReadImage(m->get_string());
        PostToGui([image] {
            if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                bus->EmitAddImage(image.name, image.uid, image.url);
        });
    });
}

// Sends the login and, on success, stores the teacher, the whiteboard address and the credentials.
// Name and password travel with the callback and are kept only once the server has accepted them,
// so RejoinCourse does not repeat a login that was refused.
void TSChatManger::Login(const QString& userName, const QString& password)
{
    struct Answer {
        TSAck ack;
        bool valueIsObject = false;
        TSTeacher teacher;
        QString whiteBoardUrl;
    };
    Send("login", Object({{"userName", Str(userName)}, {"password", Str(password)}}),
         [this, userName, password](const sio::message::list& raw) {
             auto a = std::make_shared<Answer>();
             a->ack = ReadAck(raw);
             if (a->ack.ok() && MessageIsObject(a->ack.value.get())) {
                 const sio::message* v = a->ack.value.get();
                 a->valueIsObject = true;
                 MESSAGE_GET_INT_VALUE(v, "id", a->teacher.id);
                 MESSAGE_GET_STRING_VALUE(v, "name", a->teacher.name);
                 MESSAGE_GET_STRING_VALUE(v, "nickname", a->teacher.nickname);
                 MESSAGE_GET_STRING_VALUE(v, "whiteBoardUrl", a->whiteBoardUrl);
             }
             PostToGui([this, a, userName, password] {
                 TSEducationEventManger* bus = TSEducationEventManger::GetInstance();
                 // No answer is not a refusal: the caller hears of the failure, but m_bLogin keeps
                 // the value it had.
                 if (!a->ack.answered) {
                     Q_EMIT signalbLoginSucess(false);
                     return;
                 }
                 // An answer without an integer code is no success either.
                 if (!a->ack.ok()) {
                     m_bLogin = false;
                     if (bus)
                         bus->EmitLoginSucess(QString::fromUtf8("登录"));
                     Q_EMIT signalbLoginSucess(false);
                     return;
                 }
                 if (!a->valueIsObject)
                     return;
                 m_teacher = a->teacher;
                 m_whiteBoardUrl = a->whiteBoardUrl;
                 TS_LOG_WARNING("m_whiteBoardUrl : %s ", m_whiteBoardUrl.toUtf8().constData());
                 m_bLogin = true;
                 m_strLoginName = userName;
                 m_strLoginPassword = password;
                 // A new login is in no course yet, so the previous course's join flag, id and
                 // watch are cleared before any receiver is told.
                 m_bJoinCourse = false;
                 m_llCourseId = 0;
                 StopCourseWatch();
                 if (bus)
                     bus->EmitLoginSucess(FromUtf8(m_teacher.nickname));
                 // Receivers get the address of the member, which the next successful login
                 // overwrites in place.
                 Q_EMIT notifyLogin(&m_teacher);
                 Q_EMIT signalbLoginSucess(true);
                 // Neither of these depends on a course, so they are asked for here and not in
                 // JoinCourse.
                 GetOssInfo();
                 GetEmoji();
             });
         });
}

// Asks to enter a course. The chosen id is stored at once, before the server has agreed, so that
// the answer can be compared with the latest choice; m_bJoinCourse turns true only with a good
// answer.
void TSChatManger::JoinCourse(qlonglong llCourseId)
{
    if (!IsCourseId(llCourseId)) {
        TS_LOG_WARNING("course join with the id %lld refused: not a course", static_cast<long long>(llCourseId));
        return;
    }
    // Only a course already joined is left alone; a refused join may be asked again.
    if (llCourseId == m_llCourseId && m_bJoinCourse)
        return;
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitStopLive();
    m_llCourseId = llCourseId;
    Q_EMIT notifyLiveId(llCourseId);

    // The name known for this course now (its page entry, or an earlier join of it): the page
    // may be replaced before the answer comes.
    QString knownName = m_llNamedCourseId == llCourseId ? m_strCourseName : QString();
    for (const TSCourse& c : m_coursePage.courses)
        if (c.id == llCourseId) {
            knownName = FromUtf8(c.name);
            break;
        }

    struct Answer {
        TSAck ack;
        QString announce;
        bool hasTimestamp = false;
        qint64 timestamp = 0;
    };
    const MessagePtr request = Object({{"courseId", Int(llCourseId)}});
    Send("joinCourse", request, [this, llCourseId, knownName](const sio::message::list& raw) {
        auto a = std::make_shared<Answer>();
        a->ack = ReadAck(raw);
        // Shown when the course has no announcement or sends one that is not a string.
        a->announce = QString::fromUtf8("暂无公告");
        if (const sio::message* v = a->ack.value.get()) {
            const sio::message* announce = MessageMember(v, "announce");
            if (announce && announce->get_flag() == sio::message::kind_string)
                a->announce = QString::fromStdString(announce->get_string());
            const sio::message* ts = MessageMember(v, "timestamp");
            if (ts && ts->get_flag() == sio::message::kind_int) {
                a->hasTimestamp = true;
                a->timestamp = ts->get_int();
            }
        }
        PostToGui([this, a, llCourseId, knownName] {
            // Without a code nothing can be concluded, so the state stays as it is.
            if (!a->ack.hasCode)
                return;
            // An answer to an earlier join: the teacher has chosen another course since.
            if (llCourseId != m_llCourseId) {
                TS_LOG_INFO("answer to the join of course %lld dropped: course %lld chosen since",
                            static_cast<long long>(llCourseId), static_cast<long long>(m_llCourseId));
                return;
            }
            // A refusal clears only the join; m_llCourseId still names the refused course, and
            // asking for it again is allowed.
            if (a->ack.code != 0) {
                m_bJoinCourse = false;
                m_llServerTime = -1;
                return;
            }
            m_strAnnounce = a->announce;
            m_bJoinCourse = true;
            m_llServerTime = a->hasTimestamp ? a->timestamp : -1;

            // The page is searched again because it may have been replaced since the request was
            // sent. Only a current entry gives the end time that the watch needs.
            const TSCourse* course = nullptr;
            for (const TSCourse& c : m_coursePage.courses)
                if (IsCurrentCourse(c)) {
                    course = &c;
                    break;
                }
            // Off the page the title keeps the name known for this course, never another's.
            m_strCourseName = course ? FromUtf8(course->name) : knownName;
            m_llNamedCourseId = m_llCourseId;
            if (course && a->hasTimestamp) {
                if (!m_pCourseWatch)
                    m_pCourseWatch = std::make_unique<TSCourseTimeCalculateThread>();
                // The times are given before the thread is started. A watch still running for an
                // earlier course is not started again but simply gets the new times.
                if (!m_pCourseWatch->SetCourseTime(a->timestamp, course->endTime))
                    ShowMessage(QString::fromUtf8("您当前选择的课程已经过期..."));
                if (!m_pCourseWatch->isRunning())
                    m_pCourseWatch->start(QThread::InheritPriority);
            } else {
                // Without the course's end (not on the page) or the server's time there is
                // nothing to count down to; an earlier course's watch must not warn for this one.
                TS_LOG_WARNING("course %lld joined without %s: no end-of-course warning",
                               static_cast<long long>(m_llCourseId), course ? "server time" : "its page entry");
                StopCourseWatch();
            }

            // These requests come after m_bJoinCourse is set, because GetChanelList returns at
            // once without it. Their answers arrive later, so receivers of the join event below
            // cannot count on filled lists.
            GetOnlineStudentList();
            GetPuzzleList();
            GetChanelList();
            Q_EMIT SignalAnnounce(m_strAnnounce);
            if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                bus->EmitJoinCourse(m_strCourseName);
        });
    });
}

// Raises the signal straight away with the new text and does not wait for the server's answer.
void TSChatManger::Announce(const QString& strContent)
{
    Q_EMIT SignalAnnounce(strContent);
    SendCodeOnly("announce", Object({{"content", Str(strContent)}}));
}

void TSChatManger::CourseInfo()
{
    SendCodeOnly("iq/courseInfo", nullptr);
}

void TSChatManger::DelayCourse()
{
    // Only "no course" (-1) stops it: a login sets the id to 0, and from then on the request goes
    // out, the server deciding what it prolongs.
    if (m_llCourseId == -1) {
        ShowMessage(QString::fromUtf8("请先双击选择需要进行的课程"));
        return;
    }
    // Asks for 1800 seconds, half an hour. On success the first course page is fetched again,
    // because the entries held here carry the end times from before.
    Send("prolong", Object({{"second", Int(1800)}}), [this](const sio::message::list& raw) {
        const bool ok = ReadAck(raw).ok();
        PostToGui([this, ok] {
            if (ok)
                GetCoursePage(1);
        });
    });
}

void TSChatManger::DoBan(qlonglong llStudentId)
{
    SendCodeOnly("ban", Object({{"studentId", Int(llStudentId)}}));
}

void TSChatManger::DoBanAllComment()
{
    SendCodeOnly("banAllComment", nullptr);
}

void TSChatManger::DoInvite(qlonglong llStudentId)
{
    SendCodeOnly("doInvite", Object({{"studentId", Int(llStudentId)}}));
}

// Removes the question here at once and then tells the server with operation "2". The id goes out
// as a string, as the other question requests do as well.
void TSChatManger::DoPuzzleDelete(qlonglong llPuzzleId)
{
    sio::message::ptr argument = Object(
        {{"operation", Str("2")}, {"id", Str(QString::number(llPuzzleId))}, {"content", Str("")}});
    for (int i = 0; i < m_puzzleList.size(); ++i) {
        if (m_puzzleList[i]->hasId && m_puzzleList[i]->id == llPuzzleId) {
            // The break matters: takeAt has shifted the list, and ids are expected to occur once.
            Retire(QList<TSPuzzle*>{m_puzzleList.takeAt(i)});
            break;
        }
    }
    SendCodeOnly("puzzle", argument);
}

// Adds the teacher's reply to the question at once and fills in its number when the server
// answers. With two replies present, the new one gets index 2; an answer of 57 then sets
// replies[2].id to 57. Until that happens it carries id 0 and awaitingId true. A question not in
// the list is not replied to at all.
void TSChatManger::DoPuzzleReply(qlonglong llPuzzleId, const QString& strContent)
{
    TSPuzzle* puzzle = FindPuzzle(llPuzzleId);
    if (!puzzle)
        return;
    TSReply reply;
    reply.id = 0;
    reply.userId = m_teacher.id;
    reply.nickname = FromUtf8(m_teacher.nickname);
    reply.content = strContent;
    reply.createTime = 0;
    reply.role = 3;
    reply.awaitingId = true;
    puzzle->replies.append(reply);
    const int replyIndex = puzzle->replies.size() - 1;

    // The answer is paired by question id and reply position, both captured here: the
    // question may be deleted or the list refilled before it arrives.
    Send("puzzleReply",
         Object({{"operation", Str("1")},
                 {"puzzleId", Str(QString::number(llPuzzleId))},
                 {"id", Str("0")},
                 {"content", Str(strContent)}}),
         [this, llPuzzleId, replyIndex](const sio::message::list& raw) {
             const TSAck ack = ReadAck(raw);
             if (!ack.ok())
                 return;
             const sio::message* v = ack.value.get();
             if (!v || v->get_flag() != sio::message::kind_int) {
                 qDebug() << "puzzleReply answer without a reply id";
                 return;
             }
             const qint64 replyId = v->get_int();
             // Looks everything up anew, because the TSPuzzle pointer from above may have been
             // freed in the meantime. A shorter reply list after a refill is caught by the index
             // check.
             PostToGui([this, llPuzzleId, replyIndex, replyId] {
                 TSPuzzle* p = FindPuzzle(llPuzzleId);
                 if (!p || replyIndex >= p->replies.size())
                     return;
                 // Only our own reply waits for a number; one the server sent without an id
                 // at that position after a refill is not it.
                 TSReply& r = p->replies[replyIndex];
                 if (r.awaitingId) {
                     r.id = replyId;
                     r.awaitingId = false;
                 }
             });
         });
}

// Changes the local copy first, if there is one, and sends operation "3" in either case.
void TSChatManger::DoPuzzleUpdate(qlonglong llPuzzleId, const QString& strContent)
{
    sio::message::ptr argument = Object(
        {{"operation", Str("3")}, {"id", Str(QString::number(llPuzzleId))}, {"content", Str(strContent)}});
    if (TSPuzzle* puzzle = FindPuzzle(llPuzzleId))
        puzzle->content = strContent;
    SendCodeOnly("puzzle", argument);
}

// Fetches the channels of the joined course and does nothing outside one. Entries without a string
// name and address, or with an address that is not accepted, are left out; a refused answer leaves
// the old map in place.
void TSChatManger::GetChanelList()
{
    if (!m_bJoinCourse)
        return;
    using Channels = std::vector<std::pair<QString, QString>>;
    Send("iq/chanelList", nullptr, [this](const sio::message::list& raw) {
        const TSAck ack = ReadAck(raw);
        if (!ack.ok())
            return;
        auto channels = std::make_shared<Channels>();
        for (const sio::message* entry : MessageArray(ack.value.get())) {
            const sio::message* name = MessageMember(entry, "name");
            const sio::message* url = MessageMember(entry, "url");
            if (!name || !url || name->get_flag() != sio::message::kind_string ||
                url->get_flag() != sio::message::kind_string)
                continue;
            const QString address = QString::fromStdString(url->get_string());
            if (!IsAcceptedStreamUrl(address)) {
                TS_LOG_WARNING("channel stream address refused (scheme not allowed): %s", address.toUtf8().constData());
                continue;
            }
            channels->emplace_back(QString::fromStdString(name->get_string()), address);
        }
        PostToGui([this, channels] {
            // Cleared only now, on the GUI thread, so that the old channels stay available until
            // the new ones are ready.
            m_chanelMap.clear();
            for (const auto& c : *channels)
                m_chanelMap.insert(c.first, c.second);
        });
    });
}

// Replaces the course page held in m_coursePage, from which JoinCourse takes names and end times.
// Entries that ReadCourse rejects are left out.
void TSChatManger::GetCoursePage(int iPage)
{
    struct Answer {
        TSAck ack;
        bool hasData = false;
        int pageIndex = 0, pageTotal = 0, amount = 0;
        QList<TSCourse> courses;
    };
    Send("iq/coursePage", Object({{"page", Int(iPage)}}), [this](const sio::message::list& raw) {
        auto a = std::make_shared<Answer>();
        a->ack = ReadAck(raw);
        if (a->ack.ok() && a->ack.value) {
            const sio::message* v = a->ack.value.get();
            int pageSize = 0;
            MESSAGE_GET_INT_VALUE(v, "pageIndex", a->pageIndex);
            MESSAGE_GET_INT_VALUE(v, "pageSize", pageSize);
            MESSAGE_GET_INT_VALUE(v, "pageTotal", a->pageTotal);
            MESSAGE_GET_INT_VALUE(v, "amount", a->amount);
            if (const sio::message* data = MessageMember(v, "data")) {
                a->hasData = true;
                for (const sio::message* entry : MessageArray(data)) {
                    TSCourse course;
                    if (MessageIsObject(entry) && ReadCourse(entry, course))
                        a->courses.append(course);
                }
            }
        }
        PostToGui([this, a] {
            // A refusal keeps the old page. A good answer without a value empties the courses and
            // keeps the page numbers; one without "data" updates the numbers too, but raises no
            // event.
            if (!a->ack.ok())
                return;
            m_coursePage.courses.clear();
            if (!a->ack.value)
                return;
            m_coursePage.pageIndex = a->pageIndex;
            m_coursePage.pageTotal = a->pageTotal;
            m_coursePage.amount = a->amount;
            if (!a->hasData)
                return;
            m_coursePage.courses = a->courses;
            if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                bus->EmitCourseList();
        });
    });
}

void TSChatManger::GetEmoji()
{
    Send("iq/emoji", nullptr, [this](const sio::message::list& raw) {
        // The null key says that the answer's value is the array itself.
        auto a = ReadList<TSEmoji>(raw, nullptr, ReadEmoji);
        PostToGui([this, a] {
            // Unlike the other lists, this one is also kept when a good answer carries no array.
            if (!a->ack.ok() || !a->hasEntries)
                return;
            // Each answer replaces the list: a second login must not double every emoji.
            Retire(std::exchange(m_emojiList, {}));
            for (const TSEmoji& e : a->entries)
                m_emojiList.append(new TSEmoji(e));
            if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                bus->EmitEmojiList();
        });
    });
}

void TSChatManger::GetExaminationList(int iPage)
{
    Send("iq/examinationList", Object({{"page", Int(iPage)}}), [this](const sio::message::list& raw) {
        auto a = ReadList<TSExamination>(raw, "data", ReadExamination);
        PostToGui([this, a] {
            if (!a->ack.ok())
                return;
            // The old list goes even when the answer has no "data"; the signal is raised only when
            // there was an array, possibly an empty one.
            Retire(std::exchange(m_examinationList, {}));
            if (!a->hasEntries)
                return;
            for (const TSExamination& e : a->entries)
                m_examinationList.append(new TSExamination(e));
            Q_EMIT notifyExamination();
        });
    });
}

void TSChatManger::GetOnlineStudentList()
{
    Send("iq/onlineStudentList", nullptr, [this](const sio::message::list& raw) {
        auto a = ReadList<TSUser>(raw, nullptr, ReadUser);
        PostToGui([this, a] {
            if (!a->ack.ok())
                return;
            // Replaces the whole list, including users added by pushes since the request was sent.
            // The old records are retired and not deleted, since receivers may still hold their
            // addresses.
            Retire(std::exchange(m_userList, {}));
            if (!a->hasEntries)
                return;
            for (const TSUser& u : a->entries)
                m_userList.append(new TSUser(u));
            if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                bus->EmitUserList();
        });
    });
}

void TSChatManger::GetOssInfo()
{
    Send("iq/ossInfo", nullptr, [this](const sio::message::list& raw) {
        const TSAck ack = ReadAck(raw);
        if (!ack.ok() || !MessageIsObject(ack.value.get()))
            return;
        const TSOssInfo info = ReadOssInfo(ack.value.get());
        PostToGui([this, info] {
            m_ossInfo = info;
            // The address of the member is passed on, so a later answer changes the contents
            // behind the same pointer.
            Q_EMIT notifyOSSUpdate(&m_ossInfo);
        });
    });
}

void TSChatManger::GetPuzzleList()
{
    Send("iq/puzzleList", nullptr, [this](const sio::message::list& raw) {
        auto a = ReadList<TSPuzzle>(raw, nullptr, ReadListPuzzle);
        PostToGui([this, a] {
            if (!a->ack.ok())
                return;
            // From here on the old questions are no longer found by FindPuzzle. Code that waits
            // for an answer therefore keeps a question's id and not its pointer.
            Retire(std::exchange(m_puzzleList, {}));
            if (!a->hasEntries)
                return;
            for (const TSPuzzle& p : a->entries)
                m_puzzleList.append(new TSPuzzle(p));
            if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                bus->EmitPuzzleList(&m_puzzleList);
        });
    });
}

void TSChatManger::Kickout(qlonglong llStudentId)
{
    SendCodeOnly("kickout", Object({{"studentId", Int(llStudentId)}}));
}

// The one command of this kind that returns its id, which lets the caller tell from
// SignalRequestNotSent which comment did not go out.
quint64 TSChatManger::SendComment(const QString& strContent)
{
    return SendCodeOnly("comment", Object({{"content", Str(strContent)}}));
}

void TSChatManger::StartExamination(qlonglong llExaminationId)
{
    SendCodeOnly("startExamination", Object({{"examinationId", Int(llExaminationId)}}));
}

// Opens a new sign-in round. The new id replaces the previous one, so doSign pushes for an earlier
// round no longer match.
void TSChatManger::StartSign()
{
    // bounded() excludes its limit, so the id lies between 0 and 2147483646 and fits a signed
    // 32-bit number.
    m_llSignId = m_random.bounded(std::numeric_limits<int>::max());
    m_bSignStarted = true;
    SendCodeOnly("startSign", Object({{"signId", Int(m_llSignId)}}));
}

void TSChatManger::UndoBan(qlonglong llStudentId)
{
    SendCodeOnly("undoBan", Object({{"studentId", Int(llStudentId)}}));
}

void TSChatManger::UndoBanAllComment()
{
    SendCodeOnly("undoBanAllComment", nullptr);
}

void TSChatManger::UndoInvite(qlonglong llStudentId)
{
    SendCodeOnly("undoInvite", Object({{"studentId", Int(llStudentId)}}));
}

// Searches the current user list and returns an empty string when nobody matches. Users that came
// without an id are passed over, so their id field is not taken for a real one.
QString TSChatManger::GetStudentNickName(qlonglong llUserId) const
{
    for (const TSUser* user : m_userList)
        if (user->hasId && user->id == llUserId)
            return FromUtf8(user->nickname);
    return QString();
}

// Returns a record that still belongs to m_puzzleList, or null. The pointer is for immediate use:
// deleting the question or refilling the list retires the record, and a later GUI event frees it.
TSPuzzle* TSChatManger::FindPuzzle(qlonglong llPuzzleId) const
{
    for (TSPuzzle* puzzle : m_puzzleList)
        if (puzzle->hasId && puzzle->id == llPuzzleId)
            return puzzle;
    return nullptr;
}
