#pragma once
// PCM playout stream for local monitoring, on an SDL2 audio device. Write (the worker thread)
// cuts incoming blocks into fixed 6,144-byte chunks; the device callback (SDL's audio thread)
// takes one chunk per device buffer and plays silence when none is queued: it never waits for
// data, and the lock it shares with Write covers list operations only.
// Latency is bounded by dropping: more than 50 queued chunks refuse the block.
// Open and Close may run on any thread: SDL's audio subsystem is shared through TsSdlAudioDevice.
//
// States: 0 new -> Open -> 1 ready -> Start -> 2 playing -> Stop -> (3 stopping) -> 1 ready;
// Close -> 4 closed. Every failure is logged and returned, never reported as success.
// The operations are virtual so tests can stand in for the device.
#include "FrameHolder.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <atomic>

class TsSdlAudioDevice;

class PCMWaveOutAudioOutputStream {
public:
    enum State : int { kNew = 0, kReady = 1, kPlaying = 2, kStopping = 3, kClosed = 4 };

    static constexpr int kChunkBytes = 6144;
    static constexpr int kMaxChunks = 50;
    static constexpr int64_t kMaxBufferMemory = 0x4000000;

    PCMWaveOutAudioOutputStream(int iSampleRate, int iChannels, int iBitsPerSample);
    virtual ~PCMWaveOutAudioOutputStream();
    PCMWaveOutAudioOutputStream(const PCMWaveOutAudioOutputStream&) = delete;
    PCMWaveOutAudioOutputStream& operator=(const PCMWaveOutAudioOutputStream&) = delete;

    virtual bool Open();
    virtual bool Start();
    // The state it left (1 after a stop from playing); -1 when the device refused.
    virtual int Stop();
    // 0 when the device was released (or none was open); -1 on failure.
    virtual int Close();
    // True when new chunks were queued; false when the block was dropped or is still waiting
    // in the remainder.
    virtual bool Write(const std::shared_ptr<FrameHolder>& frame);

    int State() const { return m_iState.load(); }
    int BufferCount() const { return m_iBufferCount; }
    int BufferCapacity() const { return m_iBufferCapacity; }
    int QueuedChunks();
    int RemainderBytes();
    // Blocks refused because the queue was full, since construction.
    int64_t DroppedBlocks() const { return m_llDroppedBlocks.load(); }
    // Speaker mask of a channel count (0..8; more than 8 keep the 8-channel mask).
    static uint32_t ChannelMask(int iChannels);
    uint32_t ChannelMask() const { return ChannelMask(m_iChannels); }
    int SampleRate() const { return m_iSampleRate; }
    int Channels() const { return m_iChannels; }
    int BitsPerSample() const { return m_iBitsPerSample; }

private:
    static void DeviceCallback(void* userdata, uint8_t* stream, int len);
    void FillDeviceBuffer(uint8_t* stream, int len);

    std::atomic<int> m_iState{kNew};
    std::atomic<int64_t> m_llDroppedBlocks{0};
    const int m_iBufferCount = 3;
    int m_iBufferCapacity;
    const int m_iSampleRate;
    const int m_iChannels;
    const int m_iBitsPerSample;
    std::unique_ptr<TsSdlAudioDevice> m_pDevice;  // null while not open

    std::mutex m_chunkMutex;    // the chunk list; held only for list operations
    std::deque<std::shared_ptr<FrameHolder>> m_chunks;
    std::mutex m_remainderMutex;  // the writer's side; the device callback never takes it
    std::shared_ptr<FrameHolder> m_pRemainder;
    // Device-side partial chunk (callback thread only): SDL may ask for sizes other than a chunk.
    std::shared_ptr<FrameHolder> m_pPlaying;
    int m_iPlayingOffset = 0;
};
