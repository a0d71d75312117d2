// Message values: kinds, wrong-kind reads, argument lists.
#include "sio_message.h"
#include "sio_packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using sio::message;

// Builds one message of each listed kind and checks, through the base pointer, what the getters
// answer, including those that do not fit the kind: false, zero, an empty string, a null buffer or
// an empty container. Later tests write into the containers that get_map and get_vector hand out
// on a string message, first from one thread and then from two. The rest puts an object into a
// packet to check its key order, and shows how message::list becomes the array message that a
// packet carries.
TEST(SioMessage, KindsAndWrongKindReads)
{
    struct Case {
        message::ptr value;
        message::flag flag;
        bool b;
        int64_t i;
        double d;
        std::string s;
    };
    // Number conversion goes one way: the int 5 also reads as 5.0, while the double 2.5 reads as 0
    // through get_int rather than being truncated to 2.
    const Case cases[] = {
        {sio::int_message::create(5), message::kind_int, false, 5, 5.0, ""},
        {sio::double_message::create(2.5), message::kind_double, false, 0, 2.5, ""},
        {sio::string_message::create("文本"), message::kind_string, false, 0, 0.0, "文本"},
        {sio::bool_message::create(true), message::kind_bool, true, 0, 0.0, ""},
        {sio::null_message::create(), message::kind_null, false, 0, 0.0, ""},
        {sio::array_message::create(), message::kind_array, false, 0, 0.0, ""},
        {sio::object_message::create(), message::kind_object, false, 0, 0.0, ""},
        {sio::binary_message::create(std::make_shared<const std::string>("\x00\x01", 2)), message::kind_binary, false,
         0, 0.0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        EXPECT_EQ(c.value->get_flag(), c.flag);
        EXPECT_EQ(c.value->get_bool(), c.b);
        EXPECT_EQ(c.value->get_int(), c.i);
        EXPECT_EQ(c.value->get_double(), c.d);
        EXPECT_EQ(c.value->get_string(), c.s);
        if (c.flag != message::kind_binary) {
            EXPECT_FALSE(c.value->get_binary());
        } else {
            // The explicit length 2 keeps the leading zero byte; without it the literal would end
            // there and give an empty string.
            EXPECT_EQ(*c.value->get_binary(), std::string("\x00\x01", 2));
        }
        if (c.flag != message::kind_array) {
            EXPECT_TRUE(c.value->get_vector().empty());
        }
        if (c.flag != message::kind_object) {
            EXPECT_TRUE(c.value->get_map().empty());
        }
    }
}

TEST(SioMessage, FallbackContainerForgetsWhatWasWritten)
{
    message::ptr s = sio::string_message::create("x");
    // The getter returns a writable reference, so this insertion goes through on a string message;
    // the next get_map call must still start empty.
    s->get_map()["k"] = sio::int_message::create(1);
    s->get_vector().push_back(sio::int_message::create(1));
    EXPECT_TRUE(s->get_map().empty());
    EXPECT_TRUE(s->get_vector().empty());
}

// Two threads reading wrong kinds at once (the GUI thread and the network thread do) must
// each see an empty container whatever the other writes into its own.
TEST(SioMessage, FallbacksAreSafeFromTwoThreads)
{
    std::atomic<int> nonEmpty{0};
    auto hammer = [&nonEmpty] {
        message::ptr s = sio::string_message::create("x");
        for (int i = 0; i < 20000; ++i) {
            // The check comes before the write, so an entry left by the previous round or by the
            // other thread is counted.
            auto& map = s->get_map();
            if (!map.empty())
                ++nonEmpty;
            map["key" + std::to_string(i % 7)] = sio::null_message::create();
            auto& vec = s->get_vector();
            if (!vec.empty())
                ++nonEmpty;
            vec.push_back(s);
            vec.clear();
        }
    };
    std::thread a(hammer), b(hammer);
    a.join();
    b.join();
    EXPECT_EQ(nonEmpty.load(), 0);
}

TEST(SioMessage, ObjectKeysComeBackInByteOrder)
{
    message::ptr o = sio::object_message::create();
    // Inserted first but expected last: "c" sorts before "s", so insertion order would give the
    // opposite text.
    o->get_map()["studentId"] = sio::int_message::create(7);
    o->get_map()["content"] = sio::string_message::create("hi");
    ASSERT_EQ(o->get_map().begin()->first, "content");

    // An ack with id -1 is written without a number, hence "43" directly followed by the body.
    sio::packet p("/", message::list(o).to_array_message(), -1, true);
    std::string payload;
    std::vector<sio::buffer_ptr> attachments;
    p.serialize(payload, attachments);
    EXPECT_EQ(payload, R"(43[{"content":"hi","studentId":7}])");
}

TEST(SioMessage, ListIgnoresEmptyPointersAndBuildsArrays)
{
    message::list l;
    l.push(message::ptr());
    EXPECT_EQ(l.size(), 0u);
    EXPECT_EQ(message::list(message::ptr()).size(), 0u);

    message::ptr obj = sio::object_message::create();
    message::list one(obj);
    // The name goes in front of the arguments, so one argument gives two elements.
    message::ptr event = one.to_array_message("prolong");
    ASSERT_EQ(event->get_vector().size(), 2u);
    EXPECT_EQ(event->get_vector()[0]->get_string(), "prolong");
    EXPECT_EQ(event->get_vector()[1], obj);  // shared, not copied

    message::ptr ack = one.to_array_message();
    ASSERT_EQ(ack->get_vector().size(), 1u);
    EXPECT_EQ(ack->get_vector()[0], obj);
    EXPECT_TRUE(message::list().to_array_message()->get_vector().empty());
}

}  // namespace
