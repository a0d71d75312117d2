#include "TsWhiteBoard.h"

#include <QJsonDocument>

#include <QPainter>

TsWhiteBoard::TsWhiteBoard(QWidget* parent) : QWidget(parent)
{
    // The main window's fixed size, set afterwards, overrides this.
    setMinimumSize(800, 600);
    // No listener on the bus's SignalOpenDoc until documents can be opened: the toolbar
    // answers "该功能暂未开放" while nobody listens.
}

TsWhiteBoard::~TsWhiteBoard() = default;

void TsWhiteBoard::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    painter.setBrush(QColor(64, 64, 64));
    painter.drawRect(rect());
}

void TsWhiteBoard::SendOperation(QJsonObject& operation)
{
    const QString compact = QString::fromUtf8(QJsonDocument(operation).toJson(QJsonDocument::Compact));
    m_sendTimer.Enqueue(TsSendTimer::BuildBody(m_llLiveId, compact));
}
