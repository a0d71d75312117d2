#pragma once
// Modal dialog of a channel strip's "接入设备": a video and an audio capture device from the
// device lists, the camera's resolutions or the capture card's display modes, deinterlacing.
// The strip reads the results after the dialog was accepted.
#include <QDialog>
#include <QString>

class QCheckBox;
class QComboBox;
class QPushButton;
class QWidget;

class TSOpenDevice : public QDialog {
    Q_OBJECT
public:
    explicit TSOpenDevice(QWidget* parent = nullptr);
    ~TSOpenDevice() override = default;

    int m_iAudioIndex = 0;
    int m_iVideoIndex = 0;
    QString m_strVideoName;
    QString m_strAudioName;
    QString m_strResolution;
    QString m_strMode;
    bool m_bEraseTop = false;
    bool m_bDeinterlace = false;

    QComboBox* m_pVideoList = nullptr;
    QComboBox* m_pAudioList = nullptr;
    QWidget* m_pUsbSet = nullptr;
    QComboBox* m_pResolutionCombox = nullptr;
    QWidget* m_pBalckMagicSet = nullptr;
    QComboBox* m_pMode = nullptr;
    QWidget* m_pCommonSet = nullptr;
    QCheckBox* m_pEraseTop = nullptr;
    QCheckBox* m_pDeinterlanceCombox = nullptr;
    QPushButton* m_pSure = nullptr;

public slots:
    void slotSure();
    void slotSelectVideo(QString strVideoName);
};
