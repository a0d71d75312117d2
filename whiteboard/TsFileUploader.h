#pragma once
// Puts the PNG pages of one converted document into the object storage, on a thread of its
// own, under <upload path><login name>/<page folder name>/<page name>, and answers each page's
// public address.
//
//   GUI thread: construct, connect uploadFinishNotified, SetOssConfig, AddFiles, Start
//   upload thread: list the folder, one PUT per page; failed pages get two more passes, each
//   after 2 s, unless no page of a pass reached the storage at all; uploadFinished(successes,
//   failures) once at the end, with one warning naming the pages still missing (not one per
//   attempt)
//   GUI thread: uploadFinishNotified; PageUrl at every page switch.
//
// The object-storage HTTP layer (aos_http_io_initialize) must be up while an uploader lives.
// Abort() gives the upload up without waiting (threadFinished follows); Stop() and the
// destructor abort the running transfer and wait for the thread.
#include "oss_api.h"

#include <QDir>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

class TsFileUploader;

class TsUploadThread : public QThread {
    Q_OBJECT
public:
    explicit TsUploadThread(TsFileUploader* owner) : m_owner(owner) {}

signals:
    void uploadFinished(int successcnt, int failcnt);
    void uploadProgress(int p, int total);

protected:
    void run() override;

private:
    TsFileUploader* m_owner;
};

class TsFileUploader : public QObject {
    Q_OBJECT
public:
    // Passes over the pages not yet uploaded, the first included.
    static constexpr int kPasses = 3;
    static constexpr int kRetryDelayMs = 2000;

    explicit TsFileUploader(const QString& name, QObject* parent = nullptr);
    ~TsFileUploader() override;

    void SetOssConfig(const QString& accessKeyId, const QString& accessKeySecret, const QString& securityToken,
                      const QString& endpoint, const QString& bucket, const QString& uploadPath);
    void AddFiles(const QString& loginName, const QDir& folder, const QStringList& pages);
    void Start();
    // Aborts the running transfer and ends the thread; returns at once.
    void Abort();
    // Aborts the running transfer and waits for the thread.
    void Stop();

    // The address page n (from 1) was put to; empty outside the pages.
    QString PageUrl(int n) const;
    int PageCount() const { return static_cast<int>(m_pages.size()); }
    // Read once the thread has finished.
    bool IsPageUploaded(int n) const;
    // How many pages are missing and why (the first few named); empty when none is. Read once
    // uploadFinishNotified came.
    QString FailureSummary() const;
    // What kept the missing pages out, as the teacher is told it: a storage that never answered
    // comes first, then one that refused the credentials.
    enum Failure { FailureNone, FailureUnreachable, FailureRefused, FailureServerError };
    Failure FailureKind() const;

    const QString& Name() const { return m_strName; }
    const QString& RemoteFolder() const { return m_strRemoteFolder; }
    bool IsReleased() const { return m_bReleased; }
    void SetReleased(bool released) { m_bReleased = released; }
    bool IsThreadFinished() const { return m_bThreadFinished; }
    // Its uploadProgress tells each page put (page number, page count).
    const TsUploadThread* UploadThread() const { return m_thread.get(); }

    // Used by the upload thread.
    void ListFiles();
    bool UploadPage(int n);

signals:
    void uploadFinishNotified(int successcnt, int failcnt);
    // The upload thread has ended (after uploadFinishNotified); IsThreadFinished() is true.
    void threadFinished();

private:
    friend class TsUploadThread;
    struct Page {
        explicit Page(const QString& n) : name(n) {}
        QString name;
        std::atomic<bool> uploaded{false};  // written by the upload thread only
        QString lastError;                  // upload thread only
        bool transportFailed = false;       // upload thread only: the last try got no answer
        int lastStatus = 0;                 // upload thread only: the last try's HTTP status
    };
    // One warning for the pages that every pass failed, with what the storage said last.
    void WarnOfFailedPages() const;
    bool IsStopping() const { return m_stopping.load(); }
    // Waits the pause between passes; false when a stop came first.
    bool PauseBeforeRetry();

    QString m_strName;
    QString m_strLocalFolder;
    std::deque<Page> m_pages;
    QString m_strRemoteFolder;
    // The pool and everything of the storage client allocated from it: used by the upload
    // thread once started, by the GUI thread before and after.
    apr_pool_t* m_pool = nullptr;
    oss_request_options_t* m_options = nullptr;
    // The configuration points into these; they stay unchanged while the uploader lives.
    std::string m_endpoint;
    std::string m_uploadPath;
    std::string m_accessKeyId;
    std::string m_accessKeySecret;
    std::string m_securityToken;
    std::string m_bucket;
    bool m_bReleased = false;
    bool m_bThreadFinished = false;
    std::unique_ptr<TsUploadThread> m_thread;

    // The following are shared by the GUI thread and the upload thread.
    std::atomic<bool> m_stopping{false};
    std::mutex m_pauseMutex;
    std::condition_variable m_pauseWake;
};
