#include "TsRtmpSendThread.h"

#include "TsLog.h"
#include "TsRtmpOutputFilter.h"
#include "TsTime.h"

#include <QTimer>

void TsRtmpTimeline::Reset()
{
    m_bHasBase = false;
    m_llBase = 0;
    m_llLast[0] = m_llLast[1] = 0;
}

void TsRtmpTimeline::SetBase(int64_t llTimestamp)
{
    m_bHasBase = true;
    m_llBase = llTimestamp;
}

uint32_t TsRtmpTimeline::StreamTime(Track track, int64_t llTimestamp)
{
    int64_t t = llTimestamp - m_llBase;
    if (t < m_llLast[track])
        t = m_llLast[track];
    m_llLast[track] = t;
    return static_cast<uint32_t>(t);
}

TsRtmpSendThread::TsRtmpSendThread(const QString& strUrl, TsRtmpOutputFilter* pFilter)
    : m_strUrl(strUrl), m_pFilter(pFilter)
{
}

TsRtmpSendThread::~TsRtmpSendThread()
{
    m_stRtmpPusher.Close();
}

void TsRtmpSendThread::Prepare()
{
    m_bRunning = true;
    m_iState = -1;
    connect(this, &TsRtmpSendThread::signalSendFrame, this, &TsRtmpSendThread::slotsSendFrame, Qt::QueuedConnection);
    std::lock_guard<std::mutex> lock(m_byteMutex);
    m_llBytesSent = 0;
    m_llRateStartMs = GetTimeMs();
}

void TsRtmpSendThread::Stop()
{
    m_bRunning = false;
    m_stRtmpPusher.Abort();
}

void TsRtmpSendThread::slotsOpen()
{
    {
        std::lock_guard<std::mutex> lock(m_byteMutex);
        m_llBytesSent = 0;
    }
    emit signalSendFrame();
}

void TsRtmpSendThread::ScheduleStep(int32_t iDelayMs)
{
    if (iDelayMs <= 0)
        emit signalSendFrame();
    else
        QTimer::singleShot(iDelayMs, this, &TsRtmpSendThread::slotsSendFrame);
}

void TsRtmpSendThread::slotsSendFrame()
{
    if (!m_bRunning)
        return;

    if (m_iState == -1) {
        const std::string url = m_strUrl.toLocal8Bit().toStdString();
        if (m_stRtmpPusher.Connect(url) != TsRtmpPusher::kOk) {
            if (m_bRunning)
                TS_LOG_WARNING("m_stRtmpPusher::%s connect failed, next attempt in %d ms", url.c_str(),
                               kReconnectDelayMs);
            m_stRtmpPusher.Close();
            ScheduleStep(kReconnectDelayMs);
            return;
        }
        TS_LOG_INFO("publishing to %s", url.c_str());
        m_iState = 0;
        m_timeline.Reset();
        m_llLastSoundMs = GetTimeMs();
    }

    if (!m_pendingVideo)
        m_pendingVideo = m_pFilter->PopVideoFrame();
    if (!m_pendingAudio)
        m_pendingAudio = m_pFilter->PopAudioFrame();
    const int64_t now = GetTimeMs();
    if (m_pendingAudio)
        m_llLastSoundMs = now;

    if (m_pendingVideo && m_pendingAudio) {
        // Equal times: the picture goes first.
        SendPending(m_pendingAudio->llTimestamp < m_pendingVideo->llTimestamp);
    } else if (m_pendingVideo && now - m_llLastSoundMs >= kSoundWaitMs) {
        // A source without sound still broadcasts its pictures.
        SendPending(false);
    } else {
        ScheduleStep(kIdleDelayMs);
        return;
    }
    ScheduleStep(0);
}

void TsRtmpSendThread::SendPending(bool bAudio)
{
    FrameHolderPtr frame;
    frame.swap(bAudio ? m_pendingAudio : m_pendingVideo);
    const bool key = !bAudio && frame->bKeyFrame;
    if (!m_timeline.HasBase()) {
        if (!bAudio && !key)
            return;  // a picture before the first key picture of a connection cannot be decoded
        m_timeline.SetBase(frame->llTimestamp);
    }
    const uint32_t time =
        m_timeline.StreamTime(bAudio ? TsRtmpTimeline::kAudio : TsRtmpTimeline::kVideo, frame->llTimestamp);
    const int32_t result = bAudio ? m_stRtmpPusher.SendAudioFrame(frame->pData, frame->iLength, time)
                                  : m_stRtmpPusher.SendVideoFrame(frame->pData, frame->iLength, key, time);
    if (result == TsRtmpPusher::kOk) {
        std::lock_guard<std::mutex> lock(m_byteMutex);
        m_llBytesSent += frame->iLength;
    } else if (result == TsRtmpPusher::kBadInput) {
        // A malformed frame is skipped; the connection is fine.
        if (m_llSkippedFrames++ % 100 == 0)
            TS_LOG_WARNING("skipped a malformed %s frame of %d bytes (%lld so far)", bAudio ? "sound" : "picture",
                           frame->iLength, static_cast<long long>(m_llSkippedFrames));
    } else {
        if (m_bRunning)
            TS_LOG_WARNING("sending to %s failed, reconnecting", m_strUrl.toLocal8Bit().constData());
        m_stRtmpPusher.Close();
        m_iState = -1;
    }
}

long TsRtmpSendThread::getOutputRate()
{
    const int64_t now = GetTimeMs();
    int64_t bytes = 0;
    int64_t elapsed = 0;
    {
        std::lock_guard<std::mutex> lock(m_byteMutex);
        bytes = m_llBytesSent;
        m_llBytesSent = 0;
        elapsed = now - m_llRateStartMs;
        m_llRateStartMs = now;
    }
    return elapsed > 0 ? static_cast<long>(bytes * 1000 / elapsed) : 0;
}
