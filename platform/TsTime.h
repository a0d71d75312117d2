#pragma once
// Millisecond clock shared by capture, output and the widgets that show times.
// 64-bit, monotonic, never wraps. Tests may install their own clock; production never does.
#include <cstdint>

class TsClock {
public:
    virtual ~TsClock() = default;
    virtual int64_t NowMs() = 0;
};

// Milliseconds since an arbitrary fixed point (CLOCK_MONOTONIC unless a test clock is installed).
int64_t GetTimeMs();

// Installs a clock for tests; nullptr restores the monotonic clock. The caller keeps ownership
// and must keep the clock alive until it is removed.
void SetTestClock(TsClock* clock);

// Sleeps the calling thread for the given milliseconds (values <= 0 return at once).
void TsSleepMs(int64_t ms);
