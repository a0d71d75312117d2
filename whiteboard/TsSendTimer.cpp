#include "TsSendTimer.h"

#include "TsPostAccessManager.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace {

QString StatusText(QNetworkReply* reply)
{
    return QStringLiteral("HTTP %1 %2")
        .arg(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())
        .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString())
        .trimmed();
}

}  // namespace

// Our own manager: through Qt's HTTP stack every small POST waited about 40 ms for the peer's
// delayed acknowledgement, which capped the board at some twenty operations a second.
TsSendTimer::TsSendTimer(QObject* parent)
    : QObject(parent), m_pManager(new TsPostAccessManager), m_pTimeout(new QTimer(this))
{
    m_pTimeout->setSingleShot(true);
    connect(m_pTimeout, &QTimer::timeout, this, &TsSendTimer::OnTimeout);
}

TsSendTimer::~TsSendTimer()
{
    // The reply in flight is a child of the manager and goes with it, unanswered.
    if (m_pReply)
        disconnect(m_pReply, nullptr, this, nullptr);
    m_pReply = nullptr;
    delete m_pManager;
}

QString TsSendTimer::BuildBody(qlonglong liveId, const QString& compactOperation)
{
    return QStringLiteral("{\"live_id\":%1,\"operation\":%2}").arg(liveId).arg(compactOperation);
}

void TsSendTimer::Enqueue(const QString& body)
{
    m_msgList.append(body);
    qDebug() << "msgList.size() = " << m_msgList.size();
    if (!m_bBusy)
        PostNext();
}

void TsSendTimer::PostNext()
{
    if (!m_msgList.isEmpty())
        Post(m_msgList.takeFirst());
}

void TsSendTimer::Post(const QString& body)
{
    m_bBusy = true;
    QNetworkRequest request(QUrl(m_strUrl, QUrl::TolerantMode));
    request.setRawHeader("User-Agent", "DaRerIredaz");
    // Qt's own choice for a POST, set here so that Qt does not warn at every post.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    qDebug().noquote() << "url::::::::::" << m_strUrl << "\n.>>>>\n" << body << "\n>>>>\n";
    QNetworkReply* reply = m_pManager->post(request, body.toUtf8());
    m_pReply = reply;
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { OnReadyRead(reply); });
    connect(reply, &QNetworkReply::errorOccurred, this,
            [this, reply](QNetworkReply::NetworkError code) { OnError(reply, code); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { OnFinished(reply); });
    if (m_nTransferTimeoutMs > 0)
        m_pTimeout->start(m_nTransferTimeoutMs);
    // A reply that ended inside post() has no signal left to give.
    if (reply->isFinished()) {
        QPointer<QNetworkReply> guard(reply);
        QTimer::singleShot(0, this, [this, guard] {
            if (guard)
                OnFinished(guard);
        });
    }
}

void TsSendTimer::OnReadyRead(QNetworkReply* reply)
{
    if (reply != m_pReply)
        return;
    qDebug() << "ready read.";
    const QByteArray data = reply->readAll();
    qDebug().noquote() << "POST:::reply::" << QString::fromUtf8(data);
    // The data may be an error page, whose error signal comes after it.
    NoteAnswer(reply);
    EndRequest(reply, false);
}

void TsSendTimer::OnError(QNetworkReply* reply, int code)
{
    qDebug().noquote() << "POST:::Error::[" << code << "]::" << QString::fromUtf8(reply->readAll());
    if (reply != m_pReply)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    NoteRefused(status > 0 ? StatusText(reply) : QStringLiteral("error %1: %2").arg(code).arg(reply->errorString()));
    EndRequest(reply, true);
}

void TsSendTimer::OnFinished(QNetworkReply* reply)
{
    if (reply != m_pReply)
        return;
    qDebug() << "POST:::finished without data::["
             << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() << "]";
    NoteAnswer(reply);
    EndRequest(reply, false);
}

void TsSendTimer::OnTimeout()
{
    if (!m_pReply)
        return;
    qDebug() << "POST:::Error::[time-out]::" << m_nTransferTimeoutMs << "ms without an answer";
    NoteRefused(QStringLiteral("no answer within %1 ms").arg(m_nTransferTimeoutMs));
    EndRequest(m_pReply, true);
}

void TsSendTimer::NoteAnswer(QNetworkReply* reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 200 && status < 300)
        NoteAccepted();
    else
        NoteRefused(StatusText(reply));
}

void TsSendTimer::NoteRefused(const QString& reason)
{
    ++m_nRefusedInRow;
    if (m_nRefusedInRow > 1 && reason == m_strLastRefusal)
        return;
    m_strLastRefusal = reason;
    qWarning().noquote() << "whiteboard operation not taken, it is lost::[" + m_strUrl + "]::" + reason;
}

void TsSendTimer::NoteAccepted()
{
    if (m_nRefusedInRow == 0)
        return;
    qWarning().noquote() << QStringLiteral("whiteboard operations taken again::[%1]::%2 lost before")
                                .arg(m_strUrl)
                                .arg(m_nRefusedInRow);
    m_nRefusedInRow = 0;
    m_strLastRefusal.clear();
}

void TsSendTimer::EndRequest(QNetworkReply* reply, bool abort)
{
    m_pTimeout->stop();
    m_pReply = nullptr;
    // An ended reply may still report an error; that only logs.
    disconnect(reply, &QNetworkReply::readyRead, this, nullptr);
    disconnect(reply, &QNetworkReply::finished, this, nullptr);
    if (abort)
        reply->abort();
    reply->deleteLater();
    m_bBusy = false;
    PostNext();
}
