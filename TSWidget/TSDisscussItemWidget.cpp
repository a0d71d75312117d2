/*
 * Shows one discussion message as a title row above a read-only text box that is exactly as tall
 * as its text, so the message never scrolls by itself. The constructor sets a first height from
 * the document's own width; the list that holds the item then calls FitWidth with the real width,
 * which wraps the text anew and corrects the height. MarkNotSent can later alter a built item, and
 * relies on the title row the constructor laid out.
 */
#include "TSDisscussItemWidget.h"

#include "TSCourseListWidget.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {
const QString kChat = QStringLiteral(":/TSEducationClientEx/Resources/Chat/");
}

// Takes milliseconds since 1970 and shows local time. Zero or a negative value counts as "no time
// given" and yields the current time; 1500 is cut to second 1.
QString TSDisscussItemWidget::TimeText(qlonglong llTime)
{
    const QDateTime when = llTime >= 1 ? QDateTime::fromSecsSinceEpoch(llTime / 1000) : QDateTime::currentDateTime();
    return when.toString(QStringLiteral("hh:mm:ss"));
}

// Roles without a picture of their own fall back to Tourist.png, so an unknown number still gets
// an icon.
QString TSDisscussItemWidget::RoleIcon(int iRole)
{
    switch (iRole) {
    case 3: return kChat + QStringLiteral("Leader.png");
    case 11: return kChat + QStringLiteral("Student.png");
    case 12: return kChat + QStringLiteral("Client.png");
    default: return kChat + QStringLiteral("Tourist.png");
    }
}

TSDisscussItemWidget::TSDisscussItemWidget(QString strName, int iRole, QString strComment, qlonglong llTime)
    : m_iRole(iRole)
{
    setObjectName(QStringLiteral("TSDisscussItemWidget"));
    resize(297, 194);
    auto* verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setContentsMargins(0, 0, 0, 0);

    auto* title = new QWidget(this);
    title->setObjectName(QStringLiteral("m_pTitleWidget"));
    title->setFixedHeight(30);
    auto* horizontalLayout = new QHBoxLayout(title);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    m_pUserType = new QLabel(title);
    m_pUserType->setObjectName(QStringLiteral("m_pUserType"));
    m_pUserType->setStyleSheet(QStringLiteral("min-width:26px;max-width:26px;min-height:16px;max-height:16px;"));
    m_pUserType->setPixmap(QPixmap(RoleIcon(iRole)));
    // A long nickname elides instead of widening the row; a short one asks for its own width,
    // so the time follows right after it.
    m_pNickName = new TsElidedLabel(strName, title);
    m_pNickName->setObjectName(QStringLiteral("m_pNickName"));
    // Replaces the Ignored policy set by TsElidedLabel's constructor, under which the layout would
    // disregard the name's width. Shrinking still works because the label's minimum width hint is
    // 0.
    m_pNickName->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_pTime = new QLabel(title);
    m_pTime->setObjectName(QStringLiteral("m_pTime"));
    m_pTime->setTextFormat(Qt::PlainText);
    m_pTime->setText(TimeText(llTime));
    horizontalLayout->addWidget(m_pUserType);
    horizontalLayout->addWidget(m_pNickName);
    horizontalLayout->addWidget(m_pTime);
    // The trailing spacer takes what is left but claims no width of its own: a 166-pixel claim
    // in a row this narrow left the nickname none at all.
    horizontalLayout->addSpacerItem(new QSpacerItem(0, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout->addWidget(title);

    m_pContent = new QTextEdit(this);
    m_pContent->setObjectName(QStringLiteral("m_pContent"));
    m_pContent->setReadOnly(true);
    m_pContent->setFrameShape(QFrame::NoFrame);
    m_pContent->setStyleSheet(QStringLiteral("background-color: rgb(240, 240, 240);"));
    m_pContent->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    // Both scroll bars can be off because the box is given the height of its whole document.
    m_pContent->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_pContent->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Plain text: markup in a comment is shown, never rendered, and no <img> is fetched.
    m_pContent->setPlainText(strComment);
    m_pContent->document()->adjustSize();
    // The 5 extra pixels are slack below the text: a document 34 pixels high gives a box of 39.
    const int height = int(m_pContent->document()->size().height() + 5);
    if (m_pContent->height() != height)
        m_pContent->setFixedHeight(height);
    verticalLayout->addWidget(m_pContent);
}

// The early return tests both values because width() alone can match by chance: a new item is
// already 297 wide from resize(), yet its minimum width is still 0, so FitWidth(297) must go on to
// fix the width and wrap the text.
void TSDisscussItemWidget::FitWidth(int width)
{
    if (this->width() == width && minimumWidth() == width)
        return;
    setFixedWidth(width);
    // The wrap width must be set before the height is read, since a narrower text takes more
    // lines. The frame is subtracted on both sides; with NoFrame it is 0.
    m_pContent->document()->setTextWidth(width - 2 * m_pContent->frameWidth());
    const int height = int(m_pContent->document()->size().height() + 5);
    if (m_pContent->height() != height)
        m_pContent->setFixedHeight(height);
}

void TSDisscussItemWidget::MarkNotSent()
{
    // The label's object name serves as the flag, so repeated calls add no second label.
    if (findChild<QLabel*>(QStringLiteral("m_pNotSent")))
        return;
    auto* notSent = new QLabel(QStringLiteral("未发送"), m_pTime->parentWidget());
    notSent->setObjectName(QStringLiteral("m_pNotSent"));
    notSent->setStyleSheet(QStringLiteral("color: rgb(220, 50, 40);"));
    // The cast holds because the constructor gives the title widget a QHBoxLayout; changing that
    // layout's type means changing this line too.
    auto* title = static_cast<QHBoxLayout*>(m_pTime->parentWidget()->layout());
    // Icon, nickname and time sit at 0, 1 and 2, so the label goes in at 3, between the time and
    // the trailing spacer.
    title->insertWidget(title->indexOf(m_pTime) + 1, notSent);
    // setStyleSheet replaces the whole sheet, so the background colour is repeated here or it
    // would be lost.
    m_pContent->setStyleSheet(QStringLiteral("background-color: rgb(240, 240, 240); color: gray;"));
}
