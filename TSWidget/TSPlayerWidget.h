#pragma once
// One channel strip: title, preview host, play controls. It never drives the media pipeline:
// it raises requests on the event bus (open, close, exchange) and emits its own control
// signals, which the input-source manager connects to itself when it opens a source for the
// strip; it learns what happens to its channel only through the manager's signals connected
// to its slots. GUI thread only.
// Dialogs run through TsModalDialog / TsFileDialog, the load menu through TsModalDialog, so
// tests answer them.
#include "struOpenVideo.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QDialog;
class QLabel;
class QPushButton;
class QSlider;
class TSAreaCaptureWidget;
class TSPlayerVolWidget;

class TSPlayerWidget : public QWidget {
    Q_OBJECT
public:
    explicit TSPlayerWidget(int iIndex, QWidget* parent = nullptr);
    ~TSPlayerWidget() override;

    // Renumbers the strip (after an exchange): title, channel-specific buttons, area frame.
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
    // The manager closed this channel because its source could not be opened: one box says so.
    void slotOpenVideoFailed(int iIndex, QString strName, QString strReason);
    void slotCloseAreaRect(int iIndex);
    void slotShowAreaRect(int iIndex);
    void slotSeekPressed();
    void slotSeek(int iValue);
    void slotSeekReleased();
    void slotSetVol();
    void slotVolChanged(int iVol);
    void slotCloseVideoSucess(int iIndex);
    void slotCloseMixAudio();

    TSAreaCaptureWidget* AreaFrame() const { return m_pAreaCapture.get(); }
    TSPlayerVolWidget* VolumePopup() const { return m_pVolWidget; }

private:
    // A fresh record for this strip: index, preview host and owner set, the rest default.
    struOpenVideo NewOpenRecord() const;
    // Stores the record, raises it and checks m_pPlay; a guest stream it replaces is gone.
    void OpenRecord(const struOpenVideo& record);

    int m_iIndex = 0;
    struOpenVideo m_stOpenVideo;   // last record raised, owner null when nothing is open
    qlonglong m_llGuestId = 0;
    bool m_bHasGuest = false;      // no guest until the first guest stream
    bool m_bShowingGuest = false;  // the channel still holds the guest's stream
    std::unique_ptr<TSAreaCaptureWidget> m_pAreaCapture;
    QPointer<QDialog> m_pMixAudioDlg;  // the mixing dialog, once this build has one
    TSPlayerVolWidget* m_pVolWidget = nullptr;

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
