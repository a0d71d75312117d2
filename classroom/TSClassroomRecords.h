#pragma once
// Plain records of the classroom connection, filled field by field from the server's answers
// and pushes. Integers are 64-bit unless noted; std::string fields hold the server's UTF-8
// bytes, QString fields are decoded from UTF-8. A field not yet filled is 0 or empty.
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

// One answer to a question, held by value in its question.
class TSReply {
public:
    qint64 id = 0;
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
    qint64 courseId = 0;
    qint64 userId = 0;
    QString nickname;
    int role = 0;
    QString content;
    qint64 createTime = 0;
    QVector<TSReply> replies;
};

// The chat manager's signals carry these across threads (network thread to GUI thread).
// TSPuzzle* and TSReply* are declared by the event bus.
Q_DECLARE_METATYPE(TSTeacher*)
Q_DECLARE_METATYPE(TSOssInfo*)
