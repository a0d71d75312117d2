#pragma once
// Reading the classroom server's socket.io values into classroom records. Runs on the sio
// network thread and touches nothing but its arguments. Server data is untrusted: every read
// tolerates a missing key, a value of another kind and an empty list, and never inserts into
// a message (std::map::operator[] would).
#include "TSClassroomRecords.h"
#include "sio_message.h"

#include <QMap>
#include <QString>

#include <string>
#include <vector>

// The member of an object message under key, or null (not an object, key absent).
const sio::message* MessageMember(const sio::message* object, const char* key);
bool MessageIsObject(const sio::message* m);

// Field reads with the records' defaults: 0 / "<no-value>" plus a debug trace when the key is
// missing; a value of another kind reads 0 / empty text. int fields keep the low 32 bits.
void MESSAGE_GET_INT_VALUE(const sio::message* object, const char* key, qint64& out);
void MESSAGE_GET_INT_VALUE(const sio::message* object, const char* key, int& out);
void MESSAGE_GET_STRING_VALUE(const sio::message* object, const char* key, std::string& out);
void MESSAGE_GET_STRING_VALUE(const sio::message* object, const char* key, QString& out);
// An id under key: true only when it is present and an integer (out 0 otherwise).
bool MessageGetId(const sio::message* object, const char* key, qint64& out);

extern const char* const kNoValue;  // "<no-value>"

// The first element of an acknowledgement: {"code": integer, "value": ...}.
struct TSAck {
    bool answered = false;  // the list had an object first element
    bool hasCode = false;   // "code" present and an integer
    qint64 code = -1;
    sio::message::ptr value;  // null when absent
    bool ok() const { return hasCode && code == 0; }
};
TSAck ReadAck(const sio::message::list& ack);

TSUser ReadUser(const sio::message* object);
TSReply ReadReply(const sio::message* object);
// A question of the list answer (with "replyList") or of the "addPuzzle" push (with "userId"
// and "courseId").
TSPuzzle ReadListPuzzle(const sio::message* object);
TSPuzzle ReadPushedPuzzle(const sio::message* object);
TSEmoji ReadEmoji(const sio::message* object);
TSExamination ReadExamination(const sio::message* object);
// False when the entry has no usable first "pushCdnList" entry: such a course is left out.
bool ReadCourse(const sio::message* object, TSCourse& course);
TSOssInfo ReadOssInfo(const sio::message* object);
TSImageInfo ReadImage(const std::string& url);

// Entries of an array value (none for another kind); null entries are skipped.
std::vector<const sio::message*> MessageArray(const sio::message* m);

// Stream addresses from the server are opened by the media pipeline: only these schemes pass.
bool IsAcceptedStreamUrl(const QString& url);

// Text for an information box: shown literally even by a box that guesses rich text.
QString PlainTextForMessageBox(const QString& text);

// A field of a chat log line: CR, LF and backslash become "\r", "\n" and "\\", so one comment
// stays one line and a line break in it cannot start a line that reads as someone else's.
QString ChatLogField(const QString& text);
