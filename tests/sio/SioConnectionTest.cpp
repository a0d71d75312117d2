// Connection and namespaces against the real socket.io 4 server.
#include "SioTestServer.h"
#include "SioTestUtil.h"
#include "sio_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using siotest::Recorder;
using siotest::SioTestServer;

class SioConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        siotest::ServerOptions options;
        options.pingInterval = 1000;
        options.pingTimeout = 1000;
        ASSERT_TRUE(server.start(options));
    }

    SioTestServer server;
};

TEST_F(SioConnection, ConfirmsDefaultAndTeacherNamespacesAndSendsQueuedEmits)
{
    Recorder rec;
    sio::client client;
    siotest::recordListeners(client, rec);
    sio::socket::ptr teacher = client.socket("teacher");
    EXPECT_EQ(client.socket("/teacher"), teacher);
    EXPECT_EQ(client.socket(""), client.socket("/"));
    // Emitted before the connection exists: held until the namespace is confirmed.
    EXPECT_TRUE(teacher->emit("early", sio::string_message::create("first")));
    EXPECT_TRUE(teacher->emit("early", sio::string_message::create("second")));

    client.connect(server.url());
    ASSERT_TRUE(rec.waitFor("socket_open:/", siotest::kWaitMs));
    ASSERT_TRUE(rec.waitFor("socket_open:/teacher", siotest::kWaitMs));
    EXPECT_TRUE(rec.waitFor("open", siotest::kWaitMs));
    EXPECT_TRUE(client.opened());
    EXPECT_FALSE(client.get_sessionid().empty());
    EXPECT_TRUE(server.waitFor("connection", [](const rapidjson::Document& d) { return d["nsp"] == "/"; }, siotest::kWaitMs));
    EXPECT_TRUE(
        server.waitFor("connection", [](const rapidjson::Document& d) { return d["nsp"] == "/teacher"; }, siotest::kWaitMs));

    std::string first, second;
    ASSERT_TRUE(server.waitFor("event", siotest::kWaitMs, &first));
    ASSERT_TRUE(server.waitFor("event", siotest::kWaitMs, &second));
    EXPECT_NE(first.find(R"("nsp":"/teacher","event":"early","args":["first"])"), std::string::npos) << first;
    EXPECT_NE(second.find(R"("args":["second"])"), std::string::npos) << second;

    std::string engine;
    ASSERT_TRUE(server.waitFor("engine", siotest::kWaitMs, &engine));
    EXPECT_NE(engine.find("/socket.io/?EIO=4&transport=websocket&t="), std::string::npos) << engine;

    rapidjson::Document stats;
    ASSERT_TRUE(server.stats(stats));
    EXPECT_EQ(stats["maxConnectsPerNsp"].GetInt(), 1);
    EXPECT_EQ(stats["engineConnections"].GetInt(), 1);
}

// Sockets made from this thread while the network thread opens the session must each send
// exactly one CONNECT; a second one makes the server drop the connection.
TEST_F(SioConnection, NoDuplicateConnectForSocketsCreatedWhileOpening)
{
    Recorder rec;
    sio::client client;
    siotest::recordListeners(client, rec);
    client.connect(server.url());
    std::vector<sio::socket::ptr> sockets;
    for (int i = 0; i < 60; ++i) {
        sockets.push_back(client.socket(i % 2 ? "/teacher" : "/n" + std::to_string(i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(rec.waitFor("socket_open:/teacher", siotest::kWaitMs));
    ASSERT_TRUE(rec.waitFor("socket_open:/", siotest::kWaitMs));
    // Every namespace's connect has reached the server ("/", "/teacher" and thirty "/n<i>");
    // then a while for a duplicate to follow.
    rapidjson::Document stats;
    ASSERT_TRUE(siotest::waitUntil(
        [&] {
            return server.stats(stats) && stats["connects"].MemberCount() == 1 &&
                   stats["connects"].MemberBegin()->value.MemberCount() == 32u;
        },
        siotest::kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    ASSERT_TRUE(server.stats(stats));
    EXPECT_EQ(stats["maxConnectsPerNsp"].GetInt(), 1);
    EXPECT_EQ(stats["engineConnections"].GetInt(), 1);
    EXPECT_EQ(stats["connects"].MemberBegin()->value.MemberCount(), 32u);
    EXPECT_EQ(rec.count("reconnecting"), 0);
}

TEST_F(SioConnection, InvalidNamespaceReportsTheServersError)
{
    Recorder rec;
    sio::client client;
    siotest::recordListeners(client, rec);
    std::mutex m;
    std::string error;
    client.socket("/nope")->on_error([&](const sio::message::ptr& msg) {
        std::lock_guard<std::mutex> lock(m);
        error = msg && msg->get_map().count("message") ? msg->get_map().at("message")->get_string() : "?";
        rec.add("error");
    });
    client.connect(server.url());
    ASSERT_TRUE(rec.waitFor("error", siotest::kWaitMs));
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(error, "Invalid namespace");
    }
    EXPECT_TRUE(rec.waitFor("socket_open:/", siotest::kWaitMs));
    EXPECT_EQ(rec.count("socket_open:/nope"), 0);
    EXPECT_EQ(rec.count("reconnecting"), 0);
}

TEST_F(SioConnection, NamespaceKickedByTheServerClosesTheSocket)
{
    Recorder rec;
    sio::client client;
    siotest::recordListeners(client, rec);
    std::atomic<int> oldHello{0}, newHello{0};
    client.socket("/teacher")->on("hello", [&](sio::event&) { ++oldHello; });
    client.connect(server.url());
    ASSERT_TRUE(rec.waitFor("socket_open:/teacher", siotest::kWaitMs));

    server.send(R"({"cmd":"disconnect","nsp":"/teacher"})");
    ASSERT_TRUE(rec.waitFor("socket_close:/teacher", siotest::kWaitMs));
    EXPECT_EQ(rec.count("socket_close:/"), 0);

    // A new socket for the namespace starts without the old one's bindings.
    sio::socket::ptr again = client.socket("/teacher");
    again->on("hello", [&](sio::event&) { ++newHello; });
    ASSERT_TRUE(rec.waitFor("socket_open:/teacher", siotest::kWaitMs, 2));
    server.send(R"({"cmd":"emit","nsp":"/teacher","event":"hello","args":[]})");
    ASSERT_TRUE(siotest::waitUntil([&] { return newHello.load() == 1; }));
    EXPECT_EQ(oldHello.load(), 0);
    EXPECT_EQ(rec.count("reconnecting"), 0);
}

TEST_F(SioConnection, OwnCloseIsNormalAndDoesNotReconnect)
{
    Recorder rec;
    sio::client client;
    client.set_reconnect_delay(100);
    siotest::recordListeners(client, rec);
    client.socket("/teacher");
    client.connect(server.url());
    ASSERT_TRUE(rec.waitFor("socket_open:/teacher", siotest::kWaitMs));

    client.close();
    ASSERT_TRUE(rec.waitFor("close:normal", siotest::kWaitMs));
    std::string wsclose;
    ASSERT_TRUE(server.waitFor("wsclose", siotest::kWaitMs, &wsclose));
    EXPECT_NE(wsclose.find(R"("code":1000,"reason":"End by user")"), std::string::npos) << wsclose;
    // The socket closed with the client, after leaving its namespace: the server sees the
    // client go, not the line break.
    EXPECT_TRUE(rec.waitFor("socket_close:/teacher", siotest::kWaitMs));
    std::string disconnect;
    ASSERT_TRUE(server.waitFor(
        "disconnect", [](const rapidjson::Document& d) { return d["nsp"] == "/teacher"; }, siotest::kWaitMs, &disconnect));
    EXPECT_NE(disconnect.find(R"("reason":"client namespace disconnect")"), std::string::npos) << disconnect;

    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(rec.count("reconnecting"), 0);
    EXPECT_EQ(rec.count("close:drop"), 0);
    EXPECT_FALSE(client.opened());
    rapidjson::Document stats;
    ASSERT_TRUE(server.stats(stats));
    EXPECT_EQ(stats["engineConnections"].GetInt(), 1);

    // Closed while the websocket is still connecting, which then fails: still our normal close.
    server.freeze();
    client.connect(server.url());
    client.close();
    server.kill();
    EXPECT_TRUE(rec.waitFor("close:normal", siotest::kWaitMs, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rec.count("fail") + rec.count("reconnecting") + rec.count("close:drop"), 0);
}

// Every connection starts a new engine.io session: a reconnection must not send the old
// session id, which the server would take as an upgrade of a session it no longer has.
TEST_F(SioConnection, ReconnectionOpensANewSessionWithoutTheOldId)
{
    Recorder rec;
    sio::client client;
    client.set_reconnect_delay(100);
    siotest::recordListeners(client, rec);
    client.connect(server.url());
    ASSERT_TRUE(rec.waitFor("socket_open:/", siotest::kWaitMs));
    const std::string firstSid = client.get_sessionid();
    ASSERT_FALSE(firstSid.empty());

    server.send(R"({"cmd":"drop"})");
    ASSERT_TRUE(rec.waitFor("reconnecting", siotest::kWaitMs));
    ASSERT_TRUE(rec.waitFor("socket_open:/", siotest::kWaitMs, 2));
    EXPECT_NE(client.get_sessionid(), firstSid);
    // The server prints its side of the second connection on its own time.
    siotest::waitUntil([&] { return server.count("engine") >= 2; }, siotest::kWaitMs);
    const auto engines = server.lines("engine");
    ASSERT_EQ(engines.size(), 2u);
    for (const auto& e : engines) {
        EXPECT_NE(e.text.find("/socket.io/?EIO=4&transport=websocket&t="), std::string::npos) << e.text;
        EXPECT_EQ(e.text.find("sid="), std::string::npos) << e.text;
    }
}

TEST_F(SioConnection, SyncCloseIsBoundedWhenTheServerIsFrozen)
{
    Recorder rec;
    auto client = std::make_unique<sio::client>();
    siotest::recordListeners(*client, rec);
    client->connect(server.url());
    ASSERT_TRUE(rec.waitFor("socket_open:/", siotest::kWaitMs));
    server.freeze();
    const int64_t start = siotest::nowMs();
    client->sync_close();
    client.reset();
    const int64_t took = siotest::nowMs() - start;
    server.thaw();
    // The wait for the frozen peer is bounded at 3 s; twice that is the loaded-machine bound.
    EXPECT_LT(took, 6000) << "sync_close and teardown took " << took << " ms";
}

// A listener may destroy the client it belongs to: the network thread then finishes the
// teardown itself instead of waiting for itself.
TEST_F(SioConnection, ClientDestroyedFromItsOwnListener)
{
    Recorder rec;
    auto client = std::make_unique<sio::client>();
    std::atomic<bool> destroyed{false};
    client->set_socket_open_listener([&](const std::string&) {
        client.reset();
        destroyed = true;
    });
    client->connect(server.url());
    ASSERT_TRUE(siotest::waitUntil([&] { return destroyed.load(); }, siotest::kWaitMs));
    EXPECT_TRUE(server.waitFor("disconnect", siotest::kWaitMs));
    // The network thread deletes the client right after the connection has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace
