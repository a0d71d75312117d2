// A course join answered by the scripted classroom server with many online users and many
// questions with replies, through a real chat manager: once into the user list and the
// questions-and-answers panel, once into what one would write instead (a QListWidget of
// "nickname [tag]" lines and a QPlainTextEdit of the questions and replies), each side alone
// on the GUI thread. Prints per side the longest GUI stall, the time from the join until both
// views are complete, and the resident memory it added.
//
// Usage: bench_panels [--users N] [--questions Q] [--replies R] [--runs K]   (under scripts/with-xvfb.sh)
#include "BenchSupport.h"
#include "ClassroomPeer.h"
#include "StallProbe.h"
#include "TSChatManger.h"
#include "TSChatWidget.h"
#include "TSEducationEventManger.h"
#include "TSPAWidget.h"
#include "TSUserListWidget.h"
#include "TsResources.h"
#include "TsSingleton.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

// False means the timeout passed first. A predicate that stays false turns this into a plain pause
// during which events still run.
bool Wait(const std::function<bool()>& done, int timeoutMs) { return tsbench::PumpEventsUntil(done, timeoutMs); }

double RssMiB() { return tsbench::RssKiB() / 1024.0; }

// The classroom's data: one account, one course, the users and the questions.
QByteArray Data(int users, int questions, int replies)
{
    QJsonArray students;
    const int roles[] = {11, 12, 3, 1};
    // Ids are 1000 + i and so distinct, which lets a view's user count be compared with the
    // requested number. Roles cycle through the four values: user 2 gets 3 and user 3 gets 1, the
    // one RoleTag has no text for. With 500 users, every fifth one, 100 in all, has state 1.
    for (int i = 0; i < users; ++i)
        students.append(QJsonObject{{"id", 1000 + i},
                                    {"nickname", QStringLiteral("学生%1号").arg(i)},
                                    {"role", roles[i % 4]},
                                    {"device", i % 3 ? "pc" : "android"},
                                    {"state", i % 5 == 0 ? 1 : 0}});
    QJsonArray puzzles;
    for (int q = 0; q < questions; ++q) {
        QJsonArray list;
        for (int r = 0; r < replies; ++r)
            list.append(QJsonObject{{"id", q * 10 + r},
                                    {"role", r % 2 ? 3 : 11},
                                    {"userId", 1000 + r},
                                    {"nickname", QStringLiteral("回答者%1").arg(r)},
                                    {"content", QStringLiteral("第 %1 题的第 %2 个回答，说得比较长一些，好让它换行。").arg(q).arg(r)}});
        // Question ids start at 2^32, so they need a 64-bit integer; 200 questions run from
        // 4294967296 to 4294967495.
        puzzles.append(QJsonObject{{"id", 4294967296LL + q},
                                   {"role", 11},
                                   {"nickname", QStringLiteral("提问者%1").arg(q)},
                                   {"content", QStringLiteral("第 %1 个问题：这一步为什么这样做？").arg(q)},
                                   {"replyList", list}});
    }
    // The demo account and course 701 are the ones runSide logs in with and joins, so both places
    // must change together.
    const QJsonObject data{
        {"accounts", QJsonArray{QJsonObject{
                         {"userName", "demo"}, {"password", "demo123"}, {"id", 10001}, {"name", "demo"}, {"nickname", "老师"}}}},
        {"courses", QJsonArray{QJsonObject{
                        {"id", 701},
                        {"name", "c"},
                        {"pushCdnList", QJsonArray{QJsonObject{
                                            {"cdnName", "c"}, {"pushUrl", "rtmp://127.0.0.1/live/1"}, {"strength", 1}}}}}}},
        {"students", students},
        {"puzzles", puzzles}};
    return QJsonDocument(data).toJson(QJsonDocument::Compact);
}

QString RoleTag(int role)
{
    // A role without a tag gives an empty string, and the user's line then ends in the space after
    // the nickname.
    switch (role) {
    case 3: return QStringLiteral("[主讲]");
    case 11: return QStringLiteral("[学生]");
    case 12: return QStringLiteral("[嘉宾]");
    default: return QString();
    }
}

// What one would write instead: one list line per user, one text line per question and reply.
class PlainViews {
public:
    PlainViews()
    {
        // The same sizes as the panels in main, so both sides lay out and paint equal areas.
        users.resize(320, 400);
        text.resize(242, 700);
        text.setReadOnly(true);
        TSEducationEventManger* bus = TSEducationEventManger::GetInstance();
        // The signal only says that the list changed; the users are read from the chat manager.
        // Clearing first makes a repeated signal replace the lines, so the count stays equal to
        // the number of users. Naming the widget as context ends the connection when it is
        // destroyed, before the captured pointer can dangle.
        QObject::connect(bus, &TSEducationEventManger::SignalUserList, &users, [this] {
            users.clear();
            for (const TSUser* user : TSChatManger::GetInstance()->m_userList)
                users.addItem(QString::fromStdString(user->nickname) + QLatin1Char(' ') + RoleTag(user->role));
        });
        QObject::connect(bus, &TSEducationEventManger::SignalPuzzleList, &text, [this](QList<TSPuzzle*>* list) {
            text.clear();
            questions = 0;
            // One line per question and one per reply: 200 questions with 3 replies each make 800
            // lines. Only questions are counted, since that is what the completion check compares.
            for (const TSPuzzle* puzzle : *list) {
                text.appendPlainText(QStringLiteral("问 %1: %2").arg(puzzle->nickname, puzzle->content));
                for (const TSReply& reply : puzzle->replies)
                    text.appendPlainText(QStringLiteral("    答 %1: %2").arg(reply.nickname, reply.content));
                ++questions;
            }
        });
        // Each login empties both views and the counter. Otherwise the next run would find the
        // previous run's full lists and count as complete too early.
        QObject::connect(TSChatManger::GetInstance(), &TSChatManger::signalbLoginSucess, &users, [this] {
            users.clear();
            text.clear();
            questions = 0;
        });
    }
    QListWidget users;
    QPlainTextEdit text;
    int questions = 0;
};

// Times and added memory keep the worst run, not an average; p99Ms is the highest of the runs' own
// percentiles, not one taken over all samples together.
struct Side {
    const char* name;
    double longestStallMs = 0;
    double p99Ms = 0;
    double completeMs = 0;
    double rssAddedMiB = 0;
    double rssFirstMiB = 0, rssLastMiB = 0;  // after the first and the last run
};

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // Set before the application and the singletons exist, so that whatever reads it finds the
    // temporary folder.
    qputenv("TSEDU_HOME", home.path().toUtf8());
    // Without a session's runtime folder Qt would leave one of its own in /tmp.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        QDir(home.path()).mkdir(QStringLiteral("run"));
        // Qt expects a runtime folder that only its owner can access, and warns about wider
        // permissions.
        QFile::setPermissions(home.path() + QStringLiteral("/run"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", (home.path() + QStringLiteral("/run")).toUtf8());
    }
    QApplication app(argc, argv);
    TsInitResources();
    const int users = tsbench::Option(argc, argv, "--users", 500);
    const int questions = tsbench::Option(argc, argv, "--questions", 200);
    const int replies = tsbench::Option(argc, argv, "--replies", 3);
    const int runs = tsbench::Option(argc, argv, "--runs", 3);

    int rc = 0;
    {
        const QString dataFile = home.filePath(QStringLiteral("data.json"));
        QFile file(dataFile);
        if (!file.open(QIODevice::WriteOnly) || file.write(Data(users, questions, replies)) < 0)
            return 1;
        // Closing flushes the data to disk before the server is started on it.
        file.close();
        tsbench::ClassroomPeer server;
        if (!server.Start({QStringLiteral("--data"), dataFile})) {
            std::fprintf(stderr, "classroom server did not start (run scripts/deps.sh)\n");
            return 1;
        }
        TSChatManger::ConnectionOptions options;
        // The port is known only once the server has started, and the address is set before the
        // chat manager is first fetched here.
        options.url = "ws://127.0.0.1:" + std::to_string(server.Port());
        TSChatManger::SetConnectionOptionsForTest(options);
        TSChatManger* chat = TSChatManger::GetInstance();
        TSEducationEventManger* bus = TSEducationEventManger::GetInstance();
        // Counters rather than flags: each run compares with the value it saw before its request,
        // so an answer to an earlier run is not mistaken for its own.
        int joined = 0, loginAnswers = 0;
        QObject::connect(bus, &TSEducationEventManger::SignalJoinCourse, [&joined] { ++joined; });
        QObject::connect(chat, &TSChatManger::signalbLoginSucess, [&loginAnswers] { ++loginAnswers; });

        tsbench::StallProbe probe(1);
        probe.Start();
        // Each run logs in (which empties the views) and joins; the join's answer brings the
        // user and question lists.
        auto runSide = [&](Side& side, const std::function<bool()>& complete) {
            for (int run = 0; run < runs && rc == 0; ++run) {
                const int answers = loginAnswers;
                chat->Login(QStringLiteral("demo"), QStringLiteral("demo123"));
                if (!Wait([&] { return loginAnswers > answers && chat->m_bLogin; }, 10000)) {
                    std::fprintf(stderr, "%s: login failed\n", side.name);
                    rc = 1;
                    return;
                }
                // A 300 ms pause lets work left over from the login finish before the memory
                // baseline is read and the probe is reset.
                Wait([] { return false; }, 300);
                const double rssBefore = RssMiB();
                const int joins = joined;
                probe.Reset();
                QElapsedTimer timer;
                timer.start();
                chat->JoinCourse(701);
                // The join signal and the filled lists are separate conditions, and both must
                // hold. On a timeout rc becomes 1, which ends this side's runs and skips the plain
                // side if it has not started; the table is still printed with what was gathered.
                if (!Wait([&] { return joined > joins && complete(); }, 120000)) {
                    std::fprintf(stderr, "%s: run %d incomplete\n", side.name, run);
                    rc = 1;
                    return;
                }
                // Read before the pause below, so those 200 ms are not part of the completion
                // time.
                side.completeMs = std::max(side.completeMs, double(timer.elapsed()));
                Wait([] { return false; }, 200);  // a stall right after completion counts too
                side.longestStallMs = std::max(side.longestStallMs, probe.LongestStallMs());
                side.p99Ms = std::max(side.p99Ms, probe.PercentileMs(0.99));
                const double rss = RssMiB();
                // The maximum starts from 0, so a run that ends with less memory than it began
                // with adds nothing.
                side.rssAddedMiB = std::max(side.rssAddedMiB, rss - rssBefore);
                if (run == 0)
                    side.rssFirstMiB = rss;
                side.rssLastMiB = rss;
            }
        };

        Side panelSide{"user list + Q&A panel"};
        {
            // These widgets live only in this block, so they are gone before the plain views are
            // built and each side handles the signals alone.
            TSUserListWidget list;
            list.setFixedSize(320, 400);
            TSChatWidget chatTabs(nullptr);
            chatTabs.setFixedSize(242, 700);
            auto* tabs = chatTabs.findChild<QTabWidget*>(QStringLiteral("m_pstChatTableWidget"));
            auto* page = chatTabs.findChild<TSPAWidget*>();
            if (!tabs || !page)
                return 1;
            // The questions page must be the current tab, because a hidden page would not be
            // painted and its cost would be missing from the stalls.
            tabs->setCurrentWidget(page);
            list.show();
            chatTabs.show();
            runSide(panelSide, [&] {
                return list.UserIds().size() == users && page->View()->Items().size() == questions;
            });
        }
        Side plainSide{"QListWidget + QPlainText"};
        if (rc == 0) {
            // Built only now, so its handlers do no work during the panels' runs. Memory the
            // panels freed may be reused here, which can lower this side's added figure.
            PlainViews plain;
            plain.users.show();
            plain.text.show();
            runSide(plainSide, [&] { return plain.users.count() == users && plain.questions == questions; });
        }
        probe.Stop();

        std::printf("bench_panels: join answered with %d users and %d questions of %d replies, %d runs a side\n",
                    users, questions, replies, runs);
        std::printf("%-26s %12s %10s %12s %14s %12s %12s\n", "side", "stall max ms", "p99 ms", "complete ms",
                    "RSS added MiB", "RSS 1st MiB", "RSS last MiB");
        for (const Side* s : {&panelSide, &plainSide})
            std::printf("%-26s %12.1f %10.1f %12.0f %14.1f %12.1f %12.1f\n", s->name, s->longestStallMs, s->p99Ms,
                        s->completeMs, s->rssAddedMiB, s->rssFirstMiB, s->rssLastMiB);
        // A plain side without a measured stall, or one that was skipped, prints 0.00 instead of
        // dividing by zero. The targets are only printed; missing them does not change the exit
        // code.
        std::printf("stall ratio (panels / plain): %.2f   targets: stall <= 250 ms, ratio <= 20\n",
                    plainSide.longestStallMs > 0 ? panelSide.longestStallMs / plainSide.longestStallMs : 0.0);
    }
    // Runs after the block above has closed, so the probe, the server and the views are destroyed
    // before the singletons they were used with.
    tssingleton::DestroyAll();
    return rc;
}
