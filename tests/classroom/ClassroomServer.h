#pragma once
// The scripted classroom server (tools/classroom-server/server.js) as a child process of a
// test: started on 127.0.0.1 on a free port, driven by JSON command lines on its stdin and
// observed through the JSON lines it prints. Killed and reaped by the destructor.
#include <rapidjson/document.h>

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace classroomtest {

class ClassroomServer {
public:
    ClassroomServer() = default;
    ~ClassroomServer();
    ClassroomServer(const ClassroomServer&) = delete;
    ClassroomServer& operator=(const ClassroomServer&) = delete;

    // Starts the server with the given data file (empty: the shipped data.json).
    bool start(const std::string& dataFile = std::string());
    void kill();
    int port() const { return m_port; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(m_port); }

    void send(const std::string& json);

    using Pred = std::function<bool(const rapidjson::Document&)>;
    // Runs the Qt event loop until a line of this type satisfying pred (and not taken before)
    // arrives; copies it into *out. False at the timeout.
    bool waitFor(const std::string& type, const Pred& pred, int timeoutMs, rapidjson::Document* out = nullptr);
    // Waits for the request event name; fills *out with the line.
    bool waitForEvent(const std::string& event, int timeoutMs, rapidjson::Document* out = nullptr);
    // The latest request line of that event name; false when there is none.
    bool lastEvent(const std::string& event, rapidjson::Document* out);
    // Lines of this type (and event name, when given) so far, taken or not.
    int count(const std::string& type, const std::string& event = std::string());
    // Event names of the requests received so far, in order.
    std::vector<std::string> events();

private:
    void readLoop(int fd);

    pid_t m_pid = -1;
    int m_port = 0;
    int m_stdin = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    struct Line {
        std::string text;
        std::string type;
        std::string event;
        bool taken = false;
    };
    std::vector<Line> m_lines;
};

}  // namespace classroomtest
