/*
 * Fills a small frameless window with emoji and reports the one clicked. The owner loads it
 * through ClearEmoji and AddEmoji; a click passes from the list through slotsItemClicked to
 * signalSelectEmoji, and the window stays open until the mouse leaves it.
 */
#include "TSEmojiWidget.h"

#include "TSClassroomMessage.h"

#include <QSpacerItem>
#include <QVBoxLayout>

TSEmojiListWidget::TSEmojiListWidget(QWidget* parent) : QListWidget(parent)
{
    setObjectName(QStringLiteral("TSEmojiListWidget"));
    setViewMode(QListView::IconMode);
    setResizeMode(QListView::Fixed);
    setFrameShape(QFrame::NoFrame);
    setDropIndicatorShown(false);
    setStyleSheet(QStringLiteral("background-color: rgb(240, 240, 240);"));
}

TSEmojiWidget::TSEmojiWidget(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("TSEmojiWidget"));
    setFixedSize(320, 180);
    setWindowTitle(QString());
    m_font.setPointSize(16);
    auto* m_pMainLayout = new QVBoxLayout(this);
    m_pMainLayout->setObjectName(QStringLiteral("m_pMainLayout"));
    m_pMainLayout->setContentsMargins(0, 0, 0, 0);
    m_pMainLayout->addSpacerItem(new QSpacerItem(20, 10));
    m_pList = new TSEmojiListWidget(this);
    m_pMainLayout->addWidget(m_pList);
    m_pMainLayout->addSpacerItem(new QSpacerItem(20, 5));
    connect(m_pList, &QListWidget::itemClicked, this, &TSEmojiWidget::slotsItemClicked);
}

void TSEmojiWidget::AddEmoji(const QString& strDescription, const QString& strEmoji)
{
    auto* item = new QListWidgetItem(strEmoji);
    item->setToolTip(PlainTextForMessageBox(strDescription));
    item->setFont(m_font);
    // The list takes ownership of the item, so ClearEmoji needs no delete of its own.
    m_pList->addItem(item);
}

void TSEmojiWidget::ClearEmoji()
{
    m_pList->clear();
}

void TSEmojiWidget::slotsItemClicked(QListWidgetItem* pItem)
{
    // The item's text is the string given to AddEmoji, so no lookup is needed.
    if (pItem)
        emit signalSelectEmoji(pItem->text());
}

void TSEmojiWidget::leaveEvent(QEvent* event)
{
    // Hides the dialog without deleting it, so the loaded items are there the next time it is
    // shown.
    accept();
    QDialog::leaveEvent(event);
}
