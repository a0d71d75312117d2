#pragma once
// The sprites of one page in drawing order (bottom first), their numbering, the eraser's hit
// test and the painting of the page's drawings. A plain member of its page; it refers to
// sprites the sprite manager owns. GUI thread only.
#include <QList>
#include <QPoint>

class QPainter;
class TsSprite;
class TsSpriteHost;

class TsSpriteStack {
public:
    explicit TsSpriteStack(TsSpriteHost* view) : m_pDocView(view) {}

    // Numbers the sprite with the next value of the page's counter; numbers are never reused.
    void push(TsSprite* sprite);
    TsSprite* topSprite() const;
    // The latest sprite whose hit path holds the point.
    TsSprite* spriteAt(const QPoint& point) const;
    // Takes the sprite at the point off the page and raises its erase; none when nothing is hit.
    TsSprite* eraseAt(const QPoint& point);
    // Takes a sprite off the page without an operation.
    void remove(TsSprite* sprite);
    void highlight(TsSprite* sprite);
    // Empties the page; the counter stays.
    void clear();
    // Draws the sprites with the page scrolled by offset (page pixels) at the canvas scale.
    void paint(QPainter* painter, int offset, float scale) const;

    const QList<TsSprite*>& sprites() const { return m_sprites; }
    int size() const { return m_sprites.size(); }
    TsSprite* highlighted() const { return m_pHighlighted; }
    int counter() const { return m_nCounter; }

private:
    TsSpriteHost* m_pDocView;
    QList<TsSprite*> m_sprites;
    TsSprite* m_pHighlighted = nullptr;
    int m_nCounter = 0;
};
