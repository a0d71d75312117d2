#pragma once
// A sound capturer for mixing. Blocks go to the callback as interleaved s16 stereo at 48000 Hz,
// (48000, 2, data, bytes, user); a block is the capturer's and valid during the call only.
// The callback runs on the capturer's own thread.
#include <cstdint>
#include <string>

using TsMixCallback = void (*)(int iSampleRate, int iChannels, const uint8_t* pBytes, int iLength, void* pUser);

class IAudioCapturer {
public:
    virtual ~IAudioCapturer() = default;
    // False (logged) when capture could not start; the capturer then delivers nothing.
    virtual bool Start() = 0;
    // Idempotent; returns within a bounded time. A stopped capturer does not start again.
    virtual void Stop() = 0;
    virtual std::string GetName() = 0;
    virtual void SetVolume(int) {}
    // Set before Start.
    virtual void SetCallback(TsMixCallback callback, void* pUser) = 0;
};
