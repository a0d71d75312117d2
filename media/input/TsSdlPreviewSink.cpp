#include "TsSdlPreviewSink.h"

#include "TsLog.h"
#include "tsplayer.h"

#include <QEvent>
#include <QResizeEvent>

#include <SDL2/SDL.h>

#include <chrono>
#include <mutex>

namespace {
std::mutex& SdlLock()
{
    static std::mutex lock;
    return lock;
}
constexpr int kPumpIntervalMs = 10;
}  // namespace

class TsPreviewAreaFilter : public QObject {
public:
    explicit TsPreviewAreaFilter(TsSdlPreviewSink* sink) : m_sink(sink) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize) {
            const QSize size = static_cast<QResizeEvent*>(event)->size();
            m_sink->SetAreaSize(size.width(), size.height());
        }
        return QObject::eventFilter(watched, event);
    }

private:
    TsSdlPreviewSink* m_sink;
};

TsSdlPreviewSink::TsSdlPreviewSink() = default;

TsSdlPreviewSink::~TsSdlPreviewSink()
{
    Stop();
}

void TsSdlPreviewSink::SetAreaSize(int iWidth, int iHeight)
{
    m_iAreaWidth.store(iWidth);
    m_iAreaHeight.store(iHeight);
}

bool TsSdlPreviewSink::Attach(QWidget* pHost)
{
    if (!pHost)
        return false;
    // winId() makes the widget native; it must be read on the GUI thread.
    const WId nativeId = pHost->winId();
    std::lock_guard<std::mutex> lock(SdlLock());
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        TS_LOG_ERROR("SDL video unavailable: %s", SDL_GetError());
        return false;
    }
    m_bVideoInit = true;
    m_nativeId = static_cast<uintptr_t>(nativeId);
    m_pWindow = SDL_CreateWindowFrom(reinterpret_cast<const void*>(m_nativeId));
    if (!m_pWindow) {
        TS_LOG_ERROR("SDL: could not create window - exiting:%s", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        m_bVideoInit = false;
        return false;
    }
    m_pHost = pHost;
    SDL_GetWindowSize(m_pWindow, &m_iWindowWidth, &m_iWindowHeight);
    SetAreaSize(pHost->width(), pHost->height());
    m_pFilter = new TsPreviewAreaFilter(this);
    pHost->installEventFilter(m_pFilter);
    return true;
}

void TsSdlPreviewSink::Start()
{
    if (!m_pWindow || m_pumpThread.joinable())
        return;
    m_bPumpStop.store(false);
    m_pumpThread = std::thread(&TsSdlPreviewSink::PumpLoop, this);
}

void TsSdlPreviewSink::PumpLoop()
{
    SDL_Event event;
    while (!m_bPumpStop.load()) {
        {
            std::lock_guard<std::mutex> lock(SdlLock());
            SDL_PumpEvents();
            while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) {
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPumpIntervalMs));
    }
}

void TsSdlPreviewSink::Draw(const FrameHolder& picture)
{
    if (!m_pWindow || m_bRendererFailed)
        return;
    std::lock_guard<std::mutex> lock(SdlLock());
    const int areaWidth = m_iAreaWidth.load();
    const int areaHeight = m_iAreaHeight.load();
    if (areaWidth != m_iWindowWidth || areaHeight != m_iWindowHeight) {
        FreeRendering();
        SDL_DestroyWindow(m_pWindow);
        m_pWindow = SDL_CreateWindowFrom(reinterpret_cast<const void*>(m_nativeId));
        if (!m_pWindow) {
            TS_LOG_ERROR("SDL: could not wrap the resized preview window: %s", SDL_GetError());
            return;
        }
    }
    // Wrapped once per area size, even if the native window is momentarily of another size.
    m_iWindowWidth = areaWidth;
    m_iWindowHeight = areaHeight;
    if (!m_pRenderer) {
        m_pRenderer = SDL_CreateRenderer(m_pWindow, -1, 0);
        if (!m_pRenderer) {
            m_bRendererFailed = true;
            TS_LOG_ERROR("SDL renderer unavailable: %s", SDL_GetError());
            return;
        }
    }
    if (!m_pTexture || m_iTextureWidth != picture.iWidth || m_iTextureHeight != picture.iHeight) {
        if (m_pTexture)
            SDL_DestroyTexture(m_pTexture);
        m_pTexture = SDL_CreateTexture(m_pRenderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                       picture.iWidth, picture.iHeight);
        if (!m_pTexture) {
            TS_LOG_ERROR("SDL texture %dx%d unavailable: %s", picture.iWidth, picture.iHeight, SDL_GetError());
            return;
        }
        m_iTextureWidth = picture.iWidth;
        m_iTextureHeight = picture.iHeight;
    }
    int surfaceWidth = 0;
    int surfaceHeight = 0;
    SDL_GetWindowSize(m_pWindow, &surfaceWidth, &surfaceHeight);
    const TsDisplayRect area = CTsPalyer::ComputeDisplayRect(0, 0, surfaceWidth, surfaceHeight,
                                                             picture.iWidth, picture.iHeight, 0, 1);
    SDL_Rect target{area.x, area.y, area.width, area.height};
    SDL_UpdateTexture(m_pTexture, nullptr, picture.pData, picture.iWidth * 4);
    SDL_SetRenderDrawColor(m_pRenderer, 0, 0, 0, 255);
    SDL_RenderClear(m_pRenderer);
    SDL_RenderCopy(m_pRenderer, m_pTexture, nullptr, &target);
    SDL_RenderPresent(m_pRenderer);
}

void TsSdlPreviewSink::ReleaseRendering()
{
    std::lock_guard<std::mutex> lock(SdlLock());
    if (m_pRenderer) {
        SDL_SetRenderDrawColor(m_pRenderer, 0, 0, 0, 255);
        SDL_RenderClear(m_pRenderer);
        SDL_RenderPresent(m_pRenderer);
    }
    FreeRendering();
}

void TsSdlPreviewSink::FreeRendering()
{
    if (m_pTexture) {
        SDL_DestroyTexture(m_pTexture);
        m_pTexture = nullptr;
    }
    if (m_pRenderer) {
        SDL_DestroyRenderer(m_pRenderer);
        m_pRenderer = nullptr;
    }
}

void TsSdlPreviewSink::Stop()
{
    m_bPumpStop.store(true);
    if (m_pumpThread.joinable())
        m_pumpThread.join();
    if (m_pFilter) {
        if (m_pHost)
            m_pHost->removeEventFilter(m_pFilter);
        delete m_pFilter;
        m_pFilter = nullptr;
    }
    std::lock_guard<std::mutex> lock(SdlLock());
    // Only the SDL side of the window goes: the native window belongs to the widget.
    if (m_pWindow) {
        SDL_DestroyWindow(m_pWindow);
        m_pWindow = nullptr;
    }
    if (m_bVideoInit) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        m_bVideoInit = false;
    }
}

namespace {
std::atomic<TsPreviewSinkFactory> g_previewSinkFactory{nullptr};
}

void TsSetPreviewSinkFactory(TsPreviewSinkFactory factory)
{
    g_previewSinkFactory.store(factory);
}

std::unique_ptr<ITsPreviewSink> TsCreatePreviewSink()
{
    if (TsPreviewSinkFactory factory = g_previewSinkFactory.load())
        return factory();
    return std::make_unique<TsSdlPreviewSink>();
}
