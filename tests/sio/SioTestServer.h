#pragma once
// The scripted socket.io server (tools/sio-test-server/server.js) as a child process of the
// test: started on 127.0.0.1, driven by JSON lines on its stdin, observed through the JSON
// lines it prints. The process is always killed and reaped by the destructor, also when it
// was frozen with SIGSTOP.
#include <rapidjson/document.h>

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace siotest {

struct ServerOptions {
    int port = 0;  // 0: the server picks a free port
    int pingInterval = 25000;
    int pingTimeout = 20000;
    int connectTimeout = 45000;
    int maxPayload = 1000000;
};

class SioTestServer {
public:
    SioTestServer() = default;
    ~SioTestServer();
    SioTestServer(const SioTestServer&) = delete;
    SioTestServer& operator=(const SioTestServer&) = delete;

    // Starts the server and waits for it to listen; false with a reason on stderr otherwise.
    bool start(const ServerOptions& options);
    void kill();    // SIGKILL and reap
    void freeze();  // SIGSTOP
    void thaw();    // SIGCONT
    bool running() const { return m_pid > 0; }
    int port() const { return m_port; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(m_port); }

    // Sends one command line (a JSON object).
    void send(const std::string& json);

    // Waits for an output line of the given "type" that satisfies pred and was not taken by
    // an earlier call; fills *out with it. Returns false at the timeout.
    bool waitFor(const std::string& type, const std::function<bool(const rapidjson::Document&)>& pred,
                 int timeoutMs, std::string* out = nullptr);
    bool waitFor(const std::string& type, int timeoutMs, std::string* out = nullptr)
    {
        return waitFor(type, [](const rapidjson::Document&) { return true; }, timeoutMs, out);
    }
    // How many lines of the given type arrived so far (taken or not).
    int count(const std::string& type);
    // Runs the "stats" command and returns its answer.
    bool stats(rapidjson::Document& out, int timeoutMs = 5000);

private:
    void readLoop(int fd);
    void reap();

    pid_t m_pid = -1;
    int m_port = 0;
    int m_stdin = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    struct Line {
        std::string text;
        std::string type;
        bool taken = false;
    };
    std::vector<Line> m_lines;
    int m_seq = 0;
};

}  // namespace siotest
