#pragma once
// How much of a source's picture decoding to skip so that its sound stays on time. Fed, on the
// source's thread, the lead over the player's timeline (TsPlaybackClock) of each frame the
// source makes; answers with a skip level for the picture decoder and says when the source has
// fallen behind or caught up. Pure logic over the times it is given; one caller.
//
// Skipping starts as soon as decoding proves slower than playing: over kWorkWindowMs of decoding
// at full quality, the frames made cover less media time than the decoding took. The margin a
// source can keep is the largest lead it had on the current timeline, at most
// kFullMarginMs (a file reads ahead, a live stream arrives just in time). The further the lead
// falls below that margin, the more is skipped: pictures nothing refers to, then all
// bidirectional ones, then all but key pictures once a second or more is lost. Full decoding
// comes back once the source is kFullMarginMs ahead or its read-ahead is full, and is tried
// again after kRetryFullMs of skipping that kept the lead within kBackToFullMs of the margin
// (a live stream is never far ahead).
// A source that needed skipping for kBehindAfterMs, with no spell of kKeptUpMs at full
// decoding in between, is behind; such a spell later, in which at least kKeptUpMs of media was
// decoded at full quality, means it keeps up again.
#include <cstdint>

class TsDecodePace {
public:
    enum class Skip { kNone, kNonReference, kBidirectional, kNonKey };
    static constexpr int64_t kFullMarginMs = 1000;
    static constexpr int64_t kNonReferenceShortMs = 300;
    static constexpr int64_t kBidirectionalShortMs = 600;
    static constexpr int64_t kNonKeyShortMs = 1000;
    static constexpr int64_t kBackToFullMs = 100;
    static constexpr int64_t kRetryFullMs = 5000;
    static constexpr int64_t kBehindAfterMs = 5000;
    static constexpr int64_t kKeptUpMs = 10000;

    static constexpr int64_t kWorkWindowMs = 200;

    // The source spent llBusyUs decoding (not reading nor waiting) and its frames went
    // llMediaUs further.
    void ObserveWork(int64_t llBusyUs, int64_t llMediaUs, int64_t llNowMs);
    // A frame due llLeadMs after llNowMs was made.
    void Observe(int64_t llLeadMs, int64_t llNowMs);
    // The read-ahead is full: nothing to skip for.
    void ObserveAhead(int64_t llNowMs);
    // A new timeline (start, pause, seek): the margin is learnt again; skipping and the behind
    // state carry on.
    void NewTimeline() { m_llMarginMs = INT64_MIN; }

    Skip Level() const { return m_level; }
    bool Behind() const { return m_bBehind; }
    // The lead below the margin at the last frame observed.
    int64_t ShortfallMs() const { return m_llShortfallMs; }

private:
    void SetLevel(Skip level, int64_t llNowMs);

    Skip m_level = Skip::kNone;
    bool m_bBehind = false;
    int64_t m_llMarginMs = INT64_MIN;
    int64_t m_llShortfallMs = 0;
    int64_t m_llBusyUs = 0;  // full-quality decoding in the current work window
    int64_t m_llMediaUs = 0;
    int64_t m_llLevelSince = 0;
    int64_t m_llStruggleSince = -1;  // first skip since the last spell of keeping up
    int64_t m_llFullSince = -1;      // full decoding since, while struggling
    int64_t m_llKeptMediaUs = 0;     // media decoded at full quality in that spell
};
