/*
 * Builds a dialog that shows one address as text and closes on its confirm button. All the work
 * happens in the constructor: the nested layouts are put together first, then the text is filled
 * in and the button connected. The address is fixed from then on, so showing another one takes a
 * new dialog. The child widgets belong to the dialog through Qt's parent ownership and go with it.
 */
#include "TSShareDlg.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QSpacerItem>
#include <QTextBrowser>
#include <QVBoxLayout>

// Naming the close-button hint explicitly stops Qt from adding its default set of title-bar hints
// for dialogs.
TSShareDlg::TSShareDlg(const QString& strViewUrl, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("TSShareDlg"));
    setWindowTitle(QStringLiteral("分享"));
    resize(372, 343);
    auto* m_pMainLayout = new QVBoxLayout(this);
    m_pMainLayout->setObjectName(QStringLiteral("m_pMainLayout"));
    // The layout has no margins of its own; the fixed 10-pixel spacers at top, bottom, left and
    // right form the border instead.
    m_pMainLayout->setContentsMargins(0, 0, 0, 0);
    m_pMainLayout->addSpacerItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
    auto* horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->addSpacerItem(new QSpacerItem(10, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    auto* verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    m_pShareContent = new QTextBrowser(this);
    m_pShareContent->setObjectName(QStringLiteral("m_pShareContent"));
    m_pShareContent->setReadOnly(true);
    verticalLayout->addWidget(m_pShareContent);
    auto* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_pCopy = new QPushButton(QStringLiteral("复制"), this);
    m_pCopy->setObjectName(QStringLiteral("m_pCopy"));
    m_pSure = new QPushButton(QStringLiteral("确定"), this);
    m_pSure->setObjectName(QStringLiteral("m_pSure"));
    horizontalLayout->addWidget(m_pCopy);
    horizontalLayout->addWidget(m_pSure);
    verticalLayout->addLayout(horizontalLayout);
    horizontalLayout_2->addLayout(verticalLayout);
    horizontalLayout_2->addSpacerItem(new QSpacerItem(10, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    m_pMainLayout->addLayout(horizontalLayout_2);
    m_pMainLayout->addSpacerItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));

    // Plain text: the address is shown as it is, never as a link or markup.
    m_pShareContent->setPlainText(QStringLiteral("分享当前观看连接：") + strViewUrl);
    m_pCopy->hide();
    // accept() hides the dialog with the result Accepted; it does not delete it, so its lifetime
    // stays with the caller or the parent.
    connect(m_pSure, &QPushButton::clicked, this, &QDialog::accept);
}
