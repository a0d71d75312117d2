#pragma once
// The picture-in-picture dialog of the channel-1 strip: four corner presets, off, or a custom
// layout from three sliders. Every choice is written to the settings store at once, where
// channel 0's video dispatch reads it for every picture. Run modally.
#include <QDialog>

class QLabel;
class QPushButton;
class QSlider;
class QWidget;

class TSPipDlg : public QDialog {
    Q_OBJECT
public:
    explicit TSPipDlg(QWidget* parent = nullptr);

    QPushButton* m_pPipOff = nullptr;
    QPushButton* m_pPipLeftTop = nullptr;
    QPushButton* m_pPipRightTop = nullptr;
    QPushButton* m_pPipLeftBotton = nullptr;
    QPushButton* m_pPipRightBotton = nullptr;
    QPushButton* m_pSelfSet = nullptr;
    QWidget* m_pAdvanceSet = nullptr;
    QSlider* m_posSize = nullptr;
    QSlider* m_posX = nullptr;
    QSlider* m_posY = nullptr;

public slots:
    void slotPipOff();
    void slotLeftButton();
    void slotRightTop();
    void slotLeftTop();
    void slotRightButton();
    void slotSelfSet();
    void slotPosX(int iValue);
    void slotPosY(int iValue);
    void slotPosSize(int iValue);

private:
    void WritePreset(bool on, float x, float y, float size);
    void WriteSliders();
    // The stored layout into the sliders without sending it back.
    void LoadSliders();
};
