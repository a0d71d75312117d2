/*
 * Keeps one encoder library loaded for the process and creates encoders from it. Checking for
 * support and opening an encoder both go through LoadVceLibrary, which tries two file names,
 * resolves three entry points and calls init with null. The handle and function pointers are
 * either set by a successful load or cleared by ForgetLibrary, so callers test the pointers
 * instead of the load's result. The mutex is recursive because those callers already hold it when
 * LoadVceLibrary locks it again.
 */
#include "TsVceLibrary.h"

#include "TsLog.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace {

class DlopenLoader : public IVceLibraryLoader {
public:
    void* Load(const char* pFileName, std::string& error) override
    {
        // RTLD_NOW makes an unresolved symbol fail here, where dlerror can report it, instead of
        // at a later call; RTLD_LOCAL keeps the library's symbols out of the lookup of libraries
        // loaded afterwards.
        void* library = dlopen(pFileName, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            // dlerror may return null, which must not be assigned to a std::string.
            const char* reason = dlerror();
            error = reason ? reason : "unknown reason";
        }
        return library;
    }
    void* Resolve(void* pLibrary, const char* pSymbol) override { return dlsym(pLibrary, pSymbol); }
    void Unload(void* pLibrary) override { dlclose(pLibrary); }
};

constexpr const char* kAmfFile = "ObsVCEMFT64.dll";
constexpr const char* kPlainFile = "ObsVCE64.dll";
constexpr const char* kFallbackFile = "ObsVCEAMF.dll";

// The following are protected by g_mutex.
std::recursive_mutex g_mutex;
std::shared_ptr<IVceLibraryLoader> g_loader;
void* g_library = nullptr;
std::string g_libraryName;
// Has a meaning only while g_library is set; ForgetLibrary leaves it as it was.
bool g_loadedForAmf = false;
CheckVCEHardwareSupportFn g_check = nullptr;
CreateVCEEncoderFn g_create = nullptr;
InitVCEEncoderFn g_init = nullptr;

IVceLibraryLoader& Loader()
{
    if (!g_loader)
        g_loader = std::make_shared<DlopenLoader>();
    return *g_loader;
}

void ForgetLibrary()
{
    if (g_library)
        Loader().Unload(g_library);
    g_library = nullptr;
    g_libraryName.clear();
    g_check = nullptr;
    g_create = nullptr;
    g_init = nullptr;
}

// The probe runs at every start and finds no library on most machines: information, not a
// warning. A filter that needs the library logs its own error.
void* TryLoad(const char* pFileName)
{
    std::string error;
    void* library = Loader().Load(pFileName, error);
    if (!library)
        TS_LOG_INFO("Failed to load %s (%s)", pFileName, error.c_str());
    return library;
}

}  // namespace

void SetVceLibraryLoader(std::shared_ptr<IVceLibraryLoader> loader)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // The old handle must go back to the loader that produced it, so this comes before the swap.
    ForgetLibrary();
    g_loader = std::move(loader);
}

bool LoadVceLibrary(bool bVerbose, bool bAmf)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (g_library && g_loadedForAmf != bAmf)
        ForgetLibrary();

    const char* first = bAmf ? kAmfFile : kPlainFile;
    void* library = TryLoad(first);
    std::string name = first;
    if (!library) {
        library = TryLoad(kFallbackFile);
        name = kFallbackFile;
    }
    // On a repeated load in the same mode the new handle is taken before the old one is released:
    // dlopen's reference count goes from one to two and back to one, and the library stays mapped.
    if (library) {
        // The process keeps one instance; the handle from this load replaces the earlier one.
        if (g_library)
            Loader().Unload(g_library);
        g_library = library;
        g_libraryName = name;
        if (bVerbose)
            TS_LOG_INFO("Successfully loaded %s", name.c_str());
        g_check = reinterpret_cast<CheckVCEHardwareSupportFn>(Loader().Resolve(library, "CheckVCEHardwareSupport"));
        g_create = reinterpret_cast<CreateVCEEncoderFn>(Loader().Resolve(library, "CreateVCEEncoder"));
        g_init = reinterpret_cast<InitVCEEncoderFn>(Loader().Resolve(library, "InitVCEEncoder"));
        if (g_check && g_create && g_init) {
            // Init has to succeed without an encoder before the library counts as loaded;
            // OpenVceEncoder calls it again with the real object.
            if (g_init(nullptr)) {
                if (bVerbose)
                    TS_LOG_INFO("%s initialized successfully", name.c_str());
                g_loadedForAmf = bAmf;
                return true;
            }
        } else if (bVerbose) {
            TS_LOG_INFO("Failed loading all symbols from %s", name.c_str());
        }
    }
    // Reached when neither file loaded, a symbol was missing or init refused. If both names
    // failed, the message below gives the fallback name.
    ForgetLibrary();
    if (bVerbose)
        TS_LOG_INFO("%s initialization failed", name.c_str());
    return false;
}

int CheckVceSupport(bool bVerbose, bool bAmf)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (bAmf)
        TS_LOG_INFO("VCE encoding with AMF.");
    LoadVceLibrary(bVerbose, bAmf);
    // The load's result needs no test: a failure leaves g_check null, which gives 0.
    return g_check ? g_check(bVerbose) : 0;
}

IVceEncoder* OpenVceEncoder(int iFrameRate, int iWidth, int iHeight, int iBitDepth, const char* pProfile,
                            bool bInterlaced, const TsVceColorDescription* pColor, int iMaxKbps, int iBufferKbps,
                            bool bCfr, const char* /*pUnused*/, bool bAmf, int iKeyIntSeconds, bool bLowLatency,
                            bool bVerbose)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (g_library && g_loadedForAmf != bAmf)
        ForgetLibrary();
    if (bAmf)
        TS_LOG_INFO("VCE encoding with AMF.");
    LoadVceLibrary(bVerbose, bAmf);
    if (!g_check || !g_check(true)) {
        // A library that is still set means its hardware check returned 0; null means the load
        // failed.
        TS_LOG_WARNING("%s", g_library ? "Encoder.VCE.NoHardwareSupport" : "Encoder.VCE.DllNotFound");
        return nullptr;
    }
    if (!g_create || !g_init)
        return nullptr;
    IVceEncoder* encoder = g_create(iFrameRate, iWidth, iHeight, iBitDepth, pProfile, bInterlaced, pColor, iMaxKbps,
                                    iBufferKbps, bCfr, 0, iKeyIntSeconds, bLowLatency, bVerbose);
    if (!encoder) {
        TS_LOG_WARNING("%s created no encoder for %dx%d at %d fps", g_libraryName.c_str(), iWidth, iHeight,
                       iFrameRate);
        return nullptr;
    }
    if (!g_init(encoder)) {
        TS_LOG_WARNING("%s refused the encoder for %dx%d at %d fps", g_libraryName.c_str(), iWidth, iHeight,
                       iFrameRate);
        // The caller receives only null and could not free the object, so it is destroyed here.
        encoder->Destroy(1);
        return nullptr;
    }
    return encoder;
}

void UnloadVceLibrary()
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // Encoders from OpenVceEncoder run code inside the library, so destroy them before this call.
    ForgetLibrary();
}
