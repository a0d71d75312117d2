#pragma once
// The four threads of an open channel. Grab threads move frames from the source filter into
// the channel queues (bounded by the queue counts); dispatch threads move them on into the
// channel's player, the video one composing picture-in-picture into channel 0 and handing the
// player the pictures themselves (bottom-up; nothing writes into them afterwards). Each polls with short sleeps and ends on its atomic stop flag. Where
// the queue that holds a thread up is a channel or player queue, the thread waits on that queue
// instead (at most kQueueWaitMs, so the stop flag is still seen soon): a file source keeps
// those queues full, and polling them cost a wake-up per millisecond.
//
// Lifetime: a thread holds the channel record and the manager's shared state until its loop
// ends, so one that a close had to leave behind (a wedged player or source call) still owns
// what it touches; the close hands such a thread to TSInputChannelThread::Abandon.
#include "FrameHolder.h"

#include <QThread>

#include <atomic>
#include <memory>

class TsFrameBufferPool;

struct TsChannelShared;
struct struInputChannel;

class TSInputChannelThread : public QThread {
public:
    TSInputChannelThread(std::shared_ptr<TsChannelShared> shared, std::shared_ptr<struInputChannel> channel);
    ~TSInputChannelThread() override;

    void RequestStop() { m_bStop.store(true); }
    bool StopRequested() const { return m_bStop.load(); }
    // Waits at most iWaitMs for the loop to end (after RequestStop); true when it has.
    bool WaitStopped(unsigned long iWaitMs);
    // RequestStop, then WaitStopped(kStopWaitMs).
    bool StopAndWait();
    // Keeps a thread that did not stop in time until it ends; it is deleted by a later call
    // once it has. Never waits.
    static void Abandon(std::unique_ptr<TSInputChannelThread> thread);
    // Threads abandoned and not yet ended.
    static int AbandonedCount();
    // Waits at most iWaitMs for every abandoned thread to end; true when none is left.
    static bool WaitAbandoned(unsigned long iWaitMs);

    static constexpr unsigned long kStopWaitMs = 2000;
    static constexpr int64_t kQueueWaitMs = 10;

protected:
    void run() final;
    // One pass after another until the stop flag is set.
    virtual void Loop() = 0;

    // Valid while Loop runs.
    std::shared_ptr<TsChannelShared> m_shared;
    std::shared_ptr<struInputChannel> m_channel;
    struInputChannel* const m_pChannel;

private:
    bool Ended() const { return m_bEnded.load(std::memory_order_acquire); }

    std::atomic<bool> m_bStop{false};
    // Set as the loop ends and its holds are dropped; read before the object goes, so what
    // the loop did is visible to whoever deletes it.
    std::atomic<bool> m_bEnded{false};
};

class TSGetVideoFrameThread : public TSInputChannelThread {
public:
    using TSInputChannelThread::TSInputChannelThread;
    static constexpr int kQueueLimit = 25;

protected:
    void Loop() override;
};

class TSGetAudioFrameThread : public TSInputChannelThread {
public:
    using TSInputChannelThread::TSInputChannelThread;
    static constexpr int kQueueLimit = 100;

protected:
    void Loop() override;
};

class TSInputDispatchAudioThread : public TSInputChannelThread {
public:
    using TSInputChannelThread::TSInputChannelThread;
    static constexpr int kPlayerLimit = 50;

protected:
    void Loop() override;
};

class TSInputDispatchVideoThread : public TSInputChannelThread {
public:
    TSInputDispatchVideoThread(std::shared_ptr<TsChannelShared> shared, std::shared_ptr<struInputChannel> channel);
    static constexpr int kPlayerLimit = 10;

protected:
    void Loop() override;
};
