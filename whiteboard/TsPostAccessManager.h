#pragma once
// A QNetworkAccessManager that serves plain-http POSTs of a known body through TsPostReply:
// Qt's own HTTP stack writes the header and the body apart (the body reaches its HTTP thread
// from ours a moment later) on a socket without TCP_NODELAY, so every small POST waited for
// the peer's delayed acknowledgement, about 40 ms. Everything else (https, other verbs, proxies,
// redirects followed, time-outs, credentials, sequential bodies) goes to Qt's own path.
// Keeps the connections whose answers were read whole for the next POST to the same host.
// GUI thread (the thread the manager lives in).
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QString>

#include <vector>

class QTcpSocket;

class TsPostAccessManager : public QNetworkAccessManager {
    Q_OBJECT
public:
    explicit TsPostAccessManager(QObject* parent = nullptr);
    ~TsPostAccessManager() override;

    // A kept connection to host:port, or nullptr; the caller owns it.
    QTcpSocket* TakeIdleConnection(const QString& host, quint16 port);
    // Keeps a connection that may carry another request.
    void KeepIdleConnection(QTcpSocket* socket, const QString& host, quint16 port);
    int IdleConnectionCount() const { return static_cast<int>(m_idle.size()); }

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;

private:
    bool ServesItself(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) const;
    QByteArray RequestBytes(const QNetworkRequest& request, const QByteArray& body) const;
    void DropIdle(QTcpSocket* socket);

    struct Idle {
        QTcpSocket* socket;
        QString host;
        quint16 port;
        QElapsedTimer since;
    };
    std::vector<Idle> m_idle;
};
