// Heartbeat, dropped connections and reconnection against the real socket.io 4 server:
// paused, killed and gracefully closed servers.
#include "SioTestServer.h"
#include "SioTestUtil.h"
#include "sio_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

using siotest::Recorder;
using siotest::SioTestServer;

constexpr int kPingInterval = 200;
constexpr int kPingTimeout = 200;
constexpr unsigned kDelay = 150;  // first reconnection delay, scaled down from 5000 ms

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
        ASSERT_TRUE(rec.waitFor("socket_open:/", 5000));
        ASSERT_TRUE(rec.waitFor("socket_open:/teacher", 5000));
    }

    // The attempts after a drop: the reconnect listener's delays, and the time between the
    // drop (or the previous attempt) and each attempt's start.
    void expectGrowingDelays(int attempts)
    {
        ASSERT_TRUE(rec.waitFor("reconnecting", 10000, attempts));
        const auto scheduled = rec.with("reconnect:");
        const auto started = rec.with("reconnecting");
        ASSERT_GE(scheduled.size(), size_t(attempts));
        for (int i = 0; i < attempts; ++i) {
            const unsigned expected = static_cast<unsigned>(kDelay * std::pow(1.5, i));
            EXPECT_EQ(scheduled[i].first, "reconnect:" + std::to_string(i) + ":" + std::to_string(expected));
            const int64_t waited = started[i].second - scheduled[i].second;
            EXPECT_GE(waited, int64_t(expected) - 5) << "attempt " << i;
            EXPECT_LT(waited, int64_t(expected) + 500) << "attempt " << i;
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
        [&] { return server.stats(stats) && stats["pongs"].GetInt() >= 12; }, 12 * (kPingInterval + 100) + 3000));
    EXPECT_EQ(stats["clientPings"].GetInt(), 0);
    EXPECT_EQ(stats["engineConnections"].GetInt(), 1);
    EXPECT_EQ(rec.count("reconnecting"), 0);
    EXPECT_EQ(server.count("disconnect"), 0);
    EXPECT_TRUE(client.opened());
}

TEST_F(SioReconnect, FrozenServerIsNoticedAndReconnectsAfterThaw)
{
    rapidjson::Document stats;
    ASSERT_TRUE(siotest::waitUntil([&] { return server.stats(stats) && stats["pongs"].GetInt() >= 1; }, 3000));
    server.freeze();
    const int64_t frozenAt = siotest::nowMs();
    ASSERT_TRUE(rec.waitFor("reconnect:0:" + std::to_string(kDelay), 5000));
    const int64_t noticedAfter = rec.with("reconnect:")[0].second - frozenAt;
    EXPECT_LE(noticedAfter, kPingInterval + kPingTimeout + 300);
    EXPECT_EQ(rec.count("close:drop"), 0);

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.thaw();
    EXPECT_TRUE(rec.waitFor("socket_open:/", 10000, 2));
    EXPECT_TRUE(rec.waitFor("socket_open:/teacher", 10000, 2));
    EXPECT_TRUE(client.opened());
}

TEST_F(SioReconnect, KilledServerReconnectsWithGrowingDelays)
{
    server.kill();
    expectGrowingDelays(4);
    ASSERT_TRUE(server.start(options));
    EXPECT_TRUE(rec.waitFor("socket_open:/", 5000, 2));
    EXPECT_TRUE(rec.waitFor("socket_open:/teacher", 5000, 2));
    EXPECT_EQ(rec.count("close:drop") + rec.count("close:normal") + rec.count("fail"), 0);

    // A successful open starts the series again at the first delay.
    server.kill();
    ASSERT_TRUE(rec.waitFor("reconnect:0:" + std::to_string(kDelay), 5000, 2));
}

// The server's close frames carry no status; that is still a drop, not a normal close.
TEST_F(SioReconnect, GracefullyClosedServerIsADrop)
{
    server.send(R"({"cmd":"close"})");
    expectGrowingDelays(3);
    EXPECT_EQ(rec.count("close:normal") + rec.count("close:drop"), 0);
    ASSERT_TRUE(server.start(options));
    EXPECT_TRUE(rec.waitFor("socket_open:/", 5000, 2));
    EXPECT_TRUE(rec.waitFor("socket_open:/teacher", 5000, 2));
}

TEST_F(SioReconnect, WithoutAttemptsLeftADropClosesAndAFailedAttemptFails)
{
    client.set_reconnect_attempts(0);
    server.kill();
    EXPECT_TRUE(rec.waitFor("close:drop", 3000));
    client.connect(server.url());  // nobody listens there any more
    EXPECT_TRUE(rec.waitFor("fail", 3000));
    EXPECT_EQ(rec.count("reconnecting"), 0);
}

}  // namespace
