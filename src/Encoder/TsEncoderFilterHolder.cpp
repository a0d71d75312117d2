/*
 * Settles which encoder filter the live chain runs on, then hands the filter operations straight
 * to it. The choice falls in two steps: the constructor picks by factory, type and probes, and
 * Open may still swap a hardware filter for x264. The filter object is therefore final only once
 * Open has returned, and pushes, pops and Close go to whatever Open left in place.
 */
#include "TsEncoderFilterHolder.h"

#include "QuickSyncLog.h"
#include "TsHardwareProbes.h"
#include "TsIAMDVCEEncoderFilter.h"
#include "TsIntelQsvEncoderFilter.h"
#include "TsLog.h"
#include "TsVceLibrary.h"
#include "TsX264EncoderFilter.h"

#include <mutex>

namespace {
std::mutex g_factoryMutex;
TsEncoderFilterHolder::FilterFactory g_factory;
}  // namespace

void TsEncoderFilterHolder::SetFilterFactory(FilterFactory factory)
{
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_factory = std::move(factory);
}

TsEncoderFilterHolder::TsEncoderFilterHolder(const TsVideoEncoderParams& videoParams,
                                             const TsAudioEncoderParams& audioParams, int32_t iEncoderType)
    : m_videoParams(videoParams), m_audioParams(audioParams), m_iEncoderType(iEncoderType)
{
    RouteQuickSyncErrorsToLog();
    m_bIntelAdapter = ::HasIntelAdapter();
    // Only the low byte of the answer counts, so a result of 0x100 would read as no support.
    m_bVceSupport = (CheckVceSupport(true, false) & 0xFF) != 0;
    (void)m_bReserved1;
    (void)m_bReserved2;

    FilterFactory factory;
    {
        // The factory is copied under the lock but called after it is released, so a factory that
        // itself calls SetFilterFactory does not deadlock. If it returns null, the choice by type
        // below still applies.
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        factory = g_factory;
    }
    if (factory)
        m_pEncoderFilter = factory(videoParams, audioParams);
    if (m_pEncoderFilter)
        return;
    if (iEncoderType == kIntelQuickSync && m_bIntelAdapter) {
        m_pEncoderFilter.reset(new TsIntelQsvEncoderFilter(videoParams, audioParams));
    } else if (iEncoderType == kAmdVce && m_bVceSupport) {
        m_pEncoderFilter.reset(new TsIAMDVCEEncoderFilter(videoParams, audioParams));
    } else {
        if (iEncoderType == kIntelQuickSync || iEncoderType == kAmdVce)
            TS_LOG_WARNING("encoder type %d: %s; encoding with x264", iEncoderType,
                        iEncoderType == kIntelQuickSync ? "no Intel graphics adapter" : "no VCE support");
        m_pEncoderFilter.reset(new TsX264EncoderFilter(videoParams, audioParams));
    }
}

bool TsEncoderFilterHolder::HoldsHardwareFilter() const
{
    return dynamic_cast<TsIntelQsvEncoderFilter*>(m_pEncoderFilter.get()) ||
           dynamic_cast<TsIAMDVCEEncoderFilter*>(m_pEncoderFilter.get());
}

TsEncoderFilterHolder::~TsEncoderFilterHolder() = default;

int32_t TsEncoderFilterHolder::Open()
{
    const int32_t result = m_pEncoderFilter->Open();
    if (result == 0 || !HoldsHardwareFilter())
        return result;
    // The hardware is there but its encoder is not usable (no driver, a refused set-up): the
    // broadcast goes on with x264 rather than not at all.
    TS_LOG_WARNING("encoder type %d: the hardware encoders did not open; encoding with x264 instead",
                   m_iEncoderType);
    // The old filter is closed while it still exists; reset then builds the x264 filter before it
    // deletes the old one. A pointer taken from GetEncoderFilter before Open must be fetched again
    // after this swap.
    m_pEncoderFilter->Close();
    m_pEncoderFilter.reset(new TsX264EncoderFilter(m_videoParams, m_audioParams));
    return m_pEncoderFilter->Open();
}

void TsEncoderFilterHolder::Close()
{
    // The filter is closed but not destroyed, so encoded frames left in its queues can still be
    // popped through this holder.
    m_pEncoderFilter->Close();
}

int32_t TsEncoderFilterHolder::PushFrame(std::shared_ptr<FrameHolder> frame)
{
    // Moving adds no reference of its own. A copy here would make a frame look still held, and the
    // filter would deep-copy a picture it could have kept.
    return m_pEncoderFilter->PushFrame(std::move(frame));
}

std::shared_ptr<FrameHolder> TsEncoderFilterHolder::PopVideoFrame()
{
    return m_pEncoderFilter->PopVideoFrame();
}

std::shared_ptr<FrameHolder> TsEncoderFilterHolder::PopAudioFrame()
{
    return m_pEncoderFilter->PopAudioFrame();
}
