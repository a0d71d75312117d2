#include "TSInteractionWidget.h"

#include "TSChatManger.h"
#include "TSEducationEventManger.h"
#include "TsMessageBox.h"
#include "TsWidgetStyles.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace {
const char* const kTitle = "提示";
}

TSInteractionWidget::TSInteractionWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TSInteractionWidget"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(62, 71, 91));
    setPalette(pal);

    auto* horizontalLayout = new QHBoxLayout(this);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(5);
    horizontalLayout->setContentsMargins(0, 0, 0, 0);

    m_pOpenDocBtn = new QPushButton(QStringLiteral("文档"), this);
    m_pOpenDocBtn->setObjectName(QStringLiteral("m_pOpenDocBtn"));
    m_pOpenDocBtn->setMinimumSize(90, 90);
    m_pOpenDocBtn->setStyleSheet(QStringLiteral("QPushButton{border:none;color:white;}"
                                                "QPushButton:hover{color:lightgray;}"));
    horizontalLayout->addWidget(m_pOpenDocBtn);
    horizontalLayout->addStretch(1);

    m_pLiveBTN = new QPushButton(this);
    m_pLiveBTN->setObjectName(QStringLiteral("m_pLiveBTN"));
    m_pLiveBTN->setCheckable(true);
    horizontalLayout->addWidget(m_pLiveBTN);

    m_pstLogin = new QPushButton(this);
    m_pstLogin->setObjectName(QStringLiteral("m_pstLogin"));
    m_pstLogin->setFlat(true);
    m_pstLogin->setFixedSize(120, 25);
    m_pstLogin->setDefault(false);
    m_pstLogin->setAutoDefault(false);
    QFont loginFont(QStringLiteral("微软雅黑"), 10);
    loginFont.setWeight(75);
    m_pstLogin->setFont(loginFont);
    m_pstLogin->setStyleSheet(QStringLiteral("QPushButton{border:none;color:white;}"));
    m_pstLogin->setText(QStringLiteral("登录"));
    horizontalLayout->addWidget(m_pstLogin);
    horizontalLayout->addSpacing(20);

    connect(m_pLiveBTN, &QPushButton::clicked, this, &TSInteractionWidget::slotLive);
    connect(m_pstLogin, &QPushButton::clicked, this, &TSInteractionWidget::slotLogin);
    connect(m_pOpenDocBtn, &QPushButton::clicked, this, &TSInteractionWidget::slotOpenDoc);
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance()) {
        connect(bus, &TSEducationEventManger::SignalLoginSucess, this, &TSInteractionWidget::slotLoginSucess);
        connect(bus, &TSEducationEventManger::SignalBeginLive, this, [this] { SetLiveState(true); });
        connect(bus, &TSEducationEventManger::SignalStopLive, this, [this] { SetLiveState(false); });
    }
    SetLiveState(false);
    m_pLiveBTN->setFixedSize(70, 25);
}

TSInteractionWidget::~TSInteractionWidget() = default;

void TSInteractionWidget::ResetLoginButton()
{
    m_pstLogin->setText(QStringLiteral("登录"));
}

bool TSInteractionWidget::CheckInCourse()
{
    // Null only during teardown, when nobody can be logged in any more.
    TSChatManger* chat = TSChatManger::GetInstance();
    if (!chat || !chat->m_bLogin) {
        TsMessageBox::information(this, QString::fromUtf8(kTitle), QStringLiteral("请先登录"));
        return false;
    }
    if (!chat->m_bJoinCourse) {
        TsMessageBox::information(this, QString::fromUtf8(kTitle), QStringLiteral("请先选择课程"));
        return false;
    }
    return true;
}

// The look changes only when the bus signal comes back, not on the click itself.
void TSInteractionWidget::slotLive()
{
    if (!CheckInCourse())
        return;
    TSEducationEventManger* bus = TSEducationEventManger::GetInstance();
    if (!bus)
        return;
    if (m_bLive)
        bus->EmitStopLive();
    else
        bus->EmitBeginLive();
}

void TSInteractionWidget::slotLogin()
{
    if (m_bLive) {
        TsMessageBox::information(this, QString::fromUtf8(kTitle), QStringLiteral("请先停止直播，再切换帐号"));
        return;
    }
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitLogin();
}

void TSInteractionWidget::slotOpenDoc()
{
    if (!CheckInCourse())
        return;
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitOpenDoc();
}

void TSInteractionWidget::slotLoginSucess(QString strNickName)
{
    m_pstLogin->setText(strNickName);
}

void TSInteractionWidget::SetLiveState(bool bLive)
{
    m_bLive = bLive;
    m_pLiveBTN->setStyleSheet(TsLiveButtonStyle(bLive));
}
