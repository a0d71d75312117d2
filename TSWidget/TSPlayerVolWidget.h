#pragma once
// The small volume pop-up of a channel strip: a vertical slider 0-100 that closes when the
// mouse leaves it. GUI thread.
#include <QDialog>

class QSlider;

class TSPlayerVolWidget : public QDialog {
    Q_OBJECT
public:
    explicit TSPlayerVolWidget(QWidget* parent = nullptr);
    void ResetVolume();

signals:
    void signalVolChanged(int iVol);

public slots:
    void slotVolChanged(int iVol);

protected:
    void leaveEvent(QEvent* event) override;

private:
    QSlider* m_pVol = nullptr;
};
