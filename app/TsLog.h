#pragma once
// Logging used by every component: printf-style text, formatted into a 4096-byte buffer
// (cut, never emptied, when too long) and written by glog with file, function and line.
// The severity test comes first so that a disabled line costs no formatting.
// Before TsStartLogging or TsInitLogging (TsLogSetup.h) lines go where glog's defaults send
// them (stderr).
#include <cstdarg>

namespace tslog {

enum Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// Size of the formatting buffer; longer text is cut to its first kBufferSize - 1 bytes.
constexpr int kBufferSize = 4096;

// True when a message of this severity would be written.
bool IsOn(Severity severity);
// True when verbose messages of this level are on (config.ini "[LOG] min_log_level=debug" gives 1).
bool VerboseOn(int level);

void Write(Severity severity, const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void WriteV(Severity severity, const char* file, const char* function, int line, const char* format,
            va_list args);

// Function name of the line this thread is handing to glog right now, or null outside Write.
// glog's record carries no function name, so the file sink picks it up here (same thread).
const char* CurrentFunction();

}  // namespace tslog

#define TS_LOG_AT(sev, ...)                                                              \
    do {                                                                                 \
        if (tslog::IsOn(sev))                                                            \
            tslog::Write(sev, __FILE__, __func__, __LINE__, __VA_ARGS__);                \
    } while (0)

#define TS_LOG_INFO(...) TS_LOG_AT(tslog::kInfo, __VA_ARGS__)
#define TS_LOG_WARNING(...) TS_LOG_AT(tslog::kWarning, __VA_ARGS__)
#define TS_LOG_ERROR(...) TS_LOG_AT(tslog::kError, __VA_ARGS__)
// Verbose trace (qDebug-style); written as INFO when the verbose level allows it.
#define TS_VLOG(level, ...)                                                              \
    do {                                                                                 \
        if (tslog::VerboseOn(level) && tslog::IsOn(tslog::kInfo))                        \
            tslog::Write(tslog::kInfo, __FILE__, __func__, __LINE__, __VA_ARGS__);       \
    } while (0)
