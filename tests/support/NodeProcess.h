#pragma once
// A Node test peer (tools/*/server.js) as a child process of a test: started on 127.0.0.1,
// driven by one JSON command per line on its stdin and observed through the JSON lines it
// prints on stdout, each with a "type" and some with an "event". The peer's first line is
// {"type":"listening","port":N}. The process runs in a process group of its own, killed with
// all it started and reaped by the destructor, also when it was frozen with SIGSTOP.
//
// Header-only and free of Qt so that benchmarks can start the same peers. Lines are read on
// a reader thread; every accessor may be called from any thread.
#include <rapidjson/document.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tstest {

class NodeProcess {
public:
    using Pred = std::function<bool(const rapidjson::Document&)>;

    struct Line {
        std::string text;
        std::string type;
        std::string event;
        bool taken = false;
    };

    NodeProcess() = default;
    ~NodeProcess() { kill(); }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    // Runs `node script args...` and waits up to timeoutMs for its "listening" line. False
    // with a reason on stderr otherwise (the process is then gone).
    bool start(const std::string& script, const std::vector<std::string>& args, int timeoutMs)
    {
        kill();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.clear();
            m_outputEnded = false;
        }
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return perrorFalse("pipe");
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return perrorFalse("pipe");
        }
        const std::string node = nodeProgram();
        std::vector<std::string> all = {node, script};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int rc = posix_spawnp(&m_pid, node.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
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
        m_reader = std::thread([this, fd = out[0]] { readLoop(fd); });
        std::string listening;
        if (!waitFor("listening", [](const rapidjson::Document&) { return true; }, timeoutMs, &listening)) {
            std::fprintf(stderr, "%s did not start (is tools/node_modules installed? run scripts/deps.sh)\n",
                         script.c_str());
            kill();
            return false;
        }
        rapidjson::Document d;
        d.Parse(listening.c_str());
        m_port = d.HasMember("port") && d["port"].IsInt() ? d["port"].GetInt() : 0;
        if (m_port <= 0) {
            std::fprintf(stderr, "%s said no port: %s\n", script.c_str(), listening.c_str());
            kill();
            return false;
        }
        return true;
    }

    int port() const { return m_port; }
    bool running() const { return m_pid > 0; }

    void send(const std::string& json)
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

    void signal(int sig)
    {
        if (m_pid > 0)
            ::kill(m_pid, sig);
    }

    // SIGKILL to its group (and SIGCONT, so a frozen process dies too), then reaps it and its
    // reader.
    void kill()
    {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            ::kill(-m_pid, SIGCONT);
        }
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

    // Looks at the lines from *cursor on for the first one of this type, not taken before,
    // that satisfies pred; marks it taken and copies it into *out. *cursor moves past every
    // line looked at, so a poller does not parse the same lines again.
    bool take(const std::string& type, const Pred& pred, std::string* out, size_t* cursor)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return takeLocked(type, pred, out, cursor);
    }

    // Blocks the calling thread (no event loop) until take() succeeds, timeoutMs passes or the
    // child has ended with no such line.
    bool waitFor(const std::string& type, const Pred& pred, int timeoutMs, std::string* out = nullptr)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::unique_lock<std::mutex> lock(m_mutex);
        size_t cursor = 0;
        for (;;) {
            if (takeLocked(type, pred, out, &cursor))
                return true;
            if (m_outputEnded && cursor == m_lines.size())
                return false;
            if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout && cursor == m_lines.size())
                return false;
        }
    }

    // Lines of this type (and event name, when given) so far, taken or not.
    int count(const std::string& type, const std::string& event = std::string()) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto& line : m_lines)
            n += line.type == type && (event.empty() || line.event == event);
        return n;
    }

    // Copies of the lines of this type (empty: of every type) so far, in order.
    std::vector<Line> lines(const std::string& type) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Line> out;
        for (const auto& line : m_lines)
            if (type.empty() || line.type == type)
                out.push_back(line);
        return out;
    }

private:
    static bool perrorFalse(const char* what)
    {
        std::perror(what);
        return false;
    }

    static std::string nodeProgram() { return access("/usr/bin/node", X_OK) == 0 ? "/usr/bin/node" : "node"; }

    static void classify(Line& line)
    {
        rapidjson::Document d;
        d.Parse(line.text.c_str());
        if (d.HasParseError() || !d.IsObject())
            return;
        if (d.HasMember("type") && d["type"].IsString())
            line.type = d["type"].GetString();
        if (d.HasMember("event") && d["event"].IsString())
            line.event = d["event"].GetString();
    }

    bool takeLocked(const std::string& type, const Pred& pred, std::string* out, size_t* cursor)
    {
        for (; *cursor < m_lines.size(); ++*cursor) {
            Line& line = m_lines[*cursor];
            if (line.taken || line.type != type)
                continue;
            rapidjson::Document d;
            d.Parse(line.text.c_str());
            if (d.HasParseError() || !pred(d))
                continue;
            line.taken = true;
            if (out)
                *out = line.text;
            ++*cursor;
            return true;
        }
        return false;
    }

    void readLoop(int fd)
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
            size_t start = 0;
            size_t nl;
            while ((nl = pending.find('\n', start)) != std::string::npos) {
                Line line;
                line.text.assign(pending, start, nl - start);
                start = nl + 1;
                classify(line);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lines.push_back(std::move(line));
                m_cv.notify_all();
            }
            pending.erase(0, start);
        }
        close(fd);
        // Nothing more can come: waits end now instead of at their bound.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outputEnded = true;
        m_cv.notify_all();
    }

    pid_t m_pid = -1;
    int m_port = 0;
    int m_stdin = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_outputEnded = false;  // the child closed its output (it ended)
    std::vector<Line> m_lines;
};

}  // namespace tstest
