#pragma once
// The engine.io session behind sio::client: one websocketpp connection on an io_context run by
// the client's own network thread.
//
// Thread rule: connection state, timers, the packet manager and every socket's connection
// state are touched on the network thread only; calls from other threads post work to it.
// The namespace table, the listeners, the session id and the reconnection settings are
// guarded by their own locks because other threads read or set them.
#include "sio_client.h"
#include "sio_log.h"
#include "sio_packet.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace sio {

// One websocket payload: (is_binary, bytes).
using frame = std::pair<bool, buffer_ptr>;
using frame_list = std::vector<frame>;

class client_impl {
public:
    using ws_client = websocketpp::client<websocketpp::config::asio_client>;
    enum session_state {
        state_opening = 0,
        state_opened = 1,
        state_closing = 2,
        state_closed = 3,
    };

    client_impl();
    ~client_impl();
    client_impl(const client_impl&) = delete;
    client_impl& operator=(const client_impl&) = delete;

    // Destruction requested on the network thread itself: the thread finishes the teardown
    // and deletes the object once its loop has ended.
    static void release_on_network_thread(std::unique_ptr<client_impl> self);

    void set_open_listener(const client::con_listener& l);
    void set_fail_listener(const client::con_listener& l);
    void set_reconnecting_listener(const client::con_listener& l);
    void set_reconnect_listener(const client::reconnect_listener& l);
    void set_close_listener(const client::close_listener& l);
    void set_socket_open_listener(const client::socket_listener& l);
    void set_socket_close_listener(const client::socket_listener& l);
    void clear_con_listeners();
    void clear_socket_listeners();

    void set_reconnect_attempts(unsigned attempts) { m_reconnect_attempts = attempts; }
    void set_reconnect_delay(unsigned millis);
    void set_reconnect_delay_max(unsigned millis);
    // How long an open websocket may wait for the server's engine.io handshake before the
    // connection counts as dropped. Not on sio::client: tests shorten it.
    void set_handshake_timeout(unsigned millis) { m_handshake_timeout_ms = millis; }

    void connect(const std::string& uri, const std::map<std::string, std::string>& query);
    sio::socket::ptr socket(const std::string& nsp);
    void close();
    void sync_close();
    bool opened() const { return m_session_state == state_opened; }
    std::string get_sessionid() const;

    // For sockets.
    bool on_network_thread() const { return std::this_thread::get_id() == m_network_thread_id.load(); }
    template <typename Handler>
    void post(Handler&& h)
    {
        boost::asio::post(m_io, std::forward<Handler>(h));
    }
    boost::asio::io_context& get_io_service() { return m_io; }
    bool session_opened() const { return m_session_state == state_opened; }  // network thread
    // Serializes a packet into websocket payloads; false (with a line in the log) when the
    // server would refuse it: text that is not UTF-8 or a payload over its maxPayload.
    bool encode_frames(packet& p, frame_list& frames) const;
    void write_frames(const frame_list& frames);  // any thread
    // Network thread: a namespace's goodbye, written while the session is open and still while
    // our own close is under way, so it goes out ahead of the websocket close.
    void write_leaving_frames(const frame_list& frames);
    void on_socket_opened(const std::string& nsp);
    void on_socket_closed(const std::string& nsp);
    void remove_socket(const std::string& nsp);
    sio::socket::ptr find_socket(const std::string& nsp);
    template <typename Op>
    void for_each_socket(Op op)
    {
        std::vector<sio::socket::ptr> copy;
        {
            std::lock_guard<std::mutex> lock(m_socket_mutex);
            copy.reserve(m_sockets.size());
            for (const auto& entry : m_sockets)
                copy.push_back(entry.second);
        }
        for (const auto& s : copy)
            op(*s);
    }

    // Delay before the reconnection attempt that follows `attempts` failed ones:
    // reconnect_delay x 1.5^min(attempts, 32), at most reconnect_delay_max.
    unsigned next_delay(unsigned attempts) const;

private:
    using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    void start_network_thread();
    void run_loop();
    void stop_network_thread();
    void connect_task(const std::string& uri, const std::string& query);
    void close_task();
    void open_connection();
    void close_connection(websocketpp::close::status::value code, const std::string& reason);
    void abort_connection(const char* reason);
    void reset_session();
    void clear_timers();
    void set_connection_live(bool live);
    void write_frames_now(const frame_list& frames);  // any thread, whatever the session state
    bool is_current(const websocketpp::connection_hdl& hdl) const;

    void on_ws_open(websocketpp::connection_hdl hdl);
    void on_ws_fail(websocketpp::connection_hdl hdl);
    void on_ws_close(websocketpp::connection_hdl hdl);
    void on_ws_message(websocketpp::connection_hdl hdl, ws_client::message_ptr msg);
    void on_connection_ended(bool failed);
    void on_packet(const packet& p);
    void on_handshake(const message::ptr& msg);
    void on_ping();
    void arm_ping_watchdog();
    void on_handshake_timeout(const boost::system::error_code& ec);
    void on_ping_timeout(const boost::system::error_code& ec);
    void on_reconnect_timer(const boost::system::error_code& ec);
    void schedule_reconnect();

    template <typename F, typename... Args>
    void call_listener(const F& listener, Args&&... args)
    {
        std::lock_guard<std::recursive_mutex> lock(m_listener_mutex);
        if (listener) {
            F copy = listener;  // the listener may replace itself while it runs
            copy(std::forward<Args>(args)...);
        }
    }

    // Declared first: the endpoint's loggers write into them, and its connections (freed as
    // late as the I/O service's handlers) share those loggers.
    detail::log_stream m_access_log{detail::log_stream::access};
    detail::log_stream m_error_log{detail::log_stream::error};
    // Declared next: the endpoint, the timers and the sockets' timers are bound to it.
    boost::asio::io_context m_io;
    std::unique_ptr<work_guard> m_work;
    ws_client m_client;

    // Written on the network thread under m_con_mutex; other threads read it under the lock.
    std::mutex m_con_mutex;
    websocketpp::connection_hdl m_con;
    // Masking keys of the frames write_frames prepares; under m_con_mutex.
    std::random_device m_mask_source;
    std::uniform_int_distribution<uint32_t> m_mask_dist;

    // Network thread only.
    bool m_con_live = false;
    std::string m_base_url;
    std::string m_query_string;
    unsigned m_ping_interval = 0;
    unsigned m_ping_timeout = 0;
    packet_manager m_packet_mgr;
    std::unique_ptr<boost::asio::steady_timer> m_ping_timeout_timer;
    std::unique_ptr<boost::asio::steady_timer> m_handshake_timer;
    std::unique_ptr<boost::asio::steady_timer> m_reconnect_timer;
    std::unique_ptr<boost::asio::steady_timer> m_teardown_timer;
    bool m_user_closing = false;
    bool m_has_pending_connect = false;
    std::pair<std::string, std::string> m_pending_connect;
    unsigned m_attempts_made = 0;

    std::atomic<int> m_session_state{state_closed};
    std::atomic<size_t> m_max_payload{1000000};  // socket.io's default maxHttpBufferSize
    std::atomic<unsigned> m_handshake_timeout_ms{20000};  // socket.io's own connect time-out

    mutable std::mutex m_session_mutex;
    std::string m_sid;

    std::mutex m_thread_mutex;  // start and stop of the network thread
    std::thread m_network_thread;
    std::atomic<std::thread::id> m_network_thread_id{};
    std::atomic<bool> m_thread_running{false};
    std::unique_ptr<client_impl> m_self_owner;  // set when released on the network thread

    // Lets sync_close wait, bounded, for the websocket to finish closing.
    std::mutex m_live_mutex;
    std::condition_variable m_live_cv;
    bool m_live_shared = false;

    std::recursive_mutex m_listener_mutex;
    client::con_listener m_open_listener;
    client::con_listener m_fail_listener;
    client::con_listener m_reconnecting_listener;
    client::reconnect_listener m_reconnect_listener;
    client::close_listener m_close_listener;
    client::socket_listener m_socket_open_listener;
    client::socket_listener m_socket_close_listener;

    std::mutex m_socket_mutex;
    std::map<std::string, sio::socket::ptr> m_sockets;

    mutable std::mutex m_reconnect_mutex;
    unsigned m_reconnect_delay = 5000;
    unsigned m_reconnect_delay_max = 25000;
    std::atomic<unsigned> m_reconnect_attempts{0xFFFFFFFFu};
};

}  // namespace sio
