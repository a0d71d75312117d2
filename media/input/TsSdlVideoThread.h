#pragma once
// The one thread that owns SDL video in this process. SDL on X11 wants every video, window and
// event call made on the thread that initialised video, so this thread initialises it, wraps
// the preview widgets' native windows, renders into them and pumps SDL's events. It runs while
// at least one holder keeps it (each attached preview does) and shuts video down on its way out.
//
// Who calls what:
//   GUI thread: Acquire, Attach, SetAreaSize, Detach. Attach and Detach wait a bounded time
//     for the video thread; a window it has not answered for stays shared with it.
//   Player's refresh thread: PostPicture (latest picture wins; the thread keeps a reference to
//     it until the next one is drawn, so nobody may change its pixels afterwards) and
//     ReleaseRendering.
// A preview whose size changed is wrapped again once the size has settled; when that fails the
// preview stays blank until the next size change tries again. Once the X display is gone
// (TsDisplayLost) the thread makes no further SDL call: windows are dropped, not freed.
#include "FrameHolder.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

struct SDL_Window;

class TsSdlVideoThread {
public:
    struct Window;
    using WindowRef = std::shared_ptr<Window>;

    // Time the GUI thread waits for an attach, and for a detach or the thread's end.
    static constexpr int64_t kAttachWaitMs = 2000;
    static constexpr int64_t kDetachWaitMs = 500;
    // Resizes come in bursts, and Qt sends the native window its new size after the resize
    // event: the window is wrapped again once its size has not changed for this long.
    static constexpr int64_t kResizeSettleMs = 50;

    // The running thread, started when none runs.
    static std::shared_ptr<TsSdlVideoThread> Acquire();
    ~TsSdlVideoThread();
    TsSdlVideoThread(const TsSdlVideoThread&) = delete;
    TsSdlVideoThread& operator=(const TsSdlVideoThread&) = delete;

    // Wraps the native window (area size in native pixels). Null, with one log line, when SDL
    // video is unavailable or the window cannot be wrapped.
    WindowRef Attach(uintptr_t nativeWindow, int iAreaWidth, int iAreaHeight);
    void SetAreaSize(const WindowRef& window, int iAreaWidth, int iAreaHeight);
    // Draws a bottom-up BGRA picture fitted into the area, upright.
    void PostPicture(const WindowRef& window, std::shared_ptr<const FrameHolder> picture);
    // Blanks the preview and frees the renderer and texture; the window stays wrapped.
    void ReleaseRendering(const WindowRef& window);
    // Blanks the preview and lets the SDL window go (the native window belongs to the widget).
    void Detach(const WindowRef& window);

    // Seam: how a native window is wrapped, on the video thread. Null restores SDL_CreateWindowFrom.
    using WrapFunction = SDL_Window* (*)(const void* pNativeWindow);
    static void SetWrapFunction(WrapFunction wrap);

private:
    struct Core;
    TsSdlVideoThread();
    static void Run(std::shared_ptr<Core> core);
    // One pass over one window, on the video thread.
    static void Serve(Core& core, Window& window, bool bVideoUp, bool bDisplayGone, int64_t llNowMs);
    void Wake();

    std::shared_ptr<Core> m_core;  // shared with the thread, which may outlive this object
    std::thread m_thread;
};
