/*
 * Takes encoded frames into the two queues of a send-thread object and manages that thread's life.
 * Open builds and publishes the worker, PushFrame decides which frames enter its queues, the pops
 * hand them out, and CloseWithin withdraws the worker and ends it in bounded time. The methods
 * that need the worker take their own shared pointer to it through Worker(), so one still running
 * during a close keeps a valid object. With no worker published, frames are dropped and the
 * queries answer false, zero or empty.
 */
#include "TsRtmpOutputFilter.h"

#include "TSEducationEventManger.h"
#include "TsLog.h"
#include "TsRtmpSendThread.h"
#include "TsTime.h"

#include <QTimer>

#include <algorithm>

TsRtmpOutputFilter::TsRtmpOutputFilter(int32_t iOutputNumber, const QString& strUrl)
    : TsFilter(kFilterType), m_iOutputNumber(iOutputNumber), m_strUrl(strUrl), m_pRateTimer(new QTimer(this))
{
    m_pRateTimer->setInterval(1000);
    connect(m_pRateTimer, &QTimer::timeout, this, &TsRtmpOutputFilter::slotRateTimer);
}

TsRtmpOutputFilter::~TsRtmpOutputFilter()
{
    if (Worker())
        Close();
}

std::shared_ptr<TsRtmpSendThread> TsRtmpOutputFilter::Worker() const
{
    // The lock covers only the pointer copy. Calls on the worker, such as a long Flush, run
    // outside it and so never hold up the intake or a close.
    std::lock_guard<std::mutex> lock(m_workerMutex);
    return m_pWorker;
}

int32_t TsRtmpOutputFilter::Open()
{
    if (Worker()) {
        TS_LOG_WARNING("RTMP output %d is already open", m_iOutputNumber);
        return -1;
    }
    TS_LOG_INFO("TsRtmpOutputFilter::%s", m_strUrl.toLocal8Bit().constData());
    // The flags are reset before the worker is published: until then PushFrame returns early and
    // does not touch them.
    m_bResync = false;
    m_bStarted = false;

    auto worker = std::make_shared<TsRtmpSendThread>(m_strUrl);
    // The listener goes in before Start, so the thread cannot report a link change before there is
    // someone to tell.
    worker->SetLinkListener(m_linkListener);
    worker->Start();
    {
        std::lock_guard<std::mutex> lock(m_workerMutex);
        m_pWorker = worker;
    }
    m_pRateTimer->start();
    return TsFilter::Open();
}

void TsRtmpOutputFilter::Close()
{
    CloseWithin(kCloseWaitMs);
}

void TsRtmpOutputFilter::CloseWithin(int64_t llWaitMs)
{
    // A bound of 400 ms gives 200 ms of grace and 200 ms after the abort; 1500 gives 300 and 1200;
    // a negative bound becomes 0 and goes straight through both steps.
    const int64_t waitMs = std::clamp<int64_t>(llWaitMs, 0, kCloseWaitMs);
    const int64_t graceMs = std::min<int64_t>(kCloseGraceMs, waitMs / 2);
    m_pRateTimer->stop();
    std::shared_ptr<TsRtmpSendThread> worker;
    {
        // From here on the intake drops everything.
        std::lock_guard<std::mutex> lock(m_workerMutex);
        worker.swap(m_pWorker);
    }
    if (worker) {
        // A send thread left behind must not reach the owner any more.
        worker->ClearLinkListener();
        worker->Stop();
        bool ended = worker->WaitFinished(graceMs);
        if (!ended) {
            worker->Abort();
            ended = worker->WaitFinished(waitMs - graceMs);
        }
        worker->VideoQueue().Clear();
        worker->AudioQueue().Clear();
        // Join is reached only once the thread has reported its end, so it cannot stretch the
        // close beyond the bound.
        if (ended) {
            worker->Join();
        } else {
            TS_LOG_ERROR("RTMP send thread for %s did not end within %lld ms; left to end on its own",
                         m_strUrl.toLocal8Bit().constData(), static_cast<long long>(waitMs));
            worker->Detach();
        }
    }
    m_bStarted = false;
    m_bResync = false;
    TsFilter::Close();
}

bool TsRtmpOutputFilter::Flush(int64_t llTimeoutMs)
{
    std::shared_ptr<TsRtmpSendThread> worker = Worker();
    return worker && worker->Flush(llTimeoutMs);
}

bool TsRtmpOutputFilter::IsConnected() const
{
    std::shared_ptr<TsRtmpSendThread> worker = Worker();
    return worker && worker->IsConnected();
}

int64_t TsRtmpOutputFilter::UntakenForMs(int64_t llNowMs) const
{
    std::shared_ptr<TsRtmpSendThread> worker = Worker();
    return worker ? worker->UntakenForMs(llNowMs) : 0;
}

int32_t TsRtmpOutputFilter::VideoQueueCount()
{
    std::shared_ptr<TsRtmpSendThread> worker = Worker();
    return worker ? worker->VideoQueue().Count() : 0;
}

int32_t TsRtmpOutputFilter::AudioQueueCount()
{
    std::shared_ptr<TsRtmpSendThread> worker = Worker();
    return worker ? worker->AudioQueue().Count() : 0;
}

// Makes room at a key picture, so the sender never resumes in the middle of a group. With 451
// queued, 225 go at once; if the next key picture is 30 further on, 196 stay. If none is found the
// queue ends up empty and m_bResync stays set, which makes PushFrame wait for a new key picture.
void TsRtmpOutputFilter::DropOnOverflow(TsRtmpSendThread& worker)
{
    TSFrameQueue& videoQueue = worker.VideoQueue();
    TSFrameQueue& audioQueue = worker.AudioQueue();
    m_bResync = true;
    for (int32_t i = 0; i < kPicturesDroppedAtOnce; ++i)
        videoQueue.Pop();
    for (;;) {
        FrameHolderPtr oldest = videoQueue.Front();
        if (!oldest)
            break;
        if (oldest->bKeyFrame) {
            m_bResync = false;
            break;
        }
        videoQueue.Pop();
    }
    FrameHolderPtr oldest = videoQueue.Front();
    if (!oldest) {
        audioQueue.Clear();
        return;
    }
    // Sound older than the first picture kept goes too, so both tracks resume at about the same
    // time.
    for (;;) {
        FrameHolderPtr sound = audioQueue.Front();
        if (!sound || sound->llTimestamp >= oldest->llTimestamp)
            break;
        audioQueue.Pop();
    }
}

int32_t TsRtmpOutputFilter::PushFrame(std::shared_ptr<FrameHolder> frame)
{
    std::shared_ptr<TsRtmpSendThread> worker = frame ? Worker() : nullptr;
    if (!worker)
        return 0;
    TSFrameQueue& videoQueue = worker->VideoQueue();
    TSFrameQueue& audioQueue = worker->AudioQueue();
    const bool picture = frame->iType == FrameHolder::kVideo;
    // Whether it is kept or not: what is dropped here was not taken either.
    worker->NoteArrival(!picture, frame->llTimestamp);
    // Tested before the new picture is queued, so the drop starts with 451 waiting. The new
    // picture then goes through the checks below like any other.
    if (picture && videoQueue.Count() > kMaxQueuedPictures) {
        DropOnOverflow(*worker);
        TS_LOG_WARNING("RTMP output %d is behind: dropped pictures down to %d queued", m_iOutputNumber,
                       videoQueue.Count());
    }
    // While resyncing, sound is discarded as well; only a key picture ends this state, and it is
    // queued itself.
    if (m_bResync) {
        if (picture && frame->bKeyFrame) {
            m_bResync = false;
            videoQueue.Push(std::move(frame));
            worker->NotifyFrame();
        }
        return 0;
    }
    if (!picture) {
        // Pictures normally bound the sound (overflow above); without them, or without a
        // connection, the oldest sound goes.
        if (audioQueue.Count() >= kMaxQueuedSounds) {
            audioQueue.Pop();
            // The old count is tested, so the 1st, 101st and 201st drops are logged, while the
            // message shows the count after the increment.
            if (m_llDroppedSounds++ % 100 == 0)
                TS_LOG_WARNING("RTMP output %d: sound queue full, oldest sound dropped (%lld so far)",
                               m_iOutputNumber, static_cast<long long>(m_llDroppedSounds));
        }
        audioQueue.Push(std::move(frame));
        worker->NotifyFrame();
        return 0;
    }
    if (!m_bStarted) {
        if (!frame->bKeyFrame)
            return 0;
        m_bStarted = true;
    }
    videoQueue.Push(std::move(frame));
    worker->NotifyFrame();
    return 0;
}

std::shared_ptr<FrameHolder> TsRtmpOutputFilter::PopVideoFrame()
{
    std::shared_ptr<TsRtmpSendThread> worker = Worker();
    return worker ? worker->VideoQueue().Pop() : nullptr;
}

std::shared_ptr<FrameHolder> TsRtmpOutputFilter::PopAudioFrame()
{
    std::shared_ptr<TsRtmpSendThread> worker = Worker();
    return worker ? worker->AudioQueue().Pop() : nullptr;
}

bool TsRtmpOutputFilter::IsVideoEmpty()
{
    return VideoQueueCount() == 0;
}

bool TsRtmpOutputFilter::IsAudioEmpty()
{
    return AudioQueueCount() == 0;
}

void TsRtmpOutputFilter::slotRateTimer()
{
    std::shared_ptr<TsRtmpSendThread> worker = Worker();
    if (!worker)
        return;
    worker->DropStalledSend(GetTimeMs());
    const long rate = worker->getOutputRate();
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitUploadRate(rate);
}
