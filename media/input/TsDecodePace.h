#pragma once
// How much of a source's picture decoding to skip so that its pictures come on time, and whether
// the source cannot keep up even so. Fed, on the source's thread, the frames the source makes,
// the time it spends decoding them and the lead over the player's timeline (TsPlaybackClock)
// of the frames that pace it; answers with a skip level for the picture decoder. Pure logic
// over the times it is given; one caller.
//
// Skipping starts as soon as decoding proves slower than playing: over kWorkWindowMs of decoding
// at the current level, the frames made cover less media time than the decoding took (a source
// more than kFullMarginMs ahead waits for its lead to fall below that first). While
// the sound's lead is more than kBackToFullMs short of its margin as well, each such spell skips
// one step more, or straight to key pictures when it took more than twice the media time: a
// stream of P pictures only has nothing to leave out before that, and its sound would be a
// second late by the time a shrinking lead got there. A level so proven too slow is not gone
// back to for kRetryFullMs, whatever the lead. The margin a source can keep is the largest lead it
// had on the current timeline, at most kFullMarginMs (a file reads ahead, a live stream arrives
// just in time). The further the lead falls below that margin, the more is skipped: pictures
// nothing refers to, then all bidirectional ones, then all but key pictures once a second or
// more is lost. Full decoding (or the least skipping not proven too slow) comes back once the
// source is kFullMarginMs ahead or its read-ahead is full, and is tried again after
// kRetryFullMs of skipping that kept the lead within kBackToFullMs of the margin (a live stream
// is never far ahead).
//
// Skipping a little is no news: a seek, a loop or a busy moment needs it. A source is behind
// once the frames that pace it (its pictures, or the sound of an input without) have been more
// than kBehindShortMs short of the margin for kBehindAfterMs running, which skipping could not
// prevent, or pictures have been let go for as long (ObserveLetGo); it keeps up again after
// a spell of kKeptUpMs at full decoding in which at least kKeptUpMs of media was decoded.
// A jump in the reading (a seek, a rewind, a reopen) and a new timeline start the measures
// afresh; the skip level and the behind state carry on.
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
    static constexpr int64_t kBehindShortMs = 1000;
    static constexpr int64_t kBehindAfterMs = 5000;
    static constexpr int64_t kKeptUpMs = 10000;

    static constexpr int64_t kWorkWindowMs = 200;

    // A frame of either kind stamped llTimestamp (ms) was made.
    void ObserveMade(int64_t llTimestamp);
    // The source spent llBusyUs decoding (not reading nor waiting); the frames it made meanwhile
    // were given to ObserveMade.
    void ObserveWork(int64_t llBusyUs, int64_t llNowMs);
    // A frame that paces the source, due llLeadMs after llNowMs, was made.
    void Observe(int64_t llLeadMs, int64_t llNowMs);
    // A picture had to be let go unread: it could only have come out late. Only key pictures
    // are decoded from there; key pictures let go on for kBehindAfterMs, with no second
    // without, make the source behind.
    void ObserveLetGo(int64_t llNowMs, bool bKeyPicture);
    static constexpr int64_t kLetGoSpellGapMs = 1000;
    // The read-ahead is full: nothing to skip for.
    void ObserveAhead(int64_t llNowMs);
    // A source that reads ahead (a file) and skips pictures already goes straight to key
    // pictures once its sound is less than llFloorMs ahead of the player. A new timeline starts
    // with what little sound was read by then as its margin, and a lead falling from there ran
    // out before it was short enough of it to skip more. 0 (the default; a live stream, which
    // arrives just in time): no floor.
    void SetLeadFloor(int64_t llFloorMs) { m_llLeadFloorMs = llFloorMs; }
    // A new timeline (start, pause, seek): the margin is learnt again and the sound is short
    // of it afresh. bLate: the player moved its timeline on because the frames came seconds
    // late; a source already more than kBehindShortMs short stays so until it is ahead again,
    // or one too slow to keep up would start afresh at every such move and never be told.
    void NewTimeline(bool bLate = false)
    {
        m_llMarginMs = INT64_MIN;
        m_llLeadMs = INT64_MIN;
        m_bSlipped = bLate && m_llShortSince >= 0;
        if (!m_bSlipped)
            m_llShortSince = -1;
    }
    // The reading jumped (seek, rewind, reopen): the work and the spell of keeping up are
    // measured afresh. The lead stays measured on the player's timeline, which a rewind at the
    // loop does not break.
    void Restart();

    Skip Level() const { return m_level; }
    bool Behind() const { return m_bBehind; }
    // The lead below the margin at the last frame observed.
    int64_t ShortfallMs() const { return m_llShortfallMs; }
    // Whether some level proved too slow within llWithinMs before llNowMs: the source is one
    // that full decoding is tried on again and again.
    bool ProvenTooSlow(int64_t llNowMs, int64_t llWithinMs) const;

private:
    void SetLevel(Skip level, int64_t llNowMs);
    void CheckKeptUp(int64_t llNowMs);
    // The least skipping above every level proven too slow within kRetryFullMs.
    Skip LeastProvenLevel(int64_t llNowMs) const;

    static constexpr int kLevels = 4;

    Skip m_level = Skip::kNone;
    bool m_bBehind = false;
    int64_t m_llLeadFloorMs = 0;
    int64_t m_llMarginMs = INT64_MIN;
    int64_t m_llLeadMs = INT64_MIN;  // the last lead observed on this timeline
    int64_t m_llShortfallMs = 0;
    int64_t m_llLevelSince = 0;
    int64_t m_llFurthest = -1;       // furthest timestamp made since the last jump
    int64_t m_llWorkFrom = -1;       // the furthest when the last work was counted
    int64_t m_llBusyUs = 0;          // full-quality decoding in the current work window
    int64_t m_llMediaUs = 0;
    int64_t m_llShortSince = -1;     // more than kBehindShortMs short since, without a break
    int64_t m_llLetGoSince = -1;     // pictures let go since, no second without
    int64_t m_llLastLetGo = -1;
    bool m_bSlipped = false;         // the timeline moved on for late frames during that run
    int64_t m_llFullSince = -1;      // full decoding since, while behind
    int64_t m_llKeptMediaUs = 0;     // media decoded at full quality in that spell
    int64_t m_llSlowAt[kLevels] = {-1, -1, -1, -1};  // when each level last proved too slow
};
