// The RTMP connect: a host name reaches the ingest through the resolver that is installed, and
// a broadcast stopped while its RTMP connection is still being made returns within 2 s,
// whatever the peer does: for every scheme, a server that accepts and never answers, one whose
// accept queue is full, a host name whose look-up never answers, and a SOCKS proxy that never
// answers. Driven through the output manager's start and stop as the GUI does, with a probe
// timer on the event loop for the longest time the GUI thread was held. Calls that cannot be
// interrupted are left behind; they must end by themselves once their peer answers, freeing
// what they own (the sanitizer run checks that nothing is used after it is freed, or leaked),
// except the opening of an HTTP tunnel, which is parked: it must neither hold its connection
// nor spin once the peer closes.
#include "ChainFixtures.h"
#include "LogCapture.h"
#include "OutputFixtures.h"
#include "TSOutputManger.h"
#include "TestSupport.h"
#include "TsRtmpConnector.h"
#include "TsRtmpOutputFilter.h"
#include "TsSingleton.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Answers no look-up until released.
class SilentResolver : public TsHostResolver {
public:
    bool Resolve(const std::string&, uint16_t, sockaddr_in&, std::string& strError) override
    {
        ++m_asked;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_released.wait(lock, [this] { return m_bReleased; });
        strError = "released by the test";
        return false;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bReleased = true;
        }
        m_released.notify_all();
    }
    int Asked() const { return m_asked.load(); }

private:
    std::atomic<int> m_asked{0};
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_bReleased = false;
};

// Answers every look-up with the loopback address and remembers the question.
class LoopbackResolver : public TsHostResolver {
public:
    bool Resolve(const std::string& strHost, uint16_t uPort, sockaddr_in& address, std::string&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_asked.push_back(strHost + ":" + std::to_string(uPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return true;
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

// A loopback server that lets the kernel accept connections and says nothing, until
// AnswerAndClose refuses each of them in HTTP (the one answer that ends librtmp's wait for an
// HTTP tunnel to open) and closes.
class MutePeer {
public:
    MutePeer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::listen(m_listener, 16) == 0 && ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~MutePeer() { AnswerAndClose(); }
    int port() const { return m_port; }
    // A connection the kernel accepted (non-blocking, the caller's to close), or -1.
    int Take() { return ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }
    void AnswerAndClose()
    {
        if (m_listener < 0)
            return;
        static const char kRefusal[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
        int fd = -1;
        while ((fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0 ||
               (errno == EINTR)) {
            if (fd < 0)
                continue;
            (void)!::send(fd, kRefusal, sizeof(kRefusal) - 1, MSG_NOSIGNAL);
            ::close(fd);
        }
        ::close(m_listener);
        m_listener = -1;
    }

private:
    int m_listener = -1;
    int m_port = 0;
};

// This machine's connections to a loopback port that are being made or are made (SYN_SENT 02,
// ESTABLISHED 01), from /proc/net/tcp.
int ConnectionsTo(int port)
{
    int count = 0;
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return 0;
    table.readLine();  // header
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        if (fields.size() < 4)
            continue;
        const QByteArray remote = fields[2];
        bool ok = false;
        const int remotePort = remote.mid(remote.lastIndexOf(':') + 1).toInt(&ok, 16);
        count += ok && remotePort == port && (fields[3] == "01" || fields[3] == "02");
    }
    return count;
}

class RtmpConnectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_home = new tstest::TempProgramDir(); }
    static void TearDownTestSuite()
    {
        TsSingletonHolder<TSOutputManger>::ResetForTest();
        delete s_home;
        s_home = nullptr;
    }
    void TearDown() override { TsSetHostResolver(nullptr); }

private:
    static tstest::TempProgramDir* s_home;
};

tstest::TempProgramDir* RtmpConnectTest::s_home = nullptr;

TEST_F(RtmpConnectTest, AHostNameReachesTheIngestThroughTheInstalledResolver)
{
    QTemporaryDir dir;
    outtest::NginxRtmp nginx(dir.path());
    ASSERT_TRUE(nginx.Start());
    auto loopback = std::make_shared<LoopbackResolver>();
    struct Case {
        const char* name;
        const char* host;
        std::shared_ptr<TsHostResolver> resolver;  // null: the system's
    };
    const Case cases[] = {
        {"the system's resolver", "localhost", nullptr},
        {"an installed resolver", "ingest.test", loopback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TsSetHostResolver(c.resolver);
        TsRtmpOutputFilter filter(0, QString("rtmp://%1:%2/live/test").arg(c.host).arg(nginx.port()));
        ASSERT_EQ(filter.Open(), 0);
        EXPECT_TRUE(tstest::WaitUntil([&] { return filter.IsConnected(); }, tstest::kProcessWaitMs));
        filter.Close();
    }
    EXPECT_EQ(loopback->Asked(), std::vector<std::string>{"ingest.test:" + std::to_string(nginx.port())});
    nginx.Stop();
}

TEST_F(RtmpConnectTest, StopReturnsWithinTwoSecondsWhileTheConnectionIsBeingMade)
{
    MutePeer mute;
    auto fullPort = std::make_unique<tstest::SilentPort>(tstest::SilentPort::Mode::NeverAccepts);
    ASSERT_GT(mute.port(), 0);
    ASSERT_GT(fullPort->port(), 0);
    auto resolver = std::make_shared<SilentResolver>();
    TsSetHostResolver(resolver);
    const int leftBehindBefore = TsLeftBehindJobs();
    const int parkedBefore = TsParkedJobs();

    enum class Stall { Answer, Connect, LookUp };
    struct Peer {
        const char* name;
        QString address;  // host:port
        Stall stall;
        int port;  // the loopback port connected to; 0: none
    };
    const Peer peers[] = {
        {"accepts and never answers", QString("127.0.0.1:%1").arg(mute.port()), Stall::Answer, mute.port()},
        {"accept queue full", QString("127.0.0.1:%1").arg(fullPort->port()), Stall::Connect, fullPort->port()},
        {"host name never resolves", "ingest.invalid:1935", Stall::LookUp, 0},
    };
    struct Case {
        QString name;
        QString url;
        int leftBehind;  // calls the stop leaves running
        int parked;      // calls the stop parks for good
        bool asksResolver;
        int port;  // where the attempt connects to; 0: it waits on the look-up
    };
    std::vector<Case> cases;
    for (const std::string scheme : {"rtmp", "rtmpt", "rtmps", "rtmpe"}) {
        for (const Peer& peer : peers) {
            // The look-up is left behind; the opening of an HTTP tunnel is parked.
            const bool parked = scheme == "rtmpt" && peer.stall == Stall::Answer;
            cases.push_back({QString("%1, %2").arg(scheme.c_str(), peer.name),
                             QString("%1://%2/live/x").arg(scheme.c_str(), peer.address),
                             peer.stall == Stall::LookUp ? 1 : 0, parked ? 1 : 0, peer.stall == Stall::LookUp, peer.port});
        }
    }
    // librtmp talks to a SOCKS proxy itself: that connect is left behind.
    cases.push_back({"rtmp through a SOCKS proxy that accepts and never answers",
                     QString("rtmp://127.0.0.1:1935/live/x socks=127.0.0.1:%1").arg(mute.port()), 1, 0, false, mute.port()});
    int parkedRows = 0;
    for (const Case& c : cases)
        parkedRows += c.parked;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        omtest::SetDefaultLiveSettings(c.url);
        TSOutputManger* manager = TSOutputManger::GetInstance();
        ASSERT_NE(manager, nullptr);
        const int asked = resolver->Asked();
        const int leftBehind = TsLeftBehindJobs();
        const int parked = TsParkedJobs();

        const int connections = c.port ? ConnectionsTo(c.port) : 0;

        tstest::LogCapture log;
        omtest::EventLoopProbe probe;
        ASSERT_EQ(manager->StartLive(), 0);
        // The stop comes once the first attempt is at the stall this row means.
        ASSERT_TRUE(tstest::WaitUntil(
            [&] { return c.port ? ConnectionsTo(c.port) > connections : resolver->Asked() > asked; },
            tstest::kProcessWaitMs))
            << "the first attempt never reached its peer";
        QElapsedTimer clock;
        clock.start();
        manager->StopLive();
        const qint64 stopMs = clock.elapsed();
        // Two more ticks, so that the gap around the stop is measured.
        tstest::WaitUntil([] { return false; }, 20);
        const qint64 gapMs = probe.LongestGapMs();
        std::printf("%-62s stop %5lld ms, longest event-loop gap %5lld ms\n", c.name.toUtf8().constData(),
                    static_cast<long long>(stopMs), static_cast<long long>(gapMs));

        EXPECT_LT(stopMs, tstest::BudgetBoundMs(TSOutputManger::kStopBudgetMs));
        EXPECT_LT(gapMs, tstest::BudgetBoundMs(TSOutputManger::kStopBudgetMs));
        EXPECT_FALSE(manager->IsRunning());
        // The stop met the first attempt still at work (a failed one logs why), where this row
        // means it to: waiting on the look-up, or in librtmp's own connect.
        EXPECT_EQ(log.Count("", google::GLOG_WARNING), 0) << log.All();
        EXPECT_EQ(resolver->Asked() - asked, c.asksResolver ? 1 : 0);
        EXPECT_EQ(TsLeftBehindJobs() - leftBehind, c.leftBehind);
        EXPECT_EQ(TsParkedJobs() - parked, c.parked);
    }

    // Peers that go away end what was left behind, which frees its own data.
    resolver->Release();
    mute.AnswerAndClose();
    fullPort.reset();
    EXPECT_TRUE(tstest::WaitUntil([&] { return TsLeftBehindJobs() == leftBehindBefore; }, tstest::kProcessWaitMs))
        << TsLeftBehindJobs() - leftBehindBefore << " calls still running";
    // Parked calls never end.
    EXPECT_EQ(TsParkedJobs() - parkedBefore, parkedRows);
}

double ProcessCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A peer that accepts, reads the opening request and never answers: the stop must close the
// connection at once (not hold it until the process ends) and leave nothing spinning once the
// peer closes its side too (librtmp keeps reading a closed connection for the tunnel's answer).
TEST_F(RtmpConnectTest, AnAbandonedTunnelNeitherHoldsItsConnectionNorSpins)
{
    for (const char* scheme : {"rtmpt", "rtmpte", "rtmpts"}) {
        SCOPED_TRACE(scheme);
        MutePeer listener;
        ASSERT_GT(listener.port(), 0);
        omtest::SetDefaultLiveSettings(QString("%1://127.0.0.1:%2/live/x").arg(scheme).arg(listener.port()));
        TSOutputManger* manager = TSOutputManger::GetInstance();
        ASSERT_NE(manager, nullptr);
        const int leftBehind = TsLeftBehindJobs();
        const int parked = TsParkedJobs();

        ASSERT_EQ(manager->StartLive(), 0);
        int peer = -1;
        ASSERT_TRUE(tstest::WaitUntil(
            [&] { return (peer = listener.Take()) >= 0; }, tstest::kProcessWaitMs));
        char buffer[4096];
        ASSERT_TRUE(tstest::WaitUntil([&] { return ::recv(peer, buffer, sizeof(buffer), 0) > 0; }, tstest::kProcessWaitMs))
            << "no opening request";

        QElapsedTimer clock;
        clock.start();
        manager->StopLive();
        const qint64 stopMs = clock.elapsed();
        ::shutdown(peer, SHUT_WR);
        // Read to the end of the connection: our side must close it.
        bool closed = false;
        while (!closed && clock.elapsed() < stopMs + 1000) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                const ssize_t n = ::recv(peer, buffer, sizeof(buffer), 0);
                closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
            }
        }
        const qint64 closedMs = clock.elapsed();
        ::close(peer);

        const double cpuBefore = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double cpuSeconds = ProcessCpuSeconds() - cpuBefore;
        std::printf("%-7s stop %4lld ms, connection closed after %4lld ms, CPU over the next second %.3f s\n",
                    scheme, static_cast<long long>(stopMs), static_cast<long long>(closedMs), cpuSeconds);

        EXPECT_LT(stopMs, tstest::BudgetBoundMs(TSOutputManger::kStopBudgetMs));
        EXPECT_TRUE(closed) << "the connection is still held 1 s after the stop";
        EXPECT_LT(cpuSeconds, 0.5);
        EXPECT_EQ(TsLeftBehindJobs(), leftBehind);
        EXPECT_LE(TsParkedJobs() - parked, 1);
    }
}

}  // namespace
