#pragma once
// The open input channels: 0 (main, goes live) and 1 (picture-in-picture). Each channel has a
// source filter, two channel queues, four threads and a player, and is wired to the strip that
// opened it. The manager composes channel 1's latest picture into channel 0, routes channel 1's
// sound into channel 0 on request, swaps the channels, and through the player callbacks hands
// channel 0's shown pictures and released sound to the output sink.
//
// Threads: OpenVideo, CloseVideo and destruction on the GUI thread; the slots on the input
// thread (the manager lives there); the channel threads and the players' refresh threads.
// Records, filters and players are shared: whoever found a channel keeps it alive through a
// close. The channel list, the latest channel-1 picture and the mix choice live in
// TsChannelShared, which the channel threads hold too. The channel-list mutex is never held
// while joining a thread, and the picture-in-picture mutex is always held alone. An exchange
// that arrives while an open is between closing the old channel and listing the new one waits
// on the input thread until the open has listed it.
#include "FrameHolder.h"
#include "TSFrameQueue.h"
#include "struOpenVideo.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class CTsPalyer;
class TSInputSourceFilter;
class TSGetVideoFrameThread;
class TSGetAudioFrameThread;
class TSInputDispatchAudioThread;
class TSInputDispatchVideoThread;
class TSPlayerWidget;
class TSMixingAudio;
class TSInputSourceManger;

struct struInputChannel {
    struInputChannel();
    ~struInputChannel();
    struInputChannel(const struInputChannel&) = delete;
    struInputChannel& operator=(const struInputChannel&) = delete;

    std::atomic<int> iIndex{0};
    // Set before the player starts: its callbacks are given the record, so each knows which
    // channel it plays for, whatever number an exchange has given it since.
    TSInputSourceManger* pManager = nullptr;
    std::shared_ptr<TSInputSourceFilter> pFilter;
    std::unique_ptr<TSGetVideoFrameThread> pVideoGrab;
    std::unique_ptr<TSGetAudioFrameThread> pAudioGrab;
    std::unique_ptr<TSInputDispatchAudioThread> pAudioDispatch;
    std::unique_ptr<TSInputDispatchVideoThread> pVideoDispatch;
    std::shared_ptr<CTsPalyer> pPlayer;
    struOpenVideo stOpenVideo;
    TSFrameQueue videoQueue;
    TSFrameQueue audioQueue;
    std::atomic<bool> bPaused{false};
    // A seek is under way; bResumeAfterSeek says whether its end resumes the channel.
    std::atomic<bool> bSeekPending{false};
    std::atomic<bool> bResumeAfterSeek{false};

    const TsMemoryCensusEntry pictureCensus{"channel queue, pictures", [this] { return videoQueue.Held(); }};
    const TsMemoryCensusEntry soundCensus{"channel queue, sound", [this] { return audioQueue.Held(); }};
};

using TsInputChannelPtr = std::shared_ptr<struInputChannel>;

// What the manager and its channel threads share, held by both: a channel thread that a close
// had to leave behind never reaches a freed manager.
struct TsChannelShared {
    TsInputChannelPtr FindChannel(int iIndex);
    int Count();
    int MixMode() const { return mixMode.load(); }
    int MixChannelNumber() const { return mixChannel.load(); }
    std::shared_ptr<FrameHolder> LatestPipFrame();
    void SetLatestPipFrame(std::shared_ptr<FrameHolder> frame, const struInputChannel* pFrom);
    bool ComposePip(FrameHolder& frame, float x, float y, float size);

    // The list itself: append, remove, search, renumber; and the opens in progress.
    std::mutex channelMutex;
    std::vector<TsInputChannelPtr> channels;
    int opening = 0;
    std::mutex pipMutex;
    std::shared_ptr<FrameHolder> latestPip;
    std::atomic<int> mixMode{-1};
    std::atomic<int> mixChannel{0};
};

// Test seam: the points where another thread's step can be made to land, and a probe called
// there (null, the default, in the program). kOpenBeforeListing: OpenVideo has closed the old
// channel and not yet listed the new one (frame empty). kDispatchBeforePop: a dispatch thread
// has handed the head frame to the player and not yet popped it.
enum class TsChannelProbePoint { kOpenBeforeListing, kDispatchBeforePop };
using TsChannelProbe = void (*)(TsChannelProbePoint point, struInputChannel* pChannel,
                                const std::shared_ptr<FrameHolder>& frame);
void TsSetChannelProbe(TsChannelProbe probe);
void TsRunChannelProbe(TsChannelProbePoint point, struInputChannel* pChannel, const std::shared_ptr<FrameHolder>& frame);

class TSInputSourceManger : public QObject {
    Q_OBJECT
public:
    // The strip that opened a channel, as a QObject to connect to (media code does not know the
    // strip's class). The application installs it; without it no strip is connected.
    using OwnerResolver = QObject* (*)(TSPlayerWidget* pOwner);
    static void SetOwnerResolver(OwnerResolver resolver);
    // What the teacher is told when channel iIndex falls behind and skips pictures, and when
    // it keeps up again (channels are counted from 1 on screen).
    static QString PaceNotice(int iIndex, bool bBehind);

    // The close waits this long for the threads its channels' closes left behind.
    static constexpr unsigned long kLeftBehindWaitMs = 10000;

    // What the teacher is told while channel iIndex's network stream delivers nothing and is
    // being retried.
    static QString StreamStalledNotice(int iIndex);
    // What the teacher is told when channel iIndex's sound went missing because the machine
    // was too busy to play it on time.
    static QString SoundLostNotice(int iIndex);

    explicit TSInputSourceManger(QObject* parent = nullptr);
    // Closes every channel, then waits (at most kLeftBehindWaitMs) for the threads those
    // closes had to leave behind.
    ~TSInputSourceManger() override;

    // Sound lost while the broadcast is being stopped is the stop's own load on the machine
    // (draining the encoder, finishing the recording), not the lesson's: it is logged, not told.
    // That lasts until kStopSettleMs after the stop, the time a player held up by it needs to
    // catch up. Any thread.
    void SetBroadcastStopping(bool bStopping);
    static constexpr int64_t kStopSettleMs = 500;
    // From a channel's player, on its refresh thread: the channel's sound began to go missing
    // (true) or has been whole again for a while (false).
    void ChannelSoundLossChanged(struInputChannel* pChannel, bool bLosing);

    // The player's start result (0), or -1 when the record's type has no source.
    int OpenVideo(const struOpenVideo& stParam);
    void CloseVideo(int iIndex);
    TsInputChannelPtr FindChannel(int iIndex);
    int ChannelCount();
    void StopMixing();
    // Scales channel 1's latest picture into the bottom-up channel-0 picture at fractions x, y
    // (from the left and bottom edges) with width size x picture width. False when nothing was
    // composed (no channel-1 picture, bad layout, inset does not fit, short payload).
    bool ComposePip(FrameHolder& frame, float x, float y, float size);

    int MixMode() const { return m_shared->MixMode(); }
    int MixChannelNumber() const { return m_shared->MixChannelNumber(); }
    std::shared_ptr<FrameHolder> LatestPipFrame();
    // Stored only while the sending channel is still channel 1 (an exchange may have just
    // renumbered it).
    void SetLatestPipFrame(std::shared_ptr<FrameHolder> frame, const struInputChannel* pFrom);

signals:
    void SignalPlayerTime(qlonglong llTime, qlonglong llTotalTime, int iIndex);
    void SignalCloseAreaRect(int iIndex);
    void SignalShowAreaRect(int iIndex);
    void signalCloseVideoSucess(int iIndex);
    void signalCloseMixaudio();
    // Channel iIndex's network stream has delivered nothing for a while (true); false when it
    // delivers again or the channel is closed or replaced. A false carries the index the stall
    // was told under, even if an exchange has renumbered the channel since.
    void signalChannelStreamStalled(int iIndex, bool bStalled);
    // A channel's source could not be opened: the channel was closed (signalCloseVideoSucess
    // came first) and strName (the file's name) with strReason is what the teacher is told.
    void signalOpenVideoFailed(int iIndex, QString strName, QString strReason);
    // A channel's source fell behind and skips pictures (true) or keeps up again (false).
    void signalChannelPaceChanged(int iIndex, bool bBehind);
    // A channel's sound went missing, its player too late for it (true), or the telling is over
    // (false, with the index it was told under): the sound has been whole again for a while or
    // the channel closed. An exchange moves it: false under the old index, then true under the
    // new one. From the player's thread, or the one that closes or exchanges.
    void signalChannelSoundLost(int iIndex, bool bLost);

public slots:
    void slotMixAudio(bool bMix, QString strDevice);
    void slotSetMixAudioVol(int nVol);
    void slotMonitorAudio(int iIndex, bool bMonitor);
    void slotPlayerLoop(int iIndex, bool bLoop);
    void slotPlayerPlay(int iIndex, bool bPlay);
    void slotPlayerFileSeek(int iIndex, int iValue);
    void slotVolChanged(int iIndex, int iValue);
    void slotExchangeVideo();
    void slotFileSeekEnd(int iIndex);

private:
    void ConnectOwner(const struOpenVideo& stParam, TSInputSourceFilter* pFilter);
    // On the thread that opened the channel: closes the channel whose filter is pFilter, if it
    // still has it, and says why.
    void SourceOpenFailed(const TSInputSourceFilter* pFilter, const QString& strReason);
    // On the thread that opened the channel: relays a pace change of the channel whose filter
    // is pFilter, if it still has it.
    void SourcePaceChanged(const TSInputSourceFilter* pFilter, bool bBehind);
    // Replaces whatever is mixed with the capture of that device (or the system sound).
    void MixCaptureDevice(const QString& strDevice);
    // On the thread that opened the channel: tells a stall of the channel whose filter is
    // pFilter, if it still has it, or that it is over.
    void SourceStreamStalled(const TSInputSourceFilter* pFilter, bool bStalled);
    // The stall told for that filter is over (its channel closes).
    void EndStallNotice(const TSInputSourceFilter* pFilter);
    // The sound loss told for that channel is over (it closes).
    void EndSoundLossNotice(const struInputChannel* pChannel);
    // After an exchange: each loss told is told again under its channel's new number.
    void RenumberSoundLossNotices();
    bool SoundLossHeld() const;

    const std::shared_ptr<TsChannelShared> m_shared = std::make_shared<TsChannelShared>();
    // The sound capture mixed into channel 0: made, started and swapped on the input thread;
    // stopped (joined) and deleted on whichever thread ends mixing, never under the
    // channel-list mutex. Its callback finds channel 0 per block.
    std::mutex m_mixerMutex;
    std::unique_ptr<TSMixingAudio> m_pMixer;
    // The thread that opens and closes channels: filters whose stream stall was told, with the
    // channel index it was told under.
    std::map<const TSInputSourceFilter*, int> m_stallsTold;

    // Forgets the channel's told loss and takes its notice down; m_lossMutex held.
    void EndToldLoss(const struInputChannel* pChannel);

    // The following are protected by m_lossMutex, held while the change is emitted so that the
    // notices see the changes in the order they were made: the channels whose sound loss was
    // told, each with the index it was told under, or kLossHeld when it began while the
    // broadcast was being stopped and was not told. A record is in it only while listed or
    // being closed.
    static constexpr int kLossHeld = -1;
    std::mutex m_lossMutex;
    std::map<const struInputChannel*, int> m_soundLossTold;
    std::atomic<bool> m_bBroadcastStopping{false};
    std::atomic<int64_t> m_llStopEndedMs{std::numeric_limits<int64_t>::min() / 2};
};

// Player callbacks (refresh thread of the channel's player); pUser is the channel's record.
void ChannelVideoCallback(std::shared_ptr<FrameHolder> frame, int64_t llPosition, int64_t llDuration,
                          int32_t iIndex, void* pUser);
void ChannelAudioCallback(std::shared_ptr<FrameHolder> frame, int64_t llPosition, int64_t llDuration,
                          int32_t iIndex, void* pUser);
void ChannelSoundLossCallback(int32_t iIndex, bool bLosing, void* pUser);
// A block from a sound capturer (valid during the call only) for whatever is channel 0 now;
// pUser is the manager.
void MixerAudioCallback(int iSampleRate, int iChannels, const uint8_t* pBytes, int iLength, void* pUser);
// A 54-byte BMP header and width x height x bits / 8 bytes of pixels; 1 on success, 0 otherwise.
int WriteBmpFile(const char* pPath, const uint8_t* pBytes, int iWidth, int iHeight, int iBitsPerPixel);
