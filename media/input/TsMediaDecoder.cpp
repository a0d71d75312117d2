/*
 * Opens a media input with FFmpeg, turns its sound into 48 kHz stereo 16-bit blocks and decodes
 * its pictures on a thread of their own. The reading side decodes sound packets directly and moves
 * picture packets into m_pictureEntries, which DecodePictures empties. Enqueue puts finished
 * frames into one queue for sound and one for pictures. A generation number marks what a seek made
 * stale, and a pass number marks a new mapping of stream time to timestamps. m_paceMutex guards
 * the pace that decides how many pictures to skip, and StopPictures must end the thread before its
 * decoder is released.
 */
#include "TsMediaDecoder.h"

#include <cstring>

#include "TsLog.h"
#include "TsTime.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sched.h>
#include <pthread.h>
#include <thread>

namespace {
constexpr int kOutRate = 48000;

const char* ErrorText(int err, char* buf, size_t size)
{
    av_strerror(err, buf, size);
    return buf;
}

}  // namespace

// One packet is reused for all reads; Open reports ENOMEM if this allocation failed.
TsMediaDecoder::TsMediaDecoder() : m_packet(av_packet_alloc()) {}

TsMediaDecoder::~TsMediaDecoder()
{
    Release();
}

int TsMediaDecoder::DecoderThreadCount()
{
    // The cores this process may run on (containers and CI limit them), not the machine's.
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = CPU_COUNT(&set);
    // Used when the affinity call fails, for instance on a machine with more CPUs than cpu_set_t
    // can describe. This may give 0 as well, which the clamp turns into 1; 64 cores become 16.
    if (cores <= 0)
        cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, 16);
}

void TsMediaDecoder::SetPictureHook(PictureHook hook)
{
    TsPictureDecoder::SetPictureHook(hook);
}

// Returns 0 or a negative FFmpeg error, with the stage that failed in pFailedStage. Until the
// stream information is read, everything is held by locals, and after that each failure goes
// through Release, so a failed Open leaves no half-open input.
int TsMediaDecoder::Open(const std::string& strUrl, AVDictionary** ppOptions, const AVIOInterruptCB& interrupt,
                         bool bRequireDecoders, OpenStage* pFailedStage, TsAvioContextPtr io)
{
    Release();
    // Tells the pace that the next frames have no relation to the earlier ones; see
    // FollowReadJumps.
    ++m_uReadJumps;
    OpenStage unused = OpenStage::kNone;
    OpenStage& stage = pFailedStage ? *pFailedStage : unused;
    stage = OpenStage::kOpenInput;
    char err[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (!m_packet) {
        TS_LOG_ERROR("no packet for %s", strUrl.c_str());
        return AVERROR(ENOMEM);
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw)
        return AVERROR(ENOMEM);
    // Must be in place before the input is opened, since connecting and probing can already block.
    raw->interrupt_callback = interrupt;
    if (io) {
        // Only borrowed here. The io parameter keeps ownership and outlives the local format
        // owner, so on an early return the demuxer is closed before its I/O is freed.
        raw->pb = io.get();
        raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    // avformat_open_input frees the context itself on failure (a custom I/O context stays ours).
    int ret = avformat_open_input(&raw, strUrl.c_str(), nullptr, ppOptions);
    if (ret < 0) {
        TS_LOG_WARNING("cannot open %s: %s", strUrl.c_str(), ErrorText(ret, err, sizeof err));
        return ret;
    }
    TsInputContextPtr format(raw);
    ret = avformat_find_stream_info(format.get(), nullptr);
    if (ret < 0) {
        TS_LOG_WARNING("no stream information in %s: %s", strUrl.c_str(), ErrorText(ret, err, sizeof err));
        stage = OpenStage::kStreamInfo;
        return ret;
    }
    m_io = std::move(io);
    m_format = std::move(format);
    stage = OpenStage::kDecoder;
    // The first video and the first audio stream are taken; later ones of the same kind are
    // ignored.
    for (unsigned i = 0; i < m_format->nb_streams; ++i) {
        const AVMediaType type = m_format->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && m_iVideoStream < 0)
            m_iVideoStream = static_cast<int>(i);
        else if (type == AVMEDIA_TYPE_AUDIO && m_iAudioStream < 0)
            m_iAudioStream = static_cast<int>(i);
    }
    if (m_iVideoStream >= 0) {
        // Null with ret at 0 means that the decoder is missing but not required: the input opens
        // anyway and packets of that stream go undecoded.
        m_videoCodec = OpenDecoder(m_iVideoStream, bRequireDecoders, &ret);
        if (ret < 0) {
            Release();
            return ret;
        }
    }
    if (m_iAudioStream >= 0) {
        m_audioCodec = OpenDecoder(m_iAudioStream, bRequireDecoders, &ret);
        if (ret < 0) {
            Release();
            return ret;
        }
    }
    m_decoded.reset(av_frame_alloc());
    if (!m_decoded) {
        Release();
        return AVERROR(ENOMEM);
    }
    stage = OpenStage::kNone;
    return 0;
}

// Reports through pError only when the decoder is required. Otherwise a failure gives null with
// *pError at 0, and the caller carries on without this stream.
TsCodecContextPtr TsMediaDecoder::OpenDecoder(int iStream, bool bRequired, int* pError)
{
    *pError = 0;
    char err[AV_ERROR_MAX_STRING_SIZE] = {0};
    const AVStream* stream = m_format->streams[iStream];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
        TS_LOG_WARNING("no decoder for %s (stream %d)", avcodec_get_name(stream->codecpar->codec_id), iStream);
        if (bRequired)
            *pError = AVERROR_DECODER_NOT_FOUND;
        return nullptr;
    }
    TsCodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        *pError = AVERROR(ENOMEM);
        return nullptr;
    }
    int ret = avcodec_parameters_to_context(ctx.get(), stream->codecpar);
    if (ret >= 0) {
        // The decoder needs the unit of packet times to correct them when it discards samples,
        // such as an encoder's priming.
        ctx->pkt_timebase = stream->time_base;
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            // Has to be set before avcodec_open2, which starts the threads. Sound keeps FFmpeg's
            // default.
            ctx->thread_count = DecoderThreadCount();
        }
        ret = avcodec_open2(ctx.get(), codec, nullptr);
    }
    if (ret < 0) {
        TS_LOG_ERROR("avcodec_open2 failed for %s (stream %d): %s", codec->name, iStream, ErrorText(ret, err, sizeof err));
        if (bRequired)
            *pError = ret;
        return nullptr;
    }
    return ctx;
}

// Returns to the state before Open and may be called repeatedly. The packet is emptied but kept
// for the next Open.
void TsMediaDecoder::Release()
{
    m_bDraining = false;
    m_llNextAudioUs = AV_NOPTS_VALUE;
    m_decoded.reset();
    if (m_packet)
        av_packet_unref(m_packet.get());
    m_videoCodec.reset();
    m_audioCodec.reset();
    // Before m_io, because closing the demuxer can still use the I/O context it was given.
    m_format.reset();
    m_io.reset();
    m_swr.reset();
    // A custom channel layout owns a heap-allocated map, so it is released rather than
    // overwritten.
    av_channel_layout_uninit(&m_swrLayout);
    m_iSwrFormat = -1;
    m_iSwrRate = 0;
    m_iVideoStream = -1;
    m_iAudioStream = -1;
}

int64_t TsMediaDecoder::DurationMs() const
{
    // FFmpeg counts in microseconds, so 12345678 gives 12345. An unknown duration is a negative
    // marker and comes out as 0.
    if (!m_format || m_format->duration < 1)
        return 0;
    return m_format->duration / 1000;
}

TsCodecContextPtr TsMediaDecoder::TakeVideoCodec()
{
    // Leaves m_videoCodec empty, so a second call for the same input gives null. The stream index
    // stays, and IsPicturePacket goes on recognising the packets.
    return std::move(m_videoCodec);
}

AVRational TsMediaDecoder::VideoTimeBase() const
{
    if (!m_format || m_iVideoStream < 0)
        return AVRational{1, 1000};
    return m_format->streams[m_iVideoStream]->time_base;
}

AVRational TsMediaDecoder::VideoFrameRate() const
{
    // A rate of 0/1 means unknown; DecodeRead tests the numerator before it inverts the rate.
    if (!m_format || m_iVideoStream < 0)
        return AVRational{0, 1};
    return av_guess_frame_rate(m_format.get(), m_format->streams[m_iVideoStream], nullptr);
}

int TsMediaDecoder::ReadPacket()
{
    if (!m_format || !m_packet)
        return AVERROR(EINVAL);
    // av_read_frame overwrites the packet without releasing what it held, so the previous data
    // must go first.
    av_packet_unref(m_packet.get());
    return av_read_frame(m_format.get(), m_packet.get());
}

bool TsMediaDecoder::IsPicturePacket() const
{
    return m_packet && m_iVideoStream >= 0 && m_packet->stream_index == m_iVideoStream && m_packet->size > 0 &&
           m_packet->data;
}

void TsMediaDecoder::DecodePacket(const Sink& sink)
{
    const AVPacket* packet = m_packet.get();
    // An empty packet would put the decoder into draining mode mid-stream.
    if (!packet || packet->size <= 0 || !packet->data)
        return;
    // Sound only. Picture packets belong to the decoder that TakeVideoCodec gave away, and other
    // streams are passed over.
    if (packet->stream_index == m_iAudioStream && m_audioCodec)
        DecodeWith(m_audioCodec.get(), m_iAudioStream, packet, sink);
}

void TsMediaDecoder::Drain(const Sink& sink)
{
    while (DrainStep(sink)) {
    }
}

// Gives out at most one held block per call, so a caller can wait for room in between. A decoder
// holding two blocks returns true twice, then false; that last call also makes it usable again.
bool TsMediaDecoder::DrainStep(const Sink& sink)
{
    if (!m_format)
        return false;
    if (!m_bDraining) {
        m_bDraining = true;
        // An empty packet puts a decoder into draining mode: it gives out what it holds.
        if (m_audioCodec)
            avcodec_send_packet(m_audioCodec.get(), nullptr);
    }
    if (m_audioCodec && ReceiveOne(m_audioCodec.get(), m_iAudioStream, sink) >= 0)
        return true;
    EndDrain();
    return false;
}

void TsMediaDecoder::EndDrain()
{
    // A drained decoder refuses further packets until it is flushed, so looping would stay silent
    // without this.
    if (m_audioCodec)
        avcodec_flush_buffers(m_audioCodec.get());
    m_bDraining = false;
    m_llNextAudioUs = AV_NOPTS_VALUE;
}

// The target is in microseconds, as av_seek_frame units are when no stream is named. Returns the
// demuxer's result; the sound decoder is reset either way.
int TsMediaDecoder::Seek(int64_t llTarget, int iFlags)
{
    if (!m_format)
        return AVERROR(EINVAL);
    ++m_uReadJumps;
    // Flushed before the seek: PCM demuxers (WAV) set the next packet's time as they seek, and
    // a flush after it wipes that, so the packets read next restart at time 0.
    avformat_flush(m_format.get());
    int ret;
    if (llTarget <= 0 && m_iAudioStream >= 0 && std::strstr(m_format->iformat->name, "mov")) {
        // Back to the start of an MP4: the sound is the stream sought, to a time before its first
        // frame. The demuxer places the other streams where the sought one lands, and landing
        // on the first picture (time 0) put the sound on its frame at 0, past the encoder's
        // priming frame before it: the decoder then began without it and gave some 10 ms of
        // near-silence at every loop point.
        const AVStream* sound = m_format->streams[m_iAudioStream];
        const int64_t start = sound->start_time != AV_NOPTS_VALUE ? sound->start_time : 0;
        // One second before the first frame, in the stream's own units: with a time base of
        // 1/48000 and a start of 0 this is -48000. The open lower bound allows the demuxer to land
        // at the beginning.
        const int64_t before = start - av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, sound->time_base);
        ret = avformat_seek_file(m_format.get(), m_iAudioStream, INT64_MIN, before, INT64_MAX, iFlags);
    } else {
        ret = avformat_seek_file(m_format.get(), -1, INT64_MIN, llTarget, INT64_MAX, iFlags);
    }
    // What the decoder holds is from before the jump, and so is the time guessed for the next
    // block without a timestamp.
    EndDrain();
    return ret;
}

void TsMediaDecoder::DecodeWith(AVCodecContext* ctx, int iStream, const AVPacket* packet, const Sink& sink)
{
    int ret = avcodec_send_packet(ctx, packet);
    if (ret < 0 && ret != AVERROR(EAGAIN)) {
        if (ret != AVERROR_EOF)
            TS_VLOG(1, "decode failed on stream %d (%d), packet skipped", iStream, ret);
        return;
    }
    // EAGAIN means the decoder took nothing because its output is full. Once the loop below has
    // emptied it the same packet is accepted, so the recursion ends and no sound is lost.
    const bool resend = ret == AVERROR(EAGAIN);
    while (ReceiveOne(ctx, iStream, sink) >= 0) {
    }
    if (resend)
        DecodeWith(ctx, iStream, packet, sink);
}

// Returns 0 when a frame was taken, even if no block came of it, and FFmpeg's negative code when
// there is none. The loops of the callers rely on that difference.
int TsMediaDecoder::ReceiveOne(AVCodecContext* ctx, int iStream, const Sink& sink)
{
    AVFrame* frame = m_decoded.get();
    const int ret = avcodec_receive_frame(ctx, frame);
    if (ret < 0)
        return ret;
    const AVStream* stream = m_format->streams[iStream];
    // A block without a timestamp follows the previous one; the first one starts at 0.
    int64_t timeUs = 0;
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
        timeUs = av_rescale_q(frame->best_effort_timestamp, stream->time_base, AV_TIME_BASE_Q);
    else if (m_llNextAudioUs != AV_NOPTS_VALUE)
        timeUs = m_llNextAudioUs;
    // Before the duration is computed, so that a following block without a timestamp joins the
    // trimmed end.
    TrimToStreamEnd(frame, *stream, timeUs);
    const int64_t durationUs =
        frame->sample_rate > 0 ? av_rescale(frame->nb_samples, AV_TIME_BASE, frame->sample_rate) : 0;
    // For example, 1024 samples at 48000 Hz last 21333 microseconds, so after a block at 0 the
    // next one without a timestamp starts at 21333, which the sink sees as 21 ms.
    m_llNextAudioUs = timeUs + durationUs;
    std::shared_ptr<FrameHolder> out = ConvertSound(frame);
    av_frame_unref(frame);
    if (out)
        sink(std::move(out), timeUs / 1000);
    return 0;
}

void TsMediaDecoder::TrimToStreamEnd(AVFrame* frame, const AVStream& stream, int64_t llTimeUs) const
{
    // Where the container itself says the sound ends (an MP4 track's length), what the last
    // frame holds beyond it is the encoder's padding, up to a frame of zeros with AAC, which
    // played as a gap at every loop point. Ends merely estimated are not trusted.
    if (m_format->duration_estimation_method != AVFMT_DURATION_FROM_STREAM || stream.duration <= 0 ||
        frame->sample_rate <= 0)
        return;
    const int64_t start = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
    const int64_t endUs = av_rescale_q(start + stream.duration, stream.time_base, AV_TIME_BASE_Q);
    // With the end at 1000000 and a 48000 Hz frame starting at 990000, 10000 microseconds remain,
    // so 480 of its 1024 samples are kept. A frame starting at or past the end gives no positive
    // count and stays whole.
    const int64_t samples = av_rescale(endUs - llTimeUs, frame->sample_rate, AV_TIME_BASE);
    if (samples > 0 && samples < frame->nb_samples)
        frame->nb_samples = static_cast<int>(samples);
}

// Gives one interleaved block, or null when there is nothing to deliver or the conversion failed.
// The resampler lives from block to block because it holds back samples that belong to the next
// one.
std::shared_ptr<FrameHolder> TsMediaDecoder::ConvertSound(const AVFrame* frame)
{
    if (frame->nb_samples <= 0 || frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0)
        return nullptr;
    AVChannelLayout layout{};
    // Some streams tell only how many channels they have; the resampler needs an actual layout, so
    // the usual one for that count is assumed.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&layout, frame->ch_layout.nb_channels);
    else if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0)
        return nullptr;
    // Any change of format, rate or layout needs a new resampler. Samples still held by the old
    // one are given up.
    if (m_swr && (m_iSwrFormat != frame->format || m_iSwrRate != frame->sample_rate ||
                  av_channel_layout_compare(&m_swrLayout, &layout) != 0))
        m_swr.reset();
    if (!m_swr) {
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        SwrContext* raw = nullptr;
        int ret = swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_S16, kOutRate, &layout,
                                      static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        TsSwrContextPtr swr(raw);
        if (ret >= 0 && swr)
            ret = swr_init(swr.get());
        if (ret < 0 || !swr) {
            TS_LOG_WARNING("no sound conversion for %d Hz, %d ch, format %d", frame->sample_rate,
                           layout.nb_channels, frame->format);
            av_channel_layout_uninit(&layout);
            return nullptr;
        }
        m_swr = std::move(swr);
        av_channel_layout_uninit(&m_swrLayout);
        m_swrLayout = layout;  // takes over what layout owned
        // Cleared so that the uninit below cannot free the map m_swrLayout now owns.
        layout = AVChannelLayout{};
        m_iSwrFormat = frame->format;
        m_iSwrRate = frame->sample_rate;
    }
    av_channel_layout_uninit(&layout);
    // An upper bound that includes samples held from earlier calls, so it can exceed what this
    // frame alone would yield.
    const int capacity = swr_get_out_samples(m_swr.get(), frame->nb_samples);
    if (capacity <= 0)
        return nullptr;
    // Four bytes per sample position: two channels of 16 bits.
    std::unique_ptr<uint8_t[]> samples(new uint8_t[static_cast<size_t>(capacity) * 4]);
    uint8_t* dst[1] = {samples.get()};
    const int converted = swr_convert(m_swr.get(), dst, capacity, const_cast<const uint8_t**>(frame->extended_data),
                                      frame->nb_samples);
    if (converted < 0) {
        TS_LOG_WARNING("sound conversion failed (%d), block dropped", converted);
        // The next block then builds a fresh resampler instead of using one in an unknown state.
        m_swr.reset();
        return nullptr;
    }
    // Normal while the resampler is still filling its filter; the samples come out with a later
    // block.
    if (converted == 0)
        return nullptr;
    auto out = CreateFrameHolder();
    out->iType = FrameHolder::kAudio;
    // The holder receives the buffer with the length really converted, not the capacity.
    out->ResetData(samples.release(), converted * 4);
    out->iChannels = 2;
    out->iSampleRate = kOutRate;
    out->iBitsPerSample = 16;
    return out;
}

namespace {
int64_t MonotonicUs()
{
    // A steady clock, so setting the system time cannot distort the measured work.
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

TsDecodingSource::TsDecodingSource(int32_t iIndex)
    : m_sink([this](std::shared_ptr<FrameHolder> frame, int64_t llTimeMs) {
          Deliver(std::move(frame), llTimeMs, m_uReadPass);
      }),
      m_iIndex(iIndex),
      m_pictureSink([this](std::shared_ptr<FrameHolder> frame, int64_t llTimeMs) {
          DeliverPicture(std::move(frame), llTimeMs);
      })
{
    // Queued, so emitting only posts an event: a read step can ask for the next one without
    // recursion, and seeks run between steps rather than inside one.
    connect(this, &TsDecodingSource::signalReadFrame, this, &TsDecodingSource::slotsReadFrame, Qt::QueuedConnection);
    connect(this, &TsDecodingSource::SignalFileSeek, this, &TsDecodingSource::slotsSeekFile, Qt::QueuedConnection);
}

TsDecodingSource::~TsDecodingSource()
{
    StopPictures();
    m_decoder.Release();
}

int TsDecodingSource::InterruptCallback(void* opaque)
{
    // FFmpeg polls this during blocking I/O and gives up on 1, which lets a stop end a stalled
    // connection. The opaque pointer must be this object.
    return static_cast<TsDecodingSource*>(opaque)->m_bStop.load() ? 1 : 0;
}

void TsDecodingSource::PostReadStep()
{
    // One posted step at a time: while the flag is set, further calls add nothing to the event
    // queue.
    if (m_bStepPosted || m_bStop)
        return;
    m_bStepPosted = true;
    emit signalReadFrame();
}

bool TsDecodingSource::QueuesFull()
{
    if (m_audioQueue.TotalBytes() > kMaxAudioQueueBytes || m_videoQueue.TotalBytes() > kMaxVideoQueueBytes)
        return true;
    std::lock_guard<std::mutex> lock(m_pictureMutex);
    // Packets waiting are limited both by playing time and by bytes, because a high bit rate could
    // use a lot of memory within the allowed time.
    return m_llQueuedPictureUs >= kPicturePacketsAheadMs * 1000 || m_llQueuedPictureBytes > kMaxPicturePacketBytes;
}

// Waits for the first limit that is exceeded, and for kRoomWaitMs at most in one wait. A return
// does not promise room; the caller has to ask QueuesFull again.
void TsDecodingSource::WaitForRoom()
{
    // Reading ahead as far as it may: whatever was skipped is caught up. With pictures, the
    // picture thread tells the pace.
    if (m_pClock && !m_bHasPictures) {
        std::lock_guard<std::mutex> lock(m_paceMutex);
        m_pace.ObserveAhead(GetTimeMs());
        ApplyPace();
    }
    if (m_videoQueue.TotalBytes() > kMaxVideoQueueBytes) {
        m_videoQueue.WaitUntilBytesAtMost(kMaxVideoQueueBytes, kRoomWaitMs);
    } else if (m_audioQueue.TotalBytes() > kMaxAudioQueueBytes) {
        m_audioQueue.WaitUntilBytesAtMost(kMaxAudioQueueBytes, kRoomWaitMs);
    } else {
        std::unique_lock<std::mutex> lock(m_pictureMutex);
        m_pictureCond.wait_for(lock, std::chrono::milliseconds(kRoomWaitMs), [&] {
            // The exact opposite of the packet test in QueuesFull; the two must change together or
            // the wait would end too early or too late.
            return m_bStop.load() || (m_llQueuedPictureUs < kPicturePacketsAheadMs * 1000 &&
                                      m_llQueuedPictureBytes <= kMaxPicturePacketBytes);
        });
    }
}

void TsDecodingSource::ClearQueues()
{
    m_audioQueue.Clear();
    m_videoQueue.Clear();
}

// Sound and pictures each count from their own first frame. A negative base means none has come
// yet: a first frame at 1400 ms gets position 0 and sets the base, and one at 1440 gets 40.
int64_t TsDecodingSource::PositionOf(const FrameHolder& frame, int64_t llTimeMs)
{
    std::atomic<int64_t>& base = frame.iType == FrameHolder::kVideo ? m_llVideoBase : m_llAudioBase;
    int64_t first = base.load();
    if (first < 0) {
        first = llTimeMs;
        base = first;
    }
    return llTimeMs - first;
}

bool TsDecodingSource::PacesTheSource(const FrameHolder& frame) const
{
    // The pictures are what give way; the sound paces only an input without them.
    return (frame.iType == FrameHolder::kVideo) == m_bHasPictures.load();
}

// Stamps the frame, lets the pace see it if its kind sets the pace, and queues it. Sound is queued
// however late it is; a picture can still be let go here.
void TsDecodingSource::Enqueue(std::shared_ptr<FrameHolder> frame, int64_t llPosition, int64_t llTimestamp)
{
    frame->llPosition = llPosition;
    frame->llTimestamp = llTimestamp;
    frame->llDuration = m_llDurationMs.load();
    frame->iSourceIndex = m_iIndex.load();
    int64_t lead = 0;
    bool timed = false;
    if (PacesTheSource(*frame)) {
        std::lock_guard<std::mutex> lock(m_paceMutex);
        m_pace.ObserveMade(llTimestamp);
        timed = KeepPace(llTimestamp, &lead);
    }
    if (frame->iType != FrameHolder::kVideo) {
        m_audioQueue.Push(std::move(frame));
        return;
    }
    // On the picture thread: the pictures of this pass map their stream time on timestamps so.
    m_llPictureOffsetMs = llTimestamp - m_llDeliveringMs;
    m_bPictureOffsetKnown = true;
    // A negative lead is time already past. timed is false without a clock or when the clock
    // cannot place the timestamp, and then the picture is kept.
    if (m_bLetLatePicturesGo && timed && lead < -kLatePictureMs) {
        ++m_llPicturesLetGo;
        return;
    }
    // A seek since the packet was taken makes the picture stale; checked and pushed under the
    // lock the seek takes.
    std::lock_guard<std::mutex> lock(m_pictureMutex);
    if (m_uTakenGeneration == m_uPictureGeneration)
        m_videoQueue.Push(std::move(frame));
}

void TsDecodingSource::DecodeRead()
{
    if (m_decoder.IsPicturePacket()) {
        // Without a picture decoder the packet is dropped here.
        if (!m_bHasPictures)
            return;
        const AVPacket* read = m_decoder.Packet();
        const AVRational timeBase = m_decoder.VideoTimeBase();
        PictureEntry entry;
        // The length feeds the read-ahead limit, so there must be one: the packet's own, else one
        // frame at the stream's rate (25 per second gives 40000 microseconds), else 40 ms.
        if (read->duration > 0)
            entry.llDurationUs = av_rescale_q(read->duration, timeBase, AV_TIME_BASE_Q);
        else if (m_readFrameRate.num > 0 && m_readFrameRate.den > 0)
            entry.llDurationUs = av_rescale_q(1, av_inv_q(m_readFrameRate), AV_TIME_BASE_Q);
        else
            entry.llDurationUs = 40000;
        if (read->pts != AV_NOPTS_VALUE) {
            const int64_t startUs = av_rescale_q(read->pts, timeBase, AV_TIME_BASE_Q);
            // Packets arrive in decoding order, so the last one read need not end last; hence the
            // maximum.
            m_llPassPicturesEndMs = std::max(m_llPassPicturesEndMs, (startUs + entry.llDurationUs) / 1000);
            if (m_llFirstPicturePacketMs < 0)
                m_llFirstPicturePacketMs = startUs / 1000;
        }
        entry.packet.reset(av_packet_alloc());
        if (!entry.packet)
            return;
        // Moves the data without copying and leaves the reader's packet blank, so its times are
        // read above.
        av_packet_move_ref(entry.packet.get(), m_decoder.Packet());
        QueuePicture(std::move(entry));
        return;
    }
    // The pace is fed by one side: this thread when there is only sound, the picture thread
    // otherwise.
    const bool paces = !m_bHasPictures;
    if (paces) {
        std::lock_guard<std::mutex> lock(m_paceMutex);
        FollowReadJumps(m_decoder.ReadJumps());
    }
    const int64_t start = MonotonicUs();
    // Outside the lock, since delivering a block takes m_paceMutex again in Enqueue.
    m_decoder.DecodePacket(m_sink);
    if (paces)
        CountWork(start);
}

// The counterpart of DecodeRead at the end of the input. Returns true while more held sound may
// follow.
bool TsDecodingSource::DrainRead()
{
    const bool paces = !m_bHasPictures;
    if (paces) {
        std::lock_guard<std::mutex> lock(m_paceMutex);
        FollowReadJumps(m_decoder.ReadJumps());
    }
    const int64_t start = MonotonicUs();
    const bool more = m_decoder.DrainStep(m_sink);
    if (paces)
        CountWork(start);
    return more;
}

void TsDecodingSource::HandOverPictures()
{
    TsCodecContextPtr codec = m_decoder.TakeVideoCodec();
    m_bHasPictures = codec != nullptr;
    if (!codec)
        return;
    m_readFrameRate = m_decoder.VideoFrameRate();
    PictureEntry entry;
    // The decoder travels through the same queue as the packets, so pictures of the previous input
    // are still decoded by the old one.
    entry.kind = EntryKind::kDecoder;
    entry.codec = std::move(codec);
    entry.timeBase = m_decoder.VideoTimeBase();
    entry.frameRate = m_readFrameRate;
    QueuePicture(std::move(entry));
    // Started for the first input with pictures; later inputs send their decoder to the running
    // thread.
    if (!m_pictureThread.joinable() && !m_bStop)
        m_pictureThread = std::thread(&TsDecodingSource::DecodePictures, this);
}

void TsDecodingSource::EndPicturePass()
{
    if (!m_bHasPictures)
        return;
    PictureEntry entry;
    // Stands behind the last packet of the pass, so the thread drains the pictures its decoder
    // still holds before it meets the next pass.
    entry.kind = EntryKind::kEndOfPass;
    QueuePicture(std::move(entry));
}

void TsDecodingSource::QueuePicture(PictureEntry entry)
{
    {
        std::lock_guard<std::mutex> lock(m_pictureMutex);
        // Stamped under the lock DropPicturesQueued takes, so an entry is either dropped by a seek
        // or carries the new generation.
        entry.uGeneration = m_uPictureGeneration;
        entry.uPass = m_uReadPass;
        entry.uReadJumps = m_decoder.ReadJumps();
        m_llQueuedPictureUs += entry.llDurationUs;
        m_llQueuedPictureBytes += entry.packet ? entry.packet->size : 0;
        m_pictureEntries.push_back(std::move(entry));
    }
    m_pictureCond.notify_all();
}

void TsDecodingSource::DropPicturesQueued()
{
    {
        std::lock_guard<std::mutex> lock(m_pictureMutex);
        // Reaches the entry already taken by the picture thread: it no longer matches, and its
        // pictures are discarded in Enqueue.
        ++m_uPictureGeneration;
        // A decoder handed over stays: the packets after the seek are for it.
        std::deque<PictureEntry> kept;
        for (PictureEntry& entry : m_pictureEntries) {
            if (entry.kind != EntryKind::kDecoder)
                continue;
            // Without the new number the kept decoder would count as stale.
            entry.uGeneration = m_uPictureGeneration;
            kept.push_back(std::move(entry));
        }
        m_pictureEntries.swap(kept);
        m_llQueuedPictureUs = m_llQueuedPictureBytes = 0;
    }
    m_pictureCond.notify_all();
}

void TsDecodingSource::StopPictures()
{
    // Set before the notify, so a woken thread sees it and leaves its loop.
    m_bStop = true;
    m_pictureCond.notify_all();
    if (m_pictureThread.joinable()) {
        const int64_t start = GetTimeMs();
        {
            std::unique_lock<std::mutex> lock(m_pictureMutex);
            // This timed wait only decides whether the warning is logged; the join below waits as
            // long as it takes.
            m_pictureCond.wait_for(lock, std::chrono::milliseconds(kPictureStopWaitMs),
                                   [&] { return m_bPicturesEnded.load(); });
        }
        if (!m_bPicturesEnded)
            TS_LOG_WARNING("channel %d: the picture thread has not ended within %lld ms; waiting for the picture it "
                           "decodes",
                           m_iIndex.load(), static_cast<long long>(kPictureStopWaitMs));
        m_pictureThread.join();
        TS_VLOG(1, "channel %d: picture thread stopped in %lld ms", m_iIndex.load(),
                static_cast<long long>(GetTimeMs() - start));
    }
    // The picture thread has used this decoder without a lock, so it is released only after the
    // join.
    m_pictures.Release();
    std::lock_guard<std::mutex> lock(m_pictureMutex);
    m_pictureEntries.clear();
    m_llQueuedPictureUs = m_llQueuedPictureBytes = 0;
}

// Blocks until there is an entry, and returns false only on a stop. On a stop, entries still
// queued are left for StopPictures to clear.
bool TsDecodingSource::NextPicture(PictureEntry* pEntry)
{
    std::unique_lock<std::mutex> lock(m_pictureMutex);
    while (!m_bStop && m_pictureEntries.empty())
        m_pictureCond.wait_for(lock, std::chrono::milliseconds(kRoomWaitMs));
    if (m_bStop)
        return false;
    *pEntry = std::move(m_pictureEntries.front());
    m_pictureEntries.pop_front();
    m_llQueuedPictureUs -= pEntry->llDurationUs;
    m_llQueuedPictureBytes -= pEntry->packet ? pEntry->packet->size : 0;
    // Remembered for Enqueue, which compares it with the current generation when the decoded
    // picture arrives.
    m_uTakenGeneration = pEntry->uGeneration;
    lock.unlock();
    // Room has appeared, which WaitForRoom may be waiting for on the same condition.
    m_pictureCond.notify_all();
    return true;
}

bool TsDecodingSource::Stale(const PictureEntry& entry)
{
    std::lock_guard<std::mutex> lock(m_pictureMutex);
    return entry.uGeneration != m_uPictureGeneration;
}

// True when the entry may be decoded now, false when a stop or a seek made it pointless. A full
// queue also tells the pace that decoding is as far ahead as it can get.
bool TsDecodingSource::WaitForPictureRoom(const PictureEntry& entry)
{
    while (m_videoQueue.TotalBytes() > kMaxVideoQueueBytes) {
        if (m_bStop || Stale(entry))
            return false;
        if (m_pClock) {
            std::lock_guard<std::mutex> lock(m_paceMutex);
            m_pace.ObserveAhead(GetTimeMs());
            ApplyPace();
        }
        m_videoQueue.WaitUntilBytesAtMost(kMaxVideoQueueBytes, kRoomWaitMs);
    }
    // Asked again because a seek can arrive during the last wait, or when there was room from the
    // start.
    return !m_bStop && !Stale(entry);
}

// Body of the picture thread. It alone uses m_pictures while it runs, as well as the skip-to-key
// state and the list of sent packets, so those need no lock.
void TsDecodingSource::DecodePictures()
{
    pthread_setname_np(pthread_self(), "picture-decode");
    PictureEntry entry;
    while (NextPicture(&entry)) {
        if (entry.uGeneration != m_uDecodingGeneration || entry.uPass != m_uDecodingPass) {
            // A seek drops what the decoder holds; a new pass starts a new mapping of times.
            if (entry.uGeneration != m_uDecodingGeneration)
                m_pictures.Flush();
            m_uDecodingGeneration = entry.uGeneration;
            m_uDecodingPass = entry.uPass;
            m_bSkipToKey = false;
            m_bPictureOffsetKnown = false;
            m_sentPictures.clear();
        }
        {
            std::lock_guard<std::mutex> lock(m_paceMutex);
            FollowReadJumps(entry.uReadJumps);
        }
        switch (entry.kind) {
        case EntryKind::kDecoder:
            m_pictures.Install(std::move(entry.codec), entry.timeBase, entry.frameRate);
            m_pictureTimeBase = entry.timeBase;
            m_sentPictures.clear();
            break;
        case EntryKind::kEndOfPass:
            // Room is checked before each picture, so draining cannot overfill the queue and a
            // seek or stop ends it early.
            while (WaitForPictureRoom(entry) && m_pictures.DrainStep(m_pictureSink)) {
            }
            m_sentPictures.clear();
            break;
        case EntryKind::kPacket: {
            // Judged before waiting for room, so a packet that is let go costs neither a wait nor
            // decoding.
            if (LetGo(*entry.packet))
                break;
            if (!WaitForPictureRoom(entry))
                break;
            const AVDiscard skip = static_cast<AVDiscard>(m_iPictureSkip.load());
            // The pace may change the wanted level from another thread, so the decoder is told
            // here, between two packets.
            if (skip != m_pictures.Skip())
                m_pictures.SetSkip(skip);
            if (entry.packet->pts != AV_NOPTS_VALUE) {
                // Bounds the list when packets go in but no pictures come out, as when the decoder
                // skips them.
                if (m_sentPictures.size() >= kMaxSentPictures)
                    m_sentPictures.pop_front();
                m_sentPictures.emplace_back(av_rescale_q(entry.packet->pts, m_pictureTimeBase, AV_TIME_BASE_Q) / 1000,
                                            GetTimeMs());
            }
            const int64_t start = MonotonicUs();
            m_pictures.Decode(entry.packet.get(), m_pictureSink);
            CountWork(start);
            break;
        }
        }
        // Frees the packet now instead of keeping it while NextPicture waits.
        entry = PictureEntry();
    }
    std::lock_guard<std::mutex> lock(m_pictureMutex);
    // Set under the mutex, so StopPictures cannot test the flag and then miss this notify.
    m_bPicturesEnded = true;
    m_pictureCond.notify_all();
}

// Decides whether a packet is left undecoded because its picture would be late. Once one has gone,
// the packets after it go too until a key picture, from which decoding can start again.
bool TsDecodingSource::LetGo(const AVPacket& packet)
{
    const bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    if (m_bSkipToKey && !key) {
        ++m_llPicturesLetGo;
        return true;
    }
    m_bSkipToKey = false;
    // Left out by the decoder anyway, at no cost.
    if (!key && m_iPictureSkip.load() == AVDISCARD_NONKEY)
        return false;
    // The offset is known once a picture of this pass has reached Enqueue; before that a packet's
    // time cannot be compared with the clock.
    if (!m_bLetLatePicturesGo || !m_pClock || !m_bPictureOffsetKnown || packet.pts == AV_NOPTS_VALUE)
        return false;
    // Only a decoder the pace already skips for (slower than playing, or its lead falling) is
    // behind. One starting up, or held a moment by a busy machine, hands a few pictures over a
    // little late and then catches up by itself; letting one of them go would cost every picture
    // up to the next key picture.
    if (m_iPictureSkip.load() == AVDISCARD_DEFAULT)
        return false;
    const int64_t now = GetTimeMs();
    // A packet at stream time 2000 with an offset of 5000 is due at timestamp 7000.
    const int64_t timestamp =
        av_rescale_q(packet.pts, m_pictureTimeBase, AV_TIME_BASE_Q) / 1000 + m_llPictureOffsetMs;
    int64_t lead = 0;
    uint64_t generation = 0;
    // With pictures taking 45 ms, a lead of 30 lets the packet go and a lead of 60 decodes it.
    if (!m_pClock->LeadOf(timestamp, now, &lead, &generation) || lead >= m_llPictureDelayMs)
        return false;
    // Its picture could only come out late: it goes, and the pictures that may refer to it up to
    // the next key picture with it.
    m_bSkipToKey = true;
    ++m_llPicturesLetGo;
    std::lock_guard<std::mutex> lock(m_paceMutex);
    m_pace.ObserveLetGo(now, key);
    ApplyPace();
    return true;
}

void TsDecodingSource::DeliverPicture(std::shared_ptr<FrameHolder> frame, int64_t llTimeMs)
{
    // How long pictures take from their packet to the queue, decoder threads' delay included:
    // what a packet's lead must cover for its picture to be on time. Rises at once, falls slowly.
    const int64_t now = GetTimeMs();
    // Packets are listed in decoding order, so some pictures are not measured. After 0, 120, 40,
    // 80 the picture at 40 finds 120 in front and measures nothing; the one at 120 is measured and
    // clears 40 and 80 as well.
    while (!m_sentPictures.empty() && m_sentPictures.front().first <= llTimeMs) {
        if (m_sentPictures.front().first == llTimeMs) {
            const int64_t delay = now - m_sentPictures.front().second;
            // From 80 ms, a delay of 120 gives 120 at once, while a delay of 40 gives (560 + 40) /
            // 8 = 75.
            m_llPictureDelayMs = std::max(delay, (7 * m_llPictureDelayMs + delay) / 8);
        }
        m_sentPictures.pop_front();
    }
    // Must be set before Deliver, because Enqueue derives the timestamp offset from it.
    m_llDeliveringMs = llTimeMs;
    Deliver(std::move(frame), llTimeMs, m_uDecodingPass);
}

// The caller holds m_paceMutex.
void TsDecodingSource::FollowReadJumps(uint64_t uReadJumps)
{
    // A seek, a rewind at the loop or a reopen: the frames that come next start a new stretch
    // (a seek may even go back a little to its key picture) and measure nothing against the
    // frames before.
    if (uReadJumps == m_uPacedReadJumps)
        return;
    m_uPacedReadJumps = uReadJumps;
    m_pace.Restart();
}

// Takes m_paceMutex itself, so it must be called without it. The time covers the whole decode
// call, including delivery to the queues.
void TsDecodingSource::CountWork(int64_t llStartUs)
{
    if (!m_pClock)
        return;
    std::lock_guard<std::mutex> lock(m_paceMutex);
    m_pace.ObserveWork(MonotonicUs() - llStartUs, GetTimeMs());
    ApplyPace();
}

// The caller holds m_paceMutex. Returns false, having observed nothing, when there is no clock or
// it cannot place the timestamp.
bool TsDecodingSource::KeepPace(int64_t llTimestamp, int64_t* pLeadMs)
{
    if (!m_pClock)
        return false;
    const int64_t now = GetTimeMs();
    uint64_t generation = 0;
    bool late = false;
    if (!m_pClock->LeadOf(llTimestamp, now, pLeadMs, &generation, &late))
        return false;
    // The clock started a new timeline, so the pace is told before it sees the first lead measured
    // on it.
    if (generation != m_uClockGeneration) {
        m_uClockGeneration = generation;
        m_pace.NewTimeline(late);
    }
    m_pace.Observe(*pLeadMs, now);
    ApplyPace();
    return true;
}

// Turns the pace's level into a skip setting and reports when falling behind begins or ends. The
// caller holds m_paceMutex.
void TsDecodingSource::ApplyPace()
{
    // Indexed by the pace's level, so the order must match it: nothing skipped, then unreferenced
    // pictures, then bidirectional ones, then all but key pictures.
    static constexpr AVDiscard kDiscards[] = {AVDISCARD_DEFAULT, AVDISCARD_NONREF, AVDISCARD_BIDIR, AVDISCARD_NONKEY};
    const AVDiscard skip = kDiscards[static_cast<int>(m_pace.Level())];
    // exchange returns the previous setting, so a message appears only when it changes.
    if (m_iPictureSkip.exchange(skip) != skip)
        TS_VLOG(1, "channel %d: picture skip %d, %lld ms short of the read-ahead it keeps", m_iIndex.load(),
                static_cast<int>(skip), static_cast<long long>(m_pace.ShortfallMs()));
    if (m_pace.Behind() == m_bToldBehind)
        return;
    m_bToldBehind = m_pace.Behind();
    if (m_bToldBehind)
        TS_LOG_WARNING("channel %d: decoding cannot keep up even skipping pictures: its pictures have been let go "
                       "or more than %lld ms short of their read-ahead for %lld ms (%lld ms short now)",
                       m_iIndex.load(), static_cast<long long>(TsDecodePace::kBehindShortMs),
                       static_cast<long long>(TsDecodePace::kBehindAfterMs),
                       static_cast<long long>(m_pace.ShortfallMs()));
    else
        TS_LOG_WARNING("channel %d: pictures decode in time again", m_iIndex.load());
    // Emitted with m_paceMutex held: a slot connected directly runs inside the lock and must not
    // call anything that takes it.
    emit signalPaceChanged(m_bToldBehind);
}
