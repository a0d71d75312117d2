#include "TsLog.h"

#include "TSCommon.h"

#include <glog/logging.h>

namespace tslog {

namespace {
google::LogSeverity ToGlog(Severity severity)
{
    switch (severity) {
    case kInfo: return google::GLOG_INFO;
    case kWarning: return google::GLOG_WARNING;
    case kError: return google::GLOG_ERROR;
    case kFatal: return google::GLOG_FATAL;
    }
    return google::GLOG_ERROR;
}
}  // namespace

bool IsOn(Severity severity)
{
    return ToGlog(severity) >= FLAGS_minloglevel;
}

bool VerboseOn(int level)
{
    return FLAGS_v >= level;
}

void WriteV(Severity severity, const char* file, const char* function, int line, const char* format,
            va_list args)
{
    char buffer[4096];
    const int needed = VFormatToBuffer(buffer, sizeof(buffer), format, args);
    if (needed >= static_cast<int>(sizeof(buffer))) {
        // Too long for the buffer: keep the start of the text rather than nothing.
        va_list copy;
        va_copy(copy, args);
        std::vsnprintf(buffer, sizeof(buffer), format, copy);
        va_end(copy);
    }
    buffer[sizeof(buffer) - 1] = '\0';
    google::LogMessage(file, line, ToGlog(severity)).stream() << function << "] " << buffer;
}

void Write(Severity severity, const char* file, const char* function, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteV(severity, file, function, line, format, args);
    va_end(args);
}

}  // namespace tslog
