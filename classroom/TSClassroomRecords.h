#pragma once
// Plain records of the classroom connection, filled field by field from the server's answers
// and pushes. Integers are 64-bit unless noted; std::string fields hold the server's UTF-8
// bytes (up to a first NUL), QString fields are decoded from UTF-8. A field whose key is
// missing reads "<no-value>" (texts) or 0 (numbers); a field its payload never carries is
// 0 or empty. An id the server did not send as an integer reads 0 too, but hasId is false:
// such a record matches no id, not even 0.
//
// The records the chat manager owns are only written on the GUI thread, so a pointer a signal
// carries stays valid and untorn for a receiver on that thread.
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <string>

// The logged-in teacher, embedded in the chat manager; notifyLogin points at it.
class TSTeacher {
public:
    qint64 id = 0;
    std::string name;
    std::string nickname;
};

// Temporary object-storage credentials, embedded in the chat manager; notifyOSSUpdate points at it.
class TSOssInfo {
public:
    qint64 expiration = 0;
    std::string accessKeyId;
    std::string accessKeySecret;
    std::string securityToken;
    std::string uploadPath;
    std::string bucket;
    std::string endpoint;
};

// One course of a course page, held by value in the page.
class TSCourse {
public:
    qint64 id = 0;
    std::string cover;
    qint64 startTime = 0;
    qint64 endTime = 0;
    std::string name;
    std::string viewUrl;
    std::string cdnName;  // of the first entry of "pushCdnList"
    std::string pushUrl;
    int strength = 0;
};

// The last course page, embedded in the chat manager and read in place after SignalCourseList.
class TSCoursePage {
public:
    int pageTotal = 0;
    int amount = 0;
    int pageIndex = 0;
    QList<TSCourse> courses;
};

// One online participant; role 3 the teacher, 11 a student, 12 a guest.
class TSUser {
public:
    qint64 id = 0;
    bool hasId = false;
    std::string nickname;
    int role = 0;
    qint64 loginTime = 0;
    std::string sessionId;
    std::string device;
    int state = 0;
};

// One answer to a question, held by value in its question.
class TSReply {
public:
    qint64 id = 0;
    bool awaitingId = false;  // the teacher's own reply until its acknowledgement numbers it
    qint64 userId = 0;
    QString nickname;
    QString content;
    qint64 createTime = 0;
    int role = 0;
};

// One question of the joined course, owned by the chat manager; the bus carries pointers to it.
class TSPuzzle {
public:
    qint64 id = 0;
    bool hasId = false;
    qint64 courseId = 0;
    qint64 userId = 0;
    QString nickname;
    int role = 0;
    QString content;
    qint64 createTime = 0;
    QVector<TSReply> replies;
};

// One emoji of the picker.
class TSEmoji {
public:
    QString description;
    QString unicode;
};

// One examination (questionnaire) of the list.
class TSExamination {
public:
    qint64 createTime = 0;
    qint64 id = 0;
    QString name;
};

// One image a participant shared: name is the text after the url's last "/".
class TSImageInfo {
public:
    QString name;
    qint64 uid = 0;
    QString url;
};

// The chat manager's signals carry these; TSPuzzle* and TSReply* are declared by the event bus.
Q_DECLARE_METATYPE(TSTeacher*)
Q_DECLARE_METATYPE(TSOssInfo*)
