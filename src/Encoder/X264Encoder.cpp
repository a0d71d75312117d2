#include "X264Encoder.h"

#include "TsLog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <x264.h>
}

namespace {

// x264 prints its messages on stderr unless given a logger; they belong in our log, its
// informational lines as warnings like the other libraries' (TsLibraryLogs.h).
void X264Log(void*, int level, const char* format, va_list args)
{
    const tslog::Severity severity = level <= X264_LOG_ERROR ? tslog::kError : tslog::kWarning;
    if (level > X264_LOG_INFO || !tslog::IsOn(severity))
        return;
    char line[1024];
    const int needed = std::vsnprintf(line, sizeof(line), format, args);
    if (needed < 0)
        return;
    size_t length = std::min(static_cast<size_t>(needed), sizeof(line) - 1);
    while (length > 0 && line[length - 1] == '\n')
        --length;
    TS_LOG_AT(severity, "x264: %.*s", static_cast<int>(length), line);
}

}  // namespace

void X264Encoder::HandleDeleter::operator()(x264_t* handle) const
{
    x264_encoder_close(handle);
}

X264Encoder::~X264Encoder() = default;

bool X264Encoder::Init(int32_t iWidth, int32_t iHeight, int32_t iFrameRate, int32_t iBitRate,
                       int32_t iKeyFrameInterval, std::string strProfile, bool bLowLatency)
{
    Close();
    if (iWidth <= 0 || iHeight <= 0 || iFrameRate <= 0) {
        TS_LOG_ERROR("x264: refusing %dx%d at %d fps", iWidth, iHeight, iFrameRate);
        return false;
    }

    x264_param_t param;
    x264_param_default(&param);
    if (bLowLatency) {
        param.rc.i_lookahead = 0;
        param.rc.b_stat_write = 0;
        param.i_sync_lookahead = 0;
        param.b_sliced_threads = 0;
    }
    param.b_deterministic = 0;

    int kbps = iBitRate / 1024;
    if (kbps < 10)
        kbps = 10;
    param.rc.i_bitrate = kbps;
    param.rc.i_vbv_max_bitrate = kbps;
    param.rc.i_vbv_buffer_size = kbps;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.f_rf_constant = 0;
    // x264 writes filler only with a VBV whose maximum rate equals the average, as set above.
    param.rc.b_filler = m_bConstantBitRate ? 1 : 0;
    param.b_vfr_input = 0;
    param.i_width = iWidth;
    param.i_height = iHeight;

    // Screen and camera pictures are sRGB; the matrix follows the conversion, not the size.
    param.vui.b_fullrange = 0;
    param.vui.i_colorprim = 1;
    param.vui.i_transfer = 13;
    param.vui.i_colmatrix = kMatrixCoefficients;

    // 64-bit: a long interval at a high rate overflows 32 bits; x264 takes 1 up to "infinite".
    const int64_t keyint = static_cast<int64_t>(iFrameRate) * iKeyFrameInterval / 1000;
    param.i_keyint_max = static_cast<int>(std::clamp<int64_t>(keyint, 1, X264_KEYINT_MAX_INFINITE));
    // Key frames only at the interval: the ingest and its viewers' segments start at them, and
    // a scene cut (a slide change) would otherwise add one at any time.
    param.i_scenecut_threshold = 0;
    param.i_fps_num = iFrameRate;
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = 1000;
    param.i_log_level = X264_LOG_WARNING;
    param.pf_log = X264Log;
    param.i_level_idc = 41;
    param.i_csp = X264_CSP_I420;
    param.i_bframe = 0;

    if (x264_param_apply_profile(&param, strProfile.c_str()) < 0) {
        TS_LOG_ERROR("x264: profile \"%s\" refused", strProfile.c_str());
        return false;
    }
    m_handle.reset(x264_encoder_open(&param));
    if (!m_handle) {
        TS_LOG_ERROR("x264: open failed for %dx%d, %d fps, %d kbit/s%s, keyint %d", iWidth, iHeight, iFrameRate,
                     kbps, m_bConstantBitRate ? " constant" : "", param.i_keyint_max);
        return false;
    }
    return true;
}

int X264Encoder::Encode(const VideoPicture& picture, EncodedVideoPacket& packet)
{
    if (!m_handle)
        return -1;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420 | X264_CSP_VFLIP;
    in.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) {
        in.img.plane[i] = picture.pPlanes[i];
        in.img.i_stride[i] = picture.iStrides[i];
    }
    in.i_pts = picture.llPts;

    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    const int bytes = x264_encoder_encode(m_handle.get(), &nals, &nalCount, &in, &out);
    if (bytes < 0) {
        TS_LOG_WARNING("x264: encode failed (%d) at pts %lld", bytes, static_cast<long long>(picture.llPts));
        return -1;
    }
    if (bytes == 0 || nalCount <= 0)
        return -1;

    // x264 lays the NAL units of one picture out back to back from the first payload.
    packet.pData.reset(new uint8_t[bytes]);
    std::memcpy(packet.pData.get(), nals[0].p_payload, bytes);
    packet.iSize = bytes;
    packet.bKeyFrame = out.b_keyframe != 0;
    packet.llPts = out.i_pts;
    return 0;
}

void X264Encoder::Close()
{
    m_handle.reset();
}
