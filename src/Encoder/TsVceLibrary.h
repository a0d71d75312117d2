#pragma once
// Loader of the external VCE encoder library and the encoder object it creates. The library
// is looked up by its file names through a loader seam; the default loader uses dlopen, and
// no such library exists on this platform, so the probe reports no VCE support unless a test
// installs a loader. Process-wide state, guarded by one mutex.
#include "struHWEncParam.h"

#include <cstdint>
#include <memory>

// The encoder object the library creates. Pictures are NV12 records (Y, then interleaved
// chroma, rows upright); bitstream records mark a key frame by a non-zero frame type.
class IVceEncoder {
public:
    virtual bool Reserved0() { return false; }
    virtual bool Reserved1() { return false; }
    // Slot 2: encodes one picture (the caller keeps the record).
    virtual bool Encode(const struHWFrame& picture) = 0;
    // Slot 3: the next bitstream record (caller owns it) or null.
    virtual struHWFrame* GetBitstream() = 0;
    // Slot 4: destroys the object.
    virtual void Destroy(int flags) = 0;

protected:
    virtual ~IVceEncoder() {}
};

struct TsVceColorDescription {
    int32_t iFullRange = 0;
    int32_t iPrimaries = 1;
    int32_t iTransfer = 13;
    int32_t iMatrix = 6;
};

// Entry points of the library.
using CheckVCEHardwareSupportFn = int (*)(bool bVerbose);
using CreateVCEEncoderFn = IVceEncoder* (*)(int iFrameRate, int iWidth, int iHeight, int iBitDepth,
                                             const char* pProfile, bool bInterlaced,
                                             const TsVceColorDescription* pColor, int iMaxKbps, int iBufferKbps,
                                             bool bCfr, int iReserved, int iKeyIntSeconds, bool bLowLatency,
                                             bool bVerbose);
using InitVCEEncoderFn = bool (*)(IVceEncoder* pEncoder);

class IVceLibraryLoader {
public:
    virtual ~IVceLibraryLoader() {}
    // A handle for the library of that file name, or null (with the reason in `error`).
    virtual void* Load(const char* pFileName, std::string& error) = 0;
    virtual void* Resolve(void* pLibrary, const char* pSymbol) = 0;
    virtual void Unload(void* pLibrary) = 0;
};

// Null restores the dlopen loader. Unloads a library the previous loader gave.
void SetVceLibraryLoader(std::shared_ptr<IVceLibraryLoader> loader);

bool LoadVceLibrary(bool bVerbose, bool bAmf);
int CheckVceSupport(bool bVerbose, bool bAmf);
IVceEncoder* OpenVceEncoder(int iFrameRate, int iWidth, int iHeight, int iBitDepth, const char* pProfile,
                            bool bInterlaced, const TsVceColorDescription* pColor, int iMaxKbps, int iBufferKbps,
                            bool bCfr, const char* pUnused, bool bAmf, int iKeyIntSeconds, bool bLowLatency,
                            bool bVerbose);
void UnloadVceLibrary();
