#pragma once
// Demuxes and decodes one input with FFmpeg and converts what comes out into the pipeline's raw
// frames: pictures to BGRA stored bottom-up (the flip is folded into the colour conversion),
// no larger than the channel's consumers need (TsPictureSizeTarget; the scaling is folded in
// too), sound to interleaved s16 stereo 48000 Hz. Conversion contexts are reused and rebuilt when
// the decoded picture size or format, or the sound format, rate or layout change mid-stream.
//
// Used by the file and network-stream sources on their own thread only; the interrupt
// callback given to Open is the one thing other threads influence.
//
// TsDecodingSource, below, is what those two sources share around it.
#include "CSourceProcess.h"
#include "FrameHolder.h"
#include "TSFrameQueue.h"
#include "TsDecodePace.h"
#include "TsFFmpegPtr.h"
#include "TsPlaybackClock.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>
#include <string>

class TsMediaDecoder {
public:
    // Receives each converted frame and its presentation time in ms on the stream's clock
    // (rescaled in 64 bits; a frame without timestamp follows the previous one of its kind).
    using Sink = std::function<void(std::shared_ptr<FrameHolder> frame, int64_t llTimeMs)>;

    TsMediaDecoder();
    ~TsMediaDecoder();
    TsMediaDecoder(const TsMediaDecoder&) = delete;
    TsMediaDecoder& operator=(const TsMediaDecoder&) = delete;

    // Opens the input, reads its stream information and opens decoders for the first video
    // and the first audio stream. With bRequireDecoders a missing or unopenable decoder fails
    // the open; without it a stream without a usable decoder is kept and its packets are
    // skipped. Options left unused stay in *ppOptions. Returns 0 or a negative AVERROR; on
    // failure *pFailedStage (when given) tells which step failed. With io the bytes come from
    // that context (kept until Release) and strUrl only names the input.
    enum class OpenStage { kNone, kOpenInput, kStreamInfo, kDecoder };
    int Open(const std::string& strUrl, AVDictionary** ppOptions, const AVIOInterruptCB& interrupt,
             bool bRequireDecoders, OpenStage* pFailedStage = nullptr, TsAvioContextPtr io = nullptr);
    // Frees the conversion contexts, the decoded frames, the decoders and the demuxer.
    void Release();
    bool IsOpen() const { return m_format != nullptr; }

    int VideoStream() const { return m_iVideoStream; }
    int AudioStream() const { return m_iAudioStream; }
    // Container duration in ms, 0 when unknown.
    int64_t DurationMs() const;
    AVFormatContext* Format() const { return m_format.get(); }

    // Reads the next packet into Packet() (the previous one is released first).
    int ReadPacket();
    AVPacket* Packet() const { return m_packet.get(); }
    // Decodes the packet held by Packet() when it belongs to a decoded stream and is not empty.
    // With SetSoundFirst, a picture's packet waits until the sound read after it is that far
    // ahead (or kMaxHeldPictures wait): slow pictures then never hold up the sound they came
    // with.
    void DecodePacket(const Sink& sink);
    // How far (ms of stream time) sound is decoded ahead of pictures; 0 (the default) decodes
    // in reading order. Only for inputs read ahead of playing: it delays the pictures.
    void SetSoundFirst(int64_t llAheadMs) { m_llSoundFirstUs = llAheadMs * 1000; }
    static constexpr size_t kMaxHeldPictures = 64;
    // Hands out every frame the decoders still hold (end of input), then resets them.
    void Drain(const Sink& sink);
    // As Drain, one frame per call: the first call tells the decoders the input has ended;
    // each call hands out at most one held frame (pictures first). False once none is left,
    // with the decoders reset for more input. A seek or Release ends the drain.
    bool DrainStep(const Sink& sink);
    bool IsDraining() const { return m_bDraining; }
    // Seeks all streams to llTarget (AV_TIME_BASE units) with any position in range allowed,
    // then resets the decoders. Returns the avformat_seek_file result.
    int Seek(int64_t llTarget, int iFlags);
    // Counts the opens and seeks: when it changes, what is read next does not follow on from
    // what was read before.
    uint64_t ReadJumps() const { return m_uReadJumps; }

    // Which pictures the video decoder leaves out (AVDISCARD_DEFAULT decodes all); kept across
    // reopens until changed.
    void SetPictureSkip(AVDiscard skip);
    AVDiscard PictureSkip() const { return m_pictureSkip; }

    // Threads given to each video decoder: the cores the process may use, at most 16.
    static int DecoderThreadCount();
    // Called on the reading thread for every picture a decoder hands out, before it is
    // converted. Null (the default) calls nothing; tests make decoding slow with it.
    using PictureHook = void (*)();
    static void SetPictureHook(PictureHook hook);
    const std::shared_ptr<TsFrameBufferPool>& PicturePool() const { return m_picturePool; }

private:
    void DecodeWith(AVCodecContext* ctx, int iStream, const AVPacket* packet, const Sink& sink);
    // Decodes the held pictures whose turn has come (all of them with bAll).
    void DecodeHeldPictures(const Sink& sink, bool bAll);
    int64_t HeldPictureUs(const AVPacket& packet) const;
    // Takes one decoded frame out of ctx and hands it to sink converted; the
    // avcodec_receive_frame result.
    int ReceiveOne(AVCodecContext* ctx, int iStream, const Sink& sink);
    void EndDrain();
    std::shared_ptr<FrameHolder> ConvertPicture(const AVFrame* frame);
    std::shared_ptr<FrameHolder> ConvertSound(const AVFrame* frame);
    TsCodecContextPtr OpenDecoder(int iStream, bool bRequired, int* pError);

    // A caller's I/O context outlives the demuxer reading from it (declared first, freed last).
    TsAvioContextPtr m_io;
    TsInputContextPtr m_format;
    int m_iVideoStream = -1;
    int m_iAudioStream = -1;
    TsCodecContextPtr m_videoCodec;
    TsCodecContextPtr m_audioCodec;
    TsAVFramePtr m_decoded;
    TsPacketPtr m_packet;

    std::shared_ptr<TsFrameBufferPool> m_picturePool;
    TsSwsContextPtr m_sws;
    bool ShrinkPlanar(const AVFrame* frame, int width, int height, uint8_t* dst, int stride);
    // Top-down conversion target for widths the converter cannot write backwards safely.
    static constexpr size_t kScratchPadding = 256;
    std::vector<uint8_t> m_pictureScratch;
    // Shrunk 4:2:0 planes on the way to BGRA (see ShrinkPlanar).
    std::vector<uint8_t> m_planeScratch;
    TsSwrContextPtr m_swr;
    AVChannelLayout m_swrLayout{};
    int m_iSwrFormat = -1;
    int m_iSwrRate = 0;

    uint64_t m_uReadJumps = 0;
    // Where the next frame of each kind starts (microseconds), for frames without timestamp.
    int64_t m_llNextVideoUs = AV_NOPTS_VALUE;
    int64_t m_llNextAudioUs = AV_NOPTS_VALUE;

    AVDiscard m_pictureSkip = AVDISCARD_DEFAULT;
    int64_t m_llSoundFirstUs = 0;
    // Pictures' packets read but not yet decoded, oldest first (SetSoundFirst).
    std::deque<TsPacketPtr> m_heldPictures;
    bool m_bDraining = false;
    bool m_bVideoDrained = false;
    bool m_bAudioDrained = false;
};

// Base of the sources that read one input with a TsMediaDecoder on the source's own thread:
// each read step (slotsReadFrame) reads one packet and posts the next step to itself, so seek
// requests and quitting get in between steps. Decoded frames go into two queues that the
// channel's grab threads empty.
//
// Other threads may call the pops and counts, SetIndex, Seek and RequestStop; the stop flag is
// also what the decoder's interrupt callback reads, so a blocking open or read gives up.
class TsDecodingSource : public CSourceProcess {
    Q_OBJECT
public:
    ~TsDecodingSource() override;

    std::shared_ptr<FrameHolder> PopAudioFrame() override { return m_audioQueue.Pop(); }
    std::shared_ptr<FrameHolder> PopVideoFrame() override { return m_videoQueue.Pop(); }
    void ReleaseFrame(std::shared_ptr<FrameHolder>) override {}
    void UpdateParams(struSourceParam) override {}
    void SetIndex(int32_t iIndex) override { m_iIndex = iIndex; }
    int32_t VideoFrameCount() override { return m_videoQueue.Count(); }
    int32_t AudioFrameCount() override { return m_audioQueue.Count(); }
    void RequestStop() override { m_bStop = true; }
    void SetPlaybackClock(std::shared_ptr<TsPlaybackClock> clock) override { m_pClock = std::move(clock); }

    int64_t DurationMs() const { return m_llDurationMs.load(); }

    // Consecutive read failures (other than end of input) after which a source stops retrying:
    // the network source reopens, the file source stops reading.
    static constexpr int kMaxReadFailures = 50;
    // Reading pauses while the queues hold more than this.
    static constexpr int64_t kMaxAudioQueueBytes = 52428800;
    static constexpr int64_t kMaxVideoQueueBytes = 209715200;
    static constexpr int64_t kRoomWaitMs = 20;

signals:
    void signalReadFrame();
    // Target in microseconds.
    void SignalFileSeek(qlonglong llTime);

public slots:
    virtual void slotsReadFrame() = 0;
    virtual void slotsSeekFile(qlonglong llTime) = 0;

protected:
    explicit TsDecodingSource(int32_t iIndex);

    // Receives each converted frame from the decoder, on the source's thread.
    virtual void Deliver(std::shared_ptr<FrameHolder> frame, int64_t llTimeMs) = 0;

    // Posts the next read step unless one is in flight or the source is stopping.
    void PostReadStep();
    // First thing in every read step: the posted step has arrived.
    void ReadStepArrived() { m_bStepPosted = false; }
    bool QueuesFull()
    {
        return m_audioQueue.TotalBytes() > kMaxAudioQueueBytes || m_videoQueue.TotalBytes() > kMaxVideoQueueBytes;
    }
    // Waits until the consumers make room in a full queue, at most kRoomWaitMs so that queued
    // requests (seek, quit) still get in. Pops and clears wake it at once.
    void WaitForRoom();
    void ClearQueues();
    // ms since the first frame of the same kind (0 for that first frame).
    int64_t PositionOf(const FrameHolder& frame, int64_t llTimeMs);
    // Stamps the frame with position, timestamp, duration and index and queues it by kind;
    // then sets how much picture decoding to skip from how much time the frame has left.
    void Enqueue(std::shared_ptr<FrameHolder> frame, int64_t llPosition, int64_t llTimestamp);
    AVIOInterruptCB Interrupt() { return {&TsDecodingSource::InterruptCallback, this}; }
    // Tells the player's timeline whether the opened input has pictures to come.
    void TellPicturesComing()
    {
        if (m_pClock)
            m_pClock->SetPicturesComing(m_decoder.VideoStream() >= 0);
    }
    // Tells the player's timeline that this source reads ahead of playing (TsPlaybackClock).
    void TellReadsAhead()
    {
        if (m_pClock)
            m_pClock->SetReadsAhead(true);
    }
    // While pictures are skipped, how far the sound is decoded ahead of the pictures read
    // with it (TsMediaDecoder::SetSoundFirst); 0 keeps reading order. Set before the thread.
    void SetSoundFirstWhenBehind(int64_t llAheadMs) { m_llSoundFirstMs = llAheadMs; }
    // While pictures are skipped, how little sound may be left ahead of the player before only
    // key pictures are decoded (TsDecodePace::SetLeadFloor). Set before the thread.
    void SetSoundFloorWhenSkipping(int64_t llFloorMs) { m_pace.SetLeadFloor(llFloorMs); }
    // Decodes the packet just read, or hands out one held frame at the end of the input
    // (DrainStep's answer), timing the work for the pace.
    void DecodeRead();
    bool DrainRead();

    TsMediaDecoder m_decoder;
    const TsMediaDecoder::Sink m_sink;
    std::atomic<int64_t> m_llDurationMs{0};
    std::atomic<bool> m_bStop{false};
    std::atomic<int32_t> m_iIndex;

    // Reader-thread state: the stream time of the first frame of each kind (kept across
    // reopens).
    int64_t m_llVideoBase = -1;
    int64_t m_llAudioBase = -1;

private:
    static int InterruptCallback(void* opaque);
    void KeepPace(int64_t llTimestamp);
    // Starts the pace's measures afresh after a jump in the reading; before each decode.
    void FollowReadJumps();
    void CountWork(int64_t llStartUs);
    void ApplyPace();

    TSFrameQueue m_audioQueue;
    TSFrameQueue m_videoQueue;
    bool m_bStepPosted = false;  // one read step in flight at a time

    // Set before the source's thread starts; the rest is reader-thread state.
    std::shared_ptr<TsPlaybackClock> m_pClock;
    TsDecodePace m_pace;
    uint64_t m_uClockGeneration = 0;
    uint64_t m_uReadJumps = 0;
    int64_t m_llSoundFirstMs = 0;
    bool m_bToldBehind = false;

    // Last: gone before the queues and the decoder they read.
    const TsMemoryCensusEntry m_pictureCensus{"source read-ahead, pictures", [this] { return m_videoQueue.Held(); }};
    const TsMemoryCensusEntry m_soundCensus{"source read-ahead, sound", [this] { return m_audioQueue.Held(); }};
    const TsMemoryCensusEntry m_poolCensus{"decoder pool, idle", [this] { return m_decoder.PicturePool()->Held(); }};
};
