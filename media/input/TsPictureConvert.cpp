#include "TsPictureConvert.h"

#include <libyuv.h>

namespace {

// libyuv's ARGB is B, G, R, A in memory: the pipeline's BGRA. 32-bit inputs carry an undefined
// fourth byte (bgr0), so alpha is set opaque.
void SetOpaque(uint8_t* dst, int width, int height)
{
    auto* pixels = reinterpret_cast<uint32_t*>(dst);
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
        result = libyuv::RAWToARGB(p.planes[0], p.strides[0], last, up, width, height);
        break;
    case TsPixelFormat::BGR24:
        result = libyuv::RGB24ToARGB(p.planes[0], p.strides[0], last, up, width, height);
        break;
    case TsPixelFormat::RGB32:
        result = libyuv::ABGRToARGB(p.planes[0], p.strides[0], last, up, width, height);
        if (result == 0)
            SetOpaque(dst, width, height);
        break;
    case TsPixelFormat::BGR32:
        result = libyuv::ARGBCopy(p.planes[0], p.strides[0], last, up, width, height);
        if (result == 0)
            SetOpaque(dst, width, height);
        break;
    case TsPixelFormat::Gray:
        result = libyuv::J400ToARGB(p.planes[0], p.strides[0], last, up, width, height);
        break;
    case TsPixelFormat::MJPEG:
        result = libyuv::MJPGToARGB(p.planes[0], static_cast<size_t>(p.size), last, up, width, height, width, height);
        break;
    default:
        return false;
    }
    return result == 0;
}
