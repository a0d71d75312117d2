#pragma once
// A sound capture device for mixing (and for the device source's sound): the device is looked
// up by its name in the audio device list, and the PulseAudio source its display name names is
// recorded as s16 stereo at the source's own rate, in fragments of about 21.3 ms. 48 kHz blocks
// go to the callback untouched, others resampled to 48 kHz first. Blocks arrive on the
// recorder's thread.
#include "IAudioCapturer.h"
#include "TSAudioResample.h"
#include "TsPulseRecorder.h"

#include <memory>
#include <mutex>

class MixingSGAudioSource : public IAudioCapturer {
public:
    explicit MixingSGAudioSource(const std::string& strName);
    ~MixingSGAudioSource() override;

    bool Start() override;
    void Stop() override;
    std::string GetName() override { return m_strName; }
    void SetCallback(TsMixCallback callback, void* pUser) override;

    // The rate the device records at (known after Start).
    int ConnectedSampleRate() const { return m_iRate; }

    static constexpr double kFragmentMs = 21.333333333333332;

private:
    void OnBlock(const uint8_t* pData, size_t uBytes);

    const std::string m_strName;
    TsMixCallback m_callback = nullptr;
    void* m_pUser = nullptr;
    std::mutex m_stopMutex;
    bool m_bStarted = false;
    std::unique_ptr<TsPulseRecorder> m_recorder;
    TSAudioResample m_resample;  // recorder thread
    int m_iRate = 0;
};
