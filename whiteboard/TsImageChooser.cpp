/*
 * Shows a list of document addresses to choose from, and downloads a document from a web address
 * into the folder downloadedDoc under the module folder. Download checks the address and starts
 * the request, OnReadyRead streams the body into a temporary file, and OnDownloadReply checks the
 * whole and moves it into place. Failures on the way go through FailDownload, which prepares a
 * notice for the user and reports an empty path. One download runs at a time; EndDownload clears
 * the reply, the file and the timer that the steps share.
 */
#include "TsImageChooser.h"

#include "TSCommon.h"

#include <QDebug>
#include <QDir>
#include <QHBoxLayout>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

TsImageChooser::TsImageChooser(QWidget* parent) : QDialog(parent)
{
    BuildForm();
    Connect();
}

TsImageChooser::~TsImageChooser()
{
    // The download ends first, while the timer and the reply still exist. The network manager was
    // created without a parent, so it has to be deleted by hand, and it takes a reply still
    // waiting for deletion with it.
    EndDownload();
    delete m_network;
}

void TsImageChooser::BuildForm()
{
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("addressList"));
    m_openButton = new QPushButton(QStringLiteral("打开"), this);
    m_openButton->setObjectName(QStringLiteral("openButton"));
    m_cancelButton = new QPushButton(QStringLiteral("取消"), this);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_openButton);
    buttons->addWidget(m_cancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_list, 1);
    layout->addLayout(buttons);
    m_network = new QNetworkAccessManager;
    m_idleTimer = new QTimer(this);
    // Single shot: it measures one stretch of silence and is restarted whenever data arrives.
    m_idleTimer->setSingleShot(true);
}

void TsImageChooser::Connect()
{
    connect(m_list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) { ChooseRow(m_list->row(item)); });
    connect(m_openButton, &QPushButton::clicked, this, [this] {
        // With no row selected, currentRow() is -1, and the open button then acts like cancel.
        if (m_list->currentRow() >= 0)
            ChooseRow(m_list->currentRow());
        else
            Cancel();
    });
    connect(m_cancelButton, &QPushButton::clicked, this, &TsImageChooser::Cancel);
    connect(m_idleTimer, &QTimer::timeout, this, [this] { FailDownload(Failure::Unreachable, QStringLiteral("no data in time")); });
}

void TsImageChooser::AddAddress(const QString& url)
{
    // The oldest go first: a long lesson must not grow the list without end.
    while (m_list->count() >= kMaxAddresses)
        delete m_list->takeItem(0);
    m_list->addItem(url);
}

// The row must exist, as item() gives null for any other; both callers pass a row taken from the
// list itself. The choice is stored before accept(), so that whoever reacts to the closing dialog
// finds it.
void TsImageChooser::ChooseRow(int row)
{
    m_strChosen = m_list->item(row)->text();
    accept();
}

void TsImageChooser::Cancel()
{
    m_strChosen.clear();
    reject();
}

void TsImageChooser::SetDownloadLimits(qint64 maxBytes, int idleTimeoutMs)
{
    m_maxBytes = maxBytes;
    m_idleTimeoutMs = idleTimeoutMs;
}

QString TsImageChooser::FileNameOf(const QUrl& url)
{
    const QString path = url.path(QUrl::FullyEncoded);
    // The last segment is cut from the still encoded path and decoded afterwards, so an encoded
    // slash cannot pass for a separator. "/docs/a%20b.pdf" gives "a b.pdf", while "/docs/..%2Fx"
    // decodes to "../x" and is turned down for its slash. A path ending in a slash gives an empty
    // name.
    const QString segment = QUrl::fromPercentEncoding(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toUtf8());
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..") ||
        segment.contains(QLatin1Char('/')) || segment.contains(QLatin1Char('\\')))
        return QString();
    for (const QChar c : segment) {
        if (c.category() == QChar::Other_Control)
            return QString();
    }
    return segment;
}

void TsImageChooser::Download(const QString& address)
{
    // A download still running is dropped without a signal. The address is stored before the
    // checks because FailDownload names it in the notice and the log.
    EndDownload();
    m_strAddress = address;
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // Only the web: a pushed file: address would send the teacher's own files to the cloud.
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty()) {
        FailDownload(Failure::BadAddress, QStringLiteral("not a web address"));
        return;
    }
    const QString name = FileNameOf(url);
    if (name.isEmpty()) {
        FailDownload(Failure::BadAddress, QStringLiteral("no file name in the address"));
        return;
    }
    const QString folder = QString::fromStdString(GetModuleDir()) + QStringLiteral("/downloadedDoc");
    if (!QDir().mkpath(folder)) {
        FailDownload(Failure::CannotSave, QStringLiteral("cannot make ") + folder);
        return;
    }
    m_strTarget = folder + QLatin1Char('/') + name;
    m_received = 0;
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", "TSEDU");
    // A redirect's body is no document, and its target is not the address the server pushed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_reply = m_network->get(request);
    connect(m_reply, &QNetworkReply::readyRead, this, &TsImageChooser::OnReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &TsImageChooser::OnDownloadReply);
    // Started with the request, so the wait for the first byte is limited too.
    m_idleTimer->start(m_idleTimeoutMs);
}

// Runs for each arrival of data and once more from OnDownloadReply for what is left. FailDownload
// clears m_reply and m_file, so each failing branch must leave without touching them again.
void TsImageChooser::OnReadyRead()
{
    // Only silence is limited, not the whole duration: a slow download may go on as long as data
    // keeps coming.
    m_idleTimer->start(m_idleTimeoutMs);
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299) {
        // No need to take in an error answer's body, however long.
        FailDownload(Failure::BadAnswer, QStringLiteral("answer %1").arg(status));
        return;
    }
    if (!OpenTarget())
        return;
    const QByteArray data = m_reply->readAll();
    m_received += data.size();
    // Checked before writing, so the file never grows past the limit. With a limit of 100 bytes,
    // 60 and then 40 pass, and one more byte fails.
    if (m_received > m_maxBytes) {
        FailDownload(Failure::TooLarge, QStringLiteral("larger than %1 bytes").arg(m_maxBytes));
        return;
    }
    if (m_file->write(data) != data.size())
        FailDownload(Failure::CannotSave, QStringLiteral("cannot write ") + m_strTarget);
}

// The download's temporary file, opened once the answer is known to be a 2xx.
bool TsImageChooser::OpenTarget()
{
    if (m_file)
        return true;
    // QSaveFile leaves an earlier file of the same name untouched until commit().
    m_file = new QSaveFile(m_strTarget);
    if (m_file->open(QIODevice::WriteOnly))
        return true;
    FailDownload(Failure::CannotSave, QStringLiteral("cannot write ") + m_strTarget);
    return false;
}

void TsImageChooser::OnDownloadReply()
{
    if (!m_reply)
        return;
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (m_reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
        // No status: no answer came at all.
        FailDownload(status == 0 ? Failure::Unreachable : Failure::BadAnswer,
                     QStringLiteral("answer %1: %2").arg(status).arg(m_reply->errorString()));
        return;
    }
    // Takes in data that no readyRead has delivered yet, and creates the file even for an empty
    // body. It may fail and end the download, hence the second look at m_reply.
    OnReadyRead();
    if (!m_reply)
        return;
    // The network layer may call an answer whole when the server's close came with its data;
    // a body short of its length is a cut document, never one to show.
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    // An answer without a Content-Length, such as a chunked one, skips this check. With 1000 bytes
    // announced and 600 received, the log says "answer 200: 600 of 1000 bytes".
    if (length.isValid() && length.toLongLong() != m_received) {
        FailDownload(Failure::BadAnswer, QStringLiteral("answer %1: %2 of %3 bytes").arg(status).arg(m_received).arg(length.toLongLong()));
        return;
    }
    if (!OpenTarget())
        return;
    if (!m_file->commit()) {
        FailDownload(Failure::CannotSave, QStringLiteral("cannot save ") + m_strTarget);
        return;
    }
    const QString path = m_strTarget;
    // commit() has closed the file, so the cancelWriting() in here no longer affects it. Clearing
    // up before the signal lets a receiver start the next download straight away, and the local
    // path stays valid if that changes m_strTarget.
    EndDownload();
    qDebug().noquote() << "downloaded::[" + path + "]";
    emit downloadFinished(path);
}

// The failure kind picks the notice for the user, while the reason goes to the log only. The
// notice is stored before the signal goes out, so a receiver of the empty path can read it.
void TsImageChooser::FailDownload(Failure failure, const QString& why)
{
    QString name = FileNameOf(QUrl(m_strAddress));
    if (name.isEmpty())
        name = QStringLiteral("在线文档");
    switch (failure) {
    case Failure::BadAddress:
        m_strFailureNotice = QStringLiteral("下载文档失败：%1，文档地址无效").arg(name);
        break;
    case Failure::Unreachable:
        m_strFailureNotice = QStringLiteral("无法连接文档服务器，%1 未能下载，请检查网络后重试").arg(name);
        break;
    case Failure::BadAnswer:
        m_strFailureNotice = QStringLiteral("下载文档失败：%1，文档服务器没有给出这个文档，请稍后重试").arg(name);
        break;
    case Failure::TooLarge:
        m_strFailureNotice = QStringLiteral("下载文档失败：%1，文档太大").arg(name);
        break;
    case Failure::CannotSave:
        m_strFailureNotice = QStringLiteral("下载文档失败：%1，无法保存，请检查磁盘空间后重试").arg(name);
        break;
    }
    // A teacher's log keeps warnings only: without this line a lost document leaves no trace.
    qWarning().noquote() << "online document download failed::[" + m_strAddress + "]::" + why;
    EndDownload();
    // Always after the caller's own code, as a network answer would come.
    QMetaObject::invokeMethod(this, [this] { emit downloadFinished(QString()); }, Qt::QueuedConnection);
}

// Drops the reply and an unfinished file (QSaveFile removes its temporary file).
void TsImageChooser::EndDownload()
{
    m_idleTimer->stop();
    if (m_reply) {
        QNetworkReply* reply = m_reply;
        // The member is cleared and the signals are cut before abort(), because abort() emits
        // finished at once and would otherwise lead back into OnDownloadReply. The reply is
        // deleted later, as this may be running inside one of its own signals.
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    if (m_file) {
        m_file->cancelWriting();
        delete m_file;
        m_file = nullptr;
    }
}
