#include "TsLog.h"

#include <glog/logging.h>

#include <cstdio>

namespace tslog {

namespace {

thread_local const char* t_currentFunction = nullptr;

// Sets the function name for the sink while glog delivers one line on this thread.
class CurrentFunctionScope {
public:
    explicit CurrentFunctionScope(const char* function) : m_previous(t_currentFunction)
    {
        t_currentFunction = function;
    }
    ~CurrentFunctionScope() { t_currentFunction = m_previous; }
    CurrentFunctionScope(const CurrentFunctionScope&) = delete;
    CurrentFunctionScope& operator=(const CurrentFunctionScope&) = delete;

private:
    const char* m_previous;
};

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

// Length of text without a UTF-8 sequence that the cut left incomplete at its end.
size_t WholeUtf8Length(const char* text, size_t length)
{
    size_t start = length;
    // Walk back over at most three continuation bytes to the lead byte of the last sequence.
    while (start > 0 && length - start < 4 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start == 0)
        return length;
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    size_t expected = 1;
    if ((lead & 0xE0) == 0xC0)
        expected = 2;
    else if ((lead & 0xF0) == 0xE0)
        expected = 3;
    else if ((lead & 0xF8) == 0xF0)
        expected = 4;
    const size_t present = length - (start - 1);
    if (expected > 1 && present < expected)
        return start - 1;
    return length;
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

const char* CurrentFunction()
{
    return t_currentFunction;
}

void WriteV(Severity severity, const char* file, const char* function, int line, const char* format,
            va_list args)
{
    char buffer[kBufferSize];
    va_list copy;
    va_copy(copy, args);
    // vsnprintf keeps the start of a text that does not fit (FormatToBuffer would empty it,
    // and an empty line tells the reader nothing).
    const int needed = std::vsnprintf(buffer, sizeof(buffer), format, copy);
    va_end(copy);
    if (needed < 0)
        buffer[0] = '\0';
    else if (needed >= kBufferSize)
        buffer[WholeUtf8Length(buffer, kBufferSize - 1)] = '\0';
    buffer[sizeof(buffer) - 1] = '\0';

    CurrentFunctionScope scope(function);
    google::LogMessage(file, line, ToGlog(severity)).stream() << buffer;
}

void Write(Severity severity, const char* file, const char* function, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteV(severity, file, function, line, format, args);
    va_end(args);
}

}  // namespace tslog
