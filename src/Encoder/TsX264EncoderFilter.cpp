/*
 * Turns one BGRA picture at a time into an H.264 packet and passes it to the base class for
 * delivery. OpenEncoders has to succeed first: it creates the x264 encoder that EncodeVideoFrame
 * uses and opens the base's audio encoder, and CloseEncoders undoes both. The I420 buffer is kept
 * between pictures and grows only when a larger one arrives.
 */
#include "TsX264EncoderFilter.h"

#include "TsLog.h"
#include "X264Encoder.h"

#include <libyuv/convert.h>

TsX264EncoderFilter::TsX264EncoderFilter(const TsVideoEncoderParams& videoParams,
                                         const TsAudioEncoderParams& audioParams)
    : TsEncoderFilter(audioParams), m_videoParams(videoParams)
{
    m_bKeepAspect = videoParams.bKeepAspect;
}

TsX264EncoderFilter::~TsX264EncoderFilter()
{
    // Called while this class's part still exists; from the base destructor, virtual calls would
    // no longer reach the overrides here.
    Close();
}

bool TsX264EncoderFilter::OpenEncoders()
{
    const TsVideoEncoderParams& v = m_videoParams;
    m_pVideoEncoder.reset(new X264Encoder);
    // Must come before Init, which reads the setting when it fills the x264 parameters.
    m_pVideoEncoder->SetConstantBitRate(v.bConstantBitRate);
    if (!m_pVideoEncoder->Init(v.iWidth, v.iHeight, v.iFrameRate, v.iBitRate, v.iKeyFrameInterval, v.strProfile,
                               v.bLowLatency)) {
        TS_LOG_ERROR("x264 filter: video encoder refused %dx%d, %d fps, %d bit/s, key every %d ms, profile %s",
                     v.iWidth, v.iHeight, v.iFrameRate, v.iBitRate, v.iKeyFrameInterval, v.strProfile.c_str());
        return false;
    }
    if (!OpenAudioEncoder("x264 filter"))
        return false;
    m_iEncoderWidth = v.iWidth;
    m_iEncoderHeight = v.iHeight;
    return true;
}

bool TsX264EncoderFilter::CloseEncoders()
{
    if (m_pVideoEncoder)
        m_pVideoEncoder->Close();
    m_pVideoEncoder.reset();
    CloseAudioEncoder();
    return true;
}

bool TsX264EncoderFilter::EncodeVideoFrame(const std::shared_ptr<FrameHolder>& frame)
{
    if (!m_pVideoEncoder || !frame->pData)
        return false;
    const int w = frame->iWidth;
    const int h = frame->iHeight;
    // Rounding up gives odd sizes a chroma sample for the last column and row: 5x3 needs 15 luma
    // bytes and two chroma planes of 3x2, 27 bytes together.
    const int64_t chromaWidth = (w + 1) / 2;
    const int64_t chromaHeight = (h + 1) / 2;
    const int64_t lumaBytes = static_cast<int64_t>(w) * h;
    const size_t needed = static_cast<size_t>(lumaBytes + 2 * chromaWidth * chromaHeight);
    if (m_i420.size() < needed)
        m_i420.resize(needed);
    uint8_t* y = m_i420.data();
    uint8_t* u = y + lumaBytes;
    uint8_t* v = u + chromaWidth * chromaHeight;
    libyuv::ARGBToI420(frame->pData, w * 4, y, w, u, static_cast<int>(chromaWidth), v, static_cast<int>(chromaWidth),
                       w, h);

    VideoPicture picture;
    picture.pPlanes[0] = y;
    picture.pPlanes[1] = u;
    picture.pPlanes[2] = v;
    picture.iStrides[0] = w;
    picture.iStrides[1] = static_cast<int32_t>(chromaWidth);
    picture.iStrides[2] = static_cast<int32_t>(chromaWidth);
    picture.iPlanes = 3;
    picture.llPts = frame->llTimestamp;

    EncodedVideoPacket packet;
    // Encode also returns non-zero when x264 produced no bytes, so false need not mean an error.
    if (m_pVideoEncoder->Encode(picture, packet) != 0)
        return false;

    // release gives up ownership of the bytes, so packet does not delete them on return.
    DeliverEncodedPicture(packet.pData.release(), packet.iSize, packet.llPts, packet.bKeyFrame);
    return true;
}
