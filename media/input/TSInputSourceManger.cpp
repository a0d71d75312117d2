/*
 * Opens, closes and swaps input channels and routes their frames. OpenVideo builds a player, a
 * filter with its source and four worker threads around one shared record, lists the record and
 * starts the threads; CloseVideo unlists it first, then stops them. The player callbacks carry
 * channel 0's pictures and sound to the output sink and can feed another channel's sound into
 * channel 0. Channel numbers change in an exchange, so notices and delayed signals identify a
 * channel by its record or filter. Separate mutexes guard the channel list, the inset picture, the
 * device mixer and the sound-loss notices.
 */
#include "TSInputSourceManger.h"

#include "ITsOutputSink.h"
#include "TSEducationEventManger.h"
#include "TSInputSourceFilter.h"
#include "TSInputSourceThreads.h"
#include "TSMixingAudio.h"
#include "TsAbandonedThreads.h"
#include "TsLog.h"
#include "TsTime.h"
#include "tsplayer.h"

#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
// Process-wide hooks, null while unset. Users load the pointer once and then test and call that
// copy, so a change in between cannot make them call null.
std::atomic<TSInputSourceManger::OwnerResolver> g_ownerResolver{nullptr};
std::atomic<TsChannelProbe> g_channelProbe{nullptr};

// How soon an exchange that found an open in progress looks again.
constexpr int kExchangeRetryMs = 5;

// Marks an open in progress from before it closes the old channel until it lists the new one,
// so an exchange cannot land in between; unmarks on every way out.
class OpeningMark {
public:
    // A count rather than a flag: with overlapping opens, exchanges stay held off until the last
    // one is done.
    explicit OpeningMark(TsChannelShared& shared) : m_shared(shared)
    {
        std::lock_guard<std::mutex> lock(m_shared.channelMutex);
        ++m_shared.opening;
    }
    // An open that returned before List gives its mark back here.
    ~OpeningMark()
    {
        if (m_bListed)
            return;
        std::lock_guard<std::mutex> lock(m_shared.channelMutex);
        --m_shared.opening;
    }
    OpeningMark(const OpeningMark&) = delete;
    OpeningMark& operator=(const OpeningMark&) = delete;

    // Adds the channel and drops the mark under one lock, so an exchange sees either the open in
    // progress or the listed channel, never neither.
    void List(TsInputChannelPtr channel)
    {
        std::lock_guard<std::mutex> lock(m_shared.channelMutex);
        m_shared.channels.push_back(std::move(channel));
        --m_shared.opening;
        m_bListed = true;
    }

private:
    TsChannelShared& m_shared;
    bool m_bListed = false;
};

// Must pass before pixels are read as 32-bit values. The size is computed in 64 bits, so large
// dimensions do not overflow: 1920 x 1080 needs 8294400 bytes.
bool ValidPicture(const FrameHolder& frame)
{
    return frame.iWidth > 0 && frame.iHeight > 0 && frame.pData &&
           static_cast<int64_t>(frame.iLength) >= static_cast<int64_t>(frame.iWidth) * frame.iHeight * 4;
}

// QObjects reached from several threads are deleted on their own thread.
void DeleteOnOwnThread(QObject* object)
{
    if (!object)
        return;
    // deleteLater needs a running event loop on the object's thread. Once that thread has ended it
    // would never be served, so the object is deleted directly.
    if (object->thread() == QThread::currentThread() || !object->thread()->isRunning())
        delete object;
    else
        object->deleteLater();
}

bool IsMp3Path(const QString& path)
{
    return path.endsWith(".mp3", Qt::CaseInsensitive);
}
}  // namespace

// Defined where the thread classes are complete types, as unique_ptr needs to delete what the
// record owns.
struInputChannel::struInputChannel() = default;
struInputChannel::~struInputChannel() = default;

void TsSetChannelProbe(TsChannelProbe probe)
{
    g_channelProbe.store(probe);
}

void TsRunChannelProbe(TsChannelProbePoint point, struInputChannel* pChannel, const std::shared_ptr<FrameHolder>& frame)
{
    if (TsChannelProbe probe = g_channelProbe.load())
        probe(point, pChannel, frame);
}

// The returned shared pointer keeps the record alive for the caller even if CloseVideo unlists it
// a moment later. The number may also change after the return, so it is only a snapshot.
TsInputChannelPtr TsChannelShared::FindChannel(int iIndex)
{
    std::lock_guard<std::mutex> lock(channelMutex);
    for (const auto& channel : channels) {
        if (channel->iIndex.load() == iIndex)
            return channel;
    }
    return nullptr;
}

int TsChannelShared::Count()
{
    std::lock_guard<std::mutex> lock(channelMutex);
    return static_cast<int>(channels.size());
}

void TSInputSourceManger::SetOwnerResolver(OwnerResolver resolver)
{
    g_ownerResolver.store(resolver);
}

TSInputSourceManger::TSInputSourceManger(QObject* parent) : QObject(parent)
{
    // Without the event bus the manager still works; it just gets no mixing or exchange requests
    // from there.
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance()) {
        connect(bus, &TSEducationEventManger::signalMixAudio, this, &TSInputSourceManger::slotMixAudio);
        connect(bus, &TSEducationEventManger::SignalMixAudioVol, this, &TSInputSourceManger::slotSetMixAudioVol);
        connect(bus, &TSEducationEventManger::SignalExchangeVideo, this, &TSInputSourceManger::slotExchangeVideo);
    }
}

TSInputSourceManger::~TSInputSourceManger()
{
    // One channel per round, because CloseVideo locks channelMutex itself and removes the record
    // from the list; holding the lock or an iterator across the call would deadlock or dangle.
    for (;;) {
        TsInputChannelPtr first;
        {
            std::lock_guard<std::mutex> lock(m_shared->channelMutex);
            if (m_shared->channels.empty())
                break;
            first = m_shared->channels.front();
        }
        CloseVideo(first->iIndex.load());
    }
    // CloseVideo stops mixing only for channel 0, so a mix set up without that channel is ended
    // here.
    StopMixing();
    // Threads a close had to leave behind (a device open or a source call that outlasted its
    // stop budget) end before the manager is gone, so none runs on into the client's exit.
    const int64_t deadline = GetTimeMs() + static_cast<int64_t>(kLeftBehindWaitMs);
    const bool channelThreadsEnded = TSInputChannelThread::WaitAbandoned(kLeftBehindWaitMs);
    // Both waits share one budget: what the first used is taken off the second, down to 0.
    const bool othersEnded =
        TsAbandonedThreads::WaitAll(static_cast<unsigned long>(std::max<int64_t>(0, deadline - GetTimeMs())));
    if (!channelThreadsEnded || !othersEnded)
        TS_LOG_ERROR("input manager closed with %d channel thread(s) and %d playout or source thread(s) still running "
                     "after %lu ms",
                     TSInputChannelThread::AbandonedCount(), TsAbandonedThreads::Count(), kLeftBehindWaitMs);
}

TsInputChannelPtr TSInputSourceManger::FindChannel(int iIndex)
{
    return m_shared->FindChannel(iIndex);
}

int TSInputSourceManger::ChannelCount()
{
    return m_shared->Count();
}

// Call before the filter's Open, and from the thread that is to handle its failures, pace changes
// and stalls.
void TSInputSourceManger::ConnectOwner(const struOpenVideo& stParam, TSInputSourceFilter* pFilter)
{
    connect(pFilter, &TSInputSourceFilter::signalFileSeekEnd, this, &TSInputSourceManger::slotFileSeekEnd);
    // Queued to the filter's thread, the one that opened it: handled only once OpenVideo has
    // returned, and not at all once the filter is gone. The filter is only compared there.
    connect(pFilter, &TSInputSourceFilter::signalOpenFailed, pFilter,
            [this, pFilter](QString strReason) { SourceOpenFailed(pFilter, strReason); }, Qt::QueuedConnection);
    connect(pFilter, &TSInputSourceFilter::signalPaceChanged, pFilter,
            [this, pFilter](bool bBehind) { SourcePaceChanged(pFilter, bBehind); }, Qt::QueuedConnection);

    connect(pFilter, &TSInputSourceFilter::signalStreamStalled, pFilter,
            [this, pFilter](bool bStalled) { SourceStreamStalled(pFilter, bStalled); }, Qt::QueuedConnection);
    OwnerResolver resolver = g_ownerResolver.load();
    // Without a resolver or an owner the channel runs all the same, only with no strip attached.
    QObject* strip = (resolver && stParam.pOwner) ? resolver(stParam.pOwner) : nullptr;
    if (!strip)
        return;
    // A strip opens again and again; one connection each is enough.
    const auto unique = static_cast<Qt::ConnectionType>(Qt::AutoConnection | Qt::UniqueConnection);
    // Connected by signature text, since only a QObject is known here. A misspelt signature
    // therefore fails at run time, not when compiling. UniqueConnection also relies on this form:
    // it does not work with lambdas.
    connect(strip, SIGNAL(SignalMonitorAudio(int, bool)), this, SLOT(slotMonitorAudio(int, bool)), unique);
    connect(strip, SIGNAL(SignalVideoLoop(int, bool)), this, SLOT(slotPlayerLoop(int, bool)), unique);
    connect(strip, SIGNAL(SignalPlay(int, bool)), this, SLOT(slotPlayerPlay(int, bool)), unique);
    connect(strip, SIGNAL(SignalFileSeek(int, int)), this, SLOT(slotPlayerFileSeek(int, int)), unique);
    connect(strip, SIGNAL(SignalVolChanged(int, int)), this, SLOT(slotVolChanged(int, int)), unique);
    // From here on the manager is the sender, so each connected strip hears about every channel;
    // where there is an index argument, it tells which one is meant.
    connect(this, SIGNAL(SignalPlayerTime(qlonglong, qlonglong, int)), strip,
            SLOT(slotPlayerTime(qlonglong, qlonglong, int)), unique);
    connect(this, SIGNAL(SignalCloseAreaRect(int)), strip, SLOT(slotCloseAreaRect(int)), unique);
    connect(this, SIGNAL(SignalShowAreaRect(int)), strip, SLOT(slotShowAreaRect(int)), unique);
    connect(this, SIGNAL(signalCloseVideoSucess(int)), strip, SLOT(slotCloseVideoSucess(int)), unique);
    connect(this, SIGNAL(signalCloseMixaudio()), strip, SLOT(slotCloseMixAudio()), unique);
    connect(this, SIGNAL(signalOpenVideoFailed(int, QString, QString)), strip,
            SLOT(slotOpenVideoFailed(int, QString, QString)), unique);
}

// Searches by filter, not by number: since the signal was sent, an exchange may have renumbered
// the channel or another open may have taken its place.
void TSInputSourceManger::SourceOpenFailed(const TSInputSourceFilter* pFilter, const QString& strReason)
{
    TsInputChannelPtr channel;
    {
        std::lock_guard<std::mutex> lock(m_shared->channelMutex);
        for (const TsInputChannelPtr& candidate : m_shared->channels)
            if (candidate->pFilter.get() == pFilter)
                channel = candidate;
    }
    // Closed or opened anew meanwhile: that source is no longer the channel's.
    if (!channel)
        return;
    const int index = channel->iIndex.load();
    const QString path = channel->stOpenVideo.strPath;
    TS_LOG_ERROR("channel %d: %s could not be opened (%s); the channel is closed", index, path.toUtf8().constData(),
                 strReason.toUtf8().constData());
    // Closed before the failure is told, so receivers find the channel already unlisted.
    CloseVideo(index);
    emit signalOpenVideoFailed(index, QFileInfo(path).fileName(), strReason);
}

// The text says that the picture is too complex for this machine and frames are being skipped, or
// that playback is smooth again. Users count channels from 1, so index 0 is shown as 1.
QString TSInputSourceManger::PaceNotice(int iIndex, bool bBehind)
{
    return bBehind ? QStringLiteral("通道%1的画面过于复杂，本机来不及处理，正在跳帧播放").arg(iIndex + 1)
                   : QStringLiteral("通道%1的画面已恢复流畅").arg(iIndex + 1);
}

void TSInputSourceManger::SourcePaceChanged(const TSInputSourceFilter* pFilter, bool bBehind)
{
    // Stays -1 when no listed channel has this filter.
    int index = -1;
    {
        std::lock_guard<std::mutex> lock(m_shared->channelMutex);
        for (const TsInputChannelPtr& candidate : m_shared->channels)
            if (candidate->pFilter.get() == pFilter)
                index = candidate->iIndex.load();
    }
    // Closed meanwhile: nothing left to tell about.
    if (index < 0)
        return;
    emit signalChannelPaceChanged(index, bBehind);
}

// Says that the channel's sound was interrupted because the machine is too busy.
QString TSInputSourceManger::SoundLostNotice(int iIndex)
{
    return QStringLiteral("通道%1的声音有中断：本机过于繁忙，部分声音没能播出").arg(iIndex + 1);
}

// Says that the network stream has no picture and the connection is being retried.
QString TSInputSourceManger::StreamStalledNotice(int iIndex)
{
    return QStringLiteral("通道%1的网络流没有画面，正在重试连接").arg(iIndex + 1);
}

// m_stallsTold maps each filter whose stall was announced to the number used, so a repeated stall
// is told once. It has no lock: this handler and CloseVideo must run on the same thread.
void TSInputSourceManger::SourceStreamStalled(const TSInputSourceFilter* pFilter, bool bStalled)
{
    // Passed on without a channel lookup; EndStallNotice ignores a filter whose stall was never
    // told.
    if (!bStalled) {
        EndStallNotice(pFilter);
        return;
    }
    int index = -1;
    {
        std::lock_guard<std::mutex> lock(m_shared->channelMutex);
        for (const TsInputChannelPtr& candidate : m_shared->channels)
            if (candidate->pFilter.get() == pFilter)
                index = candidate->iIndex.load();
    }
    // Closed or replaced meanwhile: nothing left to tell about.
    if (index < 0 || m_stallsTold.count(pFilter))
        return;
    m_stallsTold[pFilter] = index;
    emit signalChannelStreamStalled(index, true);
}

void TSInputSourceManger::SetBroadcastStopping(bool bStopping)
{
    // The time is stored before the flag is cleared. SoundLossHeld reads them in the opposite
    // order, so it sees the flag or the fresh time and no loss slips through between the two.
    if (!bStopping)
        m_llStopEndedMs.store(GetTimeMs());
    m_bBroadcastStopping.store(bStopping);
}

bool TSInputSourceManger::SoundLossHeld() const
{
    return m_bBroadcastStopping.load() || GetTimeMs() - m_llStopEndedMs.load() < kStopSettleMs;
}

// Announces a loss once per record and remembers the number it was announced under. The signals go
// out with m_lossMutex held, so a directly connected receiver must not call back into the loss
// functions.
void TSInputSourceManger::ChannelSoundLossChanged(struInputChannel* pChannel, bool bLosing)
{
    std::lock_guard<std::mutex> lock(m_lossMutex);
    if (!bLosing) {
        EndToldLoss(pChannel);
        return;
    }
    if (m_soundLossTold.count(pChannel))
        return;
    const int index = pChannel->iIndex.load();
    if (SoundLossHeld()) {
        TS_LOG_INFO("channel %d: sound lost while the broadcast was being stopped; not told", index);
        // The marker stands in place of a number. While this loss lasts, repeats are ignored even
        // after the hold is over, and its end is silent too.
        m_soundLossTold[pChannel] = kLossHeld;
        return;
    }
    m_soundLossTold[pChannel] = index;
    emit signalChannelSoundLost(index, true);
}

void TSInputSourceManger::EndSoundLossNotice(const struInputChannel* pChannel)
{
    std::lock_guard<std::mutex> lock(m_lossMutex);
    EndToldLoss(pChannel);
}

// Call with m_lossMutex held. The end is sent under the number the loss was announced with, so the
// receiver takes away the notice it is really showing.
void TSInputSourceManger::EndToldLoss(const struInputChannel* pChannel)
{
    const auto told = m_soundLossTold.find(pChannel);
    if (told == m_soundLossTold.end())
        return;
    const int index = told->second;
    m_soundLossTold.erase(told);
    if (index != kLossHeld)
        emit signalChannelSoundLost(index, false);
}

// Runs after an exchange has stored the new numbers. The map's keys are raw record pointers that
// are read here, so CloseVideo must end a channel's notice before it lets the record go.
void TSInputSourceManger::RenumberSoundLossNotices()
{
    std::lock_guard<std::mutex> lock(m_lossMutex);
    std::vector<std::pair<int, int>> moved;  // from, to
    for (auto& [channel, index] : m_soundLossTold) {
        const int now = channel->iIndex.load();
        // A held loss was never shown, so there is nothing to move.
        if (index == kLossHeld || index == now)
            continue;
        moved.emplace_back(index, now);
        index = now;
    }
    // All taken away before any is told again: two channels told have swapped numbers.
    for (const auto& move : moved)
        emit signalChannelSoundLost(move.first, false);
    for (const auto& move : moved)
        emit signalChannelSoundLost(move.second, true);
}

void TSInputSourceManger::EndStallNotice(const TSInputSourceFilter* pFilter)
{
    auto told = m_stallsTold.find(pFilter);
    if (told == m_stallsTold.end())
        return;
    const int index = told->second;
    // Forgotten before the signal, so a receiver that comes back here finds nothing more to end.
    m_stallsTold.erase(told);
    emit signalChannelStreamStalled(index, false);
}

// Returns -1 when no source could be made, otherwise what the player's Start returns. The channel
// that had this number is closed in both cases.
int TSInputSourceManger::OpenVideo(const struOpenVideo& stParam)
{
    // An exchange landing between this close and the listing below would renumber the other
    // channel to this index, and the channel would then be listed twice.
    OpeningMark opening(*m_shared);
    CloseVideo(stParam.iIndex);

    // The .mp3 ending counts for files only: a stream (type 3) whose address ends that way still
    // gets 2.
    const int syncMode = (stParam.iType == 1 && IsMp3Path(stParam.strPath)) ? 0 : 2;
    auto player = std::make_shared<CTsPalyer>(syncMode);

    // The last reference may be dropped by a worker thread that outlived its close, and a QObject
    // must not be deleted there while its own thread runs; hence the custom deleter.
    std::shared_ptr<TSInputSourceFilter> filter(new TSInputSourceFilter(stParam.iIndex), &DeleteOnOwnThread);
    // Connected before the source's thread starts: a source that fails at once (a missing
    // file) reports it before Open has even returned.
    ConnectOwner(stParam, filter.get());
    filter->SetPlaybackClock(player->Clock());
    // On this early return the opening mark, the player and the filter are released by their
    // destructors.
    if (filter->Open(stParam) != 0) {
        TS_LOG_ERROR("channel %d not opened: no source for type %d", stParam.iIndex, stParam.iType);
        return -1;
    }
    if (stParam.iType == 7)
        emit SignalShowAreaRect(stParam.iIndex);

    auto channel = std::make_shared<struInputChannel>();
    channel->iIndex.store(stParam.iIndex);
    channel->pManager = this;
    // The record outlives the player's callbacks: the close stops the player before it lets
    // the record go.
    player->SetCallbacks(&ChannelVideoCallback, &ChannelAudioCallback, stParam.iIndex, channel.get());
    player->SetSoundLossCallback(&ChannelSoundLossCallback);
    channel->pFilter = filter;
    channel->pPlayer = player;
    channel->stOpenVideo = stParam;
    // Each thread is given the record that owns it. CloseVideo breaks this circle by moving the
    // threads out of the record.
    channel->pVideoGrab = std::make_unique<TSGetVideoFrameThread>(m_shared, channel);
    channel->pAudioGrab = std::make_unique<TSGetAudioFrameThread>(m_shared, channel);
    channel->pAudioDispatch = std::make_unique<TSInputDispatchAudioThread>(m_shared, channel);
    channel->pVideoDispatch = std::make_unique<TSInputDispatchVideoThread>(m_shared, channel);
    TsRunChannelProbe(TsChannelProbePoint::kOpenBeforeListing, channel.get(), nullptr);
    // Listed before the threads start, so a lookup by number from one of them already finds the
    // channel.
    opening.List(channel);
    channel->pVideoGrab->start(QThread::InheritPriority);
    channel->pAudioGrab->start(QThread::InheritPriority);
    channel->pAudioDispatch->start(QThread::InheritPriority);
    channel->pVideoDispatch->start(QThread::InheritPriority);

    // The window is attached before playout begins. The channel is already listed here, so it
    // stays listed whatever Start returns.
    player->AttachWindow(stParam.pWidget);
    return player->Start();
}

// Does nothing for a number without a channel. Unlisting comes first, so lookups by number no
// longer reach the channel while it is being taken down; the local pointer keeps the record alive
// until the end.
void TSInputSourceManger::CloseVideo(int iIndex)
{
    TsInputChannelPtr channel;
    {
        std::lock_guard<std::mutex> lock(m_shared->channelMutex);
        for (auto it = m_shared->channels.begin(); it != m_shared->channels.end(); ++it) {
            if ((*it)->iIndex.load() == iIndex) {
                channel = *it;
                m_shared->channels.erase(it);
                break;
            }
        }
    }
    if (!channel)
        return;
    // StopMixing looks channel 0 up by number and no longer finds this one, because it is already
    // unlisted. Its player is therefore told directly.
    if (iIndex == 0) {
        StopMixing();
        channel->pPlayer->SetMixing(false);
        emit signalCloseMixaudio();
    }
    // No lock is held here: the threads may still look channels up while they finish. All
    // four are asked first and share one time budget, so a close returns within it; a thread
    // still running then holds the record and the shared state itself and is left to end.
    std::unique_ptr<TSInputChannelThread> threads[] = {std::move(channel->pVideoGrab), std::move(channel->pAudioGrab),
                                                       std::move(channel->pVideoDispatch),
                                                       std::move(channel->pAudioDispatch)};
    for (auto& thread : threads) {
        if (thread)
            thread->RequestStop();
    }
    const int64_t deadline = GetTimeMs() + static_cast<int64_t>(TSInputChannelThread::kStopWaitMs);
    for (auto& thread : threads) {
        if (!thread)
            continue;
        // Clamped at 0, because a negative rest would turn into a huge unsigned wait.
        const int64_t left = std::max<int64_t>(0, deadline - GetTimeMs());
        if (thread->WaitStopped(static_cast<unsigned long>(left))) {
            thread.reset();
            continue;
        }
        TS_LOG_ERROR("a thread of channel %d did not stop within %lu ms; left to end on its own", iIndex,
                     TSInputChannelThread::kStopWaitMs);
        // Ownership passes to the set of abandoned threads, which the manager's destructor waits
        // for.
        TSInputChannelThread::Abandon(std::move(thread));
    }

    if (channel->pFilter->GetType() == 7)
        emit SignalCloseAreaRect(iIndex);
    channel->pFilter->Close();
    // Comes after the source has stopped. A stall signal still queued then finds no listed channel
    // and is ignored.
    EndStallNotice(channel->pFilter.get());
    channel->pPlayer->Stop();
    // Only after the player has stopped, since until then its callback could announce a new loss.
    // Left in the map, the entry would point to a record that no longer exists.
    EndSoundLossNotice(channel.get());
    // The channel's threads have been stopped or abandoned and the source is closed, so the
    // waiting frames have no further use.
    channel->audioQueue.Clear();
    channel->videoQueue.Clear();
    // The inset picture comes from channel 1; without this its last picture would go on being
    // composed after the close.
    if (iIndex == 1) {
        std::lock_guard<std::mutex> lock(m_shared->pipMutex);
        m_shared->latestPip.reset();
    }
    emit signalCloseVideoSucess(channel->iIndex.load());
}

void TSInputSourceManger::StopMixing()
{
    std::unique_ptr<TSMixingAudio> mixer;
    {
        std::lock_guard<std::mutex> lock(m_mixerMutex);
        // Taken out under the lock but destroyed outside it, because joining the capture may take
        // a while.
        mixer = std::move(m_pMixer);
    }
    mixer.reset();  // stops and joins its capture before the player stops mixing
    // mixMode is -1 for no mixing, 0 for the other channel's sound and 1 for a capture device.
    m_shared->mixMode.store(-1);
    if (TsInputChannelPtr main = FindChannel(0))
        main->pPlayer->SetMixing(false);
}

std::shared_ptr<FrameHolder> TSInputSourceManger::LatestPipFrame()
{
    return m_shared->LatestPipFrame();
}

void TSInputSourceManger::SetLatestPipFrame(std::shared_ptr<FrameHolder> frame, const struInputChannel* pFrom)
{
    m_shared->SetLatestPipFrame(std::move(frame), pFrom);
}

bool TSInputSourceManger::ComposePip(FrameHolder& frame, float x, float y, float size)
{
    return m_shared->ComposePip(frame, x, y, size);
}

std::shared_ptr<FrameHolder> TsChannelShared::LatestPipFrame()
{
    std::lock_guard<std::mutex> lock(pipMutex);
    return latestPip;
}

void TsChannelShared::SetLatestPipFrame(std::shared_ptr<FrameHolder> frame, const struInputChannel* pFrom)
{
    std::lock_guard<std::mutex> lock(pipMutex);
    // The number is checked under pipMutex as the frame is stored. An exchange renumbers first and
    // clears latestPip afterwards, so a late frame from the former channel 1 is either refused
    // here or cleared there. A null pFrom stores without the check.
    if (!pFrom || pFrom->iIndex.load() == 1)
        latestPip = std::move(frame);
}

// Draws the stored inset into the frame in place; x and y give its corner and size its width, all
// as fractions of the frame. Returns false and leaves the frame untouched when an argument is out
// of range, no valid inset is stored or the scaled inset does not fit.
bool TsChannelShared::ComposePip(FrameHolder& frame, float x, float y, float size)
{
    // The tests are negated so that NaN is refused too: every comparison with NaN is false.
    if (!(size > 0.0f) || !(x >= 0.0f && x <= 1.0f) || !(y >= 0.0f && y <= 1.0f) || !ValidPicture(frame))
        return false;
    // The stored picture is never changed after it is stored, so sharing it is enough.
    std::shared_ptr<FrameHolder> inset;
    {
        std::lock_guard<std::mutex> lock(pipMutex);
        inset = latestPip;
    }
    if (!inset || !ValidPicture(*inset))
        return false;
    const int W = frame.iWidth;
    const int H = frame.iHeight;
    // The height follows the inset's own proportions. A 640 x 480 inset at size 0.25 in a 1920 x
    // 1080 picture becomes c = 480 and d = 0.75 * 480 = 360.
    const int c = static_cast<int>(static_cast<float>(W) * size);
    const int d = static_cast<int>(static_cast<float>(inset->iHeight) / static_cast<float>(inset->iWidth) *
                                   static_cast<float>(c));
    // A tall inset can fail on height alone: 480 x 640 at size 1 in 1920 x 1080 gives c = 1920 but
    // d = 2560.
    if (c <= 0 || d <= 0 || c > W || d > H)
        return false;
    // An inset that would stick out is pushed back to the edge. With W = 1920, c = 480 and x =
    // 0.9, 1728 + 480 exceeds 1920, so x0 becomes 1440.
    int x0 = static_cast<int>(static_cast<float>(W) * x);
    if (static_cast<float>(W) * x + c > W)
        x0 = W - c;
    // Rows are stored bottom-up, so y = 0 is the lower edge of the picture.
    int y0 = static_cast<int>(static_cast<float>(H) * y);
    if (static_cast<float>(H) * y + d > H)
        y0 = H - d;
    // Nearest-pixel scaling straight into the picture; both are bottom-up, so rows map 1:1.
    const auto* src = reinterpret_cast<const uint32_t*>(inset->pData);
    auto* dst = reinterpret_cast<uint32_t*>(frame.pData);
    const int w = inset->iWidth;
    const int h = inset->iHeight;
    for (int row = 0; row < d; ++row) {
        // Divides before multiplying by w, so the result is the start of a whole source row. For h
        // = 480 and d = 360, row 359 reads source row 478; since row stays below d, the index
        // stays below h. Columns work the same way.
        const uint32_t* srcRow = src + static_cast<int64_t>(row) * h / d * w;
        uint32_t* dstRow = dst + static_cast<int64_t>(y0 + row) * W + x0;
        for (int col = 0; col < c; ++col)
            dstRow[col] = srcRow[static_cast<int64_t>(col) * w / c];
    }
    return true;
}

// The text chooses the kind of mix: a name containing the word for channel means another channel's
// sound, anything else is taken as a capture device name. Either way, the mix before it is
// stopped.
void TSInputSourceManger::slotMixAudio(bool bMix, QString strDevice)
{
    if (!bMix) {
        StopMixing();
        return;
    }
    // A choice that cannot be mixed still replaces the one before: nothing stays mixed in.
    if (!strDevice.contains(QString::fromUtf8("通道"))) {
        MixCaptureDevice(strDevice);
        return;
    }
    // Only the last character is read, so the channel number is a single digit; a character that
    // is no digit gives 0 and is refused below.
    const int number = strDevice.isEmpty() ? -1 : strDevice.right(1).toInt();
    // Channel 0 takes the other channel's sound only: "通道2" (channel 1).
    if (number != 2) {
        StopMixing();
        TS_LOG_WARNING("mixing \"%s\" refused: only the other channel can be mixed into channel 0",
                       strDevice.toUtf8().constData());
        return;
    }
    StopMixing();  // a device mixed before goes; the other channel's sound takes its place
    // Counted from 1: ChannelAudioCallback subtracts 1, so 2 selects index 1. Stored before
    // mixMode, because the callback tests the mode first and must then find the right number.
    m_shared->mixChannel.store(number);
    m_shared->mixMode.store(0);
    if (TsInputChannelPtr main = FindChannel(0))
        main->pPlayer->SetMixing(true);
}

// Creates and starts the mixer without a lock, then keeps it only if nothing changed meanwhile.
// mixMode and the record held in main are what the later check compares against.
void TSInputSourceManger::MixCaptureDevice(const QString& strDevice)
{
    StopMixing();
    m_shared->mixMode.store(1);
    const TsInputChannelPtr main = FindChannel(0);
    if (!main)
        return;
    auto mixer = std::make_unique<TSMixingAudio>(strDevice);
    // The mixer's user pointer is the manager, not a channel record as with the player callbacks.
    mixer->SetCallback(&MixerAudioCallback, this);
    if (!mixer->Start())
        TS_LOG_WARNING("mixing \"%s\": the capture did not start; channel 0 keeps its own sound only",
                       strDevice.toUtf8().constData());
    else
        TS_LOG_WARNING("mixing \"%s\" into channel 0", strDevice.toUtf8().constData());
    {
        // Kept only while the channel it was made for is still channel 0: a close in between
        // found no mixer to stop, and a channel opened since starts unmixed.
        std::lock_guard<std::mutex> lock(m_mixerMutex);
        if (FindChannel(0) == main && m_shared->mixMode.load() == 1 && !m_pMixer)
            m_pMixer = std::move(mixer);
    }
    // Still set only when it was not kept above. It is destroyed here, outside m_mixerMutex, and
    // main's player is not switched to mixing.
    if (mixer) {
        mixer.reset();
        return;
    }
    main->pPlayer->SetMixing(true);
}

void TSInputSourceManger::slotSetMixAudioVol(int nVol)
{
    // Percent to factor: 50 becomes 0.5. The volume belongs to channel 0's player, the one that
    // mixes.
    if (TsInputChannelPtr main = FindChannel(0))
        main->pPlayer->SetMixVolume(static_cast<float>(nVol) / 100.0f);
}

void TSInputSourceManger::slotVolChanged(int iIndex, int iValue)
{
    // 80 becomes 0.8; the value is passed on without being limited here.
    if (TsInputChannelPtr channel = FindChannel(iIndex))
        channel->pPlayer->SetVolume(static_cast<float>(iValue) / 100.0f);
}

void TSInputSourceManger::slotMonitorAudio(int iIndex, bool bMonitor)
{
    if (TsInputChannelPtr channel = FindChannel(iIndex))
        channel->pPlayer->SetMonitor(bMonitor);
}

void TSInputSourceManger::slotPlayerLoop(int iIndex, bool)
{
    // The file source loops by itself.
    FindChannel(iIndex);
}

// As the calls below use it, bPlay true pauses and false resumes. Only file channels (type 1)
// react.
void TSInputSourceManger::slotPlayerPlay(int iIndex, bool bPlay)
{
    TsInputChannelPtr channel = FindChannel(iIndex);
    if (!channel || channel->pFilter->GetType() != 1)
        return;
    // While a seek is pending the latest choice decides whether slotFileSeekEnd resumes playing.
    if (channel->bSeekPending.load())
        channel->bResumeAfterSeek.store(!bPlay);
    channel->pPlayer->SetPaused(bPlay);
    channel->bPaused.store(bPlay);
}

// Pauses the player, sends the source to the new position and drops what was read before;
// slotFileSeekEnd resumes. In a run of seeks only the first notes whether to resume, because later
// ones would find bPaused set by this slot and take it for the user's pause.
void TSInputSourceManger::slotPlayerFileSeek(int iIndex, int iValue)
{
    TsInputChannelPtr channel = FindChannel(iIndex);
    if (!channel || channel->pFilter->GetType() != 1)
        return;
    // A channel the user paused stays paused once the seek is done.
    if (!channel->bSeekPending.load())
        channel->bResumeAfterSeek.store(!channel->bPaused.load());
    channel->bSeekPending.store(true);
    channel->pPlayer->SetPaused(true);
    channel->bPaused.store(true);
    // The order follows the frames' path: source, queues, player. Emptying the player first would
    // let the queues refill it with frames from the old position.
    channel->pFilter->Seek(iValue);
    channel->audioQueue.Clear();
    channel->videoQueue.Clear();
    channel->pPlayer->Flush();
}

void TSInputSourceManger::slotFileSeekEnd(int iIndex)
{
    TsInputChannelPtr channel = FindChannel(iIndex);
    // exchange reads and clears the mark in one step, so a second end notice, or one that no seek
    // here asked for, changes nothing.
    if (!channel || !channel->bSeekPending.exchange(false))
        return;
    if (!channel->bResumeAfterSeek.load())
        return;
    channel->pPlayer->SetPaused(false);
    channel->bPaused.store(false);
}

// Swaps channels 0 and 1 by renumbering them, while sources, players and threads go on running.
// Called during an open, it puts itself off and tries again.
void TSInputSourceManger::slotExchangeVideo()
{
    std::shared_ptr<CTsPalyer> oldMain;
    std::shared_ptr<CTsPalyer> newMain;
    {
        std::lock_guard<std::mutex> lock(m_shared->channelMutex);
        if (m_shared->opening > 0) {
            // Runs once the open has listed its channel; an event loop is needed for that.
            if (QThread::currentThread() == thread() && thread()->eventDispatcher())
                QTimer::singleShot(kExchangeRetryMs, this, &TSInputSourceManger::slotExchangeVideo);
            else
                QMetaObject::invokeMethod(this, "slotExchangeVideo", Qt::QueuedConnection);
            return;
        }
        for (const auto& channel : m_shared->channels) {
            // 1 becomes 0 and any other number becomes 1, so newMain is the former channel 1 and
            // oldMain the former channel 0. Either stays null when that channel is not open.
            const int index = channel->iIndex.load() == 1 ? 0 : 1;
            if (index == 0)
                newMain = channel->pPlayer;
            else
                oldMain = channel->pPlayer;
            // Record, player and filter are renumbered under channelMutex, so FindChannel never
            // runs in the middle of an exchange.
            channel->iIndex.store(index);
            channel->pPlayer->SetIndex(index);
            channel->pFilter->SetIndex(index);
        }
    }
    {
        // The stored inset came from the channel that is now the main picture. It is cleared after
        // the renumbering, so that channel cannot store another one.
        std::lock_guard<std::mutex> lock(m_shared->pipMutex);
        m_shared->latestPip.reset();
    }
    // Called without channelMutex, so receivers of its signals can look channels up.
    RenumberSoundLossNotices();
    // Mixing belongs to whichever player is channel 0.
    if (m_shared->mixMode.load() >= 0) {
        // The mix volume moves along with the role of channel 0; without a former channel 0 it
        // starts at 1.0.
        const float mixVolume = oldMain ? oldMain->MixVolume() : 1.0f;
        if (oldMain)
            oldMain->SetMixing(false);
        if (newMain) {
            newMain->SetMixing(true);
            newMain->SetMixVolume(mixVolume);
        }
    }
}

namespace {
TSInputSourceManger* ManagerOf(void* pUser)
{
    // pUser is the record that OpenVideo passed to the player, which must be stopped before the
    // record is freed.
    return pUser ? static_cast<struInputChannel*>(pUser)->pManager : nullptr;
}
}  // namespace

// Sends channel 0's shown pictures to a running output and reports the play position. A duration
// of 0 or less reports no position.
void ChannelVideoCallback(std::shared_ptr<FrameHolder> frame, int64_t llPosition, int64_t llDuration,
                          int32_t iIndex, void* pUser)
{
    if (!frame)
        return;
    if (iIndex == 0) {
        ITsOutputSink* sink = TsGetOutputSink();
        if (sink && sink->IsRunning()) {
            // The shown picture is bottom-up already and never changed again: the output gets
            // a record of its own (it restamps it) over the same pixels.
            if (ValidPicture(*frame)) {
                // Only the description is cloned; ShareData lets both records refer to the same
                // pixels, so no picture is copied.
                auto picture = CloneFrameHolderInfo(frame);
                picture->ShareData(frame);
                sink->PushFrame(std::move(picture));
            }
        }
    }
    if (TSInputSourceManger* manager = ManagerOf(pUser); manager && llDuration > 0)
        emit manager->SignalPlayerTime(llPosition, llDuration, iIndex);
}

// Feeds a played block into channel 0's mix when this is the chosen channel, and sends channel 0's
// own sound to a running output. Both can happen only with data present, but the position is
// reported even for an empty block.
void ChannelAudioCallback(std::shared_ptr<FrameHolder> frame, int64_t llPosition, int64_t llDuration,
                          int32_t iIndex, void* pUser)
{
    if (!frame)
        return;
    TSInputSourceManger* manager = ManagerOf(pUser);
    // The other channel's sound goes into whatever is channel 0 now as it plays: at real time,
    // as a device's does, and with that channel's pictures, not as far ahead as its source reads.
    if (manager && iIndex != 0 && manager->MixMode() == 0 && iIndex == manager->MixChannelNumber() - 1 &&
        frame->pData && frame->iLength > 0) {
        if (TsInputChannelPtr main = manager->FindChannel(0))
            main->pPlayer->MixAudio(frame->iSampleRate, frame->iChannels, frame->pData, frame->iLength);
    }
    if (iIndex == 0 && frame->pData && frame->iLength > 0) {
        ITsOutputSink* sink = TsGetOutputSink();
        if (sink && sink->IsRunning()) {
            auto block = CreateFrameHolder();
            block->iType = FrameHolder::kAudio;
            // The block is labelled 48 kHz, 16-bit stereo without converting anything, so the
            // player must deliver exactly that. At 192000 bytes a second, 1920 bytes last 10 ms.
            block->iChannels = 2;
            block->iSampleRate = 48000;
            block->iBitsPerSample = 16;
            // Unlike the pictures, the sound is copied, so the output's block does not depend on
            // the player's buffer.
            auto* bytes = new uint8_t[frame->iLength];
            std::memcpy(bytes, frame->pData, frame->iLength);
            block->ResetData(bytes, frame->iLength);
            // Keeps the block tied to the moment the player gave it.
            block->llDueMs = frame->llDueMs;
            sink->PushFrame(std::move(block));
        }
    }
    if (manager && llDuration > 0)
        emit manager->SignalPlayerTime(llPosition, llDuration, iIndex);
}

void ChannelSoundLossCallback(int32_t, bool bLosing, void* pUser)
{
    // The index is the one the player told the loss under; the record says which channel it is.
    if (TSInputSourceManger* manager = ManagerOf(pUser))
        manager->ChannelSoundLossChanged(static_cast<struInputChannel*>(pUser), bLosing);
}

void MixerAudioCallback(int iSampleRate, int iChannels, const uint8_t* pBytes, int iLength, void* pUser)
{
    auto* manager = static_cast<TSInputSourceManger*>(pUser);
    if (!manager)
        return;
    // Looked up for each block, so after an exchange a device's sound goes to the new channel 0.
    // Without a channel 0 the block is dropped.
    if (TsInputChannelPtr main = manager->FindChannel(0))
        main->pPlayer->MixAudio(iSampleRate, iChannels, pBytes, iLength);
}

// Writes an uncompressed BMP and returns 1, or 0 on bad arguments or a failed open or write. Rows
// are written as they come, and BMP wants each to be a multiple of 4 bytes long, which 32-bit
// pixels always meet. A negative height marks the rows as top-down.
int WriteBmpFile(const char* pPath, const uint8_t* pBytes, int iWidth, int iHeight, int iBitsPerPixel)
{
    if (!pPath || !pBytes || iWidth <= 0 || iHeight == 0 || iBitsPerPixel <= 0)
        return 0;
    // Closes the file on every way out; after a failed write a partial file stays on disk.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pPath, "wb"), &std::fclose);
    if (!file)
        return 0;
    // The sign of the height is dropped for the size only: 1920 x 1080 at 32 bits gives 8294400
    // bytes.
    const uint32_t imageBytes =
        static_cast<uint32_t>(iWidth) * static_cast<uint32_t>(std::abs(iHeight)) * iBitsPerPixel / 8;
    // The file header takes 14 bytes and the info header 40. Fields not set below stay 0, among
    // them the compression, where 0 means none.
    uint8_t header[54] = {};
    auto put16 = [&](int at, uint16_t v) {
        header[at] = v & 0xFF;
        header[at + 1] = v >> 8;
    };
    // BMP numbers are little-endian, so they are written byte by byte whatever the machine's own
    // order: 54 becomes 36 00 00 00 in hex.
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            header[at + i] = (v >> (8 * i)) & 0xFF;
    };
    header[0] = 'B';
    header[1] = 'M';
    put32(2, imageBytes + 54);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(iWidth));
    // The signed height goes in unchanged as its 32-bit pattern, so a reader can see the row
    // order.
    put32(22, static_cast<uint32_t>(iHeight));
    put16(26, 1);
    put16(28, static_cast<uint16_t>(iBitsPerPixel));
    put32(34, imageBytes);
    if (std::fwrite(header, 1, sizeof(header), file.get()) != sizeof(header) ||
        std::fwrite(pBytes, 1, imageBytes, file.get()) != imageBytes)
        return 0;
    return 1;
}
