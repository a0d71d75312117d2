/*
 * Runs a socket.io session over one websocket at a time. connect and close post tasks to the
 * network thread, which also runs the websocket handlers and timers, so the steps of a session
 * follow one another there. A websocket that opens is not yet a session: that takes the server's
 * handshake packet. Incoming payloads go through m_packet_mgr to on_packet and on to a namespace's
 * socket, while outgoing frames may be written from other threads under m_con_mutex. Every end of
 * a current connection meets in on_connection_ended, which finishes it or arms a reconnect.
 */
#include "sio_client_impl.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace sio {

namespace {

// How long a closing handshake may take before the connection is dropped, and how long
// sync_close and the destructor wait for the network thread before stopping it.
constexpr long close_handshake_timeout_ms = 2000;
constexpr auto teardown_bound = std::chrono::milliseconds(3000);

// An empty name becomes "/" and "chat" becomes "/chat", so both spellings of a namespace share one
// entry in m_sockets.
std::string normalize_nsp(const std::string& nsp)
{
    if (nsp.empty())
        return "/";
    if (nsp[0] != '/')
        return "/" + nsp;
    return nsp;
}

}  // namespace

client_impl::client_impl()
{
    // The loggers write into the client's log streams, not onto the console; the channels
    // kept stay the same.
    m_client.get_alog().set_ostream(&m_access_log);
    m_client.get_elog().set_ostream(&m_error_log);
    m_client.clear_access_channels(websocketpp::log::alevel::all);
    m_client.set_access_channels(websocketpp::log::alevel::connect | websocketpp::log::alevel::disconnect |
                                 websocketpp::log::alevel::app);
    websocketpp::lib::error_code ec;
    // The endpoint runs on our own io context, so its handlers share the network thread with our
    // timers and posted tasks.
    m_client.init_asio(&m_io, ec);
    if (ec)
        detail::write_log(log_severity::error, "sio: transport init failed: %s", ec.message().c_str());
    // The handlers capture this, so the object must outlive the run loop. Either the destructor
    // stops the loop first, or the loop itself holds the object through m_self_owner.
    m_client.set_open_handler([this](websocketpp::connection_hdl h) { on_ws_open(h); });
    m_client.set_close_handler([this](websocketpp::connection_hdl h) { on_ws_close(h); });
    m_client.set_fail_handler([this](websocketpp::connection_hdl h) { on_ws_fail(h); });
    m_client.set_message_handler(
        [this](websocketpp::connection_hdl h, ws_client::message_ptr msg) { on_ws_message(h, msg); });
    m_packet_mgr.set_decode_callback([this](const packet& p) { on_packet(p); });
    m_packet_mgr.set_encode_callback([this](bool is_binary, const buffer_ptr& payload) {
        write_frames(frame_list{frame(is_binary, payload)});
    });
}

// On another thread the sockets' farewell is queued ahead of close_task, and sync_close then joins
// the network thread. When run_loop destroys the object both steps are skipped, since the loop has
// ended and the thread cannot wait for itself.
client_impl::~client_impl()
{
    // Whoever gave the acknowledgement callbacks is destroying us: none is called from here on.
    for_each_socket([](sio::socket& s) { s.on_client_destroyed(); });
    if (m_self_owner == nullptr && !on_network_thread()) {
        // Sockets leave first (socket-close listener, table), then the connection closes.
        if (m_thread_running) {
            post([this] { for_each_socket([](sio::socket& s) { s.on_close(); }); });
            sync_close();
        }
    }
    // Whatever the network thread did not reach (it never ran, or was stopped at the bound)
    // is finished here, with no other thread left.
    for_each_socket([](sio::socket& s) { s.on_close(); });
    // The timers depend on m_io, so they are released here while it still exists.
    clear_timers();
    m_reconnect_timer.reset();
    m_teardown_timer.reset();
}

// Ownership moves into the object itself, which keeps it alive after the client is gone. close
// posts its task first, so the sockets are asked to leave before the second task closes them and
// drops the work guard. That task also starts the timer that stops the loop 3000 ms later, and
// run_loop then deletes the object.
void client_impl::release_on_network_thread(std::unique_ptr<client_impl> self)
{
    // The next line empties self, so the raw pointer has to be taken first.
    client_impl* impl = self.get();
    impl->m_self_owner = std::move(self);
    impl->for_each_socket([](sio::socket& s) { s.on_client_destroyed(); });
    impl->close();
    impl->post([impl] {
        impl->for_each_socket([](sio::socket& s) { s.on_close(); });
        impl->m_teardown_timer.reset(new boost::asio::steady_timer(impl->m_io, teardown_bound));
        impl->m_teardown_timer->async_wait([impl](const boost::system::error_code& ec) {
            if (!ec)
                impl->m_io.stop();
        });
        impl->m_work.reset();
    });
}

// The mutex is recursive, so a listener can set or clear listeners from inside its own call
// without locking itself out.
void client_impl::set_open_listener(const client::con_listener& l)
{
    std::lock_guard<std::recursive_mutex> lock(m_listener_mutex);
    m_open_listener = l;
}

void client_impl::set_fail_listener(const client::con_listener& l)
{
    std::lock_guard<std::recursive_mutex> lock(m_listener_mutex);
    m_fail_listener = l;
}

void client_impl::set_reconnecting_listener(const client::con_listener& l)
{
    std::lock_guard<std::recursive_mutex> lock(m_listener_mutex);
    m_reconnecting_listener = l;
}

void client_impl::set_reconnect_listener(const client::reconnect_listener& l)
{
    std::lock_guard<std::recursive_mutex> lock(m_listener_mutex);
    m_reconnect_listener = l;
}

void client_impl::set_close_listener(const client::close_listener& l)
{
    std::lock_guard<std::recursive_mutex> lock(m_listener_mutex);
    m_close_listener = l;
}

void client_impl::set_socket_open_listener(const client::socket_listener& l)
{
    std::lock_guard<std::recursive_mutex> lock(m_listener_mutex);
    m_socket_open_listener = l;
}

void client_impl::set_socket_close_listener(const client::socket_listener& l)
{
    std::lock_guard<std::recursive_mutex> lock(m_listener_mutex);
    m_socket_close_listener = l;
}

// One hold of the lock covers the group, so no listener can start on another thread while just
// part of it is cleared.
void client_impl::clear_con_listeners()
{
    std::lock_guard<std::recursive_mutex> lock(m_listener_mutex);
    m_open_listener = nullptr;
    m_close_listener = nullptr;
    m_fail_listener = nullptr;
    m_reconnect_listener = nullptr;
    m_reconnecting_listener = nullptr;
}

void client_impl::clear_socket_listeners()
{
    std::lock_guard<std::recursive_mutex> lock(m_listener_mutex);
    m_socket_open_listener = nullptr;
    m_socket_close_listener = nullptr;
}

// Keeps the delay at or below its maximum by raising the maximum: with 1000 and 5000 in force,
// setting 8000 makes both 8000.
void client_impl::set_reconnect_delay(unsigned millis)
{
    std::lock_guard<std::mutex> lock(m_reconnect_mutex);
    m_reconnect_delay = millis;
    if (m_reconnect_delay_max < millis)
        m_reconnect_delay_max = millis;
}

// Here the delay gives way: with 8000 in force, a new maximum of 3000 makes both 3000. Of two
// conflicting calls the later one wins.
void client_impl::set_reconnect_delay_max(unsigned millis)
{
    std::lock_guard<std::mutex> lock(m_reconnect_mutex);
    m_reconnect_delay_max = millis;
    if (m_reconnect_delay > millis)
        m_reconnect_delay = millis;
}

// The wait grows by half with each attempt. With a delay of 1000 and a maximum of 5000, attempts 0
// to 4 give 1000, 1500, 2250, 3375 and 5000, the last cut down from 5062.5.
unsigned client_impl::next_delay(unsigned attempts) const
{
    std::lock_guard<std::mutex> lock(m_reconnect_mutex);
    // The exponent stops at 32, so the product stays finite however long the server is away. The
    // comparison is done in double, before a conversion to unsigned that would be undefined for a
    // value out of its range.
    const double delay = m_reconnect_delay * std::pow(1.5, attempts < 32 ? attempts : 32);
    return delay > m_reconnect_delay_max ? m_reconnect_delay_max : static_cast<unsigned>(delay);
}

std::string client_impl::get_sessionid() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    return m_sid;
}

// Repeated connects share one thread: a call from the network thread itself returns at once, and
// so does one that finds the thread still joinable.
void client_impl::start_network_thread()
{
    if (on_network_thread())
        return;
    std::lock_guard<std::mutex> lock(m_thread_mutex);
    if (m_network_thread.joinable())
        return;
    m_thread_running = true;
    // After an earlier stop, run would return immediately without this.
    m_io.restart();
    // The guard keeps run from returning when nothing is queued, as between a connect that failed
    // and the next one.
    m_work.reset(new work_guard(m_io.get_executor()));
    m_network_thread = std::thread([this] { run_loop(); });
    // run_loop stores the same id, so on_network_thread is right whichever of the two threads gets
    // there first.
    m_network_thread_id = m_network_thread.get_id();
}

// Runs until m_io is stopped or has no work left. After an exception run may simply be called
// again without a restart; the handler that threw is not repeated.
void client_impl::run_loop()
{
    m_network_thread_id = std::this_thread::get_id();
    for (;;) {
        try {
            m_io.run();
            break;
        } catch (const std::exception& e) {
            // Handlers do not throw by design; if one does, the session must survive it.
            detail::write_log(log_severity::error, "sio: network thread caught: %s", e.what());
        }
    }
    if (m_self_owner) {
        // Released on this thread: nobody will join it, and the object goes with it.
        m_network_thread.detach();
        // Until here the object owned itself. With the owner moved to a local, self.reset()
        // deletes the object, so no member may be used after it.
        std::unique_ptr<client_impl> self = std::move(m_self_owner);
        self->m_self_owner.reset();
        // ~client_impl must not wait for this thread; it recognises it by the id.
        self.reset();
    }
}

// Gives the connection up to 3000 ms to end, so that a closing handshake can complete, then stops
// the loop and joins. It must not run on the network thread, which would then join itself;
// sync_close checks for that.
void client_impl::stop_network_thread()
{
    std::lock_guard<std::mutex> lock(m_thread_mutex);
    // Nothing to do when no connect ever started the thread or an earlier call has already joined
    // it.
    if (!m_network_thread.joinable())
        return;
    {
        std::unique_lock<std::mutex> live(m_live_mutex);
        // The result is ignored: whether the connection ended or the time ran out, the loop is
        // stopped next.
        m_live_cv.wait_for(live, teardown_bound, [this] { return !m_live_shared; });
    }
    // Timers still pending (a namespace's connect deadline, a socket's close delay) stay
    // queued in the io_context and run if the client connects again.
    m_work.reset();
    m_io.stop();
    m_network_thread.join();
    // A thread id can be used again after the join, and a stale one could make on_network_thread
    // say yes on an unrelated thread.
    m_network_thread_id = std::thread::id();
    m_thread_running = false;
}

// The pairs are joined as they stand, so names and values must already be fit for a URL. Each gets
// a leading "&" because it follows fixed parameters: a=1 and b=2 become "&a=1&b=2".
void client_impl::connect(const std::string& uri, const std::map<std::string, std::string>& query)
{
    std::string query_string;
    for (const auto& entry : query) {
        query_string += "&";
        query_string += entry.first;
        query_string += "=";
        query_string += entry.second;
    }
    start_network_thread();
    post([this, uri, query_string] { connect_task(uri, query_string); });
}

// Decides on the network thread what a connect means now. It replaces a waiting reconnect, is
// ignored while a connection is live or opening, is kept for later while our own close is under
// way, and otherwise starts a new session.
void client_impl::connect_task(const std::string& uri, const std::string& query)
{
    if (m_reconnect_timer) {
        m_reconnect_timer->cancel();
        m_reconnect_timer.reset();
    }
    if (m_con_live) {
        if (m_user_closing) {
            // Our close is still in progress: connect again once it has finished.
            m_has_pending_connect = true;
            // There is one slot: a second connect during the close replaces the first, and another
            // close discards it.
            m_pending_connect = {uri, query};
        }
        return;
    }
    if (m_session_state == state_opening || m_session_state == state_opened)
        return;
    m_user_closing = false;
    m_base_url = uri;
    m_query_string = query;
    // Back at zero, the reconnect delay starts again from its base value.
    m_attempts_made = 0;
    m_session_state = state_opening;
    reset_session();
    open_connection();
}

// Drops what belonged to the previous connection, the session id and the packet manager's state,
// so that the next one does not inherit it.
void client_impl::reset_session()
{
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        m_sid.clear();
    }
    m_packet_mgr.reset();
}

// m_live_shared repeats the flag under m_live_mutex, so the wait in stop_network_thread cannot
// miss a change between its test and its sleep.
void client_impl::set_connection_live(bool live)
{
    m_con_live = live;
    {
        std::lock_guard<std::mutex> lock(m_live_mutex);
        m_live_shared = live;
    }
    m_live_cv.notify_all();
}

// The handles are weak pointers without an equality operator, and two share an owner when neither
// orders before the other. A late event from an earlier connection fails this test and its handler
// returns.
bool client_impl::is_current(const websocketpp::connection_hdl& hdl) const
{
    return m_con_live && !m_con.owner_before(hdl) && !hdl.owner_before(m_con);
}

// Builds the engine.io address and starts the connection. Just host and port are taken from the
// given URI, so its path and query are not carried over. An address that cannot be used goes to
// the fail listener without a reconnect.
void client_impl::open_connection()
{
    websocketpp::uri_ptr parsed;
    std::string error;
    try {
        parsed = std::make_shared<websocketpp::uri>(m_base_url);
    } catch (const std::exception& e) {
        error = e.what();
    }
    std::string address;
    if (parsed && parsed->get_valid()) {
        // An IPv6 host contains colons and needs brackets before the port can follow it: ::1
        // becomes [::1].
        const std::string& host = parsed->get_host();
        // The session id is never sent: engine.io reads "&sid=" on a websocket as an upgrade of
        // an existing session and refuses a stale one.
        address = "ws://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                  std::to_string(parsed->get_port()) + "/socket.io/?EIO=4&transport=websocket&t=" +
                  std::to_string(static_cast<int64_t>(std::time(nullptr))) + m_query_string;
    }
    websocketpp::lib::error_code ec;
    ws_client::connection_ptr con;
    if (!address.empty())
        con = m_client.get_connection(address, ec);
    if (!con) {
        m_client.get_alog().write(websocketpp::log::alevel::app,
                                  "Get Connection Error: " + (ec ? ec.message() : "invalid address " + m_base_url));
        // No connection was started, so no fail event will follow; the state and the listener are
        // dealt with here.
        m_session_state = state_closed;
        call_listener(m_fail_listener);
        return;
    }
    con->set_close_handshake_timeout(close_handshake_timeout_ms);
    {
        // write_frames_now reads m_con under this mutex, possibly on another thread.
        std::lock_guard<std::mutex> lock(m_con_mutex);
        m_con = con;
    }
    // This must come before connect, because the handlers ignore events while no connection is
    // live, and a failure to connect would go unnoticed.
    set_connection_live(true);
    m_client.connect(con);
}

// The state changes on the calling thread at once, so write_frames refuses further frames even
// before close_task has run.
void client_impl::close()
{
    m_session_state = state_closing;
    if (!m_thread_running) {
        detail::write_log(log_severity::warning, "Error: No active session");
        return;
    }
    post([this] { close_task(); });
}

// The sockets are asked to leave while the connection is still up. Their last frames pass through
// write_leaving_frames, which accepts the closing state.
void client_impl::close_task()
{
    // on_connection_ended reads this flag to tell our own close from a drop, which it would answer
    // with a reconnect.
    m_user_closing = true;
    m_has_pending_connect = false;
    m_session_state = state_closing;
    for_each_socket([](sio::socket& s) { s.close(); });
    close_connection(websocketpp::close::status::normal, "End by user");
}

void client_impl::sync_close()
{
    close();
    if (on_network_thread())
        return;  // waiting here would wait on ourselves
    stop_network_thread();
}

// Cancelling the timer comes first, so that a close between two attempts ends the retries even
// though no connection is live.
void client_impl::close_connection(websocketpp::close::status::value code, const std::string& reason)
{
    if (m_reconnect_timer) {
        m_reconnect_timer->cancel();
        m_reconnect_timer.reset();
    }
    if (!m_con_live) {
        detail::write_log(log_severity::warning, "Error: No active session");
        return;
    }
    websocketpp::lib::error_code ec;
    ws_client::connection_ptr con = m_client.get_con_from_hdl(m_con, ec);
    if (!con)
        return;
    if (con->get_state() == websocketpp::session::state::connecting)
        return;  // on_ws_open closes it once the handshake is done
    con->close(code, reason, ec);
}

// Ends the connection without a closing handshake. websocketpp then reports it through the fail or
// close handler, so on_connection_ended treats it like any other end.
void client_impl::abort_connection(const char* reason)
{
    if (!m_con_live)
        return;
    detail::write_log(log_severity::warning, "sio: dropping the connection: %s", reason);
    websocketpp::lib::error_code ec;
    ws_client::connection_ptr con = m_client.get_con_from_hdl(m_con, ec);
    if (con)
        con->terminate(websocketpp::error::make_error_code(websocketpp::error::general));
}

// m_reconnect_timer is left out because it belongs to the time between connections, not to one of
// them.
void client_impl::clear_timers()
{
    if (m_handshake_timer) {
        m_handshake_timer->cancel();
        m_handshake_timer.reset();
    }
    if (m_ping_timeout_timer) {
        m_ping_timeout_timer->cancel();
        m_ping_timeout_timer.reset();
    }
}

void client_impl::on_ws_open(websocketpp::connection_hdl hdl)
{
    if (!is_current(hdl))
        return;
    // close_connection leaves a websocket alone while it is still connecting, so a close requested
    // in that time is carried out here.
    if (m_user_closing) {
        websocketpp::lib::error_code ec;
        m_client.close(hdl, websocketpp::close::status::normal, "End by user", ec);
        return;
    }
    // The session opens with the server's handshake frame, not with the websocket; a server
    // that never sends it would otherwise keep us opening for good.
    m_handshake_timer.reset(
        new boost::asio::steady_timer(m_io, std::chrono::milliseconds(m_handshake_timeout_ms.load())));
    m_handshake_timer->async_wait([this](const boost::system::error_code& ec) { on_handshake_timeout(ec); });
}

void client_impl::on_handshake_timeout(const boost::system::error_code& ec)
{
    // A cancelled wait also calls this handler, with an error code, and must not drop a healthy
    // connection.
    if (ec)
        return;
    abort_connection("no handshake from the server");
}

// websocketpp reports a fail for a connection that did not open and a close for one that did. The
// two differ here just in which listener is told when no reconnect follows.
void client_impl::on_ws_fail(websocketpp::connection_hdl hdl)
{
    if (!is_current(hdl))
        return;
    on_connection_ended(true);
}

void client_impl::on_ws_close(websocketpp::connection_hdl hdl)
{
    if (!is_current(hdl))
        return;
    on_connection_ended(false);
}

// The connection is forgotten and the state set to closed before sockets and listeners hear of it,
// so whatever they call finds the client already down. After that our own close ends here, a drop
// is retried while attempts remain, and the last failure goes to a listener.
void client_impl::on_connection_ended(bool failed)
{
    {
        std::lock_guard<std::mutex> lock(m_con_mutex);
        m_con.reset();
    }
    set_connection_live(false);
    m_session_state = state_closed;
    clear_timers();
    m_packet_mgr.reset();
    for_each_socket([](sio::socket& s) { s.on_disconnect(); });

    if (m_user_closing) {
        // Sockets closing with us finish now instead of at their close delay.
        for_each_socket([](sio::socket& s) { s.on_client_closed(); });
        // A connection that failed while we closed it (still connecting) ends as ours too.
        call_listener(m_close_listener, client::close_reason_normal);
        if (m_has_pending_connect) {
            // Cleared first, so the stored request is used once. connect_task is called directly
            // because this is already the network thread.
            m_has_pending_connect = false;
            connect_task(m_pending_connect.first, m_pending_connect.second);
        }
        return;
    }
    // The server's close frames carry no status (read as 1000), so only our own close is a
    // normal end; every other end is a drop.
    if (m_attempts_made < m_reconnect_attempts.load()) {
        // With a limit of 3, drops at counts 0, 1 and 2 arrange another try, and the one at count
        // 3 is reported as final.
        schedule_reconnect();
        return;
    }
    if (failed)
        call_listener(m_fail_listener);
    else
        call_listener(m_close_listener, client::close_reason_drop);
}

// The listener gets the number of reconnects already started, so the first call reports 0,
// together with the delay about to begin.
void client_impl::schedule_reconnect()
{
    const unsigned delay = next_delay(m_attempts_made);
    call_listener(m_reconnect_listener, m_attempts_made, delay);
    if (m_session_state != state_closed || m_user_closing)
        return;  // a listener closed or reconnected the client
    m_reconnect_timer.reset(new boost::asio::steady_timer(m_io, std::chrono::milliseconds(delay)));
    m_reconnect_timer->async_wait([this](const boost::system::error_code& ec) { on_reconnect_timer(ec); });
}

void client_impl::on_reconnect_timer(const boost::system::error_code& ec)
{
    // The state is tested again because a connect or close can run after the timer expired but
    // before this handler does.
    if (ec || m_session_state != state_closed || m_user_closing)
        return;
    m_reconnect_timer.reset();
    m_session_state = state_opening;
    ++m_attempts_made;
    reset_session();
    call_listener(m_reconnecting_listener);
    // The reconnecting listener may have called close, which changes the state at once; opening a
    // connection now would go against it.
    if (m_session_state != state_opening)
        return;
    open_connection();
}

void client_impl::on_ws_message(websocketpp::connection_hdl hdl, ws_client::message_ptr msg)
{
    if (!is_current(hdl))
        return;
    // The payload is moved out of the message to save a copy, so the message must not be read for
    // it afterwards.
    m_packet_mgr.put_payload(std::move(msg->get_raw_payload()),
                             msg->get_opcode() == websocketpp::frame::opcode::binary);
}

// A message for a namespace without a socket is dropped. The shared pointer from find_socket keeps
// the socket alive even if its handler removes it from the table.
void client_impl::on_packet(const packet& p)
{
    switch (p.get_frame()) {
    case packet::frame_open:
        on_handshake(p.get_message());
        break;
    case packet::frame_close:
        close_connection(websocketpp::close::status::normal, "End by server");
        break;
    case packet::frame_ping:
        on_ping();
        break;
    case packet::frame_message:
        if (sio::socket::ptr s = find_socket(p.get_nsp()))
            s->on_message_packet(p);
        break;
    default:
        break;  // pong (we never ping), upgrade, noop, malformed
    }
}

// Turns the server's first packet into an open session. The limits are stored and the state set to
// opened before the sockets are told, since write_frames refuses what they send in any other
// state.
void client_impl::on_handshake(const message::ptr& msg)
{
    if (m_user_closing)
        return;
    if (m_handshake_timer) {
        m_handshake_timer->cancel();
        m_handshake_timer.reset();
    }
    // The kind is tested before the map is read, and a packet without a session id ends the
    // connection.
    if (!msg || msg->get_flag() != message::kind_object || !msg->get_map().count("sid")) {
        close_connection(websocketpp::close::status::policy_violation, "Handshake error");
        return;
    }
    const auto& map = static_cast<const message&>(*msg).get_map();
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        m_sid = map.at("sid") ? map.at("sid")->get_string() : std::string();
    }
    // A key that is missing, null or not an integer gives the fallback, so a pingInterval sent as
    // text counts as 25000.
    auto read_int = [&map](const char* key, int64_t fallback) {
        auto it = map.find(key);
        if (it == map.end() || !it->second || it->second->get_flag() != message::kind_int)
            return fallback;
        return it->second->get_int();
    };
    m_ping_interval = static_cast<unsigned>(read_int("pingInterval", 25000));
    m_ping_timeout = static_cast<unsigned>(read_int("pingTimeout", 60000));
    const int64_t max_payload = read_int("maxPayload", 1000000);
    // Converted to size_t, -1 would become the largest possible limit and 0 would refuse any frame
    // with content, so both give the default.
    m_max_payload = max_payload > 0 ? static_cast<size_t>(max_payload) : 1000000;
    arm_ping_watchdog();

    m_session_state = state_opened;
    // An opened session clears the count, so the attempt limit applies to failures in a row.
    m_attempts_made = 0;
    // socket.io 5 confirms "/" only when asked, like any other namespace.
    socket(std::string());
    for_each_socket([](sio::socket& s) { s.on_open(); });
    call_listener(m_open_listener);
}

// The pong goes straight to the connection, past the state check in write_frames, so pings are
// answered while we are closing too.
void client_impl::on_ping()
{
    // The server pings and waits for our pong; a ping from us would make it close the session.
    packet pong(packet::frame_pong);
    frame_list frames;
    std::vector<buffer_ptr> attachments;
    auto payload = std::make_shared<std::string>();
    pong.serialize(*payload, attachments);
    websocketpp::lib::error_code ec;
    m_client.send(m_con, *payload, websocketpp::frame::opcode::text, ec);
    if (ec)
        detail::write_log(log_severity::error, "Send failed,reason:%s", ec.message().c_str());
    // The ping itself shows that the server is there, so the deadline moves even when sending the
    // pong failed.
    arm_ping_watchdog();
}

void client_impl::arm_ping_watchdog()
{
    // No ping within pingInterval + pingTimeout means the server or the path is gone.
    if (!m_ping_timeout_timer)
        m_ping_timeout_timer.reset(new boost::asio::steady_timer(m_io));
    // A new expiry cancels the wait in progress, which ends in on_ping_timeout with an error and
    // is ignored. With 25000 and 20000 the deadline is 45000 ms away; the sum is made in 64 bits
    // so that it cannot wrap.
    m_ping_timeout_timer->expires_after(std::chrono::milliseconds(uint64_t(m_ping_interval) + m_ping_timeout));
    m_ping_timeout_timer->async_wait([this](const boost::system::error_code& ec) { on_ping_timeout(ec); });
}

void client_impl::on_ping_timeout(const boost::system::error_code& ec)
{
    if (ec)
        return;
    // A frozen peer would never answer a closing handshake: end the connection at once.
    abort_connection("Ping timeout");
}

// A packet goes out whole or not at all. One with attachments spans several frames, and leaving
// one out would have the server wait for a part that does not come, so a single oversized frame
// discards the list.
bool client_impl::encode_frames(packet& p, frame_list& frames) const
{
    const bool encodable = m_packet_mgr.encode(
        p, [&frames](bool is_binary, const buffer_ptr& payload) { frames.emplace_back(is_binary, payload); });
    if (!encodable)
        return false;
    // Read once, so every frame is measured against the same limit; a frame of exactly that size
    // passes.
    const size_t limit = m_max_payload.load();
    for (const auto& f : frames) {
        if (f.second->size() > limit) {
            detail::write_log(log_severity::error,
                              "Send refused,reason: a frame of %zu bytes is over the server's maxPayload of %zu",
                         f.second->size(), limit);
            frames.clear();
            return false;
        }
    }
    return true;
}

// Outside an open session the frames are dropped without a log line, and the caller gets no sign
// of it.
void client_impl::write_frames(const frame_list& frames)
{
    if (m_session_state != state_opened)
        return;
    write_frames_now(frames);
}

void client_impl::write_leaving_frames(const frame_list& frames)
{
    // Loaded once, so both comparisons see the same value. The closing state is let through
    // because close() sets it before the sockets have sent their disconnect packets.
    const int state = m_session_state.load();
    if (!m_con_live || (state != state_opened && state != state_closing))
        return;
    write_frames_now(frames);
}

// The lock is held for the whole list, which keeps the frames of one packet together when several
// threads send and keeps m_con from being reset meanwhile. It also covers the mask generator they
// share.
void client_impl::write_frames_now(const frame_list& frames)
{
    // Any thread: the frame is validated, masked and framed here, outside websocketpp's write
    // lock, which the network thread needs to flush what is queued; websocketpp would do the
    // same work while holding it.
    std::lock_guard<std::mutex> lock(m_con_mutex);
    websocketpp::lib::error_code ec;
    // If the connection is gone, ec is set here and the loop's first pass logs it and returns.
    ws_client::connection_ptr con = m_client.get_con_from_hdl(m_con, ec);
    for (const auto& f : frames) {
        if (!ec) {
            const websocketpp::frame::opcode::value op =
                f.first ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text;
            const std::string& bytes = *f.second;
            // websocketpp queues a message marked as prepared without checking it, so text has to
            // be validated here.
            if (op == websocketpp::frame::opcode::text && !is_utf8(bytes.data(), bytes.size())) {
                ec = websocketpp::processor::error::make_error_code(websocketpp::processor::error::invalid_payload);
            } else {
                ws_client::message_ptr msg = con->get_message(op, bytes.size());
                websocketpp::frame::masking_key_type key;
                // The websocket protocol has clients mask what they send, with a new key for each
                // frame.
                key.i = m_mask_dist(m_mask_source);
                std::string& out = msg->get_raw_payload();
                // Masking works in place, so it is done on a copy and the shared payload buffer
                // keeps its plain bytes.
                out.assign(bytes);
                websocketpp::frame::word_mask_exact(reinterpret_cast<uint8_t*>(&out[0]), out.size(), key);
                // The two flags mark a final, masked frame, and the extended header carries the
                // key the server needs to undo the mask.
                msg->set_header(websocketpp::frame::prepare_header(
                    websocketpp::frame::basic_header(op, out.size(), true, true),
                    websocketpp::frame::extended_header(out.size(), key.i)));
                msg->set_prepared(true);
                ec = con->send(msg);
            }
        }
        if (ec) {
            detail::write_log(log_severity::error, "Send failed,reason:%s", ec.message().c_str());
            // The first failure ends the list, since the frames after it may belong to the same
            // packet.
            return;
        }
    }
}

void client_impl::on_socket_opened(const std::string& nsp)
{
    call_listener(m_socket_open_listener, nsp);
}

void client_impl::on_socket_closed(const std::string& nsp)
{
    call_listener(m_socket_close_listener, nsp);
}

void client_impl::remove_socket(const std::string& nsp)
{
    // Locals are destroyed in reverse order, so this must be declared before the lock. Otherwise
    // dropping the last reference would run the socket's destructor with the table locked.
    sio::socket::ptr removed;  // released outside the lock
    std::lock_guard<std::mutex> lock(m_socket_mutex);
    auto it = m_sockets.find(nsp);
    if (it != m_sockets.end()) {
        removed = std::move(it->second);
        m_sockets.erase(it);
    }
}

// Unlike socket, this creates nothing and takes the name as it stands; an unknown namespace gives
// an empty pointer.
socket::ptr client_impl::find_socket(const std::string& nsp)
{
    std::lock_guard<std::mutex> lock(m_socket_mutex);
    auto it = m_sockets.find(nsp);
    return it == m_sockets.end() ? sio::socket::ptr() : it->second;
}

// Lookup and insertion share one hold of the lock, so two threads asking for the same namespace
// get the same socket. The connect request follows after the lock is released and is made just for
// a new socket; an existing one is returned as it is.
socket::ptr client_impl::socket(const std::string& nsp)
{
    const std::string name = normalize_nsp(nsp);
    sio::socket::ptr s;
    {
        std::lock_guard<std::mutex> lock(m_socket_mutex);
        auto it = m_sockets.find(name);
        if (it != m_sockets.end())
            return it->second;
        s.reset(new sio::socket(this, name));
        m_sockets.emplace(name, s);
    }
    // The connect packet goes out from the network thread, once per socket and connection.
    s->request_connect();
    return s;
}

}  // namespace sio
