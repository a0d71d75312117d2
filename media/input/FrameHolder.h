#pragma once
// One media frame, raw or encoded, picture or sound. Always held by std::shared_ptr and never
// copied by value: a stage that needs its own bytes makes a new record with
// CloneFrameHolderInfo and fills a fresh payload.
//
// Payloads: raw video is BGRA (4 bytes per pixel, rows of exactly width * 4 bytes), bottom-up
// in source and channel queues; raw audio is interleaved s16 stereo at 48000 Hz; encoded video
// is H.264 Annex B; encoded audio is AAC with ADTS headers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Recycles payload buffers of one producer. A picture buffer is megabytes: allocating it per
// frame makes the kernel map and zero fresh pages every time, which costs more than the
// colour conversion that fills it. Thread-safe: frames are released on consumer threads.
//
// At most maxKept idle buffers are kept, and every trimPeriod takes the ones that stayed idle
// through the whole period are freed: a short peak of frames in flight (a consumer that fell
// behind for a moment) would otherwise leave its buffers with the process for good.
class TsFrameBufferPool {
public:
    explicit TsFrameBufferPool(size_t maxKept = 8, size_t trimPeriod = 250)
        : m_maxKept(maxKept), m_trimPeriod(trimPeriod > 0 ? trimPeriod : 1)
    {
    }
    ~TsFrameBufferPool();
    TsFrameBufferPool(const TsFrameBufferPool&) = delete;
    TsFrameBufferPool& operator=(const TsFrameBufferPool&) = delete;

    // A new[] buffer of exactly size bytes, reused when one is free.
    uint8_t* Take(size_t size);
    // Keeps the buffer for reuse, or frees it when enough are kept.
    void Give(uint8_t* data, size_t size);
    size_t Kept();

private:
    struct Buffer {
        uint8_t* data;
        size_t size;
    };
    const size_t m_maxKept;
    const size_t m_trimPeriod;
    std::mutex m_mutex;
    std::vector<Buffer> m_free;
    size_t m_takes = 0;      // since the last trim
    size_t m_fewestIdle = 0; // idle buffers left after a take, lowest since the last trim
};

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

    int32_t iType = kUnset;
    uint8_t* pData = nullptr;     // owned, freed with delete[]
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

private:
    void ReleaseData()
    {
        if (m_pool && pData)
            m_pool->Give(pData, m_pooledSize);
        else
            delete[] pData;
        m_pool.reset();
        pData = nullptr;
    }

    std::shared_ptr<TsFrameBufferPool> m_pool;
    size_t m_pooledSize = 0;
};

using FrameHolderPtr = std::shared_ptr<FrameHolder>;

// A record with every field zero and no payload.
std::shared_ptr<FrameHolder> CreateFrameHolder();

// A record carrying src's description (type, times, geometry, key flag, audio format, source
// index) but no payload. A null src gives an empty record, as CreateFrameHolder does.
std::shared_ptr<FrameHolder> CloneFrameHolderInfo(const std::shared_ptr<FrameHolder>& src);
