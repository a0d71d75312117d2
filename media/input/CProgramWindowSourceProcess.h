#pragma once
// One program window (source type 6). slotOpen (source thread) looks the requested window id
// up in the program-window list and starts a CProgramWindowCapture on a capture thread. The
// window is captured as its frame shows on screen (what covers it is captured too), moves and
// size changes followed on every tick. An unmapped or vanished window gives black pictures of
// the last size. Pictures are bottom-up BGRA at 15 per second, beside silence.
#include "CSourceProcess.h"
#include "TsScreenCapture.h"

#include <QThread>

#include <memory>
#include <string>
#include <vector>

struct TsProgramWindowEntry {
    std::string title;  // UTF-8
    uint32_t hwnd = 0;  // X window id
};

// The windows a user can pick, top-most first.
std::vector<TsProgramWindowEntry> BuildProgramWindowList();

class CProgramWindowCapture : public TsScreenCapture {
    Q_OBJECT
public:
    CProgramWindowCapture(std::shared_ptr<TsCaptureOutput> output, uint32_t uWindow, int iFrameRate);

    static constexpr int kEmptyWidth = 640;
    static constexpr int kEmptyHeight = 360;

public slots:
    void slotsCaptuerFrame();

protected:
    void CaptureTick() override { slotsCaptuerFrame(); }

private:
    const uint32_t m_uWindow;
    QSize m_lastSize{kEmptyWidth, kEmptyHeight};
    bool m_bGoneReported = false;
};

class CProgramWindowSourceProcess : public CSourceProcess {
    Q_OBJECT
public:
    explicit CProgramWindowSourceProcess(const struSourceParam& param);
    ~CProgramWindowSourceProcess() override;

    int32_t Close() override;
    std::shared_ptr<FrameHolder> PopAudioFrame() override { return m_output->audio.Pop(); }
    std::shared_ptr<FrameHolder> PopVideoFrame() override { return m_output->video.Pop(); }
    void ReleaseFrame(std::shared_ptr<FrameHolder>) override {}
    void UpdateParams(struSourceParam) override {}
    void SetIndex(int32_t) override {}
    int32_t VideoFrameCount() override { return m_output->video.Count(); }
    int32_t AudioFrameCount() override { return m_output->audio.Count(); }
    void RequestStop() override { m_output->stop.store(true); }

    static constexpr int kFrameRate = 15;

public slots:
    void slotOpen() override;

private:
    const std::shared_ptr<TsCaptureOutput> m_output = std::make_shared<TsCaptureOutput>();
    const uint32_t m_uWindow;
    std::unique_ptr<QThread> m_captureThread = std::make_unique<QThread>();
    std::unique_ptr<CProgramWindowCapture> m_capture;
};
