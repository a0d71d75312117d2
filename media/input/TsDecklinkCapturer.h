#pragma once
// Capture-card capture. TsBlackMagicSDKProcess is the source; on its thread it makes a
// TsDecklinkCapturer, which opens the card through the capture-card interface
// (TsCaptureCard.h), enables 8-bit 4:2:2 pictures in the requested display mode and 48 kHz s16
// stereo sound, and receives every arrival through its CMediaDelegate on the driver's thread:
//
//   driver thread -> CMediaDelegate::VideoInputFrameArrived
//     -> picture: dropper (25/s) -> UYVY to BGRA bottom-up -> TsBlackMagicSDKProcess queues
//     -> sound: copied -> TsBlackMagicSDKProcess queues
#include "CSourceProcess.h"
#include "TSFrameQueue.h"
#include "TsCaptureCard.h"
#include "TsFrameDropper.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class TsFrameBufferPool;

// Display mode code of a mode name; any unknown name, the empty one included, gives "ntsc".
uint32_t TsDecklinkModeFromName(const std::string& name);

struct struDecklinkParam {
    std::string strModelName;
    std::string strDisplayModeName;
    std::string strIdentity;  // which card of that model; empty takes the first
};

class TsBlackMagicSDKProcess;

class TsDecklinkCapturer : public QObject {
public:
    class CMediaDelegate : public ITsCardInputCallback {
    public:
        explicit CMediaDelegate(TsDecklinkCapturer* capturer) : m_pCapturer(capturer) {}
        int32_t AddRef() override { return m_refs.fetch_add(1) + 1; }
        int32_t Release() override;
        int32_t VideoInputFormatChanged() override { return 0; }
        int32_t VideoInputFrameArrived(ITsCardVideoFrame* pFrame, ITsCardAudioPacket* pAudio) override;
        // Under the callback's lock: no arrival reaches the capturer once this returns.
        void ClearCapturer();

    private:
        ~CMediaDelegate() override = default;
        std::atomic<int32_t> m_refs{1};
        std::mutex m_mutex;
        TsDecklinkCapturer* m_pCapturer;
    };

    TsDecklinkCapturer(int32_t iIndex, const struDecklinkParam& param, int32_t iFrameRate, TsBlackMagicSDKProcess* owner);
    ~TsDecklinkCapturer() override;

    bool start();
    void stop();

    void OnVideoInputFrameArrived(ITsCardVideoFrame* pFrame);
    void OnAudioPacketArrived(ITsCardAudioPacket* pAudio);

    uint32_t DisplayMode() const { return m_uDisplayMode; }

private:
    bool IsRunning() const { return m_bRunning.load(std::memory_order_acquire); }

    const int32_t m_iIndex;
    int32_t m_iFrameRate;
    TsFrameDropper m_dropper;
    std::atomic<bool> m_bRunning{false};
    uint32_t m_uDisplayMode = 0;
    std::shared_ptr<ITsCard> m_pCard;
    std::shared_ptr<ITsCardInput> m_pInput;
    CMediaDelegate* m_pDelegate;
    const std::string m_strModelName;
    const std::string m_strDisplayModeName;
    const std::string m_strIdentity;
    TsBlackMagicSDKProcess* const m_pOwner;
    std::shared_ptr<TsFrameBufferPool> m_pPool;
};

class TsBlackMagicSDKProcess : public CSourceProcess {
    Q_OBJECT
public:
    explicit TsBlackMagicSDKProcess(struSourceParam param);
    ~TsBlackMagicSDKProcess() override;

    int32_t Close() override;
    std::shared_ptr<FrameHolder> PopAudioFrame() override { return m_audioQueue.Pop(); }
    std::shared_ptr<FrameHolder> PopVideoFrame() override { return m_videoQueue.Pop(); }
    void ReleaseFrame(std::shared_ptr<FrameHolder>) override {}
    void UpdateParams(struSourceParam) override {}
    void SetIndex(int32_t iIndex) override { m_iIndex = iIndex; }
    int32_t VideoFrameCount() override { return m_videoQueue.Count(); }
    int32_t AudioFrameCount() override { return m_audioQueue.Count(); }

    int32_t OnCapturedFrame(std::shared_ptr<FrameHolder> frame);
    TsDecklinkCapturer* Capturer() { return m_pCapturer.get(); }

public slots:
    void slotOpen() override;

private:
    std::atomic<int32_t> m_iIndex;
    std::unique_ptr<TsDecklinkCapturer> m_pCapturer;
    TSFrameQueue m_audioQueue;
    TSFrameQueue m_videoQueue;
    struSourceParam m_param;
    bool m_bDeinterlace;
    bool m_bEraseTopLine;  // carried; nothing acts on it
};
