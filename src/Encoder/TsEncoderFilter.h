#pragma once
// Encoder stage of the live chain (filter type 9). In: raw BGRA bottom-up pictures and s16 sound
// frames from channel 0 (PushFrame, caller's thread; a frame the caller still holds is
// deep-copied, one whose only reference is moved in is kept as it is). Out: the encoded-picture
// queue (H.264 Annex B) and the encoded-audio queue (AAC with ADTS), popped by the output
// manager's task thread.
// Three workers on their own threads: scale (to the encoder size, letterboxed or stretched),
// encode (subclass) and audio encode (AAC frames stamped from the sound line below). An AAC frame is
// released into its queue only once a picture of the same or later time has been encoded, so
// the outputs find both queues in time order (while no picture comes, sound beyond
// kMaxPendingAudioFrames leaves without one); at Close no picture follows, and whatever sound
// is still pending, with the frames the AAC encoder held back, is released regardless.
// Sound line: sound frames arrive stamped with their arrival time. The first one anchors the
// encoder's input samples to that time; later samples follow at the sample rate, so the AAC
// encoder's own delay (look-ahead and priming) does not move the sound: each AAC frame is
// stamped with the time of its first input sample. Each sound frame waits for the next one
// before it is encoded: a frame and the one after it both arriving later than the line means
// sound went missing upstream (a block dropped as late) just before the frame, and silence
// fills that gap so the frame keeps its arrival time; one late arrival alone moves nothing.
// Both ahead of the line, or a jump beyond kAudioClockTolerance (a pause, a seek, a stall),
// re-anchor the line at the frame. Close encodes the frame still waiting.
// Lock order: raw-picture lock before raw-sound lock; no other lock is taken while one is held,
// except that released AAC frames are delivered under the pending-AAC lock.
#include "IAudioncoder.h"
#include "TSFrameQueue.h"
#include "TsEncoderParams.h"
#include "TsFilter.h"
#include "Win32Event.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class FaacEncoder;
class TsEncoderFilter;
class TsSwrResampler;

// One worker thread of the filter: runs its step (one frame at most, or an idle wait that new
// work or the stop ends) until the filter's stop flag is set. Plain threads rather than Qt
// event loops so that the start, the stop and the join are visible to ThreadSanitizer.
class TsWorkerThread {
public:
    explicit TsWorkerThread(TsEncoderFilter* pFilter) : m_pFilter(pFilter) {}
    virtual ~TsWorkerThread();
    TsWorkerThread(const TsWorkerThread&) = delete;
    TsWorkerThread& operator=(const TsWorkerThread&) = delete;

    void Start();
    // Joins after the filter's stop flag was set; logs when the last step takes longer than
    // iWarnMs (a stuck encoder) and then still waits, since the step uses the filter.
    void Join(int64_t iWarnMs);
    bool IsRunning() const { return m_thread.joinable(); }

protected:
    virtual void Step() = 0;
    TsEncoderFilter* const m_pFilter;

private:
    void Run();
    std::thread m_thread;
    Win32Event m_finished{true, false};
};

class TsScaleThread : public TsWorkerThread {
public:
    using TsWorkerThread::TsWorkerThread;
    void SlotsScale();

protected:
    void Step() override { SlotsScale(); }
};

class TsEncodeThread : public TsWorkerThread {
public:
    using TsWorkerThread::TsWorkerThread;
    void SlotsEncode();

protected:
    void Step() override { SlotsEncode(); }
};

class TsAudioEncodeThread : public TsWorkerThread {
public:
    using TsWorkerThread::TsWorkerThread;
    void SlotsAudioEncode();

protected:
    void Step() override { SlotsAudioEncode(); }
};

// Places a sw x sh ARGB picture centred into dw x dh keeping its aspect (box filter); the
// destination around it is left as it was. Returns 0.
int ScaleARGBToFit(const uint8_t* pSrc, int iSrcStride, int iSrcWidth, int iSrcHeight, uint8_t* pDst,
                   int iDstStride, int iDstWidth, int iDstHeight);

class TsEncoderFilter : public TsFilter {
public:
    static constexpr int32_t kFilterType = 9;
    // Raw pictures waiting beyond this many bytes displace the oldest (with its sound).
    static constexpr int64_t kMaxRawPictureBytes = 150LL * 1024 * 1024;
    // The list never holds more scaled pictures than this.
    static constexpr int32_t kMaxScaledPictures = 51;
    // Raw sound beyond this (about 87 s of 48 kHz stereo) displaces the oldest sound frames,
    // so sound cannot pile up while no worker runs or no pictures arrive.
    static constexpr int64_t kMaxRawSoundBytes = 16LL * 1024 * 1024;
    // AAC frames waiting for a picture beyond this many (about 4 s at 48 kHz) leave without
    // one, oldest first.
    static constexpr int32_t kMaxPendingAudioFrames = 200;
    // Sound frames this far (ms) from the sound line restart it at their own time.
    static constexpr int64_t kAudioClockTolerance = 200;
    // A sound frame and the next one both off the line by more than this (ms) move it: a gap
    // is filled with silence, sound ahead re-anchors it.
    static constexpr int64_t kSoundGapMs = 10;

    TsEncoderFilter();
    ~TsEncoderFilter() override;

    // Opens the encoders and starts the three workers, then registers the filter. -1 when the
    // encoders fail (nothing is started, nothing registered) or the filter is already open.
    int32_t Open() override;
    // Stops and joins the workers, drops the raw and scaled lists, drains the AAC encoder into
    // the pending list and releases all of it into the encoded-audio queue, then closes the
    // encoders. The encoded queues keep what they hold, for the consumer to pop after Close.
    void Close() override;
    int32_t PushFrame(std::shared_ptr<FrameHolder> frame) override;
    std::shared_ptr<FrameHolder> PopVideoFrame() override;
    std::shared_ptr<FrameHolder> PopAudioFrame() override;

    bool IsWorking() const { return m_bWorkersRunning.load(); }
    // How long an idle worker sleeps before it looks again unwoken (a backstop: new work and the
    // stop wake it). Process-wide, read at every idle wait; tests lengthen it so that anything
    // waiting it out shows.
    static void SetIdleWaitMs(int64_t iMs);
    static int64_t IdleWaitMs();
    int32_t EncoderWidth() const { return m_iEncoderWidth; }
    int32_t EncoderHeight() const { return m_iEncoderHeight; }

    // Worker steps; each handles at most one frame. Tests call them directly while no worker runs.
    void ScaleStep();
    void EncodeStep();
    void AudioEncodeStep();

    void ScaleFrame(const std::shared_ptr<FrameHolder>& frame);
    void EncodeAudioFrame(const std::shared_ptr<FrameHolder>& frame);
    // False when the frame must be dropped (no converter, or the conversion failed).
    bool ConvertAudioFrame(const std::shared_ptr<FrameHolder>& frame);

    // Counts for monitoring and tests.
    int32_t RawPictureCount();
    int64_t RawPictureBytes();
    int32_t RawSoundCount();
    int64_t RawSoundBytes();
    int32_t ScaledCount();
    int64_t ScaledBytes();
    int32_t PendingAudioCount();
    std::shared_ptr<FrameHolder> ScaledFront();

    virtual bool EncodeVideoFrame(const std::shared_ptr<FrameHolder>& frame) = 0;
    virtual bool OpenEncoders() = 0;
    virtual bool CloseEncoders() = 0;
    // Pushes an encoded frame into the encoded-audio or encoded-video queue by its type.
    virtual void DeliverEncodedFrame(const std::shared_ptr<FrameHolder>& frame);

protected:
    friend class TsWorkerThread;

    // Takes the sound settings the AAC encoder opens with.
    explicit TsEncoderFilter(const TsAudioEncoderParams& audioParams);

    // Opens the AAC encoder with the sound settings and points m_pAudioEncoder at it; false
    // (logged under pszFilterName) when it refuses them. Called from OpenEncoders.
    bool OpenAudioEncoder(const char* pszFilterName);
    // Detaches and closes the AAC encoder. Called from CloseEncoders, after the video encoder.
    void CloseAudioEncoder();

    // Moves every pending AAC frame not later than llPts into the encoded-audio queue, in
    // order. Subclasses call it after delivering a picture of that pts.
    void ReleasePendingAudio(int64_t llPts);
    // Delivers an encoded picture of the encoder size (pData: a new[] buffer it takes over),
    // then the AAC frames it releases.
    void DeliverEncodedPicture(uint8_t* pData, int32_t iSize, int64_t llPts, bool bKeyFrame);

    std::atomic<bool> m_bStop{false};

    int32_t m_iEncoderWidth = 0;
    int32_t m_iEncoderHeight = 0;
    IAudioncoder* m_pAudioEncoder = nullptr;  // m_pFaacEncoder while open, or a subclass's own
    int32_t m_iAudioSampleRate = 0;
    int32_t m_iAudioChannels = 0;
    int32_t m_iAudioBitRate = 0;
    bool m_bKeepAspect = true;

    TSFrameQueue m_encodedAudioQueue;
    TSFrameQueue m_encodedVideoQueue;

private:
    void StopWorkers();
    // Encodes the sound frame held back, judged with the one after it (null at the end).
    void EncodeHeldSound(const FrameHolder* pNext);
    // Anchors or moves the sound line for a frame of llSamples samples before they go in;
    // silence filling a gap goes into the encoder here, its AAC frames into `encoded`.
    void PlaceOnSoundLine(const FrameHolder& sound, int64_t llSamples, const FrameHolder* pNext,
                          EncodedAudioFrameList& encoded);
    // Time of an input sample on the sound line (the first anchor reaches back over priming).
    int64_t SoundTimeOf(int64_t llSample) const;
    // Stamps frames with the time of their first sample and appends them to the pending list.
    void PendEncodedAudio(const EncodedAudioFrameList& encoded);
    // Moves the oldest pending AAC frame into the encoded-audio queue; pending lock held.
    void DeliverPendingFront();
    void FlushAudioEncoder();

    std::atomic<bool> m_bWorkersRunning{false};

    std::unique_ptr<TsScaleThread> m_pScaleWorker;
    std::unique_ptr<TsEncodeThread> m_pEncodeWorker;
    std::unique_ptr<TsAudioEncodeThread> m_pAudioWorker;

    std::mutex m_rawPictureMutex;
    Win32Event m_rawPictureEvent;
    TSFrameQueue m_rawPictureQueue;

    std::mutex m_scaledMutex;
    Win32Event m_scaledEvent;
    std::deque<std::shared_ptr<FrameHolder>> m_scaledList;

    std::mutex m_rawSoundMutex;
    Win32Event m_rawSoundEvent;
    std::deque<std::shared_ptr<FrameHolder>> m_rawSoundList;
    int64_t m_llRawSoundBytes = 0;

    std::mutex m_pendingAudioMutex;
    EncodedAudioFrameList m_pendingAudio;
    // Sound is leaving without pictures; logged once until pictures catch up again.
    bool m_bPendingAudioOverflow = false;

    std::unique_ptr<FaacEncoder> m_pFaacEncoder;
    std::unique_ptr<TsSwrResampler> m_pAudioConverter;  // audio thread only
    // The sound line (audio thread, then Close): each anchor gives the time of one input
    // sample; the samples after it follow at the sample rate until the next anchor.
    struct SoundAnchor {
        int64_t llSample;
        int64_t llTimeMs;
    };
    std::deque<SoundAnchor> m_soundAnchors;
    int64_t m_llSoundSamplesIn = 0;  // samples per channel given to the AAC encoder
    // Time of the last AAC frame placed: a new anchor behind the line must not send sound back
    // in time (outputs and players need rising sound times).
    int64_t m_llLastSoundPts = std::numeric_limits<int64_t>::min();
    std::shared_ptr<FrameHolder> m_pHeldSound;  // converted, waiting for the next frame
    std::vector<uint8_t> m_silence;

    // Buffers of the raw picture copies and of the scaled pictures; shared so pictures still
    // held elsewhere may outlive the filter.
    const std::shared_ptr<TsFrameBufferPool> m_rawPicturePool;
    const std::shared_ptr<TsFrameBufferPool> m_scaledPicturePool;

    // Last: gone before what the probes read.
    const TsMemoryCensusEntry m_rawCensus;
    const TsMemoryCensusEntry m_scaledCensus;
    const TsMemoryCensusEntry m_poolCensus;
};
