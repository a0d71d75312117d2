#pragma once
// CTsPalyer: the last stage of an input channel. The channel's dispatch threads push bottom-up
// BGRA pictures and s16 stereo sound blocks; the refresh thread paces them on the sound and
// picture timestamps, draws each picture into the preview sink, applies the channel volume
// (soft clipping), adds the mixed-in sound, plays the sound locally when monitored and hands
// every shown picture and released block to the owner's callbacks.
//
// Threads: PushFrame and the backlogs from the dispatch threads; MixAudio from whichever
// thread feeds the mix (it copies the block); setters from any thread (atomics, seen at the
// next pass); AttachWindow, Start, Stop and destruction on the GUI thread.
//
// Sync modes: 2 one wall-clock timeline for pictures and sound, anchored at the first frame
// after a start, pause or timestamp jump (a frame far ahead while the other kind still plays on
// the timeline is early, not a jump, and waits for its time); 0 sound paced by the wall clock and pictures shown
// when due on the sound's timeline (the last picture, or black, repeated every 40 ms when none
// comes); 1 pictures paced by their own spacing, sound released once older than the picture.
#include "FrameHolder.h"
#include "ITsPreviewSink.h"
#include "TSFrameQueue.h"
#include "TsPlaybackClock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QWidget;
class TsAudioPlayerFilter;

struct TsDisplayRect {
    int x = 0;
    int y = 0;
    int width = 1;
    int height = 1;
};

using TsPlayerCallback = void (*)(std::shared_ptr<FrameHolder> frame, int64_t llPosition, int64_t llDuration,
                                  int32_t iIndex, void* pUser);
// The channel's sound began to go missing (bLosing) or has been whole again for a while.
using TsSoundLossCallback = void (*)(int32_t iIndex, bool bLosing, void* pUser);

class CTsPalyer {
public:
    static constexpr int kMixBufferBytes = 1048576;
    // Mix-in sound comes in fragments on another thread's schedule, at real time. Mixing starts
    // (and starts again after running dry) only once the buffer holds a block and this much
    // more, so a fragment arriving a little late still lands in its block instead of leaving it
    // unmixed. This margin is the mix's whole delay: sound held well beyond it (more than the
    // feed's jitter and priming can add) was meant for time that no block took, and is let go
    // rather than played that much later from then on.
    static constexpr int kMixPrimeMs = 40;
    static constexpr int kMixPrimeBytes = 48000 * 4 * kMixPrimeMs / 1000;
    // Sound this late is not released; a timestamp this far off the timeline re-anchors it.
    // A late block whose successor is queued already and follows it without a gap is released
    // up to kLateSoundCarryMs late: the sound is all there and only this thread was held up
    // (a loaded machine), so dropping it would only cut a hole.
    static constexpr int64_t kLateSoundMs = 22;
    static constexpr int64_t kLateSoundCarryMs = 200;
    static constexpr int64_t kTimelineJumpMs = 3000;
    // A frame far ahead waits for its time while the other kind plays on the timeline; once
    // the other kind has given nothing for this long, the frame re-anchors the timeline.
    static constexpr int64_t kEarlyHoldQuietMs = 1000;
    static constexpr int64_t kPausedRedrawMs = 40;
    static constexpr int64_t kRepeatPictureMs = 40;
    // How long a new timeline waits for the second kind of frame before starting with one.
    static constexpr int64_t kAnchorWaitMs = 100;
    // How long the first timeline waits for its first picture, with sound there, when the
    // source has pictures to come (TsPlaybackClock::PicturesComing).
    static constexpr int64_t kFirstPictureWaitMs = 2000;
    // The play time follows the pictures shown; once none has been shown for this much of the
    // sound's media time (a file without pictures, a cover picture, a video track that ended),
    // the sound released tells it instead.
    static constexpr int64_t kSoundTellsTimeAfterMs = 1000;
    // Sound lost (late blocks dropped, a hole in the sound of one
    // pass) opens a spell, logged when it begins and, with what it came to, when it ends: once
    // this much sound has been released on time and without a hole since the last loss.
    static constexpr int64_t kSoundWholeAgainMs = 10000;
    // The teacher is told only of a loss a listener hears: this much within kSoundLossWindowMs.
    // A lone dropped block is logged only.
    static constexpr int64_t kSoundLossHeardMs = 100;
    static constexpr int64_t kSoundLossWindowMs = 10000;
    // Between one block's end and the next block's start on the timeline, more than this is a
    // hole that went out as silence (timestamps rounded to the millisecond stay well within it).
    static constexpr int64_t kSoundHoleMs = 10;

    explicit CTsPalyer(int32_t iSyncMode);
    ~CTsPalyer();
    CTsPalyer(const CTsPalyer&) = delete;
    CTsPalyer& operator=(const CTsPalyer&) = delete;

    void SetCallbacks(TsPlayerCallback videoCallback, TsPlayerCallback audioCallback, int32_t iIndex, void* pUser);
    // Called on the refresh thread with the callbacks' index and user pointer.
    void SetSoundLossCallback(TsSoundLossCallback callback) { m_lossCallback.store(callback); }
    // GUI thread. Without a host (or when the window cannot be made) the player runs without
    // preview: pacing, playout and callbacks go on. 0, or -1 when a host was given but failed.
    int32_t AttachWindow(QWidget* pHost);
    int32_t Start();
    int32_t Stop();
    bool IsRunning() const { return m_refreshThread.joinable(); }

    // 0 when queued; -1 for an empty pointer or a picture whose geometry and length do not match.
    int32_t PushFrame(std::shared_ptr<FrameHolder> frame);
    int32_t AudioBacklog() { return m_audioQueue.Count(); }
    int32_t VideoBacklog() { return m_videoQueue.Count(); }
    // Wait at most llTimeoutMs for the refresh thread to take frames until the backlog is
    // below iLimit; true when it is.
    bool WaitAudioBacklogBelow(int32_t iLimit, int64_t llTimeoutMs)
    {
        return m_audioQueue.WaitUntilCountBelow(iLimit, llTimeoutMs);
    }
    bool WaitVideoBacklogBelow(int32_t iLimit, int64_t llTimeoutMs)
    {
        return m_videoQueue.WaitUntilCountBelow(iLimit, llTimeoutMs);
    }
    void Flush();

    void SetVolume(float fVolume) { m_fVolume.store(fVolume); }
    void SetMixVolume(float fVolume) { m_fMixVolume.store(fVolume); }
    int32_t SetMonitor(bool bMonitor)
    {
        m_bMonitor.store(bMonitor);
        return 1;
    }
    int32_t SetPaused(bool bPaused)
    {
        m_bPaused.store(bPaused);
        Wake();
        return 0;
    }
    void SetSyncMode(int32_t iMode) { m_iSyncMode.store(iMode); }
    int32_t SyncMode() const { return m_iSyncMode.load(); }
    void SetIndex(int32_t iIndex) { m_iIndex.store(iIndex); }
    int32_t Index() const { return m_iIndex.load(); }
    bool Monitor() const { return m_bMonitor.load(); }
    float Volume() const { return m_fVolume.load(); }
    float MixVolume() const { return m_fMixVolume.load(); }
    bool Mixing() const { return m_bMixing.load(); }

    void SetMixing(bool bMixing);
    // Copies a block of raw sound (s16 stereo 48 kHz; rate and channels are not used) into the
    // mix buffer, scaled by the mix volume. The caller's bytes are left as they were.
    void MixAudio(int32_t iSampleRate, int32_t iChannels, const uint8_t* pBytes, int32_t iLength);
    int32_t MixLength();
    // Copies the oldest length bytes of the mix buffer out when that many are held.
    bool ReadMix(uint8_t* pDest, int32_t iLength);
    // Adds the mix sound meant for this block to it as the block goes out or is dropped,
    // llLateMs after its time (refresh thread; public for tests). Takes nothing until primed; a
    // primed buffer that runs short gives what it holds and primes again. Sound held beyond the
    // block, the margin, the feed's jitter and what the feed brought during llLateMs is let go
    // first: it was meant for time that passed without a block to take it (a wait, a hole, a
    // pause, a feed that caught up after a stall).
    void MixIn(FrameHolder& block, int64_t llLateMs);
    // Blocks the mix buffer ran short for since mixing was primed, since construction.
    int64_t MixShortfalls() const { return m_llMixShortfalls.load(); }
    // Milliseconds of mix-in sound let go as meant for time already passed, since construction.
    int64_t MixLetGoMs() const { return m_llMixLetGoMs.load(); }

    // The local playout (null before AttachWindow); tests look at its worker.
    TsAudioPlayerFilter* Playout() const { return m_pPlayout.get(); }
    // The timeline of sync mode 2 as it runs, for the channel's source.
    const std::shared_ptr<TsPlaybackClock>& Clock() const { return m_pClock; }
    // Sound blocks not released because they came too late, since construction.
    int64_t LateBlocksDropped() const { return m_llLateDropped.load(); }
    // Milliseconds of sound in those blocks.
    int64_t SoundLostMs() const { return m_llSoundLostMs.load(); }
    // Sound blocks that reached the player already late on its running timeline, since
    // construction: late from their source, where a dropped block that came in time was late
    // only because this player's thread was held up.
    int64_t BlocksCameLate() const { return m_llBlocksCameLate.load(); }
    // Milliseconds of holes in the sound of one pass, the timeline running on, since construction.
    int64_t SoundMissingMs() const { return m_llSoundMissingMs.load(); }
    // Called by the refresh thread of every player at the start of each pass. Null (the
    // default) calls nothing; tests hold the thread up with it, as a starved machine does.
    using RefreshHook = void (*)();
    static void SetRefreshHook(RefreshHook hook);
    // CPU time the refresh thread has used, in ms; -1 when it is not running.
    int64_t RefreshThreadCpuMs();

    // Gain with soft clipping: a clipped sample lowers the following ones, recovering by 1/32
    // of the gap per sample; nothing is carried between blocks.
    static void ApplyGain(uint8_t* pBytes, float fGain, int32_t iLength);
    // Adds mix samples to block samples with the same clipping.
    static void AddWithClipping(const uint8_t* pMix, uint8_t* pBlock, int32_t iLength);
    static TsDisplayRect ComputeDisplayRect(int x, int y, int iAreaWidth, int iAreaHeight, int iPictureWidth,
                                            int iPictureHeight, int iRatioNum, int iRatioDen);

private:
    void RefreshLoop();
    void RefreshExtern();
    void RefreshAudio();
    void RefreshVideo();
    void Wake();
    // Waits until woken, stopped or the deadline (GetTimeMs) passes.
    void WaitUntil(int64_t llDeadlineMs);
    // Whether the next queued block starts where this one ends.
    bool FollowedWithoutGap(const FrameHolder& block);
    // llDueMs: when the block was due on this thread's clock (-1 when it keeps no time), so that
    // a block released late by a held-up thread keeps its time downstream.
    void ReleaseBlock(const std::shared_ptr<FrameHolder>& block, int64_t llPosition, int64_t llDuration,
                      int64_t llDueMs);
    bool SoundTellsTime(const FrameHolder& block) const;
    void ShowPicture(const std::shared_ptr<FrameHolder>& picture, int64_t llPosition, int64_t llDuration);
    // Volume and mix-in of a block as it goes out or is dropped, llLateMs after its time.
    void MixBlock(FrameHolder& block, int64_t llLateMs);
    // A late block dropped, a hole in the sound, or a block released
    // on time: the spell of loss, its figures, the notice and its end.
    void NoteSoundLost(const FrameHolder& block, int64_t llLateMs);
    void NoteSoundHole(int64_t llHoleMs);
    // Tells a hole between the block taken before on this timeline (where it ended, its place in
    // the file) and this one, and moves both on to this one.
    void NoteSoundHoleBefore(const FrameHolder& block, int64_t& llSoundEnd, int64_t& llSoundEndPosition);
    enum class LossKind { kDropped, kMissing };
    void AddLoss(int64_t llLostMs, LossKind kind, int64_t llLateMs);
    void NoteSoundWhole(const FrameHolder& block);
    void EndLossSpell(const char* strWhy);
    bool Stopping() const { return m_bStop.load(); }

    std::atomic<TsPlayerCallback> m_videoCallback{nullptr};
    std::atomic<TsPlayerCallback> m_audioCallback{nullptr};
    std::atomic<int32_t> m_iIndex{0};
    std::atomic<void*> m_pUser{nullptr};
    std::atomic<float> m_fVolume{1.0f};
    std::atomic<float> m_fMixVolume{1.0f};
    std::atomic<int32_t> m_iSyncMode;
    std::atomic<bool> m_bMonitor{false};
    std::atomic<bool> m_bPaused{false};
    std::atomic<bool> m_bMixing{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bDropHeld{false};  // set by Flush, taken by the refresh thread
    std::atomic<TsSoundLossCallback> m_lossCallback{nullptr};
    std::atomic<int64_t> m_llLateDropped{0};
    std::atomic<int64_t> m_llBlocksCameLate{0};
    std::atomic<int64_t> m_llSoundLostMs{0};
    std::atomic<int64_t> m_llSoundMissingMs{0};
    std::atomic<int64_t> m_llMixShortfalls{0};
    std::atomic<int64_t> m_llMixLetGoMs{0};

    const std::shared_ptr<TsPlaybackClock> m_pClock = std::make_shared<TsPlaybackClock>();

    TSFrameQueue m_audioQueue;
    TSFrameQueue m_videoQueue;
    const TsMemoryCensusEntry m_pictureCensus{"player queue, pictures", [this] { return m_videoQueue.Held(); }};
    const TsMemoryCensusEntry m_soundCensus{"player queue, sound", [this] { return m_audioQueue.Held(); }};

    std::unique_ptr<ITsPreviewSink> m_pSink;
    std::unique_ptr<TsAudioPlayerFilter> m_pPlayout;
    std::thread m_refreshThread;

    std::mutex m_wakeMutex;
    std::condition_variable m_wakeCond;
    bool m_bWakePending = false;

    std::mutex m_mixMutex;
    std::vector<uint8_t> m_mixBuffer;  // kMixBufferBytes, allocated once
    int32_t m_iMixLength = 0;          // under m_mixMutex
    bool m_bMixPrimed = false;         // under m_mixMutex
    std::vector<uint8_t> m_mixScratch; // refresh thread only

    // Refresh-thread state.
    bool DropHeldAfterFlush();
    std::shared_ptr<FrameHolder> m_pCurrentPicture;
    std::shared_ptr<FrameHolder> m_pLastShown;
    std::shared_ptr<FrameHolder> m_pCurrentBlock;
    // The spell of loss: since when, what went out as silence, whether the teacher was told,
    // the losses of the last kSoundLossWindowMs (when, how much), and the sound released whole
    // since the last loss.
    bool m_bLossSpell = false;
    bool m_bLossTold = false;
    int32_t m_iLossToldIndex = 0;  // the channel may be renumbered meanwhile
    int64_t m_llLossSinceMs = 0;
    int64_t m_llLossSpellMs = 0;
    int64_t m_llLossSpellBlocks = 0;
    int64_t m_llLossSpellDroppedMs = 0;
    int64_t m_llLossSpellMissingMs = 0;
    std::deque<std::pair<int64_t, int64_t>> m_recentLosses;
    int64_t m_llRecentLossMs = 0;
    int64_t m_llWholeSinceLossMs = 0;
};
