#include "TSEducationClientExMedia.h"

#include "ITsOutputSink.h"
#include "TSInputSourceManger.h"
#include "TSPlayerWidget.h"
#include "TsDShowDeviceDiscovery.h"
#include "TSOutputManger.h"
#include "TsLiveDefaults.h"
#include "TsLog.h"
#include "TsMessageBox.h"
#include "TsMP4OutputFilter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <memory>
#include <vector>

namespace {
// The input thread only runs the manager's slots, which never block for long; the window's
// close must not wait on it longer.
constexpr unsigned long kInputStopWaitMs = 2000;

// The start-up rescan: ends with the shutdown, or at exit before the device lists go.
TsDeviceRescan& StartupRescan()
{
    static TsDeviceRescan rescan;
    return rescan;
}

QString LessonLength(int64_t llMs)
{
    const int64_t seconds = llMs / 1000;
    return seconds >= 60 ? QStringLiteral("%1分%2秒").arg(seconds / 60).arg(seconds % 60)
                         : QStringLiteral("%1秒").arg(seconds);
}

// One notice for all of them: they are all in the one recording folder.
QString RecoveredRecordingsNotice(const std::vector<TsMP4OutputFilter::Recovered>& recovered)
{
    if (recovered.empty())
        return QString();
    const QString folder = QDir::toNativeSeparators(QFileInfo(recovered.front().strFile).absolutePath());
    if (recovered.size() == 1) {
        const TsMP4OutputFilter::Recovered& one = recovered.front();
        return QStringLiteral("上次未正常结束的录像已修复，可以播放：%1，含本节课的 %2，保存在 %3")
            .arg(QFileInfo(one.strFile).fileName(), LessonLength(one.llMs), folder);
    }
    QString text = QStringLiteral("上次未正常结束的 %1 段录像已修复，可以播放，保存在 %2：")
                       .arg(static_cast<int>(recovered.size()))
                       .arg(folder);
    for (const TsMP4OutputFilter::Recovered& one : recovered)
        text += QStringLiteral("\n%1（%2）").arg(QFileInfo(one.strFile).fileName(), LessonLength(one.llMs));
    return text;
}

// Said once per stall without blocking the studio, and taken away when the stream delivers
// again or its channel is closed or replaced.
void ShowStreamStalls(TSInputSourceManger* pManager)
{
    QObject::connect(pManager, &TSInputSourceManger::signalChannelStreamStalled, qApp, [](int iIndex, bool bStalled) {
        const QString text = TSInputSourceManger::StreamStalledNotice(iIndex);
        if (bStalled)
            TsMessageBox::notice(nullptr, QStringLiteral("提示"), text);
        else
            TsMessageBox::closeNotice(text);
    });
}

// Said once when a channel's sound goes missing, taken away once it has been whole again for a
// while or its channel is closed; the manager keeps it with its channel across an exchange.
void ShowSoundLosses(TSInputSourceManger* pManager)
{
    QObject::connect(pManager, &TSInputSourceManger::signalChannelSoundLost, qApp, [](int iIndex, bool bLost) {
        const QString text = TSInputSourceManger::SoundLostNotice(iIndex);
        if (bLost)
            TsMessageBox::notice(nullptr, QStringLiteral("提示"), text);
        else
            TsMessageBox::closeNotice(text);
    });
}
}  // namespace

TSInputSourceManger* TsMediaCreateInputManager(QThread* pInputThread)
{
    // The cameras are listed before any widget shows them; the sound sources follow from a
    // thread of their own, since a sound server that does not answer would hold the window's
    // start for seconds.
    TsDShowDeviceDiscovery::GetInstance()->RefreshVideoDevices();
    StartupRescan().Abandon();
    StartupRescan().Start();
    // The manager connects the strip that opened a channel to itself; media code only sees it
    // as a QObject.
    TSInputSourceManger::SetOwnerResolver([](TSPlayerWidget* strip) -> QObject* { return strip; });
    auto* manager = new TSInputSourceManger();
    // Told without blocking the studio, one pace notice per channel: the newer takes the older's
    // place, and the channel's source going (cleared, closed, replaced) takes it away.
    QObject::connect(manager, &TSInputSourceManger::signalChannelPaceChanged, qApp, [](int iIndex, bool bBehind) {
        TsMessageBox::closeNotice(TSInputSourceManger::PaceNotice(iIndex, !bBehind));
        TsMessageBox::notice(nullptr, QStringLiteral("提示"), TSInputSourceManger::PaceNotice(iIndex, bBehind));
    });
    QObject::connect(manager, &TSInputSourceManger::signalCloseVideoSucess, qApp, [](int iIndex) {
        TsMessageBox::closeNotice(TSInputSourceManger::PaceNotice(iIndex, true));
        TsMessageBox::closeNotice(TSInputSourceManger::PaceNotice(iIndex, false));
    });
    ShowStreamStalls(manager);
    ShowSoundLosses(manager);
    if (pInputThread) {
        manager->moveToThread(pInputThread);
        if (!pInputThread->isRunning())
            pInputThread->start(QThread::InheritPriority);
    }
    return manager;
}

void TsMediaJoinStartupRescan()
{
    StartupRescan().Join();
}

QString TsMediaFinishRecordings()
{
    const QString folder = TsReadLiveSetting("live_mp4_save_path");
    std::vector<TsMP4OutputFilter::Recovered> recovered;
    const int finished = TsMP4OutputFilter::RebuildUnfinished(folder, &recovered);
    if (finished > 0)
        TS_LOG_INFO("finished %d recording(s) left unfinished in %s", finished, folder.toUtf8().constData());
    return RecoveredRecordingsNotice(recovered);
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
    // Said once per broadcast and without blocking the studio: the broadcast goes on.
    if (!output->property("tsRecordingNotice").toBool()) {
        output->setProperty("tsRecordingNotice", true);
        QObject::connect(output, &TSOutputManger::signalRecordingFailed, output,
                         [](const QString& strFolder, const QString& strReason, const QString& strKeptFile,
                            qint64 llKeptMs, bool bKeptPlays) {
                             TsMessageBox::notice(nullptr, QStringLiteral("提示"),
                                                  TSOutputManger::RecordingFailedNotice(
                                                      strFolder, strReason, strKeptFile, llKeptMs, bKeptPlays));
                         });
        // Said once per outage, and taken away when the ingest receives the stream again.
        QObject::connect(output, &TSOutputManger::signalPushInterrupted, output, [] {
            TsMessageBox::notice(nullptr, QStringLiteral("提示"), QStringLiteral("直播推流中断，正在重试"));
        });
        QObject::connect(output, &TSOutputManger::signalPushResumed, output,
                         [] { TsMessageBox::closeNotice(QStringLiteral("直播推流中断，正在重试")); });
        QObject::connect(output, &TSOutputManger::signalRecordingResumed, output,
                         [](const QString& strFolder, const QString& strFinishedFile) {
                             TsMessageBox::notice(nullptr, QStringLiteral("提示"),
                                                  TSOutputManger::RecordingResumedNotice(strFolder, strFinishedFile));
                         });
        QObject::connect(output, &TSOutputManger::signalRecordingPartUnfinished, output,
                         [](const QString& strFile, const QString& strReason) {
                             TsMessageBox::notice(nullptr, QStringLiteral("提示"),
                                                  TSOutputManger::RecordingPartUnfinishedNotice(strFile, strReason));
                         });
    }
    return output->StartLive();
}

void TsMediaStopLive(TSInputSourceManger* pManager)
{
    TSOutputManger* output = TSOutputManger::GetInstance();
    if (!output)
        return;
    if (pManager)
        pManager->SetBroadcastStopping(true);
    output->StopLive();
    if (pManager)
        pManager->SetBroadcastStopping(false);
}

void TsMediaShutdown(QThread* pInputThread, TSInputSourceManger*& pManager)
{
    StartupRescan().Abandon();
    TsMediaStopLive(pManager);
    if (!pManager)
        return;
    TSInputSourceManger* manager = pManager;
    pManager = nullptr;
    if (!pInputThread || !pInputThread->isRunning()) {
        // Closes every channel: their threads are joined with bounded waits.
        delete manager;
        return;
    }
    // The manager cannot be deleted under its own thread. When that thread does not end in
    // time, it deletes the manager itself as it ends; whichever side sees the other's mark
    // first does the deleting.
    enum : int { kWaiting, kGivenUp, kEnded };
    auto state = std::make_shared<std::atomic<int>>(kWaiting);
    const QMetaObject::Connection ending = QObject::connect(
        pInputThread, &QThread::finished, pInputThread,
        [manager, state] {
            int expected = kWaiting;
            if (!state->compare_exchange_strong(expected, kEnded))
                delete manager;  // given up on: this thread owns the manager now
        },
        Qt::DirectConnection);
    pInputThread->quit();
    const bool ended = pInputThread->wait(kInputStopWaitMs);
    if (!ended) {
        int expected = kWaiting;
        if (state->compare_exchange_strong(expected, kGivenUp)) {
            TS_LOG_ERROR("input thread did not stop within %lu ms; it deletes the input manager when it ends",
                         kInputStopWaitMs);
            return;
        }
        // It ended just after the wait gave up: it is past its last use of the manager.
        pInputThread->wait(kInputStopWaitMs);
    }
    QObject::disconnect(ending);
    delete manager;
}

void TsMediaReleaseOutputSink()
{
    TsSetOutputSink(nullptr);
}
