/*
 * Moves encoded frames from the encoder holder to the outputs on a thread of its own. Start
 * launches run, which calls TakeAudio and TakeVideo in turn; both pass what they pop to HandOn.
 * Stop only raises a flag: run then empties the holder and signals m_finishedCondition, on which
 * WaitFinished waits. m_finishedMutex guards the started and finished flags, m_rtmpMutex the RTMP
 * pointer, and the counters are atomics.
 */
#include "CGetFrameFromeEncoderTask.h"

#include "FrameHolder.h"
#include "TsEncoderFilterHolder.h"
#include "TsLog.h"
#include "TsMP4OutputFilter.h"
#include "TsRtmpOutputFilter.h"
#include "TsTime.h"

#include <chrono>
#include <system_error>

namespace {
constexpr int64_t kIdleSleepMs = 5;
}

CGetFrameFromeEncoderTask::CGetFrameFromeEncoderTask(std::shared_ptr<TsMP4OutputFilter> pMP4Output,
                                                     std::shared_ptr<TsEncoderFilterHolder> pHolder,
                                                     std::shared_ptr<TsRtmpOutputFilter> pRtmpOutput)
    : m_pMP4Output(std::move(pMP4Output)), m_pHolder(std::move(pHolder)), m_pRtmpOutput(std::move(pRtmpOutput))
{
}

CGetFrameFromeEncoderTask::~CGetFrameFromeEncoderTask()
{
    // Not joinable means that no thread was ever started. A joinable std::thread must be joined or
    // detached before it is destroyed, or the program terminates.
    if (!m_thread.joinable())
        return;
    // The thread's own reference was the last one: it is returning from its function now.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

bool CGetFrameFromeEncoderTask::Start()
{
    {
        // Both flags are set before the thread exists; set afterwards, they could overwrite the
        // m_bFinished of a run that had already ended and leave WaitFinished waiting.
        std::lock_guard<std::mutex> lock(m_finishedMutex);
        m_bStarted = true;
        m_bFinished = false;
    }
    try {
        std::shared_ptr<CGetFrameFromeEncoderTask> self = shared_from_this();
        m_thread = std::thread([self] { self->run(); });
    } catch (const std::system_error& e) {
        TS_LOG_ERROR("encoded-frame task: no thread: %s", e.what());
        std::lock_guard<std::mutex> lock(m_finishedMutex);
        m_bStarted = false;
        return false;
    }
    return true;
}

void CGetFrameFromeEncoderTask::Stop()
{
    m_bStop.store(true);
}

bool CGetFrameFromeEncoderTask::WaitFinished(int64_t llTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_finishedMutex);
    if (!m_bStarted)
        return true;
    if (llTimeoutMs < 0) {
        m_finishedCondition.wait(lock, [this] { return m_bFinished; });
        return true;
    }
    // Gives the flag's value at the end of the wait, so a timeout returns false unless run has
    // finished by then.
    return m_finishedCondition.wait_for(lock, std::chrono::milliseconds(llTimeoutMs), [this] { return m_bFinished; });
}

void CGetFrameFromeEncoderTask::DropRtmpOutput()
{
    // Declared ahead of the lock so that it is destroyed after it: if this was the last reference,
    // the filter is torn down with m_rtmpMutex already free.
    std::shared_ptr<TsRtmpOutputFilter> dropped;
    std::lock_guard<std::mutex> lock(m_rtmpMutex);
    dropped.swap(m_pRtmpOutput);
}

void CGetFrameFromeEncoderTask::HandOn(const std::shared_ptr<FrameHolder>& frame)
{
    if (m_pMP4Output)
        m_pMP4Output->PushFrame(frame);
    // Held across the push, so DropRtmpOutput cannot return while a frame is still being handed
    // over.
    std::lock_guard<std::mutex> lock(m_rtmpMutex);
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
    // Keeps the maximum, because pictures may come out of the encoder in decoding order: 80 popped
    // after 120 leaves 120.
    if (picture->llTimestamp > m_llLastVideoPts.load())
        m_llLastVideoPts.store(picture->llTimestamp);
    return true;
}

void CGetFrameFromeEncoderTask::run()
{
    while (!IsStopping()) {
        if (!TakeAudio())
            TsSleepMs(kIdleSleepMs);
        if (!TakeVideo())
            TsSleepMs(kIdleSleepMs);
    }
    // What the encoder produced before the stop still belongs to the broadcast.
    for (;;) {
        // Both are called before testing, so an empty sound queue does not keep the remaining
        // pictures from being taken.
        const bool audio = TakeAudio();
        const bool video = TakeVideo();
        if (!audio && !video)
            break;
    }
    std::lock_guard<std::mutex> lock(m_finishedMutex);
    m_bFinished = true;
    m_finishedCondition.notify_all();
}
