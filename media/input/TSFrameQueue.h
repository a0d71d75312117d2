#pragma once
// Mutex-guarded FIFO of shared frames with a running byte total. It never blocks beyond its
// mutex, never refuses and never drops: bounds are the users' policy (they look at Count or
// TotalBytes first). Every operation is atomic; sequences of operations are not, so each
// queue has a single consumer thread.
#include "FrameHolder.h"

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
    void Push(std::shared_ptr<FrameHolder> frame);
    void PushFront(std::shared_ptr<FrameHolder> frame);
    // Empty pointer when the queue is empty.
    std::shared_ptr<FrameHolder> Pop();
    std::shared_ptr<FrameHolder> PopBack();
    std::shared_ptr<FrameHolder> Front();

    bool IsEmpty();
    int32_t Count();
    int64_t TotalBytes();
    // Releases every waiting frame, oldest first.
    void Clear();

    // Low 32 bits of the head's timestamp; 0 when empty.
    int32_t FrontTimestamp();
    // Tail timestamp minus head timestamp (low 32 bits); 0 with fewer than two frames.
    int32_t TimeSpan();

private:
    std::mutex m_mutex;
    std::deque<std::shared_ptr<FrameHolder>> m_frames;
    int64_t m_llTotalBytes = 0;
};
