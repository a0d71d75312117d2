#include "TsSendTimer.h"

#include "TsMessageBox.h"
#include "TsPostTransport.h"
#include "TsTime.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace {

// How often a request without an answer is looked at for the teacher's notice.
constexpr int kTroubleWatchMs = 250;

const QString kAwayNotice = QStringLiteral("学生端白板未能更新，正在重试");
const QString kRefusedNotice = QStringLiteral("学生端白板不接收绘制内容，请检查");
const QString kBackNotice = QStringLiteral("学生端白板已恢复更新");

QString StatusText(const TsPostResult& result)
{
    return QStringLiteral("HTTP %1 %2").arg(result.status).arg(result.reason).trimmed();
}

bool IsTaken(int status)
{
    return status >= 200 && status < 300;
}

// The endpoint is there but cannot take it now: a proxy in front of one that restarts, an
// overloaded one. The operation may still be taken later, so this is no answer.
bool IsNotTakenYet(int status)
{
    return (status >= 500 && status < 600) || status == 408 || status == 429;
}

}  // namespace

TsSendTimer::TsSendTimer(QObject* parent)
    : QObject(parent),
      m_pTransport(new TsPostTransport(this)),
      m_pRetry(new QTimer(this)),
      m_pTroubleWatch(new QTimer(this))
{
    connect(m_pTransport, &TsPostTransport::postEnded, this, &TsSendTimer::OnPostEnded, Qt::QueuedConnection);
    m_pRetry->setSingleShot(true);
    connect(m_pRetry, &QTimer::timeout, this, [this] {
        m_bBusy = false;
        PostNext();
    });
    m_pTroubleWatch->setInterval(kTroubleWatchMs);
    connect(m_pTroubleWatch, &QTimer::timeout, this, &TsSendTimer::CheckTrouble);
}

// The transport's thread is stopped and joined while this is whole; what was queued is abandoned.
TsSendTimer::~TsSendTimer()
{
    delete m_pTransport;
}

void TsSendTimer::SetUrl(const QString& url)
{
    m_strUrl = url;
    m_encodedUrl = QUrl(url, QUrl::TolerantMode).toEncoded();
}

QString TsSendTimer::BuildBody(qlonglong liveId, const QString& compactOperation)
{
    return QStringLiteral("{\"live_id\":%1,\"operation\":%2}").arg(liveId).arg(compactOperation);
}

void TsSendTimer::Enqueue(const QString& body)
{
    if (m_bResyncDue) {
        // A post is due (a retry or an answer) and will build the resync, which carries this.
        Supersede(body);
        return;
    }
    m_msgList.append(body);
    qDebug() << "msgList.size() = " << m_msgList.size();
    if (m_msgList.size() > m_nBacklogLimit)
        DropBacklog();
    if (!m_bBusy)
        PostNext();
}

void TsSendTimer::DropBacklog()
{
    if (m_nDropped == 0)
        qWarning().noquote() << QStringLiteral("whiteboard operations backlog over %1::[%2]::dropping it")
                                    .arg(QString::number(m_nBacklogLimit), m_strUrl);
    if (m_nReplyId != 0 && !m_bInFlightResync)
        m_bInFlightStale = true;
    if (!m_resyncSource) {
        while (m_msgList.size() > m_nBacklogLimit) {
            m_msgList.removeFirst();
            ++m_nDropped;
        }
        return;
    }
    // Everything queued is older than the board the resync will send; sent after it, a
    // "create" would go twice and a page switch take the students back.
    for (const QString& body : m_msgList)
        Supersede(body);
    m_msgList.clear();
    // An earlier resync not all sent is built afresh too.
    m_resync.clear();
    ++m_nResyncRound;
    // Built by the next post: at the end of the request out or of the retry pause, both from
    // the event loop, where the board is whole again.
    m_bResyncDue = true;
}

void TsSendTimer::Supersede(const QString& body)
{
    if (!m_resyncSource) {
        ++m_nDropped;
        return;
    }
    const QJsonObject operation =
        QJsonDocument::fromJson(body.toUtf8()).object().value(QStringLiteral("operation")).toObject();
    if (operation.value(QStringLiteral("cmd")).toString() == QLatin1String("destroy"))
        m_keptDestroys.append(body);
    else
        ++m_nDropped;
}

void TsSendTimer::BuildResync()
{
    m_bResyncDue = false;
    // Bodies queued since the drop are older than the board as it is now.
    for (const QString& body : m_msgList)
        Supersede(body);
    m_msgList.clear();
    m_resync = m_keptDestroys + (m_resyncSource ? m_resyncSource() : QStringList());
    ++m_nResyncRound;
    qDebug() << "resync of the board::" << m_resync.size() << "operations";
    if (m_resync.isEmpty())
        m_keptDestroys.clear();
}

void TsSendTimer::DropUnaddressed()
{
    const int count = m_msgList.size() + m_resync.size();
    if (count == 0 && !m_bResyncDue)
        return;
    qDebug().noquote() << "POST:::Error::[no address]::";
    if (count > 1 || m_bResyncDue)
        qWarning().noquote() << QStringLiteral("whiteboard operations dropped without an address::%1 queued%2")
                                    .arg(QString::number(count),
                                         m_bResyncDue ? QStringLiteral(", and the board's resync") : QString());
    // Before login: lost, as every operation posted without an address.
    NoteRefused(QStringLiteral("no operation address"), std::max(count, 1));
    m_msgList.clear();
    m_resync.clear();
    m_keptDestroys.clear();
    m_bResyncDue = false;
    ++m_nResyncRound;
}

void TsSendTimer::PostNext()
{
    if (m_bBusy)
        return;
    if (m_strUrl.isEmpty()) {
        DropUnaddressed();
        return;
    }
    if (m_bResyncDue)
        BuildResync();
    const bool resync = !m_resync.isEmpty();
    if (resync)
        Post(m_resync.first(), true);
    else if (!m_msgList.isEmpty())
        Post(m_msgList.takeFirst(), false);
}

void TsSendTimer::Post(const QString& body, bool resync)
{
    m_bBusy = true;
    m_strInFlight = body;
    m_bInFlightResync = resync;
    m_nInFlightResyncRound = m_nResyncRound;
    m_bInFlightStale = false;
    qDebug().noquote() << "url::::::::::" << m_strUrl << "\n.>>>>\n" << body << "\n>>>>\n";
    m_nReplyId = m_pTransport->Post(m_encodedUrl, body.toUtf8(), m_nTransferTimeoutMs);
    if (m_llTroubleSinceMs < 0)
        m_llTroubleSinceMs = GetTimeMs();
    if (!m_pTroubleWatch->isActive())
        m_pTroubleWatch->start();
}

void TsSendTimer::OnPostEnded(const TsPostResult& result)
{
    if (result.id != m_nReplyId)
        return;
    m_nReplyId = 0;
    if (result.status > 0) {
        if (!result.answer.isEmpty()) {
            qDebug() << "ready read.";
            qDebug().noquote() << "POST:::reply::" << QString::fromUtf8(result.answer);
        } else {
            qDebug() << "POST:::finished without data::[" << result.status << "]";
        }
    }
    if (result.curlCode != 0 || result.status >= 400)
        qDebug().noquote() << "POST:::Error::[" << (result.curlCode != 0 ? result.curlCode : result.status)
                           << "]::" << (result.curlCode != 0 ? result.error : StatusText(result));
    if (result.transportFailed)
        OnNotTakenYet(result.error);
    else if (IsNotTakenYet(result.status))
        OnNotTakenYet(StatusText(result));
    else
        OnAnswered(result);
}

void TsSendTimer::OnNotTakenYet(const QString& reason)
{
    ++m_nFailuresInRow;
    if (m_nFailuresInRow == 1)
        qWarning().noquote() << "whiteboard operation endpoint away, sending again::[" + m_strUrl + "]::" + reason;
    if (m_bInFlightResync) {
        // Stays at the head of the resync list, unless a drop since has cleared it.
    } else if (m_bInFlightStale) {
        Supersede(m_strInFlight);
    } else {
        m_msgList.prepend(m_strInFlight);
    }
    m_strInFlight.clear();
    Untell(kBackNotice);
    CheckTrouble();
    // Busy through the pause: Enqueue only queues until the retry posts.
    m_pRetry->start(m_nRetryPauseMs);
    m_nRetryPauseMs = std::min(m_nRetryPauseMs * 2, m_nMaxRetryPauseMs);
}

void TsSendTimer::OnAnswered(const TsPostResult& result)
{
    if (m_bInFlightResync && m_nInFlightResyncRound == m_nResyncRound && !m_resync.isEmpty()) {
        m_resync.removeFirst();
        if (m_resync.isEmpty()) {
            m_keptDestroys.clear();
            qDebug() << "resync of the board sent";
        }
    }
    if (result.status > 0) {
        if (m_nFailuresInRow > 0)
            qWarning().noquote() << QStringLiteral("whiteboard operation endpoint answers again::[%1]::after %2 failed")
                                        .arg(m_strUrl, QString::number(m_nFailuresInRow));
        m_nFailuresInRow = 0;
        m_nRetryPauseMs = m_nFirstRetryPauseMs;
        if (m_nDropped > 0) {
            qWarning().noquote() << QStringLiteral("whiteboard operations dropped while the endpoint was away::[%1]::"
                                                   "%2 dropped, the board is sent again")
                                        .arg(m_strUrl, QString::number(m_nDropped));
            m_nDropped = 0;
        }
        // Back for the students only once they have the board again; a refusal is not that.
        if (m_bToldTeacher && IsTaken(result.status) && !IsResyncPending()) {
            m_bToldTeacher = false;
            qWarning().noquote() << "whiteboard operation endpoint back::[" + m_strUrl + "]";
            Tell(kBackNotice);
        }
    }
    // A request that can never go (a malformed address) is no outage either. The watch stops
    // itself at its next look, not here: restarting it for every operation costs latency.
    m_llTroubleSinceMs = -1;

    if (IsTaken(result.status)) {
        NoteAccepted();
    } else if (result.status > 0) {
        NoteRefused(StatusText(result));
        TellTeacherOfRefusals();
    } else {
        NoteRefused(QStringLiteral("error %1: %2").arg(result.curlCode).arg(result.error));
    }
    m_strInFlight.clear();
    m_bBusy = false;
    PostNext();
}

void TsSendTimer::CheckTrouble()
{
    if (m_llTroubleSinceMs < 0) {
        m_pTroubleWatch->stop();
        return;
    }
    // Once per outage; again only if a refusal has taken its place since.
    if (m_strToldNotice == kAwayNotice || GetTimeMs() - m_llTroubleSinceMs < kTroubleNoticeMs)
        return;
    m_bToldTeacher = true;
    qWarning().noquote() << QStringLiteral("whiteboard operation endpoint away for %1 ms::[%2]::the teacher is told")
                                .arg(QString::number(GetTimeMs() - m_llTroubleSinceMs), m_strUrl);
    Tell(kAwayNotice);
}

// The sender's notices say what is so now: each takes the place of the one told before, so the
// teacher never reads "back" over an endpoint that is away, nor the other way round.
void TsSendTimer::Tell(const QString& notice)
{
    if (!m_strToldNotice.isEmpty() && m_strToldNotice != notice)
        TsMessageBox::closeNotice(m_strToldNotice);
    m_strToldNotice = notice;
    TsMessageBox::notice(nullptr, QStringLiteral("提示"), notice);
}

void TsSendTimer::Untell(const QString& notice)
{
    if (m_strToldNotice != notice)
        return;
    m_strToldNotice.clear();
    TsMessageBox::closeNotice(notice);
}

void TsSendTimer::NoteRefused(const QString& reason, int count)
{
    // An operation lost: the students' board is not up to date, whatever was last said.
    Untell(kBackNotice);
    const bool first = m_nRefusedInRow == 0;
    m_nRefusedInRow += count;
    if (!first && reason == m_strLastRefusal)
        return;
    m_strLastRefusal = reason;
    qWarning().noquote() << "whiteboard operation not taken, it is lost::[" + m_strUrl + "]::" + reason;
}

// Told once the endpoint has refused for kTroubleNoticeMs without taking one in between.
void TsSendTimer::TellTeacherOfRefusals()
{
    const qint64 now = GetTimeMs();
    if (m_llRefusedSinceMs < 0)
        m_llRefusedSinceMs = now;
    if (m_strToldNotice == kRefusedNotice || now - m_llRefusedSinceMs < kTroubleNoticeMs)
        return;
    qWarning().noquote() << QStringLiteral("whiteboard operations refused for %1 ms::[%2]::the teacher is told")
                                .arg(QString::number(now - m_llRefusedSinceMs), m_strUrl);
    Tell(kRefusedNotice);
}

void TsSendTimer::NoteAccepted()
{
    m_llRefusedSinceMs = -1;
    Untell(kRefusedNotice);
    if (m_nRefusedInRow == 0)
        return;
    qWarning().noquote() << QStringLiteral("whiteboard operations taken again::[%1]::%2 lost before")
                                .arg(m_strUrl, QString::number(m_nRefusedInRow));
    m_nRefusedInRow = 0;
    m_strLastRefusal.clear();
}
