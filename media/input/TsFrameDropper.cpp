/*
 * Compares the pictures passed so far, divided by the seconds since the first one, with the target
 * rate.
 */
#include "TsFrameDropper.h"

#include "TsLog.h"

TsFrameDropper::TsFrameDropper() = default;

TsFrameDropper::TsFrameDropper(int iTargetRate, uint64_t uFirstThreshold, uint64_t uSecondThreshold)
{
    Init(iTargetRate, uFirstThreshold, uSecondThreshold);
}

void TsFrameDropper::Init(int iTargetRate, uint64_t uFirstThreshold, uint64_t uSecondThreshold)
{
    m_uOffered = 0;
    m_uPassed = 0;
    m_stopwatch.Restart();
    m_uFirstThreshold = uFirstThreshold;
    m_uSecondThreshold = uSecondThreshold;
    m_iTargetRate = iTargetRate;
}

bool TsFrameDropper::enqueue()
{
    // Time between Init and the first picture must not count, or it would lower the average and
    // let a burst through.
    if (m_uOffered == 0)
        m_stopwatch.Restart();
    ++m_uOffered;
    const double seconds = static_cast<double>(m_stopwatch.ElapsedMs()) / 1000.0;
    // With a target of 12 after 0.5 s, 6 passed gives 12 and passes; 7 gives 14 and drops. The
    // first test also keeps the division away from zero.
    if (seconds > 0.1 && static_cast<double>(m_uPassed) / seconds > m_iTargetRate) {
        TS_VLOG(1, "drop frame");
        return false;
    }
    ++m_uPassed;
    return true;
}
