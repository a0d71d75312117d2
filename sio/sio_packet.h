#pragma once
// One engine.io frame in decoded form (with its socket.io packet when it is a message frame),
// and the packet manager that turns packets into websocket payloads and back.
//
// Wire format as socket.io 4 speaks it (engine.io 4 over a plain websocket): a text frame
// "<frame>[<type>][<attachments>-][<nsp>,][<ack id>][<json>]", followed for binary packets by
// one websocket binary frame per attachment holding the raw bytes (no prefix byte). Whether a
// payload is an attachment is decided by the websocket opcode, never by its first byte.
#include "sio_message.h"

#include <rapidjson/document.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sio {

using buffer_ptr = std::shared_ptr<const std::string>;

class packet {
public:
    enum frame_type {
        frame_invalid = -1,  // empty or malformed payload; the client ignores it
        frame_open = 0,
        frame_close = 1,
        frame_ping = 2,
        frame_pong = 3,
        frame_message = 4,
        frame_upgrade = 5,
        frame_noop = 6,
    };

    enum type {
        type_min = 0,
        type_connect = 0,
        type_disconnect = 1,
        type_event = 2,
        type_ack = 3,
        type_error = 4,
        type_binary_event = 5,
        type_binary_ack = 6,
        type_max = 6,
        type_unresolved = 0x10,  // bit 4: event or ack whose binary-ness is decided when written
    };

    // Event (type 2 or 5) or acknowledgement (type 3 or 6) on a namespace.
    packet(const std::string& nsp, const message::ptr& msg, int pack_id = -1, bool is_ack = false);
    // Connect, disconnect and other typed message packets.
    packet(type pack_type, const std::string& nsp = std::string(), const message::ptr& msg = message::ptr());
    // A bare engine.io frame such as a pong.
    explicit packet(frame_type frame);
    // Empty, for parse.
    packet();

    // Appends the text frame to payload and the attachments' raw bytes to attachments; returns
    // true when attachments were produced. *encodable becomes false when the body holds text
    // that is not valid UTF-8 (the server would close the connection over such a frame).
    bool serialize(std::string& payload, std::vector<buffer_ptr>& attachments, bool* encodable = nullptr);

    // Reads a text frame; returns true when it is a binary packet now waiting for attachments.
    // A malformed frame (bad attachment count or ack id) gives frame_invalid.
    bool parse(const std::string& payload);

    // One attachment's raw bytes; returns true while attachments are still missing.
    bool add_attachment(const buffer_ptr& data);

    static bool is_text_message(const std::string& payload) { return !payload.empty() && payload[0] == '4'; }

    int get_frame() const { return m_frame; }
    int get_type() const { return m_type; }
    const std::string& get_nsp() const { return m_nsp; }
    int get_pack_id() const { return m_ack_id; }
    const message::ptr& get_message() const { return m_message; }

private:
    void parse_body(const char* json, size_t length, const std::vector<buffer_ptr>& attachments);

    int m_frame;
    int m_type;
    std::string m_nsp;
    int m_ack_id;
    message::ptr m_message;
    unsigned m_attachments_missing;
    std::string m_json_text;           // body of a binary packet until its attachments are in
    std::vector<buffer_ptr> m_buffers;  // attachments received so far
};

// Message trees from parsed JSON: {"_placeholder":true,"num":n} becomes the binary value of
// attachment n. Values nested deeper than max_json_depth read as null (hostile input must not
// exhaust the network thread's stack).
constexpr int max_json_depth = 512;
message::ptr message_from_json(const rapidjson::Value& value, const std::vector<buffer_ptr>& attachments);
// Whether text is well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool is_utf8(const char* text, size_t n);

class packet_manager {
public:
    using encoded_frame_handler = std::function<void(bool is_binary, const buffer_ptr& payload)>;
    using decoded_packet_handler = std::function<void(const packet& pack)>;

    void set_decode_callback(const decoded_packet_handler& callback) { m_decode_callback = callback; }
    void set_encode_callback(const encoded_frame_handler& callback) { m_encode_callback = callback; }

    // Serializes pack and hands the text frame, then each attachment, to the override callback
    // if given, else to the stored one. Returns false when the packet cannot be encoded.
    bool encode(packet& pack, const encoded_frame_handler& override_encode = encoded_frame_handler()) const;

    // One received websocket payload (network thread only).
    void put_payload(std::string&& payload, bool is_binary);

    // Discards a binary packet still waiting for attachments.
    void reset() { m_incomplete_packet.reset(); }

private:
    decoded_packet_handler m_decode_callback;
    encoded_frame_handler m_encode_callback;
    std::unique_ptr<packet> m_incomplete_packet;
};

}  // namespace sio
