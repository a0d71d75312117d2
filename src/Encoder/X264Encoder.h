#pragma once
// H.264 encoder on libx264: Annex B with SPS/PPS before every IDR, no B-frames, average bit
// rate with a VBV of the same size, millisecond time base. Pictures arrive bottom-up (I420
// planes in memory order) and are encoded upright.
#include "IVideoEncoder.h"

#include <memory>

struct x264_t;

class X264Encoder : public IVideoEncoder {
public:
    X264Encoder() = default;
    ~X264Encoder() override;
    X264Encoder(const X264Encoder&) = delete;
    X264Encoder& operator=(const X264Encoder&) = delete;

    bool Init(int32_t iWidth, int32_t iHeight, int32_t iFrameRate, int32_t iBitRate, int32_t iKeyFrameInterval,
              std::string strProfile, bool bLowLatency) override;
    int Encode(const VideoPicture& picture, EncodedVideoPacket& packet) override;
    void Close() override;

    bool IsOpen() const { return m_handle != nullptr; }
    // Constant bit rate for the next Init: the average bit rate, and filler data wherever the
    // pictures need less, so the stream never runs under its rate.
    void SetConstantBitRate(bool bOn) { m_bConstantBitRate = bOn; }

    // The matrix the pictures are converted with (libyuv's ARGB to I420 is BT.601, limited
    // range), so the stream signals SMPTE 170M at every size.
    static constexpr int kMatrixCoefficients = 6;

private:
    struct HandleDeleter {
        void operator()(x264_t* handle) const;
    };
    std::unique_ptr<x264_t, HandleDeleter> m_handle;
    bool m_bConstantBitRate = false;
};
