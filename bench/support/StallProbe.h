#pragma once
// Measures how long the GUI thread stalls: a probe thread posts a stamped event to a receiver
// living on the GUI thread every periodMs; the time from the stamp to the event's delivery is
// that event's delay, and the longest delay is the longest stall the event loop had.
//
// Build and destroy on the GUI thread (the receiver lives there). The destructor stops and
// joins the probe thread before the receiver goes, so no event is posted to a freed object.
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tsbench {

// Runs the GUI thread's events until done() holds; false after timeoutMs.
bool PumpEventsUntil(const std::function<bool()>& done, int timeoutMs);

class StallProbe {
public:
    explicit StallProbe(int periodMs = 1);
    ~StallProbe();
    StallProbe(const StallProbe&) = delete;
    StallProbe& operator=(const StallProbe&) = delete;

    void Start();
    // Joins the probe thread; events already posted are dropped.
    void Stop();
    // Forgets the delays seen so far (the probe keeps running).
    void Reset();

    double LongestStallMs() const;
    // Delay that this share of the events (0..1) did not exceed.
    double PercentileMs(double share) const;
    qint64 Samples() const;

private:
    class Receiver;
    bool IsStopping() const { return m_stop.load(std::memory_order_acquire); }
    void Run();
    void Record(int64_t delayUs);

    const int m_periodMs;
    std::unique_ptr<Receiver> m_receiver;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<int64_t> m_delaysUs;  // GUI thread writes, readers lock
    int64_t m_longestUs = 0;
};

}  // namespace tsbench
