// Reading server values into classroom records: defaults for missing keys, wrong kinds,
// narrowing, NUL bytes, and the checks applied to addresses and to message-box text.
#include "TSClassroomMessage.h"

#include <QTextDocument>
#include <gtest/gtest.h>

namespace {

// Builds message trees in memory, passes them to the reader functions and compares the records
// that come back, so no server or socket takes part. The small helpers make one value each and
// nest: an object holds integers, strings or arrays of further objects. The readers take raw
// pointers, so the shared pointer that owns a tree has to live through the call. The tests share
// no state and can run in any order.
sio::message::ptr Obj(std::initializer_list<std::pair<const char*, sio::message::ptr>> members)
{
    auto o = sio::object_message::create();
    for (const auto& m : members)
        o->get_map()[m.first] = m.second;
    return o;
}
sio::message::ptr I(int64_t v) { return sio::int_message::create(v); }
sio::message::ptr D(double v) { return sio::double_message::create(v); }
sio::message::ptr S(const std::string& v) { return sio::string_message::create(v); }

TEST(ClassroomMessage, FieldsTakeDefaultsAndWrongKindsReadEmpty)
{
    // The role value is 4294967301, which is 2^32 + 5, so keeping the low 32 bits leaves 5. The
    // keys device and sessionId are left out on purpose, to reach the default for a missing key.
    const sio::message::ptr user = Obj({{"id", S("12")}, {"nickname", I(5)}, {"role", I(0x1'0000'0005LL)},
                                        {"loginTime", D(1.5)}, {"state", I(-3)}});
    // Indexing a std::map with a missing key inserts it. A reader that looked up device that way
    // would grow the caller's message from 5 keys, which the size check at the end catches.
    const size_t keysBefore = user->get_map().size();
    const TSUser u = ReadUser(user.get());
    EXPECT_EQ(u.id, 0) << "an integer sent as a string reads 0";
    EXPECT_EQ(u.nickname, "") << "a present key of another kind reads empty";
    EXPECT_EQ(u.role, 5) << "int fields keep the low 32 bits";
    EXPECT_EQ(u.loginTime, 0) << "a number with a fraction is no integer";
    EXPECT_EQ(u.device, "<no-value>");
    EXPECT_EQ(u.sessionId, "<no-value>");
    EXPECT_EQ(u.state, -3);
    EXPECT_EQ(user->get_map().size(), keysBefore) << "reading must not insert keys";

    // Not an object at all: every field takes its default.
    for (const sio::message::ptr& m : {I(1), S("x"), sio::array_message::create(), sio::null_message::create(),
                                       sio::message::ptr()}) {
        // The last item in the list is an empty pointer, so get() gives null here and the reader
        // has to accept that like a value of the wrong kind.
        const TSReply r = ReadReply(m.get());
        EXPECT_EQ(r.id, 0);
        EXPECT_EQ(r.nickname, "<no-value>");
        EXPECT_EQ(r.content, "<no-value>");
    }
}

TEST(ClassroomMessage, CoursesNeedAFirstCdnEntry)
{
    auto cdnList = [](std::vector<sio::message::ptr> entries) {
        auto a = sio::array_message::create();
        a->get_vector() = std::move(entries);
        return a;
    };
    struct Case {
        const char* what;
        sio::message::ptr course;
        bool kept;
    };
    // The first four cases each break one step on the way to the first entry: no key, no element,
    // an element that is no object, a value that is no array. In the last, the explicit length 5
    // carries the NUL and "cd" into the string; without it the literal would already end at "ab"
    // and the check would prove nothing.
    const Case cases[] = {
        {"no list", Obj({{"id", I(1)}}), false},
        {"empty list", Obj({{"pushCdnList", cdnList({})}}), false},
        {"list of a number", Obj({{"pushCdnList", cdnList({I(3)})}}), false},
        {"list not an array", Obj({{"pushCdnList", S("rtmp://x")}}), false},
        {"usable", Obj({{"name", S(std::string("ab\0cd", 5))}, {"pushCdnList", cdnList({Obj({{"pushUrl", S("rtmp://h/a")}})})}}),
         true},
    };
    for (const Case& c : cases) {
        TSCourse course;
        EXPECT_EQ(ReadCourse(c.course.get(), course), c.kept) << c.what;
        if (c.kept) {
            EXPECT_EQ(course.name, "ab") << "text ends at its first NUL";
            EXPECT_EQ(course.pushUrl, "rtmp://h/a");
            EXPECT_EQ(course.cdnName, "<no-value>");
        }
    }
}

TEST(ClassroomMessage, AcknowledgementsAndCredentials)
{
    // Only an object in first place counts as an answer here: an empty list and a bare number do
    // not. An object whose code is the string "0" is answered but not ok, because the code has to
    // be an integer.
    EXPECT_FALSE(ReadAck(sio::message::list()).answered);
    EXPECT_FALSE(ReadAck(sio::message::list(I(0))).answered);
    const TSAck stringCode = ReadAck(sio::message::list(Obj({{"code", S("0")}})));
    EXPECT_TRUE(stringCode.answered);
    EXPECT_FALSE(stringCode.ok());
    const TSAck nullValue = ReadAck(sio::message::list(Obj({{"code", I(0)}, {"value", sio::null_message::create()}})));
    EXPECT_TRUE(nullValue.ok());
    EXPECT_EQ(nullValue.value, nullptr);

    // The fraction is cut off, not rounded: 3600.9 gives 3600. Converting a double beyond the
    // integer's range is undefined in C++, so 1e300 has to be caught before the cast and reads 0.
    EXPECT_EQ(ReadOssInfo(Obj({{"expiration", D(3600.9)}}).get()).expiration, 3600);
    EXPECT_EQ(ReadOssInfo(Obj({{"expiration", I(42)}}).get()).expiration, 42);
    EXPECT_EQ(ReadOssInfo(Obj({{"expiration", D(1e300)}}).get()).expiration, 0) << "out of range is not converted";
    EXPECT_EQ(ReadOssInfo(Obj({}).get()).expiration, 0);
    EXPECT_EQ(ReadOssInfo(Obj({}).get()).bucket, "<no-value>");
}

TEST(ClassroomMessage, ImageNamesAndStreamAddresses)
{
    struct ImageCase {
        const char* url;
        const char* name;
    };
    for (const ImageCase& c : {ImageCase{"http://h/a/b.png", "b.png"}, ImageCase{"plain.png", "plain.png"},
                               ImageCase{"http://h/dir/", ""}}) {
        // The name is whatever follows the last slash: the whole text when there is none, and
        // empty when the address ends in one.
        const TSImageInfo image = ReadImage(c.url);
        EXPECT_EQ(image.name, QString::fromUtf8(c.name)) << c.url;
        EXPECT_EQ(image.url, QString::fromUtf8(c.url));
        EXPECT_EQ(image.uid, 0);
    }

    struct UrlCase {
        const char* url;
        bool accepted;
    };
    // The scheme is compared without regard to case, and it is not enough alone: "rtmp:" is
    // refused because nothing follows it.
    const UrlCase urls[] = {
        {"rtmp://127.0.0.1:1935/live/a", true}, {"RTMPS://h/a", true}, {"rtsp://h:554/x", true},
        {"http://h/x.flv", true},              {"https://h/x.flv", true}, {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},        {"ftp://h/x", false},     {"rtmp:", false},
        {"", false},                           {"<no-value>", false},    {"/local/path.flv", false},
    };
    for (const UrlCase& c : urls)
        EXPECT_EQ(IsAcceptedStreamUrl(QString::fromUtf8(c.url)), c.accepted) << c.url;
}

TEST(ClassroomMessage, MessageBoxTextShowsMarkupLiterally)
{
    for (const char* text : {"<b>Bob</b>拒绝连接", "<img src=x onerror=1>", "a &lt; b", "plain 拒绝连接", "x<br>y"}) {
        const QString out = PlainTextForMessageBox(QString::fromUtf8(text));
        QString shown = out;
        // Qt's automatic text format uses this same test to choose between HTML and plain display,
        // so the branch reproduces what a user would read. Either way the original characters must
        // come back, and "a &lt; b" must not turn into "a < b".
        if (Qt::mightBeRichText(out)) {
            QTextDocument doc;
            doc.setHtml(out);
            shown = doc.toPlainText();
        }
        EXPECT_EQ(shown, QString::fromUtf8(text));
    }
    // The loop above would also pass if plain text came back wrapped in markup; this pins the
    // returned string itself.
    EXPECT_EQ(PlainTextForMessageBox("plain"), "plain") << "plain text stays as it is";
}

}  // namespace
