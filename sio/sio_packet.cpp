#include "sio_packet.h"

#include <rapidjson/error/en.h>
#include <rapidjson/writer.h>

#include <climits>
#include <cmath>
#include <cstdio>

namespace sio {

namespace {

// RapidJSON output stream appending straight to the payload string.
class string_out_stream {
public:
    using Ch = char;
    explicit string_out_stream(std::string& s) : m_s(s) {}
    void Put(char c) { m_s.push_back(c); }
    void Flush() {}
    std::string& str() { return m_s; }

private:
    std::string& m_s;
};

}  // namespace
}  // namespace sio

namespace rapidjson {
// The writer reserves before each string; one reserve instead of a capacity check per byte.
inline void PutReserve(sio::string_out_stream& stream, size_t count)
{
    stream.str().reserve(stream.str().size() + count);
}
}  // namespace rapidjson

namespace sio {
namespace {

// The server rejects text frames that are not UTF-8, so the writer validates as it goes.
using json_writer = rapidjson::Writer<string_out_stream, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                      rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

bool write_json(json_writer& w, const message::ptr& m, std::vector<buffer_ptr>& attachments)
{
    if (!m)
        return w.Null();
    switch (m->get_flag()) {
    case message::kind_int:
        return w.Int64(m->get_int());
    case message::kind_double: {
        const double d = m->get_double();
        return std::isfinite(d) ? w.Double(d) : w.Null();
    }
    case message::kind_string: {
        const std::string& s = m->get_string();
        return w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    }
    case message::kind_binary: {
        const unsigned num = static_cast<unsigned>(attachments.size());
        const buffer_ptr& bytes = m->get_binary();
        attachments.push_back(bytes ? bytes : std::make_shared<const std::string>());
        return w.StartObject() && w.Key("_placeholder") && w.Bool(true) && w.Key("num") && w.Uint(num) &&
               w.EndObject();
    }
    case message::kind_array: {
        if (!w.StartArray())
            return false;
        for (const auto& child : static_cast<const message&>(*m).get_vector())
            if (!write_json(w, child, attachments))
                return false;
        return w.EndArray();
    }
    case message::kind_object: {
        if (!w.StartObject())
            return false;
        for (const auto& member : static_cast<const message&>(*m).get_map()) {
            if (!w.Key(member.first.data(), static_cast<rapidjson::SizeType>(member.first.size())))
                return false;
            if (!write_json(w, member.second, attachments))
                return false;
        }
        return w.EndObject();
    }
    case message::kind_bool:
        return w.Bool(m->get_bool());
    case message::kind_null:
        return w.Null();
    }
    return w.Null();
}

message::ptr from_json(const rapidjson::Value& value, const std::vector<buffer_ptr>& attachments, int depth)
{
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
        if (placeholder != value.MemberEnd() && placeholder->value.IsBool() && placeholder->value.GetBool()) {
            int64_t num = 0;
            const auto n = value.FindMember("num");
            if (n != value.MemberEnd()) {
                if (!n->value.IsInt64())
                    return message::ptr();
                num = n->value.GetInt64();
            }
            if (num >= 0 && static_cast<uint64_t>(num) < attachments.size())
                return binary_message::create(attachments[static_cast<size_t>(num)]);
            return message::ptr();
        }
        message::ptr object = object_message::create();
        auto& map = object->get_map();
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
    if (begin >= end)
        return false;
    int64_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        const char c = s[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        if (value > INT_MAX)
            return false;
    }
    out = static_cast<int>(value);
    return true;
}

}  // namespace

void message_to_json(const message::ptr& msg, rapidjson::Value& value,
                     rapidjson::Document::AllocatorType& allocator, std::vector<buffer_ptr>& attachments)
{
    if (!msg) {
        value.SetNull();
        return;
    }
    switch (msg->get_flag()) {
    case message::kind_int:
        value.SetInt64(msg->get_int());
        break;
    case message::kind_double: {
        const double d = msg->get_double();
        if (std::isfinite(d))
            value.SetDouble(d);
        else
            value.SetNull();
        break;
    }
    case message::kind_string: {
        const std::string& s = msg->get_string();
        value.SetString(s.data(), static_cast<rapidjson::SizeType>(s.size()), allocator);
        break;
    }
    case message::kind_binary: {
        value.SetObject();
        value.AddMember("_placeholder", true, allocator);
        value.AddMember("num", static_cast<unsigned>(attachments.size()), allocator);
        const buffer_ptr& bytes = msg->get_binary();
        attachments.push_back(bytes ? bytes : std::make_shared<const std::string>());
        break;
    }
    case message::kind_array: {
        value.SetArray();
        for (const auto& child : static_cast<const message&>(*msg).get_vector()) {
            rapidjson::Value v;
            message_to_json(child, v, allocator, attachments);
            value.PushBack(v, allocator);
        }
        break;
    }
    case message::kind_object: {
        value.SetObject();
        for (const auto& member : static_cast<const message&>(*msg).get_map()) {
            rapidjson::Value key(member.first.data(), static_cast<rapidjson::SizeType>(member.first.size()),
                                 allocator);
            rapidjson::Value v;
            message_to_json(member.second, v, allocator, attachments);
            value.AddMember(key, v, allocator);
        }
        break;
    }
    case message::kind_bool:
        value.SetBool(msg->get_bool());
        break;
    case message::kind_null:
        value.SetNull();
        break;
    }
}

message::ptr message_from_json(const rapidjson::Value& value, const std::vector<buffer_ptr>& attachments)
{
    return from_json(value, attachments, 0);
}

packet::packet(const std::string& nsp, const message::ptr& msg, int pack_id, bool is_ack)
    : m_frame(frame_message)
    , m_type((is_ack ? type_ack : type_event) | type_unresolved)
    , m_nsp(nsp)
    , m_ack_id(pack_id)
    , m_message(msg)
    , m_attachments_missing(0)
{
}

packet::packet(type pack_type, const std::string& nsp, const message::ptr& msg)
    : m_frame(frame_message), m_type(pack_type), m_nsp(nsp), m_ack_id(-1), m_message(msg), m_attachments_missing(0)
{
}

packet::packet(frame_type frame)
    : m_frame(frame), m_type(type_unresolved), m_ack_id(-1), m_attachments_missing(0)
{
}

packet::packet() : m_frame(frame_invalid), m_type(type_unresolved), m_ack_id(-1), m_attachments_missing(0) {}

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
    body.clear();
    const size_t attachments_before = attachments.size();
    if (m_message) {
        string_out_stream out(body);
        json_writer writer(out);
        if (!write_json(writer, m_message, attachments) && encodable)
            *encodable = false;
    }
    const size_t attachment_count = attachments.size() - attachments_before;
    const bool has_binary = attachment_count > 0;

    if (m_type & type_unresolved) {
        m_type &= ~type_unresolved;
        if (has_binary)
            m_type = (m_type == type_event) ? type_binary_event : type_binary_ack;
    }
    payload.reserve(payload.size() + m_nsp.size() + body.size() + 24);
    payload.push_back(static_cast<char>('0' + m_type));
    if (has_binary) {
        payload += std::to_string(attachment_count);
        payload.push_back('-');
    }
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
    rapidjson::MemoryPoolAllocator<> valueAllocator(valueBuffer, sizeof valueBuffer);
    rapidjson::MemoryPoolAllocator<> parseAllocator(parseBuffer, sizeof parseBuffer);
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, rapidjson::MemoryPoolAllocator<>> doc(
        &valueAllocator, sizeof parseBuffer, &parseAllocator);
    // Iterative: a deeply nested hostile body must not recurse on the network thread's stack.
    doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(json, length);
    if (doc.HasParseError())
        m_message = null_message::create();
    else
        m_message = message_from_json(doc, attachments);
}

bool packet::parse(const std::string& payload)
{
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
            if (dash == std::string::npos || !parse_decimal(payload, pos, dash, count)) {
                m_frame = frame_invalid;
                return false;
            }
            m_attachments_missing = static_cast<unsigned>(count);
            pos = dash + 1;
        }
    }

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
    if (json_start > pos && !parse_decimal(payload, pos, json_start, m_ack_id)) {
        m_ack_id = -1;
        m_frame = frame_invalid;
        return false;
    }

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
    if (m_attachments_missing == 0)
        return false;
    m_buffers.push_back(data);
    if (--m_attachments_missing > 0)
        return true;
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
    if (!encodable) {
        std::fprintf(stderr, "Send refused,reason: text is not valid UTF-8\n");
        return false;
    }
    if (!callback)
        return true;
    callback(false, payload);
    for (const auto& attachment : attachments)
        callback(true, attachment);
    return true;
}

void packet_manager::put_payload(std::string&& payload, bool is_binary)
{
    if (is_binary) {
        if (!m_incomplete_packet)
            return;
        if (!m_incomplete_packet->add_attachment(std::make_shared<const std::string>(std::move(payload)))) {
            std::unique_ptr<packet> complete = std::move(m_incomplete_packet);
            if (m_decode_callback)
                m_decode_callback(*complete);
        }
        return;
    }
    packet p;
    if (packet::is_text_message(payload) && p.parse(payload)) {
        m_incomplete_packet.reset(new packet(std::move(p)));
        return;
    }
    if (!packet::is_text_message(payload))
        p.parse(payload);
    if (m_decode_callback)
        m_decode_callback(p);
}

}  // namespace sio
