#pragma once
// "系统声音": what the computer plays, recorded from the monitor source of PulseAudio's default
// sink in the sink's own format when that is one we convert (u8, s16, s32, float; a known
// channel layout), else as float stereo that PulseAudio converts to. 10 ms fragments, each
// converted to s16 stereo 48 kHz and handed to the callback on the recorder's thread.
//
// Start only makes the recorder; the PulseAudio steps (connect, default sink, record) run as
// its start steps on a thread of their own, so a slow or stopped server never holds the input
// manager's thread. A failure there is logged and no sound comes. Stop abandons a start under
// way.
#include "IAudioCapturer.h"
#include "TSAudioResample.h"
#include "TsPulseRecorder.h"

#include <atomic>
#include <memory>
#include <mutex>

class SystemSoundCapturer : public IAudioCapturer {
public:
    explicit SystemSoundCapturer(const std::string& strName);
    ~SystemSoundCapturer() override;

    bool Start() override;
    void Stop() override;
    std::string GetName() override { return m_strName; }
    // Recorded only: the player's mix volume scales the sound.
    void SetVolume(int iVolume) override;
    void SetCallback(TsMixCallback callback, void* pUser) override;

    int Volume() const { return m_iVolume.load(); }
    // Capturers alive in the process (the silent playout stream runs only while there is one).
    static int LiveCount() { return s_liveCount.load(); }

    // FFmpeg's layout and sample format for a PulseAudio format; false when we do not take it.
    static bool DetermineInputFormat(const pa_sample_spec& spec, const pa_channel_map& map, AVChannelLayout* pLayout,
                                     AVSampleFormat* pFormat);

    static constexpr int kFragmentMs = 10;

private:
    void Open();  // the start steps
    void OnBlock(const uint8_t* pData, size_t uBytes);

    const std::string m_strName;
    std::atomic<int> m_iVolume{100};
    TsMixCallback m_callback = nullptr;
    void* m_pUser = nullptr;
    std::mutex m_stopMutex;
    bool m_bStarted = false;
    std::unique_ptr<TsPulseRecorder> m_recorder;
    // Start-step and recorder-thread state.
    TSAudioResample m_resample;
    int m_iRate = 0;
    int m_iBlockAlign = 0;
    AVChannelLayout m_layout{};
    AVSampleFormat m_format = AV_SAMPLE_FMT_NONE;

    static std::atomic<int> s_liveCount;
};
