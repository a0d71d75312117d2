#pragma once
// The hardware probes the encoder-filter holder runs: is there an Intel graphics adapter
// (PCI vendor 0x8086 on any DRM device in sysfs), and which Intel processor generation is
// this (CPUID). Both read through seams so tests can present any machine.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

// Leaf in, eax ebx ecx edx out; false when the leaf is not available.
using CpuidFunction = std::function<bool(uint32_t leaf, std::array<uint32_t, 4>& regs)>;

// Null (or empty) restores the real ones: /sys/class/drm and the processor's CPUID.
void SetDrmSysfsRoot(const std::string& root);
void SetCpuidFunction(CpuidFunction function);

bool HasIntelAdapter();
// 0 for a non-Intel or non-family-6 processor, else 1-7 by model (higher is newer).
int GetIntelCpuGeneration();
