#pragma once
// Worker of the local playout, living on the playout filter's thread: every few milliseconds
// it plays what the channel player queued, (re)opening the output stream whenever the blocks'
// format changes. The queue is filled from the player's refresh thread.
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
    // Releases the output stream; only once the worker's thread has ended.
    void CloseStream();
    // Format of the current stream (0 when none) and how many streams were opened so far.
    int StreamChannels() const { return m_iChannels; }
    int StreamsOpened() const { return m_iStreamsOpened; }
    PCMWaveOutAudioOutputStream* Stream() const { return m_pStream.get(); }
    // True once the worker's thread has finished with it (read after joining that thread).
    bool Finished() const { return m_bFinished.load(std::memory_order_acquire); }

signals:
    void signalPlayAudio();

public slots:
    void slotsOpen();
    void slotsPlayAudio();
    // Runs on the worker's thread as it finishes: its timer cannot be stopped from elsewhere.
    void slotStopTimer();

private:
    TSFrameQueue m_queue;
    bool m_bOpened = false;
    int m_iSampleRate = 0;
    int m_iChannels = 0;
    int m_iBitsPerSample = 0;
    int m_iStreamsOpened = 0;
    std::unique_ptr<PCMWaveOutAudioOutputStream> m_pStream;
    QTimer* m_pTimer = nullptr;
    std::atomic<bool> m_bFinished{false};
};
