#pragma once
// The floating live bar: a frameless always-on-top strip hanging from the top edge of the
// primary screen. Only its bottom 4 px show until the mouse enters it, when it slides down;
// it slides back up when the mouse leaves. It shows the live state and the bus's upload and
// download rates, and carries a live button and a button that brings the main window back.
// A rate label that has heard nothing for 3 s (by GetTimeMs) returns to "--": a frozen figure
// would hide a dropped stream. GUI thread only; bus signals raised elsewhere arrive queued.
#include <QPoint>
#include <QWidget>

#include <cstdint>

class QLabel;
class QMouseEvent;
class QPushButton;
class QTimer;

class TsFloatBar : public QWidget {
    Q_OBJECT
public:
    explicit TsFloatBar(QWidget* parent = nullptr);
    ~TsFloatBar() override;

    void SetLiveState(bool bLive);

    // "%1%2" of a rate in bytes per second: B/s, K/s above 1000, M/s above 1000 K (integer
    // steps, 64-bit). Empty for a negative rate, which leaves the label as it was.
    static QString RateText(qint64 rate);
    // How long a rate stays shown without a newer one.
    static constexpr int64_t kRateStaleMs = 3000;

signals:
    void stopLive();
    void goHome();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void OnLiveRequest();
    void StartSlide(bool bDown);
    void OnSlideStep();
    void ShowRate(QLabel* label, int64_t* lastMs, long rate);
    void CheckStaleRates();

    QLabel* m_pStatusIcon = nullptr;
    QLabel* m_pStatusText = nullptr;
    QLabel* m_pUploadRate = nullptr;
    QLabel* m_pDownloadRate = nullptr;
    QPushButton* m_pLiveBtn = nullptr;
    QPushButton* m_pHomeBtn = nullptr;
    QTimer* m_pSlideTimer = nullptr;
    bool m_bSlideDown = false;
    int m_iHiddenStrip = 4;  // height left on screen when slid up
    int m_iScreenTop = 0;    // top edge of the primary screen in desktop coordinates
    bool m_bAutoHide = true;
    bool m_bDrag = false;
    QPoint m_dragOffset;       // cursor minus bar position at the press
    bool m_bLive = false;
    QTimer* m_pStaleTimer = nullptr;
    int64_t m_llUploadMs = -1;    // GetTimeMs of the last upload rate; -1: none shown
    int64_t m_llDownloadMs = -1;
};
