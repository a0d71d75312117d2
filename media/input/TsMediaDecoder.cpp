#include "TsMediaDecoder.h"

#include <cstring>

#include "TsLog.h"
#include "TsPictureSizeTarget.h"
#include "TsTime.h"

#include <libyuv/convert_argb.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sched.h>
#include <thread>

namespace {
constexpr int kOutRate = 48000;

std::atomic<TsMediaDecoder::PictureHook> g_pictureHook{nullptr};

const char* ErrorText(int err, char* buf, size_t size)
{
    av_strerror(err, buf, size);
    return buf;
}

// The decoders' usual formats in one libyuv pass that also writes the rows bottom-up (negative
// height). Same matrix as the general conversion below (BT.601, range by format), about twice
// as fast. False for any other format.
bool ConvertCommonFormat(const AVFrame* frame, uint8_t* dst, int stride)
{
    const int w = frame->width;
    const int h = frame->height;
    const uint8_t* const* p = frame->data;
    const int* s = frame->linesize;
    if (s[0] <= 0)
        return false;
    switch (frame->format) {
    case AV_PIX_FMT_YUV420P:
        return libyuv::I420ToARGB(p[0], s[0], p[1], s[1], p[2], s[2], dst, stride, w, -h) == 0;
    case AV_PIX_FMT_YUVJ420P:
        return libyuv::J420ToARGB(p[0], s[0], p[1], s[1], p[2], s[2], dst, stride, w, -h) == 0;
    case AV_PIX_FMT_YUV422P:
        return libyuv::I422ToARGB(p[0], s[0], p[1], s[1], p[2], s[2], dst, stride, w, -h) == 0;
    case AV_PIX_FMT_YUVJ422P:
        return libyuv::J422ToARGB(p[0], s[0], p[1], s[1], p[2], s[2], dst, stride, w, -h) == 0;
    case AV_PIX_FMT_YUV444P:
        return libyuv::I444ToARGB(p[0], s[0], p[1], s[1], p[2], s[2], dst, stride, w, -h) == 0;
    case AV_PIX_FMT_NV12:
        return libyuv::NV12ToARGB(p[0], s[0], p[1], s[1], dst, stride, w, -h) == 0;
    default:
        return false;
    }
}
}  // namespace

TsMediaDecoder::TsMediaDecoder()
    : m_packet(av_packet_alloc()), m_picturePool(std::make_shared<TsFrameBufferPool>())
{
}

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
    if (cores <= 0)
        cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, 16);
}

void TsMediaDecoder::SetPictureHook(PictureHook hook)
{
    g_pictureHook.store(hook);
}

void TsMediaDecoder::SetPictureSkip(AVDiscard skip)
{
    m_pictureSkip = skip;
    if (m_videoCodec)
        m_videoCodec->skip_frame = skip;
}

int TsMediaDecoder::Open(const std::string& strUrl, AVDictionary** ppOptions, const AVIOInterruptCB& interrupt,
                         bool bRequireDecoders, OpenStage* pFailedStage, TsAvioContextPtr io)
{
    Release();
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
    raw->interrupt_callback = interrupt;
    if (io) {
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
    for (unsigned i = 0; i < m_format->nb_streams; ++i) {
        const AVMediaType type = m_format->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && m_iVideoStream < 0)
            m_iVideoStream = static_cast<int>(i);
        else if (type == AVMEDIA_TYPE_AUDIO && m_iAudioStream < 0)
            m_iAudioStream = static_cast<int>(i);
    }
    if (m_iVideoStream >= 0) {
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
        ctx->pkt_timebase = stream->time_base;
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            ctx->thread_count = DecoderThreadCount();
            ctx->skip_frame = m_pictureSkip;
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

void TsMediaDecoder::Release()
{
    m_heldPictures.clear();
    m_bDraining = false;
    m_llNextVideoUs = AV_NOPTS_VALUE;
    m_llNextAudioUs = AV_NOPTS_VALUE;
    m_sws.reset();
    m_decoded.reset();
    if (m_packet)
        av_packet_unref(m_packet.get());
    m_videoCodec.reset();
    m_audioCodec.reset();
    m_format.reset();
    m_io.reset();
    m_swr.reset();
    av_channel_layout_uninit(&m_swrLayout);
    m_iSwrFormat = -1;
    m_iSwrRate = 0;
    m_iVideoStream = -1;
    m_iAudioStream = -1;
}

int64_t TsMediaDecoder::DurationMs() const
{
    if (!m_format || m_format->duration < 1)
        return 0;
    return m_format->duration / 1000;
}

int TsMediaDecoder::ReadPacket()
{
    if (!m_format || !m_packet)
        return AVERROR(EINVAL);
    av_packet_unref(m_packet.get());
    return av_read_frame(m_format.get(), m_packet.get());
}

void TsMediaDecoder::DecodePacket(const Sink& sink)
{
    const AVPacket* packet = m_packet.get();
    // An empty packet would put the decoder into draining mode mid-stream.
    if (!packet || packet->size <= 0 || !packet->data)
        return;
    if (packet->stream_index == m_iVideoStream && m_videoCodec) {
        if (m_llSoundFirstUs <= 0 || !m_audioCodec) {
            DecodeHeldPictures(sink, true);
            DecodeWith(m_videoCodec.get(), m_iVideoStream, packet, sink);
            return;
        }
        TsPacketPtr held(av_packet_alloc());
        if (!held || av_packet_ref(held.get(), packet) < 0) {
            DecodeWith(m_videoCodec.get(), m_iVideoStream, packet, sink);
            return;
        }
        m_heldPictures.push_back(std::move(held));
    } else if (packet->stream_index == m_iAudioStream && m_audioCodec) {
        DecodeWith(m_audioCodec.get(), m_iAudioStream, packet, sink);
    }
    DecodeHeldPictures(sink, false);
}

int64_t TsMediaDecoder::HeldPictureUs(const AVPacket& packet) const
{
    // Decoding order: the decoding time where there is one.
    const int64_t ts = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    if (ts == AV_NOPTS_VALUE)
        return AV_NOPTS_VALUE;
    return av_rescale_q(ts, m_format->streams[m_iVideoStream]->time_base, AV_TIME_BASE_Q);
}

void TsMediaDecoder::DecodeHeldPictures(const Sink& sink, bool bAll)
{
    while (!m_heldPictures.empty()) {
        const int64_t at = HeldPictureUs(*m_heldPictures.front());
        const bool due = bAll || m_heldPictures.size() > kMaxHeldPictures || at == AV_NOPTS_VALUE ||
                         (m_llNextAudioUs != AV_NOPTS_VALUE && at <= m_llNextAudioUs - m_llSoundFirstUs);
        if (!due)
            return;
        TsPacketPtr packet = std::move(m_heldPictures.front());
        m_heldPictures.pop_front();
        DecodeWith(m_videoCodec.get(), m_iVideoStream, packet.get(), sink);
    }
}

void TsMediaDecoder::Drain(const Sink& sink)
{
    while (DrainStep(sink)) {
    }
}

bool TsMediaDecoder::DrainStep(const Sink& sink)
{
    if (!m_format)
        return false;
    if (!m_bDraining && !m_heldPictures.empty()) {
        // The input has ended: the pictures held back go first, one per step.
        TsPacketPtr packet = std::move(m_heldPictures.front());
        m_heldPictures.pop_front();
        DecodeWith(m_videoCodec.get(), m_iVideoStream, packet.get(), sink);
        return true;
    }
    if (!m_bDraining) {
        m_bDraining = true;
        m_bVideoDrained = !m_videoCodec;
        m_bAudioDrained = !m_audioCodec;
        // An empty packet puts a decoder into draining mode: it gives out what it holds.
        if (m_videoCodec)
            avcodec_send_packet(m_videoCodec.get(), nullptr);
        if (m_audioCodec)
            avcodec_send_packet(m_audioCodec.get(), nullptr);
    }
    if (!m_bVideoDrained) {
        if (ReceiveOne(m_videoCodec.get(), m_iVideoStream, sink) >= 0)
            return true;
        m_bVideoDrained = true;
    }
    if (!m_bAudioDrained) {
        if (ReceiveOne(m_audioCodec.get(), m_iAudioStream, sink) >= 0)
            return true;
        m_bAudioDrained = true;
    }
    EndDrain();
    return false;
}

void TsMediaDecoder::EndDrain()
{
    m_heldPictures.clear();
    if (m_videoCodec)
        avcodec_flush_buffers(m_videoCodec.get());
    if (m_audioCodec)
        avcodec_flush_buffers(m_audioCodec.get());
    m_bDraining = false;
    m_llNextVideoUs = AV_NOPTS_VALUE;
    m_llNextAudioUs = AV_NOPTS_VALUE;
}

int TsMediaDecoder::Seek(int64_t llTarget, int iFlags)
{
    if (!m_format)
        return AVERROR(EINVAL);
    ++m_uReadJumps;
    // Flushed before the seek: PCM demuxers (WAV) set the next packet's time as they seek, and
    // a flush after it wipes that, so the packets read next restart at time 0.
    avformat_flush(m_format.get());
    const int ret = avformat_seek_file(m_format.get(), -1, INT64_MIN, llTarget, INT64_MAX, iFlags);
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
    const bool resend = ret == AVERROR(EAGAIN);
    while (ReceiveOne(ctx, iStream, sink) >= 0) {
    }
    if (resend)
        DecodeWith(ctx, iStream, packet, sink);
}

int TsMediaDecoder::ReceiveOne(AVCodecContext* ctx, int iStream, const Sink& sink)
{
    AVFrame* frame = m_decoded.get();
    const int ret = avcodec_receive_frame(ctx, frame);
    if (ret < 0)
        return ret;
    const AVStream* stream = m_format->streams[iStream];
    const bool video = ctx->codec_type == AVMEDIA_TYPE_VIDEO;
    int64_t& nextUs = video ? m_llNextVideoUs : m_llNextAudioUs;
    // A frame without a timestamp (raw elementary streams) follows the previous one of its
    // kind; the first one starts at 0.
    int64_t timeUs = 0;
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
        timeUs = av_rescale_q(frame->best_effort_timestamp, stream->time_base, AV_TIME_BASE_Q);
    else if (nextUs != AV_NOPTS_VALUE)
        timeUs = nextUs;
    int64_t durationUs = 0;
    if (video) {
        if (frame->pkt_duration > 0) {
            durationUs = av_rescale_q(frame->pkt_duration, stream->time_base, AV_TIME_BASE_Q);
        } else {
            const AVRational rate = av_guess_frame_rate(m_format.get(), const_cast<AVStream*>(stream), frame);
            if (rate.num > 0 && rate.den > 0)
                durationUs = av_rescale_q(1, av_inv_q(rate), AV_TIME_BASE_Q);
        }
    } else if (frame->sample_rate > 0) {
        durationUs = av_rescale(frame->nb_samples, AV_TIME_BASE, frame->sample_rate);
    }
    nextUs = timeUs + durationUs;
    if (video) {
        if (PictureHook hook = g_pictureHook.load())
            hook();
    }
    std::shared_ptr<FrameHolder> out = video ? ConvertPicture(frame) : ConvertSound(frame);
    av_frame_unref(frame);
    if (out)
        sink(std::move(out), timeUs / 1000);
    return 0;
}

std::shared_ptr<FrameHolder> TsMediaDecoder::ConvertPicture(const AVFrame* frame)
{
    const int sourceWidth = frame->width;
    const int sourceHeight = frame->height;
    if (sourceWidth <= 0 || sourceHeight <= 0 || frame->format < 0)
        return nullptr;
    // A picture larger than any consumer of the channel needs is scaled down in this pass, so
    // that the queues, the compose, the preview and the encoder work on what goes out.
    const TsPictureSize size = TsNeededPictureSize(sourceWidth, sourceHeight, TsCurrentPictureNeeds());
    const int width = size.iWidth;
    const int height = size.iHeight;
    const bool scaling = width != sourceWidth || height != sourceHeight;
    const int stride = width * 4;
    const size_t bytes = static_cast<size_t>(stride) * height;
    auto out = CreateFrameHolder();
    out->iType = FrameHolder::kVideo;
    out->iWidth = width;
    out->iHeight = height;
    out->iBytesPerPixel = 4;
    out->AdoptPooledData(m_picturePool->Take(bytes), static_cast<int32_t>(bytes), m_picturePool);
    if (!scaling && ConvertCommonFormat(frame, out->pData, stride))
        return out;
    if (scaling && ShrinkPlanar(frame, width, height, out->pData, stride))
        return out;
    // Same parameters give back the same context; any change makes a new one.
    // swscale's vector output is exact only for widths that are a multiple of 16: at other
    // widths it leaves the last pixels of a row unwritten or writes whole blocks past the row's
    // end, and written backwards its rows differ. Those widths take the exact rounding and a
    // padded scratch picture. Shrinking averages the source pixels under each output pixel.
    const bool fastWidth = width % 16 == 0;
    const int filter = scaling ? SWS_AREA : SWS_FAST_BILINEAR;
    const int flags = fastWidth ? filter : filter | SWS_ACCURATE_RND;
    SwsContext* sws =
        sws_getCachedContext(m_sws.release(), sourceWidth, sourceHeight, static_cast<AVPixelFormat>(frame->format),
                             width, height, AV_PIX_FMT_BGRA, flags, nullptr, nullptr, nullptr);
    m_sws.reset(sws);
    if (!sws) {
        TS_LOG_WARNING("no picture conversion for %dx%d format %d to %dx%d", sourceWidth, sourceHeight, frame->format,
                       width, height);
        return nullptr;
    }
    int rows = 0;
    if (fastWidth) {
        // Start at the last row with a negative stride: the conversion writes the rows
        // bottom-up in the same pass.
        uint8_t* dst[4] = {out->pData + static_cast<size_t>(stride) * (height - 1), nullptr, nullptr, nullptr};
        const int dstStride[4] = {-stride, 0, 0, 0};
        rows = sws_scale(sws, frame->data, frame->linesize, 0, sourceHeight, dst, dstStride);
    } else {
        // Written backwards, the exact conversion does not give the same rows either: convert
        // top-down into padded scratch, then copy the rows reversed.
        const size_t scratchSize = bytes + kScratchPadding;
        if (m_pictureScratch.size() < scratchSize)
            m_pictureScratch.resize(scratchSize);
        uint8_t* dst[4] = {m_pictureScratch.data(), nullptr, nullptr, nullptr};
        const int dstStride[4] = {stride, 0, 0, 0};
        rows = sws_scale(sws, frame->data, frame->linesize, 0, sourceHeight, dst, dstStride);
        for (int y = 0; rows > 0 && y < height; ++y)
            std::memcpy(out->pData + static_cast<size_t>(stride) * (height - 1 - y),
                        m_pictureScratch.data() + static_cast<size_t>(stride) * y, stride);
    }
    if (rows <= 0) {
        TS_LOG_WARNING("picture conversion failed for %dx%d to %dx%d", sourceWidth, sourceHeight, width, height);
        m_sws.reset();
        return nullptr;
    }
    return out;
}

// A 4:2:0 source is shrunk in its own format, then turned into BGRA at the small size: the
// averaging runs on 1.5 bytes a pixel instead of 4, and the colour step on the output's pixels
// only (about 40 % less than averaging straight into BGRA). Same matrix and range as the direct
// conversion. False for other layouts, which take the direct path.
bool TsMediaDecoder::ShrinkPlanar(const AVFrame* frame, int width, int height, uint8_t* dst, int stride)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) ||
        desc->nb_components < 3 || desc->log2_chroma_w != 1 || desc->log2_chroma_h != 1)
        return false;
    const bool fullRange = frame->format == AV_PIX_FMT_YUVJ420P;
    SwsContext* sws = sws_getCachedContext(m_sws.release(), frame->width, frame->height,
                                           static_cast<AVPixelFormat>(frame->format), width, height,
                                           fullRange ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P, SWS_AREA, nullptr,
                                           nullptr, nullptr);
    m_sws.reset(sws);
    if (!sws)
        return false;
    // Strides rounded up and padding after each plane: the converter may write whole vector
    // blocks past a row's end.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const int lumaStride = (width + 63) & ~63;
    const int chromaStride = (chromaWidth + 63) & ~63;
    const size_t lumaBytes = static_cast<size_t>(lumaStride) * height + kScratchPadding;
    const size_t chromaBytes = static_cast<size_t>(chromaStride) * chromaHeight + kScratchPadding;
    if (m_planeScratch.size() < lumaBytes + 2 * chromaBytes)
        m_planeScratch.resize(lumaBytes + 2 * chromaBytes);
    uint8_t* planes[4] = {m_planeScratch.data(), m_planeScratch.data() + lumaBytes,
                          m_planeScratch.data() + lumaBytes + chromaBytes, nullptr};
    const int strides[4] = {lumaStride, chromaStride, chromaStride, 0};
    if (sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides) <= 0) {
        m_sws.reset();
        return false;
    }
    // Negative height: rows written bottom-up in the same pass.
    const auto toBgra = fullRange ? libyuv::J420ToARGB : libyuv::I420ToARGB;
    return toBgra(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], dst, stride, width,
                  -height) == 0;
}

std::shared_ptr<FrameHolder> TsMediaDecoder::ConvertSound(const AVFrame* frame)
{
    if (frame->nb_samples <= 0 || frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0)
        return nullptr;
    AVChannelLayout layout{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&layout, frame->ch_layout.nb_channels);
    else if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0)
        return nullptr;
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
        layout = AVChannelLayout{};
        m_iSwrFormat = frame->format;
        m_iSwrRate = frame->sample_rate;
    }
    av_channel_layout_uninit(&layout);
    const int capacity = swr_get_out_samples(m_swr.get(), frame->nb_samples);
    if (capacity <= 0)
        return nullptr;
    std::unique_ptr<uint8_t[]> samples(new uint8_t[static_cast<size_t>(capacity) * 4]);
    uint8_t* dst[1] = {samples.get()};
    const int converted = swr_convert(m_swr.get(), dst, capacity, const_cast<const uint8_t**>(frame->extended_data),
                                      frame->nb_samples);
    if (converted < 0) {
        TS_LOG_WARNING("sound conversion failed (%d), block dropped", converted);
        m_swr.reset();
        return nullptr;
    }
    if (converted == 0)
        return nullptr;
    auto out = CreateFrameHolder();
    out->iType = FrameHolder::kAudio;
    out->ResetData(samples.release(), converted * 4);
    out->iChannels = 2;
    out->iSampleRate = kOutRate;
    out->iBitsPerSample = 16;
    return out;
}

TsDecodingSource::TsDecodingSource(int32_t iIndex)
    : m_sink([this](std::shared_ptr<FrameHolder> frame, int64_t llTimeMs) { Deliver(std::move(frame), llTimeMs); }),
      m_iIndex(iIndex)
{
    connect(this, &TsDecodingSource::signalReadFrame, this, &TsDecodingSource::slotsReadFrame, Qt::QueuedConnection);
    connect(this, &TsDecodingSource::SignalFileSeek, this, &TsDecodingSource::slotsSeekFile, Qt::QueuedConnection);
}

TsDecodingSource::~TsDecodingSource()
{
    m_bStop = true;
    m_decoder.Release();
}

int TsDecodingSource::InterruptCallback(void* opaque)
{
    return static_cast<TsDecodingSource*>(opaque)->m_bStop.load() ? 1 : 0;
}

void TsDecodingSource::PostReadStep()
{
    if (m_bStepPosted || m_bStop)
        return;
    m_bStepPosted = true;
    emit signalReadFrame();
}

void TsDecodingSource::WaitForRoom()
{
    // Reading ahead as far as it may: whatever was skipped is caught up.
    if (m_pClock) {
        m_pace.ObserveAhead(GetTimeMs());
        ApplyPace();
    }
    if (m_videoQueue.TotalBytes() > kMaxVideoQueueBytes)
        m_videoQueue.WaitUntilBytesAtMost(kMaxVideoQueueBytes, kRoomWaitMs);
    else if (m_audioQueue.TotalBytes() > kMaxAudioQueueBytes)
        m_audioQueue.WaitUntilBytesAtMost(kMaxAudioQueueBytes, kRoomWaitMs);
}

void TsDecodingSource::ClearQueues()
{
    m_audioQueue.Clear();
    m_videoQueue.Clear();
}

int64_t TsDecodingSource::PositionOf(const FrameHolder& frame, int64_t llTimeMs)
{
    int64_t& base = frame.iType == FrameHolder::kVideo ? m_llVideoBase : m_llAudioBase;
    if (base < 0)
        base = llTimeMs;
    return llTimeMs - base;
}

void TsDecodingSource::Enqueue(std::shared_ptr<FrameHolder> frame, int64_t llPosition, int64_t llTimestamp)
{
    frame->llPosition = llPosition;
    frame->llTimestamp = llTimestamp;
    frame->llDuration = m_llDurationMs.load();
    frame->iSourceIndex = m_iIndex.load();
    const int64_t timestamp = frame->llTimestamp;
    // The sound is what must stay on time; pictures tell the pace only of a source without.
    const bool paced = frame->iType == FrameHolder::kAudio || m_decoder.AudioStream() < 0;
    if (frame->iType == FrameHolder::kVideo)
        m_videoQueue.Push(std::move(frame));
    else
        m_audioQueue.Push(std::move(frame));
    m_pace.ObserveMade(timestamp);
    if (paced)
        KeepPace(timestamp);
}

namespace {
int64_t MonotonicUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

void TsDecodingSource::DecodeRead()
{
    FollowReadJumps();
    const int64_t start = MonotonicUs();
    m_decoder.DecodePacket(m_sink);
    CountWork(start);
}

bool TsDecodingSource::DrainRead()
{
    FollowReadJumps();
    const int64_t start = MonotonicUs();
    const bool more = m_decoder.DrainStep(m_sink);
    CountWork(start);
    return more;
}

void TsDecodingSource::FollowReadJumps()
{
    // A seek, a rewind at the loop or a reopen: the frames that come next start a new stretch
    // (a seek may even go back a little to its key picture) and measure nothing against the
    // frames before.
    if (m_decoder.ReadJumps() == m_uReadJumps)
        return;
    m_uReadJumps = m_decoder.ReadJumps();
    m_pace.Restart();
}

void TsDecodingSource::CountWork(int64_t llStartUs)
{
    if (!m_pClock)
        return;
    m_pace.ObserveWork(MonotonicUs() - llStartUs, GetTimeMs());
    ApplyPace();
}

void TsDecodingSource::KeepPace(int64_t llTimestamp)
{
    if (!m_pClock)
        return;
    const int64_t now = GetTimeMs();
    int64_t lead = 0;
    uint64_t generation = 0;
    bool late = false;
    if (!m_pClock->LeadOf(llTimestamp, now, &lead, &generation, &late))
        return;
    if (generation != m_uClockGeneration) {
        m_uClockGeneration = generation;
        m_pace.NewTimeline(late);
    }
    m_pace.Observe(lead, now);
    ApplyPace();
}

void TsDecodingSource::ApplyPace()
{
    static constexpr AVDiscard kDiscards[] = {AVDISCARD_DEFAULT, AVDISCARD_NONREF, AVDISCARD_BIDIR, AVDISCARD_NONKEY};
    const AVDiscard skip = kDiscards[static_cast<int>(m_pace.Level())];
    // Sound goes first only while pictures cannot keep up: otherwise reading order stands. A
    // source proven too slow keeps it while full decoding is tried again: the pictures held
    // behind the sound, decoded all at once at full quality, held a 4K60 source's sound up for a
    // second.
    const bool soundFirst = m_pace.Level() != TsDecodePace::Skip::kNone ||
                            m_pace.ProvenTooSlow(GetTimeMs(), 2 * TsDecodePace::kRetryFullMs);
    m_decoder.SetSoundFirst(soundFirst ? m_llSoundFirstMs : 0);
    if (skip != m_decoder.PictureSkip()) {
        TS_VLOG(1, "channel %d: picture skip %d, %lld ms short of the read-ahead it keeps", m_iIndex.load(),
                static_cast<int>(skip), static_cast<long long>(m_pace.ShortfallMs()));
        m_decoder.SetPictureSkip(skip);
    }
    if (m_pace.Behind() == m_bToldBehind)
        return;
    m_bToldBehind = m_pace.Behind();
    if (m_bToldBehind)
        TS_LOG_WARNING("channel %d: decoding cannot keep up even skipping pictures: the sound has been more than "
                       "%lld ms short of its read-ahead for %lld ms (%lld ms short now)",
                       m_iIndex.load(), static_cast<long long>(TsDecodePace::kBehindShortMs),
                       static_cast<long long>(TsDecodePace::kBehindAfterMs),
                       static_cast<long long>(m_pace.ShortfallMs()));
    else
        TS_LOG_WARNING("channel %d: pictures decode in time again", m_iIndex.load());
    emit signalPaceChanged(m_bToldBehind);
}
