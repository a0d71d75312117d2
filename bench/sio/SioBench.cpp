// socket.io client against the local socket.io 4 server, next to two references:
//  - the floor: pre-built, pre-masked websocket frames of the same events written on a raw TCP
//    socket in a tight loop (no library, no allocation per event), so "x of the floor" is a
//    bound for one-way throughput;
//  - the websocketpp baseline: a bare websocketpp connection that writes and parses the same
//    engine.io/socket.io frames by hand through the library's ordinary send.
// Prints acknowledged round-trip latency (p50, p99 over 10,000 emits; client and baseline),
// one-way throughput of 1 KiB events (all three), the ratios with what each was measured
// against, and the client's resident memory over 1,000,000 events.
#include "SioTestServer.h"
#include "sio_client.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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
// kEvents and kMemoryEvents must stay multiples of this. The loops send kEvents / kWindow = 50 and
// kMemoryEvents / kWindow = 500 whole windows, while the rate is worked out from the full kEvents,
// so a remainder would be counted but not sent.
constexpr int kWindow = 2000;  // events between flow-control acknowledgements
constexpr long kMemoryEvents = 1000000;
// Odd, so that the middle element of the sorted rounds is a true median.
constexpr int kRounds = 3;

// Resident memory of the whole process in KiB, taken from the "VmRSS:" line that Linux keeps in
// /proc; -1 when there is no such line. std::stol skips the blanks before the number and stops at
// the unit after it.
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
    // Notifying while the lock is held keeps the waiter from returning before notify_all has
    // finished. The gates are locals of the waiting function, so a later notify could touch a
    // destroyed condition variable.
    void done()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_cv.notify_all();
    }
    // The count only grows and is not reset, so callers pass a running total, not the number of
    // further acknowledgements. It returns at once when the total has already been reached, and it
    // has no time-out: a lost acknowledgement blocks for good.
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
    // emitAck must return without waiting for the reply, since measure() keeps sending while an
    // acknowledgement is still under way.
    std::function<void(const std::function<void()>&)> emitAck;  // "bench_ack", callback on ack
    std::function<void()> emitEvent;                             // "bench_event" with 1 KiB
};

// Results of one round, or the medians of several; latencies in microseconds.
struct Figures {
    double p50us = 0, p99us = 0, eventsPerSecond = 0;
};

// Runs one contender through the latency part and then the throughput part. Both gates live on
// this stack and the callbacks hold references to them, so each part waits for its last
// acknowledgement before the function can return.
Figures measure(Contender& c)
{
    Figures f;
    std::vector<double> lat;
    lat.reserve(kRoundTrips);
    AckGate gate;
    // These 200 round trips are not recorded, but they stay in the gate's count. That is why the
    // measured loop waits for 200 + i + 1.
    for (int i = 0; i < 200; ++i) {  // warm-up
        c.emitAck([&] { gate.done(); });
        gate.waitFor(i + 1);
    }
    for (int i = 0; i < kRoundTrips; ++i) {
        // One emit is outstanding at a time, so a sample holds the send, the server's reply and
        // the wake-up of this thread.
        const auto t0 = Clock::now();
        c.emitAck([&] { gate.done(); });
        gate.waitFor(200 + i + 1);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(lat.begin(), lat.end());
    // With 10,000 sorted samples p50 is index 5000 and p99 is index 9900, which leaves 99 slower
    // samples above it.
    f.p50us = lat[lat.size() / 2];
    f.p99us = lat[lat.size() * 99 / 100];

    AckGate windows;
    // The clock runs until the last window is acknowledged, so events still queued in a library or
    // a socket buffer do not count as sent.
    const auto t0 = Clock::now();
    for (int i = 0; i < kEvents / kWindow; ++i) {
        for (int j = 0; j < kWindow; ++j)
            c.emitEvent();
        // The acknowledged emit follows its window on the same connection and serves as the marker
        // that the window has been handled.
        c.emitAck([&] { windows.done(); });
        // With i = 1 two windows are out and this waits for the first. Window 2 then starts with
        // just window 1 possibly open, so the sender rarely stands idle and the queue stays
        // bounded.
        if (i > 0)
            windows.waitFor(i);  // at most two windows in flight
    }
    windows.waitFor(kEvents / kWindow);
    f.eventsPerSecond = kEvents / std::chrono::duration<double>(Clock::now() - t0).count();
    return f;
}

// Takes the median of each figure on its own, so p50, p99 and the rate may come from different
// rounds. The list must not be empty; it is a copy, and the rounds themselves are not reordered.
Figures median(std::vector<Figures> rounds)
{
    Figures m;
    // The pointer to member lets one lambda serve all three fields.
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

// Built once and handed out by reference, so that the contenders send the same 1,024 bytes and
// none pays for making them anew.
const std::string& kiloPayload()
{
    static const std::string p(1024, 'x');
    return p;
}

// The floor: hand-written frames on a bare websocketpp connection.
class Floor {
public:
    using ws_client = websocketpp::client<websocketpp::config::asio_client>;

    // Opens the connection, joins /bench and returns true once the server has confirmed the join.
    // The handlers are set before the network thread starts, so no early message can slip past
    // them.
    bool connect(int port)
    {
        m_ws.clear_access_channels(websocketpp::log::alevel::all);
        m_ws.clear_error_channels(websocketpp::log::elevel::all);
        m_ws.init_asio();
        // Kept for the sends that start on the measuring thread; the message handler uses the
        // handle it is given.
        m_ws.set_open_handler([this](websocketpp::connection_hdl h) { m_hdl = h; });
        m_ws.set_message_handler([this](websocketpp::connection_hdl h, ws_client::message_ptr msg) {
            const std::string& p = msg->get_payload();
            // Engine.io heartbeat: the server sends "2" and drops a client that does not answer
            // "3".
            if (p == "2") {
                // The engine.io open packet starts with '0'. The namespace may be joined only
                // after it, hence the "40/bench," as an answer here.
                m_ws.send(h, "3", websocketpp::frame::opcode::text);
            } else if (p[0] == '0') {
                m_ws.send(h, "40/bench,", websocketpp::frame::opcode::text);
            } else if (p.compare(0, 9, "40/bench,") == 0) {
                m_ready = true;
            } else if (p.compare(0, 9, "43/bench,") == 0) {
                // The digits after the nine characters of "43/bench," are the acknowledgement id:
                // "43/bench,17[]" gives 1, then 1 * 10 + 7 = 17, and stops at the bracket.
                unsigned id = 0;
                for (size_t i = 9; i < p.size() && p[i] >= '0' && p[i] <= '9'; ++i)
                    id = id * 10 + unsigned(p[i] - '0');
                // The callback is moved out and its entry erased under the lock, then called
                // without it. A callback that emits again would otherwise lock m_mutex twice on
                // one thread.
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
        // connect() only queues the work. It comes before run(), which returns at once when the io
        // loop has nothing to do.
        m_ws.connect(con);
        m_thread = std::thread([this] { m_ws.run(); });
        // Waits at most 500 * 10 ms = 5 s for the handler on the network thread to set m_ready.
        for (int i = 0; i < 500 && !m_ready; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_ready;
    }

    void close()
    {
        websocketpp::lib::error_code ec;
        // The error_code overload reports a failed close through ec instead of throwing. The join
        // below then lasts until run() has no work left.
        m_ws.close(m_hdl, websocketpp::close::status::normal, "", ec);
        m_thread.join();
    }

    // The returned functions hold this object's address, so the Contender must not be used after
    // the Floor is gone.
    Contender contender()
    {
        Contender c;
        c.emitAck = [this](const std::function<void()>& cb) {
            unsigned id;
            {
                // The callback is stored before the frame is sent. The reply is handled on the
                // network thread and could otherwise arrive before its entry exists.
                std::lock_guard<std::mutex> lock(m_mutex);
                id = m_nextId++;
                m_acks.emplace(id, cb);
            }
            // The id stands between the namespace and the JSON array, for example
            // 42/bench,17["bench_ack"], and the server repeats it in its 43 reply.
            m_ws.send(m_hdl, "42/bench," + std::to_string(id) + "[\"bench_ack\"]", websocketpp::frame::opcode::text);
        };
        c.emitEvent = [this] {
            // One new string per event is part of what this reference measures, so the text is not
            // kept between calls.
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
    // Callbacks still waiting for their reply, by id. The sending thread adds them and the network
    // thread takes them out, both under m_mutex.
    std::map<unsigned, std::function<void()>> m_acks;
    unsigned m_nextId = 1;
};

// The floor: the same one-way traffic as measure()'s throughput part (windows of events, each
// followed by an acknowledged emit, at most two windows in flight), written as pre-masked
// websocket frames on a raw socket. Every frame is built before the clock starts.
class RawFloor {
public:
    ~RawFloor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Does the websocket handshake, the engine.io open and the namespace join by hand, all
    // blocking on the calling thread. False at the first step that fails; the destructor then
    // closes the socket.
    bool connect(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return false;
        // Without this the kernel may hold back the small acknowledgement frame behind a window
        // until earlier data is confirmed, which would add waiting time to the throughput.
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string request = "GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (!writeAll(request.data(), request.size()))
            return false;
        std::string head;
        char c;
        // Read byte by byte up to the blank line, because the server's first websocket frame may
        // follow directly. A larger read could swallow part of it, and readText() would start in
        // the middle of a frame.
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            if (::read(m_fd, &c, 1) != 1)
                return false;
            head += c;
        }
        // 101 is the status for switching protocols; with another answer the connection would not
        // carry websocket frames.
        if (head.compare(0, 12, "HTTP/1.1 101") != 0)
            return false;
        std::string text;
        if (!readText(&text) || text.empty() || text[0] != '0')  // engine.io open
            return false;
        const std::string join = frame("40/bench,");
        if (!writeAll(join.data(), join.size()))
            return false;
        // Other text messages before the confirmation are skipped.
        while (readText(&text))
            if (text.compare(0, 9, "40/bench,") == 0)
                return true;
        return false;
    }

    // Events per second over kEvents events; 0 when the connection failed.
    double throughput()
    {
        // One window of events as one buffer, and one acknowledged emit per window.
        std::string window;
        // The event text is 1,051 bytes: 25 before the payload, 1,024 of payload and 2 after it.
        // With 8 bytes of header and mask a frame has 1,059, so a window is a buffer of 2,118,000
        // bytes.
        const std::string event = frame("42/bench,[\"bench_event\",\"" + kiloPayload() + "\"]");
        for (int j = 0; j < kWindow; ++j)
            window += event;
        std::vector<std::string> acks;
        // Ids continue across rounds: the first call uses 1 to 50 and the second 51 to 100, so a
        // reply cannot be taken for one of another round.
        for (int i = 0; i < kEvents / kWindow; ++i)
            acks.push_back(frame("42/bench," + std::to_string(m_nextId + i) + "[\"bench_ack\"]"));
        const auto t0 = Clock::now();
        for (int i = 0; i < kEvents / kWindow; ++i) {
            if (!writeAll(window.data(), window.size()) || !writeAll(acks[i].data(), acks[i].size()))
                return 0;
            // Same rule as in measure(): after window i, wait for the reply to window i - 1. This
            // is also where incoming data is read and heartbeats are answered.
            if (i > 0 && !waitAck(m_nextId + i - 1))
                return 0;
        }
        if (!waitAck(m_nextId + kEvents / kWindow - 1))
            return 0;
        // Advanced only after a complete round, once all ids built from the old value have been
        // used.
        m_nextId += kEvents / kWindow;
        return kEvents / std::chrono::duration<double>(Clock::now() - t0).count();
    }

private:
    // A masked text frame (frames from a client must be masked).
    static std::string frame(const std::string& payload)
    {
        // A fixed mask is enough, since the receiver takes it from the frame and applies the same
        // XOR again. It also lets the frames be built in advance.
        static const uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
        std::string f;
        // 0x81 marks a final frame of type text. In the next byte the bit 0x80 says that the
        // payload is masked.
        f += char(0x81);
        if (payload.size() < 126) {
            f += char(0x80 | payload.size());
        } else {
            // From 126 bytes on, the length field holds 126 and the real length follows as two
            // bytes, high byte first: 1,051 becomes 0x04 0x1b. This form reaches up to 65,535
            // bytes, which bounds the payload.
            f += char(0x80 | 126);
            f += char((payload.size() >> 8) & 0xff);
            f += char(payload.size() & 0xff);
        }
        f.append(reinterpret_cast<const char*>(kMask), 4);
        for (size_t i = 0; i < payload.size(); ++i)
            f += char(payload[i] ^ kMask[i % 4]);
        return f;
    }

    bool writeAll(const char* data, size_t size)
    {
        // write() may take only part of a buffer, above all of a 2 MB window, so the rest is
        // offered again until nothing is left.
        while (size > 0) {
            const ssize_t n = ::write(m_fd, data, size);
            if (n <= 0)
                return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    }

    bool readExact(char* data, size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::read(m_fd, data, size);
            // 0 means that the server closed the connection, which counts as a failure just like
            // an error.
            if (n <= 0)
                return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    }

    // The next text message from the server (its frames are not masked); answers pings.
    bool readText(std::string* text)
    {
        for (;;) {
            unsigned char h[2];
            if (!readExact(reinterpret_cast<char*>(h), 2))
                return false;
            // The low seven bits hold the length itself up to 125; 126 announces two further
            // length bytes and 127 eight.
            uint64_t length = h[1] & 0x7f;
            if (length == 126 || length == 127) {
                unsigned char ext[8];
                const size_t n = length == 126 ? 2 : 8;
                if (!readExact(reinterpret_cast<char*>(ext), n))
                    return false;
                length = 0;
                // Network byte order: 0x04 0x1b gives (4 << 8) | 27 = 1,051.
                for (size_t i = 0; i < n; ++i)
                    length = (length << 8) | ext[i];
            }
            // The payload is read even for frames that are then skipped, otherwise the next header
            // would be read from the middle of it.
            text->resize(length);
            if (length > 0 && !readExact(&(*text)[0], length))
                return false;
            if ((h[0] & 0x0f) != 0x1)
                continue;  // not text
            if (*text == "2") {
                const std::string pong = frame("3");
                if (!writeAll(pong.data(), pong.size()))
                    return false;
                continue;
            }
            return true;
        }
    }

    bool waitAck(unsigned id)
    {
        // The bracket ends the id. Without it, waiting for id 1 would also accept "43/bench,17[".
        const std::string expected = "43/bench," + std::to_string(id) + "[";
        std::string text;
        // Messages that do not match are dropped, so replies must be awaited in the order in which
        // the server sends them.
        while (readText(&text))
            if (text.compare(0, expected.size(), expected) == 0)
                return true;
        return false;
    }

    int m_fd = -1;
    unsigned m_nextId = 1;
};

}  // namespace

int main()
{
    siotest::SioTestServer server;
    siotest::ServerOptions options;
    if (!server.start(options))
        return 1;

    // All connected at once and measured in alternating rounds, so that server warm-up and
    // load from other processes fall on all alike; the medians of the rounds are printed.
    Floor f;
    if (!f.connect(server.port())) {
        std::fprintf(stderr, "websocketpp baseline: cannot connect\n");
        return 1;
    }
    RawFloor raw;
    if (!raw.connect(server.port())) {
        std::fprintf(stderr, "raw floor: cannot connect\n");
        return 1;
    }
    // These are the numbers printed as "baseline"; the line printed as "floor" comes from
    // RawFloor.
    Contender floorContender = f.contender();
    std::vector<Figures> floorRounds, ourRounds;
    std::vector<double> rawRounds;
    long rssStart = 0;
    std::vector<std::pair<long, long>> rss;
    {
        sio::client client;
        // Set by the listener on the client's network thread and polled here, hence atomic. The
        // listener is installed before connect() so that the opening of the namespace is not
        // missed.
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
        // One message object is shared by all events, so creating the payload is not part of the
        // measured cost.
        const sio::message::ptr payload = sio::string_message::create(kiloPayload());
        Contender c;
        // cb is captured by value: the reply comes after this call has returned, when the
        // reference may no longer be valid.
        c.emitAck = [&](const std::function<void()>& cb) {
            bench->emit("bench_ack", sio::message::list(), [cb](const sio::message::list&) { cb(); });
        };
        c.emitEvent = [&] { bench->emit("bench_event", payload); };
        for (int round = 0; round < kRounds; ++round) {
            rawRounds.push_back(raw.throughput());
            floorRounds.push_back(measure(floorContender));
            ourRounds.push_back(measure(c));
        }

        // Memory over a million events, sampled every 100,000.
        AckGate windows;
        // Read after the timed rounds, so buffers that grew there are already in the start value.
        // The number covers the whole process with the other two connections, so it is the growth
        // that matters.
        rssStart = rssKiB();
        for (long i = 0; i < kMemoryEvents / kWindow; ++i) {
            for (int j = 0; j < kWindow; ++j)
                c.emitEvent();
            c.emitAck([&] { windows.done(); });
            if (i > 0)
                windows.waitFor(i);
            // True at every 50th window: i = 49 gives 100,000. That makes ten samples, each with
            // at most one window still unacknowledged.
            if ((i + 1) * kWindow % 100000 == 0)
                rss.emplace_back((i + 1) * kWindow, rssKiB());
        }
        windows.waitFor(kMemoryEvents / kWindow);
        // Ends the network thread before the block is left. The callbacks refer to locals that are
        // destroyed before the client, such as ready and windows.
        client.sync_close();
    }
    f.close();
    const Figures floor = median(floorRounds);
    const Figures ours = median(ourRounds);
    // A failed raw round counts as 0 and sorts to the front. One failure in three still leaves a
    // measured value in the middle; with two the median is 0 and the ratio to the floor is not
    // printed.
    std::sort(rawRounds.begin(), rawRounds.end());
    const double rawFloor = rawRounds[rawRounds.size() / 2];

    std::printf("medians of %d alternating rounds, same server (tools/sio-test-server), namespace /bench\n", kRounds);
    std::printf("references:\n"
                "  floor     pre-built, pre-masked websocket frames written on a raw socket, no library\n"
                "  baseline  websocketpp's ordinary send of hand-written frames (one new string per event)\n");
    std::printf("socket.io round trip with acknowledgement, %d emits (microseconds)\n", kRoundTrips);
    std::printf("  %-8s p50 %8.1f   p99 %8.1f\n", "baseline", floor.p50us, floor.p99us);
    std::printf("  %-8s p50 %8.1f   p99 %8.1f\n", "client", ours.p50us, ours.p99us);
    std::printf("  client/baseline  p50 %8.3fx  p99 %8.3fx\n", ours.p50us / floor.p50us, ours.p99us / floor.p99us);
    std::printf("one-way events of 1 KiB, %d events (events/s)\n", kEvents);
    std::printf("  %-8s %10.0f\n", "floor", rawFloor);
    std::printf("  %-8s %10.0f\n", "baseline", floor.eventsPerSecond);
    std::printf("  %-8s %10.0f\n", "client", ours.eventsPerSecond);
    if (rawFloor > 0)
        std::printf("  client/floor     %8.3fx  (a bound: nothing sends these events faster)\n",
                    ours.eventsPerSecond / rawFloor);
    std::printf("  client/baseline  %8.3fx\n", ours.eventsPerSecond / floor.eventsPerSecond);
    std::printf("client resident memory over %ld events (KiB): start %ld\n", kMemoryEvents, rssStart);
    for (const auto& s : rss)
        std::printf("  after %7ld events: %ld\n", s.first, s.second);
    return 0;
}
