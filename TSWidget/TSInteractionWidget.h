#pragma once
// The toolbar across the top of the main window. It never drives the broadcast itself: it
// raises requests on the event bus and follows the live state only through the bus's
// SignalBeginLive / SignalStopLive, whoever raised them. Whether a classroom button may act
// is read from the chat manager's logged-in and course-joined flags at the click.
// This build carries the document, live and login buttons; the other classroom buttons
// come with their dialogs.
#include <QWidget>

class QPushButton;

class TSInteractionWidget : public QWidget {
    Q_OBJECT
public:
    explicit TSInteractionWidget(QWidget* parent);
    ~TSInteractionWidget() override;

    // Back to "登录", after the classroom server has ended the login.
    void ResetLoginButton();

public slots:
    void slotLive();
    void slotLogin();
    void slotOpenDoc();
    void slotLoginSucess(QString strNickName);

private:
    // True when logged in and in a course; otherwise tells the teacher what is missing.
    bool CheckInCourse();
    void SetLiveState(bool bLive);

    QPushButton* m_pOpenDocBtn = nullptr;
    QPushButton* m_pLiveBTN = nullptr;
    QPushButton* m_pstLogin = nullptr;
    bool m_bLive = false;
};
