/*
 * Adds up counts undivided and divides by the rate only on reading, so truncation does not build
 * up: at a rate of 48000, three advances of 1,024,000 read 64 ms past the base, not 3 x 21 = 63.
 */
#include "TsAudioClock.h"

TsAudioClock::TsAudioClock(int64_t llBaseMs, int64_t llRate)
{
    Reset(llBaseMs, llRate);
}

void TsAudioClock::Reset(int64_t llBaseMs, int64_t llRate)
{
    m_llBase = llBaseMs;
    m_llRate = llRate;
    m_llAccumulated = 0;
    m_bValid = llRate > 0;
}

void TsAudioClock::Advance(int64_t llCount)
{
    m_llAccumulated += llCount;
}

int64_t TsAudioClock::GetTime() const
{
    if (!m_bValid || m_llRate <= 0)
        return -1;
    return m_llBase + m_llAccumulated / m_llRate;
}

int64_t TsAudioClock::Rebase(int64_t llNewRate)
{
    if (llNewRate <= 0 || m_llRate <= 0)
        return -1;
    const int64_t ms = m_llAccumulated / m_llRate;
    m_llBase += ms;
    m_llAccumulated = 0;
    m_llRate = llNewRate;
    return ms;
}
