#pragma once
// Encoder filter on the external VCE encoder and the AAC encoder. The encode worker converts
// each scaled BGRA picture (bottom-up) to upright NV12 for the VCE object and delivers the
// bitstream records it returns, each with the AAC frames it releases. The base always
// letterboxes (keep-aspect forced on).
#include "TsEncoderFilter.h"
#include "TsEncoderParams.h"

#include <memory>
#include <vector>

class IVceEncoder;

class TsIAMDVCEEncoderFilter : public TsEncoderFilter {
public:
    TsIAMDVCEEncoderFilter(const TsVideoEncoderParams& videoParams, const TsAudioEncoderParams& audioParams);
    ~TsIAMDVCEEncoderFilter() override;

    bool EncodeVideoFrame(const std::shared_ptr<FrameHolder>& frame) override;
    bool OpenEncoders() override;
    bool CloseEncoders() override;

private:
    IVceEncoder* m_pVceEncoder = nullptr;  // destroyed through its own slot
    TsVideoEncoderParams m_videoParams;
    bool m_bKeepAspectCopy = true;
};
