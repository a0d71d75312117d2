/*
 * Runs the scripted server through the inherited process handling: options become command-line
 * flags, and statistics come back as a numbered JSON answer.
 */
#include "SioTestServer.h"

namespace siotest {

bool SioTestServer::start(const ServerOptions& o)
{
    return NodeProcess::start(std::string(TS_SOURCE_DIR) + "/tools/sio-test-server/server.js",
                              {"--port", std::to_string(o.port), "--pingInterval", std::to_string(o.pingInterval),
                               "--pingTimeout", std::to_string(o.pingTimeout), "--connectTimeout",
                               std::to_string(o.connectTimeout), "--maxPayload", std::to_string(o.maxPayload)},
                              kWaitMs);
}

bool SioTestServer::stats(rapidjson::Document& out, int timeoutMs)
{
    // The predicate accepts only the answer carrying this number. If call 1 times out and its
    // answer arrives during call 2, it is passed over.
    const int seq = ++m_seq;
    send("{\"cmd\":\"stats\",\"seq\":" + std::to_string(seq) + "}");
    std::string text;
    if (!waitFor("stats", [seq](const rapidjson::Document& d) { return d["seq"].GetInt() == seq; }, timeoutMs,
                 &text))
        return false;
    out.Parse(text.c_str());
    return !out.HasParseError();
}

}  // namespace siotest
