#include "FrameHolder.h"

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
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_free.size(); ++i) {
            if (m_free[i].size == size) {
                uint8_t* data = m_free[i].data;
                m_free[i] = m_free.back();
                m_free.pop_back();
                return data;
            }
        }
    }
    return new uint8_t[size];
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
