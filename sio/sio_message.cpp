/*
 * Supplies the answers a message gives when read as a kind its type does not override, and builds
 * array messages from an argument list. The getters return false, zero or something empty, so the
 * value alone does not tell a mismatch from a real zero. The list conversions copy pointers, so
 * the array shares its elements with the list.
 */
#include "sio_message.h"

namespace sio {

bool message::get_bool() const { return false; }

int64_t message::get_int() const { return 0; }

double message::get_double() const { return 0.0; }

const std::string& message::get_string() const
{
    static const std::string empty;
    return empty;
}

const std::shared_ptr<const std::string>& message::get_binary() const
{
    static const std::shared_ptr<const std::string> empty;
    return empty;
}

std::vector<message::ptr>& message::get_vector()
{
    // Per thread: the network thread and the GUI thread read wrong kinds at the same time.
    thread_local std::vector<message::ptr> fallback;
    // Drops whatever an earlier caller wrote through the reference; one still held on this thread
    // sees its contents vanish too.
    fallback.clear();
    return fallback;
}

const std::vector<message::ptr>& message::get_vector() const
{
    static const std::vector<message::ptr> empty;
    return empty;
}

std::map<std::string, message::ptr>& message::get_map()
{
    thread_local std::map<std::string, message::ptr> fallback;
    fallback.clear();
    return fallback;
}

const std::map<std::string, message::ptr>& message::get_map() const
{
    static const std::map<std::string, message::ptr> empty;
    return empty;
}

message::ptr message::list::to_array_message(const std::string& event_name) const
{
    message::ptr array = array_message::create();
    auto& v = array->get_vector();
    v.reserve(m_vector.size() + 1);
    // The name goes first: arguments a and b give [event_name, a, b].
    v.push_back(string_message::create(event_name));
    v.insert(v.end(), m_vector.begin(), m_vector.end());
    return array;
}

message::ptr message::list::to_array_message() const
{
    message::ptr array = array_message::create();
    array->get_vector() = m_vector;
    return array;
}

}  // namespace sio
