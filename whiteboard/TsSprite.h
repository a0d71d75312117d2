#pragma once
// One drawing on one page: the page canvas feeds it press, drags and release in page pixels;
// it keeps its shape, paints it, builds the area in which the eraser hits it and fills the
// "data" object of its draw operation, which it has the sprite manager build and raise.
// The manager owns every sprite; a page's stack only refers to them. GUI thread only.
#include "TsSpriteType.h"

#include <QColor>
#include <QJsonObject>
#include <QObject>
#include <QPainterPath>
#include <QPen>
#include <QPoint>
#include <QString>
#include <QVector>

class QPainter;
class QTimer;
class TsSpriteHost;

class TsSprite : public QObject {
    Q_OBJECT
public:
    TsSprite(TsSpriteHost* view, int typeCode, const QString& typeName, const QPoint& position,
             const QColor& color, int weight);
    ~TsSprite() override;

    virtual bool isEmpty() const { return false; }
    virtual void paint(QPainter* painter);
    virtual void press(const QPoint& p) = 0;
    virtual void drag(const QPoint& p) = 0;
    virtual void release(const QPoint& p) = 0;
    virtual void updateHitPath() = 0;
    virtual QJsonObject& data() = 0;

    const QPoint& position() const { return m_position; }
    const QPainterPath& drawnPath() const { return *m_pPath; }
    const QPainterPath& hitPath() const { return m_hitPath; }
    bool isHighlighted() const { return m_bHighlighted; }
    void setHighlighted(bool on) { m_bHighlighted = on; }
    int id() const { return m_nId; }
    void setId(int id) { m_nId = id; }
    int weight() const { return m_nWeight; }
    const QColor& color() const { return m_color; }
    const QPen& pen() const { return m_pen; }
    const QPen& highlightPen() const { return m_highlightPen; }
    // The object as data() last filled it.
    const QJsonObject& dataObject() const { return m_data; }
    // A draw of it has gone out: data() has filled something.
    bool wasSent() const { return !m_data.isEmpty(); }
    // The "data" of one draw that carries all of it the students have been sent so far.
    virtual QJsonObject sentData() const { return m_data; }
    const QString& typeName() const { return m_strTypeName; }
    int typeCode() const { return m_nTypeCode; }

protected:
    void resetPath();
    // Fills data() and has the manager build and raise the draw operation.
    void sendDraw();
    // A press-drag-release shape whose release sent nothing leaves its page: the students
    // never saw it, so the teacher should not either.
    void leavePage();

    QPoint m_position;
    QPainterPath* m_pPath;
    QPainterPath m_hitPath;
    bool m_bHighlighted = false;
    int m_nId = 0;
    int m_nWeight;
    QColor m_color;
    QPen m_pen;
    QPen m_highlightPen;
    QJsonObject m_data;
    QString m_strTypeName;
    int m_nTypeCode;
    TsSpriteHost* m_pDocView;
};

class TsPenSprite : public TsSprite {
    Q_OBJECT
public:
    TsPenSprite(TsSpriteHost* view, const QPoint& position, const QColor& color, int weight);

    void press(const QPoint& p) override;
    void drag(const QPoint& p) override;
    void release(const QPoint& p) override;
    void updateHitPath() override;
    QJsonObject& data() override;
    QJsonObject sentData() const override;

    const QVector<QPoint>& stroke() const { return m_stroke; }

private:
    void onTick();

    QPoint m_startPoint;
    QPoint m_releasePoint;
    QVector<QPoint> m_stroke;
    QVector<QPoint> m_chunk;  // points not sent yet
    QTimer* m_pTimer;
    int m_nSent = 0;
};

class TsLineSprite : public TsSprite {
    Q_OBJECT
public:
    TsLineSprite(TsSpriteHost* view, const QPoint& position, const QColor& color, int weight);

    void press(const QPoint& p) override;
    void drag(const QPoint& p) override;
    void release(const QPoint& p) override;
    void updateHitPath() override;
    QJsonObject& data() override;

private:
    void drawTo(const QPoint& p);

    QPoint m_startPoint;
    QPoint m_releasePoint;
};

// Rectangle and ellipse share the press-drag-release rules: a shape is only drawn and sent
// when it is larger than the line width in both directions.
class TsBoxSprite : public TsSprite {
    Q_OBJECT
public:
    TsBoxSprite(TsSpriteHost* view, int typeCode, const QString& typeName, const QPoint& position,
                const QColor& color, int weight);

    void press(const QPoint& p) override;
    void drag(const QPoint& p) override;
    void release(const QPoint& p) override;
    QJsonObject& data() override;

protected:
    bool isLargeEnough(const QPoint& p) const;
    void drawTo(const QPoint& p);
    virtual void addShape(const QRectF& box) = 0;
    virtual const char* logTag() const = 0;

    QPoint m_startPoint;
    QPoint m_releasePoint;
    QPoint m_dragPoint;  // the last pointer position that passed the size test
};

class TsRectSprite : public TsBoxSprite {
    Q_OBJECT
public:
    TsRectSprite(TsSpriteHost* view, const QPoint& position, const QColor& color, int weight);
    void updateHitPath() override;

protected:
    void addShape(const QRectF& box) override;
    const char* logTag() const override { return "XXXX[Rect]:"; }
};

class TsEllipseSprite : public TsBoxSprite {
    Q_OBJECT
public:
    TsEllipseSprite(TsSpriteHost* view, const QPoint& position, const QColor& color, int weight);
    void drag(const QPoint& p) override;
    void updateHitPath() override;

protected:
    void addShape(const QRectF& box) override;
    const char* logTag() const override { return "XXXX[Ellipse]:"; }
};
