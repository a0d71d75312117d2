#pragma once
// The online list: the document addresses the classroom server pushed (the latest 500), one
// of which the teacher picks; Download fetches it into the program folder's downloadedDoc/.
//
// Download takes http and https only, saves only a 2xx answer, streams it into a temporary
// file beside its final name and renames it when whole; a body over the size cap, or no data
// for the idle time, ends it. Any failure is downloadFinished("").
#include <QDialog>
#include <QString>

class QListWidget;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class QSaveFile;
class QTimer;

class TsImageChooser : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxAddresses = 500;
    static constexpr qint64 kMaxDownloadBytes = 200LL * 1024 * 1024;
    static constexpr int kIdleTimeoutMs = 60000;

    explicit TsImageChooser(QWidget* parent);
    ~TsImageChooser() override;

    void AddAddress(const QString& url);
    // The address chosen by the last accept; empty after a cancel.
    const QString& ChosenAddress() const { return m_strChosen; }
    void Download(const QString& address);
    // Caps a download's size and its time without data (for tests; the defaults above).
    void SetDownloadLimits(qint64 maxBytes, int idleTimeoutMs);

    // The name a download is saved under: the address path's last segment, decoded; empty when
    // it is none a file may carry.
    static QString FileNameOf(const QUrl& url);
    // What the teacher is told of the last failed download: the document's name, what failed
    // and what to do (the reason in full goes to the log).
    const QString& FailureNotice() const { return m_strFailureNotice; }

signals:
    void downloadFinished(QString path);
    void closed(bool);

private:
    void BuildForm();
    void Connect();
    void ChooseRow(int row);
    void Cancel();
    void OnReadyRead();
    bool OpenTarget();
    void OnDownloadReply();
    enum class Failure { BadAddress, Unreachable, BadAnswer, TooLarge, CannotSave };
    void FailDownload(Failure failure, const QString& why);
    void EndDownload();

    QListWidget* m_list = nullptr;
    QPushButton* m_openButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QNetworkAccessManager* m_network = nullptr;
    QString m_strChosen;

    // The download in progress (one at a time).
    QNetworkReply* m_reply = nullptr;
    QSaveFile* m_file = nullptr;
    QString m_strAddress;
    QString m_strTarget;
    qint64 m_received = 0;
    QString m_strFailureNotice;
    QTimer* m_idleTimer = nullptr;
    qint64 m_maxBytes = kMaxDownloadBytes;
    int m_idleTimeoutMs = kIdleTimeoutMs;
};
