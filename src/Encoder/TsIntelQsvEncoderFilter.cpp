/*
 * Drives a hardware H.264 encoder: it builds the parameter block, tries two rate controls, and
 * feeds the encoder one I420 picture per call. OpenEncoders must initialise and start the encoder
 * before the AAC encoder opens and the encoder size is set. EncodeVideoFrame depends on that size
 * and on m_bEncoderInitialized, then pushes a picture and polls once for a finished one. What
 * comes out is stamped with its own time, not that of the picture just pushed.
 */
#include "TsIntelQsvEncoderFilter.h"

#include "CIntelEncoder.h"
#include "TsHardwareProbes.h"
#include "TsLog.h"

#include <libyuv/convert_from_argb.h>

#include <mfxstructures.h>

#include <cstring>

TsIntelQsvEncoderFilter::TsIntelQsvEncoderFilter(const TsVideoEncoderParams& videoParams,
                                                 const TsAudioEncoderParams& audioParams)
    : TsEncoderFilter(audioParams), m_videoParams(videoParams), m_bKeepAspectCopy(videoParams.bKeepAspect)
{
    m_bKeepAspect = true;
}

TsIntelQsvEncoderFilter::~TsIntelQsvEncoderFilter()
{
    // The workers must be joined and CloseEncoders called before this class's members go, since
    // the base destructor can no longer reach the overrides.
    Close();
}

bool TsIntelQsvEncoderFilter::InitHardwareEncoder(int iFrameRate, int iWidth, int iHeight,
                                                  const std::string& strProfile, int iKbps, int iTargetUsage,
                                                  bool bRetry)
{
    // Any earlier encoder is stopped and dropped first, so the second attempt starts afresh. The
    // flag is cleared as well, so each early return below leaves EncodeVideoFrame refusing
    // pictures.
    if (m_pHWEncoder && m_pHWEncoder->IsInitialized())
        m_pHWEncoder->Stop();
    m_pHWEncoder.reset();
    m_bEncoderInitialized = false;

    if (!HasIntelAdapter()) {
        TS_LOG_WARNING("Quick Sync filter: no Intel graphics adapter");
        return false;
    }
    const int generation = GetIntelCpuGeneration();
    // Generation 3 and below, including 0 for an unrecognised processor, is held to 1920 wide and
    // 1200 high. Each side is tested separately: 2560x1440 is refused on generation 2, and so is
    // 1200x1920, while generation 4 passes both.
    if (!(generation > 3 || (iWidth <= 1920 && iHeight <= 1200))) {
        TS_LOG_WARNING("Quick Sync filter: %dx%d is beyond processor generation %d", iWidth, iHeight, generation);
        return false;
    }

    struHWEncParam param;
    // Target usage runs from 1 (best quality) to 7 (fastest); a value outside that range falls
    // back to 1.
    param.nTargetUsage = iTargetUsage >= 1 && iTargetUsage <= 7 ? iTargetUsage : 1;
    param.CodecId = MFX_CODEC_AVC;
    param.ColorFormat = MFX_FOURCC_YV12;
    param.nPicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    // Source and destination sizes are equal because the scale worker has already brought the
    // picture to the encoder size.
    param.nWidth = param.nDstWidth = static_cast<uint32_t>(iWidth);
    param.nHeight = param.nDstHeight = static_cast<uint32_t>(iHeight);
    param.dFrameRate = static_cast<uint32_t>(iFrameRate);
    param.nBitRate = static_cast<uint32_t>(iKbps);
    param.MVC_flags = 0;
    // These are the H.264 profile_idc values. Any name other than baseline or main, an empty one
    // included, selects high (100).
    param.nProfile = strProfile == "baseline" ? 66 : strProfile == "main" ? 77 : 100;
    param.nGopSeconds = 2;
    param.memType = 0;
    param.bUseHWLib = 1;
    param.nQuality = 0;
    param.nAsyncDepth = 4;
    param.nRateControlMethod = bRetry ? MFX_RATECONTROL_AVBR : MFX_RATECONTROL_CBR;
    param.nLADepth = 0;
    param.nMaxSliceSize = 0;
    param.nQPI = param.nQPP = param.nQPB = 40;
    param.nNumSlice = 1;
    param.bRetry = bRetry ? 1 : 0;
    // Stored before Init, so HardwareParams shows the latest attempt even when the encoder refused
    // it.
    m_hwParam = param;

    m_pHWEncoder.reset(new CIntelEncoder);
    m_bEncoderInitialized = m_pHWEncoder->Init(m_hwParam);
    return m_bEncoderInitialized;
}

bool TsIntelQsvEncoderFilter::OpenEncoders()
{
    const TsVideoEncoderParams& v = m_videoParams;
    const int targetUsage = v.bLowLatency ? 7 : 1;
    // The second call runs only if the first fails, and differs only in bRetry, which switches the
    // rate control from CBR to AVBR. The bit rate goes in as kbit/s: 4500000 becomes 4500.
    if (!InitHardwareEncoder(v.iFrameRate, v.iWidth, v.iHeight, v.strProfile, v.iBitRate / 1000, targetUsage,
                             false) &&
        !InitHardwareEncoder(v.iFrameRate, v.iWidth, v.iHeight, v.strProfile, v.iBitRate / 1000, targetUsage,
                             true)) {
        TS_LOG_ERROR("Quick Sync filter: no hardware encoder for %dx%d, %d fps, %d kbit/s", v.iWidth, v.iHeight,
                     v.iFrameRate, v.iBitRate / 1000);
        return false;
    }
    if (m_bEncoderInitialized && !m_pHWEncoder->Start()) {
        TS_LOG_ERROR("Quick Sync filter: the hardware encoder did not start");
        return false;
    }
    if (!OpenAudioEncoder("Quick Sync filter"))
        return false;
    // Set last, so the size is published only when both encoders are open.
    m_iEncoderWidth = v.iWidth;
    m_iEncoderHeight = v.iHeight;
    return true;
}

bool TsIntelQsvEncoderFilter::CloseEncoders()
{
    // The encoder is stopped but its object stays; it is freed by the next InitHardwareEncoder or
    // with the filter.
    if (m_pHWEncoder && m_bEncoderInitialized)
        m_pHWEncoder->Stop();
    CloseAudioEncoder();
    return true;
}

bool TsIntelQsvEncoderFilter::EncodeVideoFrame(const std::shared_ptr<FrameHolder>& frame)
{
    const int w = m_iEncoderWidth;
    const int h = m_iEncoderHeight;
    // The length must match exactly because the conversion reads w * 4 bytes from each of h rows.
    // The product is taken in 64 bits so that a large size cannot overflow int.
    if (!m_pHWEncoder || !m_bEncoderInitialized || !frame->pData || frame->iWidth != w || frame->iHeight != h ||
        static_cast<int64_t>(frame->iLength) != static_cast<int64_t>(w) * h * 4)
        return false;

    const int chromaWidth = (w + 1) / 2;
    const int chromaHeight = (h + 1) / 2;
    const size_t lumaBytes = static_cast<size_t>(w) * h;
    const size_t chromaBytes = static_cast<size_t>(chromaWidth) * chromaHeight;
    // The planes lie back to back as Y, U, V. For 1280x720, U starts at 921600, V at 1152000, and
    // the total is 1382400; odd sizes round the chroma planes up.
    const size_t bytes = lumaBytes + 2 * chromaBytes;
    std::unique_ptr<struHWFrame> picture(new struHWFrame);
    picture->pData = new uint8_t[bytes];
    picture->nSize = static_cast<uint32_t>(bytes);
    picture->nTime = static_cast<uint64_t>(frame->llTimestamp);
    uint8_t* y = picture->pData;
    uint8_t* u = y + lumaBytes;
    uint8_t* v = u + chromaBytes;
    // Negative height: the rows come out upright.
    libyuv::ARGBToI420(frame->pData, w * 4, y, w, u, chromaWidth, v, chromaWidth, w, -h);
    // Ownership leaves the unique_ptr here, so the picture must not be touched after this call.
    m_pHWEncoder->PushFrame(picture.release());

    std::unique_ptr<struHWFrame> bitstream(m_pHWEncoder->PopBitstream());
    if (!bitstream || !bitstream->pData || bitstream->nSize == 0)
        return false;
    m_nLastBitstreamTime = bitstream->nTime;

    // The bytes are copied because the record is freed on return, while DeliverEncodedPicture
    // keeps the buffer it is given.
    uint8_t* data = new uint8_t[bitstream->nSize];
    std::memcpy(data, bitstream->pData, bitstream->nSize);
    // The type must equal 193 (1 intra + 64 reference + 128 IDR). An intra reference picture
    // without the IDR bit, 65, is not marked as a key frame.
    DeliverEncodedPicture(data, static_cast<int32_t>(bitstream->nSize), static_cast<int64_t>(bitstream->nTime),
                          bitstream->nFrameType == kIdrFrameType);
    return true;
}
