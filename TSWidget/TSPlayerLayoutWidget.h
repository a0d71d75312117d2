#pragma once
// The channel column: the two channel strips stacked in a grid, channel 0 on top. On the
// bus's SignalExchangeVideo it swaps them and renumbers them (the input-source manager swaps
// its channels on the same signal). GUI thread only.
#include <QList>
#include <QWidget>

class QGridLayout;
class TSPlayerWidget;

class TSPlayerLayoutWidget : public QWidget {
    Q_OBJECT
public:
    explicit TSPlayerLayoutWidget(QWidget* parent = nullptr);
    ~TSPlayerLayoutWidget() override;

    // The strips in channel order (index 0 first).
    const QList<TSPlayerWidget*>& Players() const { return m_players; }

public slots:
    void slotExchange();

private:
    void BuildGrid();

    QGridLayout* m_pGridLayout = nullptr;
    QList<TSPlayerWidget*> m_players;
};
