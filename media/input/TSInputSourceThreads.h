#pragma once
// The four threads of an open channel. Grab threads move frames from the source filter into
// the channel queues (bounded by the queue counts); dispatch threads move them on into the
// channel's player, the video one composing picture-in-picture into channel 0 and handing the
// player top-down copies. Each polls with short sleeps and ends on its atomic stop flag; the
// channel record outlives its threads (they are stopped before it is released). Where the
// queue that holds a thread up is a channel or player queue, the thread waits on that queue
// instead (at most kQueueWaitMs, so the stop flag is still seen soon): a file source keeps
// those queues full, and polling them cost a wake-up per millisecond.
#include <QThread>

#include <atomic>
#include <memory>

class TsFrameBufferPool;

class TSInputSourceManger;
struct struInputChannel;

class TSInputChannelThread : public QThread {
public:
    TSInputChannelThread(TSInputSourceManger* pManager, struInputChannel* pChannel);
    // Sets the stop flag and waits a bounded time; true when the thread has ended.
    bool StopAndWait();

    static constexpr unsigned long kStopWaitMs = 2000;
    static constexpr int64_t kQueueWaitMs = 10;

protected:
    void run() final;
    // One pass after another until the stop flag is set.
    virtual void Loop() = 0;

    TSInputSourceManger* const m_pManager;
    struInputChannel* const m_pChannel;
    std::atomic<bool> m_bStop{false};
    // Set as the loop ends; read after joining, so what the loop did is visible to the joiner.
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
    TSInputDispatchVideoThread(TSInputSourceManger* pManager, struInputChannel* pChannel);
    static constexpr int kPlayerLimit = 10;

protected:
    void Loop() override;

private:
    // Buffers of the top-down copies; shared so the player's pictures may outlive the thread.
    const std::shared_ptr<TsFrameBufferPool> m_picturePool;
};
