#pragma once
// The wall-clock timeline a channel's player shows its frames on, shared with the channel's
// source: the source learns how long it has before a frame it makes is due, and so whether its
// pictures keep up. The player anchors it (the wall-clock ms at which a media timestamp is due)
// and clears it whenever its timeline lapses (pause, flush, stop). Any thread.
#include <cstdint>
#include <mutex>

class TsPlaybackClock {
public:
    void Anchor(int64_t llWallMs, int64_t llTimestamp)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_llBaseMs = llWallMs;
        m_llFirstTimestamp = llTimestamp;
        ++m_uGeneration;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_llBaseMs = -1;
    }
    // ms left at llNowMs until a frame stamped llTimestamp is due (negative: late by that
    // much) and which anchoring the timeline is on; false while no timeline runs.
    bool LeadOf(int64_t llTimestamp, int64_t llNowMs, int64_t* pLeadMs, uint64_t* pGeneration) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_llBaseMs < 0)
            return false;
        *pLeadMs = m_llBaseMs + llTimestamp - m_llFirstTimestamp - llNowMs;
        *pGeneration = m_uGeneration;
        return true;
    }

private:
    mutable std::mutex m_mutex;
    // The following are protected by m_mutex.
    int64_t m_llBaseMs = -1;
    int64_t m_llFirstTimestamp = 0;
    uint64_t m_uGeneration = 0;
};
