#pragma once
// The event bus: carries requests and notifications between parts of the program that do not
// know each other. Lives on the GUI thread; emitting is allowed from any thread (listeners on
// the GUI thread then receive queued copies). Every emitter goes through the Emit functions.
#include "struOpenVideo.h"

#include <QList>
#include <QObject>
#include <QString>

class TSPuzzle;
class TSReply;

class TSEducationEventManger : public QObject {
    Q_OBJECT
public:
    // Created on first use; null once destroyed at exit.
    static TSEducationEventManger* GetInstance();

    void EmitMessageBox(const QString& strMessage);
    // A message that no longer holds (the connection is back): its box goes.
    void EmitCloseMessageBox(const QString& strMessage);
    // A message told while the teacher may be typing (a link gone and retried, a course left
    // unasked): shown without taking the keyboard or blocking the window.
    void EmitNotice(const QString& strMessage);
    void EmitLogin();
    void EmitLoginSucess(const QString& strNickName);
    void EmitLoginFailed(const QString& strName);
    void EmitOpenVideo(const struOpenVideo& stParam);
    void EmitCloseVideo(int nIndex);
    void EmitExchangeVideo();
    void EmitMixAudio(bool bOpen, const QString& strDeviceName);
    void EmitMixAudioVol(int nVol);
    void EmitUploadRate(long rate);
    void EmitDownloadRate(long rate);
    void EmitBeginLive();
    void EmitStopLive();
    void EmitLiveSet();
    void EmitCourseList();
    void EmitJoinCourse(const QString& strName);
    void EmitOpenDoc();
    void EmitPuzzleList(QList<TSPuzzle*>* pList);
    void EmitAddPuzzle(TSPuzzle* pPuzzle);
    void EmitAddPuzzleReply(TSPuzzle* pPuzzle, TSReply* pReply);
    void EmitAddImage(const QString& name, qlonglong uid, const QString& url);
    void EmitUserList();
    void EmitUndoInvite(qlonglong llID);
    void EmitEmojiList();
    void EmitUserJoined(qlonglong userID, const QString& strNickName, const QString& strDevice, int iRole,
                        int iState);
    void EmitUserLeft(qlonglong userID);
    void EmitKickUser(qlonglong llID);
    void EmitHandUp(qlonglong llID);
    void EmitDoSign(const QString& strNickName);
    void EmitJiabinLiveStart(qlonglong studentId, const QString& strHDLUrl);
    void EmitNewComment(int iRole, const QString& strNickName, const QString& strComment, qlonglong llTime);
    void EmitFileEnd(int iIndex);

signals:
    void signalMessageBox(QString strMessage);
    void signalCloseMessageBox(QString strMessage);
    void signalNotice(QString strMessage);
    void SignalLogin();
    void SignalLoginSucess(QString strNickName);
    void SignalLoginFailed(QString strName);
    void SignalOpenVideo(struOpenVideo stParam);
    void SignalCloseVideo(int nIndex);
    void SignalExchangeVideo();
    void signalMixAudio(bool bOpen, QString strDeviceName);
    void SignalMixAudioVol(int nVol);
    void SignalUploadRate(long rate);
    void SignalDownloadRate(long rate);
    void SignalBeginLive();
    void SignalStopLive();
    void SignalLiveSet();
    void SignalCourseList();
    void SignalJoinCourse(QString strName);
    void SignalOpenDoc();
    void SignalPuzzleList(QList<TSPuzzle*>* pList);
    void SignalAddPuzzle(TSPuzzle* pPuzzle);
    void SignalAddPuzzleReply(TSPuzzle* pPuzzle, TSReply* pReply);
    void SignalAddImage(QString name, qlonglong uid, QString url);
    void SignalUserList();
    void SignalUndoInvite(qlonglong llID);
    void SignalEmojiList();
    void SignalUserJoined(qlonglong userID, QString strNickName, QString strDevice, int iRole, int iState);
    void SignalSignalUserLeft(qlonglong userID);
    void SignalKickUser(qlonglong llID);
    void SignalHandUp(qlonglong llID);
    void SignalDoSign(QString strNickName);
    void SignalJiabinLiveStart(qlonglong studentId, QString strHDLUrl);
    void SignalNewComment(int iRole, QString strNickName, QString strComment, qlonglong llTime);
    void SignalFileEnd(int iIndex);

private:
    template <class T> friend class TsSingletonHolder;
    TSEducationEventManger();
    ~TSEducationEventManger() override = default;
};

Q_DECLARE_OPAQUE_POINTER(TSPuzzle*)
Q_DECLARE_OPAQUE_POINTER(TSReply*)
Q_DECLARE_METATYPE(TSPuzzle*)
Q_DECLARE_METATYPE(TSReply*)
Q_DECLARE_METATYPE(QList<TSPuzzle*>*)
