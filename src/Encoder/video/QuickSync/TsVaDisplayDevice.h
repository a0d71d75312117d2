#pragma once
// VA display on the n-th DRM render node whose PCI vendor is Intel (0x8086). The sysfs and
// device folders are injectable so tests can present any set of nodes. Rendering is not
// offered: the pipeline only needs the display handle.
#include "CHWDevice.h"

#include <string>

class TsVaDisplayDevice : public CHWDevice {
public:
    static constexpr const char* kDefaultSysfsRoot = "/sys/class/drm";
    static constexpr const char* kDefaultDeviceRoot = "/dev/dri";

    TsVaDisplayDevice(std::string sysfsRoot = kDefaultSysfsRoot, std::string deviceRoot = kDefaultDeviceRoot);
    ~TsVaDisplayDevice() override;

    mfxStatus Init(mfxHDL hWindow, mfxU16 nViews, mfxU32 nAdapterNum) override;
    // Nothing to rebuild on a VA display; reopening it would leave the session holding a
    // display that no longer exists.
    mfxStatus Reset() override;
    mfxStatus GetHandle(mfxHandleType type, mfxHDL* pHdl) override;
    mfxStatus SetHandle(mfxHandleType type, mfxHDL hdl) override;
    mfxStatus RenderFrame(mfxFrameSurface1* pSurface, mfxFrameAllocator* pAlloc) override;
    mfxStatus Close() override;

    bool IsOpen() const { return m_display != nullptr; }
    const std::string& NodePath() const { return m_nodePath; }

    // Name (e.g. "renderD128") of the n-th render node with an Intel vendor id; empty if none.
    static std::string FindIntelRenderNode(const std::string& sysfsRoot, unsigned int nAdapterNum);

private:
    const std::string m_sysfsRoot;
    const std::string m_deviceRoot;
    std::string m_nodePath;
    int m_fd = -1;
    void* m_display = nullptr;  // VADisplay
};
