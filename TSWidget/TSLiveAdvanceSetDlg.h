#pragma once
// The encoder side of the live settings: rate control, frame rate, key-frame interval, sound
// rate and bit rate, and whether pictures keep their proportions. It only writes settings keys;
// the output manager reads them when the next broadcast starts. GUI thread.
#include <QDialog>

class QCheckBox;
class QComboBox;
class QPushButton;

class TSLiveAdvanceSetDlg : public QDialog {
    Q_OBJECT
public:
    explicit TSLiveAdvanceSetDlg(QWidget* parent = nullptr);
    ~TSLiveAdvanceSetDlg() override;

    void LoadConfig();
    void SaveConfig();

private:
    QComboBox* m_ctrlMode = nullptr;
    QComboBox* m_fps = nullptr;
    QComboBox* m_keyInt = nullptr;
    QComboBox* m_sampleRate = nullptr;
    QComboBox* m_audBitrate = nullptr;
    QCheckBox* m_bScaleByBili = nullptr;
    QCheckBox* m_removeTop = nullptr;
    QPushButton* m_butSave = nullptr;
    QPushButton* m_butExit = nullptr;
};
