/*
 * Recycles payload buffers between producing and consuming threads, and makes frame records with
 * or without a copied description. Take and Give first collect expired buffers under the mutex and
 * delete them after it is released, so freeing large blocks does not hold up other threads. The
 * free list stays in the order of giving, which lets expiry look only at the front while Take
 * searches from the back. Take also drives the process-wide heap trim.
 */
#include "FrameHolder.h"

#include "TsTime.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <climits>

void TsConfigureAllocator()
{
    // 1 << 20 is 1 MiB, so a 1920x1080 BGRA picture of 8,294,400 bytes is well above the
    // threshold.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_ARENA_MAX, 4);
}

void TsReleaseFreeHeap(int64_t llPeriodMs)
{
    // Half of INT64_MIN lets the first call through while now - last still fits in 64 bits;
    // INT64_MIN itself would overflow the subtraction.
    static std::atomic<int64_t> s_lastMs{INT64_MIN / 2};
    const int64_t now = GetTimeMs();
    int64_t last = s_lastMs.load();
    // When several threads find the period over together, the exchange succeeds for one of them
    // and the others return without trimming.
    if (now - last < llPeriodMs || !s_lastMs.compare_exchange_strong(last, now))
        return;
    malloc_trim(0);
}

std::shared_ptr<FrameHolder> CreateFrameHolder()
{
    return std::make_shared<FrameHolder>();
}

std::shared_ptr<FrameHolder> CloneFrameHolderInfo(const std::shared_ptr<FrameHolder>& src)
{
    auto frame = std::make_shared<FrameHolder>();
    if (!src)
        return frame;
    // FrameHolder cannot be copied, so a new descriptive field must be added to this list or
    // clones silently lose it.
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
    frame->llDueMs = src->llDueMs;
    return frame;
}

TsFrameBufferPool::TsFrameBufferPool(size_t maxKept, int64_t llTrimPeriodMs, Clock clock)
    : m_maxKept(maxKept), m_llTrimPeriodMs(llTrimPeriodMs > 0 ? llTrimPeriodMs : 1), m_clock(clock ? clock : &GetTimeMs)
{
}

TsFrameBufferPool::~TsFrameBufferPool()
{
    // Only idle buffers are freed here; a frame that adopted a buffer holds the pool by shared_ptr
    // until it gives the buffer back.
    for (const Buffer& buffer : m_free)
        delete[] buffer.data;
}

void TsFrameBufferPool::TakeOutExpired(int64_t llNowMs, std::vector<Buffer>& doomed)
{
    // Given back in time order: the expired ones are at the front.
    auto end = m_free.begin();
    // With a 10000 ms period, a buffer given at 5000 expires at 15000. The scan stops at the first
    // one still fresh.
    while (end != m_free.end() && llNowMs - end->llIdleSinceMs >= m_llTrimPeriodMs)
        ++end;
    doomed.insert(doomed.end(), m_free.begin(), end);
    m_free.erase(m_free.begin(), end);
}

uint8_t* TsFrameBufferPool::Take(size_t size)
{
    const int64_t now = m_clock();
    uint8_t* data = nullptr;
    std::vector<Buffer> doomed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        TakeOutExpired(now, doomed);
        // The unsigned index counts down without wrapping: three buffers are visited as 2, 1, 0.
        // Only an exact size matches.
        for (size_t i = m_free.size(); i-- > 0;) {
            if (m_free[i].size == size) {
                data = m_free[i].data;
                m_free.erase(m_free.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }
    for (const Buffer& buffer : doomed)
        delete[] buffer.data;
    // Producers take steadily: the heap is tidied on their threads once per trim period.
    TsReleaseFreeHeap(m_llTrimPeriodMs);
    return data ? data : new uint8_t[size];
}

void TsFrameBufferPool::Give(uint8_t* data, size_t size)
{
    const int64_t now = m_clock();
    std::vector<Buffer> doomed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        TakeOutExpired(now, doomed);
        // With maxKept 8 and eight idle buffers of an old size, the oldest of them makes room for
        // the new one. If all eight already have this size, the incoming buffer is freed instead.
        if (m_free.size() >= m_maxKept) {
            // Sizes changed: an old one will not be asked for again.
            const auto other = std::find_if(m_free.begin(), m_free.end(), [size](const Buffer& b) { return b.size != size; });
            if (other != m_free.end()) {
                doomed.push_back(*other);
                m_free.erase(other);
            }
        }
        if (m_free.size() < m_maxKept)
            m_free.push_back(Buffer{data, size, now});
        else
            doomed.push_back(Buffer{data, size, now});
    }
    for (const Buffer& buffer : doomed)
        delete[] buffer.data;
}

size_t TsFrameBufferPool::Kept()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_free.size();
}

size_t TsFrameBufferPool::KeptBytes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t bytes = 0;
    for (const Buffer& buffer : m_free)
        bytes += buffer.size;
    return bytes;
}

TsHeldMemory TsFrameBufferPool::Held()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    TsHeldMemory held;
    for (const Buffer& buffer : m_free) {
        ++held.items;
        held.bytes += static_cast<int64_t>(buffer.size);
    }
    return held;
}
