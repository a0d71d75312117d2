/*
 * Sends a list of PNG pages to object storage on a worker thread, retries those that failed, and
 * works out afterwards what went wrong and where each page lies. The calls must come in the order
 * SetOssConfig, AddFiles, Start, because the worker reads the configuration and the page list
 * without a lock. Its run() drives ListFiles, UploadPage and PauseBeforeRetry, and leaves each
 * page's outcome in m_pages, from which the summary, the failure kind and the final counts are
 * taken. Abort reaches the worker through an atomic flag, the HTTP controller and a condition
 * variable.
 */
#include "TsFileUploader.h"

#include <QDebug>
#include <QFileInfo>

#include <chrono>
#include <cstdio>

TsFileUploader::TsFileUploader(const QString& name, QObject* parent) : QObject(parent), m_strName(name)
{
    apr_pool_create(&m_pool, nullptr);
    m_options = oss_request_options_create(m_pool);
    m_thread = std::make_unique<TsUploadThread>(this);
    m_thread->setObjectName(QStringLiteral("page-upload"));
    // The thread object emits from inside run(), but the receiver lives on the constructing
    // thread, so Qt queues these lambdas there. That is why m_bThreadFinished can be a plain bool,
    // and why uploadFinishNotified arrives before threadFinished.
    connect(m_thread.get(), &TsUploadThread::uploadFinished, this, [this](int successcnt, int failcnt) {
        emit uploadFinishNotified(successcnt, failcnt);
        qDebug().noquote() << QStringLiteral("slot Upload Finished..[%1, %2]").arg(successcnt).arg(failcnt);
    });
    connect(m_thread.get(), &TsUploadThread::uploadProgress, this, [](int, int) {});
    connect(m_thread.get(), &QThread::finished, this, [this]() {
        qDebug() << "upload thread exited..";
        m_bThreadFinished = true;
        emit threadFinished();
    });
}

TsFileUploader::~TsFileUploader()
{
    // The order matters: the worker must have ended before its object is deleted, and the pool
    // goes last because the options, the controller and the running request are allocated from it.
    Stop();
    m_thread.reset();
    apr_pool_destroy(m_pool);
}

void TsFileUploader::SetOssConfig(const QString& accessKeyId, const QString& accessKeySecret,
                                  const QString& securityToken, const QString& endpoint, const QString& bucket,
                                  const QString& uploadPath)
{
    // aos_str_set stores only a pointer and a length, so the text must live in members, not in
    // temporaries. Assigning to these strings while a transfer runs would leave the configuration
    // pointing at freed or changed memory.
    m_accessKeyId = accessKeyId.toStdString();
    m_accessKeySecret = accessKeySecret.toStdString();
    m_securityToken = securityToken.toStdString();
    m_endpoint = endpoint.toStdString();
    m_bucket = bucket.toStdString();
    m_uploadPath = uploadPath.toStdString();
    oss_config_t* config = oss_config_create(m_options->pool);
    aos_str_set(&config->endpoint, m_endpoint.c_str());
    aos_str_set(&config->access_key_id, m_accessKeyId.c_str());
    aos_str_set(&config->access_key_secret, m_accessKeySecret.c_str());
    aos_str_set(&config->sts_token, m_securityToken.c_str());
    config->is_cname = 0;
    m_options->config = config;
    // This controller is what Abort uses to break off a transfer from another thread; until it
    // exists, Abort can only set the flag and wake the pause.
    m_options->ctl = aos_http_controller_create(m_options->pool, 0);
}

// Replaces the page list, so it belongs before Start: run() takes the page count once and then
// indexes m_pages. A file that is not on disk is left out and later pages move up: of three names
// with the second missing, PageCount() is 2 and the third file is page 2.
void TsFileUploader::AddFiles(const QString& loginName, const QDir& folder, const QStringList& pages)
{
    qDebug() << "+++ Add files";
    m_strLocalFolder = folder.canonicalPath();
    // The upload path is a prefix as the server sends it: no separator goes in after it.
    m_strRemoteFolder = QString::fromStdString(m_uploadPath) + loginName + QLatin1Char('/') + folder.dirName();
    // A deque, because Page holds an atomic and can be neither copied nor moved; a vector's
    // emplace_back would not compile.
    m_pages.clear();
    for (const QString& name : pages) {
        if (QFileInfo::exists(folder.filePath(name)))
            m_pages.emplace_back(name);
        else
            qDebug().noquote() << "-file:[" + QFileInfo(folder.filePath(name)).absoluteFilePath() + "] not exists..";
    }
}

void TsFileUploader::Start()
{
    m_thread->start(QThread::InheritPriority);
}

// The flag is set first, so that the worker, once its transfer breaks off, sees the stop before it
// takes another page. Nothing resets the flag, so an aborted uploader cannot be started again with
// effect.
void TsFileUploader::Abort()
{
    m_stopping = true;
    if (m_options && m_options->ctl)
        aos_http_controller_abort(m_options->ctl);
    {
        // Taking the lock for a moment closes a gap: without it the notification could fall
        // between the worker's check of the flag and its going to sleep, and the worker would
        // sleep out the whole delay.
        std::lock_guard<std::mutex> lock(m_pauseMutex);
    }
    m_pauseWake.notify_all();
}

void TsFileUploader::Stop()
{
    Abort();
    // Returns at once for a thread that was never started, so the destructor may call this in any
    // state.
    m_thread->wait();
}

// wait_for returns the predicate's value: true when a stop was requested, false when the 2000 ms
// ran out. The result is negated, so true means go on with the next pass.
bool TsFileUploader::PauseBeforeRetry()
{
    std::unique_lock<std::mutex> lock(m_pauseMutex);
    return !m_pauseWake.wait_for(lock, std::chrono::milliseconds(kRetryDelayMs), [this] { return IsStopping(); });
}

bool TsFileUploader::IsPageUploaded(int n) const
{
    return n >= 1 && n <= PageCount() && m_pages[static_cast<size_t>(n - 1)].uploaded;
}

// The address the page's PUT went to: the storage client's own choice of host and path (bucket
// in the path for an IP endpoint), "http://" for an endpoint without scheme, the key encoded
// as it was sent.
QString TsFileUploader::PageUrl(int n) const
{
    if (n < 1 || n > PageCount() || !m_options || !m_options->config)
        return QString();
    // A pool of its own: the uploader's belongs to the upload thread while it runs.
    apr_pool_t* pool = nullptr;
    if (apr_pool_create(&pool, nullptr) != APR_SUCCESS)
        return QString();
    oss_request_options_t* options = oss_request_options_create(pool);
    // Endpoint and is_cname must match what SetOssConfig gives the upload, or the host worked out
    // here would differ from the one the page was put to. No credentials are needed, since no
    // request is sent.
    options->config = oss_config_create(pool);
    aos_str_set(&options->config->endpoint, m_endpoint.c_str());
    options->config->is_cname = 0;
    const std::string key =
        (m_strRemoteFolder + QLatin1Char('/') + m_pages[static_cast<size_t>(n - 1)].name).toStdString();
    aos_string_t bucket;
    aos_string_t object;
    aos_str_set(&bucket, m_bucket.c_str());
    aos_str_set(&object, key.c_str());
    aos_http_request_t* request = aos_http_request_create(pool);
    oss_get_object_uri(options, &bucket, &object, request);
    const std::string uri = request->uri ? request->uri : "";
    // Percent-encoding turns one byte into three characters at most, and one more is for the
    // terminator: a 10-byte path gets 31 bytes.
    std::string encoded(uri.size() * 3 + 1, '\0');
    QString url;
    if (aos_url_encode(&encoded[0], uri.c_str(), static_cast<int>(uri.size()) + 1) == AOSE_OK) {
        const char* proto = (request->proto && request->proto[0]) ? request->proto : "http://";
        url = QString::fromUtf8(proto) + QString::fromUtf8(request->host) + QLatin1Char('/') +
              QString::fromUtf8(encoded.c_str());
    }
    apr_pool_destroy(pool);
    return url;
}

// The outcome is only logged; run() goes on to the pages whether or not the listing succeeded.
void TsFileUploader::ListFiles()
{
    oss_list_object_params_t* params = oss_create_list_object_params(m_options->pool);
    params->max_ret = 1000;
    const std::string prefix = (m_strRemoteFolder + QLatin1Char('/')).toStdString();
    aos_str_set(&params->prefix, apr_pstrdup(m_options->pool, prefix.c_str()));
    aos_str_set(&params->delimiter, "/");
    aos_string_t bucket;
    aos_str_set(&bucket, m_bucket.c_str());
    aos_table_t* respHeaders = nullptr;
    aos_status_t* status = oss_list_object(m_options, &bucket, params, &respHeaders);
    qDebug().noquote() << (aos_status_is_ok(status) ? "list file succeeded" : "list file failed");
}

// Makes one attempt for page n, counted from 1, and records the outcome in the Page. Repeating is
// left to run(), which skips pages already marked as uploaded.
bool TsFileUploader::UploadPage(int n)
{
    if (n < 1 || n > PageCount()) {
        qDebug() << "out of page";
        return false;
    }
    Page& page = m_pages[static_cast<size_t>(n - 1)];
    const std::string filePath = (m_strLocalFolder + QLatin1Char('/') + page.name).toStdString();
    const std::string key = (m_strRemoteFolder + QLatin1Char('/') + page.name).toStdString();
    aos_table_t* headers = aos_table_make(m_options->pool, 1);
    apr_table_set(headers, "Content-Type", "image/png");
    qDebug().noquote() << "filepath::" << QString::fromStdString(filePath);
    qDebug().noquote() << "objpath ::" << QString::fromStdString(key);
    aos_string_t bucket;
    aos_string_t object;
    aos_string_t file;
    aos_str_set(&bucket, m_bucket.c_str());
    // The copies live in the pool, so the client's pointers do not depend on the local strings.
    aos_str_set(&object, apr_pstrdup(m_options->pool, key.c_str()));
    aos_str_set(&file, apr_pstrdup(m_options->pool, filePath.c_str()));
    aos_table_t* respHeaders = nullptr;
    aos_status_t* status = oss_put_object_from_file(m_options, &bucket, &object, &file, headers, &respHeaders);
    const bool ok = aos_status_is_ok(status);
    qDebug().noquote() << (ok ? "put object from file succeeded" : "put object from file failed\n::");
    qDebug().noquote() << "OSS return::" + QString::fromUtf8(status->error_code ? status->error_code : "") + "::" +
                              QString::fromUtf8(status->error_msg ? status->error_msg : "");
    page.uploaded = ok;
    if (!ok) {
        // The arg overload with several strings fills all places in one go, so a percent sign in
        // the storage's message is not taken for a place marker. A 403 reads "HTTP 403" followed
        // by code and message; a code of 0 or below reads "error" instead, and simplified()
        // removes the gaps that empty parts leave.
        page.lastError = QStringLiteral("%1 %2 %3 %4")
                             .arg(status->code > 0 ? QStringLiteral("HTTP") : QStringLiteral("error"),
                                  QString::number(status->code),
                                  QString::fromUtf8(status->error_code ? status->error_code : ""),
                                  QString::fromUtf8(status->error_msg ? status->error_msg : ""))
                             .simplified();
        // No answer at all: the storage host was not reached.
        page.transportFailed = status->code <= 0;
        page.lastStatus = status->code;
    }
    return ok;
}

QString TsFileUploader::FailureSummary() const
{
    constexpr int kNamed = 5;
    QStringList failed;
    int count = 0;
    for (const Page& page : m_pages) {
        if (page.uploaded)
            continue;
        // The counter runs on past the limit, for the total. With 7 of 10 pages missing, five are
        // named, then comes "and 2 more", and the text starts with "7 of 10 pages not uploaded".
        if (++count <= kNamed)
            failed << QStringLiteral("%1 (%2)").arg(page.name, page.lastError);
    }
    if (count == 0)
        return QString();
    if (count > kNamed)
        failed << QStringLiteral("and %1 more").arg(count - kNamed);
    return QStringLiteral("%1 of %2 pages not uploaded: %3")
        .arg(QString::number(count), QString::number(PageCount()), failed.join(QStringLiteral(", ")));
}

TsFileUploader::Failure TsFileUploader::FailureKind() const
{
    // One unreachable page decides the result at once. Otherwise a refusal outranks other errors
    // whatever the page order: 500 then 403 gives FailureRefused, and so does 403 then 500,
    // because FailureServerError is set only while nothing else is.
    Failure kind = FailureNone;
    for (const Page& page : m_pages) {
        if (page.uploaded)
            continue;
        if (page.transportFailed)
            return FailureUnreachable;
        if (page.lastStatus == 401 || page.lastStatus == 403)
            kind = FailureRefused;
        else if (kind == FailureNone)
            kind = FailureServerError;
    }
    return kind;
}

void TsFileUploader::WarnOfFailedPages() const
{
    const QString summary = FailureSummary();
    if (summary.isEmpty())
        return;
    qWarning().noquote() << "page upload failed::[" + m_strLocalFolder + " -> " + QString::fromStdString(m_bucket) +
                                "/" + m_strRemoteFolder + "]::" + summary;
}

// Pages are taken in order, one at a time, and a later pass tries only those still missing: if 2
// of 5 fail in the first pass, the second makes two attempts. With no pages, the second pass finds
// nothing failed and ends the loop, and 0 and 0 are reported.
void TsUploadThread::run()
{
    qDebug() << "> Thread ID:" << QThread::currentThreadId();
    TsFileUploader* uploader = m_owner;
    uploader->ListFiles();
    const int total = uploader->PageCount();
    for (int pass = 0; pass < TsFileUploader::kPasses && !uploader->IsStopping(); ++pass) {
        if (pass > 0) {
            bool anyFailed = false;
            for (int n = 1; n <= total; ++n)
                anyFailed = anyFailed || !uploader->IsPageUploaded(n);
            if (!anyFailed || !uploader->PauseBeforeRetry())
                break;
            qDebug() << "retry...";
        }
        int tried = 0;
        // Counted afresh in each pass, so a single page that got any answer, even an error, keeps
        // the retries going.
        int unreached = 0;
        for (int n = 1; n <= total && !uploader->IsStopping(); ++n) {
            if (uploader->IsPageUploaded(n))
                continue;
            ++tried;
            if (uploader->UploadPage(n))
                emit uploadProgress(n, total);
            else if (uploader->m_pages[static_cast<size_t>(n - 1)].transportFailed)
                ++unreached;
        }
        // A host that answered no page at all will not answer the next pass either; each
        // attempt may cost a whole connect time-out per page.
        if (tried > 0 && unreached == tried) {
            qDebug() << "storage not reached by any page, no further pass";
            break;
        }
    }
    int successes = 0;
    for (int n = 1; n <= total; ++n)
        successes += uploader->IsPageUploaded(n) ? 1 : 0;
    // A stop is the teacher's choice, not a failure.
    if (!uploader->IsStopping())
        uploader->WarnOfFailedPages();
    // Emitted after a stop as well; pages not reached by then count as failures.
    emit uploadFinished(successes, total - successes);
}
