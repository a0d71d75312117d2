#pragma once
// Stopwatch on GetTimeMs (64-bit monotonic milliseconds, so elapsed times never wrap).
#include <cstdint>

class TsMsTimer {
public:
    TsMsTimer();
    // Restarts and returns the new start.
    int64_t Restart();
    int64_t ElapsedMs() const;
    int64_t ElapsedSeconds() const;
    // Moves the start back so that the elapsed time grows by iMs; returns iMs.
    int32_t AddElapsed(int32_t iMs);

private:
    int64_t m_llStart;
};
