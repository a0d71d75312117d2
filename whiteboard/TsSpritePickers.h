#pragma once
// The pickers a tool menu holds: which of its tools (TsTypePicker), the line width
// (TsWidthPicker), the colour (TsColorPicker) and the font size (TsFontPicker). Each keeps its
// own value, so every menu remembers its tool's settings. GUI thread only.
#include "TsSpriteType.h"

#include <QColor>
#include <QPushButton>
#include <QString>
#include <QVector>
#include <QWidget>

class QComboBox;

// The style of a button showing one of three images: off, hover (under the mouse) and on
// (checked); extra is added to every state's rule.
QString TsThreeImageStyle(const QString& iconBase, const QString& extra = QString(),
                          const QString& checkedExtra = QString());

class TsTypeArea : public QPushButton {
    Q_OBJECT
public:
    TsTypeArea(const QString& iconBase, TsSpriteType code, int size, QWidget* parent);
    TsSpriteType code() const { return m_code; }
    const QString& iconBase() const { return m_strIconBase; }

signals:
    void pickType(TsSpriteType code);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString m_strIconBase;
    TsSpriteType m_code;
    int m_nSize;
};

class TsTypePicker : public QWidget {
    Q_OBJECT
public:
    TsTypePicker(int height, QWidget* parent);

    void addType(TsSpriteType code, const QString& iconBase);
    // Checks the code's area and announces it as a click would; false when not held.
    bool selectType(int code);
    bool hasType(int code) const { return findArea(code) != nullptr; }
    TsSpriteType currentType() const { return static_cast<TsSpriteType>(m_nCurrent); }
    TsTypeArea* findArea(int code) const;

signals:
    void typeChanged(TsSpriteType code);

private:
    void onPick(TsSpriteType code);

    QVector<TsTypeArea*> m_areas;  // entry 0 is a placeholder, never shown
    int m_nMargin = 5;
    int m_nAreaSize;
    int m_nSpacing = 3;
    int m_nCurrent = TS_SPRITE_NONE;
};

class TsWidthArea : public QPushButton {
    Q_OBJECT
public:
    TsWidthArea(int value, int size, QWidget* parent);
    int value() const { return m_nValue; }

signals:
    void pickWidth(int value);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int m_nValue;
    int m_nSize;
};

class TsWidthPicker : public QWidget {
    Q_OBJECT
public:
    TsWidthPicker(int height, QWidget* parent);
    int currentWidth() const { return m_nWidth; }
    const QVector<TsWidthArea*>& areas() const { return m_areas; }
    void reset();

signals:
    void widthChanged(int& width);

private:
    QVector<TsWidthArea*> m_areas;
    int m_nWidth = 0;
};

class TsColorArea : public QWidget {
    Q_OBJECT
public:
    TsColorArea(const QColor& color, int size, QWidget* parent);
    const QColor& color() const { return m_color; }
    void setColor(const QColor& color)
    {
        m_color = color;
        update();
    }

signals:
    void pickColor(QColor color);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
    int m_nSize;
};

class TsColorPicker : public QWidget {
    Q_OBJECT
public:
    TsColorPicker(int height, QWidget* parent);
    QColor currentColor() const { return m_pCurrent->color(); }
    TsColorArea* currentSwatch() const { return m_pCurrent; }
    const QVector<TsColorArea*>& swatches() const { return m_swatches; }
    void reset();

signals:
    void colorChanged(QColor& color);

private:
    TsColorArea* m_pCurrent;
    QVector<TsColorArea*> m_swatches;
};

class TsFontPicker : public QWidget {
    Q_OBJECT
public:
    TsFontPicker(int startSize, int height, QWidget* parent);
    int currentSize() const { return m_nSize; }
    QComboBox* comboBox() const { return m_pCombo; }
    void reset();

signals:
    void fontChanged(int& size);

private:
    void onText(const QString& text);

    int m_nSize;
    QComboBox* m_pCombo;
};
