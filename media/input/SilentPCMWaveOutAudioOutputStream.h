#pragma once
// Plays silence on an SDL2 audio device while it runs. The device callback (SDL's audio thread)
// writes zeros and never waits; while at least one system-sound capturer exists it counts the
// 16,384-byte steps of silence it hands over. Nothing in the program constructs it.
//
// States: 0 new -> Open -> 1 ready -> Start -> 2 playing -> Stop -> (3 stopping) -> 1 ready;
// Close -> 4 closed. Start returns 0 when playing and non-zero otherwise.
#include <atomic>
#include <cstdint>
#include <memory>

class TsSdlAudioDevice;

class SilentPCMWaveOutAudioOutputStream {
public:
    enum State : int { kNew = 0, kReady = 1, kPlaying = 2, kStopping = 3, kClosed = 4 };

    static constexpr int kBufferCount = 3;
    static constexpr int kSilenceStepBytes = 16384;
    static constexpr int64_t kMaxBufferMemory = 0x4000000;
    static constexpr int kStartNotReady = -1;
    static constexpr int kStartDeviceFailed = -2;

    SilentPCMWaveOutAudioOutputStream(int iSampleRate, int iChannels, int iBitsPerSample);
    virtual ~SilentPCMWaveOutAudioOutputStream();
    SilentPCMWaveOutAudioOutputStream(const SilentPCMWaveOutAudioOutputStream&) = delete;
    SilentPCMWaveOutAudioOutputStream& operator=(const SilentPCMWaveOutAudioOutputStream&) = delete;

    bool Open();
    // 0 when playing; the state it is in when not ready (kStartNotReady for a new stream), or
    // kStartDeviceFailed.
    int Start();
    void Stop();
    void Close();

    int State() const { return m_iState.load(); }
    int BufferCount() const { return kBufferCount; }
    int BufferSize() const { return m_iBufferSize; }
    int SlotSize() const { return (m_iBufferSize + 63) & ~15; }
    uint32_t ChannelMask() const;
    // 16,384-byte steps of silence handed over while a system-sound capturer existed.
    int64_t SilenceSteps() const { return m_llSteps.load(); }

private:
    static void DeviceCallback(void* userdata, uint8_t* stream, int len);

    std::atomic<int> m_iState{kNew};
    const int m_iSampleRate;
    const int m_iChannels;
    const int m_iBitsPerSample;
    const int m_iBufferSize;
    std::unique_ptr<TsSdlAudioDevice> m_pDevice;
    // Callback thread.
    int64_t m_llPendingBytes = 0;
    std::atomic<int64_t> m_llSteps{0};
};
