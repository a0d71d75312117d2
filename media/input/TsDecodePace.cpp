#include "TsDecodePace.h"

#include <algorithm>

void TsDecodePace::ObserveWork(int64_t llBusyUs, int64_t llMediaUs, int64_t llNowMs)
{
    if (m_level != Skip::kNone) {
        m_llBusyUs = m_llMediaUs = 0;
        return;
    }
    m_llBusyUs += llBusyUs;
    m_llMediaUs += llMediaUs;
    if (m_llFullSince >= 0)
        m_llKeptMediaUs += llMediaUs;
    if (m_llBusyUs < kWorkWindowMs * 1000)
        return;
    const bool slower = m_llMediaUs < m_llBusyUs;
    m_llBusyUs = m_llMediaUs = 0;
    if (slower)
        SetLevel(Skip::kNonReference, llNowMs);
}

void TsDecodePace::Observe(int64_t llLeadMs, int64_t llNowMs)
{
    m_llMarginMs = std::max(m_llMarginMs, std::min(llLeadMs, kFullMarginMs));
    m_llShortfallMs = m_llMarginMs - llLeadMs;
    Skip level = m_level;
    if (m_llShortfallMs >= kNonKeyShortMs)
        level = Skip::kNonKey;
    else if (m_llShortfallMs >= kBidirectionalShortMs)
        level = std::max(level, Skip::kBidirectional);
    else if (m_llShortfallMs >= kNonReferenceShortMs)
        level = std::max(level, Skip::kNonReference);
    else if (llLeadMs >= kFullMarginMs ||
             (m_llShortfallMs <= kBackToFullMs && m_level != Skip::kNone && llNowMs - m_llLevelSince >= kRetryFullMs))
        level = Skip::kNone;
    SetLevel(level, llNowMs);
}

void TsDecodePace::ObserveAhead(int64_t llNowMs)
{
    m_llShortfallMs = 0;
    SetLevel(Skip::kNone, llNowMs);
}

void TsDecodePace::SetLevel(Skip level, int64_t llNowMs)
{
    if (level != m_level)
        m_llLevelSince = llNowMs;
    m_level = level;
    if (level != Skip::kNone) {
        m_llFullSince = -1;
        m_llKeptMediaUs = 0;
        if (m_llStruggleSince < 0)
            m_llStruggleSince = llNowMs;
        if (llNowMs - m_llStruggleSince >= kBehindAfterMs)
            m_bBehind = true;
        return;
    }
    if (m_llStruggleSince < 0)
        return;
    if (m_llFullSince < 0)
        m_llFullSince = llNowMs;
    // Keeping up is shown by decoding, not by waiting: a spell spent on a full read-ahead or at
    // the end of a file decodes nothing and proves nothing.
    if (llNowMs - m_llFullSince >= kKeptUpMs && m_llKeptMediaUs >= kKeptUpMs * 1000) {
        m_llStruggleSince = -1;
        m_llFullSince = -1;
        m_llKeptMediaUs = 0;
        m_bBehind = false;
    }
}
