#include "TsRtmpOutputFilter.h"

#include "TSEducationEventManger.h"
#include "TsLog.h"
#include "TsRtmpSendThread.h"

#include <QTimer>

TsRtmpOutputFilter::TsRtmpOutputFilter(int32_t iOutputNumber, const QString& strUrl)
    : TsFilter(kFilterType), m_iOutputNumber(iOutputNumber), m_strUrl(strUrl), m_pRateTimer(new QTimer(this))
{
    m_pRateTimer->setInterval(1000);
    connect(m_pRateTimer, &QTimer::timeout, this, &TsRtmpOutputFilter::slotRateTimer);
}

TsRtmpOutputFilter::~TsRtmpOutputFilter()
{
    if (m_pWorker.load() || m_sendThread.isRunning())
        Close();
}

int32_t TsRtmpOutputFilter::Open()
{
    if (m_pWorker.load()) {
        TS_LOG_WARNING("RTMP output %d is already open", m_iOutputNumber);
        return -1;
    }
    TS_LOG_INFO("TsRtmpOutputFilter::%s", m_strUrl.toLocal8Bit().constData());
    m_videoQueue.Clear();
    m_audioQueue.Clear();
    m_bResync = false;
    m_bStarted = false;

    auto* worker = new TsRtmpSendThread(m_strUrl, this);
    worker->Prepare();
    worker->moveToThread(&m_sendThread);
    connect(&m_sendThread, &QThread::started, worker, &TsRtmpSendThread::slotsOpen);
    connect(&m_sendThread, &QThread::finished, worker, &QObject::deleteLater);
    m_pWorker = worker;
    m_pRateTimer->start();
    m_sendThread.start();
    return TsFilter::Open();
}

void TsRtmpOutputFilter::Close()
{
    m_pRateTimer->stop();
    // Intake stops before the thread ends.
    TsRtmpSendThread* worker = m_pWorker.exchange(nullptr);
    if (worker)
        worker->Stop();
    m_sendThread.quit();
    if (!m_sendThread.wait(kCloseWaitMs)) {
        TS_LOG_ERROR("RTMP send thread did not end within %d ms; still waiting", kCloseWaitMs);
        m_sendThread.wait();
    }
    m_videoQueue.Clear();
    m_audioQueue.Clear();
    m_bStarted = false;
    m_bResync = false;
    TsFilter::Close();
}

bool TsRtmpOutputFilter::IsConnected() const
{
    TsRtmpSendThread* worker = m_pWorker.load();
    return worker && worker->IsConnected();
}

void TsRtmpOutputFilter::DropOnOverflow()
{
    m_bResync = true;
    for (int32_t i = 0; i < kPicturesDroppedAtOnce; ++i)
        m_videoQueue.Pop();
    for (;;) {
        FrameHolderPtr oldest = m_videoQueue.Front();
        if (!oldest)
            break;
        if (oldest->bKeyFrame) {
            m_bResync = false;
            break;
        }
        m_videoQueue.Pop();
    }
    FrameHolderPtr oldest = m_videoQueue.Front();
    if (!oldest) {
        m_audioQueue.Clear();
        return;
    }
    for (;;) {
        FrameHolderPtr sound = m_audioQueue.Front();
        if (!sound || sound->llTimestamp >= oldest->llTimestamp)
            break;
        m_audioQueue.Pop();
    }
}

int32_t TsRtmpOutputFilter::PushFrame(std::shared_ptr<FrameHolder> frame)
{
    if (!frame || !m_pWorker.load())
        return 0;
    const bool picture = frame->iType == FrameHolder::kVideo;
    if (picture && m_videoQueue.Count() > kMaxQueuedPictures) {
        DropOnOverflow();
        TS_LOG_WARNING("RTMP output %d is behind: dropped pictures down to %d queued", m_iOutputNumber,
                       m_videoQueue.Count());
    }
    if (m_bResync) {
        if (picture && frame->bKeyFrame) {
            m_bResync = false;
            m_videoQueue.Push(std::move(frame));
        }
        return 0;
    }
    if (!picture) {
        m_audioQueue.Push(std::move(frame));
        return 0;
    }
    if (!m_bStarted) {
        if (!frame->bKeyFrame)
            return 0;
        m_bStarted = true;
    }
    m_videoQueue.Push(std::move(frame));
    return 0;
}

std::shared_ptr<FrameHolder> TsRtmpOutputFilter::PopVideoFrame()
{
    return m_videoQueue.Pop();
}

std::shared_ptr<FrameHolder> TsRtmpOutputFilter::PopAudioFrame()
{
    return m_audioQueue.Pop();
}

bool TsRtmpOutputFilter::IsVideoEmpty()
{
    return m_videoQueue.IsEmpty();
}

bool TsRtmpOutputFilter::IsAudioEmpty()
{
    return m_audioQueue.IsEmpty();
}

void TsRtmpOutputFilter::slotRateTimer()
{
    TsRtmpSendThread* worker = m_pWorker.load();
    if (!worker)
        return;
    const long rate = worker->getOutputRate();
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitUploadRate(rate);
}
