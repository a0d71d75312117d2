#include "TsPictureDecoder.h"

#include "TsLog.h"
#include "TsPictureSizeTarget.h"

#include <libyuv/convert_argb.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <atomic>
#include <cstring>

namespace {
std::atomic<TsPictureDecoder::PictureHook> g_pictureHook{nullptr};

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

TsPictureDecoder::TsPictureDecoder() : m_pool(std::make_shared<TsFrameBufferPool>()) {}

TsPictureDecoder::~TsPictureDecoder()
{
    Release();
}

void TsPictureDecoder::SetPictureHook(PictureHook hook)
{
    g_pictureHook.store(hook);
}

void TsPictureDecoder::Install(TsCodecContextPtr codec, AVRational timeBase, AVRational frameRate)
{
    Release();
    m_decoded.reset(av_frame_alloc());
    if (!m_decoded) {
        TS_LOG_ERROR("no frame for the picture decoder");
        return;
    }
    m_codec = std::move(codec);
    if (m_codec)
        m_codec->skip_frame = m_skip;
    m_timeBase = timeBase;
    m_frameRate = frameRate;
}

void TsPictureDecoder::Release()
{
    m_codec.reset();
    m_decoded.reset();
    m_sws.reset();
    m_bDraining = false;
    m_llNextUs = AV_NOPTS_VALUE;
}

void TsPictureDecoder::SetSkip(AVDiscard skip)
{
    m_skip = skip;
    if (m_codec)
        m_codec->skip_frame = skip;
}

void TsPictureDecoder::Decode(const AVPacket* packet, const Sink& sink)
{
    // An empty packet would put the decoder into draining mode mid-stream.
    if (!m_codec || !packet || packet->size <= 0 || !packet->data)
        return;
    int ret = avcodec_send_packet(m_codec.get(), packet);
    const bool resend = ret == AVERROR(EAGAIN);
    if (ret < 0 && !resend) {
        if (ret != AVERROR_EOF)
            TS_VLOG(1, "picture decoding failed (%d), packet skipped", ret);
        return;
    }
    while (ReceiveOne(sink) >= 0) {
    }
    if (resend && avcodec_send_packet(m_codec.get(), packet) >= 0) {
        while (ReceiveOne(sink) >= 0) {
        }
    }
}

bool TsPictureDecoder::DrainStep(const Sink& sink)
{
    if (!m_codec)
        return false;
    if (!m_bDraining) {
        m_bDraining = true;
        // An empty packet puts the decoder into draining mode: it gives out what it holds.
        avcodec_send_packet(m_codec.get(), nullptr);
    }
    if (ReceiveOne(sink) >= 0)
        return true;
    Flush();
    return false;
}

void TsPictureDecoder::Flush()
{
    if (m_codec)
        avcodec_flush_buffers(m_codec.get());
    m_bDraining = false;
    m_llNextUs = AV_NOPTS_VALUE;
}

int TsPictureDecoder::ReceiveOne(const Sink& sink)
{
    AVFrame* frame = m_decoded.get();
    const int ret = avcodec_receive_frame(m_codec.get(), frame);
    if (ret < 0)
        return ret;
    // A picture without a timestamp (raw elementary streams) follows the previous one; the
    // first one starts at 0.
    int64_t timeUs = 0;
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
        timeUs = av_rescale_q(frame->best_effort_timestamp, m_timeBase, AV_TIME_BASE_Q);
    else if (m_llNextUs != AV_NOPTS_VALUE)
        timeUs = m_llNextUs;
    int64_t durationUs = 0;
    if (frame->pkt_duration > 0)
        durationUs = av_rescale_q(frame->pkt_duration, m_timeBase, AV_TIME_BASE_Q);
    else if (m_frameRate.num > 0 && m_frameRate.den > 0)
        durationUs = av_rescale_q(1, av_inv_q(m_frameRate), AV_TIME_BASE_Q);
    m_llNextUs = timeUs + durationUs;
    if (PictureHook hook = g_pictureHook.load())
        hook();
    std::shared_ptr<FrameHolder> out = ConvertPicture(frame);
    av_frame_unref(frame);
    if (out)
        sink(std::move(out), timeUs / 1000);
    return 0;
}

std::shared_ptr<FrameHolder> TsPictureDecoder::ConvertPicture(const AVFrame* frame)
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
    out->AdoptPooledData(m_pool->Take(bytes), static_cast<int32_t>(bytes), m_pool);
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
bool TsPictureDecoder::ShrinkPlanar(const AVFrame* frame, int width, int height, uint8_t* dst, int stride)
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

