#pragma once
// The RTMP output's sender: one per open output, on a thread of its own. It connects when needed
// (a new attempt every 2 s), takes the next picture and sound frame from its two queues and
// sends the earlier of the two, so the stream is interleaved by time. A track with nothing
// queued holds the other back for at most kTrackWaitMs; once a flush is asked for (no more frames
// will come) nothing waits, and the flush ends as soon as the queues and the frames held here are
// sent. Every connection starts its own time base, so its stream times begin near 0. Bytes sent
// are counted for the upload rate.
//
// Threads: Run on the send thread; the queues are filled by the output's intake (the output
// manager's task thread), which calls NotifyFrame after each push; Stop, Abort, Flush, the
// waits and getOutputRate come from the output's owner (the GUI thread). The send thread holds
// the sender by shared ownership, so a thread that a bounded close leaves behind still owns
// everything it touches.
#include "FrameHolder.h"
#include "TSFrameQueue.h"
#include "TsRtmpPusher.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Stream times of one connection: milliseconds since the time base, never negative and never
// going back on a track (a frame stamped earlier than its track's last one is sent at that time).
class TsRtmpTimeline {
public:
    enum Track { kVideo = 0, kAudio = 1 };
    void Reset();
    bool HasBase() const { return m_bHasBase; }
    void SetBase(int64_t llTimestamp);
    uint32_t StreamTime(Track track, int64_t llTimestamp);
    // Sound stamped before the base or before the sound already sent: sent at that time, the
    // stream's sound would run longer than its time and behind its pictures from there on.
    bool SoundBehind(int64_t llTimestamp) const { return llTimestamp - m_llBase < m_llLast[kAudio]; }

private:
    bool m_bHasBase = false;
    int64_t m_llBase = 0;
    int64_t m_llLast[2] = {0, 0};
};

class TsRtmpSendThread : public std::enable_shared_from_this<TsRtmpSendThread> {
public:
    // A track with nothing queued holds the other back this long at most: a source without
    // sound still broadcasts its pictures, and sound keeps flowing while pictures stall.
    static constexpr int32_t kTrackWaitMs = 1000;
    static constexpr int32_t kReconnectDelayMs = 2000;
    static constexpr int32_t kIdleDelayMs = 100;
    // A send blocked this long means the server has stopped reading: a flush gives up on it,
    // and a stop aborts it instead of waiting for it.
    static constexpr int32_t kStalledSendMs = 500;
    // A frame whose send has not ended after this long means a server that keeps the connection
    // open and stopped reading (frozen, overloaded): the connection is dropped and made again.
    // The socket's own time-out cannot bound it: a full socket still takes a few bytes now and
    // then, and each of them starts that time-out again.
    static constexpr int32_t kSendStallLimitMs = 10000;
    // What a new connection finds queued further back than this (media time, from the newest
    // frame) is dropped up to a key picture, so viewers join live rather than behind.
    static constexpr int64_t kLiveLagMs = 2000;

    explicit TsRtmpSendThread(const QString& strUrl);
    ~TsRtmpSendThread();
    TsRtmpSendThread(const TsRtmpSendThread&) = delete;
    TsRtmpSendThread& operator=(const TsRtmpSendThread&) = delete;

    TSFrameQueue& VideoQueue() { return m_videoQueue; }
    TSFrameQueue& AudioQueue() { return m_audioQueue; }
    // After a push: a sender waiting for the other track looks again at once.
    void NotifyFrame();

    // Starts the send thread, which shares the ownership of this sender until it ends.
    void Start();
    // No further step starts; a connect in progress or a stalled send is aborted (there is
    // nothing to close politely), a send in progress finishes and the connection is closed on
    // the send thread.
    void Stop();
    // Ends a blocked network call at once; the connection is dropped without its goodbye.
    void Abort();
    // From the owner's thread, now and then: drops the connection when a send has been under
    // way for kSendStallLimitMs at llNowMs (GetTimeMs); the sender then connects again.
    void DropStalledSend(int64_t llNowMs);
    // True once Run has returned, waiting up to llTimeoutMs for it.
    bool WaitFinished(int64_t llTimeoutMs);
    // After WaitFinished: joins the thread. Otherwise: leaves it to end on its own.
    void Join();
    void Detach();

    // Sends everything queued and held without waiting for the other track. True once all of
    // it is out; false at once when not connected, when the connection fails or a send stalls
    // meanwhile, or after llTimeoutMs.
    bool Flush(int64_t llTimeoutMs);

    bool IsConnected() const { return m_iState.load() == 0; }

    // From the intake, for every frame that arrives, kept or dropped: its track and media time.
    void NoteArrival(bool bAudio, int64_t llTimestamp);
    // How long the connection has not kept up, at llNowMs (GetTimeMs): the longer of the time
    // since it last took media while some waits (a blocked send, a full queue) and how far both
    // tracks' arrivals are ahead of what it took of them (frames dropped or queued because it
    // is behind count as not taken). Both, because sound waits for the pictures of its time,
    // which the encoder gives later. 0 while not connected, which the link listener tells.
    int64_t UntakenForMs(int64_t llNowMs);

    // Told on the send thread when frames flow (the first sent on a connection) and when a
    // flowing connection is lost, with the time (GetTimeMs) of the change. Set before Start;
    // ClearLinkListener returns only once no call is in progress, so the listener's owner may go.
    using LinkListener = std::function<void(bool bFlowing, int64_t llAtMs)>;
    void SetLinkListener(LinkListener listener);
    void ClearLinkListener() { SetLinkListener(nullptr); }

    // Bytes per second since the previous call.
    long getOutputRate();

private:
    bool IsRunning() const { return m_bRunning.load(); }
    bool IsFlushing() const { return m_bFlushing.load(); }
    bool IsSendStalled() const;
    void Run();
    // One sending step; returns how long to wait before the next (0: at once) and whether a
    // new frame ends that wait early.
    int32_t SendStep(bool& bWakeOnFrame);
    void SendPending(bool bAudio);
    // On a new connection: drops what kLiveLagMs says from the queues and the frames held.
    void SkipToLive();
    void SetState(int32_t iState);
    void TellLink(bool bFlowing);
    void MarkDrained();
    void WaitForWork(int32_t iDelayMs, bool bWakeOnFrame);

    const QString m_strUrl;
    std::atomic<int32_t> m_iState{-1};  // -1 not connected, 0 connected
    TsRtmpPusher m_stRtmpPusher;
    std::atomic<bool> m_bRunning{true};
    std::atomic<bool> m_bFlushing{false};
    std::atomic<int64_t> m_llSendStartedMs{0};  // 0 while no send is in progress
    int64_t m_llDroppedSendMs = 0;  // owner's thread: the start of the send last dropped
    // What the connection took (written on the send thread) against what arrived (intake).
    std::atomic<int64_t> m_llLastTakenMs{0};      // GetTimeMs of the last send, or of the connect
    // Per track (TsRtmpTimeline::Track): newest media time sent on this connection, and newest
    // that reached the intake.
    std::atomic<int64_t> m_llTakenThroughMs[2] = {{0}, {0}};
    std::atomic<int64_t> m_llNewestArrivalMs[2] = {{0}, {0}};
    TSFrameQueue m_audioQueue;
    TSFrameQueue m_videoQueue;

    // Send thread only.
    FrameHolderPtr m_pendingVideo;
    FrameHolderPtr m_pendingAudio;
    TsRtmpTimeline m_timeline;
    int64_t m_llLastSoundMs = 0;    // last step that held a sound frame
    int64_t m_llSoundLeftOut = 0;   // sound frames left out as behind (SoundBehind)
    int64_t m_llLastPictureMs = 0;  // last step that held a picture
    int64_t m_llSkippedFrames = 0;
    bool m_bFlowing = false;  // a frame went out on the current connection

    std::mutex m_linkMutex;
    LinkListener m_linkListener;  // under m_linkMutex

    std::thread m_thread;

    // Wakes the send thread's wait; also carries the flush and finish hand-over.
    std::mutex m_wakeMutex;
    std::condition_variable m_wakeCondition;
    bool m_bFrameArrived = false;
    bool m_bWakeRequested = false;
    std::condition_variable m_doneCondition;
    bool m_bDrained = false;
    bool m_bFinished = false;

    std::mutex m_byteMutex;
    int64_t m_llRateStartMs = 0;
    int64_t m_llBytesSent = 0;
};
