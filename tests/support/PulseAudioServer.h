#pragma once
// A private PulseAudio daemon for one test: its own HOME and XDG_RUNTIME_DIR under a temporary
// folder, no autospawn, no idle exit, modules given with -L. The destructor kills and reaps it
// and removes the folder.
#include "TestSupport.h"

#include <string>
#include <vector>

namespace tstest {

class PulseAudioServer {
public:
    // `modules`: one -L argument each, e.g. "module-null-sink sink_name=out rate=48000".
    // The native protocol on the private socket (anonymous auth) is always loaded first.
    explicit PulseAudioServer(const std::vector<std::string>& modules);
    ~PulseAudioServer();
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    bool ok() const { return m_pid > 0 && m_ready; }
    int pid() const { return m_pid; }
    const std::string& server() const { return m_server; }  // "unix:/…/native"
    const std::string& folder() const { return m_folder; }  // for FIFOs and sound files

    // Sets PULSE_SERVER (and PULSE_RUNTIME_PATH) so libpulse clients of this process reach this
    // daemon; the destructor restores the previous values.
    void ApplyToEnvironment();
    // Environment entries for a child process (pacat, pactl): "KEY=value".
    std::vector<std::string> ChildEnvironment() const;
    // Runs pactl/pacat style tools against this server; returns the exit code (-1 on failure to
    // start). Output goes to `output` when given.
    int RunTool(const std::vector<std::string>& args, std::string* output = nullptr, int timeoutMs = kProcessWaitMs) const;

    // SIGKILL and reap now, for tests of a server that dies under a client.
    void Kill();

private:
    int m_pid = -1;
    bool m_ready = false;
    std::string m_folder;
    std::string m_server;
    bool m_envApplied = false;
    bool m_hadServer = false;
    std::string m_previousServer;
};

}  // namespace tstest
