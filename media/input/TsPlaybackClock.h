#pragma once
// The wall-clock timeline a channel's player shows its frames on, shared with the channel's
// source: the source learns how long it has before a frame it makes is due, and so whether its
// pictures keep up. The player anchors it (the wall-clock ms at which a media timestamp is due)
// and clears it whenever its timeline lapses (pause, flush, stop). Any thread.
#include <atomic>
#include <cstdint>
#include <mutex>

class TsPlaybackClock {
public:
    // bLate: the timeline moved on because its frames came seconds late, not because a new one
    // began (start, seek).
    void Anchor(int64_t llWallMs, int64_t llTimestamp, bool bLate = false)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_llBaseMs = llWallMs;
        m_llFirstTimestamp = llTimestamp;
        m_bLate = bLate;
        ++m_uGeneration;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_llBaseMs = -1;
    }
    // ms left at llNowMs until a frame stamped llTimestamp is due (negative: late by that
    // much), which anchoring the timeline is on and whether that anchoring was for late frames;
    // false while no timeline runs.
    bool LeadOf(int64_t llTimestamp, int64_t llNowMs, int64_t* pLeadMs, uint64_t* pGeneration,
                bool* pLate = nullptr) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_llBaseMs < 0)
            return false;
        *pLeadMs = m_llBaseMs + llTimestamp - m_llFirstTimestamp - llNowMs;
        *pGeneration = m_uGeneration;
        if (pLate)
            *pLate = m_bLate;
        return true;
    }

    // Set by a source that has pictures to come: the player's first timeline then waits for its
    // first picture longer than for a sound block, since a key picture too heavy for the machine
    // takes most of a second and the sound read behind it would be late from the start.
    void SetPicturesComing(bool bComing) { m_bPicturesComing.store(bComing); }
    bool PicturesComing() const { return m_bPicturesComing.load(); }

private:
    std::atomic<bool> m_bPicturesComing{false};
    mutable std::mutex m_mutex;
    // The following are protected by m_mutex.
    int64_t m_llBaseMs = -1;
    int64_t m_llFirstTimestamp = 0;
    uint64_t m_uGeneration = 0;
    bool m_bLate = false;
};
