#include "TSChatManger.h"

#include "TsLog.h"
#include "TsSingleton.h"

TSChatManger* TSChatManger::GetInstance()
{
    return TsSingletonHolder<TSChatManger>::Get("TSChatManger");
}

TSChatManger::TSChatManger()
{
    // The records travel by pointer in queued signals from the network thread.
    qRegisterMetaType<TSTeacher*>("TSTeacher*");
    qRegisterMetaType<TSOssInfo*>("TSOssInfo*");
    TS_LOG_WARNING("classroom connection not available yet: not connecting to the classroom server");
}

// Nothing is open yet, so destruction touches no thread and may run after the owning
// thread has stopped.
TSChatManger::~TSChatManger() = default;

void TSChatManger::Login(const QString& userName, const QString& /*password*/)
{
    TS_LOG_WARNING("classroom connection not available yet: login of \"%s\" not sent, no answer will come",
                   userName.toUtf8().constData());
}

void TSChatManger::GetOssInfo()
{
    TS_LOG_WARNING("classroom connection not available yet: object-storage credentials not requested");
}
