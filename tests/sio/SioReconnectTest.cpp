// Heartbeat, dropped connections and reconnection against the real socket.io 4 server:
// paused, killed and gracefully closed servers; and against a peer that never hands over
// the engine.io handshake.
#include "SioTestServer.h"
#include "SioTestUtil.h"
#include "sio_client.h"
#include "sio_client_impl.h"

#include <gtest/gtest.h>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <cmath>
#include <thread>

namespace {

using siotest::Recorder;
using siotest::SioTestServer;

// Short enough for quick tests, long enough that a loaded machine still answers each ping.
constexpr int kPingInterval = 500;
constexpr int kPingTimeout = 500;
constexpr unsigned kDelay = 150;  // first reconnection delay, scaled down from 5000 ms
// How late a timer may run on a loaded machine (2 s, as every time bound here); still far
// below what a wrong setting would cost (the default first delay alone is 5 s).
constexpr int kLateness = 2000;

class SioReconnect : public ::testing::Test {
protected:
    void SetUp() override
    {
        options.pingInterval = kPingInterval;
        options.pingTimeout = kPingTimeout;
        ASSERT_TRUE(server.start(options));
        options.port = server.port();  // restarts come back on the same port
        client.set_reconnect_delay(kDelay);
        client.set_reconnect_delay_max(2000);
        siotest::recordListeners(client, rec);
        client.socket("/teacher");
        client.connect(server.url());
        ASSERT_TRUE(rec.waitFor("socket_open:/", siotest::kWaitMs));
        ASSERT_TRUE(rec.waitFor("socket_open:/teacher", siotest::kWaitMs));
    }

    // The attempts after a drop: the reconnect listener's delays, and the time between the
    // drop (or the previous attempt) and each attempt's start.
    void expectGrowingDelays(int attempts)
    {
        ASSERT_TRUE(rec.waitFor("reconnecting", siotest::kWaitMs, attempts));
        const auto scheduled = rec.with("reconnect:");
        const auto started = rec.with("reconnecting");
        ASSERT_GE(scheduled.size(), size_t(attempts));
        for (int i = 0; i < attempts; ++i) {
            const unsigned expected = static_cast<unsigned>(kDelay * std::pow(1.5, i));
            EXPECT_EQ(scheduled[i].first, "reconnect:" + std::to_string(i) + ":" + std::to_string(expected));
            const int64_t waited = started[i].second - scheduled[i].second;
            EXPECT_GE(waited, int64_t(expected) - 5) << "attempt " << i;
            EXPECT_LT(waited, int64_t(expected) + kLateness) << "attempt " << i;
        }
    }

    siotest::ServerOptions options;
    SioTestServer server;
    Recorder rec;
    sio::client client;
};

TEST_F(SioReconnect, SurvivesPingCyclesWithoutEverPinging)
{
    rapidjson::Document stats;
    ASSERT_TRUE(siotest::waitUntil(
        [&] { return server.stats(stats) && stats["pongs"].GetInt() >= 10; }, 10 * (kPingInterval + 100) + 3000));
    EXPECT_EQ(stats["clientPings"].GetInt(), 0);
    EXPECT_EQ(stats["engineConnections"].GetInt(), 1);
    EXPECT_EQ(rec.count("reconnecting"), 0);
    EXPECT_EQ(server.count("disconnect"), 0);
    EXPECT_TRUE(client.opened());
}

TEST_F(SioReconnect, FrozenServerIsNoticedAndReconnectsAfterThaw)
{
    rapidjson::Document stats;
    ASSERT_TRUE(siotest::waitUntil([&] { return server.stats(stats) && stats["pongs"].GetInt() >= 1; }, siotest::kWaitMs));
    server.freeze();
    const int64_t frozenAt = siotest::nowMs();
    ASSERT_TRUE(rec.waitFor("reconnect:0:" + std::to_string(kDelay), siotest::kWaitMs));
    const int64_t noticedAfter = rec.with("reconnect:")[0].second - frozenAt;
    EXPECT_LE(noticedAfter, kPingInterval + kPingTimeout + kLateness);
    EXPECT_EQ(rec.count("close:drop"), 0);

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.thaw();
    EXPECT_TRUE(rec.waitFor("socket_open:/", siotest::kWaitMs, 2));
    EXPECT_TRUE(rec.waitFor("socket_open:/teacher", siotest::kWaitMs, 2));
    EXPECT_TRUE(client.opened());
}

TEST_F(SioReconnect, KilledServerReconnectsWithGrowingDelays)
{
    server.kill();
    expectGrowingDelays(4);
    // The next attempts come up to the 2 s maximum apart, plus the server's start-up time.
    ASSERT_TRUE(server.start(options));
    EXPECT_TRUE(rec.waitFor("socket_open:/", siotest::kWaitMs, 2));
    EXPECT_TRUE(rec.waitFor("socket_open:/teacher", siotest::kWaitMs, 2));
    EXPECT_EQ(rec.count("close:drop") + rec.count("close:normal") + rec.count("fail"), 0);

    // A successful open starts the series again at the first delay.
    server.kill();
    ASSERT_TRUE(rec.waitFor("reconnect:0:" + std::to_string(kDelay), siotest::kWaitMs, 2));
}

// The server's close frames carry no status; that is still a drop, not a normal close.
TEST_F(SioReconnect, GracefullyClosedServerIsADrop)
{
    server.send(R"({"cmd":"close"})");
    expectGrowingDelays(3);
    EXPECT_EQ(rec.count("close:normal") + rec.count("close:drop"), 0);
    // The next attempts come up to the 2 s maximum apart, plus the server's start-up time.
    ASSERT_TRUE(server.start(options));
    EXPECT_TRUE(rec.waitFor("socket_open:/", siotest::kWaitMs, 2));
    EXPECT_TRUE(rec.waitFor("socket_open:/teacher", siotest::kWaitMs, 2));
}

TEST_F(SioReconnect, WithoutAttemptsLeftADropClosesAndAFailedAttemptFails)
{
    client.set_reconnect_attempts(0);
    server.kill();
    EXPECT_TRUE(rec.waitFor("close:drop", siotest::kWaitMs));
    client.connect(server.url());  // nobody listens there any more
    EXPECT_TRUE(rec.waitFor("fail", siotest::kWaitMs));
    EXPECT_EQ(rec.count("reconnecting"), 0);
}

// Accepts websockets and never sends a byte: the engine.io handshake never comes.
class SilentPeer {
public:
    using server = websocketpp::server<websocketpp::config::asio>;

    ~SilentPeer()
    {
        m_server.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    bool start()
    {
        m_server.clear_access_channels(websocketpp::log::alevel::all);
        m_server.clear_error_channels(websocketpp::log::elevel::all);
        websocketpp::lib::error_code ec;
        m_server.init_asio(ec);
        m_server.set_open_handler([this](websocketpp::connection_hdl) { opens.add("ws_open"); });
        if (!ec)
            m_server.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
        if (!ec)
            m_server.start_accept(ec);
        boost::system::error_code local;
        if (!ec)
            m_port = m_server.get_local_endpoint(local).port();
        if (ec || local || m_port == 0) {
            std::fprintf(stderr, "silent peer: %s\n", (ec ? ec.message() : local.message()).c_str());
            return false;
        }
        m_thread = std::thread([this] { m_server.run(); });
        return true;
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(m_port); }

    Recorder opens;

private:
    server m_server;
    std::thread m_thread;
    unsigned short m_port = 0;
};

TEST(SioHandshake, MissingHandshakeIsADropAndReconnects)
{
    constexpr unsigned kHandshakeTimeout = 400;
    SilentPeer peer;
    ASSERT_TRUE(peer.start());
    Recorder rec;
    sio::client_impl client;
    client.set_handshake_timeout(kHandshakeTimeout);
    client.set_reconnect_delay(kDelay);
    siotest::recordListeners(client, rec);
    client.connect(peer.url(), {});

    ASSERT_TRUE(peer.opens.waitFor("ws_open", siotest::kWaitMs, 2));
    const auto opened = peer.opens.with("ws_open");
    const auto scheduled = rec.with("reconnect:");
    ASSERT_FALSE(scheduled.empty());
    EXPECT_EQ(scheduled[0].first, "reconnect:0:" + std::to_string(kDelay));
    // The client waited its deadline from the moment the websocket was open, not less.
    EXPECT_GE(scheduled[0].second - opened[0].second, int64_t(kHandshakeTimeout) - 5);
    EXPECT_EQ(rec.count("open"), 0);
    EXPECT_EQ(rec.count("close:drop") + rec.count("fail"), 0);
    EXPECT_FALSE(client.opened());
}

}  // namespace
