/*
 * Opens a capture device through libavdevice and hands out its packets as typed pictures or sound
 * blocks. Open picks the first video and the first audio stream and reports their formats; Read
 * then sorts each packet by stream and, for raw pictures, works out where the planes lie.
 * TsCreateCaptureBackend is the way in: it uses a factory set beforehand, or else the libav
 * backend. The size and plane helpers both take pictures as packed without row padding and round
 * odd chroma sizes up, so they agree with each other.
 */
#include "TsCaptureBackend.h"

#include "TsFFmpegPtr.h"
#include "TsLog.h"

#include <atomic>
#include <linux/videodev2.h>
#include <mutex>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
}

namespace {

// MJPEG is told by the codec alone, since the packets are compressed and the libav pixel format
// describes only the decoded picture. For raw video the pixel format decides; None means the
// layout has no counterpart here.
TsPixelFormat FromAv(AVCodecID codec, int format)
{
    if (codec == AV_CODEC_ID_MJPEG)
        return TsPixelFormat::MJPEG;
    if (codec != AV_CODEC_ID_RAWVIDEO)
        return TsPixelFormat::None;
    switch (format) {
    case AV_PIX_FMT_YUYV422: return TsPixelFormat::YUYV;
    case AV_PIX_FMT_UYVY422: return TsPixelFormat::UYVY;
    case AV_PIX_FMT_NV12: return TsPixelFormat::NV12;
    case AV_PIX_FMT_YUV420P: return TsPixelFormat::I420;
    case AV_PIX_FMT_RGB24: return TsPixelFormat::RGB24;
    case AV_PIX_FMT_BGR24: return TsPixelFormat::BGR24;
    // The fourth byte, padding or alpha, makes no difference to the layout, so both variants share
    // one format.
    case AV_PIX_FMT_RGB0:
    case AV_PIX_FMT_RGBA: return TsPixelFormat::RGB32;
    case AV_PIX_FMT_BGR0:
    case AV_PIX_FMT_BGRA: return TsPixelFormat::BGR32;
    case AV_PIX_FMT_GRAY8: return TsPixelFormat::Gray;
    default: return TsPixelFormat::None;
    }
}

AVSampleFormat SampleFormatOf(const AVCodecParameters* par)
{
    switch (par->codec_id) {
    case AV_CODEC_ID_PCM_U8: return AV_SAMPLE_FMT_U8;
    case AV_CODEC_ID_PCM_S16LE: return AV_SAMPLE_FMT_S16;
    case AV_CODEC_ID_PCM_S32LE: return AV_SAMPLE_FMT_S32;
    case AV_CODEC_ID_PCM_F32LE: return AV_SAMPLE_FMT_FLT;
    case AV_CODEC_ID_PCM_F64LE: return AV_SAMPLE_FMT_DBL;
    default: return AV_SAMPLE_FMT_NONE;
    }
}

std::string AvErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

// One object serves one device. The context and the packet are owned here, so the pointers that
// Read hands out depend on this object staying alive.
class LibavCaptureBackend : public ITsCaptureBackend {
public:
    bool Open(const TsCaptureOpenRequest& request, TsCaptureStreams* streams) override
    {
        static std::once_flag registered;
        std::call_once(registered, [] { avdevice_register_all(); });
        const AVInputFormat* input = av_find_input_format(request.inputFormat.c_str());
        if (!input) {
            TS_LOG_ERROR("capture input %s is not available", request.inputFormat.c_str());
            return false;
        }
        AVFormatContext* context = avformat_alloc_context();
        if (!context)
            return false;
        // Set before the open, because libav polls this callback during blocking calls: Interrupt
        // can then also end an open that hangs. The flag is never cleared, so an interrupted
        // backend stays interrupted.
        context->interrupt_callback.callback = &LibavCaptureBackend::IsInterrupted;
        context->interrupt_callback.opaque = this;
        // A camera's read never waits for the next picture: the reader polls and can stop.
        context->flags |= AVFMT_FLAG_NONBLOCK;
        AVDictionary* options = nullptr;
        if (!request.videoSize.empty())
            av_dict_set(&options, "video_size", request.videoSize.c_str(), 0);
        if (!request.frameRate.empty())
            av_dict_set(&options, "framerate", request.frameRate.c_str(), 0);
        // Without it the driver's default (often YUYV) is taken, at whatever size and rate that
        // format allows: a size offered only as MJPEG would come up smaller or slower.
        if (!request.pixelFormat.empty() && request.inputFormat == "video4linux2")
            av_dict_set(&options, "input_format", request.pixelFormat.c_str(), 0);
        // On failure libav frees the context itself, which is why the error path does not, and
        // m_context takes ownership only after success.
        const int result = avformat_open_input(&context, request.url.c_str(), input, &options);
        // Libav leaves the options it did not use in the dictionary, so it is freed on success and
        // failure alike.
        av_dict_free(&options);
        if (result < 0) {
            TS_LOG_ERROR("cannot open capture input %s %s: %s", request.inputFormat.c_str(), request.url.c_str(),
                         AvErrorText(result).c_str());
            return false;
        }
        m_context.reset(context);
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVCodecParameters* par = context->streams[i]->codecpar;
            // An index still below zero means no such stream was found yet; later streams of the
            // same kind are passed over.
            if (par->codec_type == AVMEDIA_TYPE_VIDEO && m_videoStream < 0) {
                m_videoStream = static_cast<int>(i);
                streams->hasVideo = true;
                streams->pixelFormat = FromAv(par->codec_id, par->format);
                streams->width = par->width;
                streams->height = par->height;
                // The average rate is preferred, with r_frame_rate as the fallback. Adding 0.5
                // rounds to the nearest whole number, so 30000/1001 (29.97) gives 30; an unknown
                // rate gives 0.
                const AVRational rate = context->streams[i]->avg_frame_rate.num > 0 ? context->streams[i]->avg_frame_rate
                                                                                    : context->streams[i]->r_frame_rate;
                streams->frameRate = rate.num > 0 && rate.den > 0 ? static_cast<int>(av_q2d(rate) + 0.5) : 0;
            } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && m_audioStream < 0) {
                m_audioStream = static_cast<int>(i);
                streams->hasAudio = true;
                streams->sampleFormat = SampleFormatOf(par);
                streams->sampleRate = par->sample_rate;
                streams->channels = par->ch_layout.nb_channels;
            }
        }
        // Kept because Read needs the format and size to lay out the planes of each raw picture.
        m_streams = *streams;
        return true;
    }

    ReadResult Read(TsCapturePacket* packet) override
    {
        if (!m_context)
            return kEnd;
        // Releases the previous packet, so the data pointers from one Read are good only until the
        // next one; a caller that needs the bytes longer must copy them.
        av_packet_unref(m_packet.get());
        const int result = av_read_frame(m_context.get(), m_packet.get());
        // No data yet is a normal answer in non-blocking mode and the caller may poll again; every
        // other error, an interruption included, ends the stream.
        if (result == AVERROR(EAGAIN))
            return kTryAgain;
        if (result < 0)
            return kEnd;
        if (m_packet->stream_index == m_videoStream) {
            packet->kind = TsCapturePacket::kVideo;
            packet->data = m_packet->data;
            packet->size = m_packet->size;
            // A compressed picture has no rows or planes, so only its start is given and the
            // length is in size.
            if (m_streams.pixelFormat == TsPixelFormat::MJPEG) {
                packet->planes[0] = m_packet->data;
            } else {
                TsTightPlanes(m_streams.pixelFormat, m_streams.width, m_streams.height, m_packet->data, packet);
            }
            return kPacket;
        }
        if (m_packet->stream_index == m_audioStream) {
            packet->kind = TsCapturePacket::kAudio;
            packet->data = m_packet->data;
            packet->size = m_packet->size;
            return kPacket;
        }
        // A packet of a stream that was not picked is skipped; the caller simply reads again.
        return kTryAgain;
    }

    // Only sets an atomic flag, so it may be called from another thread while Open or Read is
    // blocked.
    void Interrupt() override { m_interrupted.store(true); }

private:
    static int IsInterrupted(void* self) { return static_cast<LibavCaptureBackend*>(self)->m_interrupted.load() ? 1 : 0; }

    std::atomic<bool> m_interrupted{false};
    TsInputContextPtr m_context;
    TsPacketPtr m_packet{av_packet_alloc()};
    int m_videoStream = -1;
    int m_audioStream = -1;
    TsCaptureStreams m_streams;
};

std::mutex& FactoryMutex()
{
    static std::mutex mutex;
    return mutex;
}

TsCaptureBackendFactory& Factory()
{
    static TsCaptureBackendFactory factory;
    return factory;
}

}  // namespace

const char* TsPixelFormatName(TsPixelFormat format)
{
    switch (format) {
    case TsPixelFormat::YUYV: return "YUYV";
    case TsPixelFormat::UYVY: return "UYVY";
    case TsPixelFormat::NV12: return "NV12";
    case TsPixelFormat::I420: return "I420";
    case TsPixelFormat::YV12: return "YV12";
    case TsPixelFormat::RGB24: return "RGB24";
    case TsPixelFormat::BGR24: return "BGR24";
    case TsPixelFormat::RGB32: return "RGB32";
    case TsPixelFormat::BGR32: return "BGR32";
    case TsPixelFormat::Gray: return "GREY";
    case TsPixelFormat::MJPEG: return "MJPEG";
    default: return "none";
    }
}

// Gives the names libav uses, which suit the input_format option set in Open. An unlisted code
// gives an empty string, and with an empty pixelFormat Open sets no such option, leaving the
// choice to the driver.
std::string TsV4l2InputFormatName(uint32_t fourcc)
{
    switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return "mjpeg";
    case V4L2_PIX_FMT_YUYV: return "yuyv422";
    case V4L2_PIX_FMT_UYVY: return "uyvy422";
    case V4L2_PIX_FMT_NV12: return "nv12";
    case V4L2_PIX_FMT_YUV420: return "yuv420p";
    case V4L2_PIX_FMT_RGB24: return "rgb24";
    case V4L2_PIX_FMT_BGR24: return "bgr24";
    case V4L2_PIX_FMT_GREY: return "gray";
    default: return std::string();
    }
}

std::unique_ptr<ITsCaptureBackend> TsCreateLibavCaptureBackend()
{
    return std::make_unique<LibavCaptureBackend>();
}

void TsSetCaptureBackendFactory(TsCaptureBackendFactory factory)
{
    std::lock_guard<std::mutex> lock(FactoryMutex());
    Factory() = std::move(factory);
}

std::unique_ptr<ITsCaptureBackend> TsCreateCaptureBackend()
{
    TsCaptureBackendFactory factory;
    {
        // Copied under the lock but called after it is released, so a slow factory holds nobody up
        // and one that sets a new factory does not deadlock.
        std::lock_guard<std::mutex> lock(FactoryMutex());
        factory = Factory();
    }
    return factory ? factory() : TsCreateLibavCaptureBackend();
}

int64_t TsPictureBytes(TsPixelFormat format, int width, int height)
{
    // Computed in 64 bits so large sizes do not overflow. Chroma is rounded up: for 5 x 3, cw is 3
    // and ch is 2, so YUYV takes 3 * 4 * 3 = 36 bytes, and NV12 and I420 both take 15 + 12 = 27.
    // Formats without a fixed size, such as MJPEG, give 0.
    const int64_t w = width, h = height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    switch (format) {
    case TsPixelFormat::YUYV:
    case TsPixelFormat::UYVY: return cw * 4 * h;
    case TsPixelFormat::NV12: return w * h + cw * 2 * ch;
    case TsPixelFormat::I420:
    case TsPixelFormat::YV12: return w * h + 2 * cw * ch;
    case TsPixelFormat::RGB24:
    case TsPixelFormat::BGR24: return w * 3 * h;
    case TsPixelFormat::RGB32:
    case TsPixelFormat::BGR32: return w * 4 * h;
    case TsPixelFormat::Gray: return w * h;
    default: return 0;
    }
}

// Only computes pointers into data and copies nothing, so the planes live as long as that buffer.
// For I420 at 640 x 480 the second plane starts at 307200 and the third at 307200 + 76800 =
// 384000, with strides 640, 320 and 320.
void TsTightPlanes(TsPixelFormat format, int width, int height, const uint8_t* data, TsCapturePacket* packet)
{
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    packet->planes[0] = data;
    packet->planes[1] = packet->planes[2] = nullptr;
    packet->strides[1] = packet->strides[2] = 0;
    switch (format) {
    case TsPixelFormat::YUYV:
    case TsPixelFormat::UYVY: packet->strides[0] = cw * 4; break;
    case TsPixelFormat::NV12:
        packet->strides[0] = width;
        packet->planes[1] = data + static_cast<size_t>(width) * height;
        packet->strides[1] = cw * 2;
        break;
    case TsPixelFormat::I420:
    // Planes are given in memory order for both formats, so planes[1] is U for I420 but V for
    // YV12; the user of the packet has to tell them apart by the format.
    case TsPixelFormat::YV12:
        packet->strides[0] = width;
        packet->planes[1] = data + static_cast<size_t>(width) * height;
        packet->planes[2] = packet->planes[1] + static_cast<size_t>(cw) * ch;
        packet->strides[1] = packet->strides[2] = cw;
        break;
    case TsPixelFormat::RGB24:
    case TsPixelFormat::BGR24: packet->strides[0] = width * 3; break;
    case TsPixelFormat::RGB32:
    case TsPixelFormat::BGR32: packet->strides[0] = width * 4; break;
    case TsPixelFormat::Gray: packet->strides[0] = width; break;
    default: packet->strides[0] = 0; break;
    }
}
