#pragma once
// The operation sender's HTTP transport: one POST at a time on its own thread ("wb-send"),
// carried by one curl handle that keeps its connection alive from request to request, with
// TCP_NODELAY so a small body never waits for the peer's delayed acknowledgement.
// Post() is called on the owner's (GUI) thread; postEnded arrives there through a queued
// connection, once per Post(), in order. The thread waits for work in curl's own poll, so one
// wake-up serves both a new request and a stop. The destructor stops the thread and joins it: a
// request in flight is abandoned at once, never waited out.
#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

struct TsPostResult {
    quint64 id = 0;
    int status = 0;            // HTTP status of the answer; 0 when none came
    QString reason;            // the status line's reason phrase
    QByteArray answer;         // the answer's body, cut at kMaxAnswerBytes
    int curlCode = 0;          // CURLE_OK when the exchange ended cleanly
    QString error;             // curl's reason when it did not
    bool transportFailed = false;  // no answer: refused, reset, time-out, host not found
};
Q_DECLARE_METATYPE(TsPostResult)

class TsPostTransport : public QObject {
    Q_OBJECT
public:
    // An answer is only logged; more than this of it is not kept.
    static constexpr int kMaxAnswerBytes = 64 * 1024;

    explicit TsPostTransport(QObject* parent = nullptr);
    ~TsPostTransport() override;

    // Queues one POST; returns the id its postEnded carries. transferTimeoutMs 0 waits for ever
    // (the connection attempt itself is always bounded).
    quint64 Post(const QByteArray& url, const QByteArray& body, int transferTimeoutMs);

signals:
    void postEnded(TsPostResult result);

private:
    struct Request {
        quint64 id;
        QByteArray url;
        QByteArray body;
        int transferTimeoutMs;
    };
    struct CurlHandles;

    void Run();
    TsPostResult Perform(const Request& request);
    bool IsStopping() const { return m_bStopping.load(); }

    std::unique_ptr<CurlHandles> m_curl;  // used by the sender thread only, woken from ours
    std::atomic<bool> m_bStopping{false};
    quint64 m_nLastId = 0;  // owner's thread
    std::mutex m_mutex;
    std::deque<Request> m_pending;  // protected by m_mutex
    std::thread m_thread;
};
