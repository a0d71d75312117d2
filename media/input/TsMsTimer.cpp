/*
 * Measures elapsed time by storing only a start time and subtracting it from the clock at each
 * reading.
 */
#include "TsMsTimer.h"

#include "TsTime.h"

TsMsTimer::TsMsTimer() : m_llStart(GetTimeMs()) {}

int64_t TsMsTimer::Restart()
{
    m_llStart = GetTimeMs();
    return m_llStart;
}

int64_t TsMsTimer::ElapsedMs() const
{
    return GetTimeMs() - m_llStart;
}

int64_t TsMsTimer::ElapsedSeconds() const
{
    // Whole seconds, cut off: 1999 ms gives 1.
    return ElapsedMs() / 1000;
}

int32_t TsMsTimer::AddElapsed(int32_t iMs)
{
    m_llStart -= iMs;
    return iMs;
}
