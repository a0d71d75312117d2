#pragma once
// Where the client's diagnostics go, one line at a time: websocketpp's access log (the channels
// the client keeps), its error log, and the client's own complaints. Standard error unless the
// program installs a writer of its own, once, before the first client is made.
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>

namespace sio {

enum class log_severity { info = 0, warning = 1, error = 2 };

// The line comes without its line end and is only valid during the call. Any thread.
using log_writer = void (*)(log_severity severity, const char* line, size_t length);

// Installs the writer; null restores standard error.
void set_log_writer(log_writer writer);

namespace detail {

void write_log(log_severity severity, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The stream of one websocketpp logger. The logger writes "[time] [channel] text\n" and flushes
// under its own lock, so one stream is only ever used by one thread at a time; each line goes to
// the writer without the logger's time stamp (the log has its own). Access lines are info; an
// error-log line takes its severity from its channel.
class log_stream : public std::ostream {
public:
    enum kind { access, error };
    explicit log_stream(kind k) : std::ostream(&m_buf), m_buf(k) {}

private:
    class line_buf : public std::streambuf {
    public:
        explicit line_buf(kind k) : m_kind(k) {}

    protected:
        int_type overflow(int_type ch) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

    private:
        void put(char c);
        void end_line();

        const kind m_kind;
        std::string m_line;
        log_severity m_severity = log_severity::info;  // of the record the current line belongs to
    };

    line_buf m_buf;
};

}  // namespace detail
}  // namespace sio
