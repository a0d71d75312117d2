#include "CGetFrameFromeEncoderTask.h"

#include "FrameHolder.h"
#include "TsEncoderFilterHolder.h"
#include "TsMP4OutputFilter.h"
#include "TsRtmpOutputFilter.h"
#include "TsTime.h"

#include <chrono>

namespace {
constexpr int64_t kIdleSleepMs = 5;
}

CGetFrameFromeEncoderTask::CGetFrameFromeEncoderTask(TsMP4OutputFilter* pMP4Output, TsEncoderFilterHolder* pHolder,
                                                     TsRtmpOutputFilter* pRtmpOutput)
    : m_pMP4Output(pMP4Output), m_pHolder(pHolder), m_pRtmpOutput(pRtmpOutput)
{
}

CGetFrameFromeEncoderTask::~CGetFrameFromeEncoderTask()
{
    Stop();
    WaitFinished(-1);
    wait();
}

void CGetFrameFromeEncoderTask::Stop()
{
    m_bStop.store(true);
}

bool CGetFrameFromeEncoderTask::WaitFinished(int64_t llTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_finishedMutex);
    // A task that was never started has nothing to wait for.
    if (!m_bStarted && !isRunning())
        return true;
    if (llTimeoutMs < 0) {
        m_finishedCondition.wait(lock, [this] { return m_bFinished; });
        return true;
    }
    return m_finishedCondition.wait_for(lock, std::chrono::milliseconds(llTimeoutMs), [this] { return m_bFinished; });
}

void CGetFrameFromeEncoderTask::HandOn(const std::shared_ptr<FrameHolder>& frame)
{
    if (m_pMP4Output)
        m_pMP4Output->PushFrame(frame);
    if (m_pRtmpOutput)
        m_pRtmpOutput->PushFrame(frame);
}

bool CGetFrameFromeEncoderTask::TakeAudio()
{
    std::shared_ptr<FrameHolder> sound = m_pHolder ? m_pHolder->PopAudioFrame() : nullptr;
    if (!sound)
        return false;
    HandOn(sound);
    m_llAudioHandedOn.fetch_add(1);
    return true;
}

bool CGetFrameFromeEncoderTask::TakeVideo()
{
    std::shared_ptr<FrameHolder> picture = m_pHolder ? m_pHolder->PopVideoFrame() : nullptr;
    if (!picture)
        return false;
    if (picture->llTimestamp <= m_llVideoLimit.load()) {
        HandOn(picture);
        m_llVideoHandedOn.fetch_add(1);
    }
    if (picture->llTimestamp > m_llLastVideoPts.load())
        m_llLastVideoPts.store(picture->llTimestamp);
    return true;
}

void CGetFrameFromeEncoderTask::run()
{
    {
        std::lock_guard<std::mutex> lock(m_finishedMutex);
        m_bStarted = true;
        m_bFinished = false;
    }
    while (!m_bStop.load()) {
        if (!TakeAudio())
            TsSleepMs(kIdleSleepMs);
        if (!TakeVideo())
            TsSleepMs(kIdleSleepMs);
    }
    // What the encoder produced before the stop still belongs to the broadcast.
    for (;;) {
        const bool audio = TakeAudio();
        const bool video = TakeVideo();
        if (!audio && !video)
            break;
    }
    std::lock_guard<std::mutex> lock(m_finishedMutex);
    m_bFinished = true;
    m_finishedCondition.notify_all();
}
