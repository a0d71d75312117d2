/*
 * Opens a VA display on a chosen Intel render node and lends its handle to the pipeline. Init
 * lists the nodes under the sysfs folder, picks one by vendor and position, opens the matching
 * device file and initializes VA on it. The display depends on the open descriptor, so both are
 * stored together and Close ends the display first. The file also supplies the monotonic clock
 * functions declared with the device interface.
 */
#include "TsVaDisplayDevice.h"

#include "TsLog.h"

#include <va/va.h>
#include <va/va_drm.h>

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

int64_t GetPerformanceCounter()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened before the multiplication; 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t GetPerformanceFrequency()
{
    return 1000000000;
}

namespace {
constexpr unsigned long kIntelVendor = 0x8086;

// libva writes its messages to stderr unless told otherwise.
void VaErrorToLog(void* /*context*/, const char* message)
{
    TS_LOG_WARNING("VA: %s", message);
}

void VaInfoToLog(void* /*context*/, const char* message)
{
    TS_LOG_INFO("VA: %s", message);
}

// Expects a name that FindIntelRenderNode has already matched, since it skips the seven characters
// of "renderD" without checking.
int RenderNodeNumber(const std::string& name)
{
    return std::atoi(name.c_str() + 7);
}
}  // namespace

TsVaDisplayDevice::TsVaDisplayDevice(std::string sysfsRoot, std::string deviceRoot)
    : m_sysfsRoot(std::move(sysfsRoot)), m_deviceRoot(std::move(deviceRoot))
{
}

TsVaDisplayDevice::~TsVaDisplayDevice()
{
    Close();
}

std::string TsVaDisplayDevice::FindIntelRenderNode(const std::string& sysfsRoot, unsigned int nAdapterNum)
{
    std::vector<std::string> nodes;
    if (DIR* dir = opendir(sysfsRoot.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.compare(0, 7, "renderD") == 0 && name.size() > 7)
                nodes.push_back(name);
        }
        closedir(dir);
    }
    // Order by number, because readdir promises none and a text sort would put renderD128 before
    // renderD99.
    std::sort(nodes.begin(), nodes.end(),
              [](const std::string& a, const std::string& b) { return RenderNodeNumber(a) < RenderNodeNumber(b); });
    unsigned int seen = 0;
    for (const auto& node : nodes) {
        std::ifstream vendorFile(sysfsRoot + "/" + node + "/device/vendor");
        std::string text;
        // A node with no readable vendor file is passed over and takes no adapter number.
        if (!(vendorFile >> text))
            continue;
        if (std::strtoul(text.c_str(), nullptr, 16) != kIntelVendor)
            continue;
        // Only Intel nodes are counted. If renderD128 has another vendor and renderD129 is Intel,
        // adapter 0 is renderD129.
        if (seen++ == nAdapterNum)
            return node;
    }
    return std::string();
}

mfxStatus TsVaDisplayDevice::Init(mfxHDL /*hWindow*/, mfxU16 nViews, mfxU32 nAdapterNum)
{
    // Checked ahead of Close, so a refused view count leaves an open display as it was. Later
    // failures leave the device closed.
    if (nViews > 2)
        return MFX_ERR_UNSUPPORTED;
    Close();
    const std::string node = FindIntelRenderNode(m_sysfsRoot, nAdapterNum);
    if (node.empty()) {
        TS_LOG_ERROR("VA device: no Intel render node number %u under %s", nAdapterNum, m_sysfsRoot.c_str());
        return MFX_ERR_DEVICE_FAILED;
    }
    const std::string path = m_deviceRoot + "/" + node;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        TS_LOG_ERROR("VA device: cannot open %s", path.c_str());
        return MFX_ERR_DEVICE_FAILED;
    }
    VADisplay display = vaGetDisplayDRM(fd);
    if (!display) {
        TS_LOG_ERROR("VA device: %s is not a DRM device VA can use", path.c_str());
        close(fd);
        return MFX_ERR_DEVICE_FAILED;
    }
    // The callbacks are set before vaInitialize so that messages from the initialization reach the
    // log too.
    vaSetErrorCallback(display, VaErrorToLog, nullptr);
    vaSetInfoCallback(display, VaInfoToLog, nullptr);
    int major = 0;
    int minor = 0;
    const VAStatus status = vaInitialize(display, &major, &minor);
    if (status != VA_STATUS_SUCCESS) {
        TS_LOG_ERROR("VA device: vaInitialize on %s failed with VA status %d (%s)", path.c_str(), status,
                     vaErrorStr(status));
        // A display that failed to initialize is still terminated to release it, and before the
        // descriptor it was made from is closed.
        vaTerminate(display);
        close(fd);
        return MFX_ERR_DEVICE_FAILED;
    }
    TS_LOG_INFO("VA device: %s open, VA-API %d.%d", path.c_str(), major, minor);
    // Members are set only after every step has worked, so the failure paths clean up locals alone
    // and IsOpen never reports a half-open device.
    m_fd = fd;
    m_display = display;
    m_nodePath = path;
    return MFX_ERR_NONE;
}

mfxStatus TsVaDisplayDevice::Reset()
{
    return m_display ? MFX_ERR_NONE : MFX_ERR_NULL_PTR;
}

// The handle is lent, not handed over: Close, or another Init that gets past its view check, ends
// the display behind it.
mfxStatus TsVaDisplayDevice::GetHandle(mfxHandleType type, mfxHDL* pHdl)
{
    if (type != MFX_HANDLE_VA_DISPLAY || !pHdl)
        return MFX_ERR_UNSUPPORTED;
    if (!m_display)
        return MFX_ERR_NOT_INITIALIZED;
    *pHdl = m_display;
    return MFX_ERR_NONE;
}

mfxStatus TsVaDisplayDevice::SetHandle(mfxHandleType /*type*/, mfxHDL /*hdl*/)
{
    return MFX_ERR_UNSUPPORTED;
}

mfxStatus TsVaDisplayDevice::RenderFrame(mfxFrameSurface1* /*pSurface*/, mfxFrameAllocator* /*pAlloc*/)
{
    return MFX_ERR_UNSUPPORTED;
}

// Can be called repeatedly or before Init: the null display and the -1 descriptor mark what needs
// no release.
mfxStatus TsVaDisplayDevice::Close()
{
    if (m_display)
        vaTerminate(m_display);
    m_display = nullptr;
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_nodePath.clear();
    return MFX_ERR_NONE;
}
