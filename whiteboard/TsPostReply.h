#pragma once
// One plain-http POST over a QTcpSocket of our own, for TsPostAccessManager: header and body go
// out in one write on a socket with TCP_NODELAY, so a small body never waits for the peer's
// delayed acknowledgement of the header. Reads the status, the headers and a body framed by
// Content-Length, chunked coding or the end of the connection; a connection whose answer was
// read whole and that the peer keeps alive goes back to the manager for the next request; a
// request that a kept connection fails before any answer goes once more on a fresh connection.
// Signals as Qt's own replies give them: metaDataChanged, readyRead per body data, then
// errorOccurred for an error status or a failure, then finished. GUI thread (the manager's).
#include <QByteArray>
#include <QNetworkReply>
#include <QPointer>

class QTcpSocket;
class TsPostAccessManager;

class TsPostReply : public QNetworkReply {
    Q_OBJECT
public:
    TsPostReply(TsPostAccessManager* manager, const QNetworkRequest& request, QByteArray requestBytes);
    ~TsPostReply() override;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

    // An answer head longer than this is taken for a hostile or broken peer.
    static constexpr int kMaxHeadBytes = 64 * 1024;

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    enum class Stage { Connecting, Status, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, Done };
    enum class Framing { None, Length, Chunked, UntilClose };

    void UseSocket(QTcpSocket* socket, bool reused);
    void OnConnected();
    void OnSocketReadyRead();
    void OnSocketError();
    // Parses what has arrived without giving any signal; Deliver() gives them afterwards, once
    // the socket is back with the manager or closed.
    void Parse();
    // A line of the head (bounded all together) or a chunk line (bounded alone); fails the
    // reply when the bound is passed.
    bool TakeLine(QByteArray* line, bool head);
    bool ParseStatus(const QByteArray& line);
    bool ParseHeader(const QByteArray& line);
    void StartBody();
    void AppendBody(const QByteArray& bytes);
    void Complete();
    void Fail(NetworkError code, const QString& text);
    void Deliver();
    void EmitError(NetworkError code, const QString& text);
    // Gives up the socket: back to the manager when it may carry another request, else closed.
    void ReleaseSocket(bool reusable);

    QPointer<TsPostAccessManager> m_pManager;
    QByteArray m_requestBytes;
    QString m_host;
    quint16 m_port = 80;
    QTcpSocket* m_pSocket = nullptr;
    bool m_bReused = false;
    bool m_bAnswerStarted = false;  // a byte of the answer came: never sent again
    Stage m_stage = Stage::Connecting;
    Framing m_framing = Framing::None;
    QByteArray m_in;        // received, not parsed yet
    QByteArray m_body;      // body data not read by the user yet
    QByteArray m_header;    // the last header line, until the next shows it is whole
    int m_headBytes = 0;
    int m_status = 0;
    bool m_bKeepAlive = true;
    bool m_bChunked = false;
    bool m_bOtherCoding = false;
    // Signals owed by the last Parse(); m_bEnded once finished is given (or about to be).
    bool m_bMetaPending = false;
    bool m_bDataPending = false;
    bool m_bCompletePending = false;
    bool m_bEnded = false;
    NetworkError m_failCode = NoError;
    QString m_failText;
    qint64 m_remaining = -1;  // of the body or the current chunk
    qint64 m_received = 0;
    qint64 m_contentLength = -1;
};
