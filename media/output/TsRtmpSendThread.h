#pragma once
// The RTMP output's worker. Lives on the output filter's send thread and runs one sending
// step per event-loop turn: connect when needed (a new attempt every 2 s), take the next
// picture and sound frame from the filter's queues and send the earlier of the two, so the
// stream is interleaved by time. Every connection starts its own time base, so its stream
// times begin near 0. Bytes sent are counted for the upload rate.
//
// Threads: the slots run on the send thread; Stop and getOutputRate are called from the GUI
// thread.
#include "FrameHolder.h"
#include "TsRtmpPusher.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>

class TsRtmpOutputFilter;

// Stream times of one connection: milliseconds since the time base, never negative and never
// going back on a track (a frame stamped earlier than its track's last one is sent at that time).
class TsRtmpTimeline {
public:
    enum Track { kVideo = 0, kAudio = 1 };
    void Reset();
    bool HasBase() const { return m_bHasBase; }
    void SetBase(int64_t llTimestamp);
    uint32_t StreamTime(Track track, int64_t llTimestamp);

private:
    bool m_bHasBase = false;
    int64_t m_llBase = 0;
    int64_t m_llLast[2] = {0, 0};
};

class TsRtmpSendThread : public QObject {
    Q_OBJECT
public:
    // Without sound for this long, pictures go out alone.
    static constexpr int32_t kSoundWaitMs = 1000;
    static constexpr int32_t kReconnectDelayMs = 2000;
    static constexpr int32_t kIdleDelayMs = 100;

    TsRtmpSendThread(const QString& strUrl, TsRtmpOutputFilter* pFilter);
    ~TsRtmpSendThread() override;

    // Before the worker moves to its thread: running, not connected, counters zeroed.
    void Prepare();
    // Any thread: no further step runs, and a blocked network call returns at once.
    void Stop();
    bool IsConnected() const { return m_iState.load() == 0; }

public slots:
    void slotsOpen();
    void slotsSendFrame();
    // Bytes per second since the previous call.
    long getOutputRate();

signals:
    void signalSendFrame();

private:
    void ScheduleStep(int32_t iDelayMs);
    void SendPending(bool bAudio);

    QString m_strUrl;
    std::atomic<int32_t> m_iState{-1};  // -1 not connected, 0 connected
    TsRtmpPusher m_stRtmpPusher;
    std::atomic<bool> m_bRunning{false};
    FrameHolderPtr m_pendingVideo;
    FrameHolderPtr m_pendingAudio;
    TsRtmpTimeline m_timeline;
    TsRtmpOutputFilter* m_pFilter;
    int64_t m_llLastSoundMs = 0;
    int64_t m_llSkippedFrames = 0;

    std::mutex m_byteMutex;
    int64_t m_llRateStartMs = 0;
    int64_t m_llBytesSent = 0;
};
