/*
 * Measures event loop delay with a thread that posts time-stamped events to a receiver on the
 * thread that built the probe. The receiver subtracts the stamp on delivery and Record stores the
 * result under a mutex, which the statistics and Reset also take. PumpEventsUntil, separate from
 * the probe, keeps the event loop turning while a caller waits for a condition.
 */
#include "StallProbe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>

#include <algorithm>
#include <chrono>

namespace tsbench {

namespace {

int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const QEvent::Type kProbeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class StampedEvent : public QEvent {
public:
    explicit StampedEvent(int64_t stampUs) : QEvent(kProbeEvent), stampUs(stampUs) {}
    const int64_t stampUs;
};

}  // namespace

class StallProbe::Receiver : public QObject {
public:
    explicit Receiver(StallProbe* probe) : m_probe(probe) {}
    bool event(QEvent* e) override
    {
        if (e->type() != kProbeEvent)
            return QObject::event(e);
        // Events pile up during a stall: with a 1 ms period, a 50 ms stall gives about 50 samples
        // falling from 50 ms towards 0, so long stalls weigh more in the percentiles.
        m_probe->Record(NowUs() - static_cast<StampedEvent*>(e)->stampUs);
        return true;
    }

private:
    StallProbe* m_probe;
};

StallProbe::StallProbe(int periodMs) : m_periodMs(std::max(1, periodMs)), m_receiver(new Receiver(this)) {}

StallProbe::~StallProbe()
{
    Stop();
}

void StallProbe::Start()
{
    if (m_thread.joinable())
        return;
    m_stop.store(false, std::memory_order_release);
    m_thread = std::thread([this] { Run(); });
}

void StallProbe::Stop()
{
    m_stop.store(true, std::memory_order_release);
    // The loop wakes every period, so the join is bounded by one period.
    if (m_thread.joinable())
        m_thread.join();
    // Only after the join, when no further event can be posted, does this leave the queue empty of
    // probe events.
    QCoreApplication::removePostedEvents(m_receiver.get(), kProbeEvent);
}

void StallProbe::Run()
{
    // Fixed schedule, not sleep-after-post: a late wake-up does not stretch the next period.
    auto next = std::chrono::steady_clock::now();
    while (!IsStopping()) {
        QCoreApplication::postEvent(m_receiver.get(), new StampedEvent(NowUs()));
        next += std::chrono::milliseconds(m_periodMs);
        // After a late wake-up the deadline may already have passed; the loop then posts without
        // sleeping until it has caught up.
        std::this_thread::sleep_until(next);
    }
}

void StallProbe::Record(int64_t delayUs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delaysUs.push_back(delayUs);
    m_longestUs = std::max(m_longestUs, delayUs);
}

void StallProbe::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Events posted before the reset but not yet delivered are still recorded after it.
    m_delaysUs.clear();
    m_longestUs = 0;
}

double StallProbe::LongestStallMs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_longestUs / 1000.0;
}

double StallProbe::PercentileMs(double share) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_delaysUs.empty())
        return 0;
    std::vector<int64_t> sorted(m_delaysUs);
    // Rounds to the nearest rank: share 0.5 of 4 samples gives 0.5 * 3 + 0.5 = 2, the third
    // smallest.
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(share * (sorted.size() - 1) + 0.5));
    std::nth_element(sorted.begin(), sorted.begin() + index, sorted.end());
    return sorted[index] / 1000.0;
}

qint64 StallProbe::Samples() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<qint64>(m_delaysUs.size());
}

}  // namespace tsbench

namespace tsbench {

bool PumpEventsUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

}  // namespace tsbench
