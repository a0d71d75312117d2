#pragma once
// The main window: enforces a single running instance, creates the classroom connection on a
// thread of its own, lays out the studio and classroom widgets in a fixed 1280x720 window,
// feeds the whiteboard with what the classroom connection delivers and turns the event bus's
// requests into calls of the managers. GUI thread only.
#include "struOpenVideo.h"

#include <QMainWindow>
#include <QThread>

#include <memory>

class QTimer;
class TsFloatBar;
class TsSingleInstance;
class TsWhiteBoard;
class TSInputSourceManger;
class TSInteractionWidget;
class TSUserListWidget;

class TSEducationClientEx : public QMainWindow {
    Q_OBJECT
public:
    explicit TSEducationClientEx(QWidget* parent = nullptr);
    ~TSEducationClientEx() override;

    // True when construction found another running instance (or could not check): the program
    // must leave with code 0 without showing this window.
    bool ShouldExit() const { return m_bShouldExit; }

    // Stops the classroom thread, the broadcast and the input thread and removes the crash
    // handler; run by closeEvent and by main's teardown (a cancelled login never closes the
    // window). Safe to call more than once.
    void StopServices();

    TSInteractionWidget* interactionWidget() const { return m_pInteractionWidget; }
    TSUserListWidget* userListWidget() const { return m_pUserListWidget; }
    TsWhiteBoard* whiteBoard() const { return m_pWhiteBoard; }
    TsFloatBar* floatBar() const { return m_pFloatBar; }
    // The floating bar has no parent; main's teardown takes it and deletes it.
    TsFloatBar* takeFloatBar();
    QTimer* ossRefreshTimer() const { return m_pOssTimer; }
    QThread* classroomThread() { return m_pChatThread; }
    QThread* inputThread() { return m_pInputThread; }
    TSInputSourceManger* inputSourceManager() const { return m_pInputSourceManger; }

public slots:
    void slotMsg(QString strMsg);
    void slotCloseMsg(QString strMsg);
    void slotOpenVideo(struOpenVideo stParam);
    void slotCloseVideo(int iIndex);
    void slotLogin();
    void slotBeginLive();
    void slotStopLive();
    void slotLiveDialog();
    void slotUserLoginOff();

protected:
    void closeEvent(QCloseEvent* event) override;
    // The first show tells what the start finished of the recordings a crash had left.
    void showEvent(QShowEvent* event) override;

private:
    bool CheckSingleInstance();
    void SetupForm();
    void InitLogging();
    void InitManagers();
    void InitLayout();
    void InitWhiteBoard();
    void InitConnections();

    TSInputSourceManger* m_pInputSourceManger = nullptr;
    // Deleted with the window unless still running after their bounded stop: a running QThread
    // cannot be destroyed, and the process is ending anyway.
    QThread* const m_pInputThread = new QThread;
    TsWhiteBoard* m_pWhiteBoard = nullptr;
    QTimer* m_pOssTimer = nullptr;
    QThread* const m_pChatThread = new QThread;
    TsFloatBar* m_pFloatBar = nullptr;
    QWidget* m_pCentralWidget = nullptr;
    TSInteractionWidget* m_pInteractionWidget = nullptr;
    TSUserListWidget* m_pUserListWidget = nullptr;

    std::unique_ptr<TsSingleInstance> m_pSingleInstance;
    bool m_bShouldExit = false;
    bool m_bServicesStopped = false;
    // Said once, after the window shows; empty once said or when there is nothing to say.
    QString m_strRecoveredNotice;
};
