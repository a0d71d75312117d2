#pragma once
// Ticks every 10 ms on the GUI thread and keeps the longest time between two ticks: how long
// the GUI thread was held at most.
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace tstest {

class HoldProbe {
public:
    HoldProbe()
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_sinceTick.restart());
            ++m_ticks;
        });
        m_sinceTick.start();
        m_timer.start();
    }
    qint64 Longest() const { return m_longest; }
    int Ticks() const { return m_ticks; }
    // Runs the event loop until n more ticks came.
    bool WaitTicks(int n) const
    {
        const int until = m_ticks + n;
        return WaitUntil([&] { return m_ticks >= until; }, kProcessWaitMs);
    }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    qint64 m_longest = 0;
    int m_ticks = 0;
};

}  // namespace tstest
