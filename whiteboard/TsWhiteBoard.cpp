#include "TsWhiteBoard.h"

#include "TsDocView.h"
#include "TsFileConv.h"
#include "TsFileUploader.h"
#include "TsMessageBox.h"
#include "TsPage.h"
#include "TsSprite.h"
#include "TsSpriteManager.h"
#include "TsSpriteStack.h"
#include "TsTabBar.h"
#include "aos_http_io.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>

#include <algorithm>

namespace {

constexpr int kTabBarHeight = 30;
enum TabStage { kStageOpening = 0, kStageFailed = 5, kStageDone = 6 };

int DefaultHttpInit()
{
    return aos_http_io_initialize(nullptr, 0);
}

TsWhiteBoard::HttpInit g_httpInit = &DefaultHttpInit;
TsWhiteBoard::HttpShutdown g_httpShutdown = &aos_http_io_deinitialize;

// Every uploader made and not yet deleted; the HTTP layer is up while there is one.
std::vector<TsFileUploader*>& Registry()
{
    static std::vector<TsFileUploader*> uploaders;
    return uploaders;
}
int g_liveUploaders = 0;

// What the teacher reads about a document that could not be shown: its file name, what failed
// and what to do. The programs' and the storage's own words go to the log only.
QString ConversionNotice(TsFileConv::Failure failure, const QString& document)
{
    switch (failure) {
    case TsFileConv::FailureNoFile:
        return QStringLiteral("转换失败：%1，找不到这个文档，请重新选择").arg(document);
    case TsFileConv::FailureNotADocument:
        return QStringLiteral("转换失败：%1，只能打开PDF、PPT和图片文档").arg(document);
    case TsFileConv::FailureTimedOut:
        return QStringLiteral("转换失败：%1，转换超时，请检查文档后重试").arg(document);
    case TsFileConv::FailureNoConverter:
        return QStringLiteral("转换失败：%1，转换程序缺失，请重新安装客户端").arg(document);
    case TsFileConv::FailureCannotSave:
        return QStringLiteral("转换失败：%1，无法保存页面，请检查磁盘空间后重试").arg(document);
    case TsFileConv::FailureNone:
    case TsFileConv::FailureUnreadable:
        break;
    }
    return QStringLiteral("转换失败：%1，请检查文档后重试").arg(document);
}

QString UploadNotice(TsFileUploader::Failure failure, const QString& document)
{
    switch (failure) {
    case TsFileUploader::FailureUnreachable:
        return QStringLiteral("无法连接文档服务器，%1 未能上传，请检查网络后重试").arg(document);
    // The storage credentials come with each login.
    case TsFileUploader::FailureRefused:
        return QStringLiteral("文档服务器拒绝了上传：%1，请重新登录后重试").arg(document);
    case TsFileUploader::FailureNone:
    case TsFileUploader::FailureServerError:
        break;
    }
    return QStringLiteral("文档服务器出错，%1 未能上传，请稍后重试").arg(document);
}

bool HasSentSprites(TsPage* page)
{
    const QList<TsSprite*>& sprites = page->Sprites()->sprites();
    return std::any_of(sprites.begin(), sprites.end(), [](const TsSprite* sprite) { return sprite->wasSent(); });
}

}  // namespace

TsWhiteBoard::TsWhiteBoard(QWidget* parent) : QWidget(parent)
{
    m_pTabBar = new TsTabBar(this, kTabBarHeight);
    connect(m_pTabBar, &TsTabBar::tabOpened, this, &TsWhiteBoard::OnTabOpened);
    connect(m_pTabBar, &TsTabBar::tabClosed, this, &TsWhiteBoard::OnTabClosed);
    connect(m_pTabBar, &TsTabBar::tabChanged, this, &TsWhiteBoard::OnTabChanged);
    // The main window's fixed size, set afterwards, overrides this.
    setMinimumSize(800, 600);
    m_sendTimer.SetResyncSource([this] { return ResyncBodies(); });
    // Notices come while the teacher may be drawing (an outage, a failed document): never over
    // the board, where a stroke would end on them.
    TsMessageBox::KeepNoticesClearOf(this);
}

TsWhiteBoard::~TsWhiteBoard()
{
    // Nothing the tab bar still says reaches a panel being torn down.
    m_pTabBar->disconnect(this);
    // The views go first: no resync may look at them meanwhile.
    m_sendTimer.SetResyncSource(nullptr);
    // Items first: each view's end queues its "destroy".
    m_pCurrentView = nullptr;
    std::vector<TsFileConv*> converters;
    for (TsBoardItem* item : m_items) {
        delete item->view;
        if (item->uploader)
            item->uploader->SetReleased(true);
        if (item->converter)
            converters.push_back(item->converter);
        delete item;
    }
    m_items.clear();
    delete m_pTabBar;
    m_pTabBar = nullptr;
    // No conversion or upload thread outlives the panel.
    for (TsFileConv* converter : converters) {
        converter->Stop();
        delete converter;
    }
    DeleteAllUploaders();
}

void TsWhiteBoard::SendOperation(QJsonObject& operation)
{
    const QString compact = QString::fromUtf8(QJsonDocument(operation).toJson(QJsonDocument::Compact));
    const QString body = TsSendTimer::BuildBody(m_llLiveId, compact);
    if (m_pResyncBodies)
        m_pResyncBodies->append(body);
    else
        m_sendTimer.Enqueue(body);
}

QStringList TsWhiteBoard::ResyncBodies()
{
    // The views' own builders raise the operations, which come back through SendOperation.
    QStringList bodies;
    m_pResyncBodies = &bodies;
    for (TsBoardItem* item : m_items)
        if (item->view->IsLoaded())
            item->view->SpriteManager()->buildCreate();
    // The current view last: the students end on the page the teacher shows.
    for (TsBoardItem* item : m_items)
        if (item->view->IsLoaded() && item->view != m_pCurrentView)
            SendPagesAsTheyStand(item->view);
    if (m_pCurrentView && m_pCurrentView->IsLoaded())
        SendPagesAsTheyStand(m_pCurrentView);
    m_pResyncBodies = nullptr;
    return bodies;
}

void TsWhiteBoard::SendPagesAsTheyStand(TsDocView* view)
{
    // A "create" starts the students' copy afresh: every drawn page goes again, not only the
    // one shown. The shown page last, even bare: the students end where the teacher is.
    for (int page = 1; page <= view->PageCount(); ++page)
        if (page != view->CurrentPage() && HasSentSprites(view->PageAt(page)))
            SendPageAsItStands(view, page);
    SendPageAsItStands(view, view->CurrentPage());
}

void TsWhiteBoard::SendPageAsItStands(TsDocView* view, int page)
{
    TsSpriteManager* manager = view->SpriteManager();
    manager->buildSwitch(page);
    TsPage* drawn = page == view->CurrentPage() ? view->CurrentTsPage() : view->PageAt(page);
    // What has not gone yet (an open text, a shape still dragged) goes by itself when done.
    for (TsSprite* sprite : drawn->Sprites()->sprites())
        if (sprite->wasSent())
            manager->buildRedraw(sprite, page);
}

void TsWhiteBoard::SendSwitch(TsDocView* view)
{
    // A document not loaded (opening, failed or given up) never reached the students.
    if (view->IsLoaded())
        view->SpriteManager()->buildSwitch();
}

TsBoardItem* TsWhiteBoard::CreateBoardItem(TsTabItem* tab, const QString& path)
{
    auto* view = new TsDocView(this, width(), height() - kTabBarHeight);
    auto* item = new TsBoardItem;
    item->tabPath = path;
    item->view = view;
    item->tabItem = tab;
    m_items.push_back(item);
    connect(view, &TsDocView::pageChanged, this, [this, view](QJsonObject& op) { OnPageChanged(view, op); });
    connect(view, &TsDocView::docCreate, this, &TsWhiteBoard::SendOperation);
    connect(view, &TsDocView::docDestroy, this, &TsWhiteBoard::SendOperation);
    connect(view, &TsDocView::spriteDrawn, this, &TsWhiteBoard::SendOperation);
    if (path.startsWith(QStringLiteral("白板[")))
        view->OpenBlank(path);
    else
        StartConversion(item);
    return item;
}

void TsWhiteBoard::StartConversion(TsBoardItem* item)
{
    // Each document keeps its own converter until it reports: its thread reads the converter.
    item->converter = new TsFileConv(item->tabPath, item);
    connect(item->converter, &TsFileConv::convertFinished, this, &TsWhiteBoard::sloatConvertFinished);
    connect(item->converter, &TsFileConv::convertNotified, m_pTabBar, &TsTabBar::SetStatus);
    item->converter->Start();
    item->opening = true;
    m_pTabBar->SetStatus(kStageOpening);
    SetCloseEnabled(item, false);
}

void TsWhiteBoard::OnTabOpened(TsTabItem* tab, QString path)
{
    TsBoardItem* item = CreateBoardItem(tab, path);
    qDebug() << "to open:" << path << "[[" << item->view;
    MakeCurrent(item->view);
    LayoutChildren(width(), height());
}

void TsWhiteBoard::OnTabChanged(TsTabItem* tab, QString path)
{
    TsBoardItem* item = FindItem(tab);
    qDebug() << "to switch:" << path << "[[" << item;
    if (!item)
        return;
    MakeCurrent(item->view);
    SendSwitch(item->view);
    LayoutChildren(width(), height());
}

void TsWhiteBoard::OnTabClosed(TsTabItem* tab, QString path)
{
    TsBoardItem* item = FindItem(tab);
    if (!item) {
        qDebug() << "no tab to close:" << path;
        return;
    }
    if (item->view == m_pCurrentView) {
        m_pCurrentView->HideView();
        m_pCurrentView = nullptr;
    }
    if (item->converter) {
        item->converter->Stop();
        delete item->converter;
        item->converter = nullptr;
    }
    // Given up: no stage of it will come any more. Another document opening keeps the bar.
    if (item->opening &&
        std::none_of(m_items.begin(), m_items.end(), [item](TsBoardItem* i) { return i != item && i->opening; }))
        m_pTabBar->ClearStatus();
    delete item->view;
    if (item->uploader) {
        // A running upload is given up; the uploader goes once its thread has ended.
        item->uploader->Abort();
        item->uploader->SetReleased(true);
    }
    m_items.erase(std::find(m_items.begin(), m_items.end(), item));
    delete item;
    if (!m_items.empty()) {
        MakeCurrent(m_items.front()->view);
        SendSwitch(m_pCurrentView);
    }
    ReleaseFinishedUploaders();
    LayoutChildren(width(), height());
}

void TsWhiteBoard::MakeCurrent(TsDocView* view)
{
    if (m_pCurrentView && m_pCurrentView != view)
        m_pCurrentView->HideView();
    m_pCurrentView = view;
    view->ShowView();
}

void TsWhiteBoard::sloatConvertFinished(bool success, QString pngdir, QStringList pnglist, void* ud)
{
    auto* item = static_cast<TsBoardItem*>(ud);
    qDebug() << "sloatConvertFinished()" << success << ">>>>" << pnglist;
    if (!HasItem(item))
        return;
    // It has reported; its thread has ended or is ending.
    TsFileConv::Failure failure = TsFileConv::FailureUnreadable;
    if (item->converter) {
        failure = item->converter->FailureKind();
        item->converter->deleteLater();
        item->converter = nullptr;
    }
    if (!success) {
        ReportFailure(item, ConversionNotice(failure, DocumentName(item)));
        return;
    }
    const QString folder = QDir(pngdir).dirName();
    item->folderName = folder;
    item->firstSwitchPending = true;
    TsFileUploader* uploader = NewUploader(folder);
    if (!uploader) {
        ReportFailure(item, QStringLiteral("上传失败：%1，请重新启动客户端后重试").arg(DocumentName(item)));
        return;
    }
    // The view is the context: a closed tab hears nothing more of its upload.
    connect(uploader, &TsFileUploader::uploadFinishNotified, item->view,
            [this, item, pngdir, pnglist](int, int failcnt) { OnUploadFinished(item, pngdir, pnglist, failcnt); });
    // Queued: the uploader is deleted there, out of its own signal.
    connect(uploader, &TsFileUploader::threadFinished, this, &TsWhiteBoard::ReleaseFinishedUploaders,
            Qt::QueuedConnection);
    item->uploader = uploader;
    uploader->SetOssConfig(m_strAccessKeyId, m_strAccessKeySecret, m_strSecurityToken, m_strEndpoint, m_strBucket,
                           m_strUploadPath);
    uploader->AddFiles(m_strLoginName, QDir(pngdir), pnglist);
    uploader->Start();
    // An upload can be given up: closing the tab aborts it.
    SetCloseEnabled(item, true);
}

void TsWhiteBoard::OnUploadFinished(TsBoardItem* item, const QString& pngdir, const QStringList& pnglist,
                                    int failcnt)
{
    if (failcnt != 0) {
        ReportFailure(item, UploadNotice(item->uploader->FailureKind(), DocumentName(item)));
        return;
    }
    item->opening = false;
    m_pTabBar->SetStatus(kStageDone);
    item->view->Load(item->folderName, pngdir, pnglist);
    SetCloseEnabled(item, true);
}

QString TsWhiteBoard::DocumentName(const TsBoardItem* item)
{
    return QFileInfo(item->tabPath).fileName();
}

// The tab keeps its failure (the stage bar shows it only for a second) and the teacher is told
// once, without a modal box, what went wrong with which document.
void TsWhiteBoard::ReportFailure(TsBoardItem* item, const QString& notice)
{
    item->opening = false;
    m_pTabBar->SetStatus(kStageFailed);
    m_pTabBar->MarkFailed(item->tabItem, notice);
    SetCloseEnabled(item, true);
    TsMessageBox::notice(this, QStringLiteral("提示"), notice);
}

void TsWhiteBoard::OnPageChanged(TsDocView* view, QJsonObject& operation)
{
    auto found = std::find_if(m_items.begin(), m_items.end(), [view](TsBoardItem* i) { return i->view == view; });
    TsBoardItem* item = found == m_items.end() ? nullptr : *found;
    const QString name = operation.value(QStringLiteral("name")).toString();
    // Only the loaded document's own switch counts: one of its empty view, chosen while the
    // pages still upload, must not let the later page-1 switch through behind another tab.
    if (item && item->firstSwitchPending && name == item->folderName) {
        item->firstSwitchPending = false;
        if (view != m_pCurrentView)
            return;
    }
    const QString page = operation.value(QStringLiteral("page")).toString();
    const int n = page.split(QLatin1Char(':')).last().toInt();
    QString url;
    if (item && item->uploader)
        url = item->uploader->PageUrl(n);
    else
        qDebug() << "no such file uploader...nam:" << name;
    operation[QStringLiteral("url")] = url;
    SendOperation(operation);
}

TsBoardItem* TsWhiteBoard::FindItem(TsTabItem* tab) const
{
    for (TsBoardItem* item : m_items)
        if (item->tabItem == tab)
            return item;
    return nullptr;
}

bool TsWhiteBoard::HasItem(const TsBoardItem* item) const
{
    return std::find(m_items.begin(), m_items.end(), item) != m_items.end();
}

void TsWhiteBoard::SetCloseEnabled(TsBoardItem* item, bool enabled)
{
    if (item->tabItem && item->tabItem->button)
        item->tabItem->button->CloseButton()->setEnabled(enabled);
}

TsFileUploader* TsWhiteBoard::NewUploader(const QString& name)
{
    if (g_liveUploaders == 0 && g_httpInit() != AOSE_OK) {
        qWarning().noquote() << "initialize OSS failed!! the pages of::[" + name + "] are not uploaded";
        return nullptr;
    }
    ++g_liveUploaders;
    auto* uploader = new TsFileUploader(name);
    Registry().push_back(uploader);
    return uploader;
}

void TsWhiteBoard::ReleaseFinishedUploaders()
{
    std::vector<TsFileUploader*>& registry = Registry();
    qDebug() << "delete Uploader::" << g_liveUploaders << "::" << registry.size();
    if (g_liveUploaders <= 0)
        return;
    std::vector<TsFileUploader*> done;
    for (TsFileUploader* uploader : registry)
        if (uploader->IsThreadFinished() && uploader->IsReleased())
            done.push_back(uploader);
    for (TsFileUploader* uploader : done) {
        registry.erase(std::find(registry.begin(), registry.end(), uploader));
        delete uploader;
        --g_liveUploaders;
    }
    qDebug() << "delete Uploader:::: found:" << done.size();
    if (g_liveUploaders == 0 && !done.empty())
        g_httpShutdown();
}

void TsWhiteBoard::DeleteAllUploaders()
{
    std::vector<TsFileUploader*> all;
    all.swap(Registry());
    // Each stop aborts the running transfer and joins the thread.
    for (TsFileUploader* uploader : all) {
        uploader->Stop();
        delete uploader;
    }
    if (g_liveUploaders > 0) {
        g_liveUploaders = 0;
        g_httpShutdown();
    }
}

int TsWhiteBoard::LiveUploaderCount()
{
    return g_liveUploaders;
}

void TsWhiteBoard::SetHttpInitForTest(HttpInit init)
{
    g_httpInit = init ? init : &DefaultHttpInit;
}

void TsWhiteBoard::SetHttpShutdownForTest(HttpShutdown shutdown)
{
    g_httpShutdown = shutdown ? shutdown : &aos_http_io_deinitialize;
}

void TsWhiteBoard::LayoutChildren(int w, int h)
{
    if (m_pCurrentView)
        m_pCurrentView->setGeometry(0, 0, w, h - m_pTabBar->height());
    m_pTabBar->setGeometry(0, h - m_pTabBar->height(), w, m_pTabBar->height());
}

void TsWhiteBoard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setBrush(QColor(64, 64, 64));
    painter.drawRect(rect());
}

void TsWhiteBoard::resizeEvent(QResizeEvent* event)
{
    LayoutChildren(event->size().width(), event->size().height());
}
