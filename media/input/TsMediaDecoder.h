#pragma once
// Demuxes one input with FFmpeg and decodes its sound into the pipeline's raw frames:
// interleaved s16 stereo 48000 Hz, the conversion context rebuilt when the sound format, rate or
// layout change mid-stream. The video decoder it opens is handed on (TakeVideoCodec) to a
// TsPictureDecoder, which decodes the pictures on a thread of their own, so that no picture's
// cost holds the sound up.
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
#include "TsPictureDecoder.h"
#include "TsPlaybackClock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    // Frees the conversion context, the decoded frame, the decoders and the demuxer.
    void Release();
    bool IsOpen() const { return m_format != nullptr; }

    int VideoStream() const { return m_iVideoStream; }
    int AudioStream() const { return m_iAudioStream; }
    // Container duration in ms, 0 when unknown.
    int64_t DurationMs() const;
    AVFormatContext* Format() const { return m_format.get(); }
    // The video decoder Open made (null once taken, or when there is none), its stream's time
    // base and a guess at its frame rate (0/1 when unknown).
    TsCodecContextPtr TakeVideoCodec();
    AVRational VideoTimeBase() const;
    AVRational VideoFrameRate() const;

    // Reads the next packet into Packet() (the previous one is released first).
    int ReadPacket();
    AVPacket* Packet() const { return m_packet.get(); }
    // Whether Packet() holds a non-empty packet of the video stream.
    bool IsPicturePacket() const;
    // Decodes the packet held by Packet() when it is the sound's and not empty.
    void DecodePacket(const Sink& sink);
    // Hands out every block the sound decoder still holds (end of input), then resets it.
    void Drain(const Sink& sink);
    // As Drain, one block per call: the first call tells the decoder the input has ended; each
    // call hands out at most one held block. False once none is left, with the decoder reset
    // for more input. A seek or Release ends the drain.
    bool DrainStep(const Sink& sink);
    bool IsDraining() const { return m_bDraining; }
    // Seeks all streams to llTarget (AV_TIME_BASE units) with any position in range allowed,
    // then resets the sound decoder. Returns the avformat_seek_file result.
    int Seek(int64_t llTarget, int iFlags);
    // Counts the opens and seeks: when it changes, what is read next does not follow on from
    // what was read before.
    uint64_t ReadJumps() const { return m_uReadJumps; }

    // Threads given to each video decoder: the cores the process may use, at most 16.
    static int DecoderThreadCount();
    // Called on the picture thread for every picture a decoder hands out, before it is
    // converted (TsPictureDecoder::SetPictureHook).
    using PictureHook = TsPictureDecoder::PictureHook;
    static void SetPictureHook(PictureHook hook);

private:
    void DecodeWith(AVCodecContext* ctx, int iStream, const AVPacket* packet, const Sink& sink);
    // Takes one decoded block out of ctx and hands it to sink converted; the
    // avcodec_receive_frame result.
    int ReceiveOne(AVCodecContext* ctx, int iStream, const Sink& sink);
    void EndDrain();
    // Cuts a decoded sound frame (starting at llTimeUs) where its stream ends.
    void TrimToStreamEnd(AVFrame* frame, const AVStream& stream, int64_t llTimeUs) const;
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

    TsSwrContextPtr m_swr;
    AVChannelLayout m_swrLayout{};
    int m_iSwrFormat = -1;
    int m_iSwrRate = 0;

    uint64_t m_uReadJumps = 0;
    // Where the next block starts (microseconds), for blocks without timestamp.
    int64_t m_llNextAudioUs = AV_NOPTS_VALUE;
    bool m_bDraining = false;
};

// Base of the sources that read one input with a TsMediaDecoder. Two threads:
// - the source's own thread: each read step (slotsReadFrame) reads one packet, decodes it when it
//   is sound and queues it for the picture thread when it is a picture, and posts the next step
//   to itself, so seek requests and quitting get in between steps;
// - the picture thread ("picture-decode", started with the first open): decodes the queued
//   picture packets (TsPictureDecoder) and keeps the pace (TsDecodePace) against the player's
//   timeline: it skips pictures and, for an input read ahead (LetLatePicturesGo), once it
//   skips, lets a picture go that could only come out late, up to the next key picture (the
//   last one shown stays), and leaves out pictures decoded too late to show.
// The reading never waits for the pictures to be decoded: it only rests while the frame queues
// are full or the picture packets queued cover kPicturePacketsAheadMs, the sound being that far
// ahead of the picture being decoded. Decoded frames go into two queues that the channel's grab
// threads empty.
//
// Other threads may call the pops and counts, SetIndex, Seek and RequestStop; the stop flag is
// also what the decoder's interrupt callback reads, so a blocking open or read gives up. A
// subclass stops the picture thread (StopPictures) before its own fields go.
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
    void RequestStop() override
    {
        m_bStop = true;
        m_pictureCond.notify_all();
    }
    void SetPlaybackClock(std::shared_ptr<TsPlaybackClock> clock) override { m_pClock = std::move(clock); }

    int64_t DurationMs() const { return m_llDurationMs.load(); }
    // Picture packets let go unread because they could only have come out late, and decoded
    // pictures left out as too late to show, since construction.
    int64_t PicturesLetGo() const { return m_llPicturesLetGo.load(); }

    // Consecutive read failures (other than end of input) after which a source stops retrying:
    // the network source reopens, the file source stops reading.
    static constexpr int kMaxReadFailures = 50;
    // Reading pauses while the queues hold more than this.
    static constexpr int64_t kMaxAudioQueueBytes = 52428800;
    static constexpr int64_t kMaxVideoQueueBytes = 209715200;
    static constexpr int64_t kRoomWaitMs = 20;
    // How much media time of picture packets the reading queues ahead of the picture decoder,
    // and at most how many bytes of them.
    static constexpr int64_t kPicturePacketsAheadMs = 2000;
    static constexpr int64_t kMaxPicturePacketBytes = 134217728;
    // A decoded picture this late on the player's timeline is not shown: it would put the
    // pictures that far off their sound.
    static constexpr int64_t kLatePictureMs = 80;
    // The picture thread's stop is waited for this long before it is logged as slow (it ends
    // after the picture it is decoding).
    static constexpr int64_t kPictureStopWaitMs = 2000;

signals:
    void signalReadFrame();
    // Target in microseconds.
    void SignalFileSeek(qlonglong llTime);

public slots:
    virtual void slotsReadFrame() = 0;
    virtual void slotsSeekFile(qlonglong llTime) = 0;

protected:
    explicit TsDecodingSource(int32_t iIndex);

    // Receives each converted frame: sound on the source's thread, pictures on the picture
    // thread. uPass counts the rewinds of the input the frame was read after.
    virtual void Deliver(std::shared_ptr<FrameHolder> frame, int64_t llTimeMs, uint64_t uPass) = 0;

    // Posts the next read step unless one is in flight or the source is stopping.
    void PostReadStep();
    // First thing in every read step: the posted step has arrived.
    void ReadStepArrived() { m_bStepPosted = false; }
    // The frame queues are full, or enough picture packets wait to be decoded.
    bool QueuesFull();
    // Waits until there is room, at most kRoomWaitMs so that queued requests (seek, quit) still
    // get in. Pops and clears wake it at once.
    void WaitForRoom();
    void ClearQueues();
    // ms since the first frame of the same kind (0 for that first frame).
    int64_t PositionOf(const FrameHolder& frame, int64_t llTimeMs);
    // Stamps the frame with position, timestamp, duration and index and queues it by kind;
    // the frames that pace the source tell the pace how much time they have left.
    void Enqueue(std::shared_ptr<FrameHolder> frame, int64_t llPosition, int64_t llTimestamp);
    AVIOInterruptCB Interrupt() { return {&TsDecodingSource::InterruptCallback, this}; }
    // Tells the player's timeline whether the opened input has pictures to come.
    void TellPicturesComing()
    {
        if (m_pClock)
            m_pClock->SetPicturesComing(m_decoder.VideoStream() >= 0);
    }
    // Decodes the packet just read when it is sound, or queues it for the picture thread; at the
    // end of the input hands out one held block (DrainStep's answer).
    void DecodeRead();
    bool DrainRead();
    // While pictures are skipped, how little lead the pictures may keep before only key
    // pictures are decoded (TsDecodePace::SetLeadFloor). Set before the thread.
    void SetLeadFloorWhenSkipping(int64_t llFloorMs) { m_pace.SetLeadFloor(llFloorMs); }
    // For an input read ahead of playing (a file): pictures that could only come out late are
    // let go, and pictures decoded too late are left out. A live stream arrives just in time and
    // keeps all it decodes. Set before the thread.
    void LetLatePicturesGo() { m_bLetLatePicturesGo = true; }

    // Picture thread control, from the source's thread. After an open: hands the video decoder
    // on, after the packets queued before it (starting the thread the first time).
    void HandOverPictures();
    // The input (or a pass through it) has ended: the picture decoder gives out what it holds
    // once it reaches this point.
    void EndPicturePass();
    // A seek: the picture packets queued and the pictures still being decoded are stale.
    void DropPicturesQueued();
    // Stops and joins the picture thread; it then frees its decoder. Any thread but that one.
    void StopPictures();
    // The rewinds so far (Deliver's uPass for what is read now); the file source counts them.
    uint64_t m_uReadPass = 0;
    // The furthest end (ms on the stream's clock) of the picture packets read since the last
    // rewind, -1 when none carried a timestamp; and the start of the first one ever read.
    int64_t m_llPassPicturesEndMs = -1;
    int64_t m_llFirstPicturePacketMs = -1;
    AVRational m_readFrameRate{0, 1};

    TsMediaDecoder m_decoder;
    const TsMediaDecoder::Sink m_sink;
    std::atomic<int64_t> m_llDurationMs{0};
    std::atomic<bool> m_bStop{false};
    std::atomic<int32_t> m_iIndex;

    // The stream time of the first frame of each kind (kept across reopens); each kind's own
    // thread sets it, the source's thread reads the pictures'.
    std::atomic<int64_t> m_llVideoBase{-1};
    std::atomic<int64_t> m_llAudioBase{-1};

private:
    enum class EntryKind { kPacket, kEndOfPass, kDecoder };
    struct PictureEntry {
        EntryKind kind = EntryKind::kPacket;
        TsPacketPtr packet;        // kPacket
        TsCodecContextPtr codec;   // kDecoder: the decoder for what follows
        AVRational timeBase{1, 1000};
        AVRational frameRate{0, 1};
        int64_t llDurationUs = 0;  // media time the packet covers
        uint64_t uGeneration = 0;
        uint64_t uPass = 0;
        uint64_t uReadJumps = 0;
    };
    static int InterruptCallback(void* opaque);
    void QueuePicture(PictureEntry entry);
    void DecodePictures();
    // Takes the next entry, or false once stopping.
    bool NextPicture(PictureEntry* pEntry);
    // Whether the entry is from before the latest seek.
    bool Stale(const PictureEntry& entry);
    // Waits while the picture queue is full, false when the entry went stale or the source stops.
    bool WaitForPictureRoom(const PictureEntry& entry);
    // Lets the packet go when its picture could only come out late (and the ones after it up to
    // the next key picture).
    bool LetGo(const AVPacket& packet);
    void DeliverPicture(std::shared_ptr<FrameHolder> frame, int64_t llTimeMs);
    bool PacesTheSource(const FrameHolder& frame) const;
    // The frame's lead on the player's timeline into *pLeadMs; false while no timeline runs.
    bool KeepPace(int64_t llTimestamp, int64_t* pLeadMs);
    // Starts the pace's measures afresh after a jump in the reading.
    void FollowReadJumps(uint64_t uReadJumps);
    void CountWork(int64_t llStartUs);
    void ApplyPace();

    TSFrameQueue m_audioQueue;
    TSFrameQueue m_videoQueue;
    bool m_bStepPosted = false;  // one read step in flight at a time

    // Set before the source's thread starts.
    std::shared_ptr<TsPlaybackClock> m_pClock;
    std::atomic<bool> m_bHasPictures{false};
    bool m_bLetLatePicturesGo = false;
    std::atomic<int64_t> m_llPicturesLetGo{0};

    // The picture queue; the following are protected by m_pictureMutex.
    std::mutex m_pictureMutex;
    std::condition_variable m_pictureCond;
    std::deque<PictureEntry> m_pictureEntries;
    int64_t m_llQueuedPictureUs = 0;
    int64_t m_llQueuedPictureBytes = 0;
    uint64_t m_uPictureGeneration = 0;
    uint64_t m_uTakenGeneration = 0;  // of the entry the picture thread took last

    // Picture-thread state (the thread is started and joined on the source's thread).
    std::thread m_pictureThread;
    std::atomic<bool> m_bPicturesEnded{false};
    TsPictureDecoder m_pictures;
    const TsPictureDecoder::Sink m_pictureSink;
    bool m_bSkipToKey = false;
    uint64_t m_uDecodingGeneration = 0;
    uint64_t m_uDecodingPass = 0;
    int64_t m_llDeliveringMs = 0;    // stream time of the picture being delivered
    int64_t m_llPictureOffsetMs = 0; // a picture's timestamp minus its stream time, in this pass
    bool m_bPictureOffsetKnown = false;
    AVRational m_pictureTimeBase{1, 1000};
    // Packets sent to the decoder (stream ms, when sent) whose pictures have not come out yet,
    // and how long a picture takes from its packet to the queue.
    static constexpr size_t kMaxSentPictures = 256;
    std::deque<std::pair<int64_t, int64_t>> m_sentPictures;
    int64_t m_llPictureDelayMs = 0;

    // The pace: fed by the picture thread, or by the source's thread for an input without
    // pictures. The following are protected by m_paceMutex.
    std::mutex m_paceMutex;
    TsDecodePace m_pace;
    uint64_t m_uClockGeneration = 0;
    uint64_t m_uPacedReadJumps = 0;
    bool m_bToldBehind = false;
    std::atomic<int> m_iPictureSkip{AVDISCARD_DEFAULT};

    // Last: gone before the queues and the decoder they read.
    const TsMemoryCensusEntry m_pictureCensus{"source read-ahead, pictures", [this] { return m_videoQueue.Held(); }};
    const TsMemoryCensusEntry m_soundCensus{"source read-ahead, sound", [this] { return m_audioQueue.Held(); }};
    const TsMemoryCensusEntry m_poolCensus{"decoder pool, idle", [this] { return m_pictures.Pool()->Held(); }};
};
