/*
 * Edits a page number in place. A click starts the editing, keys change the text alone, and
 * confirm either turns the text into the new page and announces it or puts the old number back;
 * losing the focus also restores it. The page count limits both the value and the number of
 * digits. Painting relies on stored text widths, so a changed number must be measured before the
 * repaint.
 */
#include "TsPager.h"

#include <QDebug>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>

TsPager::TsPager(int height, QWidget* parent)
    : QWidget(parent), m_normalPen(Qt::black, 1.5), m_hoverPen(Qt::red, 1.5), m_editPen(Qt::blue, 1.5),
      m_editBrush(Qt::white, Qt::SolidPattern), m_countPen(Qt::black, 1.5),
      m_font(QStringLiteral("SimHei"), 12, QFont::Normal), m_nWidth(2 * height), m_nHeight(height)
{
    m_font.setFamilies({QStringLiteral("SimHei"), QStringLiteral("黑体")});
    setFixedSize(m_nWidth, m_nHeight);
    setFocusPolicy(Qt::ClickFocus);
    // Set through the setters once the font is final, as both measure their text with it.
    setPage(m_nPage);
    setPageCount(m_nPageCount);
}

void TsPager::measurePage()
{
    m_nPageWidth = QFontMetrics(m_font).boundingRect(m_strPage).width();
}

void TsPager::setPageCount(int count)
{
    m_nPageCount = count;
    m_strCount = QStringLiteral("/%0").arg(count);
    const QRect box = QFontMetrics(m_font).boundingRect(m_strCount);
    m_nCountWidth = box.width();
    m_nCountHeight = box.height();
    update();
}

void TsPager::setPage(int page)
{
    m_nPage = page;
    m_strPage = QString::number(page);
    measurePage();
    update();
}

void TsPager::mousePressEvent(QMouseEvent*)
{
    // The page confirm returns to when the typed number is no good, and the one it compares with
    // to see whether anything changed.
    m_nPrevPage = m_nPage;
    m_bEditing = true;
    setFocus();
    update();
}

void TsPager::enterEvent(QEvent*)
{
    m_bHovered = true;
    update();
}

void TsPager::leaveEvent(QEvent*)
{
    m_bHovered = false;
    update();
}

void TsPager::focusOutEvent(QFocusEvent*)
{
    m_bEditing = false;
    m_bReplaceOnDigit = true;
    // Typed but unconfirmed text is dropped in favour of the page still in force.
    if (m_strPage != QString::number(m_nPage)) {
        m_strPage = QString::number(m_nPage);
        measurePage();
    }
    update();
}

void TsPager::confirm()
{
    m_bEditing = false;
    m_bHovered = false;
    m_bReplaceOnDigit = true;
    m_nPage = m_strPage.toInt(nullptr, 10);  // 0 when empty
    // An empty text and a number too large for an int both read as 0, so they are refused along
    // with 0 itself. With 12 pages, "99" is refused here although its two digits could be typed.
    if (m_nPage == 0 || m_nPage > m_nPageCount) {
        m_nPage = m_nPrevPage;
        m_strPage = QString::number(m_nPage);
    }
    qDebug() << "set page to :" << m_nPage;
    if (m_nPage != m_nPrevPage) {
        qDebug() << "page updated :" << m_nPage << ":" << m_nPageCount;
        emit pageUpdated(m_nPage);
    }
    measurePage();
}

void TsPager::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    qDebug() << key << event->text();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        confirm();
    } else if (key == Qt::Key_Backspace || key == Qt::Key_Delete) {
        if (!m_strPage.isEmpty()) {
            m_strPage.chop(1);
            measurePage();
        }
    } else if (key >= Qt::Key_0 && key <= Qt::Key_9) {
        // The first digit replaces the number shown and later ones extend it: with 3 shown, typing
        // 1 and 2 gives 12. The count text "/12" has three characters, which leaves room for two
        // digits.
        if (m_bReplaceOnDigit) {
            m_strPage.clear();
            m_bReplaceOnDigit = false;
        }
        // Never more digits than the page count has.
        if (m_strPage.size() >= m_strCount.size() - 1)
            return;
        m_strPage.append(QChar('0' + (key - Qt::Key_0)));
        measurePage();
    } else {
        return;
    }
    update();
}

void TsPager::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(204, 206, 219));
    painter.setFont(m_font);
    const int y = (m_nHeight - m_nCountHeight) / 2;
    const QFontMetrics metrics(m_font);
    // Text is placed by its top edge, as the box measures it.
    const int baseline = y + metrics.ascent();
    // The box spans x from 12 to the number's width plus 21, both ends included, and the count
    // follows right after it. For a number 20 wide the box covers 12 to 41 and the count starts at
    // 42, or at 32 when not editing.
    if (m_bEditing)
        painter.fillRect(QRect(QPoint(12, y), QPoint(m_nPageWidth + 21, y + m_nCountHeight - 1)), m_editBrush);
    painter.setPen(m_bEditing ? m_editPen : (m_bHovered ? m_hoverPen : m_normalPen));
    painter.drawText(QPoint(12, baseline), m_strPage);
    painter.setPen(m_countPen);
    painter.drawText(QPoint(m_bEditing ? m_nPageWidth + 22 : m_nPageWidth + 12, baseline), m_strCount);
}
