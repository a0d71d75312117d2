#pragma once
// The scripted classroom server (tools/classroom-server/server.js) as a child process of a
// test: started on 127.0.0.1 on a free port, driven by JSON command lines on its stdin and
// observed through the JSON lines it prints. Killed and reaped by the destructor.
// Waiting runs the Qt event loop, since the chat manager applies answers on the GUI thread.
#include "NodeProcess.h"

#include <rapidjson/document.h>

#include <functional>
#include <string>
#include <vector>

namespace classroomtest {

class ClassroomServer : public tstest::NodeProcess {
public:
    // Starts the server with the given data file (empty: the shipped data.json), on a free
    // port (0) or the given one, holding the answers to the events in holdFromStart until
    // release.
    bool start(const std::string& dataFile = std::string(), int port = 0,
               const std::vector<std::string>& holdFromStart = {});
    // The tests read the passwords the client sent from the request lines; the run command's
    // server masks them. Read by start().
    bool logPasswords = true;

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

    // Runs the Qt event loop until a line of this type satisfying pred (and not taken before)
    // arrives; copies it into *out. False at the timeout.
    bool waitFor(const std::string& type, const Pred& pred, int timeoutMs, rapidjson::Document* out = nullptr);
    // Waits for the request event name; fills *out with the line.
    bool waitForEvent(const std::string& event, int timeoutMs, rapidjson::Document* out = nullptr);
    // Holds every answer to the request event until release(event), which sends them in order;
    // each returns once the server has taken the command.
    bool hold(const std::string& event);
    bool release(const std::string& event);
    // The latest request line of that event name; false when there is none.
    bool lastEvent(const std::string& event, rapidjson::Document* out);
    // Event names of the requests received so far, in order.
    std::vector<std::string> events();
};

}  // namespace classroomtest
