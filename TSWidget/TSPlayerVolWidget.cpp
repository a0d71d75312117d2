/*
 * Shows one slider in a frameless window and passes each change of its value on as
 * signalVolChanged. User moves and ResetVolume take the same path through slotVolChanged, so the
 * listener needs no separate reset call.
 */
#include "TSPlayerVolWidget.h"

#include <QSlider>
#include <QVBoxLayout>

TSPlayerVolWidget::TSPlayerVolWidget(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("TSPlayerVolWidget"));
    setWindowTitle(QStringLiteral("TSPlayerVolWidget"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* widget = new QWidget(this);
    widget->setObjectName(QStringLiteral("widget"));
    widget->setFixedSize(36, 112);
    widget->setAttribute(Qt::WA_StyledBackground, true);
    widget->setStyleSheet(QStringLiteral(
        "QWidget#widget{background-image:url(\":/TSEducationClientEx/Resources/Channel/Vol_background (1).png\");}"));
    auto* inner = new QVBoxLayout(widget);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->addStretch(1);
    m_pVol = new QSlider(Qt::Vertical, widget);
    m_pVol->setObjectName(QStringLiteral("m_pVol"));
    m_pVol->setStyleSheet(QStringLiteral(
        "QSlider{background:rgba(72, 75, 83, 150);}"
        "QSlider::groove:vertical{background:rgb(255, 87, 18);width:2px;}"
        "QSlider::sub-page:vertical{background:white;width:2px;}"
        "QSlider::add-page:vertical{background:rgb(255, 87, 18);width:2px;}"
        "QSlider::handle:vertical{image:url(:/TSEducationClientEx/Resources/Channel/Vol_add.png);"
        "width:18px;height:6px;margin:0 -8px;}"));
    inner->addWidget(m_pVol, 0, Qt::AlignHCenter);
    inner->addStretch(1);
    layout->addWidget(widget);

    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    m_pVol->setRange(0, 100);
    setFixedSize(36, 112);
    // Needs the range set first, as the default maximum of 99 would cut 100 down. It comes before
    // the connection, so building the pop-up announces no volume.
    m_pVol->setValue(100);
    connect(m_pVol, &QSlider::valueChanged, this, &TSPlayerVolWidget::slotVolChanged);
}

void TSPlayerVolWidget::ResetVolume()
{
    // A slider reports only real changes: from 40 this sends 100, but at 100 already it sends
    // nothing.
    m_pVol->setValue(100);
}

void TSPlayerVolWidget::slotVolChanged(int iVol)
{
    emit signalVolChanged(iVol);
}

void TSPlayerVolWidget::leaveEvent(QEvent* event)
{
    // Hides the pop-up without deleting it, so the next show finds the slider where it was left.
    accept();
    QDialog::leaveEvent(event);
}
