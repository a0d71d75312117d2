#pragma once
// Media file input (source type 1). Runs on the source filter's thread: slotOpen opens the
// file, then each read step (slotsReadFrame) reads one packet and posts the next step to
// itself, so seek requests and quitting get in between steps. Pictures come out as bottom-up
// BGRA, sound as s16 stereo 48000 Hz, both stamped with a continuous timestamp; at the end
// of the file it rewinds and plays on, without end.
//
// Other threads may call the pops and counts, Seek and RequestStop. Close runs after the
// source's thread has ended.
#include "CSourceProcess.h"
#include "TSFrameQueue.h"
#include "TsMediaDecoder.h"

#include <atomic>
#include <cstdint>

class CFileSourceProcess : public CSourceProcess {
    Q_OBJECT
public:
    CFileSourceProcess(const QString& strPath, int iIndex);
    ~CFileSourceProcess() override;

    int32_t Close() override;
    std::shared_ptr<FrameHolder> PopAudioFrame() override;
    std::shared_ptr<FrameHolder> PopVideoFrame() override;
    void ReleaseFrame(std::shared_ptr<FrameHolder> frame) override;
    void UpdateParams(struSourceParam param) override;
    void SetIndex(int32_t iIndex) override;
    int32_t VideoFrameCount() override;
    int32_t AudioFrameCount() override;
    // Clears the queues and asks the reader to seek to iPercent of the duration.
    void Seek(int32_t iPercent) override;
    void RequestStop() override;

    int64_t DurationMs() const { return m_llDurationMs.load(); }
    bool IsReading() const { return m_bReading.load(); }

    // Reading pauses while the queues hold more than this.
    static constexpr int64_t kMaxAudioQueueBytes = 52428800;
    static constexpr int64_t kMaxVideoQueueBytes = 209715200;

signals:
    void signalReadFrame();
    // Target in microseconds.
    void SignalFileSeek(qlonglong llTime);
    void signalFileSeekEnd(int iIndex);

public slots:
    void slotsReadFrame();
    void slotOpen() override;
    void slotsSeekFile(qlonglong llTimesTamp);

private:
    void PostReadStep();
    void Deliver(std::shared_ptr<FrameHolder> frame, int64_t llTimeMs);
    int64_t ContinuousTimestamp(int64_t llPosition);
    // Opens the file (again); 0 or a negative AVERROR.
    int Reopen();
    static int InterruptCallback(void* opaque);

    TSFrameQueue m_audioQueue;
    TSFrameQueue m_videoQueue;
    std::atomic<int32_t> m_iIndex;
    const QString m_strPath;
    TsMediaDecoder m_decoder;
    TsMediaDecoder::Sink m_sink;
    std::atomic<int64_t> m_llDurationMs{0};

    // Reader-thread state.
    int64_t m_llVideoBase = -1;
    int64_t m_llAudioBase = -1;
    int64_t m_llLastTimestamp = -1;
    int64_t m_llContinuityOffset = 0;
    int64_t m_llHighestTimestamp = -1;
    bool m_bRewound = false;        // next frame continues from the last timestamp
    bool m_bStepPosted = false;     // one read step in flight at a time
    int64_t m_llPacketsSinceRewind = 0;

    std::atomic<bool> m_bReading{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bUserSeekPending{false};
};
