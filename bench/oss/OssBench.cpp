// The object-storage client against one curl process sending the same signed requests.
// 200 PNG pages of noise (about 300 KiB each) and 1,000 objects already under the folder; five
// rounds, sides alternating: the client program lists the folder and puts the pages through one
// controller; curl (-K with "next") sends the same GET and PUTs with headers signed by the
// server's "sign" command before the clock starts. The server verifies every request and the
// stored bytes are compared with the pages. Prints medians of wall, user+sys CPU, peak RSS and
// the ratios client/curl.
//   oss_bench [--pages 200] [--rounds 5]
#include "BenchSupport.h"
#include "NodeProcess.h"
#include "oss_api.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Times two child processes doing the same signed uploads, in rounds, and checks on the server
// side that each did all the work. Setup runs once: ffmpeg makes the pages, their digests go into
// a map by object key, and a Node server is started and seeded. Sign then gets a signature for
// each curl request, and these go into one config file that every round reuses. In the timed part,
// Stat is read before and after each child, and the differences, together with the server's new
// "object" lines, decide whether the round counts as good.
const char* kKeyId = "bench-key";
const char* kSecret = "bench-secret";
const char* kToken = "bench-token";
const char* kBucket = "bkt";
const char* kFolder = "upload/bench/_cache_pages_1700000000000";

// The result carries its own double quotes, so callers splice it into a JSON command without
// adding any.
std::string Escape(const std::string& s)
{
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
    return sb.GetString();
}

using tsbench::Median;

std::string Encode(const std::string& s)
{
    // Percent-encoding turns one byte into at most three, and one more holds the terminator: 10
    // bytes need at most 31.
    std::vector<char> out(s.size() * 3 + 1);
    aos_url_encode(out.data(), s.c_str(), 2048);
    return out.data();
}

// The date is part of what gets signed, so both values must go out in the same request.
struct Signed {
    std::string date, authorization;
};

// Replies are matched by id, so each call needs its own. Returns false after 10 seconds without a
// match, leaving *out untouched.
bool Sign(tstest::NodeProcess& server, int id, const char* method, const std::string& resource,
          const std::vector<std::pair<std::string, std::string>>& headers, Signed* out)
{
    std::string h = "[";
    // Builds an array of pairs in the given order: a=b and c=d become [["a","b"],["c","d"]].
    for (size_t i = 0; i < headers.size(); ++i)
        h += (i ? "," : "") + std::string("[") + Escape(headers[i].first) + "," + Escape(headers[i].second) + "]";
    h += "]";
    server.send("{\"cmd\":\"sign\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                "\",\"resource\":" + Escape(resource) + ",\"headers\":" + h + "}");
    std::string line;
    // HasMember comes first because RapidJSON asserts when operator[] is given a name the object
    // lacks.
    if (!server.waitFor("sign", [id](const rapidjson::Document& d) { return d.HasMember("id") && d["id"].GetInt() == id; },
                        10000, &line))
        return false;
    rapidjson::Document d;
    d.Parse(line.c_str());
    out->date = d["date"].GetString();
    out->authorization = d["authorization"].GetString();
    return true;
}

// Returns -1 when no answer comes within 10 seconds. Callers use only the difference between two
// readings, since the server keeps running across rounds.
int Stat(tstest::NodeProcess& server, const char* field)
{
    server.send(R"({"cmd":"stats"})");
    std::string line;
    if (!server.waitFor("stats", [](const rapidjson::Document&) { return true; }, 10000, &line))
        return -1;
    rapidjson::Document d;
    d.Parse(line.c_str());
    return d[field].GetInt();
}

}  // namespace

int main(int argc, char** argv)
{
    const int pages = tsbench::Option(argc, argv, "--pages", 200);
    const int rounds = tsbench::Option(argc, argv, "--rounds", 5);
    // Holds the pages and the curl config, and deletes them when main returns, so it must outlive
    // every child run.
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();

    // Noise barely compresses: each 460x460 RGB page stays near 300 KiB.
    std::fprintf(stderr, "making %d pages...\n", pages);
    if (!tsbench::RunFfmpeg({"-f", "lavfi", "-i",
                             "nullsrc=s=460x460:r=1,format=rgb24,geq=r='random(1)*255':g='random(2)*255':b='random(3)*255'",
                             "-frames:v", std::to_string(pages), "-pix_fmt", "rgb24", root + "/page-%03d.png"}))
        return 1;
    std::vector<std::string> files;
    std::map<std::string, std::string> sha;  // key -> sha256
    qint64 totalBytes = 0;
    for (int i = 1; i <= pages; ++i) {
        char name[32];
        // Has to give the same names as ffmpeg's page-%03d.png pattern, which counts from 1: the
        // seventh page is page-007.png.
        std::snprintf(name, sizeof name, "page-%03d.png", i);
        files.push_back(root + "/" + name);
        QFile f(QString::fromStdString(files.back()));
        f.open(QIODevice::ReadOnly);
        const QByteArray bytes = f.readAll();
        totalBytes += bytes.size();
        // Keyed by the full object key, because that is how the server's "object" lines name an
        // upload.
        sha[std::string(kFolder) + "/" + name] = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
    }

    tstest::NodeProcess server;
    // Port 0 lets the system pick a free port, so the URLs below can only be built from
    // server.port() after the start.
    if (!server.start(TS_SOURCE_DIR "/tools/oss-server/server.js",
                      {"--control", "--host", "127.0.0.1", "--port", "0", "--key", kKeyId, "--secret", kSecret,
                       "--token", kToken},
                      15000))
        return 1;
    // The obj- names cannot collide with the page- uploads, and 1,000 of them are enough to fill
    // the max-keys=1000 that curl's listing asks for.
    server.send(std::string(R"({"cmd":"seed","bucket":"bkt","prefix":)") + Escape(std::string(kFolder) + "/obj-") +
                R"(,"count":1000})");
    server.waitFor("seeded", [](const rapidjson::Document&) { return true; }, 10000);
    // curl's URLs carry the bucket in the host name, while the client gets the bare endpoint and
    // the bucket as a separate argument.
    const std::string host = "bkt.localhost:" + std::to_string(server.port());
    const std::string endpoint = "http://localhost:" + std::to_string(server.port());

    // curl's requests, signed before any clock runs (a signature holds for 15 minutes).
    const std::string config = root + "/curl.cfg";
    {
        // The enclosing block closes the stream, which flushes the config to disk before curl
        // reads it.
        std::ofstream cfg(config);
        int id = 0;
        Signed s;
        const std::string prefix = std::string(kFolder) + "/";
        // The signed resource is only the bucket path; prefix, delimiter, marker and max-keys are
        // not part of it.
        if (!Sign(server, ++id, "GET", "/bkt/", {{"x-oss-security-token", kToken}}, &s))
            return 1;
        cfg << "url = \"http://" << host << "/?prefix=" << Encode(prefix) << "&delimiter=/&marker&max-keys=1000\"\n"
            << "header = \"x-oss-security-token: " << kToken << "\"\nheader = \"Date: " << s.date
            << "\"\nheader = \"Authorization: " << s.authorization << "\"\noutput = \"/dev/null\"\n";
        for (const auto& file : files) {
            // The substring keeps its leading slash, so the key becomes kFolder/page-001.png with
            // no separator added.
            const std::string key = std::string(kFolder) + file.substr(file.rfind('/'));
            // The signature covers the plain key, while the URL below carries the encoded one.
            if (!Sign(server, ++id, "PUT", "/bkt/" + key,
                      {{"Content-Type", "image/png"}, {"x-oss-security-token", kToken}}, &s))
                return 1;
            // "next" resets the per-request options, so each block repeats all its headers and
            // none leak in from the block before.
            cfg << "next\nurl = \"http://" << host << "/" << Encode(key) << "\"\nupload-file = \"" << file << "\"\n"
                << "header = \"Content-Type: image/png\"\nheader = \"x-oss-security-token: " << kToken
                << "\"\nheader = \"Date: " << s.date << "\"\nheader = \"Authorization: " << s.authorization
                << "\"\noutput = \"/dev/null\"\n";
        }
    }

    // The order is fixed by the client program, which reads these as argv[1] to argv[6] and takes
    // the rest as page files.
    std::vector<std::string> clientArgv = {TS_BINARY_DIR "/bench/oss/oss_bench_client", endpoint, kKeyId, kSecret,
                                           kToken, kBucket, kFolder};
    clientArgv.insert(clientArgv.end(), files.begin(), files.end());
    const std::vector<std::string> curlArgv = {"curl", "-s", "-S", "--fail", "-K", config};

    struct Side {
        const char* name;
        std::vector<double> wall, cpu, rss;
    } client{"client", {}, {}, {}}, curl{"curl", {}, {}, {}};
    bool allGood = true;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            // In round 0 turn 0 both tests are true, so the client goes first; in round 1 turn 0
            // they differ, so curl does.
            const bool clientTurn = (turn == 0) == (round % 2 == 0);
            Side& side = clientTurn ? client : curl;
            const int verifiedBefore = Stat(server, "verified");
            const int refusedBefore = Stat(server, "refused");
            // The list of lines grows over the whole run, so entries from this index on belong to
            // this child.
            const size_t objectsBefore = server.lines("object").size();
            const tsbench::Measure m = tsbench::RunChild(clientTurn ? clientArgv : curlArgv);
            // The server's side of the check: every request verified, every page's bytes equal.
            const int verified = Stat(server, "verified") - verifiedBefore;
            const int refused = Stat(server, "refused") - refusedBefore;
            const auto objects = server.lines("object");
            int equal = 0;
            for (size_t i = objectsBefore; i < objects.size(); ++i) {
                rapidjson::Document d;
                d.Parse(objects[i].text.c_str());
                // Adds 1 for a matching digest. A key that is none of the pages has no digest to
                // match and adds 0.
                equal += sha[d["key"].GetString()] == d["sha256"].GetString();
            }
            // The extra one is the listing: 200 pages need 201 verified requests.
            const bool good = m.ok && verified == pages + 1 && refused == 0 && equal == pages;
            // A failed round does not stop the run, and its figures still enter the medians.
            allGood = allGood && good;
            std::printf("round %d %-6s wall %.3f s  cpu %.3f s  peak %.1f MiB  verified %d/%d  bytes equal %d/%d%s\n",
                        round + 1, side.name, m.wall, m.cpu, m.peakMiB(), verified, pages + 1, equal, pages,
                        good ? "" : "  FAILED");
            side.wall.push_back(m.wall);
            side.cpu.push_back(m.cpu);
            side.rss.push_back(m.peakMiB());
        }
    }
    std::printf("\n%d pages, %.1f MiB per side and round, 1,000 objects already under the folder, %d rounds\n", pages,
                totalBytes / 1048576.0, rounds);
    std::printf("%-8s %10s %10s %12s\n", "median", "wall s", "cpu s", "peak MiB");
    for (const Side* s : {&client, &curl})
        std::printf("%-8s %10.3f %10.3f %12.1f\n", s->name, Median(s->wall), Median(s->cpu), Median(s->rss));
    // These are ratios of medians, not medians of per-round ratios. Below 1 means the client used
    // less than curl.
    std::printf("%-8s %10.2f %10.2f %12.2f   (target: at most 1.1 for wall and cpu)\n", "ratio",
                Median(client.wall) / Median(curl.wall), Median(client.cpu) / Median(curl.cpu),
                Median(client.rss) / Median(curl.rss));
    if (!allGood)
        std::printf("some rounds FAILED the server's checks\n");
    // The exit code reflects correctness only; missing the printed target does not change it.
    return allGood ? 0 : 1;
}
