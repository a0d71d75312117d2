#pragma once
// Local playout of one channel's sound. The channel player pushes released blocks (its
// refresh thread); a worker on a thread of this filter's own plays them. At most two blocks
// wait: later ones are dropped, keeping the latency low.
//
// Each Open makes a new thread and worker; at its end the thread releases the device and
// deletes the worker itself. Close waits a bounded time: a thread that does not end in time (a
// device call that hangs) is left behind with everything it touches, kept by
// TsAbandonedThreads until it ends (the channel manager's close waits for it there).
#include "FrameHolder.h"

#include <QObject>

#include <atomic>
#include <memory>

class QThread;
class TsMediaAudioPlayer;

class TsAudioPlayerFilter : public QObject {
    Q_OBJECT
public:
    explicit TsAudioPlayerFilter(int iIndex);
    ~TsAudioPlayerFilter() override;

    // Creates the worker and starts its thread; 0.
    virtual int Open();
    // Ends the thread, which releases the device, within kStopWaitMs. True when it ended; false
    // when it was left behind.
    virtual bool Close();
    // Queues a copy of an audio block; 0 when queued, -1 when refused or dropped.
    virtual int PushFrame(std::shared_ptr<FrameHolder> frame);

    // Blocks dropped because the worker or its device was behind, since construction; each
    // Close logs those of its run.
    int64_t BlocksDropped() const { return m_pDropped->load(); }
    // Tests look at the worker; null while closed.
    TsMediaAudioPlayer* Worker() const { return m_pWorker; }

    static constexpr int kMaxWaitingBlocks = 1;
    static constexpr unsigned long kStopWaitMs = 2000;

private:
    int m_iIndex;
    // Both live until the thread ends; the worker deletes itself there.
    TsMediaAudioPlayer* m_pWorker = nullptr;
    QThread* m_pThread = nullptr;
    // Set by the thread once it has released the device.
    std::shared_ptr<std::atomic<bool>> m_pEnded;
    // Shared with each run's worker, which may outlive a Close that left it behind.
    std::shared_ptr<std::atomic<int64_t>> m_pDropped = std::make_shared<std::atomic<int64_t>>(0);
    int64_t m_llDroppedAtOpen = 0;
};
