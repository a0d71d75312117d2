#pragma once
// The classroom connection: the teacher's login at the classroom server and the classroom
// state the panels read. A process-wide singleton without slots; the main window creates it
// on the GUI thread and moves it to a thread of its own.
//
// The socket.io connection is not part of this build yet: requests are logged as not sent
// and never answered, so no signal below is raised by this class for now.
#include "TSClassroomRecords.h"

#include <QObject>
#include <QString>

class TSChatManger : public QObject {
    Q_OBJECT
public:
    // Created on first use; null once destroyed at exit.
    static TSChatManger* GetInstance();

    // Sends "login" with the user name and password; the answer arrives later through
    // notifyLogin / signalbLoginSucess. Without a connection nothing is sent or answered.
    void Login(const QString& userName, const QString& password);
    // Asks for object-storage credentials ("iq/ossInfo"); the answer raises notifyOSSUpdate.
    void GetOssInfo();

    // Classroom state, read by the panels on the GUI thread.
    bool m_bLogin = false;        // logged-in flag
    bool m_bJoinCourse = false;   // course-joined flag
    qlonglong m_llCourseId = -1;  // -1: no course
    QString m_whiteBoardUrl;      // whiteboard operation address from the login answer
    TSOssInfo m_ossInfo;
    TSTeacher m_teacher;

signals:
    void notifyOSSUpdate(TSOssInfo* pInfo);
    void notifyLogin(TSTeacher* pTeacher);
    void notifyLiveId(qlonglong llLiveId);
    void signalUserLoginOff();
    void signalbLoginSucess(bool bLogin);

private:
    template <class T> friend class TsSingletonHolder;
    TSChatManger();
    ~TSChatManger() override;
};
