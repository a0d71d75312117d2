/*
 * Converts one captured picture to bottom-up BGRA by picking the libyuv routine for its pixel
 * format. JPEG goes through an intermediate set of planes, with libavcodec as the second choice
 * when libyuv fails. The scratch planes and the fallback decoder are thread-local, so several
 * readers can convert at once without a lock. Inside, 0 means success, and the public function
 * turns any other result into false.
 */
#include "TsPictureConvert.h"

#include "TsFFmpegPtr.h"

#include <libyuv.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <vector>

namespace {

// JPEGs libyuv does not take (it refuses the 4:2:2 ones most cameras send): decoded by
// libavcodec and converted from its full-range planes. One decoder per reader thread.
int DecodeJpegWithLibav(const TsCapturePacket& p, int width, int height, uint8_t* last, int up)
{
    struct Decoder {
        TsCodecContextPtr context;
        TsAVFramePtr frame;
        TsPacketPtr packet;
        bool tried = false;
    };
    thread_local Decoder decoder;
    if (!decoder.tried) {
        // Set before the attempt, so a failed setup is not repeated for each picture; later calls
        // on this thread stop at the null check below.
        decoder.tried = true;
        if (const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG)) {
            TsCodecContextPtr context(avcodec_alloc_context3(codec));
            if (context && avcodec_open2(context.get(), codec, nullptr) == 0) {
                decoder.context = std::move(context);
                decoder.frame.reset(av_frame_alloc());
                decoder.packet.reset(av_packet_alloc());
            }
        }
    }
    if (!decoder.context || !decoder.frame || !decoder.packet)
        return -1;
    AVPacket* packet = decoder.packet.get();
    av_packet_unref(packet);
    // The packet borrows the caller's bytes; the cast is needed only because AVPacket's data
    // pointer is not const.
    packet->data = const_cast<uint8_t*>(p.planes[0]);
    packet->size = p.size;
    AVFrame* frame = decoder.frame.get();
    av_frame_unref(frame);
    const int sent = avcodec_send_packet(decoder.context.get(), packet);
    // The packet outlives this call, so the borrowed pointer is dropped at once, whether or not
    // the send worked.
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0 || avcodec_receive_frame(decoder.context.get(), frame) < 0)
        return -1;
    // The conversions below read the planes and fill the output by the caller's width and height,
    // so a JPEG of another size would run past one or the other.
    if (frame->width != width || frame->height != height)
        return -1;
    const uint8_t* const* d = frame->data;
    const int* s = frame->linesize;
    // The decoder may report the plain YUV formats as well as the YUVJ ones; both are converted as
    // full range.
    switch (frame->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUV420P:
        return libyuv::J420ToARGB(d[0], s[0], d[1], s[1], d[2], s[2], last, up, width, height);
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUV422P:
        return libyuv::J422ToARGB(d[0], s[0], d[1], s[1], d[2], s[2], last, up, width, height);
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUV444P:
        return libyuv::J444ToARGB(d[0], s[0], d[1], s[1], d[2], s[2], last, up, width, height);
    case AV_PIX_FMT_GRAY8:
        return libyuv::J400ToARGB(d[0], s[0], last, up, width, height);
    default:
        return -1;
    }
}

// libyuv's ARGB is B, G, R, A in memory: the pipeline's BGRA. 32-bit inputs carry an undefined
// fourth byte (bgr0), so alpha is set opaque.
void SetOpaque(uint8_t* dst, int width, int height)
{
    auto* pixels = reinterpret_cast<uint32_t*>(dst);
    // Rows are packed without padding, so the picture is one run of pixels and row order does not
    // matter. The count is 64-bit so that the product cannot overflow an int.
    const int64_t count = static_cast<int64_t>(width) * height;
    for (int64_t i = 0; i < count; ++i)
        pixels[i] |= 0xFF000000u;
}

}  // namespace

bool TsConvertToBgraBottomUp(const TsCapturePacket& p, TsPixelFormat format, int width, int height, uint8_t* dst)
{
    if (width <= 0 || height <= 0 || !dst)
        return false;
    const int stride = width * 4;
    // Writing from the last row upwards turns the top-down source bottom-up in the same pass.
    uint8_t* last = dst + static_cast<size_t>(height - 1) * stride;
    // For a 4x3 picture the stride is 16: the first source row lands at byte 32, the next at 16
    // and the last at 0.
    const int up = -stride;
    int result = -1;
    switch (format) {
    case TsPixelFormat::YUYV:
        result = libyuv::YUY2ToARGB(p.planes[0], p.strides[0], last, up, width, height);
        break;
    case TsPixelFormat::UYVY:
        result = libyuv::UYVYToARGB(p.planes[0], p.strides[0], last, up, width, height);
        break;
    case TsPixelFormat::NV12:
        result = libyuv::NV12ToARGB(p.planes[0], p.strides[0], p.planes[1], p.strides[1], last, up, width, height);
        break;
    case TsPixelFormat::I420:
        result = libyuv::I420ToARGB(p.planes[0], p.strides[0], p.planes[1], p.strides[1], p.planes[2], p.strides[2],
                                    last, up, width, height);
        break;
    case TsPixelFormat::YV12:
        // The same planes with V before U.
        result = libyuv::I420ToARGB(p.planes[0], p.strides[0], p.planes[2], p.strides[2], p.planes[1], p.strides[1],
                                    last, up, width, height);
        break;
    case TsPixelFormat::RGB24:
        // libyuv names formats by little-endian word, so its RAW is R, G, B in memory and its
        // RGB24 is B, G, R; the crossed names here are right.
        result = libyuv::RAWToARGB(p.planes[0], p.strides[0], last, up, width, height);
        break;
    case TsPixelFormat::BGR24:
        result = libyuv::RGB24ToARGB(p.planes[0], p.strides[0], last, up, width, height);
        break;
    case TsPixelFormat::RGB32:
        // By the same naming, ABGR is R, G, B and a fourth byte in memory, so this swaps red and
        // blue.
        result = libyuv::ABGRToARGB(p.planes[0], p.strides[0], last, up, width, height);
        if (result == 0)
            SetOpaque(dst, width, height);
        break;
    case TsPixelFormat::BGR32:
        // The bytes are already in B, G, R order; the copy only flips the rows.
        result = libyuv::ARGBCopy(p.planes[0], p.strides[0], last, up, width, height);
        if (result == 0)
            SetOpaque(dst, width, height);
        break;
    case TsPixelFormat::Gray:
        result = libyuv::J400ToARGB(p.planes[0], p.strides[0], last, up, width, height);
        break;
    case TsPixelFormat::MJPEG: {
        // JPEG samples are full range: decoded to planes, then converted with the full-range
        // matrix (a direct JPEG-to-ARGB decode would stretch them as video range).
        thread_local std::vector<uint8_t> planes;
        // Chroma sizes round up so that odd pictures keep their last column and row: 5x3 has 3x2
        // chroma planes, 15 + 2 * 6 = 27 bytes in all.
        const int cw = (width + 1) / 2, ch = (height + 1) / 2;
        planes.resize(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(cw) * ch);
        // Plane pointers are taken after the resize, which may move the buffer.
        uint8_t* y = planes.data();
        uint8_t* u = y + static_cast<size_t>(width) * height;
        uint8_t* v = u + static_cast<size_t>(cw) * ch;
        result = libyuv::MJPGToI420(p.planes[0], static_cast<size_t>(p.size), y, width, u, cw, v, cw, width, height,
                                    width, height);
        // Any failure takes the fallback, not just an unsupported layout; a damaged JPEG is
        // therefore tried twice before the picture is refused.
        if (result == 0)
            result = libyuv::J420ToARGB(y, width, u, cw, v, cw, last, up, width, height);
        else
            result = DecodeJpegWithLibav(p, width, height, last, up);
        break;
    }
    default:
        return false;
    }
    return result == 0;
}
