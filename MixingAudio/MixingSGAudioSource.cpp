/*
 * Finds a capture device by name, records it through PulseAudio and passes the sound on as 48 kHz
 * stereo. Start hands the device to Open on the opener thread, and Open settles the rate before it
 * asks for recording, since OnBlock reads that rate on the recorder's thread. The callback is read
 * there without a lock, so it has to be set before Start.
 */
#include "MixingSGAudioSource.h"

#include "TsDShowDeviceDiscovery.h"
#include "TsLog.h"

#include <pulse/error.h>
#include <pthread.h>

MixingSGAudioSource::MixingSGAudioSource(const std::string& strName) : m_strName(strName) {}

MixingSGAudioSource::~MixingSGAudioSource()
{
    // Has to run before the members go: m_resample is declared after m_recorder and so is
    // destroyed before it, while OnBlock may still need it.
    Stop();
}

void MixingSGAudioSource::SetCallback(TsMixCallback callback, void* pUser)
{
    m_callback = callback;
    m_pUser = pUser;
}

bool MixingSGAudioSource::Start()
{
    std::lock_guard<std::mutex> lock(m_stopMutex);
    if (m_bStarted) {
        TS_LOG_ERROR("sound device \"%s\": a capturer starts once", m_strName.c_str());
        return false;
    }
    // Set before the lookup, so a name that is not found uses up the object as well and a second
    // Start is refused.
    m_bStarted = true;
    DShowAudioDevice device;
    if (!TsDShowDeviceDiscovery::GetInstance()->FindAudioDeviceByName(m_strName, device)) {
        TS_LOG_ERROR("sound device \"%s\" is not in the device list", m_strName.c_str());
        return false;
    }
    m_recorder = std::make_unique<TsPulseRecorder>();
    // The device is captured by value because Start returns, and its local goes, while Open still
    // reads it.
    m_opener = std::thread([this, device] {
        pthread_setname_np(pthread_self(), "sound-open");
        Open(device);
    });
    return true;
}

void MixingSGAudioSource::Open(const DShowAudioDevice& device)
{
    int error = 0;
    TsPulseRecorder::SourceInfo source;
    if (!m_recorder->Connect(TsPulseRecorder::kStepTimeoutMs, &error) ||
        !m_recorder->Source(device.displayName, &source, &error)) {
        // Stop raises m_bStopping before it abandons the recorder, so a failure it causes is
        // logged as information, not as an error.
        if (m_bStopping.load()) {
            TS_LOG_INFO("sound device \"%s\": open abandoned by a stop", m_strName.c_str());
            return;
        }
        TS_LOG_ERROR("sound device \"%s\" (%s) cannot be opened: error %d (%s)", m_strName.c_str(),
                     device.displayName.c_str(), error, pa_strerror(error));
        return;
    }
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_S16LE;
    spec.channels = 2;
    spec.rate = source.spec.rate > 0 ? source.spec.rate : 48000;
    m_iRate = static_cast<int>(spec.rate);
    // Cut to whole 4-byte frames: 48000 Hz gives 4096 bytes, and 44100 Hz gives 3763, cut to 3760.
    const uint32_t fragment = static_cast<uint32_t>(m_iRate * 4 * kFragmentMs / 1000) / 4 * 4;
    if (!m_recorder->Record(device.displayName, spec, nullptr, fragment,
                            [this](const uint8_t* data, size_t bytes) { OnBlock(data, bytes); }, &error)) {
        if (m_bStopping.load()) {
            TS_LOG_INFO("sound device \"%s\": open abandoned by a stop", m_strName.c_str());
            return;
        }
        TS_LOG_ERROR("sound device \"%s\" (%s) does not record: error %d (%s)", m_strName.c_str(),
                     device.displayName.c_str(), error, pa_strerror(error));
        return;
    }
    m_iConnectedRate.store(m_iRate);
    TS_LOG_INFO("sound device \"%s\" (%s) records at %d Hz", m_strName.c_str(), device.displayName.c_str(), m_iRate);
}

void MixingSGAudioSource::OnBlock(const uint8_t* pData, size_t uBytes)
{
    if (!m_callback)
        return;
    if (m_iRate == 48000) {
        m_callback(48000, 2, pData, static_cast<int>(uBytes), m_pUser);
        return;
    }
    uint8_t* out = nullptr;
    int outLength = 0;
    if (!m_resample.ResampleTo48k(pData, static_cast<int>(uBytes), m_iRate, &out, &outLength))
        return;
    std::unique_ptr<uint8_t[]> converted(out);
    if (converted && outLength > 0)
        m_callback(48000, 2, converted.get(), outLength, m_pUser);
}

void MixingSGAudioSource::Stop()
{
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_bStopping.store(true);
    if (m_recorder)
        m_recorder->Abandon();
    // The opener must be gone before the recorder is stopped, or it could still ask for recording
    // afterwards.
    if (m_opener.joinable())
        m_opener.join();
    if (m_recorder)
        m_recorder->Stop();
}
