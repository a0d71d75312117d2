#pragma once
// Posts the whiteboard's operations to the operation address the classroom server gave at
// login: one request body at a time, strictly in the order they were queued, never retried.
// Answers are logged, never applied. GUI thread only.
//
// A request ends at its first data, at an error, at its end without data (an empty 200 or a
// 204) or when its transfer time-out passes; then the next body goes.
// A refused operation is lost, so the log keeps a warning at the first refusal of a run (and
// when the reason changes) and one line with the count when operations are taken again; an
// endpoint that is down for a lesson does not flood the log with one line per stroke.
#include <QObject>
#include <QString>
#include <QStringList>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

class TsSendTimer : public QObject {
    Q_OBJECT
public:
    explicit TsSendTimer(QObject* parent = nullptr);
    ~TsSendTimer() override;

    // The request body of one operation: "live_id" first, then the compact operation.
    static QString BuildBody(qlonglong liveId, const QString& compactOperation);

    void Enqueue(const QString& body);

    // Read at each post, so a change applies from the next operation on.
    void SetUrl(const QString& url) { m_strUrl = url; }
    const QString& Url() const { return m_strUrl; }

    // An endpoint that accepts and never answers must not hold back every later operation.
    // 0 waits for ever.
    void SetTransferTimeoutMs(int ms) { m_nTransferTimeoutMs = ms; }
    int TransferTimeoutMs() const { return m_nTransferTimeoutMs; }

    bool IsBusy() const { return m_bBusy; }
    int QueuedCount() const { return m_msgList.size(); }

private:
    void Post(const QString& body);
    void PostNext();
    void OnReadyRead(QNetworkReply* reply);
    void OnError(QNetworkReply* reply, int code);
    void OnFinished(QNetworkReply* reply);
    void OnTimeout();
    // Lets go of the reply in flight (aborting it when asked) and moves the queue on.
    void EndRequest(QNetworkReply* reply, bool abort);
    // What the endpoint made of the request in flight.
    void NoteAnswer(QNetworkReply* reply);
    void NoteRefused(const QString& reason);
    void NoteAccepted();

    QStringList m_msgList;
    QNetworkAccessManager* m_pManager;
    QString m_strUrl;
    QNetworkReply* m_pReply = nullptr;
    bool m_bBusy = false;
    QTimer* m_pTimeout;
    int m_nTransferTimeoutMs = 10000;
    // Operations refused since the last one taken, and the reason last warned of.
    int m_nRefusedInRow = 0;
    QString m_strLastRefusal;
};
