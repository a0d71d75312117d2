#pragma once
// The movable, resizable frame that marks the screen area a channel captures. It stores the
// area inside its 5 px border with TSEducationConfigManger::setChannelRect under its channel
// index, from which the screen-area source reads it at every frame; it stores only while it is
// shown, so a hidden frame never overwrites a rectangle another channel is capturing. A preset
// sizes the captured area itself (the border and the bar come on top); the area is never less
// than 160 x 90. GUI thread.
#include <QDialog>
#include <QPoint>

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;

class TSAreaCaptureWidget : public QDialog {
    Q_OBJECT
public:
    explicit TSAreaCaptureWidget(int iIndex, QWidget* parent = nullptr);
    ~TSAreaCaptureWidget() override;

    void SetIndex(int iIndex);
    int GetIndex() const { return m_iIndex; }
    void SaveAreaRect();
    // The captured area becomes w x h; free resizing off.
    void SetAreaSize(int w, int h);

    static constexpr int kBorder = 5;
    static constexpr int kBarHeight = 38;
    static constexpr int kMinAreaWidth = 160;
    static constexpr int kMinAreaHeight = 90;

public slots:
    void slotVideoType(QString strText);
    void slotClick169();
    void slotClick43();

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    enum class Region { Move, ResizeBottomRight };
    void ApplyPreset(const QString& text);
    void ResizeWindow(int w, int h);

    int m_iIndex = 0;
    bool m_bPressed = false;
    bool m_bFreeResize = false;
    QPoint m_dragOffset;
    Region m_region = Region::Move;

    QFrame* m_pArea = nullptr;
    QWidget* m_pSecondWidget = nullptr;
    QLabel* m_pName = nullptr;
    QComboBox* m_pVideoType = nullptr;
    QPushButton* m_p169 = nullptr;
    QPushButton* m_p43 = nullptr;
};
