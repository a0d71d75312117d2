#pragma once
// Frame-rate limiter asked once per arriving picture by capture callbacks: it keeps the
// average rate since the first picture at or below the target. Everything offered in the first
// 0.1 s passes. A cumulative average, not a sliding window: after a stall the next pictures
// all pass until the average is back at the target. Not thread-safe; one caller.
#include "TsMsTimer.h"

#include <cstdint>

class TsFrameDropper {
public:
    TsFrameDropper();
    TsFrameDropper(int iTargetRate, uint64_t uFirstThreshold, uint64_t uSecondThreshold);

    // Restarts the counting with a new target and thresholds.
    void Init(int iTargetRate, uint64_t uFirstThreshold, uint64_t uSecondThreshold);
    // True to pass the picture, false to drop it.
    bool enqueue();

    bool BelowFirstThreshold() const { return m_uOffered < m_uFirstThreshold; }
    bool BelowSecondThreshold() const { return m_uOffered < m_uSecondThreshold; }
    uint64_t Offered() const { return m_uOffered; }
    uint64_t Passed() const { return m_uPassed; }

private:
    uint64_t m_uOffered = 0;
    uint64_t m_uPassed = 0;
    TsMsTimer m_stopwatch;
    uint64_t m_uFirstThreshold = 60;
    uint64_t m_uSecondThreshold = 120;
    int m_iTargetRate = 12;
};
