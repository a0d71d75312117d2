/*
 * Builds the announcement form in code and, when its one button is clicked, passes the editor's
 * text to the chat manager and closes with Accepted. The text lives in the editor alone, and no
 * outcome of the publishing is awaited.
 */
#include "TSBBSDlg.h"

#include "TSChatManger.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QSpacerItem>
#include <QTextEdit>
#include <QVBoxLayout>

TSBBSDlg::TSBBSDlg(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("TSBBSDlg"));
    setWindowTitle(QStringLiteral("发布公告"));
    resize(379, 278);
    // Layouts and widgets end up in this dialog's object tree, so Qt deletes them with it and no
    // destructor is needed. With margins of 0, the 10-pixel spacers form the visible edge.
    auto* m_pMainLayout = new QHBoxLayout(this);
    m_pMainLayout->setObjectName(QStringLiteral("m_pMainLayout"));
    m_pMainLayout->setContentsMargins(0, 0, 0, 0);
    m_pMainLayout->addSpacerItem(new QSpacerItem(10, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    auto* verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->addSpacerItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
    m_pBBSText = new QTextEdit(this);
    m_pBBSText->setObjectName(QStringLiteral("m_pBBSText"));
    verticalLayout->addWidget(m_pBBSText);
    verticalLayout->addSpacerItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
    auto* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_pSend = new QPushButton(QStringLiteral("发布"), this);
    m_pSend->setObjectName(QStringLiteral("m_pSend"));
    horizontalLayout->addWidget(m_pSend);
    verticalLayout->addLayout(horizontalLayout);
    verticalLayout->addSpacerItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
    m_pMainLayout->addLayout(verticalLayout);
    m_pMainLayout->addSpacerItem(new QSpacerItem(10, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    connect(m_pSend, &QPushButton::clicked, this, &TSBBSDlg::slotSendBBS);
}

// toPlainText drops any formatting pasted into the rich-text editor, and an empty editor yields an
// empty string that is passed on as it is. The text must be read before accept(), since a caller
// may destroy the dialog once it has closed.
void TSBBSDlg::slotSendBBS()
{
    if (TSChatManger* chat = TSChatManger::GetInstance())
        chat->Announce(m_pBBSText->toPlainText());
    accept();
}
