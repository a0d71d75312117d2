/*
 * Turns socket.io messages into plain classroom records, and checks or escapes texts for stream
 * addresses, message boxes and the chat log. ReadAck first splits an acknowledgement into its code
 * and value; the record readers then pull named members out of a value or pushed object. They rest
 * on MessageMember, which tolerates null and non-object input, so a missing field yields a default
 * instead of stopping the read. The functions share no changing state, and the records hold copies
 * of what they read, while the raw pointers from MessageMember and MessageArray are borrowed from
 * the message.
 */
#include "TSClassroomMessage.h"

#include <QDebug>
#include <QStringList>
#include <QTextDocument>
#include <QUrl>

#include <cstring>

// Stands for an absent text member, so a caller can tell it from a member that is present but
// empty. It is itself non-empty, so an emptiness test does not catch a missing field.
const char* const kNoValue = "<no-value>";

namespace {

// The server's text up to its first NUL byte.
std::string TextUpToNul(const std::string& s)
{
    // A std::string can carry NUL bytes inside it: the five bytes a, b, NUL, c, d come out as
    // "ab".
    const size_t nul = s.find('\0');
    return nul == std::string::npos ? s : s.substr(0, nul);
}

}  // namespace

bool MessageIsObject(const sio::message* m)
{
    return m && m->get_flag() == sio::message::kind_object;
}

// Null when the object is null, is of another kind or lacks the key. A member sent as JSON null
// still gives a non-null pointer of kind_null, so callers that care must check the kind. The
// pointer is valid only while the message lives.
const sio::message* MessageMember(const sio::message* object, const char* key)
{
    if (!MessageIsObject(object))
        return nullptr;
    const auto& map = static_cast<const sio::message*>(object)->get_map();
    const auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.get();
}

void MESSAGE_GET_INT_VALUE(const sio::message* object, const char* key, qint64& out)
{
    // Set before the lookup, so a missing member overwrites what the caller had with 0.
    out = 0;
    const sio::message* v = MessageMember(object, key);
    if (!v) {
        qDebug() << "MESSAGE_GET_INT_VALUE::[" << QString::fromUtf8(key) << "] not found!!";
        return;
    }
    out = v->get_int();
}

void MESSAGE_GET_INT_VALUE(const sio::message* object, const char* key, int& out)
{
    qint64 wide = 0;
    MESSAGE_GET_INT_VALUE(object, key, wide);
    // Keeps the low 32 bits instead of clamping: 4294967301 becomes 5, and 4294967295 becomes -1.
    out = static_cast<int>(static_cast<quint32>(wide));
}

// Tells a real id of 0 from a missing one: both leave 0 in out, but only the integer member
// returns true. The readers store the result as hasId.
bool MessageGetId(const sio::message* object, const char* key, qint64& out)
{
    MESSAGE_GET_INT_VALUE(object, key, out);
    const sio::message* v = MessageMember(object, key);
    if (v && v->get_flag() == sio::message::kind_int)
        return true;
    out = 0;
    return false;
}

void MESSAGE_GET_STRING_VALUE(const sio::message* object, const char* key, std::string& out)
{
    out = kNoValue;
    const sio::message* v = MessageMember(object, key);
    if (!v) {
        qDebug() << "MESSAGE_GET_STRING_VALUE::[" << QString::fromUtf8(key) << "] not found!!";
        return;
    }
    out = TextUpToNul(v->get_string());
}

void MESSAGE_GET_STRING_VALUE(const sio::message* object, const char* key, QString& out)
{
    std::string bytes;
    MESSAGE_GET_STRING_VALUE(object, key, bytes);
    out = QString::fromStdString(bytes);
}

TSAck ReadAck(const sio::message::list& ack)
{
    TSAck result;
    // An empty list or a first argument that is not an object returns the default result, with
    // answered never set here.
    if (ack.size() == 0 || !MessageIsObject(ack[0].get()))
        return result;
    result.answered = true;
    const sio::message* first = ack[0].get();
    if (const sio::message* code = MessageMember(first, "code")) {
        // A code of another kind, such as the text "0", leaves hasCode unset.
        if (code->get_flag() == sio::message::kind_int) {
            result.hasCode = true;
            result.code = code->get_int();
        }
    }
    // Looked up in the map directly because MessageMember gives a raw pointer; copying the shared
    // pointer keeps the value alive after the acknowledgement list is gone.
    const auto& map = first->get_map();
    const auto it = map.find("value");
    if (it != map.end() && it->second && it->second->get_flag() != sio::message::kind_null)
        result.value = it->second;
    return result;
}

// Null entries are dropped, so positions can shift: [null, A, B] gives A at index 0. Anything but
// an array gives an empty list. The entries still belong to m, which must outlive them.
std::vector<const sio::message*> MessageArray(const sio::message* m)
{
    std::vector<const sio::message*> entries;
    if (!m || m->get_flag() != sio::message::kind_array)
        return entries;
    const auto& vec = m->get_vector();
    entries.reserve(vec.size());
    for (const auto& e : vec)
        if (e && e->get_flag() != sio::message::kind_null)
            entries.push_back(e.get());
    return entries;
}

TSUser ReadUser(const sio::message* o)
{
    TSUser u;
    u.hasId = MessageGetId(o, "id", u.id);
    MESSAGE_GET_STRING_VALUE(o, "nickname", u.nickname);
    MESSAGE_GET_INT_VALUE(o, "role", u.role);
    MESSAGE_GET_INT_VALUE(o, "loginTime", u.loginTime);
    MESSAGE_GET_STRING_VALUE(o, "device", u.device);
    MESSAGE_GET_STRING_VALUE(o, "sessionId", u.sessionId);
    MESSAGE_GET_INT_VALUE(o, "state", u.state);
    return u;
}

TSReply ReadReply(const sio::message* o)
{
    TSReply r;
    MESSAGE_GET_INT_VALUE(o, "id", r.id);
    MESSAGE_GET_INT_VALUE(o, "role", r.role);
    MESSAGE_GET_INT_VALUE(o, "userId", r.userId);
    MESSAGE_GET_STRING_VALUE(o, "nickname", r.nickname);
    MESSAGE_GET_STRING_VALUE(o, "content", r.content);
    MESSAGE_GET_INT_VALUE(o, "createTime", r.createTime);
    return r;
}

// Reads a question as listed, with its replies. It leaves userId and courseId at their defaults,
// unlike ReadPushedPuzzle, which fills both but reads no replies.
TSPuzzle ReadListPuzzle(const sio::message* o)
{
    TSPuzzle p;
    p.hasId = MessageGetId(o, "id", p.id);
    MESSAGE_GET_INT_VALUE(o, "role", p.role);
    MESSAGE_GET_INT_VALUE(o, "createTime", p.createTime);
    MESSAGE_GET_STRING_VALUE(o, "nickname", p.nickname);
    MESSAGE_GET_STRING_VALUE(o, "content", p.content);
    // Entries that are not objects are skipped, since they would otherwise become replies made up
    // of defaults.
    for (const sio::message* r : MessageArray(MessageMember(o, "replyList")))
        if (MessageIsObject(r))
            p.replies.append(ReadReply(r));
    return p;
}

TSPuzzle ReadPushedPuzzle(const sio::message* o)
{
    TSPuzzle p;
    p.hasId = MessageGetId(o, "id", p.id);
    MESSAGE_GET_INT_VALUE(o, "userId", p.userId);
    MESSAGE_GET_INT_VALUE(o, "courseId", p.courseId);
    MESSAGE_GET_STRING_VALUE(o, "nickname", p.nickname);
    MESSAGE_GET_INT_VALUE(o, "role", p.role);
    MESSAGE_GET_STRING_VALUE(o, "content", p.content);
    MESSAGE_GET_INT_VALUE(o, "createTime", p.createTime);
    return p;
}

TSEmoji ReadEmoji(const sio::message* o)
{
    TSEmoji e;
    MESSAGE_GET_STRING_VALUE(o, "description", e.description);
    MESSAGE_GET_STRING_VALUE(o, "unicode", e.unicode);
    return e;
}

TSExamination ReadExamination(const sio::message* o)
{
    TSExamination e;
    MESSAGE_GET_INT_VALUE(o, "id", e.id);
    MESSAGE_GET_INT_VALUE(o, "createTime", e.createTime);
    MESSAGE_GET_STRING_VALUE(o, "name", e.name);
    return e;
}

// Returns false when there is no usable push address. The fields read before that check stay
// filled in c, so false does not mean an empty course.
bool ReadCourse(const sio::message* o, TSCourse& c)
{
    // Clears what an earlier read left, so the push fields hold defaults when the function returns
    // false.
    c = TSCourse();
    MESSAGE_GET_INT_VALUE(o, "id", c.id);
    MESSAGE_GET_STRING_VALUE(o, "cover", c.cover);
    MESSAGE_GET_INT_VALUE(o, "startTime", c.startTime);
    MESSAGE_GET_INT_VALUE(o, "endTime", c.endTime);
    MESSAGE_GET_STRING_VALUE(o, "name", c.name);
    MESSAGE_GET_STRING_VALUE(o, "viewUrl", c.viewUrl);
    const std::vector<const sio::message*> cdns = MessageArray(MessageMember(o, "pushCdnList"));
    // Only the first non-null entry counts: if it is not an object, the read fails even when a
    // later entry would do.
    if (cdns.empty() || !MessageIsObject(cdns.front()))
        return false;
    MESSAGE_GET_STRING_VALUE(cdns.front(), "cdnName", c.cdnName);
    MESSAGE_GET_STRING_VALUE(cdns.front(), "pushUrl", c.pushUrl);
    MESSAGE_GET_INT_VALUE(cdns.front(), "strength", c.strength);
    return true;
}

TSOssInfo ReadOssInfo(const sio::message* o)
{
    TSOssInfo info;
    // A number of either kind; truncated toward zero. Absent or another kind: 0.
    if (const sio::message* e = MessageMember(o, "expiration")) {
        if (e->get_flag() == sio::message::kind_int)
            info.expiration = e->get_int();
        else if (e->get_flag() == sio::message::kind_double) {
            // NaN fails both comparisons as well and leaves expiration at its default. The bounds
            // sit just inside the 64-bit range of about 9.22e18.
            const double d = e->get_double();
            // Out-of-range doubles would be undefined behaviour in the conversion.
            if (d > -9.2e18 && d < 9.2e18)
                info.expiration = static_cast<qint64>(d);
        }
    }
    MESSAGE_GET_STRING_VALUE(o, "accessKeyId", info.accessKeyId);
    MESSAGE_GET_STRING_VALUE(o, "accessKeySecret", info.accessKeySecret);
    MESSAGE_GET_STRING_VALUE(o, "securityToken", info.securityToken);
    MESSAGE_GET_STRING_VALUE(o, "uploadPath", info.uploadPath);
    MESSAGE_GET_STRING_VALUE(o, "bucket", info.bucket);
    MESSAGE_GET_STRING_VALUE(o, "endpoint", info.endpoint);
    return info;
}

TSImageInfo ReadImage(const std::string& url)
{
    TSImageInfo image;
    image.url = QString::fromStdString(TextUpToNul(url));
    // The name is what follows the last slash: "a/b/c.png" gives "c.png", and a trailing slash
    // gives an empty name. Splitting an empty text still yields one empty part, so last() has an
    // element to return.
    image.name = image.url.split(QLatin1Char('/')).last();
    image.uid = 0;
    return image;
}

bool IsAcceptedStreamUrl(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    // The host test turns away relative texts such as "live/room", which can parse as valid URLs.
    if (!parsed.isValid() || parsed.host().isEmpty())
        return false;
    static const QStringList schemes = {"rtmp", "rtmps", "rtsp", "http", "https"};
    return schemes.contains(parsed.scheme().toLower());
}

QString PlainTextForMessageBox(const QString& text)
{
    // Information boxes guess the format; text that looks like markup goes out as rich text
    // that shows every character as it is.
    if (!Qt::mightBeRichText(text))
        return text;
    // Escapes the markup, so "<b>" appears as those three characters instead of switching to bold.
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

// Puts a text on one line without losing anything. Because backslashes are doubled too, a typed
// backslash followed by n stays distinct from an escaped line break, and the original can be
// restored.
QString ChatLogField(const QString& text)
{
    QString out;
    // A lower bound only: each escaped character takes two places, and the string grows when
    // needed.
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("\\r");
        else
            out += c;
    }
    return out;
}
