#pragma once
// Writes a minidump of the calling thread from inside a fatal-signal handler: header, system
// info, the exception (signal, code, address), the thread with its registers and stack, the
// memory around the instruction pointer, the modules with their ELF build ids (so debuggers
// match the files on disk), the text of /proc/self/maps and the custom entries.
// WriteMinidump is async-signal-safe: no allocation, no stdio, no locks; it only uses static
// scratch buffers, so one dump may be written at a time (the caller guarantees that).
#include "TsMinidumpFormat.h"

#include <climits>
#include <csignal>
#include <ucontext.h>

namespace tsdump {

// What is read once, outside any handler.
struct PreparedInfo {
    char dumpDir[PATH_MAX];
    SystemInfo systemInfo;
    char osVersion[512];  // UTF-8 text written as the system info's service-pack string
};

// Fills info for dumps written into dumpDir; false when the folder name is too long.
bool PrepareInfo(const char* dumpDir, PreparedInfo& info);

// Writes one "<uuid>.dmp" into info.dumpDir; the path written goes to pathOut (may be null).
bool WriteMinidump(const PreparedInfo& info, int signal, const siginfo_t* siginfo, const ucontext_t* context,
                   char* pathOut, size_t pathOutSize);

// The custom entries attached to every dump.
constexpr const char* kProductEntryName = "prod";
constexpr const char* kProductEntryValue = "TSEducationClientEx";
constexpr const char* kVersionEntryName = "ver";
constexpr const char* kVersionEntryValue = "1.0";

}  // namespace tsdump
