/*
 * Runs the scripted classroom server as a Node child process and talks to it in lines of JSON.
 * Commands go out through send, and the server's typed lines come back through waitFor, on which
 * the hold, release and event waits are built. The last two methods only look through lines
 * already received and do not wait.
 */
#include "ClassroomServer.h"

#include "TestSupport.h"

namespace classroomtest {

bool ClassroomServer::start(const std::string& dataFile, int port, const std::vector<std::string>& holdFromStart)
{
    std::vector<std::string> args = {"--port", std::to_string(port), "--control"};
    if (logPasswords)
        args.push_back("--log-passwords");
    // Each event gets its own --hold flag. Passing them at launch puts them ahead of any command
    // that could be sent once the server is running.
    for (const std::string& event : holdFromStart) {
        args.push_back("--hold");
        args.push_back(event);
    }
    if (!dataFile.empty()) {
        args.push_back("--data");
        args.push_back(dataFile);
    }
    return NodeProcess::start(tstest::SourcePath("tools/classroom-server/server.js").toStdString(), args, tstest::kProcessWaitMs);
}

bool ClassroomServer::waitFor(const std::string& type, const Pred& pred, int timeoutMs, rapidjson::Document* out)
{
    // Both variables live outside the lambda so that the position carries over from one poll to
    // the next and the matched text survives for parsing. On a timeout, out is left untouched.
    size_t cursor = 0;
    std::string text;
    if (!tstest::WaitUntil([&] { return take(type, pred, &text, &cursor); }, timeoutMs))
        return false;
    if (out)
        out->Parse(text.c_str());
    return true;
}

bool ClassroomServer::waitForEvent(const std::string& event, int timeoutMs, rapidjson::Document* out)
{
    return waitFor(
        "event",
        [&](const rapidjson::Document& d) { return d.HasMember("event") && event == d["event"].GetString(); },
        timeoutMs, out);
}

bool ClassroomServer::hold(const std::string& event)
{
    send("{\"cmd\":\"hold\",\"event\":\"" + event + "\"}");
    // Waiting for the server's confirmation of this same event means that, on true, the hold has
    // been handled before the test sends its next request.
    return waitFor(
        "holding", [&](const rapidjson::Document& d) { return event == d["event"].GetString(); }, tstest::kProcessWaitMs);
}

bool ClassroomServer::release(const std::string& event)
{
    send("{\"cmd\":\"release\",\"event\":\"" + event + "\"}");
    return waitFor(
        "released", [&](const rapidjson::Document& d) { return event == d["event"].GetString(); }, tstest::kProcessWaitMs);
}

bool ClassroomServer::lastEvent(const std::string& event, rapidjson::Document* out)
{
    const auto requests = lines("event");
    // Searching from the end finds the newest request when an event was sent more than once.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
        if (it->event == event) {
            out->Parse(it->text.c_str());
            return !out->HasParseError();
        }
    }
    return false;
}

std::vector<std::string> ClassroomServer::events()
{
    std::vector<std::string> names;
    for (const auto& line : lines("event"))
        names.push_back(line.event);
    return names;
}

}  // namespace classroomtest
