/*
 * Plays sound on a worker thread that lives from one Open to the matching Close. PushFrame checks
 * a block, copies its bytes and puts the copy in the worker's queue, so the pushing thread never
 * touches the device. Close asks the worker to stop, then waits for the thread for a bounded time.
 * The ended flag and the drop counter are shared pointers, because a thread left behind may still
 * use them after this object is gone.
 */
#include "TsAudioPlayerFilter.h"

#include "TsAbandonedThreads.h"
#include "TsLog.h"
#include "TsMediaAudioPlayer.h"

#include <QThread>

#include <cstring>

TsAudioPlayerFilter::TsAudioPlayerFilter(int iIndex) : m_iIndex(iIndex) {}

TsAudioPlayerFilter::~TsAudioPlayerFilter()
{
    Close();
}

int TsAudioPlayerFilter::Open()
{
    if (m_pWorker)
        Close();
    m_pThread = new QThread();
    m_pThread->setObjectName(QString("Playout%1").arg(m_iIndex));
    m_pWorker = new TsMediaAudioPlayer();
    m_pEnded = std::make_shared<std::atomic<bool>>(false);
    m_pWorker->SetEndedFlag(m_pEnded);
    m_pWorker->SetDropCounter(m_pDropped);
    // The counter runs on across opens, so Close subtracts this start value to log only its own
    // run.
    m_llDroppedAtOpen = m_pDropped->load();
    connect(m_pWorker, &TsMediaAudioPlayer::signalPlayAudio, m_pWorker, &TsMediaAudioPlayer::slotsPlayAudio,
            Qt::QueuedConnection);
    m_pWorker->moveToThread(m_pThread);
    // The worker already belongs to the new thread, so slotsOpen runs there and a slow device does
    // not hold up Open.
    connect(m_pThread, &QThread::started, m_pWorker, &TsMediaAudioPlayer::slotsOpen);
    // As the thread ends, on that thread: the device goes, then the worker (deferred deletes of
    // a finishing thread's objects run before it exits).
    connect(m_pThread, &QThread::finished, m_pWorker, &TsMediaAudioPlayer::slotThreadFinished, Qt::DirectConnection);
    connect(m_pThread, &QThread::finished, m_pWorker, &QObject::deleteLater);
    m_pThread->start(QThread::InheritPriority);
    return 0;
}

bool TsAudioPlayerFilter::Close()
{
    QThread* thread = m_pThread;
    if (!thread)
        return true;
    m_pWorker->RequestStop();
    if (const int64_t dropped = m_pDropped->load() - m_llDroppedAtOpen)
        TS_LOG_INFO("channel %d: %lld sound blocks dropped while the playout was behind", m_iIndex,
                    static_cast<long long>(dropped));
    // Cleared before the wait, so the filter counts as closed whichever way the wait ends.
    m_pThread = nullptr;
    m_pWorker = nullptr;
    thread->quit();
    if (!thread->wait(kStopWaitMs)) {
        TS_LOG_ERROR("playout thread of channel %d did not stop within %lu ms: left to end on its own", m_iIndex,
                     kStopWaitMs);
        // The callback holds this run's flag itself, since the next Open puts a new one in
        // m_pEnded.
        std::shared_ptr<std::atomic<bool>> ended = m_pEnded;
        TsAbandonedThreads::Keep(thread, [ended] { return ended->load(std::memory_order_acquire); });
        return false;
    }
    // Also what orders the thread's last writes before whatever this thread does next.
    if (!m_pEnded->load(std::memory_order_acquire))
        TS_LOG_WARNING("playout thread of channel %d ended without releasing its device", m_iIndex);
    delete thread;
    return true;
}

int TsAudioPlayerFilter::PushFrame(std::shared_ptr<FrameHolder> frame)
{
    if (!frame || frame->iType != FrameHolder::kAudio || !frame->pData || frame->iLength <= 0)
        return -1;
    TsMediaAudioPlayer* worker = m_pWorker;
    if (!worker)
        return -1;
    // With none or one waiting the block is queued, making two at most; with two waiting it is
    // dropped and counted.
    if (worker->Queue().Count() > kMaxWaitingBlocks) {
        ++*m_pDropped;
        return -1;
    }
    // The same block goes on to the output path, which may change it in place.
    auto copy = CloneFrameHolderInfo(frame);
    auto* bytes = new uint8_t[frame->iLength];
    std::memcpy(bytes, frame->pData, frame->iLength);
    copy->ResetData(bytes, frame->iLength);
    worker->Queue().Push(std::move(copy));
    return 0;
}
