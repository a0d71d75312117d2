#pragma once
// Worker of the local playout, living on the playout filter's thread: every few milliseconds
// it plays what the channel player queued, (re)opening the output stream whenever the blocks'
// format changes. The queue is filled from the player's refresh thread. The stream is opened,
// written and closed on the worker's thread only; the worker is deleted there as the thread ends.
#include "FrameHolder.h"
#include "PCMWaveOutAudioOutputStream.h"
#include "TSFrameQueue.h"

#include <QObject>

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
    // Format of the current stream (0 when none) and how many streams were opened so far.
    int StreamChannels() const { return m_iChannels; }
    int StreamsOpened() const { return m_iStreamsOpened; }
    PCMWaveOutAudioOutputStream* Stream() const { return m_pStream.get(); }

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
    int m_iChannels = 0;
    int m_iBitsPerSample = 0;
    int m_iStreamsOpened = 0;
    std::unique_ptr<PCMWaveOutAudioOutputStream> m_pStream;
    QTimer* m_pTimer = nullptr;
};
