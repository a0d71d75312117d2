#pragma once
// Makes the live chain's encoder filter from an encoder type and forwards the filter
// operations to it. The constructor probes the hardware (Intel adapter, VCE library); type 1
// takes the Quick Sync filter when there is an Intel adapter, type 4 the VCE filter when the
// VCE library answers; everything else is x264. A hardware filter whose encoders do not open
// is replaced by the x264 one at Open. Owns the filter.
#include "TsEncoderFilter.h"
#include "TsEncoderParams.h"

#include <cstdint>
#include <functional>
#include <memory>

class TsEncoderFilterHolder {
public:
    enum EncoderType : int32_t { kX264 = 0, kIntelQuickSync = 1, kAmdVce = 4 };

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

    // -1 when the encoders fail to open (no worker runs then), after a hardware filter was
    // replaced by x264.
    int32_t Open();
    void Close();
    int32_t PushFrame(std::shared_ptr<FrameHolder> frame);
    std::shared_ptr<FrameHolder> PopVideoFrame();
    std::shared_ptr<FrameHolder> PopAudioFrame();

    TsEncoderFilter* GetEncoderFilter() const { return m_pEncoderFilter.get(); }
    bool HasIntelAdapter() const { return m_bIntelAdapter; }
    bool HasVceSupport() const { return m_bVceSupport; }

private:
    bool HoldsHardwareFilter() const;

    std::unique_ptr<TsEncoderFilter> m_pEncoderFilter;
    bool m_bIntelAdapter = false;
    bool m_bReserved1 = false;
    bool m_bVceSupport = false;
    bool m_bReserved2 = false;
    // Kept for the x264 filter that replaces a hardware one.
    const TsVideoEncoderParams m_videoParams;
    const TsAudioEncoderParams m_audioParams;
    const int32_t m_iEncoderType;
};
