#pragma once
// Access from a test to the test media-SDK library (tools/fakemfx) it runs on, and a device
// whose VA display handle is a dummy the library records.
#include "CHWDevice.h"
#include "fakemfx.h"

#include <string>

namespace enctest {

struct FakeMfx {
    decltype(&fakemfx_control) control = nullptr;
    decltype(&fakemfx_replace_output) replaceOutput = nullptr;
    decltype(&fakemfx_query) query = nullptr;
    decltype(&fakemfx_events) events = nullptr;
    decltype(&fakemfx_last_encode_params) lastEncodeParams = nullptr;
    decltype(&fakemfx_last_vpp_params) lastVppParams = nullptr;

    // Resolves the control functions; false when the process runs on another libmfx.
    bool Load();
    std::string Events() const;
};

class DummyVaDevice : public CHWDevice {
public:
    mfxStatus Init(mfxHDL, mfxU16 views, mfxU32) override { return views > 2 ? MFX_ERR_UNSUPPORTED : MFX_ERR_NONE; }
    mfxStatus Reset() override { return MFX_ERR_NONE; }
    mfxStatus GetHandle(mfxHandleType type, mfxHDL* hdl) override;
    mfxStatus SetHandle(mfxHandleType, mfxHDL) override { return MFX_ERR_UNSUPPORTED; }
    mfxStatus RenderFrame(mfxFrameSurface1*, mfxFrameAllocator*) override { return MFX_ERR_UNSUPPORTED; }
    mfxStatus Close() override { return MFX_ERR_NONE; }
};

// Open descriptors and threads of this process.
int OpenDescriptorCount();
int ThreadCount();

}  // namespace enctest
