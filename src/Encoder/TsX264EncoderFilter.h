#pragma once
// Encoder filter on x264 and the AAC encoder. The encode worker converts each scaled BGRA
// picture to I420 with libyuv (BT.601, limited range, rows kept bottom-up) and x264 turns it
// upright; each packet is delivered with the AAC frames it releases.
#include "TsEncoderFilter.h"
#include "TsEncoderParams.h"

#include <memory>
#include <vector>

class X264Encoder;

class TsX264EncoderFilter : public TsEncoderFilter {
public:
    TsX264EncoderFilter(const TsVideoEncoderParams& videoParams, const TsAudioEncoderParams& audioParams);
    ~TsX264EncoderFilter() override;

    bool EncodeVideoFrame(const std::shared_ptr<FrameHolder>& frame) override;
    bool OpenEncoders() override;
    bool CloseEncoders() override;

    const TsVideoEncoderParams& VideoParams() const { return m_videoParams; }

private:
    std::unique_ptr<X264Encoder> m_pVideoEncoder;
    TsVideoEncoderParams m_videoParams;
    std::vector<uint8_t> m_i420;  // encode thread only; reused per picture
};
