#pragma once
// The classroom connection: the teacher's socket.io connection to the classroom server on the
// namespace "/teacher", one request method per classroom request, the server's pushes, and the
// classroom state the panels read. A process-wide singleton without slots; the main window
// creates it on the GUI thread and moves it to a thread of its own.
//
// Threads: request methods and the lookups are called on the GUI thread. Answers, pushes and
// connection events arrive on the sio network thread, where they are only parsed into value
// records; the records are handed to the GUI thread (queued to a helper object living there),
// where the state below changes and the signals are emitted. So every member is written and
// read on the GUI thread only, and the record pointers the signals carry stay valid for their
// receivers. The course-time watch runs on a thread of its own and only raises a message box.
//
// Teardown (main's singleton teardown, on the GUI thread): handlers and listeners go first,
// then the client is closed and its network thread joined, then the watch is stopped, then the
// records are freed.
#include "TSClassroomRecords.h"
#include "sio_message.h"

#include <QDeadlineTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QRandomGenerator>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace sio {
class client;
class socket;
}  // namespace sio
class QTimer;
class TSCourseTimeCalculateThread;

class TSChatManger : public QObject {
    Q_OBJECT
public:
    // Created on first use; null once destroyed at exit.
    static TSChatManger* GetInstance();

    // Where the manager connects; production uses ws://<config.ini classroom_host>:9092 and the
    // client's reconnection delays (5000 ms growing to 25000 ms). Tests set this before the
    // first GetInstance.
    struct ConnectionOptions {
        std::string url;  // empty: from config.ini
        unsigned reconnectDelayMs = 5000;
        unsigned reconnectDelayMaxMs = 25000;
        // How long a request made while the connection is down waits for the rejoin before it
        // is given up: the namespace connect's own time-out.
        unsigned requestWaitMs = 20000;
    };
    static void SetConnectionOptionsForTest(const ConnectionOptions& options);

    // Requests; each goes out on "/teacher" with an acknowledgement. A request made while the
    // namespace is not connected waits until it is; after a reconnection, until the login and
    // the course join have been sent again and answered, so that it reaches the course. One that
    // cannot go (the rejoin refused, a log-off, no rejoin within requestWaitMs) gets the answer
    // of a server that said nothing (an empty list) and SignalRequestNotSent; so does one sent
    // on a connection that ended before its answer came, which is not sent again (the server
    // may have it).
    void Login(const QString& userName, const QString& password);
    void JoinCourse(qlonglong llCourseId);
    void Announce(const QString& strContent);
    void CourseInfo();
    void DelayCourse();
    void DoBan(qlonglong llStudentId);
    void DoBanAllComment();
    void DoInvite(qlonglong llStudentId);
    void DoPuzzleDelete(qlonglong llPuzzleId);
    void DoPuzzleReply(qlonglong llPuzzleId, const QString& strContent);
    void DoPuzzleUpdate(qlonglong llPuzzleId, const QString& strContent);
    void GetChanelList();
    void GetCoursePage(int iPage);
    void GetEmoji();
    void GetExaminationList(int iPage);
    void GetOnlineStudentList();
    void GetOssInfo();
    void GetPuzzleList();
    void Kickout(qlonglong llStudentId);
    // Returns the request's id, as SignalRequestNotSent names it.
    quint64 SendComment(const QString& strContent);
    void StartExamination(qlonglong llExaminationId);
    void StartSign();
    void UndoBan(qlonglong llStudentId);
    void UndoBanAllComment();
    void UndoInvite(qlonglong llStudentId);

    // Nickname of the first online user with that id, or an empty text. Records the server
    // sent without an integer id match no id here and in FindPuzzle.
    QString GetStudentNickName(qlonglong llUserId) const;
    // First question with that id (whole 64-bit compare), or null.
    TSPuzzle* FindPuzzle(qlonglong llPuzzleId) const;
    // Course ids start at 1: 0 is what a course without an id reads and the current id before
    // any join, so neither names a course.
    static bool IsCourseId(qlonglong llCourseId) { return llCourseId > 0; }
    // Whether the course is the one chosen last (joined, or its join still under way).
    bool IsCurrentCourse(const TSCourse& course) const
    {
        return IsCourseId(m_llCourseId) && course.id == m_llCourseId;
    }

    // Classroom state, read by the panels on the GUI thread.
    bool m_bLogin = false;
    bool m_bJoinCourse = false;
    qlonglong m_llCourseId = -1;        // -1: no course; 0 after a login until a join
    qlonglong m_llServerTime = -1;      // "timestamp" of the last successful join answer
    QString m_strCourseName;
    bool m_bSignStarted = false;        // no sign-in id before the first StartSign
    qlonglong m_llSignId = -1;
    QString m_whiteBoardUrl;            // whiteboard operation address from the login answer
    QString m_strAnnounce;
    TSOssInfo m_ossInfo;
    TSTeacher m_teacher;
    TSCoursePage m_coursePage;
    QList<TSUser*> m_userList;
    QList<TSPuzzle*> m_puzzleList;
    QList<TSEmoji*> m_emojiList;
    QList<TSExamination*> m_examinationList;
    QMap<QString, QString> m_chanelMap;  // channel name -> stream address
    bool m_bConnected = false;

signals:
    void notifyOSSUpdate(TSOssInfo* pInfo);
    void notifyLogin(TSTeacher* pTeacher);
    void notifyLiveId(qlonglong llLiveId);
    void notifyExamination();
    void SignalAnnounce(QString strContent);
    void signalUserLoginOff();
    void SignalInviteRefuse(qlonglong studentId);
    void signalbLoginSucess(bool bLogin);
    // A request waiting for the rejoin was given up, or its connection ended before its answer;
    // emitted on the GUI thread.
    void SignalRequestNotSent(quint64 requestId, QString strEvent);
    // The course could not be joined again after a reconnection: flags and lists are cleared.
    void SignalCourseLeft();

private:
    template <class T> friend class TsSingletonHolder;
    TSChatManger();
    ~TSChatManger() override;

    using MessagePtr = std::shared_ptr<sio::message>;
    using SocketPtr = std::shared_ptr<sio::socket>;
    using AckCallback = std::function<void(const sio::message::list&)>;
    using NoAnswerCallback = std::function<void()>;

    void Connect();
    // The client's "/teacher" socket; a new one (after the server ended the namespace) gets
    // the push handlers registered again.
    SocketPtr Socket();
    void RegisterPushHandlers(const SocketPtr& socket);
    void SetConnectionListeners();
    // Network thread: hands fn to the GUI thread.
    void PostToGui(std::function<void()> fn);
    // Sends event with an optional object argument (null: none). The acknowledgement callback
    // runs on the network thread.
    // Held back while the session is not ready (see below).
    quint64 Send(const char* event, const MessagePtr& argument, const AckCallback& ack);
    // Sends request id now; no answer is reported as for a request that could not go.
    void EmitRequest(quint64 id, const std::string& event, const MessagePtr& argument, const AckCallback& ack);
    void Emit(const std::string& event, const MessagePtr& argument, const AckCallback& ack,
              const NoAnswerCallback& noAnswer);
    // GUI thread: the request is reported as not sent.
    void ReportNotSent(quint64 id, const std::string& event, const std::string& why);
    // For requests whose answer has no effect: the code is only traced.
    quint64 SendCodeOnly(const char* event, const MessagePtr& argument);

    // "/teacher" connected (again): a teacher who was logged in logs in again and rejoins the
    // course before anything waiting goes out.
    bool IsSessionReady() const { return m_bSessionOpen.load() && m_openedSession.load() == m_readySession; }
    void OnNamespaceConnected(quint64 session);
    void RejoinCourse(quint64 session);
    void FinishRejoin(quint64 session, bool rejoined);
    // Not back in the course after a reconnection: as a refused join, and the lists and the
    // title go with it; the teacher is told why (the server's reason when it gave one).
    void LeaveCourse(const QString& strReason);
    // Gives up the waiting requests (all, or all but the logins, which need no course).
    void FailWaiting(bool keepLogins, const char* why);
    void FailExpiredWaiting();
    void ArmWaitTimer();

    void LogOff(const QString& strMessage);
    void StopCourseWatch();
    void ShowMessage(const QString& strMessage);
    void ShowNotice(const QString& strMessage);

    // Written by the connection listeners on the network thread, read on the GUI thread.
    std::atomic<bool> m_bSessionOpen{false};   // "/teacher" connected on the current connection
    std::atomic<quint64> m_openedSession{0};   // counts the "/teacher" connections

    // GUI thread: the rejoin after a reconnection and what waits for it.
    struct WaitingRequest {
        quint64 id;
        std::string event;
        MessagePtr argument;
        AckCallback ack;
        QDeadlineTimer deadline;
    };
    quint64 m_readySession = 0;  // the connection on which requests go straight out
    std::deque<WaitingRequest> m_waitingRequests;
    QString m_strLoginName;      // what the teacher's login used, for the login after a reconnection
    QString m_strLoginPassword;
    bool m_bReconnectNoticeShown = false;
    quint64 m_lastRequestId = 0;
    unsigned m_requestWaitMs = 20000;
    QTimer* m_pWaitTimer = nullptr;  // child of m_pGuiContext: fires at the oldest waiting deadline

    std::unique_ptr<sio::client> m_pClient;
    SocketPtr m_pSocket;  // the "/teacher" socket whose handlers are registered
    std::unique_ptr<QObject> m_pGuiContext;
    std::unique_ptr<TSCourseTimeCalculateThread> m_pCourseWatch;
    qlonglong m_llNamedCourseId = -1;  // the course m_strCourseName names
    QRandomGenerator m_random;
    // Records replaced by a refill or removed are freed one turn of the GUI event loop later,
    // in the batch they were retired with: the panels copy what they keep, and a queued signal
    // that carries one was posted before its batch's release, so it is delivered first.
    // Batches still waiting at teardown are freed there.
    template <class T> void Retire(QList<T*> records);
    void FreeRetired(quint64 batch);
    std::map<quint64, std::function<void()>> m_retired;  // batch -> frees its records
    quint64 m_lastRetiredBatch = 0;
};
