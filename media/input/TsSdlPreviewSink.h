#pragma once
// Preview through SDL2 into the channel strip's preview widget. The widget's native window is
// read on the GUI thread and handed to the process's SDL video thread (TsSdlVideoThread), which
// wraps it, renders and pumps SDL's events; the player's refresh thread only leaves its latest
// picture there. The drawing area follows the widget's size through an event filter; the sink
// never resizes the widget's window.
#include "ITsPreviewSink.h"
#include "TsSdlVideoThread.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class TsPreviewAreaFilter;

class TsSdlPreviewSink : public ITsPreviewSink {
public:
    TsSdlPreviewSink();
    ~TsSdlPreviewSink() override;

    bool Attach(QWidget* pHost) override;
    void Draw(const FrameHolder& picture) override;
    void DrawShared(const std::shared_ptr<const FrameHolder>& picture) override;
    void ReleaseRendering() override;
    void Stop() override;

    // GUI thread: the widget's new size, in its own (device-independent) pixels.
    void SetAreaSize(int iWidth, int iHeight);

private:
    QPointer<QWidget> m_pHost;
    TsPreviewAreaFilter* m_pFilter = nullptr;
    // Set by Attach and cleared by Stop, on the GUI thread, while the refresh thread is not running.
    std::shared_ptr<TsSdlVideoThread> m_pVideo;
    TsSdlVideoThread::WindowRef m_window;
};
