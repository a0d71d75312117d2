/*
 * Connects a test to the control functions of the media library loaded in its process, and counts
 * the process's descriptors and threads through /proc. Load must succeed before Events or the
 * function pointers are used.
 */
#include "FakeMfx.h"

#include <dirent.h>
#include <dlfcn.h>

#include <vector>

namespace enctest {

namespace {
// Only the address matters: it serves as the display handle, the same one for every DummyVaDevice.
int g_display;

int EntriesIn(const char* folder)
{
    int n = 0;
    if (DIR* dir = opendir(folder)) {
        // Skips "." and "..". A folder that cannot be opened counts as 0.
        while (dirent* e = readdir(dir))
            n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}
}  // namespace

bool FakeMfx::Load()
{
    // RTLD_DEFAULT searches the libraries already loaded and loads nothing itself. A missing
    // symbol leaves its pointer null, which makes the final test fail.
    control = reinterpret_cast<decltype(control)>(dlsym(RTLD_DEFAULT, "fakemfx_control"));
    replaceOutput = reinterpret_cast<decltype(replaceOutput)>(dlsym(RTLD_DEFAULT, "fakemfx_replace_output"));
    query = reinterpret_cast<decltype(query)>(dlsym(RTLD_DEFAULT, "fakemfx_query"));
    events = reinterpret_cast<decltype(events)>(dlsym(RTLD_DEFAULT, "fakemfx_events"));
    lastEncodeParams = reinterpret_cast<decltype(lastEncodeParams)>(dlsym(RTLD_DEFAULT, "fakemfx_last_encode_params"));
    lastVppParams = reinterpret_cast<decltype(lastVppParams)>(dlsym(RTLD_DEFAULT, "fakemfx_last_vpp_params"));
    return control && replaceOutput && query && events && lastEncodeParams && lastVppParams;
}

std::string FakeMfx::Events() const
{
    // The first call only asks for the length; the second fills a buffer with one more byte for
    // the terminator.
    const int n = events(nullptr, 0);
    std::vector<char> text(static_cast<size_t>(n) + 1);
    events(text.data(), n + 1);
    return std::string(text.data());
}

mfxStatus DummyVaDevice::GetHandle(mfxHandleType type, mfxHDL* hdl)
{
    if (type != MFX_HANDLE_VA_DISPLAY || !hdl)
        return MFX_ERR_UNSUPPORTED;
    *hdl = &g_display;
    return MFX_ERR_NONE;
}

int OpenDescriptorCount()
{
    // The descriptor opened to read the folder is in the list too, so compare two counts rather
    // than rely on one.
    return EntriesIn("/proc/self/fd");
}

int ThreadCount()
{
    return EntriesIn("/proc/self/task");
}

}  // namespace enctest
