#include "SioTestServer.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace siotest {

namespace {

std::string nodeProgram()
{
    if (access("/usr/bin/node", X_OK) == 0)
        return "/usr/bin/node";
    return "node";
}

std::string lineType(const std::string& text)
{
    rapidjson::Document d;
    d.Parse(text.c_str());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("type") || !d["type"].IsString())
        return std::string();
    return d["type"].GetString();
}

}  // namespace

SioTestServer::~SioTestServer()
{
    kill();
}

bool SioTestServer::start(const ServerOptions& o)
{
    kill();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return false;
    }
    const std::string script = std::string(TS_SOURCE_DIR) + "/tools/sio-test-server/server.js";
    const std::string node = nodeProgram();
    std::vector<std::string> args = {node,
                                     script,
                                     "--port",
                                     std::to_string(o.port),
                                     "--pingInterval",
                                     std::to_string(o.pingInterval),
                                     "--pingTimeout",
                                     std::to_string(o.pingTimeout),
                                     "--connectTimeout",
                                     std::to_string(o.connectTimeout),
                                     "--maxPayload",
                                     std::to_string(o.maxPayload)};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = posix_spawnp(&m_pid, node.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", node.c_str(), strerror(rc));
        close(in[1]);
        close(out[0]);
        m_pid = -1;
        return false;
    }
    m_stdin = in[1];
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }
    m_reader = std::thread([this, fd = out[0]] { readLoop(fd); });
    std::string listening;
    if (!waitFor("listening", 10000, &listening)) {
        std::fprintf(stderr, "the socket.io test server did not start (is tools/node_modules installed? "
                             "run scripts/deps.sh)\n");
        kill();
        return false;
    }
    rapidjson::Document d;
    d.Parse(listening.c_str());
    m_port = d["port"].GetInt();
    return true;
}

void SioTestServer::readLoop(int fd)
{
    std::string pending;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            Line line;
            line.text = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            line.type = lineType(line.text);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(std::move(line));
            m_cv.notify_all();
        }
    }
    close(fd);
}

void SioTestServer::send(const std::string& json)
{
    if (m_stdin < 0)
        return;
    const std::string line = json + "\n";
    size_t off = 0;
    while (off < line.size()) {
        const ssize_t n = write(m_stdin, line.data() + off, line.size() - off);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

bool SioTestServer::waitFor(const std::string& type, const std::function<bool(const rapidjson::Document&)>& pred,
                            int timeoutMs, std::string* out)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    size_t checked = 0;
    for (;;) {
        for (; checked < m_lines.size(); ++checked) {
            Line& line = m_lines[checked];
            if (line.taken || line.type != type)
                continue;
            rapidjson::Document d;
            d.Parse(line.text.c_str());
            if (pred(d)) {
                line.taken = true;
                if (out)
                    *out = line.text;
                return true;
            }
        }
        if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout && checked == m_lines.size())
            return false;
    }
}

int SioTestServer::count(const std::string& type)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& line : m_lines)
        n += line.type == type;
    return n;
}

bool SioTestServer::stats(rapidjson::Document& out, int timeoutMs)
{
    const int seq = ++m_seq;
    send("{\"cmd\":\"stats\",\"seq\":" + std::to_string(seq) + "}");
    std::string text;
    if (!waitFor("stats", [seq](const rapidjson::Document& d) { return d["seq"].GetInt() == seq; }, timeoutMs,
                 &text))
        return false;
    out.Parse(text.c_str());
    return !out.HasParseError();
}

void SioTestServer::freeze()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGSTOP);
}

void SioTestServer::thaw()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGCONT);
}

void SioTestServer::kill()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::kill(m_pid, SIGCONT);
    }
    reap();
}

void SioTestServer::reap()
{
    if (m_stdin >= 0) {
        close(m_stdin);
        m_stdin = -1;
    }
    if (m_pid > 0) {
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
    if (m_reader.joinable())
        m_reader.join();
}

}  // namespace siotest
