/*
 * Turns the mouse, wheel and keys into changes of the current page and paints the result. A press
 * creates a sprite, moves feed it points and the release ends it, unless the tool is the mover,
 * which scrolls, or the eraser, which highlights and erases. The tool and the page are asked of
 * the owner on each event, so neither is cached here. Canvas pixels become page points by dividing
 * by m_fScale and adding the page's offset; painting applies the same scale and offset the other
 * way round, so the two must change together.
 */
#include "TsPNGView.h"

#include "TsDocView.h"
#include "TsPage.h"
#include "TsSprite.h"
#include "TsSpriteManager.h"
#include "TsSpriteStack.h"
#include "TsSpriteType.h"

#include <QDebug>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QWheelEvent>

#include <algorithm>
#include <cstdlib>

TsPNGView::TsPNGView(TsDocView* owner) : QWidget(owner), m_pOwner(owner)
{
    setCursor(Qt::OpenHandCursor);
    // Moves must arrive with no button held too, for the eraser to highlight what lies under the
    // pointer.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
}

TsPNGView::~TsPNGView() = default;

int TsPNGView::Tool() const
{
    return m_pOwner->SpriteManager()->tool();
}

TsPage* TsPNGView::Page() const
{
    return m_pOwner->CurrentTsPage();
}

QSize TsPNGView::PageSize() const
{
    return Page()->PictureSize();
}

void TsPNGView::UpdateScale()
{
    const int pw = PageSize().width();
    // A page without a picture has width 0; keeping the old scale then avoids a division by zero
    // here and in the later conversions that divide by m_fScale.
    if (pw > 0 && width() > 0)
        m_fScale = static_cast<float>(width()) / static_cast<float>(pw);
}

QPoint TsPNGView::PagePoint(const QPoint& p) const
{
    // The offset counts picture pixels, so it is added after the division. At scale 0.5 and offset
    // 100, canvas point (50, 40) becomes page point (100, 180).
    return QPoint(qRound(p.x() / m_fScale), qRound(p.y() / m_fScale) + Page()->Offset());
}

QPoint TsPNGView::DrawingPoint() const
{
    if (!m_bShift)
        return PagePoint(m_currentPoint);
    // The shorter of the two distances counts and each axis keeps its own direction. Pressed at
    // (10, 10) and now at (50, -20), at scale 1 and offset 0: dx is 40, dy is -30, v is 30, and
    // the point is (40, -20).
    const int dx = m_currentPoint.x() - m_pressPoint.x();
    const int dy = m_currentPoint.y() - m_pressPoint.y();
    const int v = static_cast<int>(std::min(std::abs(dx), std::abs(dy)) / m_fScale);
    return PagePoint(m_pressPoint) + QPoint(dx >= 0 ? v : -v, dy >= 0 ? v : -v);
}

TsSprite* TsPNGView::PressedSprite() const
{
    // The QPointer covers a destroyed sprite; the search in the stack covers one that lives on but
    // was removed, or that belongs to a page no longer current.
    TsSprite* sprite = m_pPressedSprite.data();
    if (sprite && Page()->Sprites()->sprites().contains(sprite))
        return sprite;
    return nullptr;
}

void TsPNGView::mousePressEvent(QMouseEvent* event)
{
    m_bPressed = true;
    m_pressPoint = m_currentPoint = event->pos();
    // Cleared first, so that a press which gets no sprite does not go on drawing with the one
    // before.
    m_pPressedSprite = nullptr;
    const int tool = Tool();
    if (tool == TS_SPRITE_MOVE) {
        setCursor(Qt::ClosedHandCursor);
        // The anchor is a screen y, because DragScroll compares it with global positions.
        Page()->SetDragAnchor(std::max(event->globalPos().y(), 0));
    } else if (tool != TS_SPRITE_ERASER) {
        const QPoint point = PagePoint(event->pos());
        TsSpriteStack* stack = Page()->Sprites();
        qDebug() << "sprite_stack size:: " << stack->size();
        TsSprite* sprite = m_pOwner->SpriteManager()->newSprite(point);
        if (!sprite) {
            qDebug() << "no Sprite() allocated.";
            return;
        }
        stack->push(sprite);
        // Moves and the release use this pointer, not the top of the stack, so they reach the
        // sprite of this press even when another lies above it.
        m_pPressedSprite = sprite;
        sprite->press(point);
    }
    update();
}

void TsPNGView::mouseMoveEvent(QMouseEvent* event)
{
    m_currentPoint = event->pos();
    const int tool = Tool();
    if (m_bPressed) {
        if (tool == TS_SPRITE_MOVE) {
            DragScroll(event->globalPos().y());
        } else if (tool == TS_SPRITE_ERASER) {
            HoverErase(event->pos());
        } else {
            TsSprite* sprite = PressedSprite();
            if (!sprite) {
                qDebug() << " topSprite() failed..";
                return;
            }
            sprite->drag(DrawingPoint());
        }
    } else if (tool == TS_SPRITE_ERASER) {
        HoverErase(event->pos());
    }
    update();
}

void TsPNGView::mouseReleaseEvent(QMouseEvent* event)
{
    // Read before it is cleared: after EndPress the button's own release still arrives, and the
    // sprite must not be released twice.
    const bool wasPressed = m_bPressed;
    m_bPressed = false;
    m_currentPoint = event->pos();
    const QPoint point = PagePoint(event->pos());
    const int tool = Tool();
    if (tool == TS_SPRITE_MOVE) {
        setCursor(Qt::OpenHandCursor);
    } else if (tool == TS_SPRITE_ERASER) {
        qDebug() << "erase sprite @" << point;
        TsSpriteStack* stack = Page()->Sprites();
        stack->eraseAt(point);
        // The highlighted sprite may be the one just erased.
        stack->highlight(nullptr);
    } else {
        TsSprite* sprite = wasPressed ? PressedSprite() : nullptr;
        m_pPressedSprite = nullptr;
        if (!sprite) {
            qDebug() << " topSprite() failed..";
            return;
        }
        sprite->release(DrawingPoint());
    }
    update();
}

void TsPNGView::EndPress()
{
    if (!m_bPressed)
        return;
    m_bPressed = false;
    // Looked up while the old page is still current, since PressedSprite searches the current
    // page's stack; callers must therefore end the press before they switch.
    TsSprite* sprite = PressedSprite();
    m_pPressedSprite = nullptr;
    const int tool = Tool();
    if (tool == TS_SPRITE_MOVE)
        setCursor(Qt::OpenHandCursor);
    if (sprite && tool != TS_SPRITE_MOVE && tool != TS_SPRITE_ERASER) {
        qDebug() << "press ended by a page change at" << m_currentPoint;
        sprite->release(DrawingPoint());
    }
}

void TsPNGView::ClampOffset(int offset)
{
    TsPage* page = Page();
    // With a picture 1000 high, a canvas 300 high and scale 0.5, vh is 600 and the largest offset
    // 400: 500 becomes 400 and -20 becomes 0. A picture shorter than the view stays at 0.
    const int ph = PageSize().height();
    const int vh = static_cast<int>(height() / m_fScale);
    if (offset + vh < ph)
        page->SetOffset(offset < 1 ? 0 : offset);
    else
        page->SetOffset(ph - vh < 1 ? 0 : ph - vh);
}

void TsPNGView::ScrollBy(int d)
{
    TsPage* page = Page();
    ClampOffset(static_cast<int>(d / m_fScale + page->Offset()));
    update();
}

void TsPNGView::DragScroll(int screenY)
{
    TsPage* page = Page();
    // Moving the hand up raises the offset, so the page follows it: from anchor 500 to 480 at
    // scale 0.5 adds 40. The anchor then moves along, so that the next event adds just its own
    // step.
    ClampOffset(static_cast<int>((page->DragAnchor() - screenY) / m_fScale + page->Offset()));
    page->SetDragAnchor(std::max(screenY, 0));
    update();
}

void TsPNGView::HoverErase(const QPoint& canvasPoint)
{
    TsSpriteStack* stack = Page()->Sprites();
    stack->highlight(stack->spriteAt(PagePoint(canvasPoint)));
}

void TsPNGView::wheelEvent(QWheelEvent* event)
{
    qDebug() << "scroll :" << event->angleDelta();
    // The sign alone counts, so each wheel event scrolls 30 canvas pixels however large its delta
    // is.
    ScrollBy(event->angleDelta().y() <= 0 ? 30 : -30);
    event->accept();
}

void TsPNGView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Shift) {
        m_bShift = true;
        qDebug() << "SHIFT DOWN...";
    }
}

void TsPNGView::keyReleaseEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Left: m_pOwner->PrevPage(); break;
    case Qt::Key_Up: ScrollBy(-40); break;
    case Qt::Key_Right: m_pOwner->NextPage(); break;
    case Qt::Key_Down: ScrollBy(40); break;
    case Qt::Key_Shift:
        m_bShift = false;
        qDebug() << "SHIFT UP...";
        break;
    default: break;
    }
}

void TsPNGView::focusOutEvent(QFocusEvent*) {}

void TsPNGView::paintEvent(QPaintEvent*)
{
    TsPage* page = Page();
    const QPixmap* picture = page->Pixmap();
    if (!picture || picture->isNull() || width() <= 0 || height() <= 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const int pw = picture->width();
    m_fScale = static_cast<float>(width()) / static_cast<float>(pw);
    painter.fillRect(rect(), Qt::white);
    // The part of the picture shown has the canvas's proportions: a canvas of 500 by 300 over a
    // picture 1000 wide shows 600 rows, starting at the offset.
    const QRect source(0, page->Offset(), pw, height() * pw / width());
    painter.drawPixmap(rect(), *picture, source);
    // Sprites hold page points, so they need the offset and scale the picture was just drawn with.
    page->Sprites()->paint(&painter, page->Offset(), m_fScale);
    painter.setPen(QPen(Qt::black, 4));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(0, 0, width() - 1, height() - 1);
}
