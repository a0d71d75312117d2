// The whiteboard drawing while its operation endpoint is away, then back at the same address.
// A TsWhiteBoard with one blank board (its "create" and "switch" go first) is given pen strokes
// as the document view raises them (a chunk every 100 ms, 3 to 30 chunks a stroke). Two cases:
//   refused: nothing listens on the address for --away seconds while strokes are drawn;
//   hung:    a listener that takes connections and never answers while --strokes strokes are
//            drawn; then it closes.
// Then tools/operation-endpoint starts on the same address, and the program waits until the
// sender is idle. Prints strokes drawn and received, chunks sent and received, order,
// duplicates, and the notices the teacher was given (through the message-box seam, with the
// time since the endpoint went away). Prints figures; not run by CI.
//   whiteboard_sender_outage refused|hung [--away 20] [--strokes 50] [--seed 28]
#include "BenchSupport.h"
#include "NodeProcess.h"
#include "TsMessageBox.h"
#include "TsSendTimer.h"
#include "TsWhiteBoard.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

void RunFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

int FreePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Takes connections in the kernel's queue and never reads or answers them.
int HungListener(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Stroke {
    int id;
    int chunks;
};

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const bool hung = argc > 1 && std::strcmp(argv[1], "hung") == 0;
    const int awayS = tsbench::Option(argc, argv, "--away", 20);
    const int strokeCount = tsbench::Option(argc, argv, "--strokes", 50);
    std::mt19937 rng(static_cast<unsigned>(tsbench::Option(argc, argv, "--seed", 28)));

    QElapsedTimer clock;
    clock.start();
    std::vector<std::pair<qint64, QString>> notices;
    TsMessageBox::SetTestHook([&](QWidget*, const QString&, const QString& text) {
        notices.emplace_back(clock.elapsed(), text);
    });

    const int port = FreePort();
    const QString url = QStringLiteral("http://127.0.0.1:%1/operation").arg(port);
    const int hungFd = hung ? HungListener(port) : -1;
    if (hung && hungFd < 0) {
        std::fprintf(stderr, "cannot listen on %d\n", port);
        return 1;
    }

    TsWhiteBoard board(nullptr);
    board.SetLiveId(501);
    board.SetPostUrl(url);
    board.OnTabOpened(nullptr, QStringLiteral("白板[1]_%1").arg(1700000000123LL));

    // Pen chunks as the view raises them: the stroke id and its first point's sequence number
    // name each chunk.
    std::uniform_int_distribution<int> pointsPerChunk(3, 12), chunksPerStroke(3, 30), step(-6, 6);
    std::vector<std::pair<int, int>> sentChunks;
    std::vector<Stroke> strokes;
    int id = 0;
    auto drawStroke = [&] {
        ++id;
        const int chunks = chunksPerStroke(rng);
        int x = 100 + static_cast<int>(rng() % 600), y = 100 + static_cast<int>(rng() % 900), seqid = 0;
        for (int c = 0; c < chunks; ++c) {
            QJsonArray pos;
            const int n = pointsPerChunk(rng);
            for (int i = 0; i < n; ++i) {
                x += step(rng);
                y += step(rng);
                pos.append(x);
                pos.append(y);
            }
            QJsonObject op{{"cmd", "draw"},   {"name", "白板[1]_1700000000123"},
                           {"page", "白板[1]_1700000000123:1700000000123:1"},
                           {"width", 704},    {"height", 470},
                           {"id", id},        {"time", static_cast<int>(clock.elapsed())},
                           {"color", "#ff0000"}, {"weight", 5},
                           {"type", "pen"},   {"data", QJsonObject{{"seqid", seqid}, {"count", n}, {"pos", pos}}}};
            board.SendOperation(op);
            sentChunks.emplace_back(id, seqid);
            seqid += n;
            RunFor(100);
        }
        strokes.push_back({id, chunks});
    };

    const qint64 awayAt = clock.elapsed();
    if (hung) {
        while (static_cast<int>(strokes.size()) < strokeCount)
            drawStroke();
        ::close(hungFd);
    } else {
        while (clock.elapsed() - awayAt < awayS * 1000LL)
            drawStroke();
    }
    const qint64 backAt = clock.elapsed();

    tstest::NodeProcess endpoint;
    if (!endpoint.start(TS_SOURCE_DIR "/tools/operation-endpoint/server.js", {"--port", std::to_string(port)},
                        15000)) {
        std::fprintf(stderr, "endpoint did not start on %d\n", port);
        return 1;
    }
    QElapsedTimer drain;
    drain.start();
    while ((board.SendTimer().IsBusy() || board.SendTimer().QueuedCount() > 0) && drain.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const qint64 idleAt = clock.elapsed();
    endpoint.send("{\"cmd\":\"sync\",\"n\":1}");
    endpoint.waitFor("synced", [](const rapidjson::Document&) { return true; }, 15000);

    // What arrived, in order.
    std::vector<std::pair<int, int>> got;
    std::vector<std::string> others;
    for (const auto& line : endpoint.lines("request")) {
        rapidjson::Document doc;
        doc.Parse(line.text.c_str());
        const QJsonObject body = QJsonDocument::fromJson(QByteArray(doc["body"].GetString())).object();
        const QJsonObject op = body["operation"].toObject();
        if (op["cmd"].toString() == QLatin1String("draw"))
            got.emplace_back(op["id"].toInt(), op["data"].toObject()["seqid"].toInt());
        else
            others.push_back(op["cmd"].toString().toStdString());
    }
    std::map<std::pair<int, int>, int> seen;
    int duplicates = 0;
    std::vector<std::pair<int, int>> firstArrivals;
    for (const auto& key : got)
        if (seen[key]++ > 0)
            ++duplicates;
        else
            firstArrivals.push_back(key);
    int strokesWhole = 0;
    std::set<int> partial;
    for (const Stroke& s : strokes) {
        int have = 0;
        for (const auto& key : sentChunks)
            have += key.first == s.id && seen.count(key) ? 1 : 0;
        strokesWhole += have == s.chunks ? 1 : 0;
    }
    std::printf("case %s: endpoint away %.1f s (%s), back at the same address, sender idle %.1f s later\n",
                hung ? "hung" : "refused", (backAt - awayAt) / 1000.0,
                hung ? "accepting, never answering" : "refusing connections", (idleAt - backAt) / 1000.0);
    std::printf("strokes drawn %zu, received whole %d\n", strokes.size(), strokesWhole);
    std::printf("pen chunks sent %zu, received %zu (distinct %zu), duplicates %d, in drawing order: %s\n",
                sentChunks.size(), got.size(), seen.size(), duplicates, firstArrivals == sentChunks ? "yes" : "NO");
    std::printf("other operations received in order:");
    for (const std::string& cmd : others)
        std::printf(" %s", cmd.c_str());
    std::printf("\nnotices to the teacher: %zu\n", notices.size());
    for (const auto& n : notices)
        std::printf("  at %.1f s after the endpoint went away: %s\n", (n.first - awayAt) / 1000.0,
                    n.second.toUtf8().constData());
    TsMessageBox::SetTestHook(nullptr);
    return 0;
}
