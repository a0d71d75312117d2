/*
 * Turns plain function calls into Qt signals, so a sender needs only this object and not its
 * listeners. Each Emit function forwards its arguments unchanged to one signal; nothing is stored,
 * checked or logged, and a signal without a listener is simply lost. The constructor registers the
 * argument types that queued delivery needs, and as both connecting and emitting require the
 * instance, that registration comes first.
 */
#include "TSEducationEventManger.h"

#include "TsSingleton.h"

TSEducationEventManger* TSEducationEventManger::GetInstance()
{
    return TsSingletonHolder<TSEducationEventManger>::Get("TSEducationEventManger");
}

TSEducationEventManger::TSEducationEventManger()
{
    // Registered so the record and the classroom pointers survive queued connections.
    qRegisterMetaType<struOpenVideo>("struOpenVideo");
    // For these pointer types a queued delivery copies the pointer, not the object behind it. What
    // it points to must therefore live until the last queued listener has run. The header declares
    // the pointers opaque, so the classes need not be defined here.
    qRegisterMetaType<TSPuzzle*>("TSPuzzle*");
    qRegisterMetaType<TSReply*>("TSReply*");
    qRegisterMetaType<QList<TSPuzzle*>*>("QList<TSPuzzle*>*");
}

// Arguments are taken by value into the signal, so a queued delivery owns its own copies.
void TSEducationEventManger::EmitMessageBox(const QString& strMessage)
{
    // With Qt's default connection type, a listener living on the emitting thread runs before this
    // call returns, so a caller holding a lock that the listener also takes would deadlock. From
    // another thread the call returns once the event is queued.
    emit signalMessageBox(strMessage);
}

void TSEducationEventManger::EmitCloseMessageBox(const QString& strMessage)
{
    emit signalCloseMessageBox(strMessage);
}

void TSEducationEventManger::EmitNotice(const QString& strMessage)
{
    emit signalNotice(strMessage);
}

void TSEducationEventManger::EmitLogin()
{
    emit SignalLogin();
}

void TSEducationEventManger::EmitLoginSucess(const QString& strNickName)
{
    emit SignalLoginSucess(strNickName);
}

void TSEducationEventManger::EmitLoginFailed(const QString& strName)
{
    emit SignalLoginFailed(strName);
}

// The record crosses to the signal by value, so the caller may change or drop its own afterwards.
void TSEducationEventManger::EmitOpenVideo(const struOpenVideo& stParam)
{
    emit SignalOpenVideo(stParam);
}

void TSEducationEventManger::EmitCloseVideo(int nIndex)
{
    emit SignalCloseVideo(nIndex);
}

void TSEducationEventManger::EmitExchangeVideo()
{
    emit SignalExchangeVideo();
}

void TSEducationEventManger::EmitMixAudio(bool bOpen, const QString& strDeviceName)
{
    emit signalMixAudio(bOpen, strDeviceName);
}

void TSEducationEventManger::EmitMixAudioVol(int nVol)
{
    emit SignalMixAudioVol(nVol);
}

void TSEducationEventManger::EmitUploadRate(long rate)
{
    emit SignalUploadRate(rate);
}

void TSEducationEventManger::EmitDownloadRate(long rate)
{
    emit SignalDownloadRate(rate);
}

void TSEducationEventManger::EmitBeginLive()
{
    emit SignalBeginLive();
}

void TSEducationEventManger::EmitStopLive()
{
    emit SignalStopLive();
}

void TSEducationEventManger::EmitLiveSet()
{
    emit SignalLiveSet();
}

void TSEducationEventManger::EmitCourseList()
{
    emit SignalCourseList();
}

void TSEducationEventManger::EmitJoinCourse(const QString& strName)
{
    emit SignalJoinCourse(strName);
}

void TSEducationEventManger::EmitOpenDoc()
{
    emit SignalOpenDoc();
}

// The list itself is not copied: listeners get the caller's pointer and see later changes to it.
void TSEducationEventManger::EmitPuzzleList(QList<TSPuzzle*>* pList)
{
    emit SignalPuzzleList(pList);
}

void TSEducationEventManger::EmitAddPuzzle(TSPuzzle* pPuzzle)
{
    emit SignalAddPuzzle(pPuzzle);
}

// Both pointers are passed on as they are, null included, so listeners must be ready for what the
// sender gives.
void TSEducationEventManger::EmitAddPuzzleReply(TSPuzzle* pPuzzle, TSReply* pReply)
{
    emit SignalAddPuzzleReply(pPuzzle, pReply);
}

void TSEducationEventManger::EmitAddImage(const QString& name, qlonglong uid, const QString& url)
{
    emit SignalAddImage(name, uid, url);
}

void TSEducationEventManger::EmitUserList()
{
    emit SignalUserList();
}

void TSEducationEventManger::EmitUndoInvite(qlonglong llID)
{
    emit SignalUndoInvite(llID);
}

void TSEducationEventManger::EmitEmojiList()
{
    emit SignalEmojiList();
}

void TSEducationEventManger::EmitUserJoined(qlonglong userID, const QString& strNickName, const QString& strDevice, int iRole, int iState)
{
    emit SignalUserJoined(userID, strNickName, strDevice, iRole, iState);
}

// The signal's name repeats the word Signal; a connection has to use that exact spelling.
void TSEducationEventManger::EmitUserLeft(qlonglong userID)
{
    emit SignalSignalUserLeft(userID);
}

void TSEducationEventManger::EmitKickUser(qlonglong llID)
{
    emit SignalKickUser(llID);
}

void TSEducationEventManger::EmitHandUp(qlonglong llID)
{
    emit SignalHandUp(llID);
}

void TSEducationEventManger::EmitDoSign(const QString& strNickName)
{
    emit SignalDoSign(strNickName);
}

void TSEducationEventManger::EmitJiabinLiveStart(qlonglong studentId, const QString& strHDLUrl)
{
    emit SignalJiabinLiveStart(studentId, strHDLUrl);
}

void TSEducationEventManger::EmitNewComment(int iRole, const QString& strNickName, const QString& strComment, qlonglong llTime)
{
    emit SignalNewComment(iRole, strNickName, strComment, llTime);
}

void TSEducationEventManger::EmitFileEnd(int iIndex)
{
    emit SignalFileEnd(iIndex);
}
