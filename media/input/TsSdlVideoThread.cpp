#include "TsSdlVideoThread.h"

#include "TsLog.h"
#include "TsSdlSubsystem.h"
#include "TsTime.h"
#include "TsXlibIoErrors.h"
#include "tsplayer.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {
// SDL queues what it hears on the wrapped windows; nobody reads it, but it must be drained.
constexpr int64_t kPumpIntervalMs = 10;

struct SdlWindowDeleter {
    void operator()(SDL_Window* p) const { SDL_DestroyWindow(p); }
};
struct SdlRendererDeleter {
    void operator()(SDL_Renderer* p) const { SDL_DestroyRenderer(p); }
};
struct SdlTextureDeleter {
    void operator()(SDL_Texture* p) const { SDL_DestroyTexture(p); }
};

std::atomic<TsSdlVideoThread::WrapFunction> g_wrap{nullptr};

SDL_Window* Wrap(uintptr_t nativeWindow)
{
    TsSdlVideoThread::WrapFunction wrap = g_wrap.load();
    const void* native = reinterpret_cast<const void*>(nativeWindow);
    SDL_Window* window = wrap ? wrap(native) : SDL_CreateWindowFrom(native);
    // SDL's own X connection: when the X server goes away, its calls fail instead of Xlib
    // ending the process from this thread.
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11)
        TsSurviveXlibIoErrors(info.info.x11.display);
    return window;
}

std::mutex g_registryMutex;
std::weak_ptr<TsSdlVideoThread> g_running;  // under g_registryMutex
}  // namespace

struct TsSdlVideoThread::Window {
    enum class State { kAttaching, kAttached, kFailed, kDetached };

    Window(uintptr_t native, int width, int height) : nativeId(native), areaWidth(width), areaHeight(height) {}

    const uintptr_t nativeId;
    // Under Core::mutex.
    State state = State::kAttaching;
    int areaWidth;
    int areaHeight;
    int64_t areaChangedMs = 0;
    std::shared_ptr<const FrameHolder> pending;
    bool hasPending = false;
    bool releaseRequested = false;
    bool detachRequested = false;

    // Video thread only; the members below are always released there (the thread holds the
    // window until it has let them go). Declared window first: destroyed last.
    std::unique_ptr<SDL_Window, SdlWindowDeleter> window;
    std::unique_ptr<SDL_Renderer, SdlRendererDeleter> renderer;
    std::unique_ptr<SDL_Texture, SdlTextureDeleter> texture;
    int textureWidth = 0;
    int textureHeight = 0;
    int wrappedWidth = 0;  // area size of the last wrap attempt
    int wrappedHeight = 0;
    bool rendererFailed = false;
    std::shared_ptr<const FrameHolder> shown;  // last picture taken from pending, redrawn after a re-wrap
    int ShownWidth() const { return shown ? shown->iWidth : 0; }
    int ShownHeight() const { return shown ? shown->iHeight : 0; }
    std::vector<uint8_t> shrunk;  // the shown picture at the preview's size
};

struct TsSdlVideoThread::Core {
    std::mutex mutex;
    std::condition_variable wake;     // to the video thread
    std::condition_variable changed;  // to callers waiting for an outcome
    std::vector<WindowRef> windows;
    bool workPending = false;
    bool stop = false;
    bool finished = false;
};

namespace {
using Window = TsSdlVideoThread::Window;

void FreeRendering(Window& w)
{
    w.texture.reset();
    w.renderer.reset();
    w.textureWidth = 0;
    w.textureHeight = 0;
}

void Blank(Window& w)
{
    if (!w.renderer)
        return;
    SDL_SetRenderDrawColor(w.renderer.get(), 0, 0, 0, 255);
    SDL_RenderClear(w.renderer.get());
    SDL_RenderPresent(w.renderer.get());
}

// The display is gone: every SDL call on the window would go to a dead X connection, so its
// SDL objects are dropped unfreed (the process is ending).
void Abandon(Window& w)
{
    (void)w.texture.release();
    (void)w.renderer.release();
    (void)w.window.release();
    w.shown.reset();
    w.shrunk = std::vector<uint8_t>();
}

void LetGo(Window& w)
{
    Blank(w);
    FreeRendering(w);
    w.window.reset();
    w.shown.reset();
    w.shrunk = std::vector<uint8_t>();
}

void Rewrap(Window& w, int width, int height)
{
    FreeRendering(w);
    w.window.reset();
    w.wrappedWidth = width;
    w.wrappedHeight = height;
    w.rendererFailed = false;
    w.window.reset(Wrap(w.nativeId));
    if (!w.window)
        TS_LOG_ERROR("SDL: could not wrap the resized preview window 0x%lx (%dx%d): %s; trying again at the next "
                     "resize",
                     static_cast<unsigned long>(w.nativeId), width, height, SDL_GetError());
}

void Draw(Window& w)
{
    if (!w.window || !w.shown || w.rendererFailed)
        return;
    if (!w.renderer) {
        w.renderer.reset(SDL_CreateRenderer(w.window.get(), -1, 0));
        if (!w.renderer) {
            // Tried again after the next re-wrap.
            w.rendererFailed = true;
            TS_LOG_ERROR("SDL renderer unavailable: %s", SDL_GetError());
            return;
        }
    }
    int surfaceWidth = 0;
    int surfaceHeight = 0;
    SDL_GetWindowSize(w.window.get(), &surfaceWidth, &surfaceHeight);
    const TsDisplayRect area =
        CTsPalyer::ComputeDisplayRect(0, 0, surfaceWidth, surfaceHeight, w.ShownWidth(), w.ShownHeight(), 0, 1);
    const SDL_Rect target{area.x, area.y, area.width, area.height};
    // A preview smaller than the picture (the usual case) gets the picture shrunk to its size
    // first, nearest pixel as the renderer would: the texture upload and the renderer's copy
    // then move the preview's pixels, not the whole picture's. Pictures come bottom-up: the
    // shrink reads the rows upwards (negative height), else the renderer flips the copy.
    const bool shrink = area.width < w.ShownWidth() && area.height < w.ShownHeight();
    const int textureWidth = shrink ? area.width : w.ShownWidth();
    const int textureHeight = shrink ? area.height : w.ShownHeight();
    if (!w.texture || w.textureWidth != textureWidth || w.textureHeight != textureHeight) {
        w.texture.reset(SDL_CreateTexture(w.renderer.get(), SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                          textureWidth, textureHeight));
        if (!w.texture) {
            TS_LOG_ERROR("SDL texture %dx%d unavailable: %s", textureWidth, textureHeight, SDL_GetError());
            w.textureWidth = w.textureHeight = 0;
            return;
        }
        w.textureWidth = textureWidth;
        w.textureHeight = textureHeight;
    }
    if (shrink) {
        w.shrunk.resize(static_cast<size_t>(textureWidth) * textureHeight * 4);
        libyuv::ARGBScale(w.shown->pData, w.ShownWidth() * 4, w.ShownWidth(), -w.ShownHeight(), w.shrunk.data(),
                          textureWidth * 4, textureWidth, textureHeight, libyuv::kFilterNone);
        SDL_UpdateTexture(w.texture.get(), nullptr, w.shrunk.data(), textureWidth * 4);
    } else {
        SDL_UpdateTexture(w.texture.get(), nullptr, w.shown->pData, w.ShownWidth() * 4);
    }
    SDL_SetRenderDrawColor(w.renderer.get(), 0, 0, 0, 255);
    SDL_RenderClear(w.renderer.get());
    SDL_RenderCopyEx(w.renderer.get(), w.texture.get(), nullptr, &target, 0.0, nullptr,
                     shrink ? SDL_FLIP_NONE : SDL_FLIP_VERTICAL);
    SDL_RenderPresent(w.renderer.get());
}
}  // namespace

void TsSdlVideoThread::SetWrapFunction(WrapFunction wrap)
{
    g_wrap.store(wrap);
}

std::shared_ptr<TsSdlVideoThread> TsSdlVideoThread::Acquire()
{
    // Held while a new thread starts, and by the last holder while the old one ends: video is
    // never initialised by a second thread while the first still has it.
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (auto running = g_running.lock())
        return running;
    std::shared_ptr<TsSdlVideoThread> thread(new TsSdlVideoThread());
    g_running = thread;
    return thread;
}

TsSdlVideoThread::TsSdlVideoThread() : m_core(std::make_shared<Core>())
{
    m_thread = std::thread(&TsSdlVideoThread::Run, m_core);
}

TsSdlVideoThread::~TsSdlVideoThread()
{
    std::lock_guard<std::mutex> registry(g_registryMutex);
    std::unique_lock<std::mutex> lock(m_core->mutex);
    m_core->stop = true;
    m_core->wake.notify_one();
    const bool ended = m_core->changed.wait_for(lock, std::chrono::milliseconds(kDetachWaitMs),
                                                [&] { return m_core->finished; });
    lock.unlock();
    if (ended) {
        m_thread.join();
    } else {
        // It holds the core itself; whatever it touches stays alive until it ends.
        TS_LOG_ERROR("SDL video thread did not end within %lld ms: left to end on its own",
                     static_cast<long long>(kDetachWaitMs));
        m_thread.detach();
    }
}

void TsSdlVideoThread::Wake()
{
    m_core->workPending = true;
    m_core->wake.notify_one();
}

TsSdlVideoThread::WindowRef TsSdlVideoThread::Attach(uintptr_t nativeWindow, int iAreaWidth, int iAreaHeight)
{
    auto window = std::make_shared<Window>(nativeWindow, iAreaWidth, iAreaHeight);
    std::unique_lock<std::mutex> lock(m_core->mutex);
    m_core->windows.push_back(window);
    Wake();
    const bool answered = m_core->changed.wait_for(lock, std::chrono::milliseconds(kAttachWaitMs),
                                                   [&] { return window->state != Window::State::kAttaching; });
    if (!answered) {
        window->detachRequested = true;
        Wake();
        TS_LOG_ERROR("SDL video thread did not wrap preview window 0x%lx within %lld ms",
                     static_cast<unsigned long>(nativeWindow), static_cast<long long>(kAttachWaitMs));
        return nullptr;
    }
    return window->state == Window::State::kAttached ? window : nullptr;
}

void TsSdlVideoThread::SetAreaSize(const WindowRef& window, int iAreaWidth, int iAreaHeight)
{
    std::lock_guard<std::mutex> lock(m_core->mutex);
    if (window->areaWidth == iAreaWidth && window->areaHeight == iAreaHeight)
        return;
    window->areaWidth = iAreaWidth;
    window->areaHeight = iAreaHeight;
    window->areaChangedMs = GetTimeMs();
    Wake();
}

void TsSdlVideoThread::PostPicture(const WindowRef& window, std::shared_ptr<const FrameHolder> picture)
{
    if (!picture || picture->iWidth <= 0 || picture->iHeight <= 0 || !picture->pData ||
        static_cast<int64_t>(picture->iLength) < static_cast<int64_t>(picture->iWidth) * picture->iHeight * 4)
        return;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        window->pending.swap(picture);
        window->hasPending = true;
        Wake();
    }
    // The picture it replaced, never drawn, goes here, outside the lock.
}

void TsSdlVideoThread::ReleaseRendering(const WindowRef& window)
{
    std::shared_ptr<const FrameHolder> dropped;
    std::lock_guard<std::mutex> lock(m_core->mutex);
    window->hasPending = false;
    dropped = std::move(window->pending);
    window->releaseRequested = true;
    Wake();
}

void TsSdlVideoThread::Detach(const WindowRef& window)
{
    std::unique_lock<std::mutex> lock(m_core->mutex);
    window->detachRequested = true;
    Wake();
    const bool done = m_core->changed.wait_for(lock, std::chrono::milliseconds(kDetachWaitMs), [&] {
        return window->state == Window::State::kDetached || window->state == Window::State::kFailed;
    });
    if (!done)
        TS_LOG_ERROR("SDL video thread did not let preview window 0x%lx go within %lld ms",
                     static_cast<unsigned long>(window->nativeId), static_cast<long long>(kDetachWaitMs));
}

void TsSdlVideoThread::Serve(Core& core, Window& w, bool videoUp, bool displayGone, int64_t now)
{
    Window::State state;
    bool detach;
    bool release;
    bool newPicture = false;
    int areaWidth;
    int areaHeight;
    int64_t areaChangedMs;
    std::shared_ptr<const FrameHolder> replaced;  // let go outside the lock
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        state = w.state;
        detach = w.detachRequested;
        release = w.releaseRequested;
        w.releaseRequested = false;
        areaWidth = w.areaWidth;
        areaHeight = w.areaHeight;
        areaChangedMs = w.areaChangedMs;
        if (w.hasPending) {
            replaced = std::move(w.shown);
            w.shown = std::move(w.pending);
            w.hasPending = false;
            newPicture = true;
        }
    }
    if (state == Window::State::kDetached || state == Window::State::kFailed)
        return;
    Window::State next = state;
    if (displayGone) {
        Abandon(w);
        if (detach)
            next = Window::State::kDetached;
        else if (state == Window::State::kAttaching)
            next = Window::State::kFailed;
    } else if (detach) {
        LetGo(w);
        next = Window::State::kDetached;
    } else if (state == Window::State::kAttaching) {
        if (videoUp) {
            w.window.reset(Wrap(w.nativeId));
            if (!w.window)
                TS_LOG_ERROR("SDL: could not create window - exiting:%s", SDL_GetError());
        }
        w.wrappedWidth = areaWidth;
        w.wrappedHeight = areaHeight;
        next = w.window ? Window::State::kAttached : Window::State::kFailed;
    } else {
        if (release) {
            Blank(w);
            FreeRendering(w);
            if (!newPicture)
                w.shown.reset();
        }
        const bool resized = areaWidth != w.wrappedWidth || areaHeight != w.wrappedHeight;
        if (resized && now - areaChangedMs >= TsSdlVideoThread::kResizeSettleMs) {
            Rewrap(w, areaWidth, areaHeight);
            newPicture = true;  // the new wrap starts blank
        }
        if (newPicture)
            Draw(w);
    }
    if (next != state) {
        std::lock_guard<std::mutex> lock(core.mutex);
        w.state = next;
        core.changed.notify_all();
    }
}

void TsSdlVideoThread::Run(std::shared_ptr<Core> core)
{
    // The software renderer draws into the window's surface; SDL would otherwise put that
    // surface on an OpenGL texture, which without a GPU is one more software rasteriser pass
    // per present. Only window surfaces are affected: a GPU renderer never uses one.
    SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
    auto video = TsSdlSubsystem::Init(SDL_INIT_VIDEO, "video");
    bool displayGone = false;
    std::vector<WindowRef> windows;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(core->mutex);
            core->wake.wait_for(lock, std::chrono::milliseconds(kPumpIntervalMs),
                                [&] { return core->stop || core->workPending; });
            core->workPending = false;
            if (core->stop)
                break;
            windows = core->windows;
        }
        if (video && !displayGone && TsDisplayLost()) {
            displayGone = true;
            TS_LOG_WARNING("SDL video: the X display is gone; the previews stop drawing");
        }
        const int64_t now = GetTimeMs();
        for (const auto& window : windows)
            Serve(*core, *window, video != nullptr, displayGone, now);
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            auto gone = [](const WindowRef& w) {
                return w->state == Window::State::kDetached || w->state == Window::State::kFailed;
            };
            core->windows.erase(std::remove_if(core->windows.begin(), core->windows.end(), gone),
                                core->windows.end());
        }
        windows.clear();
        if (video && !displayGone) {
            SDL_PumpEvents();
            SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        }
    }
    // Only reached once no preview holds the thread; a window whose detach was not waited for
    // may still be here.
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        windows.swap(core->windows);
    }
    for (const auto& window : windows) {
        if (displayGone)
            Abandon(*window);
        else
            LetGo(*window);
    }
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        for (const auto& window : windows)
            window->state = Window::State::kDetached;
    }
    windows.clear();
    if (displayGone)
        (void)video.release();  // quitting would close SDL's windows and display through the dead connection
    else
        video.reset();
    std::lock_guard<std::mutex> lock(core->mutex);
    core->finished = true;
    core->changed.notify_all();
}
