#pragma once
// The live settings a teacher picks: camera and microphone (for the preview only), the
// picture's aspect ratio and quality class, and whether and where the broadcast is recorded.
// It only writes settings keys; the output manager reads them when the next broadcast starts.
// A 160 x 120 preview of the chosen camera with a sound meter runs while the dialog exists.
//
// GUI thread. The preview source captures on its own reader threads into its queues; a 10 ms
// timer here empties them, showing the newest picture and the newest level. 刷新设备 rescans
// on a thread of its own ("device-list"), since the sound server may take seconds to answer;
// the lists are shown again when it is done, and closing abandons it.
#include "TsDShowDeviceDiscovery.h"

#include <QDialog>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTimer;
class TsPhysicalDeviceProcess;
class TsPreviewWidget;

class TSLiveSetDlg : public QDialog {
    Q_OBJECT
public:
    explicit TSLiveSetDlg(QWidget* parent = nullptr);
    ~TSLiveSetDlg() override;

    TsPreviewWidget* PreviewWidget() const { return m_pPreviewWidget; }
    // The source of the running preview, or null.
    TsPhysicalDeviceProcess* PreviewSource() const { return m_pPreviewSource.get(); }

public slots:
    void slotAdvancedSet();
    void slotRefreshVideo();
    void slotSaveVideo();
    void slotSelectSaveAddr();

private:
    void BuildForm();
    void LoadConfig();
    void updateConfig();
    void InitDeviceList();
    void initSourcePreview();
    void StopSourcePreview();
    void OnPreviewTimer();
    void OnDeviceSelected();
    void OnDevicesRefreshed();
    void AbandonRefresh();

    TsPreviewWidget* m_pPreviewWidget = nullptr;
    std::vector<DShowVideoDevice> m_videoDevices;
    std::vector<DShowAudioDevice> m_audioDevices;
    int m_iSelectedVideo = -1;
    int m_iSelectedAudio = -1;
    std::unique_ptr<TsPhysicalDeviceProcess> m_pPreviewSource;
    QTimer* m_pPreviewTimer = nullptr;
    // The rescan thread reads only m_abandonRefresh; the rest is the GUI thread's.
    std::thread m_refreshThread;
    std::atomic<bool> m_abandonRefresh{false};
    QString m_refreshVideo, m_refreshAudio;  // the choice when the rescan began

    QWidget* m_pReplayWidget = nullptr;
    QComboBox* m_pVideo = nullptr;
    QComboBox* m_pAudio = nullptr;
    QComboBox* m_pCDN = nullptr;
    QPushButton* m_pRefreshDievce = nullptr;
    QPushButton* m_p169 = nullptr;
    QPushButton* m_p43 = nullptr;
    QPushButton* m_pPuQing = nullptr;
    QPushButton* m_pBiaoQing = nullptr;
    QPushButton* m_pGaoQing = nullptr;
    QCheckBox* m_bSaveVideo = nullptr;
    QLineEdit* m_pMp4Path = nullptr;
    QPushButton* m_pSelectSaveAddr = nullptr;
    QPushButton* m_pLiveAdvancedSet = nullptr;
    QPushButton* m_butSave = nullptr;
    QPushButton* m_butExit = nullptr;
};
