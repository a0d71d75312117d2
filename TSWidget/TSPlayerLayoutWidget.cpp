/*
 * Creates both strips once and keeps list position, grid row and channel number equal. An exchange
 * moves the same two widgets, so each keeps its source record and controls and only its number and
 * row change. BuildGrid follows the list order, so it runs after the list is refilled.
 */
#include "TSPlayerLayoutWidget.h"

#include "TSEducationEventManger.h"
#include "TSPlayerWidget.h"

#include <QGridLayout>

TSPlayerLayoutWidget::TSPlayerLayoutWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TSPlayerLayoutWidget"));
    for (int index = 0; index < 2; ++index)
        m_players.append(new TSPlayerWidget(index, this));
    BuildGrid();
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        connect(bus, &TSEducationEventManger::SignalExchangeVideo, this, &TSPlayerLayoutWidget::slotExchange);
}

TSPlayerLayoutWidget::~TSPlayerLayoutWidget() = default;

void TSPlayerLayoutWidget::BuildGrid()
{
    // A widget holds one layout at a time, so slotExchange deletes the old grid before this runs
    // again.
    m_pGridLayout = new QGridLayout(this);
    m_pGridLayout->setContentsMargins(0, 0, 0, 0);
    m_pGridLayout->setSpacing(0);
    for (int row = 0; row < m_players.size(); ++row)
        m_pGridLayout->addWidget(m_players[row], row, 0);
}

void TSPlayerLayoutWidget::slotExchange()
{
    if (m_players.size() != 2)
        return;
    // Deleting the layout leaves the strips alive (they are children of the column).
    delete m_pGridLayout;
    m_pGridLayout = nullptr;
    TSPlayerWidget* formerMain = m_players.takeFirst();
    TSPlayerWidget* formerPip = m_players.takeFirst();
    formerPip->SetIndex(0);
    formerMain->SetIndex(1);
    m_players.append(formerPip);
    m_players.append(formerMain);
    BuildGrid();
}
