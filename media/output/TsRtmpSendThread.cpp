/*
 * Publishes queued pictures and sound over RTMP from a dedicated thread. Run repeats SendStep,
 * which connects if needed, keeps one frame per track in a pending slot and passes the chosen one
 * to SendPending; that turns its timestamp into a stream time and hands it to the pusher. A failed
 * send sets the state back to -1, so the next step connects again. Both condition variables use
 * m_wakeMutex: one wakes the sender, the other tells Flush and WaitFinished that something
 * changed. The owner calls Start once, later Stop, then WaitFinished and either Join or Detach.
 */
#include "TsRtmpSendThread.h"

#include "TsLog.h"
#include "TsTime.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

// Clears the last times as well as the base: times restart near 0 on a new connection, and a
// leftover last time of, say, 90000 would hold frames at 90000 until the stream caught up.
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

// With base 5000 and a last time of 40 on the track, a frame stamped 5030 gives 30 and is raised
// to 40, while one stamped 5060 gives 60. As the last times start at 0, a stamp before the base
// cannot reach the cast as a negative value.
uint32_t TsRtmpTimeline::StreamTime(Track track, int64_t llTimestamp)
{
    int64_t t = llTimestamp - m_llBase;
    if (t < m_llLast[track])
        t = m_llLast[track];
    m_llLast[track] = t;
    return static_cast<uint32_t>(t);
}

TsRtmpSendThread::TsRtmpSendThread(const QString& strUrl) : m_strUrl(strUrl), m_llRateStartMs(GetTimeMs()) {}

TsRtmpSendThread::~TsRtmpSendThread()
{
    // The last owner is the filter after Join, or the send thread itself after Detach.
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
    m_stRtmpPusher.Close();
}

void TsRtmpSendThread::Start()
{
    // shared_from_this needs a shared_ptr that already owns this object, so Start cannot be called
    // from the constructor.
    std::shared_ptr<TsRtmpSendThread> self = shared_from_this();
    m_thread = std::thread([self] { self->Run(); });
}

void TsRtmpSendThread::NotifyFrame()
{
    {
        // The flag changes under the mutex so the notification cannot fall between the sender's
        // check of its condition and its sleep.
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_bFrameArrived = true;
    }
    m_wakeCondition.notify_one();
}

void TsRtmpSendThread::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_bRunning = false;
        m_bWakeRequested = true;
    }
    m_wakeCondition.notify_all();
    if (!IsConnected() || IsSendStalled())
        m_stRtmpPusher.Abort();
}

void TsRtmpSendThread::DropStalledSend(int64_t llNowMs)
{
    // The start time identifies the send. For one begun at 50000, a call at 59999 does nothing,
    // one at 60000 drops the connection, and later calls skip it because m_llDroppedSendMs is
    // already 50000, even if the send has not returned yet.
    const int64_t since = m_llSendStartedMs.load();
    if (since == 0 || since == m_llDroppedSendMs || llNowMs - since < kSendStallLimitMs)
        return;
    m_llDroppedSendMs = since;
    TS_LOG_WARNING("rtmp: a send to %s has not ended for %lld ms; dropping the connection",
                   m_strUrl.toLocal8Bit().constData(), static_cast<long long>(llNowMs - since));
    m_stRtmpPusher.Drop();
}

void TsRtmpSendThread::NoteArrival(bool bAudio, int64_t llTimestamp)
{
    // One intake thread writes it; the send thread only reads it.
    std::atomic<int64_t>& newest = m_llNewestArrivalMs[bAudio ? TsRtmpTimeline::kAudio : TsRtmpTimeline::kVideo];
    if (llTimestamp > newest.load())
        newest = llTimestamp;
}

// The smaller lead of the two tracks counts, so both must be ahead. If pictures arrived up to 9000
// and were taken up to 6000, and sound up to 9000 and 8500, the lead is 500; with the last send
// 1200 ms ago and frames waiting, the result is 1200. A track that never delivers has a lead of 0.
int64_t TsRtmpSendThread::UntakenForMs(int64_t llNowMs)
{
    if (!IsConnected())
        return 0;
    const bool waiting = m_llSendStartedMs.load() != 0 || !m_videoQueue.IsEmpty() || !m_audioQueue.IsEmpty();
    const int64_t sinceTaken = waiting ? llNowMs - m_llLastTakenMs.load() : 0;
    int64_t ahead = std::numeric_limits<int64_t>::max();
    for (int track : {TsRtmpTimeline::kVideo, TsRtmpTimeline::kAudio})
        ahead = std::min(ahead, m_llNewestArrivalMs[track].load() - m_llTakenThroughMs[track].load());
    return std::max<int64_t>({0, sinceTaken, ahead});
}

bool TsRtmpSendThread::IsSendStalled() const
{
    const int64_t since = m_llSendStartedMs.load();
    return since != 0 && GetTimeMs() - since >= kStalledSendMs;
}

void TsRtmpSendThread::Abort()
{
    m_stRtmpPusher.Abort();
}

bool TsRtmpSendThread::WaitFinished(int64_t llTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    return m_doneCondition.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(0, llTimeoutMs)),
                                    [this] { return m_bFinished; });
}

void TsRtmpSendThread::Join()
{
    if (m_thread.joinable())
        m_thread.join();
}

void TsRtmpSendThread::Detach()
{
    if (m_thread.joinable())
        m_thread.detach();
}

bool TsRtmpSendThread::Flush(int64_t llTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    if (!IsConnected() || m_bFinished)
        return false;
    // An earlier flush may have left m_bDrained set. m_bFlushing stays set afterwards, so from
    // here on the tracks no longer wait for each other, even after a time-out.
    m_bDrained = false;
    m_bFlushing = true;
    m_bWakeRequested = true;
    m_wakeCondition.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, llTimeoutMs));
    const auto done = [this] { return m_bDrained || m_bFinished || !IsConnected(); };
    // In slices, to notice a send that no longer moves.
    while (!done() && !IsSendStalled() && std::chrono::steady_clock::now() < deadline)
        m_doneCondition.wait_for(lock, std::chrono::milliseconds(50), done);
    return m_bDrained;
}

void TsRtmpSendThread::SetLinkListener(LinkListener listener)
{
    std::lock_guard<std::mutex> lock(m_linkMutex);
    m_linkListener = std::move(listener);
}

void TsRtmpSendThread::TellLink(bool bFlowing)
{
    if (m_bFlowing == bFlowing)
        return;
    m_bFlowing = bFlowing;
    // The lock is held during the call, which is what makes SetLinkListener wait for it. A
    // listener must therefore not call SetLinkListener itself, as std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(m_linkMutex);
    if (m_linkListener)
        m_linkListener(bFlowing, GetTimeMs());
}

void TsRtmpSendThread::SetState(int32_t iState)
{
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_iState = iState;
    }
    m_doneCondition.notify_all();
}

void TsRtmpSendThread::MarkDrained()
{
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_bDrained = true;
    }
    m_doneCondition.notify_all();
}

void TsRtmpSendThread::WaitForWork(int32_t iDelayMs, bool bWakeOnFrame)
{
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    // A frame does not cut the reconnect delay short, and its flag is kept then: the next idle
    // wait finds it set and returns at once.
    m_wakeCondition.wait_for(lock, std::chrono::milliseconds(iDelayMs), [&] {
        return m_bWakeRequested || !IsRunning() || (bWakeOnFrame && m_bFrameArrived);
    });
    m_bWakeRequested = false;
    if (bWakeOnFrame)
        m_bFrameArrived = false;
}

void TsRtmpSendThread::Run()
{
    while (IsRunning()) {
        bool wakeOnFrame = false;
        const int32_t delay = SendStep(wakeOnFrame);
        if (delay > 0 && IsRunning())
            WaitForWork(delay, wakeOnFrame);
    }
    // Here, after the last send, so a healthy connection ends with its goodbye to the server.
    m_stRtmpPusher.Close();
    m_pendingVideo.reset();
    m_pendingAudio.reset();
    {
        // Set last, after Close and the release of the held frames, so WaitFinished returning true
        // means the send thread has finished with the connection.
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_iState = -1;
        m_bFinished = true;
    }
    m_doneCondition.notify_all();
}

void TsRtmpSendThread::SkipToLive()
{
    // The intake pushes at the back meanwhile: what is taken here goes back at the front, in order.
    std::vector<FrameHolderPtr> pictures;
    std::vector<FrameHolderPtr> sounds;
    if (m_pendingVideo)
        pictures.push_back(std::move(m_pendingVideo));
    while (FrameHolderPtr frame = m_videoQueue.Pop())
        pictures.push_back(std::move(frame));
    if (m_pendingAudio)
        sounds.push_back(std::move(m_pendingAudio));
    while (FrameHolderPtr frame = m_audioQueue.Pop())
        sounds.push_back(std::move(frame));

    int64_t newest = std::numeric_limits<int64_t>::min();
    if (!pictures.empty())
        newest = pictures.back()->llTimestamp;
    if (!sounds.empty())
        newest = std::max(newest, sounds.back()->llTimestamp);
    // The first key picture within the lag, else the latest one; without any nothing is dropped.
    size_t start = pictures.size();
    for (size_t i = 0; i < pictures.size(); ++i) {
        if (!pictures[i]->bKeyFrame)
            continue;
        // Overwritten by each later key picture until one is recent enough. With keys at 0, 3000
        // and 5000 and the newest frame at 6000, the limit is 4000 and 5000 is chosen; without the
        // key at 5000 it stays at 3000.
        start = i;
        if (pictures[i]->llTimestamp >= newest - kLiveLagMs)
            break;
    }
    size_t dropPictures = 0;
    size_t dropSounds = 0;
    if (start < pictures.size() && pictures.front()->llTimestamp < newest - kLiveLagMs) {
        dropPictures = start;
        const int64_t from = pictures[start]->llTimestamp;
        while (dropSounds < sounds.size() && sounds[dropSounds]->llTimestamp < from)
            ++dropSounds;
        const int64_t oldest = std::min(pictures.front()->llTimestamp,
                                        sounds.empty() ? pictures.front()->llTimestamp : sounds.front()->llTimestamp);
        TS_LOG_INFO("rtmp: joining live: dropped %zu pictures and %zu sound frames queued while not connected "
                    "(%lld ms of media, from %lld to %lld)",
                    dropPictures, dropSounds, static_cast<long long>(from - oldest), static_cast<long long>(oldest),
                    static_cast<long long>(from));
    }
    // Backwards, since each PushFront goes before the previous one.
    for (size_t i = pictures.size(); i > dropPictures; --i)
        m_videoQueue.PushFront(std::move(pictures[i - 1]));
    for (size_t i = sounds.size(); i > dropSounds; --i)
        m_audioQueue.PushFront(std::move(sounds[i - 1]));
}

int32_t TsRtmpSendThread::SendStep(bool& bWakeOnFrame)
{
    bWakeOnFrame = false;
    if (m_iState == -1) {
        const std::string url = m_strUrl.toLocal8Bit().toStdString();
        if (m_stRtmpPusher.Connect(url) != TsRtmpPusher::kOk) {
            if (IsRunning())
                TS_LOG_WARNING("m_stRtmpPusher::%s connect failed, next attempt in %d ms", url.c_str(),
                               kReconnectDelayMs);
            m_stRtmpPusher.Close();
            return kReconnectDelayMs;
        }
        TS_LOG_INFO("publishing to %s", url.c_str());
        SkipToLive();
        m_timeline.Reset();
        m_llLastSoundMs = m_llLastPictureMs = GetTimeMs();
        // What a new connection finds queued is near live after SkipToLive: it starts level.
        m_llLastTakenMs = m_llLastSoundMs;
        for (int track : {TsRtmpTimeline::kVideo, TsRtmpTimeline::kAudio})
            m_llTakenThroughMs[track] = m_llNewestArrivalMs[track].load();
        // Only now does UntakenForMs start to measure, so the times it uses must be set before
        // this.
        SetState(0);
        if (!IsRunning())
            return 0;
    }

    // A slot is refilled only when empty, so a frame held for the other track keeps its place
    // ahead of the queue.
    if (!m_pendingVideo)
        m_pendingVideo = m_videoQueue.Pop();
    if (!m_pendingAudio)
        m_pendingAudio = m_audioQueue.Pop();
    const int64_t now = GetTimeMs();
    if (m_pendingAudio)
        m_llLastSoundMs = now;
    if (m_pendingVideo)
        m_llLastPictureMs = now;
    // While flushing nothing more comes, so a track with nothing queued is not waited for.
    const bool flushing = IsFlushing();

    // With both tracks present the order is certain. A lone picture waits: if sound was last held
    // at 10000, it can go out from 11000.
    if (m_pendingVideo && m_pendingAudio) {
        // Equal times: the picture goes first.
        SendPending(m_pendingAudio->llTimestamp < m_pendingVideo->llTimestamp);
    } else if (m_pendingVideo && (flushing || now - m_llLastSoundMs >= kTrackWaitMs)) {
        SendPending(false);
    } else if (m_pendingAudio && (flushing || now - m_llLastPictureMs >= kTrackWaitMs)) {
        SendPending(true);
    } else {
        if (flushing && !m_pendingVideo && !m_pendingAudio)
            MarkDrained();
        // The delay must stay short even without new frames, since only another step can notice
        // that kTrackWaitMs has passed.
        bWakeOnFrame = true;
        return kIdleDelayMs;
    }
    return 0;
}

void TsRtmpSendThread::SendPending(bool bAudio)
{
    FrameHolderPtr frame;
    // The swap empties the slot whatever follows, so a frame whose send fails is not tried again
    // on the next connection.
    frame.swap(bAudio ? m_pendingAudio : m_pendingVideo);
    const bool key = !bAudio && frame->bKeyFrame;
    if (!m_timeline.HasBase()) {
        if (!bAudio && !key)
            return;  // a picture before the first key picture of a connection cannot be decoded
        m_timeline.SetBase(frame->llTimestamp);
    }
    std::atomic<int64_t>& taken = m_llTakenThroughMs[bAudio ? TsRtmpTimeline::kAudio : TsRtmpTimeline::kVideo];
    // With base 8000 and no sound sent yet, sound at 7960 lies 40 before the base and is left out;
    // a late picture would be sent at its track's last time instead.
    if (bAudio && m_timeline.SoundBehind(frame->llTimestamp)) {
        // Typically the sound encoded before a connection's first key picture, which set the base.
        if (m_llSoundLeftOut++ % 100 == 0)
            TS_LOG_INFO("sound frame stamped %lld left out: behind what %s already has (%lld so far)",
                        static_cast<long long>(frame->llTimestamp), m_strUrl.toLocal8Bit().constData(),
                        static_cast<long long>(m_llSoundLeftOut));
        // Counts as taken, or UntakenForMs would report the connection as behind for sound that
        // will not be sent.
        if (frame->llTimestamp > taken.load())
            taken = frame->llTimestamp;
        return;
    }
    const uint32_t time =
        m_timeline.StreamTime(bAudio ? TsRtmpTimeline::kAudio : TsRtmpTimeline::kVideo, frame->llTimestamp);
    // At least 1, because 0 stands for no send in progress.
    m_llSendStartedMs = std::max<int64_t>(1, GetTimeMs());
    const int32_t result = bAudio ? m_stRtmpPusher.SendAudioFrame(frame->pData, frame->iLength, time)
                                  : m_stRtmpPusher.SendVideoFrame(frame->pData, frame->iLength, key, time);
    m_llSendStartedMs = 0;
    if (result == TsRtmpPusher::kOk) {
        {
            std::lock_guard<std::mutex> lock(m_byteMutex);
            m_llBytesSent += frame->iLength;
        }
        m_llLastTakenMs = GetTimeMs();
        if (frame->llTimestamp > taken.load())
            taken = frame->llTimestamp;
        TellLink(true);
    } else if (result == TsRtmpPusher::kBadInput) {
        // A malformed frame is skipped; the connection is fine.
        if (m_llSkippedFrames++ % 100 == 0)
            TS_LOG_WARNING("skipped a malformed %s frame of %d bytes (%lld so far)", bAudio ? "sound" : "picture",
                           frame->iLength, static_cast<long long>(m_llSkippedFrames));
    } else {
        if (IsRunning())
            TS_LOG_WARNING("sending to %s failed, reconnecting", m_strUrl.toLocal8Bit().constData());
        // SendStep still returns 0 after this, so the first new attempt follows at once;
        // kReconnectDelayMs applies only after a failed Connect.
        m_stRtmpPusher.Close();
        SetState(-1);
        TellLink(false);
    }
}

// Reads and clears the count in one locked step, so no bytes are counted twice. 250000 bytes over
// 2000 ms give 125000; a call in the same millisecond as the previous one gives 0.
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
