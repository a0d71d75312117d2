#pragma once
// socket.io client over one plain websocket (ws://), speaking engine.io 4 / socket.io 5 as
// socket.io 4 servers do. The client starts one network thread at the first connect; every
// websocket handler, timer, listener and acknowledgement callback runs on it. The other calls
// may come from any thread.
//
// Connection listeners run with the client's listener lock held: once a set/clear call returns
// on another thread, no call of the replaced listener is running or will start.
//
// A connection that ends for any reason but our own close() is a drop: the client reconnects
// after reconnect_delay x 1.5^attempts (at most reconnect_delay_max), without limit by default.
#include "sio_message.h"
#include "sio_socket.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace sio {

class client_impl;

class client {
public:
    enum close_reason {
        close_reason_normal = 0,
        close_reason_drop = 1,
    };

    using con_listener = std::function<void()>;
    using close_listener = std::function<void(const close_reason& reason)>;
    using reconnect_listener = std::function<void(unsigned attempts, unsigned delay_ms)>;
    using socket_listener = std::function<void(const std::string& nsp)>;

    client();
    // Bounded: closes, waits for the network thread a few seconds at most, then stops it.
    // Safe to run on the network thread itself (the thread then finishes the teardown).
    // Acknowledgement callbacks still waiting are dropped uncalled.
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    void set_open_listener(const con_listener& l);
    void set_fail_listener(const con_listener& l);
    void set_reconnecting_listener(const con_listener& l);
    void set_reconnect_listener(const reconnect_listener& l);
    void set_close_listener(const close_listener& l);
    void set_socket_open_listener(const socket_listener& l);
    void set_socket_close_listener(const socket_listener& l);
    void clear_con_listeners();
    void clear_socket_listeners();

    void set_reconnect_attempts(unsigned attempts);
    void set_reconnect_delay(unsigned millis);
    void set_reconnect_delay_max(unsigned millis);

    void connect(const std::string& uri);
    void connect(const std::string& uri, const std::map<std::string, std::string>& query);

    // The socket of a namespace ("" means "/", a missing leading "/" is added), made on first
    // use. Returned by value: the network thread may drop the client's own reference.
    sio::socket::ptr socket(const std::string& nsp = std::string());

    // Leaves every connected namespace (disconnect packets), then closes the websocket with 1000.
    void close();
    void sync_close();
    bool opened() const;
    std::string get_sessionid() const;

private:
    std::unique_ptr<client_impl> m_impl;
};

}  // namespace sio
