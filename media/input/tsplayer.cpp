/*
 * Plays one channel: callers queue pictures and sound blocks, and a single refresh thread works
 * out when each is due and hands it to the callbacks, the local playout and the preview. The sync
 * mode picks one of three loops, paced by a shared wall-clock timeline, by the sound or by the
 * pictures. A block gets its volume and any mix-in sound just before release. The held frames and
 * the loss counts belong to the refresh thread while it runs, so other threads reach it through
 * queues, atomics and a wake flag, and stopping joins it before clearing them.
 */
#include "tsplayer.h"

#include "TsAudioPlayerFilter.h"
#include "TsLog.h"
#include "TsTime.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
// Longest sleep while there is no frame to time; a push ends it sooner through Wake.
constexpr int64_t kIdleWaitMs = 20;

// Shared by all players in the process. RefreshExtern calls it at the top of each pass; the other
// two loops do not.
std::atomic<CTsPalyer::RefreshHook> g_refreshHook{nullptr};

// Length of a block in ms, at two bytes a sample: 3840 bytes of 48000 Hz stereo are 3840 * 1000 /
// 192000 = 20 ms. A block with no rate or no channels counts as 0 rather than dividing by zero.
int64_t BlockMs(const FrameHolder& block)
{
    const int64_t bytesPerSecond = static_cast<int64_t>(block.iSampleRate) * block.iChannels * 2;
    return bytesPerSecond > 0 ? static_cast<int64_t>(block.iLength) * 1000 / bytesPerSecond : 0;
}

// Puts the sample together byte by byte, low byte first, so neither the alignment of the buffer
// nor the byte order of the machine matters.
inline int16_t ReadSample(const uint8_t* p)
{
    return static_cast<int16_t>(static_cast<uint16_t>(p[0]) | (static_cast<uint16_t>(p[1]) << 8));
}

inline void WriteSample(uint8_t* p, int16_t v)
{
    const uint16_t u = static_cast<uint16_t>(v);
    p[0] = static_cast<uint8_t>(u & 0xFF);
    p[1] = static_cast<uint8_t>(u >> 8);
}

// One step of the soft clipper: the result sample, and the recovery factor updated in place.
inline int16_t ClipStep(double value, double& recovery)
{
    // The factor left by earlier samples scales this one before the range check. A value of 40000
    // at factor 1 goes out as 32767 and leaves 32767 / 40000 = 0.819.
    const int v = static_cast<int>(value * recovery);
    int16_t out;
    if (v < -32768) {
        out = -32768;
        recovery = -32768.0 / v;
    } else if (v > 32767) {
        out = 32767;
        recovery = 32767.0 / v;
    } else {
        out = static_cast<int16_t>(v);
    }
    // Closes 1/32 of the gap to 1 per sample, so the level returns gradually after a peak: 0.819
    // becomes about 0.825, and a following 30000 goes out near 24744. Stereo samples are
    // interleaved, so both channels share the factor.
    if (recovery < 1.0)
        recovery += (1.0 - recovery) * 0.03125;
    return out;
}

// Asks for at least four bytes a pixel, 921600 for 640x360. The product is taken in 64 bits, so a
// size such as 40000x40000, whose byte count does not fit an int, is still compared correctly.
bool ValidPicture(const FrameHolder& frame)
{
    return frame.iWidth > 0 && frame.iHeight > 0 && frame.pData &&
           static_cast<int64_t>(frame.iLength) >= static_cast<int64_t>(frame.iWidth) * frame.iHeight * 4;
}
}  // namespace

CTsPalyer::CTsPalyer(int32_t iSyncMode) : m_iSyncMode(iSyncMode), m_mixBuffer(kMixBufferBytes, 0) {}

CTsPalyer::~CTsPalyer()
{
    // Destroying a std::thread that is still joinable ends the process, so a running channel is
    // stopped, and its thread joined, first.
    if (IsRunning())
        Stop();
    if (m_pSink)
        m_pSink->Stop();
}

// Call this before AttachWindow or Start: the playout is created there with the index of that
// moment. The four values are stored one by one, so a running loop could pair a new callback with
// the old user pointer.
void CTsPalyer::SetCallbacks(TsPlayerCallback videoCallback, TsPlayerCallback audioCallback, int32_t iIndex,
                             void* pUser)
{
    m_videoCallback.store(videoCallback);
    m_audioCallback.store(audioCallback);
    m_iIndex.store(iIndex);
    m_pUser.store(pUser);
}

// Does not stop the channel from playing, even on -1: the sink is only replaced once the new one
// has attached. The refresh thread reads m_pSink without a lock, so attach before Start.
int32_t CTsPalyer::AttachWindow(QWidget* pHost)
{
    if (!m_pPlayout)
        m_pPlayout = std::make_unique<TsAudioPlayerFilter>(m_iIndex.load());
    if (!pHost) {
        TS_LOG_INFO("channel %d has no preview host: playing without preview", m_iIndex.load());
        return 0;
    }
    auto sink = TsCreatePreviewSink();
    if (!sink || !sink->Attach(pHost)) {
        TS_LOG_ERROR("channel %d: preview unavailable, playing without it", m_iIndex.load());
        return -1;
    }
    m_pSink = std::move(sink);
    return 0;
}

int32_t CTsPalyer::Start()
{
    if (IsRunning())
        return 0;
    if (!m_pPlayout)
        m_pPlayout = std::make_unique<TsAudioPlayerFilter>(m_iIndex.load());
    // Has to be cleared before the thread starts, or the loop would find the stop of the previous
    // run and end at once. The playout and the sink are started first too, so the first frames
    // have somewhere to go.
    m_bStop.store(false);
    m_pPlayout->Open();
    if (m_pSink)
        m_pSink->Start();
    m_refreshThread = std::thread(&CTsPalyer::RefreshLoop, this);
    return 0;
}

int32_t CTsPalyer::Stop()
{
    // The flag goes up before the wake, so a loop roused by it finds the stop and leaves instead
    // of going back to sleep.
    m_bStop.store(true);
    Wake();
    m_videoQueue.Clear();
    m_audioQueue.Clear();
    // The refresh loop never waits longer than one paused redraw interval.
    if (m_refreshThread.joinable())
        m_refreshThread.join();
    if (m_pSink)
        m_pSink->Stop();
    // Both threads have ended: nothing pushes into the playout any more.
    if (m_pPlayout && !m_pPlayout->Close())
        TS_LOG_ERROR("channel %d: local playout did not close cleanly", m_iIndex.load());
    // These belong to the refresh thread and have no lock, so they may only be cleared after the
    // join. With them and the clock gone, the next Start begins on a new timeline.
    m_pCurrentPicture.reset();
    m_pCurrentBlock.reset();
    m_pLastShown.reset();
    m_pClock->Clear();
    // Closes an open spell in the log only; the callback that reports whole sound again is made
    // from NoteSoundWhole.
    EndLossSpell("the channel stopped");
    return 0;
}

// Returns -1 for a null frame, an empty block or a picture with too few bytes. An unset frame is
// dropped with 0 and wakes nobody. Types other than audio and unset are treated as pictures.
int32_t CTsPalyer::PushFrame(std::shared_ptr<FrameHolder> frame)
{
    if (!frame)
        return -1;
    if (frame->iType == FrameHolder::kAudio) {
        if (!frame->pData || frame->iLength <= 0)
            return -1;
        int64_t lead = 0;
        uint64_t generation = 0;
        // A block that is already late on arrival is only counted here, which separates a slow
        // source from a slow refresh loop. It is queued all the same, and the loop decides its
        // fate.
        if (m_pClock->LeadOf(frame->llTimestamp, GetTimeMs(), &lead, &generation) && lead < -kLateSoundMs)
            ++m_llBlocksCameLate;
        m_audioQueue.Push(std::move(frame));
    } else if (frame->iType != FrameHolder::kUnset) {
        if (!ValidPicture(*frame)) {
            TS_LOG_WARNING("channel %d: picture %dx%d with %d bytes refused", m_iIndex.load(), frame->iWidth,
                           frame->iHeight, frame->iLength);
            return -1;
        }
        m_videoQueue.Push(std::move(frame));
    } else {
        return 0;
    }
    Wake();
    return 0;
}

// Empties the queues but leaves the held frames to their owner, the refresh thread, which drops
// them in DropHeldAfterFlush on its next pass. The wake makes that pass come at once.
void CTsPalyer::Flush()
{
    m_videoQueue.Clear();
    m_audioQueue.Clear();
    // The picture and block the refresh thread holds are from before the seek as well: shown
    // on resume, the old picture flashed and the time shown went back.
    m_bDropHeld.store(true);
    Wake();
}

// True when the next queued block starts within 2 ms of where this one ends: a 20 ms block at 1000
// ends at 1020, so a next one at 1018 to 1022 fits. The tolerance covers timestamps in whole ms.
// With an empty queue the answer is no.
bool CTsPalyer::FollowedWithoutGap(const FrameHolder& block)
{
    const std::shared_ptr<FrameHolder> next = m_audioQueue.Front();
    const int64_t bytesPerSecond = static_cast<int64_t>(block.iSampleRate) * block.iChannels * 2;
    if (!next || bytesPerSecond <= 0)
        return false;
    const int64_t end = block.llTimestamp + static_cast<int64_t>(block.iLength) * 1000 / bytesPerSecond;
    return std::llabs(next->llTimestamp - end) <= 2;
}

// The exchange reads and clears the request in one step, so a Flush that comes just after it is
// seen on the next pass. True tells the loop to forget its timeline. m_pLastShown stays, so a
// paused preview still has a picture to redraw.
bool CTsPalyer::DropHeldAfterFlush()
{
    if (!m_bDropHeld.exchange(false))
        return false;
    m_pCurrentPicture.reset();
    m_pCurrentBlock.reset();
    return true;
}

void CTsPalyer::SetMixing(bool bMixing)
{
    m_bMixing.store(bMixing);
    // Turning mixing off empties the buffer and asks for priming again, so the next mix does not
    // open with leftovers of this one. The mix volume goes back to 1 as well.
    if (!bMixing) {
        m_fMixVolume.store(1.0f);
        std::lock_guard<std::mutex> lock(m_mixMutex);
        m_iMixLength = 0;
        m_bMixPrimed = false;
        std::fill(m_mixBuffer.begin(), m_mixBuffer.end(), 0);
    }
}

// Appends sound to the mix buffer and drops the oldest when it is full. The volume is applied on
// arrival, so a later change does not reach sound already waiting.
void CTsPalyer::MixAudio(int32_t, int32_t, const uint8_t* pBytes, int32_t iLength)
{
    if (!pBytes || iLength <= 0)
        return;
    // Four bytes make one stereo frame, so 1003 bytes become 1000. A partial frame would shift
    // what follows and swap left and right.
    iLength &= ~3;  // whole stereo sample frames
    if (iLength >= kMixBufferBytes) {
        // Only the newest part of an oversized block can be kept.
        const int32_t keep = (kMixBufferBytes - 4) & ~3;
        pBytes += iLength - keep;
        iLength = keep;
    }
    const float gain = m_fMixVolume.load();
    std::lock_guard<std::mutex> lock(m_mixMutex);
    // Keeps m_iMixLength below kMixBufferBytes. Dropping as much as arrives leaves the length
    // unchanged: 1000 bytes held and 400 new leave 600, then 1000 again. If more arrives than is
    // held, all the old sound goes, and the new part fits because it was cut above.
    if (m_iMixLength + iLength >= kMixBufferBytes) {
        const int32_t drop = std::min(iLength, m_iMixLength);
        std::memmove(m_mixBuffer.data(), m_mixBuffer.data() + drop, m_iMixLength - drop);
        m_iMixLength -= drop;
    }
    uint8_t* target = m_mixBuffer.data() + m_iMixLength;
    std::memcpy(target, pBytes, iLength);
    // The gain is applied to the copy, since the caller's bytes are const, and only to the part
    // just added.
    ApplyGain(target, gain, iLength);
    m_iMixLength += iLength;
}

int32_t CTsPalyer::MixLength()
{
    std::lock_guard<std::mutex> lock(m_mixMutex);
    return m_iMixLength;
}

// Gives all the bytes asked for or none: on false neither the buffer nor pDest is touched. It
// takes from the front of the same buffer as MixIn, so bytes read here are gone for the blocks.
bool CTsPalyer::ReadMix(uint8_t* pDest, int32_t iLength)
{
    if (!pDest || iLength <= 0)
        return false;
    std::lock_guard<std::mutex> lock(m_mixMutex);
    if (m_iMixLength < iLength)
        return false;
    std::memcpy(pDest, m_mixBuffer.data(), iLength);
    std::memmove(m_mixBuffer.data(), m_mixBuffer.data() + iLength, m_iMixLength - iLength);
    m_iMixLength -= iLength;
    return true;
}

// Adds waiting mix sound to a block in place. Bytes are moved out under the lock and added after
// it is released, so MixAudio is not held up by the arithmetic. A lateness of llLateMs lets more
// sound stay in the buffer.
void CTsPalyer::MixIn(FrameHolder& block, int64_t llLateMs)
{
    const int32_t n = block.iLength & ~3;
    if (n <= 0 || !block.pData)
        return;
    if (static_cast<int32_t>(m_mixScratch.size()) < n)
        m_mixScratch.resize(n);
    int32_t taken = 0;
    int32_t letGo = 0;
    {
        std::lock_guard<std::mutex> lock(m_mixMutex);
        if (!m_bMixPrimed) {
            // Nothing is taken while priming: the sound waits in the buffer, in order.
            if (m_iMixLength < n + kMixPrimeBytes)
                return;
            m_bMixPrimed = true;
        }
        // What the feed brought since this block's time is for the blocks after it; beside that,
        // the block and its margin are kept. Priming, judged a block at a time, and the feed's
        // jitter add up to another block and margin; anything beyond is sound whose time has
        // passed: played now, it would stay that late for good.
        const int64_t lateBytes = std::min<int64_t>(std::max<int64_t>(llLateMs, 0) * 48 * 4, kMixBufferBytes);
        // At 192 bytes per ms, a 20 ms block that is 10 ms late keeps 3840 + kMixPrimeBytes + 1920
        // bytes.
        const int64_t keep = n + kMixPrimeBytes + lateBytes;
        // Trimming starts a further block and margin above what is kept, then cuts right down to
        // it. With one limit for both, ordinary jitter would cut a little out of the sound again
        // and again.
        if (m_iMixLength > keep + n + kMixPrimeBytes) {
            letGo = static_cast<int32_t>(m_iMixLength - keep) & ~3;
            std::memmove(m_mixBuffer.data(), m_mixBuffer.data() + letGo, m_iMixLength - letGo);
            m_iMixLength -= letGo;
            m_llMixLetGoMs.fetch_add(letGo / (48 * 4));
        }
        // May be less than a block when the buffer runs dry; only that many bytes are added, and
        // the rest of the block keeps its own sound alone.
        taken = std::min(n, m_iMixLength);
        std::memcpy(m_mixScratch.data(), m_mixBuffer.data(), taken);
        std::memmove(m_mixBuffer.data(), m_mixBuffer.data() + taken, m_iMixLength - taken);
        m_iMixLength -= taken;
        if (taken < n) {
            // Ran dry (the feed stalled or runs slow): mix what there is and build the margin
            // up again, rather than leaving gaps in every block from now on.
            m_bMixPrimed = false;
            m_llMixShortfalls.fetch_add(1);
        }
    }
    // Logged after the lock is released, so that writing the line does not hold up MixAudio.
    if (letGo > 0)
        TS_VLOG(1, "channel %d: %d ms of mix-in sound let go: its time had passed", m_iIndex.load(), letGo / (48 * 4));
    if (taken < n)
        TS_VLOG(1, "channel %d: mix-in sound ran short by %d bytes", m_iIndex.load(), n - taken);
    AddWithClipping(m_mixScratch.data(), block.pData, taken);
}

// Scales 16-bit samples in place through the soft clipper. The recovery factor starts at 1 on each
// call, so a peak in one block does not lower the next. A trailing odd byte is left as it is.
void CTsPalyer::ApplyGain(uint8_t* pBytes, float fGain, int32_t iLength)
{
    if (!pBytes)
        return;
    double recovery = 1.0;
    for (int32_t i = 0; i + 1 < iLength; i += 2) {
        const float scaled = static_cast<float>(ReadSample(pBytes + i)) * fGain;
        WriteSample(pBytes + i, ClipStep(static_cast<double>(scaled), recovery));
    }
}

// The sum is formed as a double, because two 16-bit samples can reach beyond the range of one. The
// result replaces the block's sample; the mix bytes are only read.
void CTsPalyer::AddWithClipping(const uint8_t* pMix, uint8_t* pBlock, int32_t iLength)
{
    double recovery = 1.0;
    for (int32_t i = 0; i + 1 < iLength; i += 2) {
        const double sum = static_cast<double>(ReadSample(pMix + i)) + ReadSample(pBlock + i);
        WriteSample(pBlock + i, ClipStep(sum, recovery));
    }
}

// Fits the picture into the area, centred and in proportion; the ratio is that of a single pixel,
// with zero taken as 1:1. A 1920x1080 picture in an 800x800 area would be 1422 wide at full
// height, so the width becomes 800, the height 450, and y moves down by 175. Empty sizes give a
// default rectangle.
TsDisplayRect CTsPalyer::ComputeDisplayRect(int x, int y, int iAreaWidth, int iAreaHeight, int iPictureWidth,
                                            int iPictureHeight, int iRatioNum, int iRatioDen)
{
    TsDisplayRect rect;
    if (iPictureWidth <= 0 || iPictureHeight <= 0 || iAreaWidth <= 0 || iAreaHeight <= 0)
        return rect;
    float aspect = 1.0f;
    if (iRatioNum != 0 && iRatioDen != 0 && static_cast<float>(iRatioNum) / iRatioDen > 0.0f)
        aspect = static_cast<float>(iRatioNum) / iRatioDen;
    aspect *= static_cast<float>(iPictureWidth) / static_cast<float>(iPictureHeight);
    int height = iAreaHeight;
    int width = static_cast<int>(std::lrint(static_cast<float>(height) * aspect)) & ~1;
    if (width > iAreaWidth) {
        width = iAreaWidth;
        height = static_cast<int>(std::lrint(static_cast<float>(width) / aspect)) & ~1;
    }
    rect.x = x + (iAreaWidth - width) / 2;
    rect.y = y + (iAreaHeight - height) / 2;
    // Rounding down to an even number can turn a very narrow picture into 0, so each side is kept
    // at 1 or more.
    rect.width = std::max(width, 1);
    rect.height = std::max(height, 1);
    return rect;
}

// CPU time the refresh thread has used, or -1 when there is no thread or its clock cannot be read.
// m_refreshThread is read without a lock, so call this from the thread that calls Start and Stop.
int64_t CTsPalyer::RefreshThreadCpuMs()
{
    if (!m_refreshThread.joinable())
        return -1;
    clockid_t clock;
    if (pthread_getcpuclockid(m_refreshThread.native_handle(), &clock) != 0)
        return -1;
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0)
        return -1;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void CTsPalyer::Wake()
{
    {
        // The flag is set under the mutex, so a wake that comes before WaitUntil begins to sleep
        // is not lost. Several wakes ahead of one wait count as one.
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_bWakePending = true;
    }
    m_wakeCond.notify_one();
}

// Returns at the deadline, on a wake or on a stop, so callers must check their times and queues
// again instead of assuming the deadline has passed. The loop absorbs spurious wake-ups.
void CTsPalyer::WaitUntil(int64_t llDeadlineMs)
{
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    while (!m_bWakePending && !Stopping()) {
        const int64_t left = llDeadlineMs - GetTimeMs();
        if (left <= 0)
            break;
        // Sub-millisecond slack matters for pacing: wait in microseconds.
        m_wakeCond.wait_for(lock, std::chrono::microseconds(left * 1000));
    }
    m_bWakePending = false;
}

// The channel volume touches only the block's own sound; mix-in sound had its own gain in
// MixAudio. The block is changed in place, so call this once for each block and before
// ReleaseBlock.
void CTsPalyer::MixBlock(FrameHolder& block, int64_t llLateMs)
{
    ApplyGain(block.pData, m_fVolume.load(), block.iLength);
    if (m_bMixing.load())
        MixIn(block, llLateMs);
}

void CTsPalyer::SetRefreshHook(RefreshHook hook)
{
    g_refreshHook.store(hook);
}

// Writes two sets of figures: the totals, which run on, and those of the current spell, which
// EndLossSpell clears.
void CTsPalyer::NoteSoundLost(const FrameHolder& block, int64_t llLateMs)
{
    const int64_t lostMs = BlockMs(block);
    ++m_llLateDropped;
    m_llSoundLostMs += lostMs;
    m_llLossSpellDroppedMs += lostMs;
    ++m_llLossSpellBlocks;
    AddLoss(lostMs, LossKind::kDropped, llLateMs);
}

void CTsPalyer::NoteSoundHole(int64_t llHoleMs)
{
    m_llSoundMissingMs += llHoleMs;
    m_llLossSpellMissingMs += llHoleMs;
    AddLoss(llHoleMs, LossKind::kMissing, 0);
}

// A 20 ms block at 1000 sets the end to 1020; a next one at 1100 leaves a hole of 80 ms, noted if
// that exceeds kSoundHoleMs. An end of -1, as after re-anchoring, means there is nothing to
// compare with.
void CTsPalyer::NoteSoundHoleBefore(const FrameHolder& block, int64_t& llSoundEnd, int64_t& llSoundEndPosition)
{
    // Only a file's sound (it has a length) is stamped from its own samples; live sources stamp
    // blocks as they arrive, so their spacing tells nothing. A block from an earlier place in
    // the file begins the next pass of a loop: the file's own silence between passes is no loss.
    const int64_t hole = block.llTimestamp - llSoundEnd;
    if (llSoundEnd >= 0 && block.llDuration > 0 && block.llPosition >= llSoundEndPosition && hole > kSoundHoleMs)
        NoteSoundHole(hole);
    llSoundEnd = block.llTimestamp + BlockMs(block);
    llSoundEndPosition = block.llPosition;
}

// Adds a loss to the current spell and to a sliding window. The spell decides what is logged, the
// window whether the loss is large enough to be reported through the callback.
void CTsPalyer::AddLoss(int64_t llLostMs, LossKind kind, int64_t llLateMs)
{
    const int64_t now = GetTimeMs();
    // Any loss starts the count of whole sound again, so a spell ends only after an unbroken run.
    m_llWholeSinceLossMs = 0;
    m_llLossSpellMs += llLostMs;
    m_recentLosses.emplace_back(now, llLostMs);
    m_llRecentLossMs += llLostMs;
    // Cannot empty the list: the entry just added has an age of 0, which stops the loop.
    while (now - m_recentLosses.front().first >= kSoundLossWindowMs) {
        m_llRecentLossMs -= m_recentLosses.front().second;
        m_recentLosses.pop_front();
    }
    if (!m_bLossSpell) {
        // One line when the spell begins; what it comes to is said when it ends.
        m_bLossSpell = true;
        m_llLossSinceMs = now;
        const char* how =
            kind == LossKind::kDropped ? "a block that came late was dropped" : "the sound had a hole";
        TS_LOG_WARNING("channel %d: sound lost: %s (%lld ms, %lld ms late); the machine is too busy to play the "
                       "channel on time",
                       m_iIndex.load(), how, static_cast<long long>(llLostMs), static_cast<long long>(llLateMs));
    }
    // Reports once per spell, when the losses inside the window add up to kSoundLossHeardMs.
    if (m_bLossTold || m_llRecentLossMs < kSoundLossHeardMs)
        return;
    m_bLossTold = true;
    // Remembered so that the later report of whole sound carries the same index, even if
    // SetCallbacks has changed it since.
    m_iLossToldIndex = m_iIndex.load();
    TS_LOG_WARNING("channel %d: %lld ms of sound lost within %lld s: telling the teacher", m_iLossToldIndex,
                   static_cast<long long>(m_llRecentLossMs), static_cast<long long>(kSoundLossWindowMs / 1000));
    // Runs on the refresh thread: the callback must not call Stop, which joins that thread, and
    // the time it takes delays playing. The pointer is loaded once, so it cannot turn null between
    // test and call.
    if (TsSoundLossCallback callback = m_lossCallback.load())
        callback(m_iLossToldIndex, true, m_pUser.load());
}

void CTsPalyer::NoteSoundWhole(const FrameHolder& block)
{
    if (!m_bLossSpell)
        return;
    // Counts the length of sound released, not the time passed, so a silent or stalled channel
    // does not end the spell.
    m_llWholeSinceLossMs += BlockMs(block);
    if (m_llWholeSinceLossMs < kSoundWholeAgainMs)
        return;
    // Copied first because EndLossSpell clears m_bLossTold, and only a spell that was reported
    // needs the second report.
    const bool told = m_bLossTold;
    const int32_t toldIndex = m_iLossToldIndex;
    EndLossSpell("the sound has been whole again for 10 s");
    if (!told)
        return;
    if (TsSoundLossCallback callback = m_lossCallback.load())
        callback(toldIndex, false, m_pUser.load());
}

// Sums up the spell in one line and clears its figures. It does nothing outside a spell, so Stop
// can call it without asking.
void CTsPalyer::EndLossSpell(const char* strWhy)
{
    if (!m_bLossSpell)
        return;
    TS_LOG_WARNING("channel %d: %lld ms of sound went out as silence over %lld ms: %lld ms in %lld late blocks "
                   "dropped, %lld ms that never came; %s",
                   m_iIndex.load(), static_cast<long long>(m_llLossSpellMs),
                   static_cast<long long>(GetTimeMs() - m_llLossSinceMs), static_cast<long long>(m_llLossSpellDroppedMs),
                   static_cast<long long>(m_llLossSpellBlocks),
                   static_cast<long long>(m_llLossSpellMissingMs), strWhy);
    m_bLossSpell = m_bLossTold = false;
    m_llLossSpellMs = m_llLossSpellBlocks = m_llLossSpellDroppedMs = 0;
    m_llLossSpellMissingMs = m_llWholeSinceLossMs = m_llRecentLossMs = 0;
    m_recentLosses.clear();
}

void CTsPalyer::ReleaseBlock(const std::shared_ptr<FrameHolder>& block, int64_t llPosition, int64_t llDuration,
                             int64_t llDueMs)
{
    // The playout and the callback receive the same block object, so the due time, like the
    // mixing, has to be in place before either gets it.
    block->llDueMs = llDueMs;
    if (m_bMonitor.load() && m_pPlayout)
        m_pPlayout->PushFrame(block);
    if (TsPlayerCallback callback = m_audioCallback.load())
        callback(block, llPosition, llDuration, m_iIndex.load(), m_pUser.load());
}

// Pictures normally report the position in the file. Sound takes over before the first picture, or
// when it has run more than kSoundTellsTimeAfterMs past the last one, as when the pictures end
// first.
bool CTsPalyer::SoundTellsTime(const FrameHolder& block) const
{
    return !m_pLastShown || block.llTimestamp - m_pLastShown->llTimestamp > kSoundTellsTimeAfterMs;
}

void CTsPalyer::ShowPicture(const std::shared_ptr<FrameHolder>& picture, int64_t llPosition, int64_t llDuration)
{
    // The output stamps a picture when it arrives: handed over before the preview draws it
    // (milliseconds, more for large pictures), it keeps its due time as the sound does.
    if (TsPlayerCallback callback = m_videoCallback.load())
        callback(picture, llPosition, llDuration, m_iIndex.load(), m_pUser.load());
    if (m_pSink)
        m_pSink->DrawShared(picture);
    // Kept for the paused redraw, for the repeats in RefreshAudio and for SoundTellsTime.
    m_pLastShown = picture;
}

void CTsPalyer::RefreshLoop()
{
    TS_LOG_WARNING("video_refresh");
    // Read once per run, so a change of mode takes effect at the next Start.
    switch (m_iSyncMode.load()) {
    case 2:
        RefreshExtern();
        break;
    case 1:
        RefreshVideo();
        break;
    default:
        RefreshAudio();
        break;
    }
    // Done on the thread that did the drawing, before it ends and Stop goes on to stop the sink.
    if (m_pSink)
        m_pSink->ReleaseRendering();
}

// Both kinds share one timeline: a frame is due at base + its timestamp - first. With base 50000
// and first 1000, a frame stamped 1040 is due at 50040. Late sound may be dropped, but a late
// picture is shown at once.
void CTsPalyer::RefreshExtern()
{
    TS_VLOG(1, "video_refresh_extern %lu", static_cast<unsigned long>(pthread_self()));
    // One timeline: wall-clock base and the media timestamp shown at that moment.
    int64_t base = -1;
    int64_t first = -1;
    int64_t lastRedraw = 0;
    int64_t anchorWaitStart = -1;
    // Since the timeline last moved for a jump, until both kinds have been released on it, a
    // frame far ahead is not taken for early: it is the other side of the jump.
    bool afterJump = false;
    bool soundOnLine = false;
    bool picturesOnLine = false;
    int64_t lastSoundAt = -1;
    int64_t lastPictureAt = -1;
    // Where the last block taken on this timeline ended, and its place in the file.
    int64_t soundEnd = -1;
    int64_t soundEndPosition = 0;
    while (!Stopping()) {
        if (RefreshHook hook = g_refreshHook.load())
            hook();
        if (DropHeldAfterFlush()) {
            base = first = anchorWaitStart = -1;
            m_pClock->Clear();
        }
        if (m_bPaused.load()) {
            // Forgetting the timeline keeps the length of the pause from counting as lateness. The
            // frames held stay, and on resume they begin the new timeline.
            base = first = -1;
            anchorWaitStart = -1;
            m_pClock->Clear();
            const int64_t now = GetTimeMs();
            if (m_pLastShown && m_pSink && now - lastRedraw >= kPausedRedrawMs) {
                m_pSink->DrawShared(m_pLastShown);
                lastRedraw = now;
            }
            WaitUntil(now + kPausedRedrawMs);
            continue;
        }
        if (!m_pCurrentPicture)
            m_pCurrentPicture = m_videoQueue.Pop();
        if (!m_pCurrentBlock)
            m_pCurrentBlock = m_audioQueue.Pop();
        int64_t now = GetTimeMs();
        if (!m_pCurrentPicture && !m_pCurrentBlock) {
            WaitUntil(now + kIdleWaitMs);
            continue;
        }
        // bLate: moved on for frames that came seconds late, which the source's pace keeps
        // counting as short.
        const auto anchor = [&](int64_t ts, bool bJump, bool bLate) {
            // Makes the frame stamped ts due at this moment. The end of the last sound is
            // forgotten too, or the jump itself would pass for a hole.
            base = now;
            first = ts;
            afterJump = bJump;
            soundOnLine = picturesOnLine = false;
            soundEnd = -1;
            m_pClock->Anchor(base, first, bLate);
        };
        // How far ahead of its due time a frame is; negative when late. It reads now, base and
        // first by reference, so it follows a move of the timeline.
        const auto lead = [&](const FrameHolder& frame) { return base + frame.llTimestamp - first - now; };
        // A frame far ahead while the other kind still plays on the timeline is early, not a
        // jump: a file whose sound ends before its pictures (or the reverse) reads the next
        // loop of the shorter stream while the longer one still plays the current loop.
        const auto early = [&](const FrameHolder& frame, const FrameHolder* other, int64_t lastOtherAt) {
            // A frame far behind is never early and leads to re-anchoring.
            if (lead(frame) <= kTimelineJumpMs || afterJump)
                return false;
            // With a frame of the other kind in hand, its place near the timeline shows that the
            // line still holds. Without one, a release of that kind within the last
            // kEarlyHoldQuietMs has to do.
            if (other)
                return std::llabs(lead(*other)) <= kTimelineJumpMs;
            return lastOtherAt >= 0 && now - lastOtherAt < kEarlyHoldQuietMs;
        };
        if (first < 0 && !(m_pCurrentPicture && m_pCurrentBlock)) {
            // A new timeline starts with both kinds when both come: the other one usually
            // follows within a few ms, and anchoring without it would drop its first blocks.
            if (anchorWaitStart < 0)
                anchorWaitStart = now;
            const bool firstPictureComing = !m_pCurrentPicture && !m_pLastShown && m_pClock->PicturesComing();
            const int64_t wait = firstPictureComing ? kFirstPictureWaitMs : kAnchorWaitMs;
            if (now - anchorWaitStart < wait) {
                WaitUntil(std::min(now + 2, anchorWaitStart + wait));
                continue;
            }
        }
        if (first < 0) {
            anchorWaitStart = -1;
            // The earlier of the two starts the timeline, so neither begins late: sound at 980 and
            // a picture at 1000 put the picture 20 ms after the sound.
            int64_t ts = INT64_MAX;
            if (m_pCurrentPicture)
                ts = m_pCurrentPicture->llTimestamp;
            if (m_pCurrentBlock)
                ts = std::min(ts, m_pCurrentBlock->llTimestamp);
            anchor(ts, false, false);
        }
        if (afterJump && soundOnLine && picturesOnLine)
            afterJump = false;
        const FrameHolder* block = m_pCurrentBlock.get();
        const FrameHolder* picture = m_pCurrentPicture.get();
        if (block && std::llabs(lead(*block)) > kTimelineJumpMs && !early(*block, picture, lastPictureAt)) {
            TS_LOG_INFO("channel %d: sound timestamp %lld off the timeline, re-anchoring", m_iIndex.load(),
                        static_cast<long long>(block->llTimestamp));
            // The lateness argument is worked out before the call, so it is measured on the old
            // timeline. Afterwards the lead would be 0.
            anchor(block->llTimestamp, true, lead(*block) < 0);
        }
        // Judged after the sound, on the timeline that may just have moved, so a picture that made
        // the same jump fits and does not move it again.
        if (picture && std::llabs(lead(*picture)) > kTimelineJumpMs && !early(*picture, block, lastSoundAt)) {
            TS_LOG_INFO("channel %d: picture timestamp %lld off the timeline, re-anchoring", m_iIndex.load(),
                        static_cast<long long>(picture->llTimestamp));
            anchor(picture->llTimestamp, true, lead(*picture) < 0);
        }
        // Sound first: drawing takes time and the block is due now.
        int64_t next = INT64_MAX;
        if (m_pCurrentBlock) {
            const int64_t due = base + m_pCurrentBlock->llTimestamp - first;
            if (now >= due) {
                // Below kLateSoundMs a block is played. From there up to kLateSoundCarryMs it is
                // played only if the next block is queued and follows on directly.
                const int64_t late = now - due;
                // Late sound is not waited for, whoever made it late: a wait would move the
                // channel off the clock and its sound off its pictures.
                const bool onTime =
                    late < kLateSoundMs || (late < kLateSoundCarryMs && FollowedWithoutGap(*m_pCurrentBlock));
                // Checked for dropped blocks too, and it moves the end past them. Otherwise a
                // dropped block would be counted again as a hole before its successor.
                NoteSoundHoleBefore(*m_pCurrentBlock, soundEnd, soundEndPosition);
                // The mix sound meant for this block's time goes with it, released or dropped.
                MixBlock(*m_pCurrentBlock, late);
                if (onTime) {
                    const bool tellsTime = SoundTellsTime(*m_pCurrentBlock);
                    ReleaseBlock(m_pCurrentBlock, tellsTime ? m_pCurrentBlock->llPosition : 0,
                                 tellsTime ? m_pCurrentBlock->llDuration : 0, due);
                    soundOnLine = true;
                    lastSoundAt = now;
                    NoteSoundWhole(*m_pCurrentBlock);
                } else {
                    NoteSoundLost(*m_pCurrentBlock, late);
                }
                m_pCurrentBlock.reset();
            } else {
                // Ends up as the earlier due time of the frames still held; INT64_MAX means
                // neither is waiting.
                next = std::min(next, due);
            }
        }
        if (m_pCurrentPicture) {
            // Read again because mixing and releasing the sound took time.
            now = GetTimeMs();
            const int64_t due = base + m_pCurrentPicture->llTimestamp - first;
            if (now >= due) {
                auto shown = std::move(m_pCurrentPicture);
                ShowPicture(shown, shown->llPosition, shown->llDuration);
                picturesOnLine = true;
                lastPictureAt = now;
            } else {
                next = std::min(next, due);
            }
        }
        // An empty slot is refilled at once; otherwise sleep until the earlier due time.
        if (m_pCurrentPicture && m_pCurrentBlock)
            WaitUntil(next);
        else if (next != INT64_MAX && (m_pCurrentPicture ? m_audioQueue.IsEmpty() : m_videoQueue.IsEmpty()))
            WaitUntil(next);
    }
}

// Sound sets the pace and pictures follow it. Some picture keeps going out even when none arrive,
// and late blocks are released, not dropped.
void CTsPalyer::RefreshAudio()
{
    TS_VLOG(1, "video_refresh_audio %lu", static_cast<unsigned long>(pthread_self()));
    int64_t audioBase = -1, audioFirst = -1;
    int64_t videoBase = -1, videoFirst = -1;  // pictures without sound keep their own spacing
    int64_t lastShownTs = -1;
    int64_t lastShownAt = -1;
    int64_t lastRedraw = 0;
    while (!Stopping()) {
        if (DropHeldAfterFlush()) {
            audioBase = audioFirst = videoBase = videoFirst = -1;
            lastShownTs = lastShownAt = -1;
        }
        int64_t now = GetTimeMs();
        if (m_bPaused.load()) {
            audioBase = audioFirst = videoBase = videoFirst = -1;
            lastShownTs = lastShownAt = -1;
            if (m_pLastShown && m_pSink && now - lastRedraw >= kPausedRedrawMs) {
                m_pSink->DrawShared(m_pLastShown);
                lastRedraw = now;
            }
            WaitUntil(now + kPausedRedrawMs);
            continue;
        }
        int64_t next = now + kIdleWaitMs;
        if (!m_pCurrentBlock)
            m_pCurrentBlock = m_audioQueue.Pop();
        if (m_pCurrentBlock) {
            const int64_t ts = m_pCurrentBlock->llTimestamp;
            // Starts the sound timeline at this block when there is none, or when the block lies
            // more than kTimelineJumpMs off it either way.
            if (audioFirst < 0 || std::llabs(audioBase + ts - audioFirst - now) > kTimelineJumpMs) {
                audioBase = now;
                audioFirst = ts;
            }
            const int64_t due = audioBase + ts - audioFirst;
            if (now >= due) {
                auto block = std::move(m_pCurrentBlock);
                MixBlock(*block, now - due);
                ReleaseBlock(block, block->llPosition, block->llDuration, due);
                // Leaves no wait at the end of the pass, so the next block is taken at once.
                next = now;
            } else {
                next = std::min(next, due);
            }
        }
        now = GetTimeMs();
        // Media time of the sound now playing; -1 before the first block.
        const int64_t soundClock = audioBase >= 0 ? audioFirst + now - audioBase : -1;
        if (!m_pCurrentPicture)
            m_pCurrentPicture = m_videoQueue.Pop();
        if (m_pCurrentPicture) {
            const int64_t ts = m_pCurrentPicture->llTimestamp;
            int64_t due;
            if (soundClock >= 0 && std::llabs(ts - soundClock) <= kTimelineJumpMs) {
                // Turns media time into wall time: if the sound is at 1030, a picture stamped 1050
                // is due 20 ms from now.
                due = now + ts - soundClock;
            } else {
                // With no sound, or a picture far from it, the pictures run on a timeline of their
                // own that is re-anchored in the same way.
                if (videoFirst < 0 || std::llabs(videoBase + ts - videoFirst - now) > kTimelineJumpMs) {
                    videoBase = now;
                    videoFirst = ts;
                }
                due = videoBase + ts - videoFirst;
            }
            if (now >= due) {
                auto picture = std::move(m_pCurrentPicture);
                // In this mode the sound blocks carry position and duration, so pictures pass
                // zeros.
                ShowPicture(picture, 0, 0);
                lastShownTs = ts;
                lastShownAt = now;
                next = now;
            } else {
                next = std::min(next, due);
            }
        } else {
            // Nothing new to show: repeat the last picture (or black) every 40 ms of media time.
            if (!m_pLastShown) {
                auto black = CreateFrameHolder();
                black->iType = FrameHolder::kVideo;
                black->iWidth = 640;
                black->iHeight = 360;
                black->iBytesPerPixel = 4;
                black->iSourceIndex = m_iIndex.load();
                black->ResetData(new uint8_t[640 * 360 * 4](), 640 * 360 * 4);
                // Stamped with the sound's time so that the repeats are spaced from where the
                // sound is now.
                black->llTimestamp = soundClock >= 0 ? soundClock : 0;
                ShowPicture(black, 0, 0);
                lastShownTs = black->llTimestamp;
                lastShownAt = now;
            } else {
                // After a picture at 1000 the repeat belongs at 1040; with the sound at 1030 it is
                // due in 10 ms. Without sound, the time since the last showing decides.
                const int64_t repeatTs = (lastShownTs >= 0 ? lastShownTs : 0) + kRepeatPictureMs;
                const int64_t due = soundClock >= 0 ? now + repeatTs - soundClock
                                                    : (lastShownAt >= 0 ? lastShownAt + kRepeatPictureMs : now);
                if (now >= due) {
                    auto again = m_pLastShown;
                    ShowPicture(again, 0, 0);
                    // The picture keeps its old timestamp, so the repeat's time is remembered
                    // here. Otherwise the next repeat would be due at once.
                    lastShownTs = repeatTs;
                    lastShownAt = now;
                    next = now;
                } else {
                    next = std::min(next, due);
                }
            }
        }
        if (next > now)
            WaitUntil(next);
    }
}

// Pictures set the pace, each due its timestamp distance after the last was actually shown. If
// 1000 was shown at 50000, then 1040 is due at 50040; shown at 50045, it puts 1080 at 50085, so a
// delay is carried on, not caught up.
void CTsPalyer::RefreshVideo()
{
    TS_VLOG(1, "video_refresh_video %lu", static_cast<unsigned long>(pthread_self()));
    int64_t lastShownTs = -1;
    int64_t lastShownAt = 0;
    while (!Stopping()) {
        if (DropHeldAfterFlush())
            lastShownTs = -1;
        int64_t now = GetTimeMs();
        if (m_bPaused.load()) {
            lastShownTs = -1;
            WaitUntil(now + kPausedRedrawMs);
            continue;
        }
        // Releases sound stamped before the last picture shown, so none goes out until a picture
        // has. At 50010, with picture 1000 shown at 50000, a block stamped 980 counts as 30 ms
        // late for the mix.
        while (lastShownTs >= 0) {
            auto head = m_audioQueue.Front();
            if (!head || head->llTimestamp >= lastShownTs)
                break;
            auto block = m_audioQueue.Pop();
            // Its time was that long before the picture's, shown lastShownAt.
            MixBlock(*block, now - lastShownAt + lastShownTs - head->llTimestamp);
            // The block has no due time of its own here, hence -1; position and duration go out
            // with the pictures.
            ReleaseBlock(block, 0, 0, -1);
        }
        if (!m_pCurrentPicture)
            m_pCurrentPicture = m_videoQueue.Pop();
        if (m_pCurrentPicture) {
            const int64_t ts = m_pCurrentPicture->llTimestamp;
            // The first picture, also after a flush or pause, is due at once. A timestamp that
            // goes back gives a due time already past, so that picture does not wait either.
            const int64_t due = lastShownTs < 0 ? now : lastShownAt + (ts - lastShownTs);
            if (now >= due) {
                auto picture = std::move(m_pCurrentPicture);
                ShowPicture(picture, picture->llPosition, picture->llDuration);
                lastShownTs = ts;
                lastShownAt = now;
                // Goes straight round again, so the sound that belongs before this picture is
                // released without a wait.
                continue;
            }
            WaitUntil(due);
        } else {
            WaitUntil(now + kIdleWaitMs);
        }
    }
}
