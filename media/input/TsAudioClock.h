#pragma once
// Timestamps of consecutive encoded sound frames: base + accumulated / rate ms, where the
// accumulated value counts samples * 1000. Used by one thread (the encoder filter's).
#include <cstdint>

class TsAudioClock {
public:
    TsAudioClock() = default;
    // Starts valid with nothing accumulated; a rate <= 0 leaves the clock invalid.
    TsAudioClock(int64_t llBaseMs, int64_t llRate);

    // A rate <= 0 leaves the clock invalid rather than dividing by it later.
    void Reset(int64_t llBaseMs, int64_t llRate);
    // The encoder adds 1,024,000 for each AAC frame of 1024 samples.
    void Advance(int64_t llCount);
    // -1 when not valid.
    int64_t GetTime() const;
    void Invalidate() { m_bValid = false; }
    bool IsValid() const { return m_bValid; }
    // Folds the accumulated time into the base and switches to llNewRate; returns the folded
    // milliseconds (the division remainder is dropped). A new rate <= 0 changes nothing and
    // returns -1.
    int64_t Rebase(int64_t llNewRate);

private:
    int64_t m_llBase = 0;
    int64_t m_llAccumulated = 0;
    int64_t m_llRate = 0;
    bool m_bValid = false;
};
