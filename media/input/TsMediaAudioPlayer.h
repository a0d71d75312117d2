#pragma once
// Worker of the local playout, living on the playout filter's thread: every few milliseconds
// it plays what the channel player queued, (re)opening the output stream whenever the blocks'
// format changes. The queue is filled from the player's refresh thread. The stream is opened,
// written and closed on the worker's thread only; the worker is deleted there as the thread ends.
#include "FrameHolder.h"
#include "PCMWaveOutAudioOutputStream.h"
#include "TSFrameQueue.h"

#include <QObject>

#include <atomic>
#include <memory>

class QTimer;

class TsMediaAudioPlayer : public QObject {
    Q_OBJECT
public:
    using StreamFactory = std::unique_ptr<PCMWaveOutAudioOutputStream> (*)(int iRate, int iChannels, int iBits);
    // Tests stand in for the device here; null restores the SDL stream.
    static void SetStreamFactory(StreamFactory factory);

    TsMediaAudioPlayer();
    ~TsMediaAudioPlayer() override;

    TSFrameQueue& Queue() { return m_queue; }
    // Releases the output stream; on the worker's thread, or once that thread has ended.
    void CloseStream();
    // Format of the current stream (0 when none) and how many streams were opened so far. The
    // stream is published before the count: once the count is seen, so is the stream.
    int StreamChannels() const { return m_iChannels.load(); }
    int StreamsOpened() const { return m_iStreamsOpened.load(); }
    PCMWaveOutAudioOutputStream* Stream() const { return m_pStream.get(); }
    // Called by the filter before it ends the thread: nothing more is written, and what the
    // caller did before is visible to the thread as it ends.
    void RequestStop() { m_bStopping.store(true, std::memory_order_release); }
    bool IsStopping() const { return m_bStopping.load(std::memory_order_acquire); }
    // Set (release) once the thread has released the device, as its last act before the worker
    // goes; shared because the thread may outlive whoever waits for it.
    void SetEndedFlag(std::shared_ptr<std::atomic<bool>> ended) { m_pEnded = std::move(ended); }
    // Counts the blocks a full stream refused; shared with the filter, which outlives the worker.
    void SetDropCounter(std::shared_ptr<std::atomic<int64_t>> dropped) { m_pDropped = std::move(dropped); }

signals:
    void signalPlayAudio();

public slots:
    void slotsOpen();
    void slotsPlayAudio();
    // Runs on the worker's thread as it finishes: stops the timer (it cannot be stopped from
    // elsewhere) and releases the device.
    void slotThreadFinished();

private:
    TSFrameQueue m_queue;
    bool m_bOpened = false;
    int m_iSampleRate = 0;
    std::atomic<int> m_iChannels{0};
    int m_iBitsPerSample = 0;
    std::atomic<int> m_iStreamsOpened{0};
    std::atomic<bool> m_bStopping{false};
    std::shared_ptr<std::atomic<bool>> m_pEnded;
    std::shared_ptr<std::atomic<int64_t>> m_pDropped;
    std::unique_ptr<PCMWaveOutAudioOutputStream> m_pStream;
    QTimer* m_pTimer = nullptr;
};
