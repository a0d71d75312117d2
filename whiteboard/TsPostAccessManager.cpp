/*
 * Sorts requests between two paths: those ServesItself accepts are turned into one block of bytes
 * and given to a TsPostReply, the rest go to the base class. A reply asks for a kept connection
 * when it starts and may hand its socket back after the answer. m_idle lists the kept sockets,
 * oldest first; one leaves it when taken, when found stale, when the peer sends or closes, or when
 * the list is full.
 */
#include "TsPostAccessManager.h"

#include "TsPostReply.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QTcpSocket>

namespace {

// Kept connections: a few are plenty for one request at a time; older ones may have been
// dropped silently on the way (a NAT or a proxy) and are not trusted.
constexpr size_t kMaxIdle = 4;
constexpr qint64 kMaxIdleMs = 30000;

// A line break inside a name or value would end the header there, and the rest would be read as a
// line of its own.
bool HasLineBreak(const QByteArray& text)
{
    return text.contains('\r') || text.contains('\n');
}

}  // namespace

TsPostAccessManager::TsPostAccessManager(QObject* parent) : QNetworkAccessManager(parent) {}

TsPostAccessManager::~TsPostAccessManager() = default;

bool TsPostAccessManager::ServesItself(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) const
{
    const QUrl url = request.url();
    // A sequential device cannot tell its size beforehand; a user name or password in the address
    // needs handling that RequestBytes does not have.
    if (op != PostOperation || !outgoingData || outgoingData->isSequential() || !url.isValid() ||
        url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0 || url.host().isEmpty() ||
        !url.userInfo().isEmpty())
        return false;
    if (proxyFactory() || (proxy().type() != QNetworkProxy::DefaultProxy && proxy().type() != QNetworkProxy::NoProxy))
        return false;
    // DefaultProxy means that the application-wide setting decides, so that is asked for this
    // address; a first entry of NoProxy means a direct connection.
    if (proxy().type() == QNetworkProxy::DefaultProxy) {
        const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
        if (!proxies.isEmpty() && proxies.first().type() != QNetworkProxy::NoProxy)
            return false;
    }
    if (redirectPolicy() != QNetworkRequest::ManualRedirectPolicy || isStrictTransportSecurityEnabled() ||
        transferTimeout() > 0 || request.transferTimeout() > 0)
        return false;
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    // Still honoured by Qt 5 when set, so a request that asks for it must go there.
    const QNetworkRequest::Attribute followRedirects = QNetworkRequest::FollowRedirectsAttribute;
    QT_WARNING_POP
    if (request.attribute(QNetworkRequest::RedirectPolicyAttribute).isValid() ||
        request.attribute(followRedirects).toBool() ||
        request.attribute(QNetworkRequest::SynchronousRequestAttribute).toBool() ||
        request.attribute(QNetworkRequest::Http2DirectAttribute).toBool())
        return false;
    // RequestBytes writes its own Content-Length, and a second one from the caller could
    // contradict it.
    if (request.header(QNetworkRequest::ContentLengthHeader).isValid())
        return false;
    for (const QByteArray& name : request.rawHeaderList())
        if (HasLineBreak(name) || HasLineBreak(request.rawHeader(name)))
            return false;
    return true;
}

QByteArray TsPostAccessManager::RequestBytes(const QNetworkRequest& request, const QByteArray& body) const
{
    const QUrl url = request.url();
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!target.startsWith('/'))
        target.prepend('/');
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // A colon in the host marks an IPv6 address, which needs brackets to stand apart from the
    // port: ::1 with port 8080 becomes [::1]:8080.
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1 && url.port() != 80)
        host += ':' + QByteArray::number(url.port());

    QByteArray out;
    out.reserve(512 + body.size());
    out += "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const QByteArray& name : request.rawHeaderList())
        out += name + ": " + request.rawHeader(name) + "\r\n";
    if (!request.hasRawHeader("Content-Type"))
        out += "Content-Type: application/x-www-form-urlencoded\r\n";
    // A Cookie header set by the caller takes the place of the jar's cookies, and a request may
    // switch the loading off by attribute.
    if (!request.hasRawHeader("Cookie") && cookieJar() &&
        request.attribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Automatic).toInt() ==
            QNetworkRequest::Automatic) {
        QByteArray cookies;
        for (const QNetworkCookie& cookie : cookieJar()->cookiesForUrl(url))
            cookies += (cookies.isEmpty() ? "" : "; ") + cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
        if (!cookies.isEmpty())
            out += "Cookie: " + cookies + "\r\n";
    }
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: Keep-Alive\r\n\r\n";
    out += body;
    return out;
}

QNetworkReply* TsPostAccessManager::createRequest(Operation op, const QNetworkRequest& request,
                                                  QIODevice* outgoingData)
{
    if (!ServesItself(op, request, outgoingData))
        return QNetworkAccessManager::createRequest(op, request, outgoingData);
    // The body is copied out of the device here, so the reply does not depend on the device
    // afterwards.
    return new TsPostReply(this, request, RequestBytes(request, outgoingData->readAll()));
}

QTcpSocket* TsPostAccessManager::TakeIdleConnection(const QString& host, quint16 port)
{
    for (size_t i = 0; i < m_idle.size(); ++i) {
        Idle& idle = m_idle[i];
        if (idle.port != port || idle.host != host)
            continue;
        QTcpSocket* socket = idle.socket;
        // Bytes waiting on an idle connection would be taken for the start of the next answer.
        if (idle.since.elapsed() > kMaxIdleMs || socket->state() != QAbstractSocket::ConnectedState ||
            socket->bytesAvailable() > 0) {
            DropIdle(socket);
            // DropIdle erased this entry and the next one moved into its place. At index 0 the
            // unsigned value wraps round and the loop's increment brings it back to 0.
            --i;
            continue;
        }
        // Without this, the first bytes of the new answer would still trigger DropIdle and abort
        // the connection in use.
        disconnect(socket, nullptr, this, nullptr);
        m_idle.erase(m_idle.begin() + static_cast<std::ptrdiff_t>(i));
        return socket;
    }
    return nullptr;
}

void TsPostAccessManager::KeepIdleConnection(QTcpSocket* socket, const QString& host, quint16 port)
{
    if (m_idle.size() >= kMaxIdle)
        DropIdle(m_idle.front().socket);
    // The socket was a child of the reply and would be deleted with it.
    socket->setParent(this);
    // Anything from an idle connection (its end, stray bytes) makes it unfit for another request.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { DropIdle(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] { DropIdle(socket); });
    Idle idle{socket, host, port, {}};
    idle.since.start();
    m_idle.push_back(idle);
}

void TsPostAccessManager::DropIdle(QTcpSocket* socket)
{
    for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
        if (it->socket != socket)
            continue;
        // The entry and the connections go before abort, so that signals from the abort cannot
        // come back here. Deletion waits for the event loop because the call may come from one of
        // the socket's own signals.
        m_idle.erase(it);
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
        return;
    }
}
