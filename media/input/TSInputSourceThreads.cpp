#include "TSInputSourceThreads.h"

#include "FrameHolder.h"
#include "TSEducationConfigManger.h"
#include "TSInputSourceFilter.h"
#include "TSInputSourceManger.h"
#include "TsLog.h"
#include "tsplayer.h"

namespace {
unsigned long ThreadId()
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(QThread::currentThreadId()));
}
}  // namespace

TSInputChannelThread::TSInputChannelThread(TSInputSourceManger* pManager, struInputChannel* pChannel)
    : m_pManager(pManager), m_pChannel(pChannel)
{
}

void TSInputChannelThread::run()
{
    Loop();
    m_bEnded.store(true, std::memory_order_release);
}

bool TSInputChannelThread::StopAndWait()
{
    m_bStop.store(true);
    quit();
    if (wait(kStopWaitMs))
        return m_bEnded.load(std::memory_order_acquire);
    TS_LOG_ERROR("channel thread did not stop within %lu ms", kStopWaitMs);
    // The loops only sleep a few ms per pass, so this is a wedged source or player call; the
    // record it uses cannot be freed under it.
    wait();
    return false;
}

void TSGetVideoFrameThread::Loop()
{
    TS_LOG_WARNING("TSGetVideoFrameThread QThreadID : %lu ", ThreadId());
    TSInputSourceFilter* filter = m_pChannel->pFilter.get();
    while (!m_bStop.load()) {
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
    while (!m_bStop.load()) {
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
        // Sound of the other channel goes into whatever is channel 0 now; the player copies it
        // before scaling, so this channel's own block is untouched.
        const int index = m_pChannel->iIndex.load();
        if (m_pManager->MixMode() == 0 && index != 0 && index == m_pManager->MixChannelNumber() - 1) {
            if (TsInputChannelPtr main = m_pManager->FindChannel(0))
                main->pPlayer->MixAudio(frame->iSampleRate, frame->iChannels, frame->pData, frame->iLength);
        }
        m_pChannel->audioQueue.Push(std::move(frame));
    }
}

void TSInputDispatchAudioThread::Loop()
{
    TS_LOG_WARNING("TSInputDispatchAudioThread QThreadID : %lu ", ThreadId());
    CTsPalyer* player = m_pChannel->pPlayer.get();
    while (!m_bStop.load()) {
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
        player->PushFrame(m_pChannel->audioQueue.Front());
        m_pChannel->audioQueue.Pop();
    }
}

TSInputDispatchVideoThread::TSInputDispatchVideoThread(TSInputSourceManger* pManager, struInputChannel* pChannel)
    : TSInputChannelThread(pManager, pChannel), m_picturePool(std::make_shared<TsFrameBufferPool>())
{
}

void TSInputDispatchVideoThread::Loop()
{
    TS_LOG_WARNING("TSInputDispatchVideoThread QThreadID : %lu ", ThreadId());
    CTsPalyer* player = m_pChannel->pPlayer.get();
    while (!m_bStop.load()) {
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
                m_pManager->ComposePip(*head, layout.x, layout.y, layout.size);
        }
        if (auto topDown = FlippedPictureCopy(*head, m_picturePool))
            player->PushFrame(std::move(topDown));
        if (index == 1)
            m_pManager->SetLatestPipFrame(head, m_pChannel);
        m_pChannel->videoQueue.Pop();
    }
}
