#pragma once
// tools/operation-endpoint/server.js as a test peer on loopback: scripts its next answers and
// reads back what it received, in arrival order.
#include "NodeProcess.h"
#include "TestSupport.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <rapidjson/document.h>

#include <string>
#include <vector>

namespace wbtest {

struct EndpointRequest {
    int seq = 0;
    QString method;
    QString body;
    QString userAgent;
    QString contentType;
    bool isJson = false;
    qlonglong liveId = -1;  // "live_id" of the parsed body, -1 when missing
    double arrival = 0;
    double end = 0;
    int peer = 0;  // the client's port: one per connection
    QString answer;  // the kind of answer it got
};

class OperationEndpoint {
public:
    bool Start()
    {
        return m_node.start(tstest::SourcePath(QStringLiteral("tools/operation-endpoint/server.js")).toStdString(),
                            {}, tstest::kProcessWaitMs);
    }
    QString Url() const { return QStringLiteral("http://127.0.0.1:%1/operation").arg(m_node.port()); }
    // kind: "text", "empty", "204", another status code ("500", "502", ...), "reset", "hold",
    // "chunked", "close", "drop", "raw", "raw-close" or "stale" (see server.js). Back once the endpoint has it, so a request made
    // afterwards gets it. False too when the endpoint refused the command: the default would
    // answer instead.
    bool Answer(const std::string& kind, const std::string& text = std::string())
    {
        std::string cmd = "{\"cmd\":\"answer\",\"kind\":\"" + kind + "\"";
        if (!text.empty())
            cmd += ",\"text\":\"" + Escaped(text) + "\"";
        m_node.send(cmd + "}");
        return Sync(tstest::kProcessWaitMs) && m_node.count("error") == 0;
    }
    // The answer once the scripted ones are used up (200 "ok" at first).
    bool Default(const std::string& kind)
    {
        m_node.send("{\"cmd\":\"default\",\"kind\":\"" + kind + "\"}");
        return Sync(tstest::kProcessWaitMs) && m_node.count("error") == 0;
    }
    void Release() { m_node.send("{\"cmd\":\"release\"}"); }
    // Returns once every request line the endpoint wrote so far has been read.
    bool Sync(int timeoutMs)
    {
        const int n = ++m_syncs;
        m_node.send("{\"cmd\":\"sync\",\"n\":" + std::to_string(n) + "}");
        return m_node.waitFor(
            "synced", [n](const rapidjson::Document& d) { return d["n"].GetInt() == n; }, timeoutMs);
    }
    int Count(const std::string& type) const { return m_node.count(type); }
    std::vector<EndpointRequest> Requests() const;
    // Times each answer was given, by request seq.
    std::vector<double> AnsweredAt() const;
    tstest::NodeProcess& Node() { return m_node; }

private:
    static std::string Escaped(const std::string& text)
    {
        std::string out;
        for (char c : text) {
            if (c == '\r')
                out += "\\r";
            else if (c == '\n')
                out += "\\n";
            else if (c == '"' || c == '\\')
                out += std::string("\\") + c;
            else if (static_cast<unsigned char>(c) < 0x20)
                out += "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
            else
                out += c;
        }
        return out;
    }

    tstest::NodeProcess m_node;
    int m_syncs = 0;
};

inline std::vector<EndpointRequest> OperationEndpoint::Requests() const
{
    std::vector<EndpointRequest> out;
    for (const auto& line : m_node.lines("request")) {
        rapidjson::Document doc;
        doc.Parse(line.text.c_str());
        EndpointRequest r;
        r.seq = doc["seq"].GetInt();
        r.method = QString::fromUtf8(doc["method"].GetString());
        r.body = QString::fromUtf8(doc["body"].GetString(), static_cast<int>(doc["body"].GetStringLength()));
        for (const auto& pair : doc["headers"].GetArray()) {
            const QString name = QString::fromUtf8(pair[0].GetString()).toLower();
            if (name == QLatin1String("user-agent"))
                r.userAgent = QString::fromUtf8(pair[1].GetString());
            else if (name == QLatin1String("content-type"))
                r.contentType = QString::fromUtf8(pair[1].GetString());
        }
        r.isJson = doc["json"].IsObject();
        if (r.isJson && doc["json"].HasMember("live_id") && doc["json"]["live_id"].IsInt64())
            r.liveId = doc["json"]["live_id"].GetInt64();
        r.arrival = doc["arrival"].GetDouble();
        r.end = doc["end"].GetDouble();
        if (doc.HasMember("answer") && doc["answer"].IsString())
            r.answer = QString::fromUtf8(doc["answer"].GetString());
        if (doc.HasMember("peer") && doc["peer"].IsInt())
            r.peer = doc["peer"].GetInt();
        out.push_back(r);
    }
    return out;
}

inline std::vector<double> OperationEndpoint::AnsweredAt() const
{
    std::vector<double> at;
    for (const auto& line : m_node.lines("answered")) {
        rapidjson::Document doc;
        doc.Parse(line.text.c_str());
        const size_t seq = static_cast<size_t>(doc["seq"].GetInt());
        if (at.size() < seq)
            at.resize(seq, -1);
        at[seq - 1] = doc["at"].GetDouble();
    }
    return at;
}

}  // namespace wbtest
