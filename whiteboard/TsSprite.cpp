/*
 * Turns pointer input on a page into shapes that are painted, hit-tested and sent as draw
 * operations. A press fixes the start point, drags change the painted path, and the release
 * settles the shape and builds the outline used for hits. A pen stroke grows point by point and
 * goes out in pieces while it is being drawn; the other shapes are redrawn from their start point
 * on each drag and go out once, at release, or leave the page if they are too small. Sending goes
 * through sendDraw(), which fills the shape's data object before the sprite manager builds the
 * operation from the sprite.
 */
#include "TsSprite.h"

#include "TsSpriteHost.h"
#include "TsSpriteManager.h"
#include "TsSpriteStack.h"

#include <QDebug>
#include <QJsonArray>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPolygonF>
#include <QTimer>

#include <cstdlib>

namespace {

constexpr int kPenChunkMs = 100;

// The area within r of a polyline: its discs and bands joined, as a stroke of width 2r with
// round caps and joins. The eraser must hit every point the drawing covers, bends included.
QPainterPath BandAround(const QPainterPath& line, qreal r)
{
    QPainterPathStroker stroker;
    stroker.setWidth(2 * r);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(line);
}

// Flattens the points to x, y, x, y, so the array holds twice as many numbers as the "count" sent
// beside it: (3,4) and (5,6) become [3,4,5,6].
QJsonArray Positions(const QVector<QPoint>& points)
{
    QJsonArray pos;
    for (const QPoint& p : points) {
        pos.append(p.x());
        pos.append(p.y());
    }
    return pos;
}

}  // namespace

TsSprite::TsSprite(TsSpriteHost* view, int typeCode, const QString& typeName, const QPoint& position,
                   const QColor& color, int weight)
    : m_position(position), m_pPath(new QPainterPath), m_nWeight(weight), m_color(color),
      m_pen(color, weight, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin),
      m_highlightPen(QColor(0xff, 0x00, 0xff), 2, Qt::DotLine, Qt::RoundCap, Qt::RoundJoin),
      m_strTypeName(typeName), m_nTypeCode(typeCode), m_pDocView(view)
{
}

TsSprite::~TsSprite()
{
    delete m_pPath;
}

void TsSprite::paint(QPainter* painter)
{
    if (m_bHighlighted)
        return;  // the stack draws it last, over the others
    painter->strokePath(*m_pPath, m_pen);
}

void TsSprite::resetPath()
{
    // The old path is freed here, so a reference obtained from drawnPath() must not be kept across
    // a drag or release.
    delete m_pPath;
    m_pPath = new QPainterPath;
}

void TsSprite::sendDraw()
{
    // Called for its effect on m_data, not for its result. Each call on a pen sprite uses up the
    // waiting points, so it must run exactly once per draw.
    data();
    m_pDocView->SpriteManager()->buildDraw(this);
}

void TsSprite::leavePage()
{
    // Only the page's reference goes; the sprite object itself is not deleted here. Without a
    // current page stack nothing happens.
    if (TsSpriteStack* stack = m_pDocView->PageStack())
        stack->remove(this);
}

TsPenSprite::TsPenSprite(TsSpriteHost* view, const QPoint& position, const QColor& color, int weight)
    : TsSprite(view, TS_SPRITE_PEN, QStringLiteral("pen"), position, color, weight), m_pTimer(new QTimer(this))
{
    connect(m_pTimer, &QTimer::timeout, this, &TsPenSprite::onTick);
}

void TsPenSprite::press(const QPoint& p)
{
    m_position = p;
    m_startPoint = p;
    // A click without movement still leaves a dot.
    const QPoint next = p + QPoint(1, 1);
    m_stroke << p << next;
    m_chunk << p << next;
    // The timer repeats until release() stops it, so a long stroke is sent while it is still being
    // drawn.
    m_pTimer->start(kPenChunkMs);
    m_pPath->moveTo(p);
    m_pPath->lineTo(next);
}

void TsPenSprite::drag(const QPoint& p)
{
    m_stroke << p;
    m_chunk << p;
    m_pPath->lineTo(p);
}

void TsPenSprite::onTick()
{
    if (m_stroke.isEmpty())
        return;
    qDebug() << "line :from " << m_startPoint << "->" << m_releasePoint;
    // A pen held still has added no points since the last tick, so no empty draw goes out.
    if (m_chunk.isEmpty())
        return;
    sendDraw();
    qDebug() << "timeout:" << m_data;
}

void TsPenSprite::release(const QPoint& p)
{
    m_releasePoint = p;
    // Stopped before the rest is flushed: the last points go at once instead of waiting for a
    // tick, and no tick follows the release.
    m_pTimer->stop();
    if (!m_chunk.isEmpty())
        sendDraw();
    if (!m_stroke.isEmpty())
        updateHitPath();
}

void TsPenSprite::updateHitPath()
{
    if (m_stroke.isEmpty()) {
        qDebug() << "invalid points..";
        return;
    }
    QPainterPath line(m_stroke.first());
    for (int i = 1; i < m_stroke.size(); ++i)
        line.lineTo(m_stroke[i]);
    // The radius is half the line width plus half a pixel: weight 4 gives 2.5, a band 5 pixels
    // wide.
    m_hitPath = BandAround(line, m_nWeight * 0.5f + 0.5f);
}

QJsonObject& TsPenSprite::data()
{
    // "seqid" is the index of the chunk's first point within the stroke, so it must be read before
    // m_nSent advances. A first chunk of 5 points goes as seqid 0, count 5; the next one of 4 as
    // seqid 5, count 4, leaving m_nSent at 9.
    m_data[QStringLiteral("seqid")] = m_nSent;
    m_data[QStringLiteral("count")] = m_chunk.size();
    m_nSent += m_chunk.size();
    m_data[QStringLiteral("pos")] = Positions(m_chunk);
    m_chunk.clear();
    qDebug() << "XXXX[Pen]:" << m_data;
    return m_data;
}

QJsonObject TsPenSprite::sentData() const
{
    // The stroke's first m_nSent points have gone, in chunks; the rest goes with the next one.
    QJsonObject whole = m_data;
    whole[QStringLiteral("seqid")] = 0;
    whole[QStringLiteral("count")] = m_nSent;
    whole[QStringLiteral("pos")] = Positions(m_stroke.mid(0, m_nSent));
    return whole;
}

TsLineSprite::TsLineSprite(TsSpriteHost* view, const QPoint& position, const QColor& color, int weight)
    : TsSprite(view, TS_SPRITE_LINE, QStringLiteral("line"), position, color, weight)
{
}

void TsLineSprite::press(const QPoint& p)
{
    m_startPoint = p;
}

void TsLineSprite::drawTo(const QPoint& p)
{
    // The earlier segment is thrown away, so one straight line follows the pointer instead of a
    // fan of them.
    resetPath();
    m_pPath->moveTo(m_startPoint);
    m_pPath->lineTo(p);
}

void TsLineSprite::drag(const QPoint& p)
{
    drawTo(p);
}

void TsLineSprite::release(const QPoint& p)
{
    m_releasePoint = p;
    // Ending on the start point counts as no line, even if drags in between had drawn one.
    if (p == m_startPoint) {
        leavePage();
        return;
    }
    // What is shown and hit must be what is sent, wherever the last drag was.
    drawTo(p);
    sendDraw();
    updateHitPath();
}

void TsLineSprite::updateHitPath()
{
    QPainterPath line(m_startPoint);
    line.lineTo(m_releasePoint);
    m_hitPath = BandAround(line, m_nWeight * 0.5f + 0.5f);
}

QJsonObject& TsLineSprite::data()
{
    // Reads both end points afresh and uses nothing up, so repeated calls give the same object.
    // release() has to store m_releasePoint before sending.
    m_data[QStringLiteral("count")] = 2;
    m_data[QStringLiteral("pos")] = Positions({m_startPoint, m_releasePoint});
    return m_data;
}

TsBoxSprite::TsBoxSprite(TsSpriteHost* view, int typeCode, const QString& typeName, const QPoint& position,
                         const QColor& color, int weight)
    : TsSprite(view, typeCode, typeName, position, color, weight)
{
}

void TsBoxSprite::press(const QPoint& p)
{
    m_startPoint = p;
    m_pPath->moveTo(p);
}

bool TsBoxSprite::isLargeEnough(const QPoint& p) const
{
    const QPoint d = p - m_startPoint;
    // Both directions must exceed the width strictly, whichever way the drag went: with weight 4,
    // an offset of (-5,5) passes and (4,30) does not.
    return std::abs(d.x()) > m_nWeight && std::abs(d.y()) > m_nWeight;
}

void TsBoxSprite::drawTo(const QPoint& p)
{
    // Set before updateHitPath(), which takes the opposite corner from it.
    m_dragPoint = p;
    resetPath();
    const QPoint d = p - m_startPoint;
    addShape(QRectF(m_startPoint, QSizeF(d.x(), d.y())));
    updateHitPath();
}

void TsBoxSprite::drag(const QPoint& p)
{
    // While the pointer is too close to the start, the last shape that passed stays on screen.
    if (isLargeEnough(p))
        drawTo(p);
}

void TsBoxSprite::release(const QPoint& p)
{
    m_releasePoint = p;
    if (p == m_startPoint || !isLargeEnough(p)) {
        leavePage();
        return;
    }
    drawTo(p);
    sendDraw();
}

QJsonObject& TsBoxSprite::data()
{
    m_data[QStringLiteral("count")] = 2;
    m_data[QStringLiteral("pos")] = Positions({m_startPoint, m_releasePoint});
    qDebug() << logTag() << m_data;
    return m_data;
}

TsRectSprite::TsRectSprite(TsSpriteHost* view, const QPoint& position, const QColor& color, int weight)
    : TsBoxSprite(view, TS_SPRITE_RECT, QStringLiteral("rect"), position, color, weight)
{
}

void TsRectSprite::addShape(const QRectF& box)
{
    m_pPath->addRect(box);
}

void TsRectSprite::updateHitPath()
{
    // The outline through the four corners, widened by half the line width on both sides.
    const QPointF a(m_startPoint), c(m_dragPoint);
    QPainterPath outline(a);
    outline.lineTo(c.x(), a.y());
    outline.lineTo(c);
    outline.lineTo(a.x(), c.y());
    outline.closeSubpath();
    // Only the outline can be hit, not the inside: weight 4 reaches 2 pixels to either side of
    // each edge.
    m_hitPath = BandAround(outline, m_nWeight * 0.5f);
}

TsEllipseSprite::TsEllipseSprite(TsSpriteHost* view, const QPoint& position, const QColor& color, int weight)
    : TsBoxSprite(view, TS_SPRITE_ELLIPSE, QStringLiteral("ellipse"), position, color, weight)
{
}

void TsEllipseSprite::drag(const QPoint& p)
{
    qDebug() << "move EllipseSprite";
    TsBoxSprite::drag(p);
}

void TsEllipseSprite::addShape(const QRectF& box)
{
    m_pPath->addEllipse(box);
}

void TsEllipseSprite::updateHitPath()
{
    // The ring between an ellipse shrunk and one grown by about half the line width. The box
    // is normalised first, so a shape dragged up or left gets the same ring.
    const QRect box = QRect(m_startPoint, m_dragPoint).normalized();
    // Truncated to whole pixels: weight 5 gives k = 2 inwards and m = 3 outwards, weight 1 gives 0
    // and 1. The outer ellipse therefore stays outside the inner one even for the thinnest line.
    const int k = static_cast<int>(m_nWeight * 0.5f);
    const int m = static_cast<int>(m_nWeight * 0.5f + 1);
    QPainterPath ring;
    // With the odd-even rule the area inside both ellipses counts as outside, which leaves the
    // middle of the shape free of hits.
    ring.setFillRule(Qt::OddEvenFill);
    ring.addEllipse(QRect(box.topLeft() + QPoint(k, k), box.bottomRight() - QPoint(k, k)));
    ring.addEllipse(QRect(box.topLeft() - QPoint(m, m), box.bottomRight() + QPoint(m, m)));
    m_hitPath = ring.simplified();
}
