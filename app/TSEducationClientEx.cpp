/*
 * Builds the studio's main window and acts as the junction between its widgets, the classroom
 * connection and the media functions. Construction runs in a fixed order: instance check, form,
 * logging, managers, layout, connections; when the check fails it stops there, with the widget and
 * manager pointers still null. After that, work arrives as signals: the event bus asks for
 * messages, video, login and broadcast, while the classroom object, living on its own thread,
 * delivers its data through queued connections. Media requests pass m_pInputSourceManger on to the
 * TsMedia functions, which accept null. StopServices ends the threads once, before the destructor
 * frees them.
 */
#include "TSEducationClientEx.h"

#include "TSChatManger.h"
#include "TSChatWidget.h"
#include "TSCommon.h"
#include "TSEducationClientExMedia.h"
#include "TSEducationEventManger.h"
#include "TSInteractionWidget.h"
#include "TSLoginDlg.h"
#include "TSPlayerLayoutWidget.h"
#include "TSUserListWidget.h"
#include "TsExceptionHandler.h"
#include "TsFloatBar.h"
#include "TsLog.h"
#include "TsLogSetup.h"
#include "TsMessageBox.h"
#include "TsSingleInstance.h"
#include "TsWhiteBoard.h"
#include "TsX11Windows.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace {
const char* const kWindowTitle = "Tesu在线教育";
// Names the instance lock and is also the second title searched for when another instance holds
// that lock.
const char* const kInstanceName = "TSEducationClientEx";
// 30 * 60 * 1000 = 1,800,000 ms, half an hour between refreshes.
const int kOssRefreshMs = 30 * 60 * 1000;
const unsigned long kThreadStopWaitMs = 2000;

// Stops a thread's event loop and waits a bounded time for it.
void StopThread(QThread& thread, const char* name)
{
    if (!thread.isRunning())
        return;
    thread.quit();
    // A thread that misses the limit is logged and left running, not terminated;
    // DeleteUnlessRunning meets it again in the destructor.
    if (!thread.wait(kThreadStopWaitMs))
        TS_LOG_ERROR("%s thread did not stop within %lu ms", name, kThreadStopWaitMs);
}

// Qt aborts the process when a running QThread is destroyed, so one that outlived its stop is
// leaked on purpose. A thread that was never started counts as not running and is deleted.
void DeleteUnlessRunning(QThread* thread, const char* name)
{
    if (thread->isRunning()) {
        TS_LOG_ERROR("%s thread still running at exit: left to the end of the process", name);
        return;
    }
    delete thread;
}
}  // namespace

TSEducationClientEx::TSEducationClientEx(QWidget* parent) : QMainWindow(parent)
{
    m_pInputThread->setObjectName("InputThread");
    m_pChatThread->setObjectName("ClassroomThread");
    TS_LOG_WARNING("程序开始,aaaaa");

    if (!CheckSingleInstance()) {
        m_bShouldExit = true;
        // Nothing has been started yet, so the services are marked as stopped: the destructor's
        // StopServices then returns at once and does not shut down media or a crash handler that
        // this instance never set up.
        m_bServicesStopped = true;
        return;
    }

    TS_LOG_WARNING("程序开始,bbbbb");
    SetupForm();
    setWindowTitle(QString::fromUtf8(kWindowTitle));
    // Replaces the 928x602 set by SetupForm; the widget sizes in InitLayout are chosen for this
    // width.
    setFixedSize(1280, 720);

    InitLogging();
    TS_LOG_WARNING("程序开始,TSEducationClientEx QThreadID : %lu",
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(QThread::currentThreadId())));
    TsExceptionHandler::GetInstance()->start();

    // The managers come before the connections because the bus slots hand m_pInputSourceManger on;
    // a video request arriving while it is null would only be logged and lost.
    InitManagers();
    InitLayout();
    InitConnections();
}

TSEducationClientEx::~TSEducationClientEx()
{
    // Must come first: the threads have to end before they can be deleted below. After a normal
    // close this returns immediately.
    StopServices();
    // The board is a child of the window; deleting it here also takes it off the child list, so
    // the base class does not delete it again.
    delete m_pWhiteBoard;
    m_pWhiteBoard = nullptr;
    // The timer was created without a parent, so nothing else frees it.
    delete m_pOssTimer;
    m_pOssTimer = nullptr;
    DeleteUnlessRunning(m_pChatThread, "classroom");
    DeleteUnlessRunning(m_pInputThread, "input");
}

// Returns true only when this process got the lock, which m_pSingleInstance then keeps for the
// window's lifetime. A lock that cannot be created counts as a refusal too, after a message giving
// no more than the fact; the reason goes to the log.
bool TSEducationClientEx::CheckSingleInstance()
{
    m_pSingleInstance = std::make_unique<TsSingleInstance>(kInstanceName);
    switch (m_pSingleInstance->Acquire()) {
    case TsSingleInstance::Result::Acquired:
        return true;
    case TsSingleInstance::Result::Failed:
        TS_LOG_ERROR("cannot create the instance lock %s (%s)", m_pSingleInstance->LockPath().c_str(),
                     m_pSingleInstance->FailureReason().c_str());
        TsMessageBox::information(this, QString::fromUtf8("提示"), QString::fromUtf8("创建Mutex失败!"));
        return false;
    case TsSingleInstance::Result::AlreadyRunning:
        break;
    }
    m_pSingleInstance.reset();
    uint32_t window = TsFindWindowByTitle(kWindowTitle);
    if (!window)
        window = TsFindWindowByTitle(kInstanceName);
    // Bringing the running window to the front is answer enough; the message appears only when
    // neither title finds one, for example while the other instance has no window yet.
    if (window) {
        TsRaiseWindow(window);
    } else {
        TsMessageBox::information(this, QString::fromUtf8("提示"),
                                  QString::fromUtf8("程序已经运行了哦，请不要重新启动!"));
    }
    return false;
}

void TSEducationClientEx::SetupForm()
{
    if (objectName().isEmpty())
        setObjectName("TSEducationClientExClass");
    resize(928, 602);
    setStyleSheet(QString());
    auto* central = new QWidget(this);
    central->setObjectName("centralWidget");
    setCentralWidget(central);
    setWindowTitle(QCoreApplication::translate("TSEducationClientExClass", "TSEducationClientEx"));
    QMetaObject::connectSlotsByName(this);
}

void TSEducationClientEx::InitLogging()
{
    TsInitLogging(GetModuleDir());
}

void TSEducationClientEx::InitManagers()
{
    // Done before any broadcast can begin here, so the unfinished recordings it finds are from an
    // earlier run. The text waits in m_strRecoveredNotice for the first show.
    m_strRecoveredNotice = TsMediaFinishRecordings();
    // Also moves the new manager to m_pInputThread and starts that thread, which is why only the
    // classroom thread is started below.
    m_pInputSourceManger = TsMediaCreateInputManager(m_pInputThread);

    TSChatManger* chat = TSChatManger::GetInstance();
    // Moved while the thread is still idle; events posted to the object wait until the thread's
    // loop runs.
    if (chat)
        chat->moveToThread(m_pChatThread);
    m_pChatThread->start(QThread::InheritPriority);
}

// Across, the fixed widths fill the window: 320 for the left column, 714 + 242 = 956 for board and
// chat, plus two margins and one gap of 1 pixel, gives 1279 of 1280. Widgets created without a
// parent get m_pCentralWidget as parent when their layouts join the outer one; the floating bar
// joins no layout and stays a separate top-level window.
void TSEducationClientEx::InitLayout()
{
    m_pCentralWidget = new QWidget(this);
    // QMainWindow deletes the central widget that SetupForm installed when this one takes its
    // place.
    setCentralWidget(m_pCentralWidget);

    auto* playerLayout = new TSPlayerLayoutWidget();
    playerLayout->setFixedSize(320, 500);
    m_pUserListWidget = new TSUserListWidget();
    m_pUserListWidget->setFixedWidth(320);
    auto* leftColumn = new QVBoxLayout();
    leftColumn->setContentsMargins(0, 0, 0, 0);
    leftColumn->setSpacing(0);
    leftColumn->addWidget(playerLayout);
    leftColumn->addWidget(m_pUserListWidget);

    m_pFloatBar = new TsFloatBar();
    connect(m_pFloatBar, &TsFloatBar::goHome, this, [this] {
        activateWindow();
        // Brings the window back from the minimized state, which activateWindow alone does not do.
        showNormal();
    });
    m_pFloatBar->show();

    m_pInteractionWidget = new TSInteractionWidget(this);
    m_pInteractionWidget->setFixedHeight(90);

    m_pWhiteBoard = new TsWhiteBoard(this);
    m_pWhiteBoard->setFixedSize(714, 630);
    InitWhiteBoard();

    auto* chatWidget = new TSChatWidget(this);
    chatWidget->setFixedWidth(242);

    auto* boardRow = new QHBoxLayout();
    boardRow->setContentsMargins(0, 0, 0, 0);
    boardRow->setSpacing(0);
    boardRow->addWidget(m_pWhiteBoard);
    boardRow->addWidget(chatWidget);

    auto* rightColumn = new QVBoxLayout();
    rightColumn->setContentsMargins(0, 0, 0, 0);
    rightColumn->setSpacing(0);
    rightColumn->addWidget(m_pInteractionWidget);
    rightColumn->addLayout(boardRow);

    auto* outer = new QHBoxLayout(m_pCentralWidget);
    outer->setContentsMargins(1, 1, 1, 1);
    outer->setSpacing(1);
    outer->addLayout(leftColumn);
    outer->addLayout(rightColumn);
}

void TSEducationClientEx::InitWhiteBoard()
{
    m_pOssTimer = new QTimer();
    TS_LOG_INFO("初始化白板");
    TSChatManger* chat = TSChatManger::GetInstance();
    if (chat) {
        // The classroom connection raises these on its network thread: queued to the window.
        connect(chat, &TSChatManger::notifyOSSUpdate, this, [this](TSOssInfo* info) {
            TS_VLOG(1, "OSS updated..");
            if (!info || !m_pWhiteBoard)
                return;
            m_pWhiteBoard->SetOssConfig(QString::fromStdString(info->accessKeyId),
                                        QString::fromStdString(info->accessKeySecret),
                                        QString::fromStdString(info->securityToken),
                                        QString::fromStdString(info->endpoint),
                                        QString::fromStdString(info->bucket),
                                        QString::fromStdString(info->uploadPath));
            // Only the upload path is logged; the key id, secret and token are kept out of the
            // log.
            TS_LOG_INFO("OSS初始化成功::%s", info->uploadPath.c_str());
        }, Qt::QueuedConnection);
        connect(chat, &TSChatManger::notifyLogin, this, [this, chat](TSTeacher* teacher) {
            TS_VLOG(1, "User-info updated..");
            if (!teacher || !m_pWhiteBoard)
                return;
            m_pWhiteBoard->SetPostUrl(chat->m_whiteBoardUrl);
            m_pWhiteBoard->SetLoginName(QString::fromStdString(teacher->name));
            TS_LOG_INFO("用户信息初始化成功:: %lld::%s::%s", static_cast<long long>(teacher->id),
                        teacher->name.c_str(), teacher->nickname.c_str());
        }, Qt::QueuedConnection);
        connect(chat, &TSChatManger::notifyLiveId, this, [this](qlonglong liveId) {
            TS_VLOG(1, "LiveId updated..");
            if (m_pWhiteBoard)
                m_pWhiteBoard->SetLiveId(liveId);
            TS_LOG_INFO("LiveID初始化成功:: %lld", static_cast<long long>(liveId));
        }, Qt::QueuedConnection);
    }
    // Runs on the GUI thread and looks the manager up at each tick, so a tick after it has gone
    // does nothing. The first tick comes a full interval after start; the first configuration has
    // to be requested elsewhere.
    connect(m_pOssTimer, &QTimer::timeout, this, [] {
        if (TSChatManger* manager = TSChatManger::GetInstance())
            manager->GetOssInfo();
    });
    m_pOssTimer->start(kOssRefreshMs);
}

void TSEducationClientEx::InitConnections()
{
    TSEducationEventManger* bus = TSEducationEventManger::GetInstance();
    // The bus connections use the default type: a signal emitted on the GUI thread runs its slot
    // inside the emit, so a modal box opened by slotMsg holds the emitter until it is closed.
    connect(bus, &TSEducationEventManger::signalMessageBox, this, &TSEducationClientEx::slotMsg);
    connect(bus, &TSEducationEventManger::signalCloseMessageBox, this, &TSEducationClientEx::slotCloseMsg);
    connect(bus, &TSEducationEventManger::signalNotice, this, [this](const QString& strMsg) {
        TsMessageBox::notice(this, QString::fromUtf8("提示"), strMsg);
    });
    connect(bus, &TSEducationEventManger::SignalOpenVideo, this, &TSEducationClientEx::slotOpenVideo);
    connect(bus, &TSEducationEventManger::SignalCloseVideo, this, &TSEducationClientEx::slotCloseVideo);
    connect(bus, &TSEducationEventManger::SignalLogin, this, &TSEducationClientEx::slotLogin);
    connect(bus, &TSEducationEventManger::SignalBeginLive, this, &TSEducationClientEx::slotBeginLive);
    connect(bus, &TSEducationEventManger::SignalStopLive, this, &TSEducationClientEx::slotStopLive);
    connect(bus, &TSEducationEventManger::SignalLiveSet, this, &TSEducationClientEx::slotLiveDialog);
    if (TSChatManger* chat = TSChatManger::GetInstance()) {
        connect(chat, &TSChatManger::signalUserLoginOff, this, &TSEducationClientEx::slotUserLoginOff,
                Qt::QueuedConnection);
        connect(chat, &TSChatManger::SignalCourseLeft, this,
                [this] { setWindowTitle(QString::fromUtf8(kWindowTitle)); }, Qt::QueuedConnection);
    }
    connect(bus, &TSEducationEventManger::SignalJoinCourse, this, [this](const QString& strName) {
        setWindowTitle(QString::fromUtf8(kWindowTitle) + " --- " + strName);
    });
}

// Hands ownership to the caller. Afterwards floatBar() is null and a second call returns null.
TsFloatBar* TSEducationClientEx::takeFloatBar()
{
    TsFloatBar* bar = m_pFloatBar;
    m_pFloatBar = nullptr;
    return bar;
}

void TSEducationClientEx::slotMsg(QString strMsg)
{
    TsMessageBox::information(this, QString::fromUtf8("提示"), strMsg);
}

// Boxes are matched by their exact text, so the sender must pass the same string it used to open
// them. Every visible box with that text is closed, as if OK had been pressed.
void TSEducationClientEx::slotCloseMsg(QString strMsg)
{
    TsMessageBox::closeNotice(strMsg);
    // The boxes are the window's children; a modal one returns from its own loop when done.
    for (QMessageBox* box : findChildren<QMessageBox*>()) {
        if (box->isVisible() && box->text() == strMsg)
            box->done(QMessageBox::Ok);
    }
}

void TSEducationClientEx::slotOpenVideo(struOpenVideo stParam)
{
    TsMediaOpenVideo(m_pInputSourceManger, stParam);
}

void TSEducationClientEx::slotCloseVideo(int iIndex)
{
    TsMediaCloseVideo(m_pInputSourceManger, iIndex);
}

void TSEducationClientEx::slotLogin()
{
    TSLoginDlg dialog;
    dialog.exec();
}

void TSEducationClientEx::slotBeginLive()
{
    // Zero means the broadcast started; any other result, including a missing output manager,
    // takes the failure path.
    if (TsMediaBeginLive() == 0)
        return;
    // The bars took this begin and show the live look: take it back before the box holds the
    // loop. Queued, so every listener has had the begin before the stop, whatever order they
    // connected to the bus in.
    QMetaObject::invokeMethod(this, [this] {
        // This also reaches slotStopLive, so the media side gets a stop for a broadcast that never
        // started.
        if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
            bus->EmitStopLive();
        TsMessageBox::information(this, QString::fromUtf8("提示"),
                                  QString::fromUtf8("直播启动失败，请检查课程的推流地址和直播设置"));
    }, Qt::QueuedConnection);
}

void TSEducationClientEx::slotStopLive()
{
    TsMediaStopLive(m_pInputSourceManger);
}

void TSEducationClientEx::slotLiveDialog()
{
}

void TSEducationClientEx::slotUserLoginOff()
{
    // Stops the broadcast before the widgets are reset. The EmitStopLive at the end is for the
    // other listeners; it comes back to slotStopLive as well, so stopping twice in a row has to
    // stay harmless.
    slotStopLive();
    if (m_pInteractionWidget)
        m_pInteractionWidget->ResetLoginButton();
    if (m_pUserListWidget)
        m_pUserListWidget->ClearUsers();
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitStopLive();
}

void TSEducationClientEx::StopServices()
{
    if (m_bServicesStopped)
        return;
    // Set before the waits below, so a nested or repeated call returns instead of stopping
    // everything again.
    m_bServicesStopped = true;
    StopThread(*m_pChatThread, "classroom");
    // The broadcast stops first (its recording is finished), then the input thread. With a
    // manager, the shutdown stops that thread itself within its own bound.
    const bool hadManager = m_pInputSourceManger != nullptr;
    // Takes the manager pointer by reference and sets it to null, hence the earlier copy in
    // hadManager. Without a manager it returns before touching the input thread, which then has to
    // be stopped here.
    TsMediaShutdown(m_pInputThread, m_pInputSourceManger);
    if (!hadManager)
        StopThread(*m_pInputThread, "input");
    // Last, so the crash handler still covers the stops above.
    TsExceptionHandler::GetInstance()->stop();
}

void TSEducationClientEx::closeEvent(QCloseEvent* event)
{
    // Holds the GUI thread for as long as the bounded stops take; the window is accepted for
    // closing only afterwards.
    StopServices();
    QMainWindow::closeEvent(event);
}

void TSEducationClientEx::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (m_strRecoveredNotice.isEmpty())
        return;
    // Queued, so the notice comes up over the window once it is on screen; without a box
    // that waits, since the teacher may already be typing.
    QString text;
    // Emptied before the call is queued, so another show event arriving before delivery, or a
    // later restore of the window, does not repeat the notice.
    text.swap(m_strRecoveredNotice);
    QMetaObject::invokeMethod(
        this, [this, text] { TsMessageBox::notice(this, QString::fromUtf8("提示"), text); }, Qt::QueuedConnection);
}
