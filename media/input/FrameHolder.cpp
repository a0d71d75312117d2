#include "FrameHolder.h"

#include <algorithm>

std::shared_ptr<FrameHolder> CreateFrameHolder()
{
    return std::make_shared<FrameHolder>();
}

std::shared_ptr<FrameHolder> CloneFrameHolderInfo(const std::shared_ptr<FrameHolder>& src)
{
    auto frame = std::make_shared<FrameHolder>();
    if (!src)
        return frame;
    frame->iType = src->iType;
    frame->llTimestamp = src->llTimestamp;
    frame->llPosition = src->llPosition;
    frame->llDuration = src->llDuration;
    frame->iWidth = src->iWidth;
    frame->iHeight = src->iHeight;
    frame->iBytesPerPixel = src->iBytesPerPixel;
    frame->bKeyFrame = src->bKeyFrame;
    frame->iChannels = src->iChannels;
    frame->iSampleRate = src->iSampleRate;
    frame->iBitsPerSample = src->iBitsPerSample;
    frame->iSourceIndex = src->iSourceIndex;
    return frame;
}

TsFrameBufferPool::~TsFrameBufferPool()
{
    for (const Buffer& buffer : m_free)
        delete[] buffer.data;
}

uint8_t* TsFrameBufferPool::Take(size_t size)
{
    uint8_t* data = nullptr;
    std::vector<Buffer> unneeded;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_free.size(); ++i) {
            if (m_free[i].size == size) {
                data = m_free[i].data;
                m_free[i] = m_free.back();
                m_free.pop_back();
                break;
            }
        }
        m_fewestIdle = std::min(m_fewestIdle, m_free.size());
        if (++m_takes >= m_trimPeriod) {
            // Never taken in the whole period: the peak they were kept for is over.
            const auto end = m_free.begin() + static_cast<std::ptrdiff_t>(std::min(m_fewestIdle, m_free.size()));
            unneeded.assign(m_free.begin(), end);
            m_free.erase(m_free.begin(), end);
            m_takes = 0;
            m_fewestIdle = m_free.size();
        }
    }
    for (const Buffer& buffer : unneeded)
        delete[] buffer.data;
    return data ? data : new uint8_t[size];
}

void TsFrameBufferPool::Give(uint8_t* data, size_t size)
{
    uint8_t* doomed = data;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_free.size() < m_maxKept) {
            m_free.push_back(Buffer{data, size});
            doomed = nullptr;
        } else if (!m_free.empty() && m_free.front().size != size) {
            // Sizes changed: the old ones will not be asked for again.
            doomed = m_free.front().data;
            m_free.front() = Buffer{data, size};
        }
    }
    delete[] doomed;
}

size_t TsFrameBufferPool::Kept()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_free.size();
}
