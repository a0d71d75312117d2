/*
 * Keeps a page's sprites in drawing order and serves both painting and erasing from that one list:
 * painting walks it forwards, hit testing backwards, so what lies on top is found first. Erasing
 * raises the operation through the view's sprite manager and hands the sprite back; no call here
 * deletes a sprite. The highlighted sprite is held apart from the list and is painted after it.
 */
#include "TsSpriteStack.h"

#include "TsSprite.h"
#include "TsSpriteHost.h"
#include "TsSpriteManager.h"

#include <QPainter>
#include <QPointF>

void TsSpriteStack::push(TsSprite* sprite)
{
    // Raised before use, so the first sprite gets id 1.
    ++m_nCounter;
    m_sprites.append(sprite);
    sprite->setId(m_nCounter);
}

TsSprite* TsSpriteStack::topSprite() const
{
    return m_sprites.isEmpty() ? nullptr : m_sprites.last();
}

TsSprite* TsSpriteStack::spriteAt(const QPoint& point) const
{
    // Where sprites overlap, the one pushed last wins.
    const QPointF at(point);
    for (int i = m_sprites.size() - 1; i >= 0; --i) {
        if (m_sprites[i]->hitPath().contains(at))
            return m_sprites[i];
    }
    return nullptr;
}

TsSprite* TsSpriteStack::eraseAt(const QPoint& point)
{
    TsSprite* sprite = spriteAt(point);
    if (!sprite)
        return nullptr;
    m_pDocView->SpriteManager()->buildErase(sprite->id());
    m_sprites.removeOne(sprite);
    return sprite;
}

void TsSpriteStack::remove(TsSprite* sprite)
{
    m_sprites.removeOne(sprite);
    // Drops the highlight too, since paint() would otherwise go on drawing the sprite from
    // m_pHighlighted.
    if (m_pHighlighted == sprite) {
        sprite->setHighlighted(false);
        m_pHighlighted = nullptr;
    }
}

void TsSpriteStack::highlight(TsSprite* sprite)
{
    if (m_pHighlighted && m_pHighlighted != sprite)
        m_pHighlighted->setHighlighted(false);
    m_pHighlighted = sprite;
    if (sprite)
        sprite->setHighlighted(true);
}

void TsSpriteStack::clear()
{
    m_sprites.clear();
    // A highlighted sprite is painted on top of the page even when off the list.
    highlight(nullptr);
}

void TsSpriteStack::paint(QPainter* painter, int offset, float scale) const
{
    painter->save();
    // Shifted before scaling, so the offset is turned into canvas pixels by hand: offset 100 at
    // scale 1.5 moves up by 150.
    painter->translate(0, -static_cast<int>(offset * scale));
    painter->scale(scale, scale);
    for (TsSprite* sprite : m_sprites)
        sprite->paint(painter);
    if (m_pHighlighted && m_pHighlighted->isHighlighted()) {
        painter->strokePath(m_pHighlighted->hitPath(), m_pHighlighted->highlightPen());
        painter->strokePath(m_pHighlighted->drawnPath(), m_pHighlighted->pen());
    }
    painter->restore();
}
