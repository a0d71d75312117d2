#pragma once
// Local playout of one channel's sound. The channel player pushes released blocks (its
// refresh thread); a worker on this filter's own thread plays them. At most two blocks wait:
// later ones are dropped, keeping the latency low.
#include "FrameHolder.h"

#include <QObject>
#include <QThread>

#include <memory>

class TsMediaAudioPlayer;

class TsAudioPlayerFilter : public QObject {
    Q_OBJECT
public:
    explicit TsAudioPlayerFilter(int iIndex);
    ~TsAudioPlayerFilter() override;

    // Creates the worker and starts the thread; 0.
    virtual int Open();
    // Stops the thread (bounded wait), releases the device and deletes the worker. True when the
    // thread has ended.
    virtual bool Close();
    // Queues a copy of an audio block; 0 when queued, -1 when refused or dropped.
    virtual int PushFrame(std::shared_ptr<FrameHolder> frame);

    // Tests look at the worker; null while closed.
    TsMediaAudioPlayer* Worker() const { return m_pWorker; }

    static constexpr int kMaxWaitingBlocks = 1;
    static constexpr unsigned long kStopWaitMs = 2000;

private:
    int m_iIndex;
    TsMediaAudioPlayer* m_pWorker = nullptr;
    QThread m_thread;
};
