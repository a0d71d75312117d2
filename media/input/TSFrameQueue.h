#pragma once
// Mutex-guarded FIFO of shared frames with a running byte total. Pushes and pops never block
// beyond its mutex, never refuse and never drop: bounds are the users' policy (they look at
// Count or TotalBytes first, and may wait for them to change rather than poll). Every
// operation is atomic; sequences of operations are not, so each queue has a single consumer
// thread.
#include "FrameHolder.h"
#include "TsMemoryCensus.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

class TSFrameQueue {
public:
    TSFrameQueue() = default;
    ~TSFrameQueue() = default;
    TSFrameQueue(const TSFrameQueue&) = delete;
    TSFrameQueue& operator=(const TSFrameQueue&) = delete;

    // A null frame is ignored.
    void Push(std::shared_ptr<FrameHolder> frame) { Put(std::move(frame), false); }
    void PushFront(std::shared_ptr<FrameHolder> frame) { Put(std::move(frame), true); }
    // Empty pointer when the queue is empty.
    std::shared_ptr<FrameHolder> Pop() { return Take(true); }
    std::shared_ptr<FrameHolder> PopBack() { return Take(false); }
    std::shared_ptr<FrameHolder> Front();
    // Pops the head only while it is still that frame (a consumer that looked at Front before a
    // Clear must not pop a newer frame it never saw); true when it did.
    bool PopIfHead(const std::shared_ptr<FrameHolder>& frame);

    bool IsEmpty();
    int32_t Count();
    int64_t TotalBytes();
    // Count and bytes read together.
    TsHeldMemory Held();
    // Releases every waiting frame, oldest first.
    void Clear();

    // Each waits until the queue is in that state or llTimeoutMs have passed, and tells whether
    // it is. Any push, pop or clear wakes them to look again.
    bool WaitUntilNotEmpty(int64_t llTimeoutMs);
    bool WaitUntilCountBelow(int32_t iCount, int64_t llTimeoutMs);
    bool WaitUntilBytesAtMost(int64_t llBytes, int64_t llTimeoutMs);

    // Low 32 bits of the head's timestamp; 0 when empty.
    int32_t FrontTimestamp();
    // Tail timestamp minus head timestamp (low 32 bits); 0 with fewer than two frames.
    int32_t TimeSpan();

private:
    void Put(std::shared_ptr<FrameHolder> frame, bool bFront);
    std::shared_ptr<FrameHolder> Take(bool bFront);
    template <class Pred>
    bool WaitFor(int64_t llTimeoutMs, Pred ready);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::shared_ptr<FrameHolder>> m_frames;
    int64_t m_llTotalBytes = 0;
};
