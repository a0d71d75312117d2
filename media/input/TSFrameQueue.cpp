/*
 * Keeps frames in a deque beside a running sum of their iLength, with one mutex over both. Pushes
 * and pops go through Put and Take; these, PopIfHead and Clear change deque and sum in one
 * critical section and then signal m_changed, so a waiter in WaitFor tests its condition again.
 * Front only looks, and PopIfHead later removes exactly the frame that was looked at.
 */
#include "TSFrameQueue.h"

#include <chrono>

void TSFrameQueue::Put(std::shared_ptr<FrameHolder> frame, bool bFront)
{
    if (!frame)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Read before the move below empties the pointer. The length must not change while the
        // frame is queued, since the same field is subtracted when it leaves.
        m_llTotalBytes += frame->iLength;
        if (bFront)
            m_frames.push_front(std::move(frame));
        else
            m_frames.push_back(std::move(frame));
    }
    // All waiters are woken because they may wait for different states: not empty, count or bytes.
    m_changed.notify_all();
}

std::shared_ptr<FrameHolder> TSFrameQueue::Take(bool bFront)
{
    std::shared_ptr<FrameHolder> frame;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_frames.empty())
            return nullptr;
        if (bFront) {
            frame = std::move(m_frames.front());
            m_frames.pop_front();
        } else {
            frame = std::move(m_frames.back());
            m_frames.pop_back();
        }
        m_llTotalBytes -= frame->iLength;
    }
    m_changed.notify_all();
    return frame;
}

std::shared_ptr<FrameHolder> TSFrameQueue::Front()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_frames.empty())
        return nullptr;
    return m_frames.front();
}

bool TSFrameQueue::PopIfHead(const std::shared_ptr<FrameHolder>& frame)
{
    std::shared_ptr<FrameHolder> head;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Compares pointers, not contents.
        if (!frame || m_frames.empty() || m_frames.front() != frame)
            return false;
        head = std::move(m_frames.front());
        m_frames.pop_front();
        m_llTotalBytes -= head->iLength;
    }
    m_changed.notify_all();
    return true;
}

bool TSFrameQueue::IsEmpty()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames.empty();
}

int32_t TSFrameQueue::Count()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int32_t>(m_frames.size());
}

TsHeldMemory TSFrameQueue::Held()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return TsHeldMemory{static_cast<int64_t>(m_frames.size()), m_llTotalBytes};
}

int64_t TSFrameQueue::TotalBytes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_llTotalBytes;
}

void TSFrameQueue::Clear()
{
    std::deque<std::shared_ptr<FrameHolder>> doomed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        doomed.swap(m_frames);
        m_llTotalBytes = 0;
    }
    m_changed.notify_all();
    // Released outside the lock, oldest first: a payload free can take a while.
    while (!doomed.empty())
        doomed.pop_front();
}

template <class Pred>
bool TSFrameQueue::WaitFor(int64_t llTimeoutMs, Pred ready)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The mutex is held whenever ready runs, so the predicates read the members directly. A
    // timeout of 0 or less returns the present state without sleeping.
    return m_changed.wait_for(lock, std::chrono::milliseconds(llTimeoutMs > 0 ? llTimeoutMs : 0), ready);
}

bool TSFrameQueue::WaitUntilNotEmpty(int64_t llTimeoutMs)
{
    return WaitFor(llTimeoutMs, [this] { return !m_frames.empty(); });
}

bool TSFrameQueue::WaitUntilCountBelow(int32_t iCount, int64_t llTimeoutMs)
{
    // An iCount of 0 or less is never met, so the whole timeout passes.
    return WaitFor(llTimeoutMs, [this, iCount] { return static_cast<int64_t>(m_frames.size()) < iCount; });
}

bool TSFrameQueue::WaitUntilBytesAtMost(int64_t llBytes, int64_t llTimeoutMs)
{
    return WaitFor(llTimeoutMs, [this, llBytes] { return m_llTotalBytes <= llBytes; });
}

int32_t TSFrameQueue::FrontTimestamp()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_frames.empty())
        return 0;
    // 0 can also be a real timestamp, so it does not prove the queue empty.
    return static_cast<int32_t>(m_frames.front()->llTimestamp);
}

int32_t TSFrameQueue::TimeSpan()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_frames.size() < 2)
        return 0;
    // Wrapping 32-bit difference, computed unsigned so that it never overflows.
    const uint32_t tail = static_cast<uint32_t>(m_frames.back()->llTimestamp);
    // Across a wrap, head 0xFFFFFFF0 and tail 0x10 give 0x20, a span of 32.
    const uint32_t head = static_cast<uint32_t>(m_frames.front()->llTimestamp);
    return static_cast<int32_t>(tail - head);
}
