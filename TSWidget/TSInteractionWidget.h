#pragma once
// The toolbar across the top of the main window. It never drives the broadcast itself: it
// raises requests on the event bus and follows the live state only through the bus's
// SignalBeginLive / SignalStopLive, whoever raised them. Whether a classroom button may act
// is read from the chat manager's logged-in and course-joined flags at the click.
// The live time comes from GetTimeMs (the program's clock, injectable in tests). GUI thread only.
#include <QTimer>
#include <QWidget>

#include <cstdint>

class QLabel;
class QPushButton;
class TSSignDlg;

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
    void slotLiveSet();
    void slotCourseList();
    void slotBBS();
    void slotSign();
    void slotExamination();
    void slotOpenDoc();
    void slotShare();
    void slotLoginSucess(QString strNickName);
    void slotLiveTime();

private:
    // True when logged in and in a course; otherwise tells the teacher what is missing.
    bool CheckInCourse();
    bool CheckLogin();
    void OnBeginLive();
    void OnStopLive();
    void SetLiveLook(bool bLive);

    QPushButton* m_pCourseListBtn = nullptr;
    QPushButton* m_pOpenDocBtn = nullptr;
    QPushButton* m_pSignBtn = nullptr;
    QPushButton* m_pExaminationBtn = nullptr;
    QPushButton* m_pPPSBtn = nullptr;
    QPushButton* m_pShare = nullptr;
    QLabel* m_pTimeLabel = nullptr;
    QPushButton* m_pLiveBTN = nullptr;
    QPushButton* m_pstSetBtn = nullptr;
    QPushButton* m_pstLogin = nullptr;

    QTimer m_liveTimer;
    int64_t m_llLiveStartMs = 0;
    bool m_bLive = false;
    TSSignDlg* m_pSignDlg = nullptr;  // made at the first use, then shown again
};
