#pragma once
// The page canvas of a document view: paints the current page's picture scaled to its width
// with the page's sprites on top, and turns the mouse, the keys and the wheel into drawing,
// erasing, scrolling and page turns. Sprites are always given page points. GUI thread only.
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QWidget>

class TsDocView;
class TsPage;
class TsSprite;

class TsPNGView : public QWidget {
public:
    explicit TsPNGView(TsDocView* owner);
    ~TsPNGView() override;

    QSize sizeHint() const override { return QSize(400, 300); }
    QSize minimumSizeHint() const override { return QSize(400, 300); }

    // The current page's picture width and height.
    QSize PageSize() const;
    float Scale() const { return m_fScale; }
    // Canvas width / picture width; kept as it was for a page without picture.
    void UpdateScale();
    bool IsShift() const { return m_bShift; }
    void SetShift(bool held) { m_bShift = held; }
    bool IsPressed() const { return m_bPressed; }
    // Scrolls the current page by d canvas pixels, kept within the page.
    void ScrollBy(int d);
    // Ends a held press before the page changes: a drawing is released at its last point.
    void EndPress();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int Tool() const;
    TsPage* Page() const;
    QPoint PagePoint(const QPoint& canvasPoint) const;
    // The point a drawing gets: with Shift held, moved from the press point by the same
    // distance along both axes.
    QPoint DrawingPoint() const;
    // The sprite this press pushed, while it is still on the current page.
    TsSprite* PressedSprite() const;
    void DragScroll(int screenY);
    void HoverErase(const QPoint& canvasPoint);
    void ClampOffset(int offset);

    TsDocView* m_pOwner;
    float m_fScale = 1.0f;
    bool m_bPressed = false;
    bool m_bShift = false;
    QPoint m_pressPoint;
    QPoint m_currentPoint;
    QPointer<TsSprite> m_pPressedSprite;
};
