#pragma once
// A sound capture device for mixing (and for the device source's sound): the device is looked
// up by its name in the audio device list, and the PulseAudio source its display name names is
// recorded as s16 stereo at the source's own rate, in fragments of about 21.3 ms. 48 kHz blocks
// go to the callback untouched, others resampled to 48 kHz first. Blocks arrive on the
// recorder's thread.
//
// Start only looks the device up; the PulseAudio steps (connect, source, record) run on a
// thread of its own ("sound-open"), so a server that is slow or stopped never holds the caller
// (a dialog's GUI thread, the input manager's thread). A failure there is logged and no sound
// comes. Stop abandons an open under way and joins that thread.
#include "IAudioCapturer.h"
#include "TsDShowDeviceDiscovery.h"
#include "TSAudioResample.h"
#include "TsPulseRecorder.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

class MixingSGAudioSource : public IAudioCapturer {
public:
    explicit MixingSGAudioSource(const std::string& strName);
    ~MixingSGAudioSource() override;

    bool Start() override;
    void Stop() override;
    std::string GetName() override { return m_strName; }
    void SetCallback(TsMixCallback callback, void* pUser) override;

    // The rate the device records at; 0 until it is open.
    int ConnectedSampleRate() const { return m_iConnectedRate.load(); }

    static constexpr double kFragmentMs = 21.333333333333332;

private:
    void Open(const DShowAudioDevice& device);
    void OnBlock(const uint8_t* pData, size_t uBytes);

    const std::string m_strName;
    TsMixCallback m_callback = nullptr;
    void* m_pUser = nullptr;
    std::mutex m_stopMutex;  // guards the three below
    bool m_bStarted = false;
    std::thread m_opener;
    std::unique_ptr<TsPulseRecorder> m_recorder;  // made by Start, used by the opener until it ends
    std::atomic<bool> m_bStopping{false};
    std::atomic<int> m_iConnectedRate{0};
    // Opener and recorder threads.
    TSAudioResample m_resample;
    int m_iRate = 0;
};
