#include "TSInputSourceThreads.h"

#include "FrameHolder.h"
#include "TSEducationConfigManger.h"
#include "TSInputSourceFilter.h"
#include "TSInputSourceManger.h"
#include "TsLog.h"
#include "TsTime.h"
#include "tsplayer.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {
unsigned long ThreadId()
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(QThread::currentThreadId()));
}


// Threads a close left behind, kept until they end. Never destroyed: a QThread that still runs
// may not be deleted, not even at exit.
std::mutex& AbandonedLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<std::unique_ptr<TSInputChannelThread>>& Abandoned()
{
    static auto* threads = new std::vector<std::unique_ptr<TSInputChannelThread>>();
    return *threads;
}

// Deletes the abandoned threads that have ended; the caller holds AbandonedLock.
void SweepAbandoned()
{
    auto& threads = Abandoned();
    threads.erase(std::remove_if(threads.begin(), threads.end(),
                                 [](const std::unique_ptr<TSInputChannelThread>& thread) {
                                     return thread->WaitStopped(0);
                                 }),
                  threads.end());
}
}  // namespace

TSInputChannelThread::TSInputChannelThread(std::shared_ptr<TsChannelShared> shared,
                                           std::shared_ptr<struInputChannel> channel)
    : m_shared(std::move(shared)), m_channel(std::move(channel)), m_pChannel(m_channel.get())
{
}

TSInputChannelThread::~TSInputChannelThread() = default;

void TSInputChannelThread::run()
{
    Loop();
    // A thread left behind may hold the last references: what it touched goes with it.
    m_channel.reset();
    m_shared.reset();
    m_bEnded.store(true, std::memory_order_release);
}

bool TSInputChannelThread::WaitStopped(unsigned long iWaitMs)
{
    if (!isRunning() && !isFinished())
        return true;  // never started
    // QThread::wait orders through a lock the sanitizers may not see; the flag does.
    return wait(iWaitMs) && Ended();
}

bool TSInputChannelThread::StopAndWait()
{
    RequestStop();
    quit();
    if (WaitStopped(kStopWaitMs))
        return true;
    TS_LOG_ERROR("channel thread did not stop within %lu ms; left to end on its own", kStopWaitMs);
    return false;
}

void TSInputChannelThread::Abandon(std::unique_ptr<TSInputChannelThread> thread)
{
    std::lock_guard<std::mutex> lock(AbandonedLock());
    SweepAbandoned();
    if (thread) {
        thread->RequestStop();
        Abandoned().push_back(std::move(thread));
    }
}

bool TSInputChannelThread::WaitAbandoned(unsigned long iWaitMs)
{
    const int64_t deadline = GetTimeMs() + static_cast<int64_t>(iWaitMs);
    std::vector<std::unique_ptr<TSInputChannelThread>> waiting;
    {
        std::lock_guard<std::mutex> lock(AbandonedLock());
        waiting.swap(Abandoned());
    }
    // Waited for outside the lock; those still running go back.
    std::vector<std::unique_ptr<TSInputChannelThread>> running;
    for (auto& thread : waiting) {
        const int64_t left = std::max<int64_t>(0, deadline - GetTimeMs());
        if (!thread->WaitStopped(static_cast<unsigned long>(left)))
            running.push_back(std::move(thread));
    }
    waiting.clear();
    std::lock_guard<std::mutex> lock(AbandonedLock());
    for (auto& thread : running)
        Abandoned().push_back(std::move(thread));
    return Abandoned().empty();
}

int TSInputChannelThread::AbandonedCount()
{
    std::lock_guard<std::mutex> lock(AbandonedLock());
    SweepAbandoned();
    return static_cast<int>(Abandoned().size());
}

void TSGetVideoFrameThread::Loop()
{
    TS_LOG_WARNING("TSGetVideoFrameThread QThreadID : %lu ", ThreadId());
    TSInputSourceFilter* filter = m_pChannel->pFilter.get();
    while (!StopRequested()) {
        if (m_pChannel->videoQueue.Count() >= kQueueLimit) {
            m_pChannel->videoQueue.WaitUntilCountBelow(kQueueLimit, kQueueWaitMs);
            continue;
        }
        if (filter->IsVideoEmpty()) {
            msleep(3);
            continue;
        }
        if (auto frame = filter->PopVideoFrame())
            m_pChannel->videoQueue.Push(std::move(frame));
    }
}

void TSGetAudioFrameThread::Loop()
{
    TS_LOG_WARNING("TSGetAudioFrameThread QThreadID : %lu ", ThreadId());
    TSInputSourceFilter* filter = m_pChannel->pFilter.get();
    while (!StopRequested()) {
        if (m_pChannel->audioQueue.Count() >= kQueueLimit) {
            m_pChannel->audioQueue.WaitUntilCountBelow(kQueueLimit, kQueueWaitMs);
            continue;
        }
        if (filter->IsAudioEmpty()) {
            msleep(3);
            continue;
        }
        auto frame = filter->PopAudioFrame();
        if (!frame)
            continue;
        // Mixed into channel 0 (mixing "通道2") when its player plays it: ChannelAudioCallback.
        m_pChannel->audioQueue.Push(std::move(frame));
    }
}

void TSInputDispatchAudioThread::Loop()
{
    TS_LOG_WARNING("TSInputDispatchAudioThread QThreadID : %lu ", ThreadId());
    CTsPalyer* player = m_pChannel->pPlayer.get();
    while (!StopRequested()) {
        if (m_pChannel->bPaused.load()) {
            msleep(1);
            continue;
        }
        if (player->AudioBacklog() >= kPlayerLimit) {
            player->WaitAudioBacklogBelow(kPlayerLimit, kQueueWaitMs);
            continue;
        }
        if (m_pChannel->audioQueue.IsEmpty()) {
            m_pChannel->audioQueue.WaitUntilNotEmpty(kQueueWaitMs);
            continue;
        }
        auto head = m_pChannel->audioQueue.Front();
        if (!head)
            continue;
        player->PushFrame(head);
        TsRunChannelProbe(TsChannelProbePoint::kDispatchBeforePop, m_pChannel, head);
        // A seek may have cleared the queue meanwhile: a newer head is not ours to pop.
        m_pChannel->audioQueue.PopIfHead(head);
    }
}

TSInputDispatchVideoThread::TSInputDispatchVideoThread(std::shared_ptr<TsChannelShared> shared,
                                                       std::shared_ptr<struInputChannel> channel)
    : TSInputChannelThread(std::move(shared), std::move(channel))
{
}

void TSInputDispatchVideoThread::Loop()
{
    TS_LOG_WARNING("TSInputDispatchVideoThread QThreadID : %lu ", ThreadId());
    CTsPalyer* player = m_pChannel->pPlayer.get();
    while (!StopRequested()) {
        if (m_pChannel->bPaused.load()) {
            msleep(3);
            continue;
        }
        if (player->VideoBacklog() >= kPlayerLimit) {
            player->WaitVideoBacklogBelow(kPlayerLimit, kQueueWaitMs);
            continue;
        }
        if (m_pChannel->videoQueue.IsEmpty()) {
            m_pChannel->videoQueue.WaitUntilNotEmpty(kQueueWaitMs);
            continue;
        }
        auto head = m_pChannel->videoQueue.Front();
        if (!head) {
            msleep(3);
            continue;
        }
        const int index = m_pChannel->iIndex.load();
        if (index == 0) {
            TSEducationConfigManger* config = TSEducationConfigManger::GetInstance();
            const TSPipLayout layout = config ? config->pipLayout() : TSPipLayout{};
            if (layout.bOn)
                m_shared->ComposePip(*head, layout.x, layout.y, layout.size);
        }
        // The player takes the picture itself, rows bottom-up: nothing writes into a picture
        // once it has left the queue, and the preview turns the rows upright as it shrinks them.
        player->PushFrame(head);
        if (index == 1)
            m_shared->SetLatestPipFrame(head, m_pChannel);
        TsRunChannelProbe(TsChannelProbePoint::kDispatchBeforePop, m_pChannel, head);
        // A seek may have cleared the queue meanwhile: a newer head is not ours to pop.
        m_pChannel->videoQueue.PopIfHead(head);
    }
}
