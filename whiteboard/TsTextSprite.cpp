/*
 * Text drawn on the page, typed in a small edit widget laid over the canvas. The edit writes
 * straight into the sprite's own lines and borrows its font, metrics and colour, so these must
 * outlive it. Until commit() the edit shows the text and the sprite paints nothing; commit()
 * removes the edit, fixes the hit box, lets the sprite paint itself and sends it.
 */
#include "TsTextSprite.h"

#include "TsSpriteHost.h"
#include "TsSpriteManager.h"

#include <QDebug>
#include <QFontMetrics>
#include <QInputMethodEvent>
#include <QJsonArray>
#include <QKeyEvent>
#include <QPainter>
#include <QStaticText>

#include <algorithm>

namespace {

// The printable characters of a key's text, characters beyond the 16-bit range included.
QString PrintableText(const QString& text)
{
    // Going through UCS-4 joins surrogate pairs, so the print test judges whole characters and not
    // halves.
    QString printable;
    for (const uint c : text.toUcs4())
        if (QChar::isPrint(c))
            printable += QString::fromUcs4(&c, 1);
    return printable;
}

}  // namespace

TsTextSprite::TsTextSprite(TsSpriteHost* view, const QPoint& position, const QColor& color, int fontSize)
    : TsSprite(view, TS_SPRITE_TEXT, QStringLiteral("text"), position, color, 0), m_nFontSize(fontSize)
{
    m_textPen.setBrush(QBrush(color, Qt::SolidPattern));
    m_font.setPixelSize(fontSize);
    // Made after the pixel size is set, as metrics keep the font they were built with.
    m_pMetrics = new QFontMetrics(m_font);

    QWidget* canvas = view->CanvasWidget();
    const float scale = view->CanvasScale();
    m_pEdit = new TsEdit(canvas, &m_lines, &m_font, m_pMetrics, &m_color);
    // From page to canvas: at (100, 260) with the page scrolled by 200 and scale 1.5, the edit
    // stands at (150, 90).
    m_pEdit->move(qRound(position.x() * scale), qRound((position.y() - view->PageOffset()) * scale));
    m_pEdit->show();
    m_pEdit->setFocus();
}

TsTextSprite::~TsTextSprite()
{
    // The edit goes first because it points into the lines and metrics freed below; after commit()
    // it is null and the delete does nothing.
    delete m_pEdit;
    for (QString* line : m_lines)
        delete line;
    delete m_pMetrics;
}

bool TsTextSprite::isEmpty() const
{
    return m_lines.size() == 1 && m_lines.front()->isEmpty();
}

QStringList TsTextSprite::lines() const
{
    QStringList out;
    for (const QString* line : m_lines)
        out << *line;
    return out;
}

void TsTextSprite::paint(QPainter* painter)
{
    if (!m_bDone)
        return;
    painter->save();
    painter->setFont(m_font);
    painter->setPen(m_textPen);
    const int lineHeight = m_pMetrics->height();
    for (size_t i = 0; i < m_lines.size(); ++i)
        painter->drawStaticText(QPoint(m_position.x(), m_position.y() + static_cast<int>(i) * lineHeight),
                                QStaticText(*m_lines[i]));
    if (m_bHighlighted)
        painter->strokePath(m_hitPath, m_highlightPen);
    painter->restore();
}

void TsTextSprite::press(const QPoint&)
{
    m_bDone = false;
}

void TsTextSprite::updateHitPath()
{
    int widest = 0;
    for (const QString* line : m_lines)
        widest = std::max(widest, m_pMetrics->horizontalAdvance(*line));
    QPainterPath box;
    box.addRect(QRect(m_position, QSize(widest, static_cast<int>(m_lines.size()) * m_pMetrics->height())));
    m_hitPath = box.simplified();
}

QJsonObject& TsTextSprite::data()
{
    QString text;
    // Each line gets a break, the last one included: "ab" and "c" become ab\r\nc\r\n, with the
    // backslashes as real characters after the replacements.
    for (const QString* line : m_lines)
        text += *line + QStringLiteral("\r\n");
    // The receivers expect the line breaks as escape sequences, not control characters.
    text.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    m_data[QStringLiteral("count")] = 2;
    m_data[QStringLiteral("pos")] = QJsonArray{m_position.x(), m_position.y()};
    m_data[QStringLiteral("text")] = text;
    m_data[QStringLiteral("size")] = m_nFontSize;
    qDebug() << "XXXX[Text]:" << m_data;
    return m_data;
}

void TsTextSprite::commit()
{
    delete m_pEdit;
    m_pEdit = nullptr;
    // Done before sending, so the sprite already has its hit box and counts as finished when it
    // goes out.
    updateHitPath();
    m_bDone = true;
    sendDraw();
}

TsEdit::TsEdit(QWidget* canvas, std::vector<QString*>* lines, const QFont* font, const QFontMetrics* metrics,
               const QColor* color)
    : QWidget(canvas), m_pLines(lines), m_pFont(font), m_pMetrics(metrics), m_pColor(color)
{
    setAttribute(Qt::WA_InputMethodEnabled);
    setFocusPolicy(Qt::StrongFocus);
    fitToText();
}

void TsEdit::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_Backspace) {
        backspace();
    } else if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // Typing happens at the end of the text, so the current line is the last one and Enter
        // appends a line without splitting any.
        m_pLines->push_back(new QString);
        m_pCurrentLine = m_pLines->back();
        m_nCurrentIndex = static_cast<int>(m_pLines->size()) - 1;
        fitToText();
    } else {
        // What the key types, whatever its code ("[", "é", "中" lie outside space..Z);
        // control characters (Tab, Escape, Ctrl+letter) type nothing.
        const QString typed = PrintableText(event->text());
        if (typed.isEmpty())
            return;
        appendText(typed);
    }
    update();
}

void TsEdit::inputMethodEvent(QInputMethodEvent* event)
{
    // Takes only what the input method has committed; text still being composed is not stored.
    if (!event->commitString().isEmpty())
        appendText(event->commitString());
    update();
}

void TsEdit::appendText(const QString& text)
{
    // The first line is created by the first input, so an untouched edit holds no lines at all.
    if (!m_pCurrentLine) {
        m_pLines->push_back(new QString);
        m_pCurrentLine = m_pLines->back();
        m_nCurrentIndex = static_cast<int>(m_pLines->size()) - 1;
    }
    m_pCurrentLine->append(text);
    fitToText();
}

void TsEdit::backspace()
{
    if (m_pCurrentLine && !m_pCurrentLine->isEmpty()) {
        m_pCurrentLine->chop(1);
    } else if (m_pLines->size() > 1) {
        delete m_pLines->back();
        m_pLines->pop_back();
        m_pCurrentLine = m_pLines->back();
        m_nCurrentIndex = static_cast<int>(m_pLines->size()) - 1;
    }
    fitToText();
}

int TsEdit::widestLine() const
{
    int widest = 0;
    for (const QString* line : *m_pLines)
        widest = std::max(widest, m_pMetrics->horizontalAdvance(*line));
    return widest;
}

int TsEdit::totalHeight() const
{
    // Counts at least one line, so an edit without text still has the height of one.
    const int lines = std::max<int>(1, static_cast<int>(m_pLines->size()));
    return lines * m_pMetrics->height();
}

void TsEdit::fitToText()
{
    // The 10 extra pixels hold the frame: paintEvent's rectangle puts its right and bottom edges 9
    // pixels past the text, the last column and row of the widget.
    resize(widestLine() + 10, totalHeight() + 10);
}

void TsEdit::paintEvent(QPaintEvent*)
{
    // Reads the shared lines afresh at each paint, so the handlers need only call update() after
    // changing them.
    QPainter painter(this);
    painter.setFont(*m_pFont);
    QPen pen;
    pen.setBrush(QBrush(*m_pColor, Qt::SolidPattern));
    painter.setPen(pen);
    int y = 0;
    for (const QString* line : *m_pLines) {
        painter.drawStaticText(QPoint(0, y), QStaticText(*line));
        y += m_pMetrics->height();
    }
    painter.setPen(QPen(Qt::black, 1, Qt::DashDotLine));
    painter.drawRect(QRect(QPoint(0, 0), QPoint(widestLine() + 8, totalHeight() + 8)));
}
