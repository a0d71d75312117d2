// A burst of comments pushed by the scripted classroom server through a real chat manager:
// once into the discussion panel, once into what one would write instead (a QPlainTextEdit
// capped at 121 blocks, one append and one log line per comment), each side alone on the GUI
// thread. Prints per side the longest GUI stall, the time until the last comment is shown, the
// log lines written and the resident memory after the first and the last burst.
//
// Usage: bench_discussion [--comments N] [--bursts B]   (under scripts/with-xvfb.sh)
#include "BenchSupport.h"
#include "ClassroomPeer.h"
#include "StallProbe.h"
#include "TSChatManger.h"
#include "TSDisscussWidget.h"
#include "TSEducationEventManger.h"
#include "TsResources.h"
#include "TsSingleton.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

bool Wait(const std::function<bool()>& done, int timeoutMs) { return tsbench::PumpEventsUntil(done, timeoutMs); }

double RssMiB() { return tsbench::RssKiB() / 1024.0; }

int CountLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return int(file.readAll().count('\n'));
}

struct Side {
    const char* name;
    double longestStallMs = 0;
    double p99Ms = 0;
    double lastShownMs = 0;  // of the last burst
    double worstLastShownMs = 0;
    int logLines = 0;        // of one burst
    double rssFirst = 0, rssLast = 0;
};

// The straightforward panel: every comment appended as it comes, one log line each.
class PlainPanel : public QPlainTextEdit {
public:
    explicit PlainPanel(const QString& logPath) : m_log(logPath)
    {
        setReadOnly(true);
        setMaximumBlockCount(TSDisscussWidget::kMaxRows);
        resize(242, 687);
        if (m_log.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
            m_stream.setDevice(&m_log);
            m_stream.setCodec("UTF-8");
        }
    }
    void Add(int role, const QString& name, const QString& comment, qlonglong time)
    {
        const QString line = QStringLiteral("[%1_%2_%3_%4]%5")
                                 .arg(QString::number(TSChatManger::GetInstance()->m_llCourseId),
                                      QDateTime::fromMSecsSinceEpoch(time).toString(QStringLiteral("hh:mm:ss")),
                                      TSDisscussWidget::RoleText(role), name, comment);
        appendPlainText(line);
        m_stream << line << '\n';
        m_stream.flush();
    }

private:
    QFile m_log;
    QTextStream m_stream;
};

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("TSEDU_HOME", home.path().toUtf8());
    // Without a session's runtime folder Qt would leave one of its own in /tmp.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        QDir(home.path()).mkdir(QStringLiteral("run"));
        QFile::setPermissions(home.path() + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                        QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", (home.path() + QStringLiteral("/run")).toUtf8());
    }
    QApplication app(argc, argv);
    TsInitResources();
    const int comments = tsbench::Option(argc, argv, "--comments", 10000);
    const int bursts = tsbench::Option(argc, argv, "--bursts", 10);

    int rc = 0;
    {
        tsbench::ClassroomPeer server;
        if (!server.Start()) {
            std::fprintf(stderr, "classroom server did not start (run scripts/deps.sh)\n");
            return 1;
        }
        TSChatManger::ConnectionOptions options;
        options.url = "ws://127.0.0.1:" + std::to_string(server.Port());
        TSChatManger::SetConnectionOptionsForTest(options);
        TSChatManger* chat = TSChatManger::GetInstance();
        TSEducationEventManger* bus = TSEducationEventManger::GetInstance();
        int joined = 0;
        QObject::connect(bus, &TSEducationEventManger::SignalJoinCourse, [&joined] { ++joined; });
        chat->Login(QStringLiteral("demo"), QStringLiteral("demo123"));
        if (!Wait([&] { return chat->m_bLogin; }, 10000)) {
            std::fprintf(stderr, "login failed\n");
            return 1;
        }
        chat->JoinCourse(501);
        if (!Wait([&] { return joined > 0; }, 10000)) {
            std::fprintf(stderr, "join failed\n");
            return 1;
        }

        int received = 0;
        QObject::connect(bus, &TSEducationEventManger::SignalNewComment, [&received] { ++received; });
        const QJsonObject comment{{"role", 11}, {"createTime", 1672621501000LL}, {"nickname", "学生$i"},
                                  {"content", "第 $i 条评论：这节课讲得很清楚"}};
        const QJsonObject burst{{"cmd", "burst"}, {"event", "comment"}, {"count", comments},
                                {"args", QJsonArray{comment}}};

        tsbench::StallProbe probe(1);
        probe.Start();
        auto runSide = [&](Side& side, QWidget* panel, const std::function<bool()>& allShown,
                           const std::function<int()>& logLines) {
            panel->show();
            Wait([] { return false; }, 300);
            int linesBefore = logLines();
            for (int b = 0; b < bursts; ++b) {
                received = 0;
                probe.Reset();
                QElapsedTimer timer;
                timer.start();
                server.Send(burst);
                if (!Wait([&] { return received == comments && allShown(); }, 120000)) {
                    std::fprintf(stderr, "%s: burst %d incomplete (%d received)\n", side.name, b, received);
                    rc = 1;
                    return;
                }
                side.lastShownMs = timer.elapsed();
                Wait([] { return false; }, 200);  // the stall after the last comment counts too
                side.longestStallMs = std::max(side.longestStallMs, probe.LongestStallMs());
                side.p99Ms = std::max(side.p99Ms, probe.PercentileMs(0.99));
                side.worstLastShownMs = std::max(side.worstLastShownMs, side.lastShownMs);
                const int lines = logLines();
                side.logLines = lines - linesBefore;
                linesBefore = lines;
                if (b == 0)
                    side.rssFirst = RssMiB();
                side.rssLast = RssMiB();
            }
            panel->hide();
        };

        Side panelSide{"discussion panel"};
        {
            auto panel = std::make_unique<TSDisscussWidget>();
            panel->resize(242, 687);
            const QString log = home.path() + QStringLiteral("/ChatLogger/") +
                                QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
            runSide(panelSide, panel.get(), [&] { return panel->PendingCount() == 0; },
                    [&] { return std::max(0, CountLines(log)); });
        }
        Side plainSide{"capped QPlainTextEdit"};
        if (rc == 0) {
            PlainPanel plain(home.path() + QStringLiteral("/plain.log"));
            QObject::connect(bus, &TSEducationEventManger::SignalNewComment, &plain, &PlainPanel::Add);
            runSide(plainSide, &plain, [] { return true; },
                    [&] { return std::max(0, CountLines(home.path() + QStringLiteral("/plain.log"))); });
        }
        probe.Stop();

        std::printf("bench_discussion: %d bursts of %d comments from the classroom server\n", bursts, comments);
        std::printf("%-24s %12s %10s %16s %10s %12s %12s\n", "side", "stall max ms", "p99 ms", "last shown ms",
                    "log lines", "RSS 1st MiB", "RSS last MiB");
        for (const Side* s : {&panelSide, &plainSide})
            std::printf("%-24s %12.1f %10.1f %16.0f %10d %12.1f %12.1f\n", s->name, s->longestStallMs, s->p99Ms,
                        s->worstLastShownMs, s->logLines, s->rssFirst, s->rssLast);
        std::printf("stall ratio (panel / plain): %.2f   targets: stall <= 50 ms, ratio <= 1.0, %d log lines, "
                    "RSS growth <= 5 MiB\n",
                    plainSide.longestStallMs > 0 ? panelSide.longestStallMs / plainSide.longestStallMs : 0.0, comments);
        std::printf("panel RSS growth over %d bursts: %.1f MiB\n", bursts, panelSide.rssLast - panelSide.rssFirst);
    }
    tssingleton::DestroyAll();
    return rc;
}
