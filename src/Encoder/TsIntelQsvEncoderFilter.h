#pragma once
// Encoder filter on the hardware H.264 encoder (CIntelEncoder) and the AAC encoder. The encode
// worker converts each scaled BGRA picture (bottom-up) to upright I420, pushes it into the
// hardware encoder and delivers at most one encoded frame per picture, with the AAC frames it
// releases. The base always letterboxes (keep-aspect forced on).
#include "CHWEncoder.h"
#include "TsEncoderFilter.h"
#include "TsEncoderParams.h"

#include <memory>

class TsIntelQsvEncoderFilter : public TsEncoderFilter {
public:
    // Frame type of an IDR picture: intra + reference + IDR.
    static constexpr uint64_t kIdrFrameType = 193;

    TsIntelQsvEncoderFilter(const TsVideoEncoderParams& videoParams, const TsAudioEncoderParams& audioParams);
    ~TsIntelQsvEncoderFilter() override;

    bool EncodeVideoFrame(const std::shared_ptr<FrameHolder>& frame) override;
    bool OpenEncoders() override;
    bool CloseEncoders() override;

    // Builds the parameter block and initialises a new hardware encoder with it; false when
    // there is no Intel adapter, the size is beyond this processor, or the encoder refuses.
    bool InitHardwareEncoder(int iFrameRate, int iWidth, int iHeight, const std::string& strProfile, int iKbps,
                             int iTargetUsage, bool bRetry);
    const struHWEncParam& HardwareParams() const { return m_hwParam; }

private:
    TsVideoEncoderParams m_videoParams;
    bool m_bKeepAspectCopy = true;
    std::unique_ptr<CHWEncoder> m_pHWEncoder;
    struHWEncParam m_hwParam;
    uint64_t m_nLastBitstreamTime = 0;
    bool m_bEncoderInitialized = false;
};
