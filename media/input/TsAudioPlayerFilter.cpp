#include "TsAudioPlayerFilter.h"

#include "TsLog.h"
#include "TsMediaAudioPlayer.h"

#include <cstring>

TsAudioPlayerFilter::TsAudioPlayerFilter(int iIndex) : m_iIndex(iIndex)
{
    m_thread.setObjectName(QString("Playout%1").arg(iIndex));
}

TsAudioPlayerFilter::~TsAudioPlayerFilter()
{
    Close();
}

int TsAudioPlayerFilter::Open()
{
    if (m_pWorker)
        Close();
    m_pWorker = new TsMediaAudioPlayer();
    connect(m_pWorker, &TsMediaAudioPlayer::signalPlayAudio, m_pWorker, &TsMediaAudioPlayer::slotsPlayAudio,
            Qt::QueuedConnection);
    m_pWorker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::started, m_pWorker, &TsMediaAudioPlayer::slotsOpen);
    connect(&m_thread, &QThread::finished, m_pWorker, &TsMediaAudioPlayer::slotStopTimer, Qt::DirectConnection);
    m_thread.start(QThread::InheritPriority);
    return 0;
}

bool TsAudioPlayerFilter::Close()
{
    TsMediaAudioPlayer* worker = m_pWorker;
    if (!worker)
        return true;
    disconnect(&m_thread, &QThread::started, worker, nullptr);
    bool ended = true;
    if (m_thread.isRunning()) {
        m_thread.quit();
        ended = m_thread.wait(kStopWaitMs);
        if (!ended) {
            // The worker never blocks, so this means the thread is wedged elsewhere; the
            // worker cannot be freed under it.
            TS_LOG_ERROR("playout thread of channel %d did not stop within %lu ms", m_iIndex, kStopWaitMs);
            m_thread.wait();
            ended = true;
        }
    }
    // The worker's thread has ended: nothing else touches it now.
    if (!worker->Finished())
        TS_LOG_WARNING("playout worker of channel %d ended without finishing", m_iIndex);
    disconnect(&m_thread, nullptr, worker, nullptr);
    m_pWorker = nullptr;
    worker->CloseStream();
    delete worker;
    return ended;
}

int TsAudioPlayerFilter::PushFrame(std::shared_ptr<FrameHolder> frame)
{
    if (!frame || frame->iType != FrameHolder::kAudio || !frame->pData || frame->iLength <= 0)
        return -1;
    TsMediaAudioPlayer* worker = m_pWorker;
    if (!worker)
        return -1;
    if (worker->Queue().Count() > kMaxWaitingBlocks)
        return -1;
    // The same block goes on to the output path, which may change it in place.
    auto copy = CloneFrameHolderInfo(frame);
    auto* bytes = new uint8_t[frame->iLength];
    std::memcpy(bytes, frame->pData, frame->iLength);
    copy->ResetData(bytes, frame->iLength);
    worker->Queue().Push(std::move(copy));
    return 0;
}
