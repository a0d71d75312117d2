// Events, acknowledgements and binary attachments both ways against the real socket.io 4
// server, what the client refuses to send, and hostile frames from the server.
#include "SioTestServer.h"
#include "SioTestUtil.h"
#include "sio_client.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

using sio::message;
using siotest::Recorder;
using siotest::SioTestServer;

message::ptr str(const std::string& s) { return sio::string_message::create(s); }
message::ptr bin(const std::string& s) { return sio::binary_message::create(std::make_shared<const std::string>(s)); }

// Collects what a listener or callback saw, for the test thread.
struct Inbox {
    std::mutex m;
    std::vector<std::string> items;
    void add(const std::string& s)
    {
        std::lock_guard<std::mutex> lock(m);
        items.push_back(s);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(m);
        return items.size();
    }
    std::string at(size_t i)
    {
        std::lock_guard<std::mutex> lock(m);
        return i < items.size() ? items[i] : std::string();
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(m);
        return items;
    }
};

// A compact text form of a message tree: binaries as {"$bin":"<hex>"} like the server prints.
std::string show(const message::ptr& m)
{
    if (!m)
        return "<empty>";
    switch (m->get_flag()) {
    case message::kind_int:
        return std::to_string(m->get_int());
    case message::kind_double:
        return std::to_string(m->get_double());
    case message::kind_string:
        return "\"" + m->get_string() + "\"";
    case message::kind_binary:
        return "{\"$bin\":\"" + siotest::hex(*m->get_binary()) + "\"}";
    case message::kind_array: {
        std::string out = "[";
        for (const auto& c : static_cast<const message&>(*m).get_vector())
            out += (out.size() > 1 ? "," : "") + show(c);
        return out + "]";
    }
    case message::kind_object: {
        std::string out = "{";
        for (const auto& c : static_cast<const message&>(*m).get_map())
            out += (out.size() > 1 ? ",\"" : "\"") + c.first + "\":" + show(c.second);
        return out + "}";
    }
    case message::kind_bool:
        return m->get_bool() ? "true" : "false";
    case message::kind_null:
        return "null";
    }
    return "?";
}

std::string show(const message::list& l)
{
    std::string out = "[";
    for (size_t i = 0; i < l.size(); ++i)
        out += (i ? "," : "") + show(l[i]);
    return out + "]";
}

class SioEvents : public ::testing::Test {
protected:
    // Callers wrap it in ASSERT_NO_FATAL_FAILURE: without a server there is no socket to use.
    void start(int maxPayload = 1000000)
    {
        siotest::ServerOptions options;
        options.pingInterval = 1000;
        options.pingTimeout = 1000;
        options.maxPayload = maxPayload;
        ASSERT_TRUE(server.start(options));
        siotest::recordListeners(client, rec);
        teacher = client.socket("/teacher");
        client.connect(server.url());
        ASSERT_TRUE(rec.waitFor("socket_open:/teacher", siotest::kWaitMs));
    }

    std::string serverEvent(const std::string& name)
    {
        std::string line;
        server.waitFor("event", [&name](const rapidjson::Document& d) { return d["event"] == name.c_str(); }, siotest::kWaitMs,
                       &line);
        return line;
    }

    SioTestServer server;
    Recorder rec;
    sio::client client;
    sio::socket::ptr teacher;
};

TEST_F(SioEvents, EventsBothWaysWithAndWithoutAcknowledgement)
{
    ASSERT_NO_FATAL_FAILURE(start());
    message::ptr who = sio::object_message::create();
    who->get_map()["名字"] = str("张三");
    who->get_map()["id"] = sio::int_message::create(42);
    message::list args;
    args.push(str("老师好，同学们"));
    args.push(who);

    EXPECT_TRUE(teacher->emit("chat", args));
    const std::string chat = serverEvent("chat");
    EXPECT_NE(chat.find(R"("args":["老师好，同学们",{"id":42,"名字":"张三"}],"ack":false)"), std::string::npos) << chat;

    Inbox acks;
    EXPECT_TRUE(teacher->emit("ask", args, [&acks](const message::list& reply) { acks.add(show(reply)); }));
    EXPECT_NE(serverEvent("ask").find(R"("ack":true)"), std::string::npos);
    ASSERT_TRUE(siotest::waitUntil([&] { return acks.size() == 1; }));
    EXPECT_EQ(acks.at(0), R"(["老师好，同学们",{"id":42,"名字":"张三"}])");

    // The server's own acknowledgement ids start at 0.
    Inbox seen;
    teacher->on("notice", [&seen](const std::string& name, const message::ptr& first, bool needAck,
                                  message::list& ackList) {
        seen.add(name + " " + show(first) + (needAck ? " ack" : " noack"));
        if (needAck)
            ackList.push(str("收到 " + first->get_string()));
    });
    server.send(R"({"cmd":"emit","nsp":"/teacher","event":"notice","args":["通知一"]})");
    server.send(R"({"cmd":"emit","nsp":"/teacher","event":"notice","args":["通知二"],"ack":true,"seq":1})");
    server.send(R"({"cmd":"emit","nsp":"/teacher","event":"notice","args":["通知三"],"ack":true,"seq":2})");
    ASSERT_TRUE(siotest::waitUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen.at(0), "notice \"通知一\" noack");
    EXPECT_EQ(seen.at(1), "notice \"通知二\" ack");
    EXPECT_EQ(seen.at(2), "notice \"通知三\" ack");
    std::string ack1, ack2;
    ASSERT_TRUE(server.waitFor("ack", [](const rapidjson::Document& d) { return d["seq"] == 1; }, siotest::kWaitMs, &ack1));
    ASSERT_TRUE(server.waitFor("ack", [](const rapidjson::Document& d) { return d["seq"] == 2; }, siotest::kWaitMs, &ack2));
    EXPECT_NE(ack1.find(R"("args":["收到 通知二"])"), std::string::npos) << ack1;
    EXPECT_NE(ack2.find(R"("args":["收到 通知三"])"), std::string::npos) << ack2;

    // An event that asks for an acknowledgement gets one even with no listener bound.
    server.send(R"({"cmd":"emit","nsp":"/teacher","event":"unbound","args":[1],"ack":true,"seq":3})");
    std::string ack3;
    ASSERT_TRUE(server.waitFor("ack", [](const rapidjson::Document& d) { return d["seq"] == 3; }, siotest::kWaitMs, &ack3));
    EXPECT_NE(ack3.find(R"("args":[])"), std::string::npos) << ack3;
}

TEST_F(SioEvents, BinaryAttachmentsBothWaysAreByteExact)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string a("\x00\x01\x02\xff", 4);
    const std::string b("\x04payload", 8);  // starts like an old-style attachment marker
    const std::string c("42[\"not text\"]");  // looks like a text frame
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);

    message::ptr nested = sio::object_message::create();
    nested->get_map()["x"] = bin(b);
    message::ptr list = sio::array_message::create();
    list->get_vector().push_back(bin(c));
    list->get_vector().push_back(str("文字"));
    list->get_vector().push_back(bin(big));
    nested->get_map()["list"] = list;
    message::list args;
    args.push(bin(a));
    args.push(nested);
    const std::string expected = "[" + show(args[0]) + "," + show(args[1]) + "]";

    Inbox acks;
    ASSERT_TRUE(teacher->emit("files", args, [&acks](const message::list& reply) { acks.add(show(reply)); }));
    std::string line;
    ASSERT_TRUE(server.waitFor("event", siotest::kWaitMs, &line));
    rapidjson::Document d;
    d.Parse(line.c_str());
    ASSERT_TRUE(d["args"].IsArray());
    EXPECT_EQ(d["args"][0]["$bin"].GetString(), siotest::hex(a));
    EXPECT_EQ(d["args"][1]["x"]["$bin"].GetString(), siotest::hex(b));
    EXPECT_EQ(d["args"][1]["list"][0]["$bin"].GetString(), siotest::hex(c));
    EXPECT_STREQ(d["args"][1]["list"][1].GetString(), "文字");
    EXPECT_EQ(d["args"][1]["list"][2]["$bin"].GetString(), siotest::hex(big));
    // The server's echo comes back as a binary ack with the same attachments.
    ASSERT_TRUE(siotest::waitUntil([&] { return acks.size() == 1; }, siotest::kWaitMs));
    EXPECT_EQ(acks.at(0), expected);

    // Server to client: a binary event, and a binary acknowledgement of the server's request.
    Inbox seen;
    teacher->on("srvbin", [&seen](sio::event& ev) {
        seen.add(show(ev.get_messages()));
        if (ev.need_ack()) {
            message::list reply;
            reply.push(bin(std::string("\xde\xad\x00\xbe\xef", 5)));
            ev.put_ack_message(reply);
        }
    });
    server.send(R"({"cmd":"emit","nsp":"/teacher","event":"srvbin","args":[{"$bin":"000104ff"},)"
                R"({"deep":[{"$bin":"34327878"},{"$bin":""}]}],"ack":true,"seq":9})");
    ASSERT_TRUE(siotest::waitUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen.at(0), R"([{"$bin":"000104ff"},{"deep":[{"$bin":"34327878"},{"$bin":""}]}])");
    std::string ack;
    ASSERT_TRUE(server.waitFor("ack", siotest::kWaitMs, &ack));
    EXPECT_NE(ack.find(R"("args":[{"$bin":"dead00beef"}])"), std::string::npos) << ack;
}

// What socket.io would kill the whole connection for is refused here, and the connection
// stays up for what follows.
TEST_F(SioEvents, RefusesWhatTheServerWouldDropTheConnectionFor)
{
    ASSERT_NO_FATAL_FAILURE(start(10000));
    for (const char* reserved :
         {"connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"}) {
        EXPECT_FALSE(teacher->emit(reserved, str("x"))) << reserved;
    }
    EXPECT_FALSE(teacher->emit("big", str(std::string(12000, 'a'))));
    EXPECT_FALSE(teacher->emit("bigbin", bin(std::string(12000, 'b'))));
    EXPECT_FALSE(teacher->emit("latin1", str("caf\xe9")));
    message::list nan;
    nan.push(sio::double_message::create(std::nan("")));
    nan.push(sio::double_message::create(-HUGE_VAL));
    nan.push(sio::double_message::create(0.5));
    EXPECT_TRUE(teacher->emit("numbers", nan));
    EXPECT_TRUE(teacher->emit("fits", str(std::string(9000, 'c'))));

    EXPECT_NE(serverEvent("numbers").find(R"("args":[null,null,0.5])"), std::string::npos);
    EXPECT_FALSE(serverEvent("fits").empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.count("event"), 2);
    EXPECT_EQ(rec.count("reconnecting"), 0);
    rapidjson::Document stats;
    ASSERT_TRUE(server.stats(stats));
    EXPECT_EQ(stats["engineConnections"].GetInt(), 1);
}

TEST_F(SioEvents, HostileFramesFromTheServerLeaveTheSessionRunning)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::atomic<int> after{0}, hostile{0};
    teacher->on("after", [&](sio::event&) { ++after; });
    teacher->on("x", [&](sio::event&) { ++hostile; });
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const char* frames[] = {
        R"(2/teacher,99999999999["x"])",              // ack id over 32 bits
        R"(2/teacher,-5["x"])",                       // negative ack id
        R"(3/teacher,1x["x"])",                       // ack id not a number
        R"(5zz-/teacher,["x",{"_placeholder":true}])",  // attachment count not a number
        R"(6/teacher,["x"])",                           // binary ack without count
        R"(2/teacher,["x",{"_placeholder":true,"num":"zero"}])",
        R"(2/teacher,{"not":"an array"})",
        R"(2/teacher,[17])",
        R"(3/teacher,4294967297[1])",
        R"(2/teacher,["x")",
    };
    for (const char* f : frames) {
        rapidjson::StringBuffer buf;
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        w.StartObject();
        w.Key("cmd");
        w.String("raw");
        w.Key("data");
        w.String(f);
        w.EndObject();
        server.send(buf.GetString());
    }
    server.send(R"({"cmd":"raw","data":"2/teacher,[\"x\",)" + deep + "]\"}");
    server.send(R"({"cmd":"emit","nsp":"/teacher","event":"after","args":[]})");
    ASSERT_TRUE(siotest::waitUntil([&] { return after.load() == 1; }, siotest::kWaitMs));
    // The well-formed ones among them arrive; the malformed ones are dropped.
    EXPECT_EQ(hostile.load(), 2);
    EXPECT_EQ(rec.count("reconnecting"), 0);
}

// Listeners removed on one thread are never running or called on the network thread once
// the removal returns; emits from two threads all get their acknowledgement exactly once.
TEST_F(SioEvents, ListenersAndEmitsFromTwoThreads)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::atomic<bool> removed{false};
    std::atomic<int> calls{0}, lateCalls{0};
    teacher->on("flood", [&](sio::event&) {
        ++calls;
        if (removed)
            ++lateCalls;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (removed)
            ++lateCalls;
    });
    server.send(R"({"cmd":"emit","nsp":"/teacher","event":"flood","args":[1],"repeat":2000})");

    std::atomic<int> acked{0}, twice{0};
    auto emitter = [&](int base) {
        for (int i = 0; i < 200; ++i) {
            auto done = std::make_shared<std::atomic<bool>>(false);
            teacher->emit("echo", sio::int_message::create(base + i), [&, done](const message::list&) {
                if (done->exchange(true))
                    ++twice;
                ++acked;
            });
        }
    };
    ASSERT_TRUE(siotest::waitUntil([&] { return calls.load() > 0; }));
    std::thread other(emitter, 1000);
    emitter(0);
    teacher->off_all();
    removed = true;
    other.join();
    ASSERT_TRUE(siotest::waitUntil([&] { return acked.load() == 400; }, siotest::kWaitMs)) << acked.load();
    EXPECT_EQ(twice.load(), 0);
    EXPECT_EQ(lateCalls.load(), 0);
    EXPECT_LT(calls.load(), 2000);
}

// An event whose answer can no longer come, because the server ended the namespace or the
// connection dropped before answering, is called back once without an answer; one answered
// just before the close is called back once with it. A no-answer callback runs instead of the
// acknowledgement callback. Nothing more comes once the client is connected again.
TEST(SioUnanswered, EventLeftUnansweredByAClosingPeerIsCalledBackOnce)
{
    struct Case {
        const char* name;
        std::vector<std::string> commands;  // after the server has the events, answers held
        bool socketCloses;                  // else the connection drops and comes back
        std::vector<std::string> calls;     // in the order the events were emitted
    };
    const Case cases[] = {
        {"namespace ended before the answer",
         {R"({"cmd":"disconnect","nsp":"/teacher"})"},
         true,
         {"ack []", "no answer"}},
        {"connection dropped before the answer", {R"({"cmd":"drop"})"}, false, {"ack []", "no answer"}},
        {"answered, then the namespace ended",
         {R"({"cmd":"release","event":"ask"})", R"({"cmd":"disconnect","nsp":"/teacher"})"},
         true,
         {"ack [\"one\"]", "ack [\"two\"]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inbox calls, later;  // outlive the client that calls into them
        SioTestServer server;
        ASSERT_TRUE(server.start(siotest::ServerOptions()));
        Recorder rec;
        sio::client client;
        siotest::recordListeners(client, rec);
        client.set_reconnect_delay(50);
        client.set_reconnect_delay_max(100);
        sio::socket::ptr teacher = client.socket("/teacher");
        client.connect(server.url());
        ASSERT_TRUE(rec.waitFor("socket_open:/teacher", siotest::kWaitMs));
        server.send(R"({"cmd":"hold","event":"ask"})");
        ASSERT_TRUE(server.waitFor("holding", siotest::kWaitMs));

        ASSERT_TRUE(teacher->emit("ask", str("one"), [&calls](const message::list& l) { calls.add("ack " + show(l)); }));
        ASSERT_TRUE(teacher->emit(
            "ask", str("two"), [&calls](const message::list& l) { calls.add("ack " + show(l)); },
            [&calls] { calls.add("no answer"); }));
        ASSERT_TRUE(server.waitFor("event", [](const rapidjson::Document& d) { return d["args"][0] == "two"; }, siotest::kWaitMs));
        for (const std::string& command : c.commands)
            server.send(command);
        ASSERT_TRUE(siotest::waitUntil([&] { return calls.size() == c.calls.size(); }, siotest::kWaitMs)) << calls.size();
        EXPECT_EQ(calls.all(), c.calls);

        // Connected again (a new socket after the namespace ended, the same one after a drop):
        // an answer to a new event comes, and still no second call for the old ones.
        server.send(R"({"cmd":"release","event":"ask"})");
        if (c.socketCloses)
            ASSERT_TRUE(rec.waitFor("socket_close:/teacher", siotest::kWaitMs));
        sio::socket::ptr again = client.socket("/teacher");
        ASSERT_TRUE(rec.waitFor("socket_open:/teacher", siotest::kWaitMs, 2));
        ASSERT_TRUE(again->emit("later", str("three"), [&later](const message::list& l) { later.add(show(l)); }));
        ASSERT_TRUE(siotest::waitUntil([&] { return later.size() == 1; }, siotest::kWaitMs));
        EXPECT_EQ(later.at(0), "[\"three\"]");
        EXPECT_EQ(calls.all(), c.calls);
    }
}

}  // namespace
