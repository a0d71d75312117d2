#pragma once
// The whiteboard panel. The main window feeds it, on the GUI thread, what the classroom
// connection delivers: object-storage credentials, the joined course's id, the operation
// address and the teacher's login name. Documents, drawing and publishing are not part of
// this build yet; the panel only keeps those settings and paints its background.
#include "TsSendTimer.h"

#include <QJsonObject>
#include <QString>
#include <QWidget>

class TsWhiteBoard : public QWidget {
    Q_OBJECT
public:
    explicit TsWhiteBoard(QWidget* parent);
    ~TsWhiteBoard() override;

    // Read when a document's pages are uploaded.
    void SetOssConfig(const QString& accessKeyId, const QString& accessKeySecret, const QString& securityToken,
                      const QString& endpoint, const QString& bucket, const QString& uploadPath)
    {
        m_strAccessKeyId = accessKeyId;
        m_strAccessKeySecret = accessKeySecret;
        m_strSecurityToken = securityToken;
        m_strEndpoint = endpoint;
        m_strBucket = bucket;
        m_strUploadPath = uploadPath;
    }
    // The sender keeps its own copy, which is the one posts use.
    void SetPostUrl(const QString& url)
    {
        m_strPostUrl = url;
        m_sendTimer.SetUrl(url);
    }
    void SetLoginName(const QString& name) { m_strLoginName = name; }
    // Read at each operation sent.
    void SetLiveId(qlonglong liveId) { m_llLiveId = liveId; }

    // Wraps the operation with the current live id and queues it for the operation address.
    void SendOperation(QJsonObject& operation);

    const QString& AccessKeyId() const { return m_strAccessKeyId; }
    const QString& AccessKeySecret() const { return m_strAccessKeySecret; }
    const QString& SecurityToken() const { return m_strSecurityToken; }
    const QString& Endpoint() const { return m_strEndpoint; }
    const QString& Bucket() const { return m_strBucket; }
    const QString& UploadPath() const { return m_strUploadPath; }
    const QString& PostUrl() const { return m_strPostUrl; }
    const QString& LoginName() const { return m_strLoginName; }
    qlonglong LiveId() const { return m_llLiveId; }
    const TsSendTimer& SendTimer() const { return m_sendTimer; }
    TsSendTimer& SendTimer() { return m_sendTimer; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Placeholders until the classroom connection delivers the real values.
    QString m_strLoginName = QStringLiteral("_loginname_");
    qlonglong m_llLiveId = 0;
    QString m_strAccessKeyId = QStringLiteral("_accesskeyid_");
    QString m_strAccessKeySecret = QStringLiteral("_accesskeysecret_");
    QString m_strSecurityToken = QStringLiteral("_securitytoken_");
    QString m_strEndpoint = QStringLiteral("_endpoint_");
    QString m_strBucket = QStringLiteral("_buckname_");
    QString m_strUploadPath = QStringLiteral("_uploadpath_");
    QString m_strPostUrl;
    TsSendTimer m_sendTimer;
};
