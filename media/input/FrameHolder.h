#pragma once
// One media frame, raw or encoded, picture or sound. Always held by std::shared_ptr and never
// copied by value: a stage that needs its own bytes makes a new record with
// CloneFrameHolderInfo and fills a fresh payload.
//
// Payloads: raw video is BGRA (4 bytes per pixel, rows of exactly width * 4 bytes), bottom-up
// in source and channel queues; raw audio is interleaved s16 stereo at 48000 Hz; encoded video
// is H.264 Annex B; encoded audio is AAC with ADTS headers.
#include "TsMemoryCensus.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Recycles payload buffers of one producer. A picture buffer is megabytes: allocating it per
// frame makes the kernel map and zero fresh pages every time, which costs more than the
// colour conversion that fills it. Thread-safe: frames are released on consumer threads.
//
// At most maxKept idle buffers are kept, and a buffer that stays idle for a whole trim period
// is freed at the next take or give: a short peak of frames in flight (a consumer that fell
// behind for a moment, a paused channel) would otherwise leave its buffers with the process for
// good. Takes hand out the most recently given buffer, so the ones a past peak left behind age.
class TsFrameBufferPool {
public:
    using Clock = int64_t (*)();  // milliseconds, monotonic
    static constexpr int64_t kDefaultTrimPeriodMs = 10000;

    explicit TsFrameBufferPool(size_t maxKept = 8, int64_t llTrimPeriodMs = kDefaultTrimPeriodMs,
                               Clock clock = nullptr);
    ~TsFrameBufferPool();
    TsFrameBufferPool(const TsFrameBufferPool&) = delete;
    TsFrameBufferPool& operator=(const TsFrameBufferPool&) = delete;

    // A new[] buffer of exactly size bytes, reused when one is free.
    uint8_t* Take(size_t size);
    // Keeps the buffer for reuse, or frees it when enough are kept.
    void Give(uint8_t* data, size_t size);
    size_t Kept();
    size_t KeptBytes();
    TsHeldMemory Held();

private:
    struct Buffer {
        uint8_t* data;
        size_t size;
        int64_t llIdleSinceMs;
    };
    // Moves the buffers idle for a whole period out of m_free into doomed; under m_mutex.
    void TakeOutExpired(int64_t llNowMs, std::vector<Buffer>& doomed);

    const size_t m_maxKept;
    const int64_t m_llTrimPeriodMs;
    const Clock m_clock;
    std::mutex m_mutex;
    std::vector<Buffer> m_free;  // oldest given first
};

// Sets the process's allocator up for megabyte pictures; call first thing in main, before any
// thread starts. glibc serves large blocks from their own mappings but raises that threshold
// to the largest block freed so far, after which picture buffers come from the arenas: a freed
// one between live blocks stays resident, and every thread that allocates pictures grows an
// arena of its own. A fixed threshold keeps pictures in mappings that go back to the system
// when freed, and fewer arenas keep the small blocks from spreading over many.
void TsConfigureAllocator();
// Gives the free pages inside the allocator's arenas back to the system, at most once per
// llPeriodMs in the whole process (other calls return at once); the buffer pools call it.
void TsReleaseFreeHeap(int64_t llPeriodMs);

struct FrameHolder {
    enum Type : int32_t { kUnset = 0, kVideo = 1, kAudio = 2 };

    FrameHolder() = default;
    ~FrameHolder() { ReleaseData(); }
    FrameHolder(const FrameHolder&) = delete;
    FrameHolder& operator=(const FrameHolder&) = delete;

    // Frees the current payload and takes ownership of data (allocated with new[]).
    void ResetData(uint8_t* data, int32_t length)
    {
        if (data != pData)
            ReleaseData();
        pData = data;
        iLength = data ? length : 0;
    }
    // As ResetData for a buffer taken from pool (length bytes): it goes back there when the
    // payload is released.
    void AdoptPooledData(uint8_t* data, int32_t length, std::shared_ptr<TsFrameBufferPool> pool)
    {
        ResetData(data, length);
        m_pool = std::move(pool);
        m_pooledSize = static_cast<size_t>(length);
    }

    // Takes owner's payload without copying it: pData points into owner's bytes, which stay
    // alive with this frame. Only for a payload nobody changes any more; this frame must not
    // change it either.
    void ShareData(std::shared_ptr<const FrameHolder> owner)
    {
        ReleaseData();
        if (!owner || !owner->pData)
            return;
        pData = owner->pData;
        iLength = owner->iLength;
        m_owner = std::move(owner);
    }

    int32_t iType = kUnset;
    uint8_t* pData = nullptr;     // owned, freed with delete[] (unless shared)
    int32_t iLength = 0;          // payload bytes
    int64_t llTimestamp = 0;      // ms; the clock depends on the stage
    int64_t llPosition = 0;       // media position in ms (file and network sources)
    int64_t llDuration = 0;       // media duration in ms; 0 for live sources
    int32_t iWidth = 0;
    int32_t iHeight = 0;
    int32_t iBytesPerPixel = 0;
    uint8_t bKeyFrame = 0;        // encoded key frames
    int32_t iChannels = 0;
    int32_t iSampleRate = 0;
    int32_t iBitsPerSample = 0;
    int32_t iSourceIndex = 0;     // producing source or channel; informational only
    int64_t llDueMs = -1;         // sound: steady ms a channel's player meant it to play at; -1 untimed

private:
    void ReleaseData()
    {
        if (m_owner) {
            m_owner.reset();
            pData = nullptr;
            return;
        }
        if (m_pool && pData)
            m_pool->Give(pData, m_pooledSize);
        else
            delete[] pData;
        m_pool.reset();
        pData = nullptr;
    }

    std::shared_ptr<TsFrameBufferPool> m_pool;
    size_t m_pooledSize = 0;
    std::shared_ptr<const FrameHolder> m_owner;  // whose payload pData is, when shared
};

using FrameHolderPtr = std::shared_ptr<FrameHolder>;

// A record with every field zero and no payload.
std::shared_ptr<FrameHolder> CreateFrameHolder();

// A record carrying src's description (type, times, geometry, key flag, audio format, source
// index) but no payload. A null src gives an empty record, as CreateFrameHolder does.
std::shared_ptr<FrameHolder> CloneFrameHolderInfo(const std::shared_ptr<FrameHolder>& src);
