#pragma once
// The mixing dialog of the channel-0 strip: switches a second sound into the broadcast on or
// off, chooses it (a sound capture device, "通道2" or "系统声音") and sets its volume. It speaks
// only through the event bus. Shown without blocking; kept by the strip between shows until
// channel 0 closes.
#include <QDialog>
#include <QString>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QVBoxLayout;

class TSMixAudioSetWidget : public QDialog {
    Q_OBJECT
public:
    explicit TSMixAudioSetWidget(QWidget* parent = nullptr);
    ~TSMixAudioSetWidget() override;

    // Device names, then "通道2" and "系统声音"; the source confirmed last is made current.
    void RefreshDeviceList();

    QCheckBox* m_bMixAudio = nullptr;
    QComboBox* m_pAudioDevice = nullptr;
    QSlider* m_pVol = nullptr;
    QPushButton* m_pSure = nullptr;
    QPushButton* m_pCancel = nullptr;

public slots:
    void slotMixAudio();
    void slotVolChange(int nVol);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString m_strDeviceName;
    QVBoxLayout* m_pMainLayout = nullptr;
    QLabel* label = nullptr;
    QLabel* m_pVolLabel = nullptr;
};
