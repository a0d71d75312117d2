#pragma once
// Preview through SDL2 into the channel strip's preview widget. The SDL window is made from
// the widget's native window (read on the GUI thread); the renderer and texture are made, used
// and freed on the player's refresh thread, texture first. A small pump thread drains SDL's
// event queue, since SDL listens on the foreign window and nobody else reads it. The drawing
// area follows the widget's size through an event filter; the sink never resizes the widget's
// window. All SDL calls of all sinks go through one process-wide lock.
#include "ITsPreviewSink.h"

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <thread>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
class TsPreviewAreaFilter;

class TsSdlPreviewSink : public ITsPreviewSink {
public:
    TsSdlPreviewSink();
    ~TsSdlPreviewSink() override;

    bool Attach(QWidget* pHost) override;
    void Start() override;
    void Draw(const FrameHolder& picture) override;
    void ReleaseRendering() override;
    void Stop() override;

    // Preview-area size as the widget last reported it.
    int AreaWidth() const { return m_iAreaWidth.load(); }
    int AreaHeight() const { return m_iAreaHeight.load(); }
    void SetAreaSize(int iWidth, int iHeight);

private:
    void PumpLoop();
    // With the SDL lock held.
    void FreeRendering();

    QPointer<QWidget> m_pHost;
    TsPreviewAreaFilter* m_pFilter = nullptr;
    SDL_Window* m_pWindow = nullptr;
    uintptr_t m_nativeId = 0;
    int m_iWindowWidth = 0;   // the size SDL knows the window by (refresh thread after Attach)
    int m_iWindowHeight = 0;
    bool m_bVideoInit = false;
    // Refresh thread only.
    SDL_Renderer* m_pRenderer = nullptr;
    SDL_Texture* m_pTexture = nullptr;
    int m_iTextureWidth = 0;
    int m_iTextureHeight = 0;
    bool m_bRendererFailed = false;

    std::atomic<int> m_iAreaWidth{0};
    std::atomic<int> m_iAreaHeight{0};
    std::atomic<bool> m_bPumpStop{false};
    std::thread m_pumpThread;
};
