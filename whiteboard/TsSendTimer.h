#pragma once
// Posts the whiteboard's operations to the operation address the classroom server gave at
// login: one request body at a time, strictly in the order they were queued. Answers are
// logged, never applied. GUI thread only; the requests themselves go out on the transport's
// thread (TsPostTransport), whose end comes back here queued.
//
// An operation the endpoint answered is never sent again; one refused with an HTTP error status,
// or posted while the address is empty (before login), is lost, with a warning at the first
// refusal of a run and a count when operations are taken again. Refusals that go on for
// kTroubleNoticeMs are told to the teacher once, without a modal box, until one is taken.
// A request that fails on the way (refused, reset, time-out), or is answered that the endpoint
// cannot take it now (5xx, 408, 429: a proxy in front of an endpoint that restarts), stays at the
// head of the queue and goes again after a pause that grows up to a few seconds, so nothing is
// lost while the endpoint restarts. The queue is bounded by count. Past the bound the board is
// brought back in step instead: what is queued is dropped (a "destroy" excepted: its document is
// gone from the board), and so is every operation made until the next post, which sends the
// resync source's bodies first (each open view's "create", then a "switch" and a "draw" per
// sprite for every drawn page as it stands), then what was made after them. When the endpoint
// has failed or not answered for kTroubleNoticeMs the teacher is told once, without a modal box,
// and told again once it has taken an operation and the board has gone out again. At most one of
// these notices is up, and it says what is so now: "back" goes at the next failure or refusal.
// Without an address nothing can go: what is queued is dropped at once, with its count.
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QTimer;
class TsPostTransport;
struct TsPostResult;

class TsSendTimer : public QObject {
    Q_OBJECT
public:
    // About a hundred seconds of continuous drawing (pen chunks every 100 ms).
    static constexpr int kDefaultBacklogLimit = 1000;
    static constexpr int kTroubleNoticeMs = 5000;

    explicit TsSendTimer(QObject* parent = nullptr);
    ~TsSendTimer() override;

    // The request body of one operation: "live_id" first, then the compact operation.
    static QString BuildBody(qlonglong liveId, const QString& compactOperation);

    void Enqueue(const QString& body);

    // Read at each post (a retry too), so a change applies from the next post on.
    void SetUrl(const QString& url);
    const QString& Url() const { return m_strUrl; }

    // An endpoint that accepts and never answers must not hold the board for ever: past this
    // the request counts as failed on the way and goes again. 0 waits for ever.
    void SetTransferTimeoutMs(int ms) { m_nTransferTimeoutMs = ms; }
    int TransferTimeoutMs() const { return m_nTransferTimeoutMs; }
    // The pause before the first retry of a run, doubled up to maxMs.
    void SetRetryPauses(int firstMs, int maxMs)
    {
        m_nFirstRetryPauseMs = firstMs;
        m_nMaxRetryPauseMs = maxMs;
        m_nRetryPauseMs = firstMs;
    }
    void SetBacklogLimit(int count) { m_nBacklogLimit = count; }
    // Bodies that bring the endpoint's board back in step after operations were dropped: the
    // board as it stands. Called from the event loop at a post, never from within Enqueue.
    // Without one, the bound drops the oldest bodies only.
    void SetResyncSource(std::function<QStringList()> source) { m_resyncSource = std::move(source); }

    bool IsBusy() const { return m_bBusy; }
    int QueuedCount() const { return m_msgList.size(); }
    // Requests failed on the way, or answered "not now", since the endpoint last answered.
    int FailuresInRow() const { return m_nFailuresInRow; }

private:
    void PostNext();
    void Post(const QString& body, bool resync);
    void OnPostEnded(const TsPostResult& result);
    // No answer, or one that says "not now": the operation goes again after a pause.
    void OnNotTakenYet(const QString& reason);
    void OnAnswered(const TsPostResult& result);
    void DropBacklog();
    // A body the coming resync carries the effect of: dropped, a "destroy" kept for it.
    void Supersede(const QString& body);
    void BuildResync();
    void DropUnaddressed();
    bool IsResyncPending() const { return m_bResyncDue || !m_resync.isEmpty(); }
    void CheckTrouble();
    void NoteRefused(const QString& reason, int count = 1);
    void TellTeacherOfRefusals();
    void NoteAccepted();
    void Tell(const QString& notice);
    void Untell(const QString& notice);

    QStringList m_msgList;
    TsPostTransport* m_pTransport;
    QString m_strUrl;
    QByteArray m_encodedUrl;  // m_strUrl as it goes on the wire, made once per address
    // The request in flight: its transport id (0 when none), its body and what it is.
    quint64 m_nReplyId = 0;
    QString m_strInFlight;
    bool m_bInFlightResync = false;
    int m_nInFlightResyncRound = 0;
    // Older than operations dropped since it went: not put back if it fails.
    bool m_bInFlightStale = false;
    // From posting a body until its request ends, through the pauses before its retries.
    bool m_bBusy = false;
    int m_nTransferTimeoutMs = 10000;

    QTimer* m_pRetry;
    int m_nFirstRetryPauseMs = 250;
    int m_nMaxRetryPauseMs = 4000;
    int m_nRetryPauseMs = 250;
    int m_nFailuresInRow = 0;

    int m_nBacklogLimit = kDefaultBacklogLimit;
    int m_nDropped = 0;  // since the endpoint last answered after a drop
    // Built at the next post; until then nothing is queued, the resync carries it.
    bool m_bResyncDue = false;
    QStringList m_resync;  // posted before the queue while not empty
    // The "destroy"s of dropped bodies, sent first in every resync until one has gone.
    QStringList m_keptDestroys;
    int m_nResyncRound = 0;
    std::function<QStringList()> m_resyncSource;

    // GetTimeMs of the first post not answered yet; -1 while every post was answered.
    qint64 m_llTroubleSinceMs = -1;
    // Told of an outage: "back" is owed once the board goes out again.
    bool m_bToldTeacher = false;
    // The notice the sender last put on screen and has not closed; empty when none.
    QString m_strToldNotice;
    QTimer* m_pTroubleWatch;

    // Operations refused since the last one taken, and the reason last warned of.
    int m_nRefusedInRow = 0;
    QString m_strLastRefusal;
    // GetTimeMs of the first answer refusing since one was taken; -1 when none.
    qint64 m_llRefusedSinceMs = -1;
};
