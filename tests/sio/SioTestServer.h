#pragma once
// The scripted socket.io server (tools/sio-test-server/server.js) as a child process of the
// test: started on 127.0.0.1, driven by JSON lines on its stdin, observed through the JSON
// lines it prints. The process is always killed and reaped by the destructor, also when it
// was frozen with SIGSTOP.
// Included by path so that the benchmark, outside the test tree, can use it too.
#include "../support/NodeProcess.h"
#include "SioWait.h"

#include <string>

namespace siotest {

struct ServerOptions {
    int port = 0;  // 0: the server picks a free port
    int pingInterval = 25000;
    int pingTimeout = 20000;
    int connectTimeout = 45000;
    int maxPayload = 1000000;
};

class SioTestServer : public tstest::NodeProcess {
public:
    // Starts the server and waits for it to listen; false with a reason on stderr otherwise.
    bool start(const ServerOptions& options);
    void freeze() { signal(SIGSTOP); }
    void thaw() { signal(SIGCONT); }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

    using tstest::NodeProcess::waitFor;
    bool waitFor(const std::string& type, int timeoutMs, std::string* out = nullptr)
    {
        return waitFor(type, [](const rapidjson::Document&) { return true; }, timeoutMs, out);
    }
    // Runs the "stats" command and returns its answer.
    bool stats(rapidjson::Document& out, int timeoutMs = kWaitMs);

private:
    int m_seq = 0;
};

}  // namespace siotest
