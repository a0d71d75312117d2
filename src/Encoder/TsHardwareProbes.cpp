/*
 * Answers two questions about the machine by reading sysfs and the processor's identification
 * leaves. The overrides for both sources share one mutex; each probe copies its source under that
 * lock and does the actual reading without it. Nothing is cached, so a changed override takes
 * effect at the next probe.
 */
#include "TsHardwareProbes.h"

#include "TsLog.h"

#include <cpuid.h>
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace {
constexpr const char* kDefaultSysfsRoot = "/sys/class/drm";

std::mutex g_probeMutex;
std::string g_sysfsRoot = kDefaultSysfsRoot;
CpuidFunction g_cpuid;

bool NativeCpuid(uint32_t leaf, std::array<uint32_t, 4>& regs)
{
    return __get_cpuid(leaf, &regs[0], &regs[1], &regs[2], &regs[3]) != 0;
}
}  // namespace

void SetDrmSysfsRoot(const std::string& root)
{
    std::lock_guard<std::mutex> lock(g_probeMutex);
    g_sysfsRoot = root.empty() ? kDefaultSysfsRoot : root;
}

void SetCpuidFunction(CpuidFunction function)
{
    std::lock_guard<std::mutex> lock(g_probeMutex);
    g_cpuid = std::move(function);
}

bool HasIntelAdapter()
{
    std::string root;
    {
        std::lock_guard<std::mutex> lock(g_probeMutex);
        root = g_sysfsRoot;
    }
    DIR* dir = opendir(root.c_str());
    if (!dir) {
        TS_LOG_INFO("hardware probe: no %s, so no graphics adapter to use", root.c_str());
        return false;
    }
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        // An entry without a readable vendor file fails the extraction below and is passed over.
        // The text is parsed as hexadecimal, with or without a 0x prefix.
        std::ifstream vendorFile(root + "/" + entry->d_name + "/device/vendor");
        std::string text;
        if (vendorFile >> text && std::strtoul(text.c_str(), nullptr, 16) == 0x8086) {
            TS_LOG_INFO("hardware probe: Intel adapter at %s/%s", root.c_str(), entry->d_name);
            found = true;
            // Leaving by break rather than return lets the directory be closed on this path too.
            break;
        }
    }
    closedir(dir);
    return found;
}

int GetIntelCpuGeneration()
{
    CpuidFunction cpuid;
    {
        std::lock_guard<std::mutex> lock(g_probeMutex);
        cpuid = g_cpuid;
    }
    if (!cpuid)
        cpuid = NativeCpuid;

    std::array<uint32_t, 4> regs{};
    if (!cpuid(0, regs))
        return 0;
    char vendor[13] = {};
    // The vendor name is spread over ebx, edx, ecx in that order, hence indexes 1, 3, 2. The
    // thirteenth byte stays zero and ends the string for strcmp.
    std::memcpy(vendor, &regs[1], 4);
    std::memcpy(vendor + 4, &regs[3], 4);
    std::memcpy(vendor + 8, &regs[2], 4);
    if (std::strcmp(vendor, "GenuineIntel") != 0)
        return 0;
    if (!cpuid(1, regs))
        return 0;
    const uint32_t eax = regs[0];
    const uint8_t family = static_cast<uint8_t>(((eax >> 8) & 0xF) + (eax >> 20));
    if (family != 6)
        return 0;
    // The extended model bits become the high half of the model: eax 0x306A9 gives family 6 and
    // model 0x3A, which is 58, so generation 3.
    const uint32_t model = ((eax >> 4) & 0xF) | ((eax >> 12) & 0xF0);
    switch (model) {
    case 28: case 38: case 39: case 53: case 54:
        return 1;
    case 42: case 45:
        return 2;
    case 58: case 62:
        return 3;
    case 55: case 74: case 77: case 90: case 93:
        return 4;
    case 76:
        return 5;
    case 60: case 63: case 69: case 70:
        return 6;
    default:
        // A model not listed counts as the newest, so the Quick Sync filter's size limit for
        // generations up to 3 does not apply to it.
        return 7;
    }
}
