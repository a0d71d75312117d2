#pragma once
// The hardware device whose handle the encoding pipeline gives to the SDK session when it
// works in video memory. On this platform that is a VA display on a DRM render node.
#include <mfxvideo.h>

#include <cstdint>

class CHWDevice {
public:
    virtual ~CHWDevice() {}
    virtual mfxStatus Init(mfxHDL hWindow, mfxU16 nViews, mfxU32 nAdapterNum) = 0;
    virtual mfxStatus Reset() = 0;
    virtual mfxStatus GetHandle(mfxHandleType type, mfxHDL* pHdl) = 0;
    virtual mfxStatus SetHandle(mfxHandleType type, mfxHDL hdl) = 0;
    virtual mfxStatus RenderFrame(mfxFrameSurface1* pSurface, mfxFrameAllocator* pAlloc) = 0;
    virtual void NoOp() {}
    virtual mfxStatus Close() = 0;
};

// Monotonic high-resolution clock: a counter in nanoseconds and its ticks per second.
int64_t GetPerformanceCounter();
int64_t GetPerformanceFrequency();
