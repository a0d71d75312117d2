// The RTMP output against ingests other than the nginx of the other tests, with push addresses
// of the shapes services hand out: ffmpeg's own RTMP listener (its own handshake, chunk size
// and acknowledgement window; it checks the app and stream name it is sent against its own
// URL), nginx's on_publish call, and a peer that hangs up during the handshake. What ffmpeg
// receives is read back with ffprobe.
#include "LogCapture.h"
#include "OutputFixtures.h"
#include "TestSupport.h"
#include "TsRtmpConnector.h"
#include "TsRtmpOutputFilter.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

// True when something listens on 127.0.0.1:port; read from the kernel's table, because a
// probing connection would be the one connection ffmpeg's listener takes.
bool IsListening(int port)
{
    QFile table("/proc/net/tcp");
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1] == local && fields[3] == "0A")
            return true;
    }
    return false;
}

// `ffmpeg -listen 1 -i <url> -c copy out.flv`: takes one publish, copies it into an FLV file
// and ends when the publisher leaves. Its log (verbose) says what app and stream it was sent.
class FfmpegRtmpListener {
public:
    explicit FfmpegRtmpListener(const QString& dir) : m_dir(dir) {}
    ~FfmpegRtmpListener() { Kill(); }

    // path: what follows host:port, e.g. "/live/x".
    bool Start(const QString& path)
    {
        m_port = tstest::FreeTcpPort();
        m_url = QString("rtmp://127.0.0.1:%1%2").arg(m_port).arg(path);
        const std::string program = "/usr/bin/ffmpeg";
        const std::string url = m_url.toStdString();
        const std::string out = output().toStdString();
        const std::string log = logFile().toStdString();
        std::vector<std::string> args = {program, "-nostdin", "-hide_banner", "-v", "verbose", "-listen", "1",
                                         "-i", url, "-c", "copy", "-f", "flv", "-y", out};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return false;
        m_pid = pid;
        return tstest::WaitUntil([&] { return IsListening(m_port); }, tstest::kProcessWaitMs);
    }
    // Waits for ffmpeg to finish its file; false (and killed) when it has not ended by then.
    bool WaitEnded(int timeoutMs)
    {
        const bool ended = tstest::WaitUntil(
            [&] {
                if (m_pid <= 0)
                    return true;
                if (::waitpid(m_pid, nullptr, WNOHANG) != m_pid)
                    return false;
                m_pid = -1;
                return true;
            },
            timeoutMs);
        if (!ended)
            Kill();
        return ended;
    }
    void Kill()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
    QString url() const { return m_url; }
    QString output() const { return m_dir + "/received.flv"; }
    QString logFile() const { return m_dir + "/ffmpeg.log"; }
    QString Log() const { return QString::fromUtf8(outtest::ReadFile(logFile())); }

private:
    QString m_dir;
    QString m_url;
    int m_port = 0;
    pid_t m_pid = -1;
};

// A local HTTP endpoint for nginx's on_publish: records the form fields of each call and
// allows the publish. Runs on the test's event loop (WaitUntil turns it).
class PublishRecorder : public QObject {
public:
    PublishRecorder()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
            }
        });
    }
    int port() const { return m_server.serverPort(); }
    const std::vector<QByteArray>& calls() const { return m_calls; }

private:
    void Read(QTcpSocket* socket)
    {
        QByteArray& request = m_pending[socket];
        request += socket->readAll();
        const int end = request.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        int length = 0;
        for (const QByteArray& line : request.left(end).split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toInt();
        if (request.size() < end + 4 + length)
            return;
        m_calls.push_back(request.mid(end + 4, length));
        m_pending.remove(socket);
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QMap<QTcpSocket*, QByteArray> m_pending;
    std::vector<QByteArray> m_calls;
};

class RtmpInteropTest : public outtest::EncodedMediaTest {};

// Push addresses of the shapes services hand out, each to an ffmpeg listener on the same
// address: it must hear the app and stream name (query included, as written) that its own
// URL holds, and get a stream that decodes, starts at a key picture with its parameter sets
// and keeps sound and pictures on the times they were stamped with.
TEST_F(RtmpInteropTest, FfmpegListenerGetsEveryAddressShapeAndADecodableStreamInSync)
{
    const char* const paths[] = {
        "/live/x",
        "/live/x?auth_key=1700000000-0-0-abcdef",
        "/live/x?sign=a%2Bb%3D&expire=1700000000",
        "/live/sub/stream",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        QTemporaryDir dir;
        FfmpegRtmpListener ffmpeg(dir.path());
        ASSERT_TRUE(ffmpeg.Start(path));
        TsRtmpOutputFilter filter(0, ffmpeg.url());
        ASSERT_EQ(filter.Open(), 0);
        ASSERT_TRUE(tstest::WaitUntil([&] { return filter.IsConnected(); }, tstest::kProcessWaitMs)) << ffmpeg.Log().toStdString();
        for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, 700000))
            filter.PushFrame(frame);
        EXPECT_TRUE(filter.Flush(20000));
        filter.Close();
        ASSERT_TRUE(ffmpeg.WaitEnded(tstest::kProcessWaitMs)) << ffmpeg.Log().toStdString();
        const QString log = ffmpeg.Log();
        EXPECT_FALSE(log.contains("Unexpected stream")) << log.toStdString();
        EXPECT_FALSE(log.contains("App field don't match up")) << log.toStdString();

        const auto streams = outtest::ProbeStreams(ffmpeg.output());
        ASSERT_EQ(streams.size(), 2u);
        for (const auto& stream : streams) {
            if (stream.at("codec_type") == "video") {
                EXPECT_EQ(stream.at("codec_name"), "h264");
                EXPECT_EQ(stream.at("width"), "320");
                EXPECT_EQ(stream.at("height"), "240");
            } else {
                EXPECT_EQ(stream.at("codec_name"), "aac");
                EXPECT_EQ(stream.at("sample_rate"), "48000");
                EXPECT_EQ(stream.at("channels"), "2");
            }
        }
        // Picture i was stamped i x 40 ms and sound frame j j x 1024/48 ms after the first
        // picture: FLV keeps whole milliseconds.
        int pictures = 0;
        int sounds = 0;
        for (const auto& packet : outtest::ProbePackets(ffmpeg.output())) {
            if (packet.codecType == "video") {
                if (pictures == 0) {
                    EXPECT_TRUE(packet.key) << "the stream starts without a key picture";
                }
                EXPECT_NEAR(packet.dts, pictures * 0.040, 0.0015) << "picture " << pictures;
                ++pictures;
            } else {
                EXPECT_NEAR(packet.dts, std::floor(sounds * 1024000.0 / 48000) / 1000, 0.0015) << "sound " << sounds;
                ++sounds;
            }
        }
        EXPECT_EQ(pictures, 100);
        EXPECT_GE(sounds, 180);
        // Decoding from the first packet on: the parameter sets came before the first picture.
        EXPECT_EQ(outtest::DecodeErrors(ffmpeg.output()), QString());
    }
}

// nginx hands the query of the stream name to on_publish as the arguments of the call; a
// signed token must arrive as written, escapes and all.
TEST_F(RtmpInteropTest, NginxOnPublishGetsTheStreamNameAndItsQueryAsWritten)
{
    PublishRecorder recorder;
    ASSERT_GT(recorder.port(), 0);
    QTemporaryDir dir;
    outtest::NginxRtmp nginx(dir.path());
    nginx.SetApplicationExtra(QString("on_publish http://127.0.0.1:%1/publish;").arg(recorder.port()));
    ASSERT_TRUE(nginx.Start());
    struct Case {
        const char* stream;
        const char* name;
        const char* args;
    };
    const Case cases[] = {
        {"x", "x", ""},
        {"x?auth_key=1700000000-0-0-abcdef", "x", "auth_key=1700000000-0-0-abcdef"},
        {"x?sign=a%2Bb%3D&expire=1700000000", "x", "sign=a%2Bb%3D&expire=1700000000"},
    };
    size_t calls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        TsRtmpOutputFilter filter(0, nginx.url(c.stream));
        ASSERT_EQ(filter.Open(), 0);
        EXPECT_TRUE(tstest::WaitUntil([&] { return filter.IsConnected(); }, tstest::kProcessWaitMs));
        filter.Close();
        ASSERT_EQ(recorder.calls().size(), ++calls);
        const QByteArray call = recorder.calls().back();
        EXPECT_TRUE(call.contains("&call=publish&name=" + QByteArray(c.name) + "&type=live")) << call.constData();
        const std::string args = call.mid(call.indexOf("&type=live") + 10).toStdString();
        EXPECT_EQ(args, *c.args ? "&" + std::string(c.args) : std::string()) << call.constData();
    }
}

// Looks nothing up: remembers host and port and refuses, so no connection is ever made.
class RecordingResolver : public TsHostResolver {
public:
    bool Resolve(const std::string& strHost, uint16_t uPort, sockaddr_in&, std::string& strError) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_asked.push_back(strHost + ":" + std::to_string(uPort));
        strError = "refused by the test";
        return false;
    }
    std::vector<std::string> Asked()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_asked;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_asked;
};

class RtmpPushAddress : public ::testing::Test {
protected:
    void TearDown() override { TsSetHostResolver(nullptr); }
};

TEST_F(RtmpPushAddress, HostAndPortComeFromTheAddressWith1935WhenNoneIsGiven)
{
    struct Case {
        const char* url;
        const char* asked;
    };
    const Case cases[] = {
        {"rtmp://ingest.test/live/x", "ingest.test:1935"},
        {"rtmp://ingest.test/live/x?auth_key=1700000000-0-0-abcdef", "ingest.test:1935"},
        {"rtmp://ingest.test/live/sub/stream", "ingest.test:1935"},
        {"rtmp://ingest.test:19350/live/x?auth_key=1700000000-0-0-abcdef", "ingest.test:19350"},
    };
    for (const Case& c : cases) {
        auto resolver = std::make_shared<RecordingResolver>();
        TsSetHostResolver(resolver);
        TsRtmpOutputFilter filter(0, c.url);
        ASSERT_EQ(filter.Open(), 0) << c.url;
        EXPECT_TRUE(tstest::WaitUntil([&] { return !resolver->Asked().empty(); }, tstest::kProcessWaitMs)) << c.url;
        filter.Close();
        EXPECT_EQ(resolver->Asked().front(), c.asked) << c.url;
    }
}

// A loopback peer that takes each connection, reads the client's C0 and C1 (1537 bytes), sends
// back the first answerBytes of its own S0 S1 S2 and hangs up.
class HandshakeCutter {
public:
    explicit HandshakeCutter(int answerBytes) : m_answerBytes(answerBytes)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(m_fd, 4) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~HandshakeCutter()
    {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int port() const { return m_port; }
    int connections() const { return m_connections.load(); }

private:
    void Serve()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int connection = ::accept(m_fd, nullptr, nullptr);
            if (connection < 0)
                continue;
            char buffer[1537];
            size_t got = 0;
            while (got < sizeof(buffer) && !m_stop) {
                pollfd c{connection, POLLIN, 0};
                if (::poll(&c, 1, 50) <= 0)
                    continue;
                const ssize_t n = ::recv(connection, buffer + got, sizeof(buffer) - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            std::vector<char> answer(static_cast<size_t>(m_answerBytes), '\0');
            if (!answer.empty())
                answer[0] = 0x03;
            (void)!::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(connection);
            ++m_connections;
        }
    }

    int m_fd = -1;
    int m_port = 0;
    const int m_answerBytes;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

// A peer that hangs up during the handshake fails the connect, which is logged and tried again
// after the pause; the output never counts as connected and closes within its budget.
TEST(RtmpInteropFailures, APeerThatHangsUpInTheHandshakeIsRetriedAndClosesInTime)
{
    struct Case {
        const char* name;
        int answerBytes;
    };
    const Case cases[] = {
        {"hangs up without answering", 0},
        {"hangs up inside S1", 1 + 700},
        {"hangs up after S0 S1, before S2", 1 + 1536},
    };
    for (const Case& c : cases) {
        tstest::LogCapture log;
        HandshakeCutter peer(c.answerBytes);
        ASSERT_GT(peer.port(), 0) << c.name;
        const QString url = QString("rtmp://127.0.0.1:%1/live/x").arg(peer.port());
        TsRtmpOutputFilter filter(0, url);
        ASSERT_EQ(filter.Open(), 0) << c.name;
        filter.PushFrame(outtest::MakeFrame(FrameHolder::kAudio, QByteArray(20, '\x11'), 0, false));
        // A second connection means the first one failed and the pause before the next passed.
        EXPECT_TRUE(tstest::WaitUntil([&] { return peer.connections() >= 2; }, tstest::kProcessWaitMs)) << c.name;
        EXPECT_FALSE(filter.IsConnected()) << c.name;
        EXPECT_GE(log.Count("connect failed", google::GLOG_WARNING), 1) << c.name << "\n" << log.All();
        QElapsedTimer clock;
        clock.start();
        filter.Close();
        EXPECT_LT(clock.elapsed(), tstest::BudgetBoundMs(TsRtmpOutputFilter::kCloseWaitMs)) << c.name;
    }
}

}  // namespace
