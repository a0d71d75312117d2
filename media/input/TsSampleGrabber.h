#pragma once
// Capture of one video device together with its sound, for TsPhysicalDeviceProcess.
//
//   device (V4L2 node or lavfi virtual camera) -> backend (libavdevice, or a test fake)
//     -> reader thread: pictures -> frame dropper (25/s) -> BGRA bottom-up (pooled buffers)
//                       own sound -> s16 stereo 48 kHz
//     -> TsPhysicalDeviceProcess::OnFrame
//   separate sound device (mode 1): MixingSGAudioSource records the named PulseAudio source at
//     its own rate on its thread -> 48 kHz here -> TsPhysicalDeviceProcess::OnFrame
//
// The sound comes from the device's own audio stream (mode 3) or, without one, from the named
// audio device (mode 1). DV camcorders (mode 2) and video-port pins do not exist on this
// platform; pictures are converted by the format the device negotiated, so no grabber subtype is
// asked for; and the frames come straight from the reader, so there are no sample-grabber
// callback objects or media-type records.
//
// start, stop and the destructor run on the owner's thread. A device that never opens costs
// start kOpenWaitMs (or, waiting until stopped, until RequestStop), plus up to kReaderStopWaitMs
// when its open also ignores the interruption; stop and the destructor end both readers within 500 ms, even in the middle of a
// read, and no frame reaches the owner after they return. A separate sound device opens on a
// thread of its own (MixingSGAudioSource), so the sound server adds nothing to these bounds.
#include "TsCaptureBackend.h"
#include "TsDShowDeviceDiscovery.h"
#include "TsFrameDropper.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class TsPhysicalDeviceProcess;
class TSAudioResample;
class TsFrameBufferPool;
class MixingSGAudioSource;

struct struGrabberParam {
    int32_t iWidth = 0;              // requested; replaced by the opened size
    int32_t iHeight = 0;
    std::string strVideoDeviceName;  // UTF-8, as listed
    std::string strVideoDevicePath;  // carried
    std::string strVideoOutputFormat;
    std::string strAudioDeviceName;
    std::string strAudioDisplayName; // PulseAudio source name
    std::string strAudioSampleRate;  // "自动" for the device's own rate, or a number
};

class TsSampleGrabber : public QObject {
    Q_OBJECT
public:
    TsSampleGrabber(int32_t iIndex, const struGrabberParam& param, int32_t iFrameRate, TsPhysicalDeviceProcess* owner);
    ~TsSampleGrabber() override;

    // 0 when the device opened with a picture of known size and frames flow; -1 otherwise.
    // Waits for the open as long as SetOpenWaitMs says.
    int start();
    void stop();
    // Any thread: makes a blocked open or read give up, or a start not yet waiting give up at
    // once; stop still has to be called.
    void RequestStop();

    // Longest start waits for the device to open, where the caller cannot wait longer (the
    // live-settings preview opens on the GUI thread).
    static constexpr int kOpenWaitMs = 900;
    // The wait of a caller on a thread of its own: until the device opens or a stop is asked.
    // A camera may take over a second to start streaming, and a busy machine slows any open;
    // giving up after a fixed time would leave the channel dark with nothing to retry it.
    static constexpr int kOpenUntilStopped = -1;
    // Before start: kOpenWaitMs (the default) or kOpenUntilStopped.
    void SetOpenWaitMs(int iWaitMs) { m_iOpenWaitMs = iWaitMs; }
    // Longest stop waits for each reader.
    static constexpr int kReaderStopWaitMs = 400;
    // The reader thread's name; threads it starts (the library's own) inherit it, so a stack
    // dump or a test can tell what capture left running from the rest.
    static constexpr const char* kReaderThreadName = "CaptureReader";
    // How late a sound device's block may come, and how far its times may run ahead of its
    // arrivals, before their line starts again at an arrival.
    static constexpr int64_t kSoundLineLateMs = 10;
    static constexpr int64_t kSoundLineLeadMs = 2500;

    // Reader thread: one picture or one block of the device's own sound.
    int VideoSampleCB(const TsCapturePacket& packet);
    int AudioSampleCB(const TsCapturePacket& packet);
    // The separate sound device's reader: s16 stereo at its own rate.
    int MixingSampleCB(const uint8_t* pData, int iLength, int iSampleRate);

    bool SetVideoPinOutputFormat(TsCaptureOpenRequest* request);
    void LogWhenNotAsked(const TsCaptureOpenRequest& request, const TsCaptureStreams& streams) const;
    bool RetriveVideoOutFormat();
    bool RetriveAudioOutFormat();

    int32_t GraphMode() const { return m_iGraphMode; }
    const struGrabberParam& Param() const { return m_param; }
    bool IsRunning() const { return m_bRunning.load(); }

private:
    struct Reader;
    static void ReadLoop(std::shared_ptr<Reader> reader);
    void StopReaders();
    void StartAudioSource();
    void StopAudioSource();

    bool WaitForOpen(Reader& reader);
    static void AskReaderToStop(Reader& reader);

    const int32_t m_iIndex;
    int m_iOpenWaitMs = kOpenWaitMs;
    std::atomic<bool> m_bStopAsked{false};
    struGrabberParam m_param;
    TsPhysicalDeviceProcess* const m_pOwner;
    std::atomic<bool> m_bRunning{false};
    int32_t m_iGraphMode = 1;
    int32_t m_iFrameRate;
    TsFrameDropper m_dropper;
    TsPixelFormat m_pixelFormat = TsPixelFormat::None;
    int32_t m_iAudioSampleRate = 0;
    int32_t m_iAudioChannels = 0;
    AVSampleFormat m_audioFormat = AV_SAMPLE_FMT_NONE;
    std::unique_ptr<TSAudioResample> m_pResample;        // the device's own sound
    std::unique_ptr<TSAudioResample> m_pMixingResample;  // the separate sound device
    std::shared_ptr<TsFrameBufferPool> m_pPool;
    int64_t m_llShortSamples = 0;

    // The separate sound device's blocks are timed by a sample clock, not by their arrival: a
    // device may hand over seconds of sound in one read (a PulseAudio source of fixed latency),
    // and blocks stamped with one arrival time would be released at once and squeezed into a
    // few milliseconds of the broadcast. The clock starts at an arrival and restarts when
    // blocks come later than it at their own pace (a hole, a device slower than ours) or run
    // too far ahead of the arrivals (a device faster than ours). A late block that comes with
    // the one before it is the rest of what a held-up reader could not take in time: all of it
    // came, and the clock holds. Sound device's thread; reset before it starts.
    int64_t StampMixingBlock(int64_t llFrames);
    int64_t m_llSoundLineStartMs = -1;
    int64_t m_llSoundLineFrames = 0;
    int64_t m_llLastSoundArrivalMs = -1;
    int64_t m_llLastSoundBlockMs = 0;
    bool m_bLastSoundLate = false;

    std::shared_ptr<Reader> m_reader;
    std::mutex m_audioSourceMutex;
    std::unique_ptr<MixingSGAudioSource> m_pAudioSource;  // mode 1's separate sound device
};
