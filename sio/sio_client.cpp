/*
 * Forwards the public client calls to a client_impl, which holds the connection and the network
 * thread, so users of the public class stay apart from the websocket code. The decision taken here
 * is how the implementation is destroyed, which depends on the calling thread.
 */
#include "sio_client.h"

#include "sio_client_impl.h"

namespace sio {

client::client() : m_impl(new client_impl()) {}

// On another thread m_impl is destroyed after this body, and its destructor closes the connection
// and waits. The network thread cannot join itself, so there the ownership moves away, m_impl is
// left null, and the run loop deletes the object once it has ended.
client::~client()
{
    if (m_impl->on_network_thread())
        client_impl::release_on_network_thread(std::move(m_impl));
}

void client::set_open_listener(const con_listener& l) { m_impl->set_open_listener(l); }
void client::set_fail_listener(const con_listener& l) { m_impl->set_fail_listener(l); }
void client::set_reconnecting_listener(const con_listener& l) { m_impl->set_reconnecting_listener(l); }
void client::set_reconnect_listener(const reconnect_listener& l) { m_impl->set_reconnect_listener(l); }
void client::set_close_listener(const close_listener& l) { m_impl->set_close_listener(l); }
void client::set_socket_open_listener(const socket_listener& l) { m_impl->set_socket_open_listener(l); }
void client::set_socket_close_listener(const socket_listener& l) { m_impl->set_socket_close_listener(l); }
void client::clear_con_listeners() { m_impl->clear_con_listeners(); }
void client::clear_socket_listeners() { m_impl->clear_socket_listeners(); }

void client::set_reconnect_attempts(unsigned attempts) { m_impl->set_reconnect_attempts(attempts); }
void client::set_reconnect_delay(unsigned millis) { m_impl->set_reconnect_delay(millis); }
void client::set_reconnect_delay_max(unsigned millis) { m_impl->set_reconnect_delay_max(millis); }

void client::connect(const std::string& uri) { m_impl->connect(uri, {}); }

void client::connect(const std::string& uri, const std::map<std::string, std::string>& query)
{
    m_impl->connect(uri, query);
}

socket::ptr client::socket(const std::string& nsp) { return m_impl->socket(nsp); }

void client::close() { m_impl->close(); }
void client::sync_close() { m_impl->sync_close(); }
bool client::opened() const { return m_impl->opened(); }
std::string client::get_sessionid() const { return m_impl->get_sessionid(); }

}  // namespace sio
