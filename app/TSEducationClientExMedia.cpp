#include "TSEducationClientExMedia.h"

#include "ITsOutputSink.h"
#include "TSInputSourceManger.h"
#include "TSPlayerWidget.h"
#include "TSOutputManger.h"
#include "TsLog.h"

#include <QThread>

namespace {
// The input thread only runs the manager's slots, which never block for long.
constexpr unsigned long kInputStopWaitMs = 5000;
}  // namespace

TSInputSourceManger* TsMediaCreateInputManager(QThread* pInputThread)
{
    TS_LOG_WARNING("capture device lists not available yet: no devices listed");
    // The manager connects the strip that opened a channel to itself; media code only sees it
    // as a QObject.
    TSInputSourceManger::SetOwnerResolver([](TSPlayerWidget* strip) -> QObject* { return strip; });
    auto* manager = new TSInputSourceManger();
    if (pInputThread) {
        manager->moveToThread(pInputThread);
        if (!pInputThread->isRunning())
            pInputThread->start(QThread::InheritPriority);
    }
    return manager;
}

int TsMediaOpenVideo(TSInputSourceManger* pManager, const struOpenVideo& stParam)
{
    if (!pManager) {
        TS_LOG_ERROR("no input-source manager: cannot open type %d on channel %d", stParam.iType, stParam.iIndex);
        return -1;
    }
    return pManager->OpenVideo(stParam);
}

void TsMediaCloseVideo(TSInputSourceManger* pManager, int iIndex)
{
    if (!pManager) {
        TS_LOG_ERROR("no input-source manager: cannot close channel %d", iIndex);
        return;
    }
    pManager->CloseVideo(iIndex);
}

int TsMediaBeginLive()
{
    TSOutputManger* output = TSOutputManger::GetInstance();
    if (!output) {
        TS_LOG_ERROR("output manager gone: cannot begin the broadcast");
        return -1;
    }
    TsSetOutputSink(output);
    return output->StartLive();
}

void TsMediaStopLive()
{
    if (TSOutputManger* output = TSOutputManger::GetInstance())
        output->StopLive();
}

void TsMediaShutdown(QThread* pInputThread, TSInputSourceManger*& pManager)
{
    TsMediaStopLive();
    if (!pManager)
        return;
    if (pInputThread && pInputThread->isRunning()) {
        pInputThread->quit();
        if (!pInputThread->wait(kInputStopWaitMs)) {
            // The manager cannot be deleted under its own thread.
            TS_LOG_ERROR("input thread did not stop within %lu ms; waiting on", kInputStopWaitMs);
            pInputThread->wait();
        }
    }
    // Closes every channel: their threads are joined with bounded waits.
    delete pManager;
    pManager = nullptr;
}

void TsMediaReleaseOutputSink()
{
    TsSetOutputSink(nullptr);
}
