#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the network-stream tests. It records each request's
// head, and either answers every request with one body (then closes) or, in hang mode,
// accepts connections and never answers. A port of 0 takes any free one; a given port lets a
// test bring a server back where one went away.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mediatest {

class TinyHttpServer {
public:
    enum class Mode { kServe, kHang };
    TinyHttpServer(Mode mode, std::string body = std::string(), std::string contentType = "video/x-flv",
                   int port = 0);
    ~TinyHttpServer();

    // Port it listens on, or -1 when it could not listen.
    int port() const { return m_port; }
    int accepted() const { return m_accepted.load(); }
    std::vector<std::string> requests();

private:
    void Run();
    void Serve(int fd);

    const Mode m_mode;
    const std::string m_body;
    const std::string m_contentType;
    int m_listenFd = -1;
    int m_port = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<int> m_held;  // hang mode: connections kept open until the end
    std::thread m_thread;
};

}  // namespace mediatest
