/*
 * A small modal-style form whose result is read in two steps: slotAccept stores the trimmed text
 * and accepts the dialog, after which the caller fetches it through GetUrl. Cancelling leaves the
 * stored text alone, so GetUrl is meaningful only after an accepted result.
 */
#include "OpenUrlWidget.h"

#include "TsMessageBox.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

OpenUrlWidget::OpenUrlWidget(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("OpenUrlWidget"));
    setWindowTitle(QStringLiteral("输入网络地址"));
    resize(310, 328);
    // A local variable in spite of its prefix, like the labels and buttons below; the dialog owns
    // them all through Qt's parent links. Only the edit is kept as a member, since slotAccept
    // reads it.
    auto* m_pMainLayout = new QVBoxLayout(this);
    m_pMainLayout->setObjectName(QStringLiteral("m_pMainLayout"));
    m_pMainLayout->addStretch(1);
    m_pUrlEdit = new QLineEdit(this);
    m_pUrlEdit->setObjectName(QStringLiteral("m_pUrlEdit"));
    m_pMainLayout->addWidget(m_pUrlEdit);
    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("label"));
    label->setTextFormat(Qt::RichText);
    label->setText(QStringLiteral("<span style=\"font-size:12pt; font-weight:600;\">输入流类型：</span>"));
    m_pMainLayout->addWidget(label);
    auto* label_2 = new QLabel(this);
    label_2->setObjectName(QStringLiteral("label_2"));
    label_2->setTextFormat(Qt::RichText);
    label_2->setText(QStringLiteral("<p>1.输入RTMP流</p><p>2.输入RTSP流</p><p>3.输入HLS流</p><p>4.输入HDL流</p><p></p>"));
    m_pMainLayout->addWidget(label_2);
    m_pMainLayout->addStretch(1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* m_bCancel = new QPushButton(QStringLiteral("取消"), this);
    m_bCancel->setObjectName(QStringLiteral("m_bCancel"));
    auto* m_bSure = new QPushButton(QStringLiteral("确定"), this);
    m_bSure->setObjectName(QStringLiteral("m_bSure"));
    buttons->addWidget(m_bCancel);
    buttons->addWidget(m_bSure);
    m_pMainLayout->addLayout(buttons);

    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    connect(m_bCancel, &QPushButton::clicked, this, &OpenUrlWidget::slotCancel);
    connect(m_bSure, &QPushButton::clicked, this, &OpenUrlWidget::slotAccept);
}

void OpenUrlWidget::slotAccept()
{
    // A pasted address often brings a line break or blanks along, which no server accepts.
    m_strUrl = m_pUrlEdit->text().trimmed();
    // The text has already been stored here, so a refused attempt leaves GetUrl empty.
    if (m_strUrl.isEmpty()) {
        TsMessageBox::information(this, QStringLiteral("提示"), QStringLiteral("输入网络地址不能为空，请输入"));
        return;
    }
    accept();
}

void OpenUrlWidget::slotCancel()
{
    // Closing a visible QDialog rejects it, the same outcome as the window's close button.
    close();
}
