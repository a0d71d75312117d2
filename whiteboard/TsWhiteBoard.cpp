#include "TsWhiteBoard.h"

#include "TSEducationEventManger.h"
#include "TsLog.h"

#include <QPainter>

TsWhiteBoard::TsWhiteBoard(QWidget* parent) : QWidget(parent)
{
    // The main window's fixed size, set afterwards, overrides this.
    setMinimumSize(800, 600);
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance()) {
        connect(bus, &TSEducationEventManger::SignalOpenDoc, this,
                [] { TS_LOG_WARNING("whiteboard documents not available yet: open-document request ignored"); });
    }
}

TsWhiteBoard::~TsWhiteBoard() = default;

void TsWhiteBoard::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    painter.setBrush(QColor(64, 64, 64));
    painter.drawRect(rect());
}
