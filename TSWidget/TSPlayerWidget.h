#pragma once
// One channel strip: title, preview host, play controls. It never drives the media pipeline:
// it raises requests on the event bus (open, close, exchange) and emits its own control
// signals, which the input-source manager connects to itself when it opens a source for the
// strip; it learns what happens to its channel only through the manager's signals connected
// to its slots. GUI thread only.
// Source dialogs, the mixing, picture-in-picture and volume pop-ups and the screen-area frame
// come with their own dialogs; until then those actions only log that they are not available.
#include "struOpenVideo.h"

#include <QWidget>

class QLabel;
class QPushButton;
class QSlider;

class TSPlayerWidget : public QWidget {
    Q_OBJECT
public:
    explicit TSPlayerWidget(int iIndex, QWidget* parent = nullptr);
    ~TSPlayerWidget() override;

    // Renumbers the strip (after an exchange): title, channel-specific buttons.
    void SetIndex(int index);
    int GetIndex() const { return m_iIndex; }
    // The widget the channel's player draws into (320 x 180).
    QWidget* previewHost() const { return m_pstPlayWidget; }
    void ResetPlayState();
    // "hh:mm:ss/hh:mm:ss" and, when the total is known, the slider at position * 100 / total.
    void ShowPlayTime(qlonglong llTime, qlonglong llTotalTime);

signals:
    void SignalMonitorAudio(int iIndex, bool bMonitor);
    void SignalVideoLoop(int iIndex, bool bLoop);
    void SignalPlay(int iIndex, bool bPlay);  // true asks to pause, false to resume
    void SignalFileSeek(int iIndex, int iValue);
    void SignalVolChanged(int iIndex, int iVol);

public slots:
    void slotExChange();
    void slotOpenMenu();
    void slotOpenDivece();
    void slotOpenImage();
    void slotOpenFile();
    void slotOpenURL();
    void slotDesktop();
    void slotRefresh();
    void slotClear();
    void slotMixAudio();
    void slotMonitorAudio();
    void slotLoop();
    void slotPlayOrPause();
    void slotPIP();
    void slotsJiabinLiveStart(qlonglong llId, QString strUrl);
    void slotsJiabinLiveLeave(qlonglong llId);
    void slotPlayerTime(qlonglong llTime, qlonglong llTotalTime, int iIndex);
    void slotCloseAreaRect(int iIndex);
    void slotShowAreaRect(int iIndex);
    void slotSeekPressed();
    void slotSeek(int iValue);
    void slotSeekReleased();
    void slotSetVol();
    void slotVolChanged(int iVol);
    void slotCloseVideoSucess(int iIndex);
    void slotCloseMixAudio();

private:
    // A fresh record for this strip: index, preview host and owner set, the rest default.
    struOpenVideo NewOpenRecord() const;

    int m_iIndex = 0;
    struOpenVideo m_stOpenVideo;   // last record raised, owner null when nothing is open
    qlonglong m_llGuestId = 0;
    bool m_bHasGuest = false;      // no guest until the first guest stream

    QWidget* m_pstTitleWidget = nullptr;
    QLabel* m_pTitleName = nullptr;
    QPushButton* m_pChangeVideo = nullptr;
    QPushButton* m_pMonitorAudio = nullptr;
    QPushButton* m_pPIP = nullptr;
    QPushButton* m_pMixAudio = nullptr;
    QPushButton* m_pOpenfileBTN = nullptr;
    QWidget* m_pstPlayWidget = nullptr;
    QPushButton* m_pPlay = nullptr;
    QSlider* m_pTestSlider = nullptr;
    QLabel* m_pstTime = nullptr;
    QPushButton* m_pLoop = nullptr;
    QPushButton* m_pVol = nullptr;
};
