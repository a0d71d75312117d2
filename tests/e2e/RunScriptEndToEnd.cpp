// The README's run command as a new user runs it: scripts/run.sh with a fresh program folder
// (only a config.ini naming the classroom port), starting the scripted classroom server, the
// object-storage server and the local ingest itself, each on a free port of the test's choosing so
// that the run command's own peers may be up beside it. Nothing is rebuilt, and the client with
// the driver inside (ts_client_e2e) runs in the client's place: it logs in with the demo account,
// joins the demo course, opens a clip and goes live to what the course says, the ingest's
// "live/demo". While it is live the stream is read there by ffprobe; after the window closes,
// run.sh must have stopped every peer. The demo storage credentials are on no command line of what
// it started and in none of its logs, also once a request carrying them has been served.
#include "E2eSupport.h"
#include "OutputFixtures.h"
#include "TestSupport.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace {

struct PeerPort {
    int port;
    const char* user;
};

// Whether a listener could take the port on 127.0.0.1 (a connection lingering in TIME_WAIT
// does not count).
bool PortFree(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return free;
}

QString TakenPorts(const std::vector<PeerPort>& ports)
{
    QStringList taken;
    for (const auto& p : ports)
        if (!PortFree(p.port))
            taken << QStringLiteral("%1 (%2)").arg(p.port).arg(QLatin1String(p.user));
    return taken.join(", ");
}

const char kDemoSecret[] = "demo-access-secret";
const char kDemoToken[] = "demo-security-token";

// The processes of a session (as /proc shows them), and the children of one process.
std::vector<pid_t> Processes(const std::function<bool(pid_t pid, pid_t parent, pid_t session)>& wanted)
{
    std::vector<pid_t> found;
    for (const QString& name : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = static_cast<pid_t>(name.toInt(&number));
        if (!number)
            continue;
        // A process may end between the listing and the read: a stream would throw on that
        // read error, a QFile gives nothing and the process is passed over.
        QFile file("/proc/" + name + "/stat");
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const std::string stat = file.readAll().toStdString();
        const size_t end = stat.rfind(')');
        if (end == std::string::npos)
            continue;
        char state = 0;
        int parent = 0, group = 0, session = 0;
        if (std::sscanf(stat.c_str() + end + 1, " %c %d %d %d", &state, &parent, &group, &session) == 4 &&
            wanted(pid, parent, session))
            found.push_back(pid);
    }
    return found;
}

// The arguments of a process, space-separated.
QByteArray CommandLine(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll().replace('\0', ' ').trimmed();
}

// A page upload as the client signs it with these credentials, the headers from a file so that
// the test puts them on no command line either. The HTTP status, or an empty text when curl did
// not finish.
QByteArray SignedUpload(int ossPort, const QJsonObject& oss, const QString& headersFile)
{
    const QByteArray token = oss.value("securityToken").toString().toUtf8();
    const QByteArray secret = oss.value("accessKeySecret").toString().toUtf8();
    const QString date = QLocale::c().toString(QDateTime::currentDateTimeUtc(), "ddd, dd MMM yyyy hh:mm:ss 'GMT'");
    const QString resource = QStringLiteral("/%1/e2e-page.png").arg(oss.value("bucket").toString());
    const QByteArray toSign =
        ("PUT\n\nimage/png\n" + date + "\nx-oss-security-token:" + token + "\n" + resource).toUtf8();
    const QByteArray signature = QMessageAuthenticationCode::hash(toSign, secret, QCryptographicHash::Sha1).toBase64();
    QFile headers(headersFile);
    if (!headers.open(QIODevice::WriteOnly))
        return QByteArray();
    // curl leaves out a header given with an empty value; "name;" sends it empty.
    const QByteArray tokenHeader = token.isEmpty() ? "x-oss-security-token;" : "x-oss-security-token: " + token;
    headers.write("Date: " + date.toUtf8() + "\nContent-Type: image/png\n" + tokenHeader + "\nAuthorization: OSS " +
                  oss.value("accessKeyId").toString().toUtf8() + ":" + signature + "\n");
    headers.close();
    const outtest::ProcessResult put = outtest::RunProcess(
        "curl", {"-sS", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                 "@" + headersFile, "--data-binary", "page",
                 QStringLiteral("http://127.0.0.1:%1%2").arg(ossPort).arg(resource)});
    return put.finished ? put.out : QByteArray();
}

// run.sh in a session of its own, so that a test that gives up can end the script, the client
// and the classroom server together; the ingest runs as a daemon and is stopped by its script.
class RunScript {
public:
    explicit RunScript(const QProcessEnvironment& env) : m_env(env)
    {
        m_process.setProcessEnvironment(env);
        m_process.setProgram("setsid");
        m_process.setArguments({"bash", tstest::SourcePath("scripts/run.sh")});
        m_process.start();
        m_process.waitForStarted(tstest::kProcessWaitMs);
        m_group = static_cast<pid_t>(m_process.processId());
    }
    ~RunScript()
    {
        if (m_group > 0 && m_process.state() != QProcess::NotRunning) {
            ::kill(-m_group, SIGTERM);
            m_process.waitForFinished(30000);
        }
        // Whatever is left of the session, also after the script ended by itself.
        if (m_group > 0)
            ::kill(-m_group, SIGKILL);
        if (m_process.state() != QProcess::NotRunning)
            m_process.waitForFinished(-1);
        QProcess stop;
        stop.setProcessEnvironment(m_env);
        stop.start("bash", {tstest::SourcePath("scripts/local-ingest.sh"), "stop",
                            m_env.value("TS_RUN_RTMP_PORT", "1935")});
        stop.waitForFinished(15000);
    }
    QProcess& process() { return m_process; }
    pid_t session() const { return m_group; }

private:
    QProcessEnvironment m_env;
    QProcess m_process;
    pid_t m_group = 0;
};

TEST(RunScriptEndToEnd, DemoLessonGoesLiveToTheLocalIngestAndThePeersStopWithTheClient)
{
    // Four distinct free ports.
    std::set<int> chosen;
    for (int tries = 0; chosen.size() < 4 && tries < 100; ++tries)
        chosen.insert(tstest::FreeTcpPort());
    ASSERT_EQ(chosen.size(), 4u);
    auto next = chosen.begin();
    const int classroomPort = *next++, rtmpPort = *next++, hlsPort = *next++, ossPort = *next++;
    const std::vector<PeerPort> peers = {{classroomPort, "classroom server"},
                                         {rtmpPort, "RTMP ingest"},
                                         {hlsPort, "ingest's HLS"},
                                         {ossPort, "object-storage server"}};
    const QString demoStream = QStringLiteral("rtmp://127.0.0.1:%1/live/demo").arg(rtmpPort);

    tstest::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    QTemporaryDir work, home, runtime;
    ASSERT_TRUE(work.isValid() && home.isValid() && runtime.isValid());
    ASSERT_TRUE(QDir(home.path()).isEmpty()) << "the program folder must start empty";
    // The shipped config.ini with the classroom port changed: run.sh and the client both read it.
    {
        QFile shipped(tstest::SourcePath("app/config.ini"));
        ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
        QString ini = QString::fromUtf8(shipped.readAll());
        ASSERT_TRUE(ini.contains("classroom_port=9092"));
        ini.replace("classroom_port=9092", QStringLiteral("classroom_port=%1").arg(classroomPort));
        QFile config(home.filePath("config.ini"));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(ini.toUtf8());
    }

    const QString clip = work.filePath("clip.mp4");
    ASSERT_TRUE(tstest::RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=3", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-shortest", clip}));

    // The log folder as an older run command left it: open to all, with a whole-run log.
    ASSERT_TRUE(QDir(work.path()).mkdir("log"));
    ASSERT_EQ(::chmod(QFile::encodeName(work.filePath("log")).constData(), 0755), 0);
    {
        QFile old(work.filePath("log/classroom-server.log"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("{\"type\":\"listening\",\"port\":9092}\n");
        ASSERT_TRUE(old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                       QFileDevice::ReadOther));
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("TSEDU_HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", runtime.path());  // single-instance lock and the ingest's files
    env.insert("SDL_AUDIODRIVER", "dummy");          // no sound card on a build machine
    env.insert("TS_RUN_SKIP_BUILD", "1");
    env.insert("TS_RUN_CLIENT", tstest::BuildPath("tests/e2e/ts_client_e2e"));
    env.insert("TS_RUN_LOG_DIR", work.filePath("log"));
    env.insert("TSE2E_CLIP", clip);
    env.insert("TSE2E_SHOT", work.filePath("shot.png"));
    env.insert("TSE2E_LIVE_MS", "3000");
    env.insert("TS_RUN_RTMP_PORT", QString::number(rtmpPort));
    env.insert("TS_RUN_HLS_PORT", QString::number(hlsPort));
    env.insert("TS_RUN_OSS_PORT", QString::number(ossPort));
    RunScript run(env);
    QProcess& script = run.process();
    ASSERT_TRUE(script.waitForStarted(tstest::kProcessWaitMs)) << "cannot start setsid bash scripts/run.sh";
    e2etest::StepLog steps(script);
    auto diagnostics = [&] {
        QFile serverLog(work.filePath("log/classroom-server.log"));
        serverLog.open(QIODevice::ReadOnly);
        return (steps.All() + "\nstderr:\n" + QString::fromUtf8(script.readAllStandardError()) +
                "\nclassroom server log:\n" + QString::fromUtf8(serverLog.readAll()))
            .toStdString();
    };

    const bool settled = tstest::WaitUntil(
        [&] { return steps.Has("ready") || steps.Has("FAIL") || script.state() == QProcess::NotRunning; },
        tstest::kProcessWaitMs);
    ASSERT_TRUE(steps.Has("ready")) << "the lesson did not get on air (settled: " << settled << ")\n" << diagnostics();
    EXPECT_TRUE(steps.HasLine(QStringLiteral("Classroom server on 127.0.0.1:%1").arg(classroomPort))) << diagnostics();
    EXPECT_TRUE(steps.HasLine(QStringLiteral("Local RTMP ingest on 127.0.0.1:%1").arg(rtmpPort))) << diagnostics();
    EXPECT_TRUE(steps.HasLine(QStringLiteral("Object-storage server on 127.0.0.1:%1").arg(ossPort)))
        << diagnostics();
    EXPECT_EQ(steps.Value("logged in as "), QStringLiteral("演示老师"));

    // Still live: what a viewer of the ingest's address gets.
    std::map<std::string, std::string> video, audio;
    for (const auto& stream : outtest::ProbeStreams(demoStream))
        (stream.at("codec_type") == "video" ? video : audio) = stream;
    EXPECT_EQ(video["codec_name"], "h264") << diagnostics();
    EXPECT_EQ(video["width"], "1280");
    EXPECT_EQ(video["height"], "720");
    EXPECT_EQ(audio["codec_name"], "aac");
    // And it keeps coming: a few seconds of pictures and sound read off the live stream.
    const outtest::ProcessResult packets = outtest::RunProcess(
        "ffprobe", {"-v", "error", "-read_intervals", "%+3", "-show_entries", "packet=codec_type", "-of", "csv=p=0",
                    demoStream},
        60000);
    ASSERT_TRUE(packets.finished) << "ffprobe did not finish reading " << demoStream.toStdString();
    EXPECT_GE(packets.out.count("video"), 10) << packets.err.toStdString();
    EXPECT_GE(packets.out.count("audio"), 20) << packets.err.toStdString();

    // The demo teacher's whiteboard operations are taken where the served data sends them.
    {
        QFile data(work.filePath("log/classroom-data.json"));
        ASSERT_TRUE(data.open(QIODevice::ReadOnly)) << "run.sh wrote no data with the moved ports";
        const QJsonArray accounts = QJsonDocument::fromJson(data.readAll()).object().value("accounts").toArray();
        ASSERT_FALSE(accounts.isEmpty());
        for (const QJsonValue& account : accounts) {
            const QString url = account.toObject().value("whiteBoardUrl").toString();
            EXPECT_TRUE(url.startsWith(QStringLiteral("http://127.0.0.1:%1/").arg(hlsPort))) << url.toStdString();
            // As the client posts one: its agent, a form type, the body unencoded.
            const outtest::ProcessResult post = outtest::RunProcess(
                "curl", {"-sS", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}", "-A", "DaRerIredaz", "-H",
                         "Content-Type: application/x-www-form-urlencoded", "--data-binary",
                         "{\"live_id\":501,\"operation\":{\"type\":\"switch\",\"page\":\"x:1\"}}", url});
            ASSERT_TRUE(post.finished) << url.toStdString();
            const QList<QByteArray> lines = post.out.split('\n');
            EXPECT_EQ(lines.last(), "200") << url.toStdString() << ": " << post.out.data() << post.err.data();
            EXPECT_FALSE(lines.first().isEmpty()) << "the client ends a request at its first data";
        }
    }

    // A page upload as the client signs it, with the credentials the classroom server hands out.
    {
        QFile data(work.filePath("log/classroom-data.json"));
        ASSERT_TRUE(data.open(QIODevice::ReadOnly));
        const QJsonObject oss = QJsonDocument::fromJson(data.readAll()).object().value("oss").toObject();
        ASSERT_EQ(oss.value("accessKeySecret").toString(), QLatin1String(kDemoSecret));
        ASSERT_EQ(oss.value("securityToken").toString(), QLatin1String(kDemoToken));
        EXPECT_EQ(SignedUpload(ossPort, oss, work.filePath("oss-headers")), "200")
            << "the storage server did not take a signed upload";
    }

    // Nothing the run command started, itself and the ingest's daemon included, carries the
    // credentials in its arguments, where every local user can read them.
    {
        const pid_t session = run.session();
        std::vector<pid_t> started = Processes([session](pid_t, pid_t, pid_t s) { return s == session; });
        QFile pidFile(runtime.filePath(QStringLiteral("tsedu-ingest-%1-%2/nginx.pid").arg(::getuid()).arg(rtmpPort)));
        ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly)) << "the ingest's pid file";
        const pid_t ingest = static_cast<pid_t>(pidFile.readAll().trimmed().toInt());
        started.push_back(ingest);
        for (pid_t worker : Processes([ingest](pid_t, pid_t parent, pid_t) { return parent == ingest; }))
            started.push_back(worker);
        bool sawStorageServer = false;
        for (pid_t pid : started) {
            const QByteArray args = CommandLine(pid);
            sawStorageServer |= args.contains("tools/oss-server/server.js");
            EXPECT_FALSE(args.contains(kDemoSecret)) << pid << ": " << args.data();
            EXPECT_FALSE(args.contains(kDemoToken)) << pid << ": " << args.data();
        }
        EXPECT_TRUE(sawStorageServer) << "the storage server is not among the run command's processes";
    }

    const uint32_t window = steps.Value("window ").toUInt();
    ASSERT_NE(window, 0u) << diagnostics();
    ASSERT_TRUE(e2etest::CloseWindow(xvfb.display(), window)) << "the close request did not reach the X server";
    ASSERT_TRUE(script.waitForFinished(tstest::kProcessWaitMs)) << "run.sh did not end after the window closed\n" << diagnostics();
    EXPECT_EQ(script.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(script.exitCode(), 0) << diagnostics();

    // The logs are the owner's alone, the old one too, and the storage credentials the classroom
    // server handed out are not in them.
    {
        struct stat folder {};
        ASSERT_EQ(::stat(QFile::encodeName(work.filePath("log")).constData(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 07777, 0700u) << "log folder mode " << std::oct << (folder.st_mode & 07777);
        const QFileInfoList files = QDir(work.filePath("log")).entryInfoList(QDir::Files | QDir::NoSymLinks);
        EXPECT_GE(files.size(), 4) << "two logs of this run, the old one, the moved data";
        for (const QFileInfo& file : files) {
            struct stat st {};
            ASSERT_EQ(::lstat(QFile::encodeName(file.filePath()).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u)
                << file.fileName().toStdString() << " mode " << std::oct << (st.st_mode & 07777);
            if (file.suffix() != "log")
                continue;
            QFile log(file.filePath());
            ASSERT_TRUE(log.open(QIODevice::ReadOnly));
            const QByteArray text = log.readAll();
            EXPECT_FALSE(text.contains(kDemoSecret)) << file.fileName().toStdString();
            EXPECT_FALSE(text.contains(kDemoToken)) << file.fileName().toStdString();
        }
        QFile serverLog(work.filePath("log/classroom-server.log"));
        ASSERT_TRUE(serverLog.open(QIODevice::ReadOnly));
        EXPECT_TRUE(serverLog.readAll().contains("\"answered\",\"event\":\"iq/ossInfo\""))
            << "the credentials' answer is logged, masked";
        QFile storageLog(work.filePath("log/oss-server.log"));
        ASSERT_TRUE(storageLog.open(QIODevice::ReadOnly));
        EXPECT_TRUE(storageLog.readAll().contains("x-oss-security-token: ***")) << "the upload is logged, masked";
    }

    // run.sh stopped what it started: the ports are free and the ingest's pid file is gone.
    EXPECT_TRUE(tstest::WaitUntil([&] { return TakenPorts(peers).isEmpty(); }, 5000))
        << "still listening after run.sh ended: " << TakenPorts(peers).toStdString();
    EXPECT_FALSE(
        QFile::exists(runtime.filePath(QStringLiteral("tsedu-ingest-%1-%2/nginx.pid").arg(::getuid()).arg(rtmpPort))));
}

// The demo storage credentials as the data file gives them: an empty field is an empty value
// the storage server is started with; a missing one is named, and no port is blamed. The client's
// place is taken by cat, which ends when the test closes its input.
TEST(RunScriptEndToEnd, StorageCredentialsAreTakenAsTheDataGivesThem)
{
    const struct {
        const char* name;
        std::function<void(QJsonObject&)> edit;
        bool starts;
        const char* said;  // on the standard error when it does not start
    } cases[] = {
        {"an empty token", [](QJsonObject& oss) { oss["securityToken"] = ""; }, true, ""},
        {"no token", [](QJsonObject& oss) { oss.remove("securityToken"); }, false, "oss.securityToken"},
    };
    QJsonObject shipped;
    {
        QFile data(tstest::SourcePath("tools/classroom-server/data.json"));
        ASSERT_TRUE(data.open(QIODevice::ReadOnly));
        shipped = QJsonDocument::fromJson(data.readAll()).object();
        ASSERT_TRUE(shipped.value("oss").isObject());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<int> chosen;
        for (int tries = 0; chosen.size() < 4 && tries < 100; ++tries)
            chosen.insert(tstest::FreeTcpPort());
        ASSERT_EQ(chosen.size(), 4u);
        auto next = chosen.begin();
        const int classroomPort = *next++, rtmpPort = *next++, hlsPort = *next++, ossPort = *next++;
        QTemporaryDir work, home, runtime;
        ASSERT_TRUE(work.isValid() && home.isValid() && runtime.isValid());
        {
            QFile config(home.filePath("config.ini"));
            ASSERT_TRUE(config.open(QIODevice::WriteOnly));
            config.write(QStringLiteral("[SERVER]\nclassroom_host=127.0.0.1\nclassroom_port=%1\n")
                             .arg(classroomPort)
                             .toUtf8());
        }
        QJsonObject served = shipped;
        QJsonObject oss = served.value("oss").toObject();
        c.edit(oss);
        served["oss"] = oss;
        {
            QFile data(work.filePath("data.json"));
            ASSERT_TRUE(data.open(QIODevice::WriteOnly));
            data.write(QJsonDocument(served).toJson());
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TSEDU_HOME", home.path());
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("TS_RUN_SKIP_BUILD", "1");
        env.insert("TS_RUN_CLIENT", "cat");
        env.insert("TS_RUN_LOG_DIR", work.filePath("log"));
        env.insert("TS_RUN_CLASSROOM_DATA", work.filePath("data.json"));
        env.insert("TS_RUN_RTMP_PORT", QString::number(rtmpPort));
        env.insert("TS_RUN_HLS_PORT", QString::number(hlsPort));
        env.insert("TS_RUN_OSS_PORT", QString::number(ossPort));
        RunScript run(env);
        QProcess& script = run.process();
        ASSERT_TRUE(script.waitForStarted(tstest::kProcessWaitMs));
        // The ingest is the last peer started before the client.
        QByteArray out, err;
        const auto read = [&] {
            script.waitForReadyRead(100);
            out += script.readAllStandardOutput();
            err += script.readAllStandardError();
        };
        ASSERT_TRUE(tstest::WaitUntil(
            [&] {
                read();
                return out.contains("Local RTMP ingest on") || err.contains("ingest did not start") ||
                       script.state() == QProcess::NotRunning;
            },
            tstest::kProcessWaitMs))
            << out.data() << err.data();
        const QByteArray started = QStringLiteral("Object-storage server on 127.0.0.1:%1").arg(ossPort).toUtf8();
        if (c.starts) {
            EXPECT_TRUE(out.contains(started)) << out.data() << err.data();
            EXPECT_EQ(SignedUpload(ossPort, oss, work.filePath("oss-headers")), "200")
                << "the storage server was not started with the data's credentials";
        } else {
            EXPECT_FALSE(out.contains(started)) << out.data();
            EXPECT_TRUE(err.contains(c.said)) << "the field is not named: " << err.data();
            EXPECT_FALSE(err.contains("taken")) << err.data();
        }
        EXPECT_FALSE(err.contains("unbound variable")) << err.data();
        script.closeWriteChannel();
        ASSERT_TRUE(script.waitForFinished(tstest::kProcessWaitMs)) << "run.sh did not end after the client";
        read();
        EXPECT_EQ(script.exitCode(), 0) << out.data() << err.data();
        EXPECT_FALSE(err.contains("No record of process")) << err.data();
    }
}

}  // namespace
