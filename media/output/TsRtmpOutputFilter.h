#pragma once
// The live chain's RTMP output (filter type 24). Encoded pictures (H.264 Annex B, key flag on
// key pictures) and AAC frames (ADTS) come in through PushFrame on the output manager's task
// thread; they wait in two queues that TsRtmpSendThread drains on the filter's send thread.
// Intake keeps the picture stream decodable: nothing before the first key picture, and on
// overflow whole groups of pictures are dropped up to a key picture. Once a second the upload
// rate goes on the event bus.
//
// Threads: Open, Close and the rate timer on the creating (GUI) thread; PushFrame on one task
// thread; the pops on the send thread.
#include "TSFrameQueue.h"
#include "TsFilter.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>

class QTimer;
class TsRtmpSendThread;

class TsRtmpOutputFilter : public TsFilter {
    Q_OBJECT
public:
    static constexpr int32_t kFilterType = 24;
    static constexpr int32_t kMaxQueuedPictures = 450;
    static constexpr int32_t kPicturesDroppedAtOnce = 225;
    // Close waits this long for a step in progress; Stop has already aborted its network call.
    static constexpr int32_t kCloseWaitMs = 5000;

    TsRtmpOutputFilter(int32_t iOutputNumber, const QString& strUrl);
    ~TsRtmpOutputFilter() override;

    int32_t Open() override;
    void Close() override;
    int32_t PushFrame(std::shared_ptr<FrameHolder> frame) override;
    std::shared_ptr<FrameHolder> PopVideoFrame() override;
    std::shared_ptr<FrameHolder> PopAudioFrame() override;
    bool IsVideoEmpty() override;
    bool IsAudioEmpty() override;

    int32_t GetOutputNumber() const { return m_iOutputNumber; }
    int32_t VideoQueueCount() { return m_videoQueue.Count(); }
    int32_t AudioQueueCount() { return m_audioQueue.Count(); }
    // True while the send thread holds a working connection.
    bool IsConnected() const;

private slots:
    void slotRateTimer();

private:
    void DropOnOverflow();

    const int32_t m_iOutputNumber;
    const QString m_strUrl;
    QThread m_sendThread;
    std::atomic<TsRtmpSendThread*> m_pWorker{nullptr};
    QTimer* m_pRateTimer;
    bool m_bResync = false;
    bool m_bStarted = false;
    TSFrameQueue m_audioQueue;
    TSFrameQueue m_videoQueue;
};
