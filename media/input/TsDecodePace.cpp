#include "TsDecodePace.h"

#include <algorithm>

void TsDecodePace::ObserveMade(int64_t llTimestamp)
{
    m_llFurthest = std::max(m_llFurthest, llTimestamp);
}

void TsDecodePace::ObserveWork(int64_t llBusyUs, int64_t llNowMs)
{
    // The decoding that makes the first frame after a jump has nothing to measure from: it is
    // the open or the seek's key picture, not the pace.
    const bool measured = m_llWorkFrom >= 0;
    const int64_t mediaUs = measured ? (m_llFurthest - m_llWorkFrom) * 1000 : 0;
    m_llWorkFrom = m_llFurthest;
    if (!measured)
        return;
    if (m_level == Skip::kNonKey) {
        m_llBusyUs = m_llMediaUs = 0;
        return;
    }
    m_llBusyUs += llBusyUs;
    m_llMediaUs += mediaUs;
    if (m_llFullSince >= 0)
        m_llKeptMediaUs += mediaUs;
    if (m_llBusyUs >= kWorkWindowMs * 1000) {
        const bool slower = m_llMediaUs < m_llBusyUs;
        const bool farSlower = 2 * m_llMediaUs < m_llBusyUs;
        m_llBusyUs = m_llMediaUs = 0;
        // Decoding time is wall time: a busy machine makes any source look slow for a while.
        // Only a source whose sound is losing ground too has proven its level too slow. One
        // more than a full margin ahead has time to spare: the skipping the lead asks for comes
        // in time as it falls, and a busy moment while the read-ahead fills costs no pictures.
        const bool losing = m_llShortfallMs > kBackToFullMs;
        const bool spare = m_llLeadMs > kFullMarginMs;
        if (slower && (losing || (m_level == Skip::kNone && !spare))) {
            const int from = static_cast<int>(m_level);
            const int to = farSlower && losing ? static_cast<int>(Skip::kNonKey) : from + 1;
            // Jumping past levels proves them too slow as well: what they leave out is less
            // than what the jump leaves out.
            for (int level = from; losing && level < to; ++level)
                m_llSlowAt[level] = llNowMs;
            SetLevel(static_cast<Skip>(to), llNowMs);
            return;
        }
    }
    CheckKeptUp(llNowMs);
}

TsDecodePace::Skip TsDecodePace::LeastProvenLevel(int64_t llNowMs) const
{
    // Above the most skipping that proved too slow lately.
    for (int level = static_cast<int>(Skip::kNonKey) - 1; level >= 0; --level)
        if (m_llSlowAt[level] >= 0 && llNowMs - m_llSlowAt[level] < kRetryFullMs)
            return static_cast<Skip>(level + 1);
    return Skip::kNone;
}

bool TsDecodePace::ProvenTooSlow(int64_t llNowMs, int64_t llWithinMs) const
{
    for (int64_t at : m_llSlowAt)
        if (at >= 0 && llNowMs - at < llWithinMs)
            return true;
    return false;
}

void TsDecodePace::Observe(int64_t llLeadMs, int64_t llNowMs)
{
    m_llLeadMs = llLeadMs;
    m_llMarginMs = std::max(m_llMarginMs, std::min(llLeadMs, kFullMarginMs));
    m_llShortfallMs = m_llMarginMs - llLeadMs;
    Skip level = m_level;
    const bool belowFloor = m_level != Skip::kNone && llLeadMs < m_llLeadFloorMs;
    if (m_llShortfallMs >= kNonKeyShortMs || belowFloor)
        level = Skip::kNonKey;
    else if (m_llShortfallMs >= kBidirectionalShortMs)
        level = std::max(level, Skip::kBidirectional);
    else if (m_llShortfallMs >= kNonReferenceShortMs)
        level = std::max(level, Skip::kNonReference);
    else if (llLeadMs >= kFullMarginMs ||
             (m_llShortfallMs <= kBackToFullMs && m_level != Skip::kNone && llNowMs - m_llLevelSince >= kRetryFullMs))
        level = std::min(level, LeastProvenLevel(llNowMs));
    if (llLeadMs >= kFullMarginMs)
        m_bSlipped = false;
    if (m_llShortfallMs > kBehindShortMs || m_bSlipped) {
        if (m_llShortSince < 0)
            m_llShortSince = llNowMs;
        if (!m_bBehind && llNowMs - m_llShortSince >= kBehindAfterMs) {
            m_bBehind = true;
            m_llFullSince = -1;
            m_llKeptMediaUs = 0;
        }
    } else {
        m_llShortSince = -1;
    }
    SetLevel(level, llNowMs);
}

void TsDecodePace::ObserveLetGo(int64_t llNowMs, bool bKeyPicture)
{
    SetLevel(Skip::kNonKey, llNowMs);
    if (!bKeyPicture)
        return;
    if (m_llLetGoSince < 0 || llNowMs - m_llLastLetGo > kLetGoSpellGapMs)
        m_llLetGoSince = llNowMs;
    m_llLastLetGo = llNowMs;
    if (!m_bBehind && llNowMs - m_llLetGoSince >= kBehindAfterMs) {
        m_bBehind = true;
        m_llFullSince = -1;
        m_llKeptMediaUs = 0;
    }
}

void TsDecodePace::ObserveAhead(int64_t llNowMs)
{
    m_llShortfallMs = 0;
    m_llShortSince = -1;
    m_bSlipped = false;
    SetLevel(std::min(m_level, LeastProvenLevel(llNowMs)), llNowMs);
}

void TsDecodePace::Restart()
{
    m_llFurthest = m_llWorkFrom = -1;
    m_llBusyUs = m_llMediaUs = 0;
    m_llFullSince = -1;
    m_llKeptMediaUs = 0;
}

void TsDecodePace::SetLevel(Skip level, int64_t llNowMs)
{
    if (level != m_level) {
        m_llLevelSince = llNowMs;
        // The work is measured afresh at the new level.
        m_llBusyUs = m_llMediaUs = 0;
    }
    m_level = level;
    if (level != Skip::kNone) {
        m_llFullSince = -1;
        m_llKeptMediaUs = 0;
        return;
    }
    if (m_bBehind && m_llFullSince < 0) {
        m_llFullSince = llNowMs;
        m_llKeptMediaUs = 0;
    }
    CheckKeptUp(llNowMs);
}

void TsDecodePace::CheckKeptUp(int64_t llNowMs)
{
    // Keeping up is shown by decoding, not by waiting: a spell spent on a full read-ahead or at
    // the end of a file decodes nothing and proves nothing.
    if (!m_bBehind || m_llFullSince < 0 || llNowMs - m_llFullSince < kKeptUpMs || m_llKeptMediaUs < kKeptUpMs * 1000)
        return;
    m_bBehind = false;
    m_bSlipped = false;
    m_llFullSince = -1;
    m_llKeptMediaUs = 0;
}
