#include "ClassroomServer.h"

#include "TestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace classroomtest {

namespace {

void Classify(const std::string& text, std::string& type, std::string& event)
{
    rapidjson::Document d;
    d.Parse(text.c_str());
    if (d.HasParseError() || !d.IsObject())
        return;
    if (d.HasMember("type") && d["type"].IsString())
        type = d["type"].GetString();
    if (d.HasMember("event") && d["event"].IsString())
        event = d["event"].GetString();
}

}  // namespace

ClassroomServer::~ClassroomServer()
{
    kill();
}

bool ClassroomServer::start(const std::string& dataFile)
{
    kill();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return false;
    }
    const std::string script = tstest::SourcePath("tools/classroom-server/server.js").toStdString();
    std::vector<std::string> args = {"node", script, "--port", "0", "--control"};
    if (!dataFile.empty()) {
        args.push_back("--data");
        args.push_back(dataFile);
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start node: %s\n", strerror(rc));
        close(in[1]);
        close(out[0]);
        m_pid = -1;
        return false;
    }
    m_stdin = in[1];
    m_reader = std::thread([this, fd = out[0]] { readLoop(fd); });
    rapidjson::Document listening;
    if (!waitFor("listening", [](const rapidjson::Document&) { return true; }, 15000, &listening)) {
        std::fprintf(stderr, "the classroom server did not start (is tools/node_modules installed?)\n");
        kill();
        return false;
    }
    m_port = listening["port"].GetInt();
    return true;
}

void ClassroomServer::readLoop(int fd)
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
            Classify(line.text, line.type, line.event);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(std::move(line));
        }
    }
    close(fd);
}

void ClassroomServer::send(const std::string& json)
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

bool ClassroomServer::waitFor(const std::string& type, const Pred& pred, int timeoutMs, rapidjson::Document* out)
{
    size_t checked = 0;
    return tstest::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (; checked < m_lines.size(); ++checked) {
                Line& line = m_lines[checked];
                if (line.taken || line.type != type)
                    continue;
                rapidjson::Document d;
                d.Parse(line.text.c_str());
                if (d.HasParseError() || !pred(d))
                    continue;
                line.taken = true;
                if (out)
                    out->Parse(line.text.c_str());
                return true;
            }
            return false;
        },
        timeoutMs);
}

bool ClassroomServer::waitForEvent(const std::string& event, int timeoutMs, rapidjson::Document* out)
{
    return waitFor(
        "event",
        [&](const rapidjson::Document& d) { return d.HasMember("event") && event == d["event"].GetString(); },
        timeoutMs, out);
}

bool ClassroomServer::lastEvent(const std::string& event, rapidjson::Document* out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_lines.rbegin(); it != m_lines.rend(); ++it) {
        if (it->type == "event" && it->event == event) {
            out->Parse(it->text.c_str());
            return !out->HasParseError();
        }
    }
    return false;
}

int ClassroomServer::count(const std::string& type, const std::string& event)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& line : m_lines)
        n += line.type == type && (event.empty() || line.event == event);
    return n;
}

std::vector<std::string> ClassroomServer::events()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    for (const auto& line : m_lines)
        if (line.type == "event")
            names.push_back(line.event);
    return names;
}

void ClassroomServer::kill()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGKILL);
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
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

}  // namespace classroomtest
