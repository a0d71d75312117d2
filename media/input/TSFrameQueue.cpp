#include "TSFrameQueue.h"

void TSFrameQueue::Push(std::shared_ptr<FrameHolder> frame)
{
    if (!frame)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_llTotalBytes += frame->iLength;
    m_frames.push_back(std::move(frame));
}

void TSFrameQueue::PushFront(std::shared_ptr<FrameHolder> frame)
{
    if (!frame)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_llTotalBytes += frame->iLength;
    m_frames.push_front(std::move(frame));
}

std::shared_ptr<FrameHolder> TSFrameQueue::Pop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_frames.empty())
        return nullptr;
    std::shared_ptr<FrameHolder> frame = std::move(m_frames.front());
    m_frames.pop_front();
    m_llTotalBytes -= frame->iLength;
    return frame;
}

std::shared_ptr<FrameHolder> TSFrameQueue::PopBack()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_frames.empty())
        return nullptr;
    std::shared_ptr<FrameHolder> frame = std::move(m_frames.back());
    m_frames.pop_back();
    m_llTotalBytes -= frame->iLength;
    return frame;
}

std::shared_ptr<FrameHolder> TSFrameQueue::Front()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_frames.empty())
        return nullptr;
    return m_frames.front();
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
    // Released outside the lock, oldest first: a payload free can take a while.
    while (!doomed.empty())
        doomed.pop_front();
}

int32_t TSFrameQueue::FrontTimestamp()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_frames.empty())
        return 0;
    return static_cast<int32_t>(m_frames.front()->llTimestamp);
}

int32_t TSFrameQueue::TimeSpan()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_frames.size() < 2)
        return 0;
    // Wrapping 32-bit difference, computed unsigned so that it never overflows.
    const uint32_t tail = static_cast<uint32_t>(m_frames.back()->llTimestamp);
    const uint32_t head = static_cast<uint32_t>(m_frames.front()->llTimestamp);
    return static_cast<int32_t>(tail - head);
}
