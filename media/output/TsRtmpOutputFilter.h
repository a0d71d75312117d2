#pragma once
// The live chain's RTMP output (filter type 24). Encoded pictures (H.264 Annex B, key flag on
// key pictures) and AAC frames (ADTS) come in through PushFrame on the output manager's task
// thread; they wait in two queues that the sender (TsRtmpSendThread) drains on its own thread.
// Intake keeps the picture stream decodable: nothing before the first key picture, and on
// overflow whole groups of pictures are dropped up to a key picture; queued sound is bounded
// too. Once a second the upload rate goes on the event bus, and a send stalled past
// TsRtmpSendThread::kSendStallLimitMs is ended, so that the sender connects again.
//
// Threads: Open, Flush, Close and the rate timer on the creating (GUI) thread; PushFrame on one
// task thread; the pops on the send thread. Close never blocks for more than kCloseWaitMs: a
// send thread that has not ended by then is left behind and owns what it still touches.
#include "TsFilter.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class QTimer;
class TsRtmpSendThread;

class TsRtmpOutputFilter : public TsFilter {
    Q_OBJECT
public:
    static constexpr int32_t kFilterType = 24;
    static constexpr int32_t kMaxQueuedPictures = 450;
    static constexpr int32_t kPicturesDroppedAtOnce = 225;
    // About as long as the picture limit at 48 kHz; beyond it the oldest sound goes.
    static constexpr int32_t kMaxQueuedSounds = 900;
    // Close lets the send in progress end and the connection say goodbye for this long, then
    // aborts the network call; a thread still running at kCloseWaitMs is left behind.
    static constexpr int32_t kCloseGraceMs = 300;
    static constexpr int32_t kCloseWaitMs = 1500;

    TsRtmpOutputFilter(int32_t iOutputNumber, const QString& strUrl);
    ~TsRtmpOutputFilter() override;

    int32_t Open() override;
    void Close() override;
    // Close bounded by llWaitMs instead (at most kCloseWaitMs): the grace before the abort is
    // half of it up to kCloseGraceMs, so a short bound still aborts before leaving the thread.
    void CloseWithin(int64_t llWaitMs);
    int32_t PushFrame(std::shared_ptr<FrameHolder> frame) override;
    std::shared_ptr<FrameHolder> PopVideoFrame() override;
    std::shared_ptr<FrameHolder> PopAudioFrame() override;
    bool IsVideoEmpty() override;
    bool IsAudioEmpty() override;

    // Once the intake has stopped: sends what is queued and what the sender holds, without
    // waiting for the other track. True once all of it is out; false when not connected, when
    // the connection fails meanwhile, or after llTimeoutMs.
    bool Flush(int64_t llTimeoutMs);

    int32_t GetOutputNumber() const { return m_iOutputNumber; }
    int32_t VideoQueueCount();
    int32_t AudioQueueCount();
    // True while the send thread holds a working connection.
    bool IsConnected() const;
    // How long a working connection has not kept up with the media (TsRtmpSendThread::UntakenForMs).
    int64_t UntakenForMs(int64_t llNowMs) const;
    // Before Open: told on the send thread when frames start to flow and when the flowing
    // connection is lost (TsRtmpSendThread::LinkListener); never called once Close has begun.
    void SetLinkListener(std::function<void(bool bFlowing, int64_t llAtMs)> listener)
    {
        m_linkListener = std::move(listener);
    }

private slots:
    void slotRateTimer();

private:
    std::shared_ptr<TsRtmpSendThread> Worker() const;
    void DropOnOverflow(TsRtmpSendThread& worker);

    const int32_t m_iOutputNumber;
    const QString m_strUrl;
    // Null before open and after close, so the intake drops frames then.
    mutable std::mutex m_workerMutex;
    std::shared_ptr<TsRtmpSendThread> m_pWorker;
    QTimer* m_pRateTimer;
    std::function<void(bool, int64_t)> m_linkListener;  // owner's thread
    // Intake (task thread) only; reset by Open and Close.
    bool m_bResync = false;
    bool m_bStarted = false;
    int64_t m_llDroppedSounds = 0;
};
