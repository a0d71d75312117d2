#include "QuickSyncLog.h"

#include <string>

#include "TsLog.h"
#include "sample_utils.h"

namespace {

void LogSampleError(const char* line)
{
    // The line keeps its own layout (leading and trailing line ends); the log adds its own end.
    std::string text(line);
    size_t first = text.find_first_not_of("\r\n");
    size_t last = text.find_last_not_of("\r\n");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    TS_LOG_ERROR("%s", text.c_str());
}

}  // namespace

void RouteQuickSyncErrorsToLog()
{
    SetSampleErrorSink(&LogSampleError);
}
