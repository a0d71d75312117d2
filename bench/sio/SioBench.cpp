// socket.io client against the local socket.io 4 server, next to the floor: a bare websocketpp
// connection that writes and parses the same engine.io/socket.io frames by hand.
// Prints acknowledged round-trip latency (p50, p99 over 10,000 emits), one-way throughput of
// 1 KiB events, the ratios, and the client's resident memory over 1,000,000 events.
#include "SioTestServer.h"
#include "sio_client.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 10000;
constexpr int kEvents = 100000;
constexpr int kWindow = 2000;  // events between flow-control acknowledgements
constexpr long kMemoryEvents = 1000000;
constexpr int kRounds = 3;

long rssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Waits for acknowledgements counted by a callback on the network thread.
class AckGate {
public:
    void done()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_cv.notify_all();
    }
    void waitFor(long count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_count >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    long m_count = 0;
};

// The operations both contenders offer to the measuring code.
struct Contender {
    std::function<void(const std::function<void()>&)> emitAck;  // "bench_ack", callback on ack
    std::function<void()> emitEvent;                             // "bench_event" with 1 KiB
};

struct Figures {
    double p50us = 0, p99us = 0, eventsPerSecond = 0;
};

Figures measure(Contender& c)
{
    Figures f;
    std::vector<double> lat;
    lat.reserve(kRoundTrips);
    AckGate gate;
    for (int i = 0; i < 200; ++i) {  // warm-up
        c.emitAck([&] { gate.done(); });
        gate.waitFor(i + 1);
    }
    for (int i = 0; i < kRoundTrips; ++i) {
        const auto t0 = Clock::now();
        c.emitAck([&] { gate.done(); });
        gate.waitFor(200 + i + 1);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(lat.begin(), lat.end());
    f.p50us = lat[lat.size() / 2];
    f.p99us = lat[lat.size() * 99 / 100];

    AckGate windows;
    const auto t0 = Clock::now();
    for (int i = 0; i < kEvents / kWindow; ++i) {
        for (int j = 0; j < kWindow; ++j)
            c.emitEvent();
        c.emitAck([&] { windows.done(); });
        if (i > 0)
            windows.waitFor(i);  // at most two windows in flight
    }
    windows.waitFor(kEvents / kWindow);
    f.eventsPerSecond = kEvents / std::chrono::duration<double>(Clock::now() - t0).count();
    return f;
}

Figures median(std::vector<Figures> rounds)
{
    Figures m;
    auto pick = [&rounds](double Figures::*field) {
        std::vector<double> v;
        for (const auto& r : rounds)
            v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    m.p50us = pick(&Figures::p50us);
    m.p99us = pick(&Figures::p99us);
    m.eventsPerSecond = pick(&Figures::eventsPerSecond);
    return m;
}

const std::string& kiloPayload()
{
    static const std::string p(1024, 'x');
    return p;
}

// The floor: hand-written frames on a bare websocketpp connection.
class Floor {
public:
    using ws_client = websocketpp::client<websocketpp::config::asio_client>;

    bool connect(int port)
    {
        m_ws.clear_access_channels(websocketpp::log::alevel::all);
        m_ws.clear_error_channels(websocketpp::log::elevel::all);
        m_ws.init_asio();
        m_ws.set_open_handler([this](websocketpp::connection_hdl h) { m_hdl = h; });
        m_ws.set_message_handler([this](websocketpp::connection_hdl h, ws_client::message_ptr msg) {
            const std::string& p = msg->get_payload();
            if (p == "2") {
                m_ws.send(h, "3", websocketpp::frame::opcode::text);
            } else if (p[0] == '0') {
                m_ws.send(h, "40/bench,", websocketpp::frame::opcode::text);
            } else if (p.compare(0, 9, "40/bench,") == 0) {
                m_ready = true;
            } else if (p.compare(0, 9, "43/bench,") == 0) {
                unsigned id = 0;
                for (size_t i = 9; i < p.size() && p[i] >= '0' && p[i] <= '9'; ++i)
                    id = id * 10 + unsigned(p[i] - '0');
                std::function<void()> cb;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    auto it = m_acks.find(id);
                    if (it != m_acks.end()) {
                        cb = std::move(it->second);
                        m_acks.erase(it);
                    }
                }
                if (cb)
                    cb();
            }
        });
        websocketpp::lib::error_code ec;
        auto con = m_ws.get_connection(
            "ws://127.0.0.1:" + std::to_string(port) + "/socket.io/?EIO=4&transport=websocket", ec);
        if (ec)
            return false;
        m_ws.connect(con);
        m_thread = std::thread([this] { m_ws.run(); });
        for (int i = 0; i < 500 && !m_ready; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_ready;
    }

    void close()
    {
        websocketpp::lib::error_code ec;
        m_ws.close(m_hdl, websocketpp::close::status::normal, "", ec);
        m_thread.join();
    }

    Contender contender()
    {
        Contender c;
        c.emitAck = [this](const std::function<void()>& cb) {
            unsigned id;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                id = m_nextId++;
                m_acks.emplace(id, cb);
            }
            m_ws.send(m_hdl, "42/bench," + std::to_string(id) + "[\"bench_ack\"]", websocketpp::frame::opcode::text);
        };
        c.emitEvent = [this] {
            m_ws.send(m_hdl, "42/bench,[\"bench_event\",\"" + kiloPayload() + "\"]", websocketpp::frame::opcode::text);
        };
        return c;
    }

private:
    ws_client m_ws;
    websocketpp::connection_hdl m_hdl;
    std::thread m_thread;
    std::atomic<bool> m_ready{false};
    std::mutex m_mutex;
    std::map<unsigned, std::function<void()>> m_acks;
    unsigned m_nextId = 1;
};

}  // namespace

int main()
{
    siotest::SioTestServer server;
    siotest::ServerOptions options;
    if (!server.start(options))
        return 1;

    // Both connected at once and measured in alternating rounds, so that server warm-up and
    // load from other processes fall on both alike; the medians of the rounds are printed.
    Floor f;
    if (!f.connect(server.port())) {
        std::fprintf(stderr, "floor: cannot connect\n");
        return 1;
    }
    Contender floorContender = f.contender();
    std::vector<Figures> floorRounds, ourRounds;
    long rssStart = 0;
    std::vector<std::pair<long, long>> rss;
    {
        sio::client client;
        std::atomic<bool> ready{false};
        client.set_socket_open_listener([&](const std::string& nsp) {
            if (nsp == "/bench")
                ready = true;
        });
        sio::socket::ptr bench = client.socket("/bench");
        client.connect(server.url());
        for (int i = 0; i < 500 && !ready; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!ready) {
            std::fprintf(stderr, "client: cannot connect\n");
            return 1;
        }
        const sio::message::ptr payload = sio::string_message::create(kiloPayload());
        Contender c;
        c.emitAck = [&](const std::function<void()>& cb) {
            bench->emit("bench_ack", sio::message::list(), [cb](const sio::message::list&) { cb(); });
        };
        c.emitEvent = [&] { bench->emit("bench_event", payload); };
        for (int round = 0; round < kRounds; ++round) {
            floorRounds.push_back(measure(floorContender));
            ourRounds.push_back(measure(c));
        }

        // Memory over a million events, sampled every 100,000.
        AckGate windows;
        rssStart = rssKiB();
        for (long i = 0; i < kMemoryEvents / kWindow; ++i) {
            for (int j = 0; j < kWindow; ++j)
                c.emitEvent();
            c.emitAck([&] { windows.done(); });
            if (i > 0)
                windows.waitFor(i);
            if ((i + 1) * kWindow % 100000 == 0)
                rss.emplace_back((i + 1) * kWindow, rssKiB());
        }
        windows.waitFor(kMemoryEvents / kWindow);
        client.sync_close();
    }
    f.close();
    const Figures floor = median(floorRounds);
    const Figures ours = median(ourRounds);

    std::printf("medians of %d alternating rounds\n", kRounds);
    std::printf("socket.io round trip with acknowledgement, %d emits (microseconds)\n", kRoundTrips);
    std::printf("  %-8s p50 %8.1f   p99 %8.1f\n", "floor", floor.p50us, floor.p99us);
    std::printf("  %-8s p50 %8.1f   p99 %8.1f\n", "client", ours.p50us, ours.p99us);
    std::printf("  ratio    p50 %8.3fx  p99 %8.3fx   (target p50 <= 1.10x)\n", ours.p50us / floor.p50us,
                ours.p99us / floor.p99us);
    std::printf("one-way events of 1 KiB, %d events (events/s)\n", kEvents);
    std::printf("  %-8s %10.0f\n", "floor", floor.eventsPerSecond);
    std::printf("  %-8s %10.0f\n", "client", ours.eventsPerSecond);
    std::printf("  ratio    %10.3fx  (target >= 0.90x)\n", ours.eventsPerSecond / floor.eventsPerSecond);
    std::printf("client resident memory over %ld events (KiB): start %ld\n", kMemoryEvents, rssStart);
    for (const auto& s : rss)
        std::printf("  after %7ld events: %ld\n", s.first, s.second);
    return 0;
}
