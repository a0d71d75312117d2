/*
 * Turns a message tree into socket.io wire text and back, with binary values kept outside the
 * JSON. On the way out, packet_manager::encode has the packet serialize itself: write_json fills
 * the body and collects attachments, then the header is put in front of it. On the way in,
 * put_payload parses a text frame and either delivers it at once or parks it until add_attachment
 * has received the announced number of binary frames. The JSON of a parked packet is read last,
 * because its placeholders are resolved by index into the received buffers.
 */
#include "sio_packet.h"

#include "sio_log.h"

#include <rapidjson/error/en.h>
#include <rapidjson/internal/dtoa.h>
#include <rapidjson/internal/itoa.h>

#include <climits>
#include <cmath>
#include <cstring>

namespace sio {

namespace {

// JSON text written straight into the payload, byte for byte what RapidJSON's validating
// Writer gives (same escapes, same number formatting) but copying unescaped runs whole: the
// per-byte stream of the generic writer dominated the cost of an emit.

// 0: copied as is, 1: escaped, 2: first byte of a multi-byte sequence.
struct byte_classes {
    unsigned char c[256];
    // Zero-initialising c puts every byte in class 0 first, so the loops below mark just the
    // exceptions.
    constexpr byte_classes() : c()
    {
        for (int i = 0; i < 0x20; ++i)
            c[i] = 1;
        c['"'] = 1;
        c['\\'] = 1;
        // Stray continuation bytes and impossible lead bytes land in class 2 as well;
        // utf8_sequence turns them down later.
        for (int i = 0x80; i < 0x100; ++i)
            c[i] = 2;
    }
};
constexpr byte_classes byte_class;

// Length of the well-formed UTF-8 sequence at s (shortest form, no surrogates, at most
// U+10FFFF), 0 when there is none. The server rejects text frames that are not UTF-8.
size_t utf8_sequence(const unsigned char* s, size_t n)
{
    // Reads s[0] unchecked, so the caller must pass n of at least 1. Later bytes are read after a
    // bound check.
    const unsigned char c = s[0];
    auto tail = [s, n](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
    // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
    if (c >= 0xC2 && c <= 0xDF)
        return tail(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // The second byte decides the edge cases: E0 80..9F would be overlong, and ED A0..BF would
        // encode a surrogate, for example ED A0 80 for U+D800.
        if (n < 2 || (c == 0xE0 && s[1] < 0xA0) || (c == 0xED && s[1] > 0x9F))
            return 0;
        return tail(1) && tail(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // Same idea for four bytes: F0 below 90 is overlong, and F4 8F BF BF is U+10FFFF, so a
        // second byte above 8F goes past the limit.
        if (n < 2 || (c == 0xF0 && s[1] < 0x90) || (c == 0xF4 && s[1] > 0x8F))
            return 0;
        return tail(1) && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

// Appends text as a quoted JSON string. On false, out already holds the opening quote and perhaps
// part of the text, so the caller must discard it.
bool write_string(std::string& out, const char* text, size_t n)
{
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    out.push_back('"');
    // Start of the text not yet copied. Plain bytes and valid multi-byte sequences just advance i;
    // the span from run to i is appended when an escape or the end is reached.
    size_t run = 0;
    size_t i = 0;
    while (i < n) {
        const unsigned char cls = byte_class.c[s[i]];
        if (cls == 0) {
            ++i;
            continue;
        }
        if (cls == 2) {
            const size_t len = utf8_sequence(s + i, n - i);
            if (len == 0)
                return false;
            i += len;
            continue;
        }
        out.append(text + run, i - run);
        const unsigned char c = s[i];
        char esc[6] = {'\\', 0, 0, 0, 0, 0};
        size_t len = 2;
        switch (c) {
        case '"': esc[1] = '"'; break;
        case '\\': esc[1] = '\\'; break;
        case '\b': esc[1] = 'b'; break;
        case '\t': esc[1] = 't'; break;
        case '\n': esc[1] = 'n'; break;
        case '\f': esc[1] = 'f'; break;
        case '\r': esc[1] = 'r'; break;
        default:
            esc[1] = 'u';
            esc[2] = '0';
            esc[3] = '0';
            esc[4] = hex[c >> 4];
            esc[5] = hex[c & 0xF];
            len = 6;
        }
        out.append(esc, len);
        // The escaped byte has been written in its new form, so the next run starts after it.
        run = ++i;
    }
    out.append(text + run, n - run);
    out.push_back('"');
    return true;
}

// Appends m as JSON, depth first. It fails only on a string or key that is not valid UTF-8, and
// then leaves a partial text in out. Attachments are appended in the order their placeholders are
// written, which the receiver relies on to match them.
bool write_json(std::string& out, const message::ptr& m, std::vector<buffer_ptr>& attachments)
{
    if (!m) {
        out += "null";
        return true;
    }
    switch (m->get_flag()) {
    case message::kind_int: {
        // The longest value, -9223372036854775808, has 20 characters. i64toa returns the end of
        // the text and writes no terminator, so the length comes from the pointer difference.
        char buffer[21];
        out.append(buffer, static_cast<size_t>(rapidjson::internal::i64toa(m->get_int(), buffer) - buffer));
        return true;
    }
    case message::kind_double: {
        const double d = m->get_double();
        // JSON has no notation for NaN or infinity.
        if (!std::isfinite(d)) {
            out += "null";
            return true;
        }
        char buffer[25];
        out.append(buffer, static_cast<size_t>(rapidjson::internal::dtoa(d, buffer) - buffer));
        return true;
    }
    case message::kind_string: {
        const std::string& s = m->get_string();
        return write_string(out, s.data(), s.size());
    }
    case message::kind_binary: {
        char buffer[10];
        // The number is taken before the push, so it equals the index the bytes are about to get:
        // the first attachment of an empty vector is 0.
        const char* const end = rapidjson::internal::u32toa(static_cast<unsigned>(attachments.size()), buffer);
        const buffer_ptr& bytes = m->get_binary();
        // A null buffer still takes a slot, as empty bytes, so that placeholders and binary frames
        // keep matching one to one.
        attachments.push_back(bytes ? bytes : std::make_shared<const std::string>());
        out += "{\"_placeholder\":true,\"num\":";
        out.append(buffer, static_cast<size_t>(end - buffer));
        out.push_back('}');
        return true;
    }
    case message::kind_array: {
        out.push_back('[');
        bool first = true;
        for (const auto& child : static_cast<const message&>(*m).get_vector()) {
            if (!first)
                out.push_back(',');
            first = false;
            if (!write_json(out, child, attachments))
                return false;
        }
        out.push_back(']');
        return true;
    }
    case message::kind_object: {
        out.push_back('{');
        bool first = true;
        // Members come out in key order, since the map is sorted, not in the order they were
        // inserted.
        for (const auto& member : static_cast<const message&>(*m).get_map()) {
            if (!first)
                out.push_back(',');
            first = false;
            if (!write_string(out, member.first.data(), member.first.size()))
                return false;
            out.push_back(':');
            if (!write_json(out, member.second, attachments))
                return false;
        }
        out.push_back('}');
        return true;
    }
    case message::kind_bool:
        out += m->get_bool() ? "true" : "false";
        return true;
    case message::kind_null:
        out += "null";
        return true;
    }
    out += "null";
    return true;
}

// Builds the message tree for value, whose nesting level is depth. An empty pointer stands for
// something that cannot be represented, such as a placeholder without its attachment; inside
// arrays and objects it is stored as it is, so readers must check elements.
message::ptr from_json(const rapidjson::Value& value, const std::vector<buffer_ptr>& attachments, int depth)
{
    // The root has depth 0, so level 512 is still read and level 513 becomes null.
    if (depth > max_json_depth)
        return null_message::create();
    switch (value.GetType()) {
    case rapidjson::kNullType:
        return null_message::create();
    case rapidjson::kFalseType:
        return bool_message::create(false);
    case rapidjson::kTrueType:
        return bool_message::create(true);
    case rapidjson::kNumberType:
        // The order matters: whatever fits int64 is taken here, so the unsigned test below matches
        // just 9223372036854775808 and up. A number written as 5.0 is a double, not an int.
        if (value.IsInt64())
            return int_message::create(value.GetInt64());
        if (value.IsUint64())
            return message::ptr();  // above the signed range: not representable
        return double_message::create(value.GetDouble());
    case rapidjson::kStringType:
        return string_message::create(std::string(value.GetString(), value.GetStringLength()));
    case rapidjson::kArrayType: {
        message::ptr array = array_message::create();
        auto& v = array->get_vector();
        v.reserve(value.Size());
        for (const auto& child : value.GetArray())
            v.push_back(from_json(child, attachments, depth + 1));
        return array;
    }
    case rapidjson::kObjectType: {
        const auto placeholder = value.FindMember("_placeholder");
        // Only a literal true marks a placeholder; an object with any other _placeholder value is
        // read as an ordinary object. A missing num counts as 0.
        if (placeholder != value.MemberEnd() && placeholder->value.IsBool() && placeholder->value.GetBool()) {
            int64_t num = 0;
            const auto n = value.FindMember("num");
            if (n != value.MemberEnd()) {
                if (!n->value.IsInt64())
                    return message::ptr();
                num = n->value.GetInt64();
            }
            // The sign is tested before the cast, since -1 would turn into a huge unsigned index.
            if (num >= 0 && static_cast<uint64_t>(num) < attachments.size())
                return binary_message::create(attachments[static_cast<size_t>(num)]);
            return message::ptr();
        }
        message::ptr object = object_message::create();
        auto& map = object->get_map();
        // When a name is repeated, the last member wins.
        for (const auto& member : value.GetObject())
            map[std::string(member.name.GetString(), member.name.GetStringLength())] =
                from_json(member.value, attachments, depth + 1);
        return object;
    }
    }
    return null_message::create();
}

// Decimal digits only, fitting in a signed 32-bit value; the network thread never throws on
// a hostile count or id.
bool parse_decimal(const std::string& s, size_t begin, size_t end, int& out)
{
    // An empty range is a failure, not zero. On every failure out keeps its previous value.
    if (begin >= end)
        return false;
    int64_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        const char c = s[i];
        if (c < '0' || c > '9')
            return false;
        // The check after each digit keeps value at or below INT_MAX, so the next step reaches at
        // most 21474836479 and cannot overflow 64 bits, however long the digit string.
        value = value * 10 + (c - '0');
        if (value > INT_MAX)
            return false;
    }
    out = static_cast<int>(value);
    return true;
}

}  // namespace

bool is_utf8(const char* text, size_t n)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < n) {
        // Fast path: a word with no high bit set is eight ASCII bytes and is skipped whole.
        // Otherwise the code below advances by one character and tries again. memcpy makes the
        // unaligned read legal.
        if (n - i >= 8) {
            uint64_t word;
            std::memcpy(&word, s + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t len = utf8_sequence(s + i, n - i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

message::ptr message_from_json(const rapidjson::Value& value, const std::vector<buffer_ptr>& attachments)
{
    return from_json(value, attachments, 0);
}

// The unresolved bit is kept beside the base type, 2 | 0x10 = 18 for an event, until serialize
// knows whether the body holds binary values.
packet::packet(const std::string& nsp, const message::ptr& msg, int pack_id, bool is_ack)
    : m_frame(frame_message)
    , m_type((is_ack ? type_ack : type_event) | type_unresolved)
    , m_nsp(nsp)
    , m_ack_id(pack_id)
    , m_message(msg)
    , m_attachments_missing(0)
{
}

// The type is final here, and -1 means no ack id is written.
packet::packet(type pack_type, const std::string& nsp, const message::ptr& msg)
    : m_frame(frame_message), m_type(pack_type), m_nsp(nsp), m_ack_id(-1), m_message(msg), m_attachments_missing(0)
{
}

packet::packet(frame_type frame)
    : m_frame(frame), m_type(type_unresolved), m_ack_id(-1), m_attachments_missing(0)
{
}

packet::packet() : m_frame(frame_invalid), m_type(type_unresolved), m_ack_id(-1), m_attachments_missing(0) {}

// Appends to both outputs without clearing them. A false result means no attachments, not failure;
// failure is reported through encodable alone, and the payload must then be thrown away.
bool packet::serialize(std::string& payload, std::vector<buffer_ptr>& attachments, bool* encodable)
{
    if (encodable)
        *encodable = true;
    payload.push_back(static_cast<char>('0' + m_frame));
    if (m_frame != frame_message)
        return false;

    // The body goes to a scratch string first: its attachment count precedes it on the wire.
    // The scratch keeps its capacity between packets of the same thread.
    thread_local std::string body;
    // The scratch still holds the previous packet's body.
    body.clear();
    const size_t attachments_before = attachments.size();
    if (m_message && !write_json(body, m_message, attachments) && encodable)
        *encodable = false;
    const size_t attachment_count = attachments.size() - attachments_before;
    const bool has_binary = attachment_count > 0;

    // Resolved once and stored: 18 becomes 2, then 5 if attachments were found. Afterwards
    // get_type gives the wire type.
    if (m_type & type_unresolved) {
        m_type &= ~type_unresolved;
        if (has_binary)
            m_type = (m_type == type_event) ? type_binary_event : type_binary_ack;
    }
    payload.reserve(payload.size() + m_nsp.size() + body.size() + 24);
    payload.push_back(static_cast<char>('0' + m_type));
    // An event on /chat with ack id 7 and one attachment is written as 451-/chat,7 followed by the
    // JSON array.
    if (has_binary) {
        payload += std::to_string(attachment_count);
        payload.push_back('-');
    }
    // The default namespace is implied by its absence. The comma is needed only when something
    // follows, so a bare disconnect from /chat is 41/chat.
    if (!m_nsp.empty() && m_nsp != "/") {
        payload += m_nsp;
        if (m_message || m_ack_id >= 0)
            payload.push_back(',');
    }
    if (m_ack_id >= 0)
        payload += std::to_string(m_ack_id);
    payload += body;
    return has_binary;
}

void packet::parse_body(const char* json, size_t length, const std::vector<buffer_ptr>& attachments)
{
    // Small bodies parse without touching the heap for the document itself.
    char valueBuffer[8192];
    char parseBuffer[2048];
    // The pools use the stack buffers first and go to the heap when these run out. They are
    // declared before doc so that they outlive it.
    rapidjson::MemoryPoolAllocator<> valueAllocator(valueBuffer, sizeof valueBuffer);
    rapidjson::MemoryPoolAllocator<> parseAllocator(parseBuffer, sizeof parseBuffer);
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, rapidjson::MemoryPoolAllocator<>> doc(
        &valueAllocator, sizeof parseBuffer, &parseAllocator);
    // Iterative: a deeply nested hostile body must not recurse on the network thread's stack.
    doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(json, length);
    // Broken JSON yields a null message while the frame stays valid. A good document is copied
    // into the tree, so nothing points into the stack buffers after return.
    if (doc.HasParseError())
        m_message = null_message::create();
    else
        m_message = message_from_json(doc, attachments);
}

bool packet::parse(const std::string& payload)
{
    // State from an earlier parse is dropped first, so a packet object can be reused.
    m_message.reset();
    m_ack_id = -1;
    m_buffers.clear();
    m_json_text.clear();
    m_attachments_missing = 0;
    if (payload.empty()) {
        m_frame = frame_invalid;
        return false;
    }
    m_frame = payload[0] - '0';
    size_t pos = 1;
    if (m_frame == frame_message) {
        m_type = payload.size() > 1 ? payload[1] - '0' : -1;
        if (m_type < type_min || m_type > type_max)
            return false;
        pos = 2;
        if (m_type == type_binary_event || m_type == type_binary_ack) {
            const size_t dash = payload.find('-', pos);
            int count = 0;
            // The text from pos to the dash must be all digits. A dash found later, inside the
            // body, fails here because the range then includes JSON characters.
            if (dash == std::string::npos || !parse_decimal(payload, pos, dash, count)) {
                m_frame = frame_invalid;
                return false;
            }
            m_attachments_missing = static_cast<unsigned>(count);
            pos = dash + 1;
        }
    }

    // Whichever comes first decides: a slash starts a namespace, the others start the body. A
    // slash inside the body is not mistaken for one, as a quote or bracket precedes it.
    size_t json_start = payload.find_first_of("{[/\"", pos);
    if (json_start == std::string::npos) {
        m_nsp = "/";
        if (pos < payload.size() && m_frame == frame_message) {
            // Only an ack id could follow; without a body it carries nothing to deliver.
            int ignored = 0;
            if (!parse_decimal(payload, pos, payload.size(), ignored)) {
                m_frame = frame_invalid;
                return false;
            }
        }
        m_attachments_missing = 0;
        return false;
    }
    // In 42/chat,7["x"] the slash is at 2 and the comma at 7, so the namespace is /chat, pos is 8,
    // the body starts at 9 and the ack id is 7.
    if (payload[json_start] == '/') {
        const size_t comma = payload.find(',', json_start);
        if (comma == std::string::npos) {
            m_nsp = payload.substr(json_start);
            m_attachments_missing = 0;
            return false;
        }
        m_nsp = payload.substr(json_start, comma - json_start);
        pos = comma + 1;
        json_start = payload.find_first_of("\"[{", pos);
        if (json_start == std::string::npos) {
            m_attachments_missing = 0;
            return false;
        }
    } else {
        m_nsp = "/";
    }
    // Anything between pos and the body must be the ack id; with nothing there it stays -1.
    if (json_start > pos && !parse_decimal(payload, pos, json_start, m_ack_id)) {
        m_ack_id = -1;
        m_frame = frame_invalid;
        return false;
    }

    // A binary type announcing 0 attachments does not wait and is parsed at once below.
    if (m_frame == frame_message && (m_type == type_binary_event || m_type == type_binary_ack) &&
        m_attachments_missing > 0) {
        m_json_text.assign(payload, json_start, std::string::npos);
        return true;
    }
    m_attachments_missing = 0;
    parse_body(payload.data() + json_start, payload.size() - json_start, m_buffers);
    return false;
}

bool packet::add_attachment(const buffer_ptr& data)
{
    // Nothing is awaited, so the bytes are ignored.
    if (m_attachments_missing == 0)
        return false;
    m_buffers.push_back(data);
    if (--m_attachments_missing > 0)
        return true;
    // Arrival order gave each buffer its index, so the placeholders can now be resolved. The
    // binary values share ownership of their bytes, which lets m_buffers be cleared.
    parse_body(m_json_text.data(), m_json_text.size(), m_buffers);
    m_json_text.clear();
    m_buffers.clear();
    return false;
}

bool packet_manager::encode(packet& pack, const encoded_frame_handler& override_encode) const
{
    const encoded_frame_handler& callback = override_encode ? override_encode : m_encode_callback;
    auto payload = std::make_shared<std::string>();
    std::vector<buffer_ptr> attachments;
    bool encodable = true;
    pack.serialize(*payload, attachments, &encodable);
    // Checked before any callback runs, so a refused packet sends no frame at all.
    if (!encodable) {
        detail::write_log(log_severity::error, "Send refused,reason: text is not valid UTF-8");
        return false;
    }
    if (!callback)
        return true;
    // The text frame must go first: it announces how many binary frames follow, and their order
    // gives the numbers used in it.
    callback(false, payload);
    for (const auto& attachment : attachments)
        callback(true, attachment);
    return true;
}

void packet_manager::put_payload(std::string&& payload, bool is_binary)
{
    if (is_binary) {
        // A binary frame with no packet waiting for it is dropped.
        if (!m_incomplete_packet)
            return;
        if (!m_incomplete_packet->add_attachment(std::make_shared<const std::string>(std::move(payload)))) {
            // Moved out before the callback, so the manager is already free for another packet if
            // the callback calls back into it.
            std::unique_ptr<packet> complete = std::move(m_incomplete_packet);
            if (m_decode_callback)
                m_decode_callback(*complete);
        }
        return;
    }
    packet p;
    if (packet::is_text_message(payload) && p.parse(payload)) {
        // A new binary packet replaces one still waiting. Other text frames leave the waiting one
        // in place.
        m_incomplete_packet.reset(new packet(std::move(p)));
        return;
    }
    // Message frames were parsed in the condition above; this covers the other frames and the
    // empty payload. Malformed ones reach the callback too, marked by their frame value.
    if (!packet::is_text_message(payload))
        p.parse(payload);
    if (m_decode_callback)
        m_decode_callback(p);
}

}  // namespace sio
