#pragma once
// Turns one document (PDF, presentation or image) into a folder of PNG pages 800 pixels wide,
// on a thread of its own, with the converter programs in fileconv/ beside the executable (the
// cache folders go into the program folder, which TSEDU_HOME may move elsewhere).
//
//   GUI thread: construct, connect, Start  ->  conversion thread: convert / fileconvertor
//   (each in its own process group) into a private folder  ->  renamed to the cache folder
//   "_cache_<file>_<mtime ms>" when every page is there  ->  GUI thread: convertNotified,
//   convertFinished.
//
// A cache folder exists only complete, so an unchanged file opened again takes its pages at
// once (stage 4 alone). Stop() and the destructor end a running conversion, kill the programs'
// process groups, wait for the thread and emit nothing more. A conversion that fails (not one
// that is stopped) leaves one warning naming the file and the reason.
#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <memory>

class TsFileConv;

// Page order of two PNG names: by the number before ".png" (any case), then by name; names
// without a number come after numbered ones.
bool compare_png_number(const QString& a, const QString& b);

class TsConvertThread : public QThread {
    Q_OBJECT
public:
    explicit TsConvertThread(TsFileConv* owner);

    bool convert_img_to_png(const QString& converter, const QFileInfo& source, const QDir& folder, QStringList& pages);
    bool convert_pdf_to_png(const QString& converter, const QFileInfo& source, const QDir& folder, QStringList& pages);
    bool convert_ppt_to_png(const QString& presentationConverter, const QString& imageConverter,
                            const QFileInfo& source, const QDir& folder, QStringList& pages);
    int scale_img(const QString& converter, const QDir& slideFolder, const QStringList& slides, const QDir& folder,
                  QStringList& pages);

signals:
    void convertNotify(int stage);
    void convertExit(bool success);

protected:
    void run() override;

private:
    // Runs a converter program in a process group of its own; true when it exited with 0 within
    // the time-out. A time-out or a stop kills the whole group.
    // subject names what is converted (the document or a slide) in the failure's warning.
    bool RunConverter(const QString& program, const QStringList& args, int timeoutMs, const char* successText,
                      const char* failText, const QString& subject);
    bool Convert(QStringList& pages);
    // Keeps the first failure: its kind for the teacher, its reason for the one warning a
    // failed conversion gets.
    void NoteFailure(int kind, const QString& reason);

    TsFileConv* m_owner;
    // conversion thread only
    int m_failureKind = 0;
    QString m_failure;
};

class TsFileConv : public QObject {
    Q_OBJECT
public:
    enum Kind { KindNone = -1, KindPdf = 0, KindPresentation = 1, KindImage = 2 };
    enum Stage { StageConverting = 3, StageConverted = 4, StageFailed = 5 };
    // What went wrong, as the teacher is told it.
    enum Failure {
        FailureNone = 0,
        FailureNoFile,
        FailureNotADocument,
        FailureUnreadable,  // a converter refused the document or made no whole pages of it
        FailureTimedOut,
        FailureNoConverter,  // missing beside the executable, or would not start
        FailureCannotSave,   // no room for the pages in the program folder
    };
    // How long each converter may run, in ms.
    struct Timeouts {
        int image = 60000;
        int pdf = 120000;
        int presentation = 60000;
        int rescale = 30000;
    };

    TsFileConv(const QString& path, void* ud, QObject* parent = nullptr);
    ~TsFileConv() override;

    void Start();
    // Ends a running conversion and waits for its thread; nothing is emitted afterwards.
    void Stop();
    void SetTimeouts(const Timeouts& timeouts) { m_timeouts = timeouts; }

    // fileconv/ beside the executable, unless a test set another folder (empty restores it).
    static QString ConverterFolder();
    static void SetConverterFolder(const QString& folder);

    int Kind() const { return m_kind; }
    bool IsCached() const { return m_cached; }
    // The cache folder's path (it exists only once pages are there).
    QString CacheFolder() const { return m_cacheDir.absolutePath(); }
    QString WorkFolder() const { return m_workDir; }
    // Why the conversion failed, with the programs' own words (for the log), and its kind (for
    // the teacher); read after convertFinished(false).
    const QString& FailureReason() const { return m_failure; }
    Failure FailureKind() const { return m_failureKind; }

signals:
    void convertNotified(int stage);
    void convertFinished(bool success, QString pngdir, QStringList pnglist, void* ud);

private:
    friend class TsConvertThread;
    bool IsStopping() const { return m_stopping.load(); }
    void OnConvertExit(bool success);

    int m_kind = KindNone;
    QFileInfo m_source;
    bool m_cached = false;
    QDir m_cacheDir;
    bool m_hasCacheDir = false;
    void* m_userData;
    std::unique_ptr<TsConvertThread> m_thread;
    // Written by the conversion thread while it runs, read on the GUI thread after convertExit.
    QStringList m_pages;
    QString m_workDir;
    // Written by the conversion thread before convertExit.
    QString m_failure;
    Failure m_failureKind = FailureNone;
    Timeouts m_timeouts;
    std::atomic<bool> m_stopping{false};
};
