#include "sio_client_impl.h"
#include "sio_packet.h"
#include "sio_socket.h"
#include "sio_log.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace sio {

namespace {

constexpr auto connect_deadline = std::chrono::milliseconds(20000);
constexpr auto close_delay = std::chrono::milliseconds(3000);

// Event names the server kills the connection for.
bool is_reserved_event(const std::string& name)
{
    static const char* const reserved[] = {"connect",       "connect_error", "disconnect",
                                           "disconnecting", "newListener",   "removeListener"};
    for (const char* r : reserved)
        if (name == r)
            return true;
    return false;
}

// One counter for every socket and client of the process; it stays in 1..INT_MAX because
// the wire id is a non-negative 32-bit value.
int next_ack_id()
{
    static std::atomic<int> counter{1};
    int current = counter.load(std::memory_order_relaxed);
    int next;
    do {
        next = current == INT_MAX ? 1 : current + 1;
    } while (!counter.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return current;
}

const message::ptr empty_message;

}  // namespace

const message::ptr& event::get_message() const
{
    return m_messages.size() > 0 ? m_messages[0] : empty_message;
}

void event::put_ack_message(const message::list& ack_message)
{
    if (m_need_ack)
        m_ack_message = ack_message;
}

event::event(const std::string& nsp, const std::string& name, message::list&& messages, bool need_ack)
    : m_nsp(nsp), m_name(name), m_messages(std::move(messages)), m_need_ack(need_ack)
{
}

socket::event_listener event_adapter::do_adapt(const socket::event_listener_with_ack& func)
{
    return [func](event& ev) { func(ev.get_name(), ev.get_message(), ev.need_ack(), ev.modifiable_ack_message()); };
}

class socket::impl : public std::enable_shared_from_this<socket::impl> {
public:
    impl(client_impl* client, const std::string& nsp) : m_client(client), m_nsp(nsp) {}

    void on(const std::string& name, const event_listener& l)
    {
        std::lock_guard<std::recursive_mutex> lock(m_event_mutex);
        m_event_binding[name] = l;
    }
    void off(const std::string& name)
    {
        std::lock_guard<std::recursive_mutex> lock(m_event_mutex);
        m_event_binding.erase(name);
    }
    void off_all()
    {
        std::lock_guard<std::recursive_mutex> lock(m_event_mutex);
        m_event_binding.clear();
    }
    void on_error(const error_listener& l)
    {
        std::lock_guard<std::recursive_mutex> lock(m_event_mutex);
        m_error_listener = l;
    }
    void off_error()
    {
        std::lock_guard<std::recursive_mutex> lock(m_event_mutex);
        m_error_listener = nullptr;
    }

    bool emit(const std::string& name, const message::list& args, const ack_callback& ack,
              const no_answer_callback& no_answer);
    void request_connect();
    void close();
    // The owner is going: what still waits for an answer is forgotten, not called.
    void drop_acks() { take_acks(); }

    // Network thread.
    void on_open() { send_connect(); }
    void on_disconnect();
    void on_close();
    void on_client_closed();
    void on_message_packet(const packet& p);

    const std::string& nsp() const { return m_nsp; }

private:
    struct pending_ack {
        ack_callback answered;
        no_answer_callback unanswered;
    };
    using ack_table = std::map<unsigned, pending_ack>;

    ack_table take_acks()
    {
        std::lock_guard<std::mutex> lock(m_ack_mutex);
        return std::exchange(m_acks, {});
    }
    // Network thread, outside every lock: the callbacks may emit.
    void report_unanswered(ack_table acks, const char* why);
    void send_connect();
    void on_connected();
    void on_event(int ack_id, const std::string& name, message::list&& args);
    void on_ack(int ack_id, message::list&& args);
    void send_packet(packet& p);
    void send_frames(const frame_list& frames);  // any thread
    bool connected()
    {
        std::lock_guard<std::mutex> lock(m_packet_mutex);
        return m_connected;
    }

    // Emptied by the final close; read on the caller's thread by emit.
    std::atomic<client_impl*> m_client;
    const std::string m_nsp;

    // Network thread only.
    bool m_connect_sent = false;  // in the current connection
    std::unique_ptr<boost::asio::steady_timer> m_connect_timer;
    std::unique_ptr<boost::asio::steady_timer> m_close_timer;

    // Whether the namespace is confirmed and the packets waiting for it, read and written
    // together so that a packet is either queued before the flush or sent after it.
    std::mutex m_packet_mutex;
    bool m_connected = false;
    std::deque<frame_list> m_packet_queue;

    // Taken inside m_packet_mutex where both are held: an acknowledgement is stored together
    // with the decision to queue or send its event, so a connection's end or the final close
    // (which take the table under m_packet_mutex) never misses one nor takes one that waits
    // in the queue for the next connection.
    std::mutex m_ack_mutex;
    ack_table m_acks;

    // Held while a listener runs so that off/off_all on another thread waits for it.
    std::recursive_mutex m_event_mutex;
    std::map<std::string, event_listener> m_event_binding;
    error_listener m_error_listener;
};

bool socket::impl::emit(const std::string& name, const message::list& args, const ack_callback& ack,
                        const no_answer_callback& no_answer)
{
    client_impl* client = m_client.load();
    if (!client)
        return false;
    if (is_reserved_event(name)) {
        detail::write_log(log_severity::error, "Send refused,reason: \"%s\" is a reserved event name", name.c_str());
        return false;
    }
    const int ack_id = ack ? next_ack_id() : -1;
    packet p(m_nsp, args.to_array_message(name), ack_id);
    frame_list frames;
    if (!client->encode_frames(p, frames))
        return false;
    std::lock_guard<std::mutex> lock(m_packet_mutex);
    // Closed meanwhile: the final close has taken the table already.
    if (!m_client.load())
        return false;
    if (ack) {
        std::lock_guard<std::mutex> ack_lock(m_ack_mutex);
        m_acks[static_cast<unsigned>(ack_id)] = {ack, no_answer};
    }
    if (m_connected)
        client->write_frames(frames);
    else
        m_packet_queue.push_back(frames);
    return true;
}

void socket::impl::request_connect()
{
    client_impl* client = m_client.load();
    if (!client)
        return;
    std::weak_ptr<impl> weak = shared_from_this();
    client->post([weak] {
        auto self = weak.lock();
        client_impl* c = self ? self->m_client.load() : nullptr;
        if (c && c->session_opened())
            self->send_connect();
    });
}

void socket::impl::close()
{
    client_impl* client = m_client.load();
    if (!client)
        return;
    std::weak_ptr<impl> weak = shared_from_this();
    auto task = [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        client_impl* c = self->m_client.load();
        if (!c || !self->connected())
            return;
        // The server learns that we left, not that the line broke, whether the session is open
        // or the client's own close has begun: that close may start on another thread at any
        // moment, so the state is read once, where the frames are written.
        packet p(packet::type_disconnect, self->m_nsp);
        frame_list frames;
        if (c->encode_frames(p, frames))
            c->write_leaving_frames(frames);
        if (!self->m_close_timer)
            self->m_close_timer.reset(new boost::asio::steady_timer(c->get_io_service()));
        self->m_close_timer->expires_after(close_delay);
        // Fires on expiry and on cancellation alike: either way the socket is done.
        self->m_close_timer->async_wait([weak](const boost::system::error_code&) {
            if (auto s = weak.lock())
                s->on_close();
        });
    };
    if (client->on_network_thread())
        task();
    else
        client->post(std::move(task));
}

void socket::impl::send_connect()
{
    client_impl* client = m_client.load();
    if (!client || m_connect_sent)
        return;
    // One CONNECT per namespace and connection: a second one makes the server drop us.
    m_connect_sent = true;
    packet p(packet::type_connect, m_nsp);
    frame_list frames;
    if (client->encode_frames(p, frames))
        client->write_frames(frames);
    m_connect_timer.reset(new boost::asio::steady_timer(client->get_io_service(), connect_deadline));
    std::weak_ptr<impl> weak = shared_from_this();
    m_connect_timer->async_wait([weak](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || !self->m_client.load())
            return;
        self->m_connect_timer.reset();
        self->on_close();
    });
}

void socket::impl::on_disconnect()
{
    m_connect_sent = false;
    // A connect deadline of the lost connection must not close the socket while the client
    // is still reconnecting.
    if (m_connect_timer) {
        m_connect_timer->cancel();
        m_connect_timer.reset();
    }
    if (!m_client.load())
        return;
    ack_table lost;
    {
        std::lock_guard<std::mutex> lock(m_packet_mutex);
        if (!m_connected)
            return;
        m_connected = false;
        m_packet_queue.clear();
        // Every event waiting for an answer went out on the connection that ended; the server
        // answers on that connection only, so none of these answers can come now.
        lost = take_acks();
    }
    report_unanswered(std::move(lost), "the connection ended");
}

void socket::impl::on_client_closed()
{
    if (m_close_timer)
        m_close_timer->cancel();
}

void socket::impl::on_close()
{
    auto keep_alive = shared_from_this();  // the table may hold the last other reference
    client_impl* client = m_client.exchange(nullptr);
    if (!client)
        return;
    if (m_connect_timer) {
        m_connect_timer->cancel();
        m_connect_timer.reset();
    }
    if (m_close_timer) {
        m_close_timer->cancel();
        m_close_timer.reset();
    }
    m_connect_sent = false;
    ack_table lost;
    {
        std::lock_guard<std::mutex> lock(m_packet_mutex);
        m_connected = false;
        m_packet_queue.clear();
        lost = take_acks();
    }
    // Out of the table before the callbacks and the listener run, so a socket() call they
    // trigger (on any thread) gets a fresh socket rather than this closed one.
    client->remove_socket(m_nsp);
    report_unanswered(std::move(lost), "the socket closed");
    client->on_socket_closed(m_nsp);
}

void socket::impl::report_unanswered(ack_table acks, const char* why)
{
    if (acks.empty())
        return;
    detail::write_log(log_severity::warning, "sio: %zu event(s) on %s left without an answer: %s", acks.size(),
                      m_nsp.c_str(), why);
    for (auto& entry : acks) {
        pending_ack& a = entry.second;
        if (a.unanswered)
            a.unanswered();
        else if (a.answered)
            a.answered(message::list());
    }
}

void socket::impl::on_message_packet(const packet& p)
{
    if (!m_client.load() || p.get_nsp() != m_nsp)
        return;
    const message::ptr& body = p.get_message();
    switch (p.get_type()) {
    case packet::type_connect:
        on_connected();
        break;
    case packet::type_disconnect:
        on_close();
        break;
    case packet::type_event:
    case packet::type_binary_event: {
        if (!body || body->get_flag() != message::kind_array)
            break;
        const auto& v = static_cast<const message&>(*body).get_vector();
        if (v.empty() || !v[0] || v[0]->get_flag() != message::kind_string)
            break;
        message::list args;
        for (size_t i = 1; i < v.size(); ++i)
            args.push(v[i]);
        on_event(p.get_pack_id(), v[0]->get_string(), std::move(args));
        break;
    }
    case packet::type_ack:
    case packet::type_binary_ack: {
        message::list args;
        if (body && body->get_flag() == message::kind_array)
            args = message::list(static_cast<const message&>(*body).get_vector());
        else
            args = message::list(body);
        on_ack(p.get_pack_id(), std::move(args));
        break;
    }
    case packet::type_error: {
        std::lock_guard<std::recursive_mutex> lock(m_event_mutex);
        if (m_error_listener) {
            error_listener copy = m_error_listener;
            copy(body);
        }
        break;
    }
    default:
        break;
    }
}

void socket::impl::on_connected()
{
    if (m_connect_timer) {
        m_connect_timer->cancel();
        m_connect_timer.reset();
    }
    client_impl* client = m_client.load();
    {
        std::lock_guard<std::mutex> lock(m_packet_mutex);
        if (m_connected)
            return;
        m_connected = true;
        // What waited for the namespace goes out before anything emitted from now on.
        for (const auto& frames : m_packet_queue)
            client->write_frames(frames);
        m_packet_queue.clear();
    }
    client->on_socket_opened(m_nsp);
}

void socket::impl::on_event(int ack_id, const std::string& name, message::list&& args)
{
    const bool need_ack = ack_id >= 0;
    event ev = event_adapter::create_event(m_nsp, name, std::move(args), need_ack);
    {
        std::lock_guard<std::recursive_mutex> lock(m_event_mutex);
        auto it = m_event_binding.find(name);
        if (it != m_event_binding.end() && it->second) {
            event_listener copy = it->second;  // the listener may unbind itself
            copy(ev);
        }
    }
    if (need_ack && m_client.load()) {
        packet p(m_nsp, ev.get_ack_message().to_array_message(), ack_id, true);
        send_packet(p);
    }
}

void socket::impl::on_ack(int ack_id, message::list&& args)
{
    if (ack_id < 0)
        return;
    ack_callback callback;
    {
        std::lock_guard<std::mutex> lock(m_ack_mutex);
        auto it = m_acks.find(static_cast<unsigned>(ack_id));
        if (it == m_acks.end())
            return;
        callback = std::move(it->second.answered);
        m_acks.erase(it);
    }
    if (callback)
        callback(args);
}

void socket::impl::send_packet(packet& p)
{
    client_impl* client = m_client.load();
    if (!client)
        return;
    frame_list frames;
    if (client->encode_frames(p, frames))
        send_frames(frames);
}

void socket::impl::send_frames(const frame_list& frames)
{
    client_impl* client = m_client.load();
    if (!client)
        return;
    std::lock_guard<std::mutex> lock(m_packet_mutex);
    if (!m_connected) {
        m_packet_queue.push_back(frames);
        return;
    }
    client->write_frames(frames);
}

socket::socket(client_impl* client, const std::string& nsp) : m_impl(std::make_shared<impl>(client, nsp)) {}

socket::~socket() = default;

void socket::on(const std::string& event_name, const event_listener& func) { m_impl->on(event_name, func); }

void socket::on(const std::string& event_name, const event_listener_with_ack& func)
{
    m_impl->on(event_name, event_adapter::do_adapt(func));
}

void socket::off(const std::string& event_name) { m_impl->off(event_name); }

void socket::off_all() { m_impl->off_all(); }

void socket::on_error(const error_listener& l) { m_impl->on_error(l); }

void socket::off_error() { m_impl->off_error(); }

bool socket::emit(const std::string& name, const message::list& msglist, const ack_callback& ack,
                  const no_answer_callback& no_answer)
{
    return m_impl->emit(name, msglist, ack, no_answer);
}

void socket::close() { m_impl->close(); }

const std::string& socket::get_namespace() const { return m_impl->nsp(); }

void socket::on_open() { m_impl->on_open(); }

void socket::on_disconnect() { m_impl->on_disconnect(); }

void socket::on_close() { m_impl->on_close(); }

void socket::on_message_packet(const packet& p) { m_impl->on_message_packet(p); }

void socket::on_client_closed() { m_impl->on_client_closed(); }

void socket::on_client_destroyed() { m_impl->drop_acks(); }

void socket::request_connect() { m_impl->request_connect(); }

}  // namespace sio
