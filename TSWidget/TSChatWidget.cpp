/*
 * Fills the whole widget with a tab control holding two panels, and takes both panels down itself
 * before the tab control goes. After construction no code here runs until the destructor, as the
 * QTabWidget does the switching.
 */
#include "TSChatWidget.h"

#include "TSDisscussWidget.h"
#include "TSPAWidget.h"

#include <QTabWidget>
#include <QVBoxLayout>

TSChatWidget::TSChatWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TSChatWidget"));
    resize(297, 719);
    auto* verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);

    m_pstChatTableWidget = new QTabWidget(this);
    m_pstChatTableWidget->setObjectName(QStringLiteral("m_pstChatTableWidget"));
    // Tabs are pictures 120 px wide with no text.
    m_pstChatTableWidget->setStyleSheet(QStringLiteral(
        "QTabWidget::pane{border:none;background:rgb(240,240,240);}"
        "QTabWidget::tab-bar{alignment:left;}"
        "QTabBar::tab{min-width:120px;max-width:120px;min-height:25px;border:none;font:14px \"Times New Roman\";}"
        "QTabBar::tab:first{image:url(:/TSEducationClientEx/Resources/Chat/disscuss_off.png);}"
        "QTabBar::tab:first:selected{image:url(:/TSEducationClientEx/Resources/Chat/disscuss_on.png);}"
        "QTabBar::tab:last{image:url(:/TSEducationClientEx/Resources/Chat/pa_off.png);}"
        "QTabBar::tab:last:selected{image:url(:/TSEducationClientEx/Resources/Chat/pa_on.png);}"));
    m_pDisscussWidget = new TSDisscussWidget();  // the tab adopts it
    m_pPAWidget = new TSPAWidget(m_pstChatTableWidget);
    // The order of the two addTab calls is fixed by the style sheet: its :first and :last rules
    // choose the pictures by position, so swapped calls would put each picture on the wrong panel.
    // The empty strings leave the tabs without text.
    m_pstChatTableWidget->addTab(m_pDisscussWidget, QString());
    m_pstChatTableWidget->addTab(m_pPAWidget, QString());
    m_pstChatTableWidget->setCurrentIndex(0);
    verticalLayout->addWidget(m_pstChatTableWidget);
}

// Deleting a child widget also takes it out of its parent, so the QTabWidget, which ~QWidget
// deletes later, no longer holds the panels and cannot delete them a second time.
TSChatWidget::~TSChatWidget()
{
    // The panels go first, while the tabs they sit in still exist.
    delete m_pDisscussWidget;
    delete m_pPAWidget;
}
