// Posting whiteboard operations against curl posting the same bodies. 2,000 recorded pen-chunk
// bodies (seeded strokes cut into 100 ms chunks, as the client builds them) are written before
// the clock. Side A, the child program: one TsSendTimer given all of them, exiting when idle.
// Side B: one curl process whose -K file holds a --next per body with the same header and
// --data-binary, posted one after another on a kept-alive connection. The endpoint
// (tools/operation-endpoint, quiet) digests what arrives; after every run the bench checks
// count and digest against the file: same bytes, same order. Rounds alternate the sides;
// prints medians of wall and CPU and the ratios A/B.
//   whiteboard_sender [--bodies 2000] [--rounds 5] [--seed 28]
#include "BenchSupport.h"
#include "NodeProcess.h"
#include "TsSendTimer.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Pen chunks of strokes on an 800 x 1131 page: 3 to 12 points each, seqid running per stroke.
std::vector<std::string> MakeBodies(int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> step(-6, 6), pointsPerChunk(3, 12), chunksPerStroke(3, 30);
    std::vector<std::string> bodies;
    int id = 0;
    int time = 1000;
    while (static_cast<int>(bodies.size()) < count) {
        ++id;
        int x = 100 + static_cast<int>(rng() % 600), y = 100 + static_cast<int>(rng() % 900);
        int seqid = 0;
        const int chunks = chunksPerStroke(rng);
        for (int c = 0; c < chunks && static_cast<int>(bodies.size()) < count; ++c) {
            QJsonArray pos;
            const int n = pointsPerChunk(rng);
            for (int i = 0; i < n; ++i) {
                x = std::clamp(x + step(rng), 0, 799);
                y = std::clamp(y + step(rng), 0, 1130);
                pos.append(x);
                pos.append(y);
            }
            time += 100;
            const QJsonObject operation{
                {"cmd", "draw"},
                {"name", "board"},
                {"page", "board:1700000000123:1"},
                {"width", 800},
                {"height", 1131},
                {"id", id},
                {"time", time},
                {"color", "#ff0000"},
                {"weight", 5},
                {"type", "pen"},
                {"data", QJsonObject{{"seqid", seqid}, {"count", n}, {"pos", pos}}},
            };
            seqid += n;
            const QString compact = QString::fromUtf8(QJsonDocument(operation).toJson(QJsonDocument::Compact));
            bodies.push_back(TsSendTimer::BuildBody(501, compact).toStdString());
        }
    }
    return bodies;
}

// A value for a curl config file: quoted, with backslash and quote escaped.
std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

using tsbench::Median;

}  // namespace

int main(int argc, char** argv)
{
    const int count = tsbench::Option(argc, argv, "--bodies", 2000);
    const int rounds = tsbench::Option(argc, argv, "--rounds", 5);
    const unsigned seed = static_cast<unsigned>(tsbench::Option(argc, argv, "--seed", 28));

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    tstest::NodeProcess endpoint;
    if (!endpoint.start(TS_SOURCE_DIR "/tools/operation-endpoint/server.js", {"--quiet"}, 15000))
        return 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/operation";

    const std::vector<std::string> bodies = MakeBodies(count, seed);
    const std::string bodiesPath = dir.filePath(QStringLiteral("bodies.txt")).toStdString();
    const std::string configPath = dir.filePath(QStringLiteral("curl.conf")).toStdString();
    size_t bytes = 0;
    {
        std::ofstream out(bodiesPath, std::ios::binary);
        std::ofstream conf(configPath, std::ios::binary);
        for (size_t i = 0; i < bodies.size(); ++i) {
            out << bodies[i] << '\n';
            bytes += bodies[i].size();
            if (i > 0)
                conf << "next\n";
            conf << "url = " << Quoted(url) << "\n"
                 << "silent\noutput = \"/dev/null\"\n"
                 << "header = \"User-Agent: DaRerIredaz\"\n"
                 << "header = \"Content-Type: application/x-www-form-urlencoded\"\n"
                 << "data-binary = " << Quoted(bodies[i]) << "\n";
        }
    }
    const std::string expected =
        QCryptographicHash::hash(QByteArray::fromStdString(tsbench::ReadFile(bodiesPath)), QCryptographicHash::Sha256)
            .toHex()
            .toStdString();

    const std::vector<std::string> childArgv = {TS_SENDER_CHILD, bodiesPath, url};
    const std::vector<std::string> curlArgv = {"curl", "-K", configPath};
    const std::string logA = dir.filePath(QStringLiteral("a.log")).toStdString();
    const std::string logB = dir.filePath(QStringLiteral("b.log")).toStdString();

    struct Side {
        const char* name;
        std::vector<double> wall, cpu;
    } a{"client", {}, {}}, b{"curl", {}, {}};
    bool failed = false;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool clientTurn = (round + turn) % 2 == 0;
            Side& side = clientTurn ? a : b;
            const tsbench::Measure m = tsbench::RunChild(clientTurn ? childArgv : curlArgv, clientTurn ? logA : logB);
            endpoint.send("{\"cmd\":\"digest\"}");
            std::string digest;
            const bool got =
                endpoint.waitFor("digest", [](const rapidjson::Document&) { return true; }, 15000, &digest);
            rapidjson::Document doc;
            doc.Parse(digest.c_str());
            const bool same = got && doc.IsObject() && doc["count"].GetInt() == count &&
                              expected == doc["sha256"].GetString();
            side.wall.push_back(m.wall);
            side.cpu.push_back(m.cpu);
            failed |= !m.ok || !same;
            std::printf("round %d %-7s wall %.3f s  cpu %.3f s  %s%s\n", round + 1, side.name, m.wall, m.cpu,
                        same ? "bodies and order match" : "BODIES DIFFER", m.ok ? "" : "  FAILED");
        }
    }
    std::printf("\n%d pen-chunk bodies, %zu bytes, %d rounds\n", count, bytes, rounds);
    std::printf("%-7s %10s %10s\n", "median", "wall s", "cpu s");
    for (const Side* s : {&a, &b})
        std::printf("%-7s %10.3f %10.3f\n", s->name, Median(s->wall), Median(s->cpu));
    std::printf("%-7s %10.2f %10.2f   (target: wall at most 1.2)\n", "ratio",
                Median(a.wall) / std::max(1e-9, Median(b.wall)), Median(a.cpu) / std::max(1e-9, Median(b.cpu)));
    if (failed) {
        dir.setAutoRemove(false);
        std::printf("some runs FAILED (logs in %s)\n", dir.path().toLocal8Bit().constData());
    }
    return failed ? 1 : 0;
}
