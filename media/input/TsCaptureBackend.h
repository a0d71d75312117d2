#pragma once
// Where the capture graph gets its pictures and sound: libavdevice's video4linux2 input for a
// camera node, or its lavfi input for a virtual camera. Behind this seam so tests can replace it
// with a fake that misbehaves on purpose (short samples, endless opens and reads, a device that
// goes away).
//
// One reader thread calls Open and then Read; Interrupt may be called from any other thread and
// makes a blocked Open or Read return soon.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/samplefmt.h>
}

enum class TsPixelFormat {
    None,
    YUYV,   // packed Y0 U Y1 V
    UYVY,   // packed U Y0 V Y1
    NV12,   // Y plane, interleaved UV plane
    I420,   // Y, U, V planes
    YV12,   // Y, V, U planes
    RGB24,  // bytes R G B
    BGR24,  // bytes B G R
    RGB32,  // bytes R G B X
    BGR32,  // bytes B G R X
    Gray,   // Y only, full range
    MJPEG,  // one JPEG per picture
};
const char* TsPixelFormatName(TsPixelFormat format);

struct TsCaptureOpenRequest {
    std::string inputFormat;  // "video4linux2" or "lavfi"
    std::string url;          // device node, or the lavfi graph
    std::string videoSize;    // "WxH", empty to keep the device's
    std::string frameRate;    // frames per second, empty to keep the device's
    std::string pixelFormat;  // camera nodes: libavdevice's "input_format" name ("mjpeg",
                              // "yuyv422", ...), empty to keep the device's
};

// libavdevice's "input_format" name of a V4L2 fourcc, or empty for one this client cannot read.
std::string TsV4l2InputFormatName(uint32_t fourcc);

struct TsCaptureStreams {
    bool hasVideo = false;
    TsPixelFormat pixelFormat = TsPixelFormat::None;
    int width = 0;
    int height = 0;
    int frameRate = 0;  // whole pictures per second the device announced; 0 when unknown
    bool hasAudio = false;
    AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;  // packed formats only
    int sampleRate = 0;
    int channels = 0;
};

struct TsCapturePacket {
    enum Kind { kVideo, kAudio } kind = kVideo;
    // Pictures: plane pointers and row strides (the JPEG of MJPEG in planes[0] with size bytes).
    const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    // Bytes available from planes[0] on (pictures), or the interleaved sound (audio).
    const uint8_t* data = nullptr;
    int size = 0;
};

class ITsCaptureBackend {
public:
    virtual ~ITsCaptureBackend() = default;
    // True with the opened streams described.
    virtual bool Open(const TsCaptureOpenRequest& request, TsCaptureStreams* streams) = 0;
    enum ReadResult { kPacket = 0, kTryAgain = 1, kEnd = -1 };
    // A packet valid until the next Read; kTryAgain when nothing is ready yet.
    virtual ReadResult Read(TsCapturePacket* packet) = 0;
    virtual void Interrupt() = 0;
};

using TsCaptureBackendFactory = std::function<std::unique_ptr<ITsCaptureBackend>()>;

// The libavdevice backend.
std::unique_ptr<ITsCaptureBackend> TsCreateLibavCaptureBackend();

// Tests install a factory; an empty one restores the libavdevice backend.
void TsSetCaptureBackendFactory(TsCaptureBackendFactory factory);
std::unique_ptr<ITsCaptureBackend> TsCreateCaptureBackend();

// Bytes a picture of that format and size needs at tight strides (MJPEG: 0, any size).
int64_t TsPictureBytes(TsPixelFormat format, int width, int height);
// Tight plane layout of a picture of that format starting at data.
void TsTightPlanes(TsPixelFormat format, int width, int height, const uint8_t* data, TsCapturePacket* packet);
