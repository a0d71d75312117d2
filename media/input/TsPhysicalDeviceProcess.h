#pragma once
// Source of a capture device (camera or capture box) with an optional separate sound device.
// Its TsSampleGrabber hands it converted frames on the grabber's reader threads (OnFrame); it
// bounds its queues by bytes, dropping the oldest half when they grow too large, and can
// deinterlace pictures as they arrive. The channel's grab threads pop from the queues.
#include "CSourceProcess.h"
#include "TSFrameQueue.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>

class TsSampleGrabber;

// Byte bounds of a device source's queues: about 82 s of sound and 12.65 pictures of 1080p.
constexpr int64_t kDeviceAudioQueueBytes = 15744000;
constexpr int64_t kDeviceVideoQueueBytes = 104960000;

// Pushes a frame onto a queue bounded by bytes: past the bound, the oldest frames go until half
// of them remain. Shared by the device and capture-card sources.
void TsPushBounded(TSFrameQueue& queue, int64_t llMaxBytes, std::shared_ptr<FrameHolder> frame);
// Blends every odd line but the last from its neighbours, by the frame's own size.
void TsDeinterlaceFrame(FrameHolder& frame);

class TsPhysicalDeviceProcess : public CSourceProcess {
    Q_OBJECT
public:
    TsPhysicalDeviceProcess(int32_t iIndex, struSourceParam param);
    ~TsPhysicalDeviceProcess() override;

    // Opens the capture on the calling thread (the live-settings preview, on the GUI thread),
    // waiting at most TsSampleGrabber::kOpenWaitMs for the device; 0.
    int32_t Start();

    int32_t Close() override;
    std::shared_ptr<FrameHolder> PopAudioFrame() override { return m_audioQueue.Pop(); }
    std::shared_ptr<FrameHolder> PopVideoFrame() override { return m_videoQueue.Pop(); }
    void ReleaseFrame(std::shared_ptr<FrameHolder>) override {}
    void UpdateParams(struSourceParam) override {}
    void SetIndex(int32_t iIndex) override { m_iIndex = iIndex; }
    int32_t VideoFrameCount() override { return m_videoQueue.Count(); }
    int32_t AudioFrameCount() override { return m_audioQueue.Count(); }
    void RequestStop() override;

    // The grabber's readers: one converted frame.
    int32_t OnFrame(std::shared_ptr<FrameHolder> frame);

    // For tests: the grabber of the last open, or null.
    TsSampleGrabber* Grabber() { return m_pGrabber.get(); }

public slots:
    // On the source's own thread: waits for the device until it opens or a stop is asked.
    void slotOpen() override;

private:
    void Open(int iOpenWaitMs);
    void CloseGrabber();

    int32_t m_iHeight;
    int32_t m_iWidth;
    std::atomic<int32_t> m_iIndex;
    std::mutex m_grabberMutex;  // RequestStop reaches the grabber from other threads
    std::unique_ptr<TsSampleGrabber> m_pGrabber;
    bool m_bStopAsked = false;  // under m_grabberMutex; a grabber made after it stops at once
    TSFrameQueue m_audioQueue;
    TSFrameQueue m_videoQueue;
    QString m_strVideoDevice;
    QString m_strVideoFormat;
    QString m_strAudioDevice;
    QString m_strAudioRate;
    int32_t m_iFrameRate;
    bool m_bDeinterlace;
    bool m_bEraseTopLine;  // carried; nothing acts on it
};
