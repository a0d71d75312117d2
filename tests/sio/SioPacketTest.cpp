// Packet encode/decode against the frames a socket.io 4 server really sends and accepts,
// hostile frames, and the packet manager's handling of binary attachments.
#include "sio_client_impl.h"
#include "sio_packet.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace {

using sio::message;
using sio::packet;

// Serializes packets and compares the text and attachments with exact frames, then parses frames
// and checks their fields and body. Small builders make the message trees, and message_to_json
// converts such a tree for RapidJSON so that random bodies can be held against a second writer.
// Decoding runs on a packet directly, with parse followed by add_attachment until no more buffers
// are wanted, or through packet_manager, which calls back when the attachments are in. The last
// test computes reconnection delays on a client_impl that is not connected.
message::ptr arr(std::initializer_list<message::ptr> items)
{
    message::ptr a = sio::array_message::create();
    for (const auto& i : items)
        a->get_vector().push_back(i);
    return a;
}

message::ptr str(const std::string& s) { return sio::string_message::create(s); }

// Copies the whole std::string, zero bytes included. A literal that contains a zero byte must
// therefore reach this function as a std::string built with an explicit length.
sio::buffer_ptr bytes(const std::string& s) { return std::make_shared<const std::string>(s); }

// RapidJSON's value for a message tree, the reference our packet writer is held to: binary
// values become placeholders with their buffers appended, NaN and infinities become null.
void message_to_json(const message::ptr& msg, rapidjson::Value& value,
                     rapidjson::Document::AllocatorType& allocator, std::vector<sio::buffer_ptr>& attachments)
{
    // An empty pointer writes the same null as a null_message. The random arrays below contain
    // such pointers.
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
        // RapidJSON's Writer refuses NaN and infinities by default, so passing them on would make
        // Accept fail and look like a text error.
        if (std::isfinite(d))
            value.SetDouble(d);
        else
            value.SetNull();
        break;
    }
    case message::kind_string: {
        const std::string& s = msg->get_string();
        // The explicit size keeps embedded zero bytes, and the allocator makes the value own a
        // copy of the text.
        value.SetString(s.data(), static_cast<rapidjson::SizeType>(s.size()), allocator);
        break;
    }
    case message::kind_binary: {
        value.SetObject();
        value.AddMember("_placeholder", true, allocator);
        // The number is taken before the buffer is appended, so it equals the index the buffer is
        // about to get: 0 for the first, 1 for the second.
        value.AddMember("num", static_cast<unsigned>(attachments.size()), allocator);
        const sio::buffer_ptr& bytes = msg->get_binary();
        // A missing buffer still takes a slot as an empty one; skipping it would give the next
        // placeholder the same number.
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
        // Members are visited in map order, which settles both the key order in the text and the
        // numbering of nested attachments.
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

TEST(SioPacket, EncodeTable)
{
    message::ptr obj = sio::object_message::create();
    obj->get_map()["second"] = sio::int_message::create(1800);
    message::ptr nan = sio::double_message::create(std::nan(""));
    message::ptr inf = sio::double_message::create(std::numeric_limits<double>::infinity());

    struct Case {
        const char* name;
        packet p;
        std::string text;
        size_t attachments;
    };
    // In 425[...] the digits are frame 4, type 2 and ack id 5. The namespace / is left out, while
    // another one is written and followed by a comma when an id or body comes after it. Binary
    // types 5 and 6 put the attachment count and a dash first, as in 451-/teacher,. Ack id 0 is a
    // real id and is written; without an id there is no digit at all.
    Case cases[] = {
        {"event with ack on /", packet("/", arr({str("prolong"), obj}), 5), R"(425["prolong",{"second":1800}])", 0},
        {"event with ack on /teacher", packet("/teacher", arr({str("prolong"), obj}), 5),
         R"(42/teacher,5["prolong",{"second":1800}])", 0},
        {"event without ack", packet("/teacher", arr({str("comment")})), R"(42/teacher,["comment"])", 0},
        {"ack id 0, no arguments", packet("/teacher", message::list().to_array_message(), 0, true), "43/teacher,0[]",
         0},
        {"connect /", packet(packet::type_connect, "/"), "40", 0},
        {"connect /teacher", packet(packet::type_connect, "/teacher"), "40/teacher", 0},
        {"disconnect /teacher", packet(packet::type_disconnect, "/teacher"), "41/teacher", 0},
        {"pong", packet(packet::frame_pong), "3", 0},
        {"chinese text", packet("/", arr({str("chat"), str("老师好")})), "42[\"chat\",\"老师好\"]", 0},
        {"NaN and infinity as null", packet("/", arr({str("n"), nan, inf})), R"(42["n",null,null])", 0},
        {"binary event", packet("/teacher", arr({str("image"), sio::binary_message::create(bytes("\x04z"))})),
         R"(451-/teacher,["image",{"_placeholder":true,"num":0}])", 1},
        {"binary ack", packet("/", arr({sio::binary_message::create(bytes("a"))}), 3, true),
         R"(461-3[{"_placeholder":true,"num":0}])", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string payload;
        std::vector<sio::buffer_ptr> attachments;
        // Starts at the value the check rejects, so serialize has to set it for the row to pass.
        bool encodable = false;
        const bool binary = c.p.serialize(payload, attachments, &encodable);
        EXPECT_TRUE(encodable);
        EXPECT_EQ(payload, c.text);
        EXPECT_EQ(attachments.size(), c.attachments);
        EXPECT_EQ(binary, c.attachments > 0);
    }
}

TEST(SioPacket, AttachmentsAreRawBytesNumberedDepthFirst)
{
    message::ptr inner = sio::object_message::create();
    inner->get_map()["b"] = sio::binary_message::create(bytes(std::string("\x00\x04", 2)));
    // Inserted after "b" but numbered before it: the map is walked in key order, so "a" gets 1 and
    // "b" gets 2, behind the 0 of the buffer next to the event name.
    inner->get_map()["a"] = sio::binary_message::create(bytes("4"));
    packet p("/", arr({str("files"), sio::binary_message::create(bytes("first")), arr({inner})}));
    std::string payload;
    std::vector<sio::buffer_ptr> attachments;
    ASSERT_TRUE(p.serialize(payload, attachments));
    EXPECT_EQ(payload, R"(453-["files",{"_placeholder":true,"num":0},[{"a":{"_placeholder":true,"num":1},)"
                       R"("b":{"_placeholder":true,"num":2}}]])");
    ASSERT_EQ(attachments.size(), 3u);
    // The buffers must come back without a leading marker byte, even where their own content
    // begins with 0 or the digit 4.
    EXPECT_EQ(*attachments[0], "first");
    EXPECT_EQ(*attachments[1], "4");
    EXPECT_EQ(*attachments[2], std::string("\x00\x04", 2));
}

TEST(SioPacket, TextThatIsNotUtf8IsNotEncodable)
{
    // The bytes 0xff and 0xfe do not occur in UTF-8 text at any position.
    packet p("/", arr({str("chat"), str("\xff\xfe")}));
    std::string payload;
    std::vector<sio::buffer_ptr> attachments;
    bool encodable = true;
    p.serialize(payload, attachments, &encodable);
    EXPECT_FALSE(encodable);
    sio::packet_manager mgr;
    int calls = 0;
    // A refused packet must produce no callback, so a caller is not handed part of a packet before
    // it learns of the failure.
    EXPECT_FALSE(mgr.encode(p, [&calls](bool, const sio::buffer_ptr&) { ++calls; }));
    EXPECT_EQ(calls, 0);
}

// The body writer against RapidJSON's validating Writer on random trees: same text byte for
// byte (escapes, numbers, key order), and the same refusal of text that is not UTF-8.
TEST(SioPacket, BodyMatchesRapidJsonWriter)
{
    // The seed is fixed, so a failing round number points to the same tree when the test is run
    // again with the same build.
    std::mt19937 rng(20261212);
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    // Pieces that stress escaping and UTF-8 edges: controls, quotes, shortest-form and
    // surrogate limits, truncated and stray bytes.
    const std::vector<std::string> pieces = {
        "plain", "x", std::string(1, '\0'), "\x01", "\x1f", "\b\t\n\f\r", "\"", "\\", "/", "\x7f",
        "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xef\xbf\xbf", "\xf0\x90\x80\x80",
        "\xf4\x8f\xbf\xbf", "老师好", "\xc0\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80",
        "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\x80", "\xe4\xbd",
        "\xf0\x90\x80", "\xc2"};
    auto random_string = [&] {
        std::string s;
        const size_t parts = pick(5);
        // Three picks in four come from the first ten pieces, which are plain ASCII, and one in
        // four from the whole list, which keeps many strings valid. Validity belongs to the joined
        // text, not to a piece: "\xc2" alone is truncated, but followed by "\x80" it forms a
        // proper two-byte character.
        for (size_t i = 0; i < parts; ++i)
            s += pick(4) == 0 ? pieces[pick(pieces.size())] : pieces[pick(10)];
        return s;
    };
    // Covers a negative zero, a subnormal, a large exponent and a whole number, whose text must
    // match RapidJSON's exactly, plus two values that become null.
    const double doubles[] = {0.5, -0.0, 1e300, 3.141592653589793, -2.5e-310, 1.0, 123456789.125,
                              std::nan(""), -HUGE_VAL};
    std::function<message::ptr(int)> random_value = [&](int depth) -> message::ptr {
        // Beyond depth 3 the pick stops at 5, which leaves out the array and object cases.
        // Containers thus sit at depths 0 to 3, and the recursion ends at depth 4.
        switch (pick(depth > 3 ? 6 : 8)) {
        case 0: return sio::int_message::create(static_cast<int64_t>(rng()) * (pick(2) ? -1 : 1) * int64_t(rng()));
        case 1: return sio::double_message::create(doubles[pick(sizeof doubles / sizeof doubles[0])]);
        case 2: case 3: return str(random_string());
        case 4: return pick(2) ? sio::bool_message::create(pick(2) == 0) : sio::null_message::create();
        case 5: return sio::binary_message::create(bytes("b"));
        case 6: {
            message::ptr a = sio::array_message::create();
            // Adds up to three children, about one in eight of them an empty pointer, to exercise
            // the null path without a message object.
            for (size_t i = pick(4); i > 0; --i)
                a->get_vector().push_back(pick(8) ? random_value(depth + 1) : message::ptr());
            return a;
        }
        default: {
            message::ptr o = sio::object_message::create();
            // Keys are random text too, so a body can be refused because of a key alone. A
            // repeated key overwrites the earlier value, which can leave fewer members than
            // rounds.
            for (size_t i = pick(4); i > 0; --i)
                o->get_map()[random_string()] = random_value(depth + 1);
            return o;
        }
        }
    };
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        const message::ptr body = random_value(0);
        rapidjson::Document doc;
        std::vector<sio::buffer_ptr> expected_attachments;
        message_to_json(body, doc, doc.GetAllocator(), expected_attachments);
        rapidjson::StringBuffer sb;
        // The validating flag makes Accept return false on text that is not UTF-8; that result is
        // the verdict serialize is compared with.
        rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                          rapidjson::kWriteValidateEncodingFlag>
            writer(sb);
        const bool valid = doc.Accept(writer);

        packet p("/", body, -1, true);
        std::string payload;
        std::vector<sio::buffer_ptr> attachments;
        // Starts as the opposite of the expected verdict, so a flag left untouched fails in either
        // case.
        bool encodable = !valid;
        const bool binary = p.serialize(payload, attachments, &encodable);
        ASSERT_EQ(encodable, valid) << "round " << round;
        // For a refused body just the verdict counts; the partial texts of the two writers are not
        // compared.
        if (!valid) {
            ++refused;
            continue;
        }
        // Two attachments give "462-" and none gives "43". The prefix is built from the packet's
        // own count, so that count is compared with the reference separately below.
        const std::string prefix = binary ? "46" + std::to_string(attachments.size()) + "-" : "43";
        ASSERT_EQ(payload, prefix + std::string(sb.GetString(), sb.GetSize())) << "round " << round;
        EXPECT_EQ(attachments.size(), expected_attachments.size());
    }
    // Both outcomes must have been exercised for the comparison to mean anything.
    EXPECT_GT(refused, 100);
    EXPECT_LT(refused, 2900);

    // The check on whole outgoing text frames, whose ASCII fast path reads 8 bytes at a time.
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Joins up to eleven strings of varying length, so bytes outside ASCII land at different
        // offsets within an 8-byte block and also in the shorter tail.
        for (size_t i = pick(12); i > 0; --i)
            text += random_string();
        rapidjson::StringBuffer one;
        rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                          rapidjson::kWriteValidateEncodingFlag>
            check(one);
        // String returns false on invalid text, which is the answer is_utf8 has to give for the
        // same bytes.
        ASSERT_EQ(sio::is_utf8(text.data(), text.size()),
                  check.String(text.data(), static_cast<rapidjson::SizeType>(text.size())))
            << "round " << round;
    }
}

// What a socket.io 4.8 server sends, and hostile variants of it.
TEST(SioPacket, DecodeTable)
{
    struct Case {
        const char* name;
        std::string text;
        int frame;
        int type;
        std::string nsp;
        int id;
        std::string body;  // the body written back as JSON; "" for none
        std::vector<std::string> attachments = {};  // binary frames that follow the text frame
    };
    // Rows that fail show how far parsing came. A bad attachment count leaves the namespace empty,
    // while a bad ack id comes after /teacher was read; both give frame -1. A broken JSON body
    // keeps frame 4 and yields a message that writes as null. In 461-12[...] the dash ends the
    // count, so 1 attachment and ack id 12 do not run together. Object keys are expected in sorted
    // order, not in the order received.
    const Case cases[] = {
        {"handshake", R"(0{"sid":"abc","upgrades":[],"pingInterval":300,"pingTimeout":200,"maxPayload":1000000})", 0,
         -2, "/", -1, R"({"maxPayload":1000000,"pingInterval":300,"pingTimeout":200,"sid":"abc","upgrades":[]})"},
        {"ping", "2", 2, -2, "/", -1, ""},
        {"pong", "3", 3, -2, "/", -1, ""},
        {"connect / with sid", R"(40{"sid":"xyz"})", 4, 0, "/", -1, R"({"sid":"xyz"})"},
        {"connect /teacher with sid", R"(40/teacher,{"sid":"xyz"})", 4, 0, "/teacher", -1, R"({"sid":"xyz"})"},
        {"disconnect /teacher", "41/teacher,", 4, 1, "/teacher", -1, ""},
        {"disconnect without comma", "41/teacher", 4, 1, "/teacher", -1, ""},
        {"event with server ack id 0", R"(42/teacher,0["online",{"id":1}])", 4, 2, "/teacher", 0,
         R"(["online",{"id":1}])"},
        {"event on /", R"(42["hello","老师"])", 4, 2, "/", -1, R"(["hello","老师"])"},
        {"ack", "43/teacher,12[1]", 4, 3, "/teacher", 12, "[1]"},
        {"connect error", R"(44/nope,{"message":"Invalid namespace"})", 4, 4, "/nope", -1,
         R"({"message":"Invalid namespace"})"},
        {"binary event on /teacher", R"(451-/teacher,["image",{"_placeholder":true,"num":0}])", 4, 5, "/teacher", -1,
         R"(["image",{"_placeholder":true,"num":0}])", {std::string("\x89PNG\x00\x04", 6)}},
        {"binary event with server ack id",
         R"(452-/teacher,7["file",{"_placeholder":true,"num":0},{"x":{"_placeholder":true,"num":1}}])", 4, 5,
         "/teacher", 7, R"(["file",{"_placeholder":true,"num":0},{"x":{"_placeholder":true,"num":1}}])", {"a", "4b"}},
        {"binary ack on /teacher", R"(461-/teacher,3[{"_placeholder":true,"num":0}])", 4, 6, "/teacher", 3,
         R"([{"_placeholder":true,"num":0}])", {"\x04z"}},
        {"binary ack on /", R"(461-12[{"_placeholder":true,"num":0}])", 4, 6, "/", 12,
         R"([{"_placeholder":true,"num":0}])", {"bytes"}},
        {"numbers", "42[\"n\",1.0,-3,18446744073709551615]", 4, 2, "/", -1, "[\"n\",1.0,-3,null]"},
        {"type 9", "49/teacher,[1]", 4, 9, "", -1, ""},
        {"invalid JSON body", "42[\"x\",", 4, 2, "/", -1, "null"},
        {"trailing text after body", "42[\"x\"]zz", 4, 2, "/", -1, "null"},
        {"ack id not a number", "43/teacher,1x2[1]", -1, 3, "/teacher", -1, ""},
        {"ack id over 32 bits", "43/teacher,99999999999[1]", -1, 3, "/teacher", -1, ""},
        {"attachment count not a number", "45z-/teacher,[\"x\"]", -1, 5, "", -1, ""},
        {"attachment count over 32 bits", "4599999999999-[\"x\"]", -1, 5, "", -1, ""},
        {"empty payload", "", -1, -2, "", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        packet p;
        // A true result means the packet still waits for attachments, so it is expected for
        // exactly the rows that list some.
        EXPECT_EQ(p.parse(c.text), !c.attachments.empty());
        // The answer is true while more buffers are needed: with two attachments the first call
        // returns true and the second false.
        for (size_t i = 0; i < c.attachments.size(); ++i)
            EXPECT_EQ(p.add_attachment(bytes(c.attachments[i])), i + 1 < c.attachments.size());
        EXPECT_EQ(p.get_frame(), c.frame);
        // Type -2 marks rows where the type is not compared: frames without a packet type, and the
        // empty payload.
        if (c.type != -2) {
            EXPECT_EQ(p.get_type(), c.type);
        }
        EXPECT_EQ(p.get_nsp(), c.nsp);
        EXPECT_EQ(p.get_pack_id(), c.id);
        // An empty expectation means there is no message at all, unlike "null", which requires a
        // message that writes as null.
        if (c.body.empty()) {
            EXPECT_FALSE(p.get_message());
        } else {
            ASSERT_TRUE(p.get_message());
            // Re-encode the body to compare it whole (an empty pointer writes as null); the
            // binary values come back out as the same attachments in the same order.
            packet back("/", p.get_message(), -1, true);
            std::string out;
            std::vector<sio::buffer_ptr> att;
            const std::string prefix = back.serialize(out, att) ? "46" + std::to_string(att.size()) + "-" : "43";
            EXPECT_EQ(out.substr(0, prefix.size()), prefix);
            EXPECT_EQ(out.substr(prefix.size()), c.body);
            // Must hold before the loop, which uses one index for both lists.
            ASSERT_EQ(att.size(), c.attachments.size());
            for (size_t i = 0; i < att.size(); ++i)
                EXPECT_EQ(*att[i], c.attachments[i]) << "attachment " << i;
        }
    }
}

TEST(SioPacket, DecodedNumbersKeepTheirKind)
{
    packet p;
    // The fraction decides the kind: 1.0 stays a double although its value is whole, and -3
    // becomes an int. The last number is 2^64 - 1, and its slot is kept with an empty pointer, so
    // the array still has four elements.
    p.parse("42[\"n\",1.0,-3,18446744073709551615]");
    const auto& v = p.get_message()->get_vector();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[1]->get_flag(), message::kind_double);
    EXPECT_EQ(v[2]->get_flag(), message::kind_int);
    EXPECT_FALSE(v[3]);  // above the signed 64-bit range
}

TEST(SioPacket, DeeplyNestedBodyDoesNotExhaustTheStack)
{
    for (const size_t depth : {size_t(600), size_t(200000)}) {
        SCOPED_TRACE(depth);
        // Puts depth opening brackets and as many closing ones inside the event array, so the JSON
        // is well formed at both depths and nesting is the sole difficulty.
        const std::string text = "42[\"deep\"," + std::string(depth, '[') + std::string(depth, ']') + "]";
        packet p;
        p.parse(text);
        ASSERT_TRUE(p.get_message());
        // The outer array must keep both elements. What the deep second one decodes to is left
        // open, since just the count is checked.
        EXPECT_EQ(p.get_message()->get_vector().size(), 2u);
    }
}

TEST(SioPacket, BinaryEventWaitsForItsAttachments)
{
    sio::packet_manager mgr;
    std::vector<message::ptr> delivered;
    // Keeps the message pointer rather than the packet, so the tree can be examined after the
    // callback has returned.
    mgr.set_decode_callback([&delivered](const packet& p) { delivered.push_back(p.get_message()); });

    mgr.put_payload(std::string("ignored"), true);  // no partial packet: dropped
    EXPECT_TRUE(delivered.empty());

    // The header announces two attachments but the body refers to three. Delivery follows the
    // header, so it happens after the second buffer, and number 2, being out of range, ends up as
    // an empty pointer under its key.
    mgr.put_payload(R"(452-/teacher,["image",{"_placeholder":true,"num":0},)"
                    R"({"k":{"_placeholder":true,"num":1},"missing":{"_placeholder":true,"num":2}}])",
                    false);
    EXPECT_TRUE(delivered.empty());
    // The literal is split because a hex escape takes as many hex digits as follow: unsplit,
    // "4abc" would be read as part of it. The result is five bytes.
    const std::string first("\x04" "4abc", 5);  // first bytes that look like frame markers
    mgr.put_payload(std::string(first), true);
    EXPECT_TRUE(delivered.empty());
    mgr.put_payload(std::string("\x00\xff", 2), true);
    ASSERT_EQ(delivered.size(), 1u);

    const auto& v = delivered[0]->get_vector();
    ASSERT_EQ(v.size(), 3u);
    ASSERT_EQ(v[1]->get_flag(), message::kind_binary);
    EXPECT_EQ(*v[1]->get_binary(), first);
    const auto& map = v[2]->get_map();
    // Using at also proves that the key exists, since it throws otherwise; "missing" below is thus
    // present with an empty value, not absent.
    EXPECT_EQ(*map.at("k")->get_binary(), std::string("\x00\xff", 2));
    EXPECT_FALSE(map.at("missing"));

    mgr.put_payload(std::string("late"), true);  // nothing pending any more
    EXPECT_EQ(delivered.size(), 1u);
}

TEST(SioPacket, ResetDropsAPartialPacket)
{
    sio::packet_manager mgr;
    int delivered = 0;
    mgr.set_decode_callback([&delivered](const packet&) { ++delivered; });
    mgr.put_payload(R"(451-["image",{"_placeholder":true,"num":0}])", false);
    // Comes between the text frame and its buffer, so the buffer finds no partial packet to
    // complete and is dropped.
    mgr.reset();
    mgr.put_payload(std::string("bytes"), true);
    EXPECT_EQ(delivered, 0);
}

TEST(SioReconnect, DelaysGrowFromTheDefaults)
{
    sio::client_impl impl;
    // The delay is 5000 times 1.5 to the power of the attempt: 7500, 11250, 16875. Attempt 4 would
    // give 25312.5 and is held at the maximum of 25000, as are the later ones.
    const unsigned expected[] = {5000, 7500, 11250, 16875, 25000, 25000, 25000};
    for (unsigned attempt = 0; attempt < 7; ++attempt)
        EXPECT_EQ(impl.next_delay(attempt), expected[attempt]) << "attempt " << attempt;
    // Here the power is far beyond any integer or double range, and the answer must still be the
    // maximum, not a wrapped or zero delay.
    EXPECT_EQ(impl.next_delay(4000000000u), 25000u);

    impl.set_reconnect_delay(30000);  // raises the maximum with it
    EXPECT_EQ(impl.next_delay(0), 30000u);
    // Growth alone would give 30000 * 3.375 = 101250, so this shows that the raised maximum is
    // 30000 and still limits the series.
    EXPECT_EQ(impl.next_delay(3), 30000u);
    impl.set_reconnect_delay_max(1000);  // lowers the delay with it
    // The delay set before was 30000; attempt 0 must already respect the new maximum of 1000.
    EXPECT_EQ(impl.next_delay(0), 1000u);
    EXPECT_EQ(impl.next_delay(5), 1000u);
}

}  // namespace
