#include "TsLibraryLogs.h"

#include "TsLog.h"
#include "TsLogRepeatLimiter.h"
#include "sio_log.h"

#include <QString>
#include <QtGlobal>
#include <SDL2/SDL_log.h>
extern "C" {
#include <libavutil/log.h>
#include <librtmp/log.h>
}

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> g_routing{false};

bool Wanted(tslog::Severity severity)
{
    return g_routing.load(std::memory_order_relaxed) && tslog::IsOn(severity);
}

// Text without its trailing line ends.
size_t TrimmedLength(const char* text, size_t length)
{
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    return length;
}

// A line of a library's detail, below its default level: written only with the verbose level
// on ("[LOG] min_log_level=debug"), and then, like the informational lines, as a warning.
bool DetailWanted()
{
    return tslog::VerboseOn(1);
}

// A damaged file that loops says the same lines at every pass: each cause (the context's
// class and the line's formats, whatever numbers they carry) is written once, then counted.
// Never freed: a decoder thread may still log while the process ends.
TsLogRepeatLimiter& FfmpegRepeats()
{
    static TsLogRepeatLimiter* limiter = new TsLogRepeatLimiter();
    return *limiter;
}

const char* ContextClassName(void* context)
{
    const AVClass* avClass = context ? *static_cast<const AVClass**>(context) : nullptr;
    return avClass && avClass->class_name ? avClass->class_name : "";
}

// FFmpeg hands over a line in pieces (the context prefix comes with the first); a thread's
// pieces are gathered until the line ends, and the line takes the worst level of its pieces.
void FfmpegLog(void* context, int level, const char* format, va_list args)
{
    thread_local std::string pending;
    thread_local std::string cause;
    thread_local int printPrefix = 1;
    thread_local int worst = AV_LOG_TRACE;

    const int plain = level & 0xff;  // the upper bits carry a colour
    if (level < 0 || plain > AV_LOG_VERBOSE || (plain > AV_LOG_INFO && !DetailWanted()) ||
        !Wanted(std::min(plain, worst) <= AV_LOG_ERROR ? tslog::kError : tslog::kWarning)) {
        // A piece left out still ends the line it belongs to.
        printPrefix = format && format[0] && format[std::strlen(format) - 1] == '\n';
        if (!printPrefix || pending.empty())
            return;
    } else {
        char piece[1024];
        av_log_format_line2(context, level, format, args, piece, sizeof(piece), &printPrefix);
        pending += piece;
        if (cause.empty())
            cause = ContextClassName(context);
        cause += '|';
        cause += format ? format : "";
        worst = std::min(worst, plain);
        // A piece cut at the buffer's end has lost its line end; a runaway line is written in parts.
        if (!printPrefix && pending.size() < tslog::kBufferSize)
            return;
    }
    const size_t length = TrimmedLength(pending.data(), pending.size());
    int64_t heldBack = 0;
    if (length > 0 && FfmpegRepeats().Admit(cause, &heldBack)) {
        const tslog::Severity severity = worst <= AV_LOG_ERROR ? tslog::kError : tslog::kWarning;
        if (heldBack > 0)
            TS_LOG_AT(severity, "%.*s (%lld more like this since it was last logged)", static_cast<int>(length),
                      pending.data(), static_cast<long long>(heldBack));
        else
            TS_LOG_AT(severity, "%.*s", static_cast<int>(length), pending.data());
    }
    pending.clear();
    cause.clear();
    worst = AV_LOG_TRACE;
}

// librtmp at its debug level only reports the connect and status exchange of each connection
// (its per-packet lines are at the levels below), so it runs at debug and the detail is
// filtered here.
void RtmpLog(int level, const char* format, va_list args)
{
    if (level > RTMP_LOGDEBUG || (level > RTMP_LOGINFO && !DetailWanted()))
        return;
    const tslog::Severity severity = level <= RTMP_LOGERROR ? tslog::kError : tslog::kWarning;
    if (!Wanted(severity))
        return;
    char line[2048];
    const int needed = std::vsnprintf(line, sizeof(line), format, args);
    if (needed < 0)
        return;
    const size_t length = TrimmedLength(line, std::min(static_cast<size_t>(needed), sizeof(line) - 1));
    if (length > 0)
        TS_LOG_AT(severity, "%.*s", static_cast<int>(length), line);
}

void WebsocketLog(sio::log_severity level, const char* line, size_t length)
{
    const tslog::Severity severity = level == sio::log_severity::error ? tslog::kError : tslog::kWarning;
    if (Wanted(severity))
        TS_LOG_AT(severity, "%.*s", static_cast<int>(length), line);
}

void QtLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    tslog::Severity severity = tslog::kInfo;
    switch (type) {
    case QtDebugMsg: severity = tslog::kInfo; break;
    case QtInfoMsg:
    case QtWarningMsg: severity = tslog::kWarning; break;
    case QtCriticalMsg:
    case QtFatalMsg: severity = tslog::kError; break;  // Qt aborts after a fatal one
    }
    if (!Wanted(severity))
        return;
    const QByteArray text = message.toUtf8();
    const char* category = context.category;
    if (category && std::strcmp(category, "default") != 0)
        TS_LOG_AT(severity, "%s: %s", category, text.constData());
    else
        TS_LOG_AT(severity, "%s", text.constData());
}

void SdlLog(void*, int /*category*/, SDL_LogPriority priority, const char* message)
{
    const tslog::Severity severity = priority >= SDL_LOG_PRIORITY_ERROR  ? tslog::kError
                                     : priority >= SDL_LOG_PRIORITY_INFO ? tslog::kWarning
                                                                         : tslog::kInfo;
    if (Wanted(severity) && message)
        TS_LOG_AT(severity, "%s", message);
}

}  // namespace

void TsRouteLibraryLogs()
{
    FfmpegRepeats().Clear();
    g_routing = true;
    av_log_set_callback(FfmpegLog);
    // librtmp hands its callback only the lines up to its level.
    RTMP_LogSetLevel(RTMP_LOGDEBUG);
    RTMP_LogSetCallback(RtmpLog);
    sio::set_log_writer(WebsocketLog);
    qInstallMessageHandler(QtLog);
    SDL_LogSetOutputFunction(SdlLog, nullptr);
}

void TsEndLibraryLogs()
{
    g_routing = false;
}
