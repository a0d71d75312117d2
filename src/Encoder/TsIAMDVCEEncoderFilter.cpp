/*
 * Runs H.264 encoding through an external VCE object, one picture in and at most one bitstream
 * record out per call. OpenEncoders creates the video encoder first, then the AAC encoder, and
 * publishes the encoder size only when both are ready. EncodeVideoFrame checks pictures against
 * that size, converts them and delivers the result through the base class.
 */
#include "TsIAMDVCEEncoderFilter.h"

#include "TsLog.h"
#include "TsVceLibrary.h"
#include "X264Encoder.h"

#include <libyuv/convert_from_argb.h>

#include <cstring>

TsIAMDVCEEncoderFilter::TsIAMDVCEEncoderFilter(const TsVideoEncoderParams& videoParams,
                                               const TsAudioEncoderParams& audioParams)
    : TsEncoderFilter(audioParams), m_videoParams(videoParams), m_bKeepAspectCopy(videoParams.bKeepAspect)
{
    m_bKeepAspect = true;
}

TsIAMDVCEEncoderFilter::~TsIAMDVCEEncoderFilter()
{
    // Close has to run here, while this class still exists: the workers call EncodeVideoFrame and
    // closing calls CloseEncoders, and neither override can be reached from the base destructor.
    Close();
}

bool TsIAMDVCEEncoderFilter::OpenEncoders()
{
    const TsVideoEncoderParams& v = m_videoParams;
    TsVceColorDescription colour;
    // The pictures are converted with BT.601 at every size, so that is the matrix to signal.
    colour.iMatrix = X264Encoder::kMatrixCoefficients;
    const int kbps = v.iBitRate / 1000;
    // Whole seconds only: 2500 ms becomes 2, and anything below 1000 ms becomes 0, the same as an
    // unset interval.
    const int keyIntSeconds = v.iKeyFrameInterval > 0 ? v.iKeyFrameInterval / 1000 : 0;
    m_pVceEncoder = OpenVceEncoder(v.iFrameRate, v.iWidth, v.iHeight, 8, v.strProfile.c_str(), false, &colour, kbps,
                                   kbps, false, "", true, keyIntSeconds, v.bLowLatency, true);
    if (!m_pVceEncoder) {
        TS_LOG_ERROR("VCE filter: no VCE encoder for %dx%d, %d fps, %d kbit/s", v.iWidth, v.iHeight, v.iFrameRate,
                     kbps);
        return false;
    }
    if (!OpenAudioEncoder("VCE filter"))
        return false;
    m_iEncoderWidth = v.iWidth;
    m_iEncoderHeight = v.iHeight;
    return true;
}

bool TsIAMDVCEEncoderFilter::CloseEncoders()
{
    if (m_pVceEncoder)
        m_pVceEncoder->Destroy(1);
    // With the pointer cleared, a second close does not destroy the encoder again and
    // EncodeVideoFrame refuses pictures.
    m_pVceEncoder = nullptr;
    CloseAudioEncoder();
    return true;
}

bool TsIAMDVCEEncoderFilter::EncodeVideoFrame(const std::shared_ptr<FrameHolder>& frame)
{
    const int w = m_iEncoderWidth;
    const int h = m_iEncoderHeight;
    if (!m_pVceEncoder || !frame->pData || frame->iWidth != w || frame->iHeight != h ||
        static_cast<int64_t>(frame->iLength) != static_cast<int64_t>(w) * h * 4)
        return false;

    // Chroma sizes round up for odd dimensions. A 5x3 picture needs 15 luma bytes and two chroma
    // rows of 6 bytes, 27 in all; 1280x720 needs 1382400.
    const int chromaStride = 2 * ((w + 1) / 2);
    const size_t lumaBytes = static_cast<size_t>(w) * h;
    const size_t bytes = lumaBytes + static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2) * 2;
    struHWFrame picture;
    picture.pData = new uint8_t[bytes];
    picture.nSize = static_cast<uint32_t>(bytes);
    picture.nTime = static_cast<uint64_t>(frame->llTimestamp);
    // Negative height: the rows come out upright.
    libyuv::ARGBToNV12(frame->pData, w * 4, picture.pData, w, picture.pData + lumaBytes, chromaStride, w, -h);
    if (!m_pVceEncoder->Encode(picture))
        return false;

    std::unique_ptr<struHWFrame> bitstream(m_pVceEncoder->GetBitstream());
    if (!bitstream || !bitstream->pData || bitstream->nSize == 0)
        return false;

    // The record is freed at the end of this call, while DeliverEncodedPicture takes over a new[]
    // buffer, so the bytes are copied. The time comes from the record too, which keeps it with the
    // picture actually encoded.
    uint8_t* data = new uint8_t[bitstream->nSize];
    std::memcpy(data, bitstream->pData, bitstream->nSize);
    DeliverEncodedPicture(data, static_cast<int32_t>(bitstream->nSize), static_cast<int64_t>(bitstream->nTime),
                          bitstream->nFrameType != 0);
    return true;
}
