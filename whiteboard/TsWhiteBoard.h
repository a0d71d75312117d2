#pragma once
// The whiteboard panel: one document view per open tab, only the current one shown, above the
// 30-pixel tab bar. Every operation the views raise is wrapped with the live id and posted by
// the sender; the endpoint's answers are never applied. GUI thread only; the converters' and
// uploaders' signals arrive queued from their threads.
//
//   tab opened -> view -> blank board: "create" and "switch" at once
//                      -> document: TsFileConv (stages into the tab bar) -> convertFinished
//                         -> TsFileUploader (registry) -> uploadFinishNotified -> TsDocView::Load
//                         -> "create", then page 1's "switch" with its uploaded address
//   a failed conversion or upload: the tab marked failed, one notice to the teacher, no "create"
//   closing a tab aborts its upload; its uploader is deleted once its thread has ended
//   view operations -> SendOperation -> TsSendTimer (queue, GUI thread)
//                   -> TsPostTransport (one POST at a time on "wb-send") -> its end, queued back
#include "TsSendTimer.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

class TsDocView;
class TsFileConv;
class TsFileUploader;
class TsTabBar;
class TsTabItem;

// One open tab.
struct TsBoardItem {
    // "_cache_<file>_<mtime>" once a document's conversion succeeded; the view's name.
    QString folderName;
    QString tabPath;
    TsDocView* view = nullptr;           // owned
    TsTabItem* tabItem = nullptr;        // the tab bar's; how the item is found
    TsFileUploader* uploader = nullptr;  // the uploader registry's
    TsFileConv* converter = nullptr;     // owned until it has reported
    // The document's first page switch is only sent while its tab is current.
    bool firstSwitchPending = false;
    // From its conversion's start until its pages are shown or it failed: the stage bar is its.
    bool opening = false;
};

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
    // A view's page switch: given its page's uploaded address, then sent.
    void OnPageChanged(TsDocView* view, QJsonObject& operation);
    void OnTabOpened(TsTabItem* tab, QString path);
    void OnTabChanged(TsTabItem* tab, QString path);
    void OnTabClosed(TsTabItem* tab, QString path);
    // ud is the item whose converter reports.
    void sloatConvertFinished(bool success, QString pngdir, QStringList pnglist, void* ud);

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
    TsTabBar* TabBar() const { return m_pTabBar; }
    TsDocView* CurrentView() const { return m_pCurrentView; }
    const std::vector<TsBoardItem*>& Items() const { return m_items; }

    // Uploaders made and not yet deleted, process-wide.
    static int LiveUploaderCount();
    // How the object-storage HTTP layer is brought up (0 on success); tests make it fail.
    // nullptr restores aos_http_io_initialize.
    using HttpInit = int (*)();
    static void SetHttpInitForTest(HttpInit init);
    // How it is shut down once the last uploader has gone; nullptr restores
    // aos_http_io_deinitialize.
    using HttpShutdown = void (*)();
    static void SetHttpShutdownForTest(HttpShutdown shutdown);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    TsBoardItem* CreateBoardItem(TsTabItem* tab, const QString& path);
    void StartConversion(TsBoardItem* item);
    TsBoardItem* FindItem(TsTabItem* tab) const;
    bool HasItem(const TsBoardItem* item) const;
    void MakeCurrent(TsDocView* view);
    void SetCloseEnabled(TsBoardItem* item, bool enabled);
    void OnUploadFinished(TsBoardItem* item, const QString& pngdir, const QStringList& pnglist, int failcnt);
    void ReportFailure(TsBoardItem* item, const QString& notice);
    // The document's file name, without its folder.
    static QString DocumentName(const TsBoardItem* item);
    void LayoutChildren(int w, int h);
    // Each loaded view's "create", then for each every drawn page's "switch" and a "draw" per
    // sprite on it, its current page last and the current view last: what the endpoint needs to
    // be back in step after the sender dropped operations.
    QStringList ResyncBodies();
    void SendPagesAsTheyStand(TsDocView* view);
    void SendPageAsItStands(TsDocView* view, int page);
    void SendSwitch(TsDocView* view);
    static TsFileUploader* NewUploader(const QString& name);
    static void ReleaseFinishedUploaders();
    static void DeleteAllUploaders();

    TsDocView* m_pCurrentView = nullptr;
    std::vector<TsBoardItem*> m_items;
    TsTabBar* m_pTabBar = nullptr;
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
    // Where SendOperation puts bodies while ResyncBodies collects them.
    QStringList* m_pResyncBodies = nullptr;
};
