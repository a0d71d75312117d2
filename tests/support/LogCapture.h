#pragma once
// Records what the program log receives while the object lives (a glog sink), so a test can
// check that a shell says in the log what it could not do.
#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

namespace tstest {

class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }

    void send(google::LogSeverity severity, const char* /*full_filename*/, const char* /*base_filename*/,
              int /*line*/, const google::LogMessageTime& /*time*/, const char* message,
              size_t message_len) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({severity, std::string(message, message_len)});
    }

    // Lines of at least this severity that contain the text.
    int Count(const std::string& text, google::LogSeverity atLeast = google::GLOG_INFO) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto& line : m_lines)
            if (line.severity >= atLeast && line.text.find(text) != std::string::npos)
                ++n;
        return n;
    }

    std::string All() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string all;
        for (const auto& line : m_lines)
            all += line.text + "\n";
        return all;
    }

private:
    struct Line {
        google::LogSeverity severity;
        std::string text;
    };
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

}  // namespace tstest
