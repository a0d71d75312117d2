#pragma once
// A typed text: a click with the text tool opens an in-place editor (TsEdit) on the page
// canvas; the lines are painted on the page and sent only when the manager commits the text.
#include "TsSprite.h"

#include <QFont>
#include <QPointer>
#include <QWidget>

#include <vector>

class QFontMetrics;

class TsEdit : public QWidget {
    Q_OBJECT
public:
    TsEdit(QWidget* canvas, std::vector<QString*>* lines, const QFont* font, const QFontMetrics* metrics,
           const QColor* color);

    void appendText(const QString& text);
    void backspace();
    void fitToText();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int widestLine() const;
    int totalHeight() const;

    QString* m_pCurrentLine = nullptr;
    int m_nCurrentIndex = 0;
    std::vector<QString*>* m_pLines;
    const QFont* m_pFont;
    const QFontMetrics* m_pMetrics;
    const QColor* m_pColor;
};

class TsTextSprite : public TsSprite {
    Q_OBJECT
public:
    TsTextSprite(TsSpriteHost* view, const QPoint& position, const QColor& color, int fontSize);
    ~TsTextSprite() override;

    bool isEmpty() const override;
    void paint(QPainter* painter) override;
    void press(const QPoint& p) override;
    void drag(const QPoint&) override {}
    void release(const QPoint&) override {}
    void updateHitPath() override;
    QJsonObject& data() override;

    // Closes the editor and sends the text, whatever it holds.
    void commit();

    bool isDone() const { return m_bDone; }
    TsEdit* editor() const { return m_pEdit; }
    QStringList lines() const;
    const QFont& font() const { return m_font; }
    int fontSize() const { return m_nFontSize; }

private:
    bool m_bDone = false;
    // A child of the canvas, which may go first when the view is torn down.
    QPointer<TsEdit> m_pEdit;
    std::vector<QString*> m_lines;
    QPen m_textPen;
    QFont m_font;
    int m_nFontSize;
    QFontMetrics* m_pMetrics;
};
