#pragma once
// Makes the live chain's encoder filter from an encoder type and forwards the filter
// operations to it. Type 0 is x264; the hardware types fall back to x264 until the hardware
// encoders exist. Owns the filter.
#include "TsEncoderFilter.h"
#include "TsEncoderParams.h"

#include <cstdint>
#include <functional>
#include <memory>

class TsEncoderFilterHolder {
public:
    enum EncoderType : int32_t { kX264 = 0, kIntelQuickSync = 1, kAmdVce = 2 };

    // Seam for tests: when set, holders made from now on take their filter from it instead of
    // making the x264 one. Null restores x264.
    using FilterFactory = std::function<std::unique_ptr<TsEncoderFilter>(const TsVideoEncoderParams&,
                                                                         const TsAudioEncoderParams&)>;
    static void SetFilterFactory(FilterFactory factory);

    TsEncoderFilterHolder(const TsVideoEncoderParams& videoParams, const TsAudioEncoderParams& audioParams,
                          int32_t iEncoderType);
    ~TsEncoderFilterHolder();
    TsEncoderFilterHolder(const TsEncoderFilterHolder&) = delete;
    TsEncoderFilterHolder& operator=(const TsEncoderFilterHolder&) = delete;

    // -1 when the encoders fail to open (no worker runs then).
    int32_t Open();
    void Close();
    int32_t PushFrame(std::shared_ptr<FrameHolder> frame);
    std::shared_ptr<FrameHolder> PopVideoFrame();
    std::shared_ptr<FrameHolder> PopAudioFrame();

    TsEncoderFilter* GetEncoderFilter() const { return m_pEncoderFilter.get(); }
    bool HasIntelAdapter() const { return m_bIntelAdapter; }
    bool HasVceSupport() const { return m_bVceSupport; }

private:
    std::unique_ptr<TsEncoderFilter> m_pEncoderFilter;
    bool m_bIntelAdapter = false;
    bool m_bReserved1 = false;
    bool m_bVceSupport = false;
    bool m_bReserved2 = false;
};
