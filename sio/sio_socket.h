#pragma once
// The client's end of one socket.io namespace: events both ways, acknowledgements both ways,
// and the namespace connect/disconnect. Obtained from sio::client::socket.
//
// Threads: emit, on, off, off_all, on_error, off_error and close may be called from any thread.
// Every listener, error listener and acknowledgement callback runs on the client's network
// thread. A listener runs with the socket's listener lock held, so once off/off_all/off_error
// returns on another thread no call of the removed listener is running or will start; a
// listener must therefore not wait on a thread that is itself removing listeners.
#include "sio_message.h"

#include <functional>
#include <memory>
#include <string>

namespace sio {

class client_impl;
class packet;

class event {
public:
    const std::string& get_nsp() const { return m_nsp; }
    const std::string& get_name() const { return m_name; }
    const message::ptr& get_message() const;
    const message::list& get_messages() const { return m_messages; }
    bool need_ack() const { return m_need_ack; }
    const message::list& get_ack_message() const { return m_ack_message; }
    message::list& modifiable_ack_message() { return m_ack_message; }
    void put_ack_message(const message::list& ack_message);

private:
    event(const std::string& nsp, const std::string& name, message::list&& messages, bool need_ack);

    const std::string m_nsp;
    const std::string m_name;
    const message::list m_messages;
    const bool m_need_ack;
    message::list m_ack_message;

    friend class event_adapter;
};

class socket {
public:
    using event_listener_with_ack =
        std::function<void(const std::string& name, const message::ptr& message, bool need_ack, message::list& ack_message)>;
    using event_listener = std::function<void(event& event)>;
    using error_listener = std::function<void(const message::ptr& message)>;
    using ack_callback = std::function<void(const message::list& ack_message)>;
    using no_answer_callback = std::function<void()>;
    using ptr = std::shared_ptr<socket>;

    ~socket();
    socket(const socket&) = delete;
    socket& operator=(const socket&) = delete;

    void on(const std::string& event_name, const event_listener& func);
    void on(const std::string& event_name, const event_listener_with_ack& func);
    void off(const std::string& event_name);
    void off_all();
    void on_error(const error_listener& l);
    void off_error();

    // Sends an event; returns false when it is refused here because the server would close the
    // connection over it (a reserved event name, a frame over the server's maxPayload, text
    // that is not UTF-8) or when the socket has been closed. An accepted event waits in the
    // socket's queue until the namespace is connected.
    //
    // An event sent with an acknowledgement callback is called back exactly once, on the network
    // thread: with the server's answer, or, when that answer can no longer come (the connection
    // that carried the event ended, or the socket closed, first), with no answer: no_answer when
    // given, otherwise ack with an empty list. The event is not sent again. Callbacks still
    // waiting when the client itself is destroyed are dropped uncalled: their owner is going.
    bool emit(const std::string& name, const message::list& msglist = message::list(),
              const ack_callback& ack = ack_callback(), const no_answer_callback& no_answer = no_answer_callback());

    // Leaves the namespace: disconnect packet now, final close 3 s later (or when the
    // connection ends first). A socket whose namespace is not connected is left as it is.
    void close();

    const std::string& get_namespace() const;

    class impl;

private:
    socket(client_impl* client, const std::string& nsp);

    // Calls from the client (network thread unless said otherwise).
    void on_open();
    void on_disconnect();
    void on_close();
    void on_message_packet(const packet& p);
    void on_client_closed();
    void on_client_destroyed();  // any thread
    void request_connect();  // any thread

    std::shared_ptr<impl> m_impl;

    friend class client_impl;
};

class event_adapter {
public:
    static socket::event_listener do_adapt(const socket::event_listener_with_ack& func);
    static event create_event(const std::string& nsp, const std::string& name, message::list&& messages, bool need_ack)
    {
        return event(nsp, name, std::move(messages), need_ack);
    }
};

}  // namespace sio
