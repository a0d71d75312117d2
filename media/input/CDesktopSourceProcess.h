#pragma once
// Whole monitor (source type 5) or a screen area (type 7). slotOpen (source thread) finds the
// monitor, stores the capture rectangle for the channel in the settings store and starts a
// CDesktopCapture on a capture thread of its own. The grabber reads the stored rectangle on
// every tick, so the screen-area dialog moves and resizes the area while capture runs.
// Pictures are bottom-up BGRA at 15 per second, beside silence that keeps pace with them.
#include "CSourceProcess.h"
#include "TsScreenCapture.h"

#include <QThread>

#include <memory>

class CDesktopCapture : public TsScreenCapture {
    Q_OBJECT
public:
    CDesktopCapture(std::shared_ptr<TsCaptureOutput> output, int iFrameRate);

public slots:
    void slotsCaptureFrame();

protected:
    void CaptureTick() override { slotsCaptureFrame(); }
};

class CDesktopSourceProcess : public CSourceProcess {
    Q_OBJECT
public:
    CDesktopSourceProcess(int iIndex, const struSourceParam& param);
    ~CDesktopSourceProcess() override;

    int32_t Close() override;
    std::shared_ptr<FrameHolder> PopAudioFrame() override { return m_output->audio.Pop(); }
    std::shared_ptr<FrameHolder> PopVideoFrame() override { return m_output->video.Pop(); }
    void ReleaseFrame(std::shared_ptr<FrameHolder>) override {}
    // Stores the new capture rectangle for the channel.
    void UpdateParams(struSourceParam param) override;
    // The rectangle goes with the source: stored again under the new index, so an exchange of
    // channels keeps each area (a whole desktop stays whole).
    void SetIndex(int32_t iIndex) override;
    int32_t VideoFrameCount() override { return m_output->video.Count(); }
    int32_t AudioFrameCount() override { return m_output->audio.Count(); }
    void RequestStop() override { m_output->stop.store(true); }

    static constexpr int kFrameRate = 15;

public slots:
    void slotOpen() override;

private:
    const std::shared_ptr<TsCaptureOutput> m_output = std::make_shared<TsCaptureOutput>();
    const int m_iMonitorIndex;
    QRect m_requestedRect;
    std::unique_ptr<QThread> m_captureThread = std::make_unique<QThread>();
    std::unique_ptr<CDesktopCapture> m_capture;
};

// Joins a capture thread (bounded) and frees its grabber; a thread that does not end in time is
// left to free the grabber itself when it does. Shared by the screen and window sources.
void TsStopCaptureThread(std::unique_ptr<QThread>& thread, std::unique_ptr<TsScreenCapture> capture, const char* pWhat);
