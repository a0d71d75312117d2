/*
 * Turns websocketpp's stream output and the client's printf-style messages into single log lines.
 * Characters sent to a log_stream collect in its line buffer until a newline, when end_line drops
 * the time stamp, settles the severity and passes the line on. write_log formats a line of its
 * own, and both paths meet in write_line, which picks the installed writer or standard error.
 */
#include "sio_log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace sio {

namespace {

std::atomic<log_writer> g_writer{nullptr};

void write_line(log_severity severity, const char* line, size_t length)
{
    if (log_writer writer = g_writer.load()) {
        writer(severity, line, length);
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(length), line);
}

// websocketpp's error channels by name: devel, library, info, warning, error, fatal.
log_severity error_channel_severity(const std::string& channel)
{
    if (channel == "warning")
        return log_severity::warning;
    if (channel == "error" || channel == "fatal")
        return log_severity::error;
    return log_severity::info;
}

}  // namespace

void set_log_writer(log_writer writer)
{
    g_writer = writer;
}

namespace detail {

void write_log(log_severity severity, const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    const int needed = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (needed < 0)
        return;
    // vsnprintf returns the length the whole text needed, not what fitted, so a 1500-character
    // message goes out as its first 1023.
    write_line(severity, line, std::min(static_cast<size_t>(needed), sizeof(line) - 1));
}

log_stream::line_buf::int_type log_stream::line_buf::overflow(int_type ch)
{
    // The buffer sets no put area, so single characters come through here; not_eof keeps an eof
    // argument from reading as failure.
    if (!traits_type::eq_int_type(ch, traits_type::eof()))
        put(traits_type::to_char_type(ch));
    return traits_type::not_eof(ch);
}

std::streamsize log_stream::line_buf::xsputn(const char* s, std::streamsize n)
{
    for (std::streamsize i = 0; i < n; ++i)
        put(s[i]);
    return n;
}

void log_stream::line_buf::put(char c)
{
    if (c == '\n')
        end_line();
    else
        m_line.push_back(c);
}

void log_stream::line_buf::end_line()
{
    // "[2024-01-02 13:04:05] [connect] Successful connection": the time stamp goes, the channel
    // stays. A line without that head continues the record before it.
    const char* text = m_line.c_str();
    size_t length = m_line.size();
    if (length > 2 && text[0] == '[') {
        const size_t time_end = m_line.find("] [");
        // The sample above gives time_end 20 and channel_start 22, hence the channel "connect".
        // The limit of 32 keeps a "] [" deep in the text from passing as a head.
        if (time_end != std::string::npos && time_end < 32) {
            const size_t channel_start = time_end + 2;
            const size_t channel_end = m_line.find(']', channel_start);
            if (channel_end != std::string::npos) {
                const std::string channel = m_line.substr(channel_start + 1, channel_end - channel_start - 1);
                m_severity = m_kind == access ? log_severity::info : error_channel_severity(channel);
                text += channel_start;
                length -= channel_start;
            }
        }
    }
    write_line(m_severity, text, length);
    m_line.clear();
}

}  // namespace detail
}  // namespace sio
