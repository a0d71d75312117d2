/*
 * Sends a prepared request over a kept or new socket and reads the answer as it arrives.
 * OnConnected writes, OnSocketReadyRead adds to m_in, Parse moves m_stage through status, headers
 * and body, and Deliver tells the listeners. Complete and Fail just record the outcome and let go
 * of the socket, so parsing is over before a slot can run and abort or delete the reply.
 * Stage::Done means that nothing more is parsed; m_bEnded means that the end has been, or is
 * being, announced.
 */
#include "TsPostReply.h"

#include "TsPostAccessManager.h"

#include <QDebug>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <cctype>
#include <cstring>

namespace {

// A chunk-size line has a few hex digits and perhaps extensions; more is a broken peer.
constexpr int kMaxChunkLineBytes = 1024;

// Called for statuses from 400 up. Those without a case of their own fall to their class: 429
// gives UnknownContentError, 502 gives UnknownServerError.
QNetworkReply::NetworkError ErrorOfStatus(int status)
{
    switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default: return status < 500 ? QNetworkReply::UnknownContentError : QNetworkReply::UnknownServerError;
    }
}

QNetworkReply::NetworkError ErrorOfSocket(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError: return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError: return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError: return QNetworkReply::TimeoutError;
    default: return QNetworkReply::UnknownNetworkError;
    }
}

// The list is lowered but the token is not, so callers pass it in lower case. "Upgrade,
// Keep-Alive" contains "keep-alive".
bool HasToken(const QByteArray& list, const char* token)
{
    for (const QByteArray& part : list.split(','))
        if (part.trimmed().toLower() == token)
            return true;
    return false;
}

}  // namespace

TsPostReply::TsPostReply(TsPostAccessManager* manager, const QNetworkRequest& request, QByteArray requestBytes)
    : QNetworkReply(manager), m_pManager(manager), m_requestBytes(std::move(requestBytes))
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::PostOperation);
    QIODevice::open(QIODevice::ReadOnly);
    m_host = request.url().host();
    m_port = static_cast<quint16>(request.url().port(80));
    // Started from the event loop, as Qt's own replies are: no signal before the caller connects.
    QTimer::singleShot(0, this, [this] {
        // The caller may have aborted before the event loop got here, and then no socket is to be
        // opened.
        if (m_bEnded)
            return;
        if (QTcpSocket* kept = m_pManager ? m_pManager->TakeIdleConnection(m_host, m_port) : nullptr)
            UseSocket(kept, true);
        else
            UseSocket(new QTcpSocket(this), false);
    });
}

TsPostReply::~TsPostReply() = default;

void TsPostReply::UseSocket(QTcpSocket* socket, bool reused)
{
    m_pSocket = socket;
    m_bReused = reused;
    // A kept socket arrives as the manager's child; from here on it lives no longer than the reply
    // unless it is handed back.
    socket->setParent(this);
    connect(socket, &QTcpSocket::connected, this, &TsPostReply::OnConnected);
    connect(socket, &QTcpSocket::readyRead, this, &TsPostReply::OnSocketReadyRead);
    connect(socket, &QAbstractSocket::errorOccurred, this, &TsPostReply::OnSocketError);
    // A kept socket is connected already and will not signal it again, so the next step is called
    // directly.
    if (reused)
        OnConnected();
    else
        socket->connectToHost(m_host, m_port);
}

void TsPostReply::OnConnected()
{
    // The option needs the socket's engine, which exists only once connected; a kept
    // connection has it already.
    if (!m_bReused)
        m_pSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Parse does nothing in Stage::Connecting, so the stage must change before an answer can come.
    // m_requestBytes stays filled after the write, for a possible second sending.
    m_stage = Stage::Status;
    m_pSocket->write(m_requestBytes);
}

void TsPostReply::OnSocketReadyRead()
{
    const QByteArray bytes = m_pSocket->readAll();
    // Once a byte of the answer has come, the request is not sent again: the peer has evidently
    // begun to act on it.
    m_bAnswerStarted = m_bAnswerStarted || !bytes.isEmpty();
    m_in += bytes;
    // Parse may finish the answer and clear m_pSocket, so the socket is not touched after it.
    Parse();
    Deliver();
}

void TsPostReply::OnSocketError()
{
    // Both are read now because Parse may let go of the socket below.
    const QAbstractSocket::SocketError error = m_pSocket->error();
    const QString text = m_pSocket->errorString();
    // What arrived before the error still counts.
    if (m_pSocket->bytesAvailable() > 0) {
        m_in += m_pSocket->readAll();
        m_bAnswerStarted = true;
        Parse();
    }
    // An answer that Parse brought to its end, good or bad, counts for more than the socket's
    // error.
    if (m_stage == Stage::Done || m_bEnded) {
        Deliver();
        return;
    }
    // A peer may close a kept connection whenever it is idle, and that shows only once a request
    // is on it: without a byte of an answer the request goes once more, on a fresh connection
    // (as HTTP clients do), rather than losing a teacher's operation.
    if (m_bReused && !m_bAnswerStarted) {
        qDebug().noquote() << "kept connection closed by the peer, sending again::[" + url().toString() + "]::" + text;
        ReleaseSocket(false);
        // Back to the start. No answer byte came, so no parsing state needs a reset, and UseSocket
        // clears m_bReused, so a second failure is final.
        m_stage = Stage::Connecting;
        UseSocket(new QTcpSocket(this), false);
        return;
    }
    // A close is the regular end of a body without a stated length. In any other stage or framing
    // the answer was cut short, and that is an error.
    if (error == QAbstractSocket::RemoteHostClosedError && m_stage == Stage::Body && m_framing == Framing::UntilClose)
        Complete();
    else
        Fail(ErrorOfSocket(error), text);
    Deliver();
}

// Returns false both when the line is still incomplete and when it is too long; in the second case
// Fail has already set Stage::Done. Callers simply return either way.
bool TsPostReply::TakeLine(QByteArray* line, bool head)
{
    const int nl = m_in.indexOf('\n');
    // Head lines draw on one shared allowance, which interim answers and trailers use up too,
    // while each chunk line has its own. With 1024 bytes allowed, a line of 1024 bytes including
    // its line feed passes and one of 1025 fails, even before its line feed arrives.
    const int budget = head ? kMaxHeadBytes - m_headBytes : kMaxChunkLineBytes;
    if (nl < 0 || nl + 1 > budget) {
        if (nl >= 0 || m_in.size() > budget)
            Fail(ProtocolFailure, QStringLiteral("answer head or chunk line too long from %1").arg(url().toString()));
        return false;
    }
    *line = m_in.left(nl);
    m_in.remove(0, nl + 1);
    if (head)
        m_headBytes += nl + 1;
    // Lines ended by a bare line feed are accepted as well.
    if (line->endsWith('\r'))
        line->chop(1);
    return true;
}

void TsPostReply::Parse()
{
    QByteArray line;
    // Runs until the bytes run out or the answer ends. What is left stays in m_in and m_stage
    // keeps the place, so an answer may be split between reads at any byte.
    while (m_stage != Stage::Done && m_stage != Stage::Connecting) {
        switch (m_stage) {
        case Stage::Status:
            if (!TakeLine(&line, true))
                return;
            if (line.isEmpty())
                continue;  // tolerated before the status line
            if (!ParseStatus(line))
                return;
            m_stage = Stage::Headers;
            break;
        case Stage::Headers:
            if (!TakeLine(&line, true))
                return;
            if (!line.isEmpty() && (line[0] == ' ' || line[0] == '\t')) {
                // An old-style continuation of the header before it.
                if (m_header.isEmpty()) {
                    Fail(ProtocolFailure, QStringLiteral("bad answer header from %1").arg(url().toString()));
                    return;
                }
                // "X: a" followed by " b" becomes "X: a b".
                m_header += ' ' + line.trimmed();
                break;
            }
            // A header is taken once the next line shows that it does not go on.
            if (!m_header.isEmpty() && !ParseHeader(m_header))
                return;
            // The blank line that ends the head is stored here too, which leaves m_header empty
            // for the head that follows an interim answer.
            m_header = line;
            if (!line.isEmpty())
                break;
            if (m_status < 200) {
                // An interim answer: the real one follows on the same connection.
                if (m_status == 101) {
                    Fail(ProtocolFailure, QStringLiteral("unexpected protocol switch from %1").arg(url().toString()));
                    return;
                }
                m_stage = Stage::Status;
                // Framing given by the interim answer must not apply to the real one.
                m_contentLength = -1;
                m_bChunked = m_bOtherCoding = false;
            } else {
                StartBody();
            }
            break;
        case Stage::Body:
        case Stage::ChunkData: {
            if (m_in.isEmpty())
                return;
            const bool bounded = m_framing != Framing::UntilClose;
            // A bounded body takes no more than its own bytes: with 10 remaining and 14 in m_in, 4
            // stay behind. After a chunk they begin its closing line; after a whole body they keep
            // the connection from being used again.
            const int take = bounded ? static_cast<int>(qMin<qint64>(m_remaining, m_in.size())) : m_in.size();
            AppendBody(m_in.left(take));
            m_in.remove(0, take);
            if (bounded) {
                m_remaining -= take;
                if (m_remaining == 0) {
                    if (m_stage == Stage::ChunkData)
                        m_stage = Stage::ChunkEnd;
                    else
                        Complete();
                }
            }
            break;
        }
        case Stage::ChunkSize: {
            if (!TakeLine(&line, false))
                return;
            // Extensions after the semicolon are ignored: "1A;x=1" gives 1A, which is 26 bytes.
            const QByteArray digits = line.left(line.indexOf(';') < 0 ? line.size() : line.indexOf(';')).trimmed();
            // Fifteen hex digits fit a qint64. The digits are checked one by one because
            // toLongLong would also accept a sign or a 0x prefix.
            bool ok = !digits.isEmpty() && digits.size() <= 15;
            for (char c : digits)
                ok = ok && std::isxdigit(static_cast<unsigned char>(c));
            const qint64 size = ok ? digits.toLongLong(&ok, 16) : -1;
            if (!ok || size < 0) {
                Fail(ProtocolFailure, QStringLiteral("bad chunk size from %1").arg(url().toString()));
                return;
            }
            m_remaining = size;
            // A chunk of size 0 is the last one, and trailers or the final blank line follow it.
            m_stage = size == 0 ? Stage::Trailers : Stage::ChunkData;
            break;
        }
        case Stage::ChunkEnd:
            if (!TakeLine(&line, false))
                return;
            // The data of a chunk is followed by a line break, which reads as an empty line;
            // anything else means that the stated size was wrong.
            if (!line.isEmpty()) {
                Fail(ProtocolFailure, QStringLiteral("bad chunk end from %1").arg(url().toString()));
                return;
            }
            m_stage = Stage::ChunkSize;
            break;
        case Stage::Trailers:
            if (!TakeLine(&line, true))
                return;
            // Trailer lines are read past and not stored; the blank line ends the answer.
            if (line.isEmpty())
                Complete();
            break;
        case Stage::Connecting:
        case Stage::Done:
            return;
        }
    }
}

bool TsPostReply::ParseStatus(const QByteArray& line)
{
    // "HTTP/1.1 200 OK"
    bool ok = line.size() >= 12 && line.startsWith("HTTP/1.") && line[8] == ' ' &&
              (line.size() == 12 || line[12] == ' ');
    // The status is the three characters from index 9. Something like "+20" converts to a number
    // but falls below 100 and is refused.
    const int status = ok ? line.mid(9, 3).toInt(&ok) : 0;
    if (!ok || status < 100 || status > 999) {
        Fail(ProtocolFailure, QStringLiteral("no HTTP answer from %1").arg(url().toString()));
        return false;
    }
    m_status = status;
    m_bKeepAlive = line[7] != '0';  // HTTP/1.0 closes unless it says otherwise
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    // A line of just 12 characters has no reason phrase, and mid then gives an empty one.
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(line.mid(13)));
    return true;
}

bool TsPostReply::ParseHeader(const QByteArray& line)
{
    const int colon = line.indexOf(':');
    const QByteArray name = colon > 0 ? line.left(colon) : QByteArray();
    // A missing colon, or one in first place, leaves the name empty. The empty test comes first
    // and so also protects line[0].
    if (name.isEmpty() || line[0] == ' ' || line[0] == '\t' || name.contains(' ') || name.contains('\t')) {
        Fail(ProtocolFailure, QStringLiteral("bad answer header from %1").arg(url().toString()));
        return false;
    }
    const QByteArray value = line.mid(colon + 1).trimmed();
    const QByteArray lower = name.toLower();
    // Headers of an interim answer are not shown to the caller, but they are still checked below.
    if (m_status >= 200) {
        // Repeated headers are joined by a comma, except cookies: their expiry dates contain
        // commas, so they are joined by a line feed, at which StartBody splits them again.
        if (hasRawHeader(name))
            setRawHeader(name, rawHeader(name) + (lower == "set-cookie" ? "\n" : ", ") + value);
        else
            setRawHeader(name, value);
    }
    if (lower == "content-length") {
        bool ok = !value.isEmpty() && value.size() <= 15;
        for (char c : value)
            ok = ok && c >= '0' && c <= '9';
        const qint64 length = ok ? value.toLongLong() : -1;
        // The same length given twice is harmless, but two different ones leave the end of the
        // body unknown.
        if (!ok || (m_contentLength >= 0 && m_contentLength != length)) {
            Fail(ProtocolFailure, QStringLiteral("bad Content-Length from %1").arg(url().toString()));
            return false;
        }
        m_contentLength = length;
    } else if (lower == "transfer-encoding") {
        const QList<QByteArray> codings = value.split(',');
        // The last coding decides the framing: "gzip, chunked" is read in chunks, while "gzip"
        // alone runs until the connection closes.
        m_bChunked = codings.last().trimmed().toLower() == "chunked";
        m_bOtherCoding = !m_bChunked;
    } else if (lower == "connection") {
        // When both tokens are given, close wins.
        if (HasToken(value, "close"))
            m_bKeepAlive = false;
        else if (HasToken(value, "keep-alive"))
            m_bKeepAlive = true;
    }
    return true;
}

void TsPostReply::StartBody()
{
    m_bMetaPending = true;
    const QNetworkRequest req = request();
    if (m_pManager && m_pManager->cookieJar() &&
        req.attribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Automatic).toInt() ==
            QNetworkRequest::Automatic) {
        // Stored before any signal goes out, so a request made from a slot already carries the new
        // cookies.
        QList<QNetworkCookie> cookies;
        for (const QByteArray& line : rawHeader("Set-Cookie").split('\n'))
            if (!line.isEmpty())
                cookies += QNetworkCookie::parseCookies(line);
        if (!cookies.isEmpty())
            m_pManager->cookieJar()->setCookiesFromUrl(cookies, url());
    }
    // The redirect is reported and not followed; the target may be relative to the request's
    // address.
    if (m_status >= 300 && m_status < 400 && hasRawHeader("Location"))
        setAttribute(QNetworkRequest::RedirectionTargetAttribute,
                     QUrl::fromEncoded(rawHeader("Location"), QUrl::TolerantMode));

    // These two statuses have no body, whatever their headers say, so waiting for one would hang.
    if (m_status == 204 || m_status == 304) {
        m_framing = Framing::None;
        Complete();
    } else if (m_bChunked) {
        // Both framings given: the chunks count, but such a peer is not trusted with another.
        if (m_contentLength >= 0)
            m_bKeepAlive = false;
        m_framing = Framing::Chunked;
        m_stage = Stage::ChunkSize;
    } else if (m_bOtherCoding || m_contentLength < 0) {
        // Only the end of the connection ends this body.
        m_framing = Framing::UntilClose;
        m_bKeepAlive = false;
        m_stage = Stage::Body;
    } else {
        m_framing = Framing::Length;
        m_remaining = m_contentLength;
        m_stage = Stage::Body;
        // No further byte will come to bring Parse to the end of an empty body, so it ends here.
        if (m_remaining == 0)
            Complete();
    }
}

void TsPostReply::AppendBody(const QByteArray& bytes)
{
    m_body += bytes;
    // m_received counts the whole body for the progress signal, while m_body shrinks as the caller
    // reads.
    m_received += bytes.size();
    m_bDataPending = true;
}

// Bytes left over in m_in or in the socket belong to no request and would corrupt the next answer,
// so they rule out keeping the connection.
void TsPostReply::Complete()
{
    m_stage = Stage::Done;
    m_bCompletePending = true;
    // Free for the next request before anyone hears of this answer.
    // An early answer may come while the request is still going out: that connection ends.
    const bool reusable = m_bKeepAlive && m_framing != Framing::UntilClose && m_in.isEmpty() && m_pSocket &&
                          m_pSocket->bytesAvailable() == 0 && m_pSocket->bytesToWrite() == 0;
    ReleaseSocket(reusable);
}

// Emits nothing: the caller of Parse goes on to Deliver, which reports the error. Body bytes
// received before the failure stay readable.
void TsPostReply::Fail(NetworkError code, const QString& text)
{
    m_stage = Stage::Done;
    m_failCode = code;
    m_failText = text;
    ReleaseSocket(false);
}

void TsPostReply::Deliver()
{
    // A slot may abort this reply: check after every signal.
    QPointer<TsPostReply> self(this);
    if (m_bMetaPending && !m_bEnded) {
        // Each flag is cleared before its signal, so a nested call cannot announce the same thing
        // twice.
        m_bMetaPending = false;
        emit metaDataChanged();
        if (!self)
            return;
    }
    if (m_bDataPending && !m_bEnded) {
        m_bDataPending = false;
        // Without a Content-Length the total is -1, which is how Qt marks an unknown size.
        emit downloadProgress(m_received, m_contentLength);
        if (!self || m_bEnded)
            return;
        emit readyRead();
        if (!self)
            return;
    }
    if (m_bEnded || (m_failCode == NoError && !m_bCompletePending))
        return;
    // Set before the error signals: an abort from one of their slots then returns at once, and
    // finished is not emitted twice.
    m_bEnded = true;
    if (m_failCode != NoError) {
        EmitError(m_failCode, m_failText);
    } else if (m_status >= 400) {
        EmitError(ErrorOfStatus(m_status), QStringLiteral("Error transferring %1 - server replied: %2")
                                               .arg(url().toString(),
                                                    attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
    }
    if (!self)
        return;
    // Slots connected to finished must already find isFinished true.
    setFinished(true);
    emit finished();
}

// While Qt still declares the older error signal both are emitted, so slots connected to either
// one hear of the failure.
void TsPostReply::EmitError(NetworkError code, const QString& text)
{
    setError(code, text);
    emit errorOccurred(code);
#if QT_DEPRECATED_SINCE(5, 15)
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    emit error(code);
    QT_WARNING_POP
#endif
}

void TsPostReply::abort()
{
    if (m_bEnded)
        return;
    m_bEnded = true;
    m_stage = Stage::Done;
    // The answer may be half read, so its connection cannot serve another request.
    ReleaseSocket(false);
    QPointer<TsPostReply> self(this);
    EmitError(OperationCanceledError, QStringLiteral("Operation canceled"));
    if (!self)
        return;
    setFinished(true);
    emit finished();
    // Closed last, so slots of finished can still read what had arrived.
    if (self)
        QNetworkReply::close();
}

void TsPostReply::ReleaseSocket(bool reusable)
{
    QTcpSocket* socket = m_pSocket;
    if (!socket)
        return;
    // The pointer and the signal connections go first, so nothing the socket emits during abort
    // can re-enter this reply. A second call finds null and does nothing.
    m_pSocket = nullptr;
    disconnect(socket, nullptr, this, nullptr);
    if (reusable && m_pManager && socket->state() == QAbstractSocket::ConnectedState) {
        m_pManager->KeepIdleConnection(socket, m_host, m_port);
        return;
    }
    // Possibly inside one of its own signals: deleted from the event loop.
    socket->abort();
    socket->deleteLater();
}

qint64 TsPostReply::bytesAvailable() const
{
    // The base class counts what QIODevice has buffered; m_body holds what readData has not yet
    // handed over.
    return QNetworkReply::bytesAvailable() + m_body.size();
}

qint64 TsPostReply::readData(char* data, qint64 maxSize)
{
    const qint64 n = qMin<qint64>(maxSize, m_body.size());
    // 0 means that more may still come, -1 that the answer has ended and everything was read.
    if (n == 0)
        return m_stage == Stage::Done && m_bEnded ? -1 : 0;
    std::memcpy(data, m_body.constData(), static_cast<size_t>(n));
    m_body.remove(0, static_cast<int>(n));
    return n;
}
