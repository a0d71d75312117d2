/*
 * Records the monitor of the default sink and converts each block to s16 stereo at 48 kHz for the
 * callback. The recorder runs Open on another thread, which settles on a format that both
 * PulseAudio and FFmpeg can describe and stores its rate, frame size and layout before recording
 * is asked for. OnBlock reads these without a lock, so they must not change once blocks arrive.
 * Start and Stop share a mutex, and an object serves for one start.
 */
#include "SystemSoundCapturer.h"

#include "TsLog.h"

#include <pulse/error.h>

#include <algorithm>

std::atomic<int> SystemSoundCapturer::s_liveCount{0};

namespace {

// Gives 0 for a position with no counterpart in the table, which makes DetermineInputFormat refuse
// the whole map. Mono counts as front centre, so a mono map has the mask 0x4.
uint64_t ChannelBit(pa_channel_position_t position)
{
    switch (position) {
    case PA_CHANNEL_POSITION_MONO: return AV_CH_FRONT_CENTER;
    case PA_CHANNEL_POSITION_FRONT_LEFT: return AV_CH_FRONT_LEFT;
    case PA_CHANNEL_POSITION_FRONT_RIGHT: return AV_CH_FRONT_RIGHT;
    case PA_CHANNEL_POSITION_FRONT_CENTER: return AV_CH_FRONT_CENTER;
    case PA_CHANNEL_POSITION_LFE: return AV_CH_LOW_FREQUENCY;
    case PA_CHANNEL_POSITION_REAR_LEFT: return AV_CH_BACK_LEFT;
    case PA_CHANNEL_POSITION_REAR_RIGHT: return AV_CH_BACK_RIGHT;
    case PA_CHANNEL_POSITION_REAR_CENTER: return AV_CH_BACK_CENTER;
    case PA_CHANNEL_POSITION_SIDE_LEFT: return AV_CH_SIDE_LEFT;
    case PA_CHANNEL_POSITION_SIDE_RIGHT: return AV_CH_SIDE_RIGHT;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return AV_CH_FRONT_LEFT_OF_CENTER;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return AV_CH_FRONT_RIGHT_OF_CENTER;
    default: return 0;
    }
}

// The layouts the mix-down knows: stereo, mono, quad, 5.1, 7.1 wide, 4.0, 5.1 side, 7.1 side.
bool KnownMask(uint64_t mask)
{
    static const uint64_t known[] = {0x3, 0x4, 0x33, 0x3F, 0xFF, 0x107, 0x60F, 0x63F};
    return std::find(std::begin(known), std::end(known), mask) != std::end(known);
}

}  // namespace

SystemSoundCapturer::SystemSoundCapturer(const std::string& strName) : m_strName(strName)
{
    s_liveCount.fetch_add(1);
}

SystemSoundCapturer::~SystemSoundCapturer()
{
    // Stop goes before the layout is freed, because OnBlock reads m_layout on the recorder's
    // thread.
    Stop();
    av_channel_layout_uninit(&m_layout);
    s_liveCount.fetch_sub(1);
}

void SystemSoundCapturer::SetVolume(int iVolume)
{
    m_iVolume.store(std::clamp(iVolume, 0, 100));
}

void SystemSoundCapturer::SetCallback(TsMixCallback callback, void* pUser)
{
    m_callback = callback;
    m_pUser = pUser;
}

// A refused map leaves *pLayout as it was, though *pFormat may already be written. *pLayout must
// be zeroed or valid on entry, since its old content is released before the new one is stored.
bool SystemSoundCapturer::DetermineInputFormat(const pa_sample_spec& spec, const pa_channel_map& map,
                                               AVChannelLayout* pLayout, AVSampleFormat* pFormat)
{
    switch (spec.format) {
    case PA_SAMPLE_U8: *pFormat = AV_SAMPLE_FMT_U8; break;
    case PA_SAMPLE_S16NE: *pFormat = AV_SAMPLE_FMT_S16; break;
    case PA_SAMPLE_S32NE: *pFormat = AV_SAMPLE_FMT_S32; break;
    case PA_SAMPLE_FLOAT32NE: *pFormat = AV_SAMPLE_FMT_FLT; break;
    default: return false;
    }
    // Samples come in the map's order; FFmpeg's native order is ascending channel bits, which
    // PulseAudio's usual maps follow. Any other order is left to PulseAudio to remix.
    uint64_t mask = 0;
    for (unsigned i = 0; i < map.channels; ++i) {
        const uint64_t bit = ChannelBit(map.map[i]);
        // A bit not above the mask so far is a duplicate or out of order. Front left, front right,
        // rear left and rear right build 0x33; a front centre after them is 0x4 and is refused.
        if (bit == 0 || bit <= mask)
            return false;
        mask |= bit;
    }
    // An empty map ends here with mask 0. Front left, front right and LFE give 0xB, which is
    // ascending but not a known layout.
    if (map.channels != spec.channels || !KnownMask(mask))
        return false;
    av_channel_layout_uninit(pLayout);
    return av_channel_layout_from_mask(pLayout, mask) == 0;
}

bool SystemSoundCapturer::Start()
{
    std::lock_guard<std::mutex> lock(m_stopMutex);
    if (m_bStarted || m_recorder) {
        TS_LOG_ERROR("system sound: a capturer starts once");
        return false;
    }
    m_bStarted = true;
    m_recorder = std::make_unique<TsPulseRecorder>();
    // m_recorder has to be assigned before the steps start, as Open uses it from the other thread.
    m_recorder->StartSteps([this] { Open(); });
    return true;
}

void SystemSoundCapturer::Open()
{
    int error = 0;
    if (!m_recorder->Connect(TsPulseRecorder::kStepTimeoutMs, &error)) {
        if (!m_recorder->IsAbandoned())
            TS_LOG_ERROR("Failed to create IMMDeviceEnumerator. Error %d (%s)", error, pa_strerror(error));
        else
            TS_LOG_INFO("system sound: start abandoned by a stop");
        return;
    }
    TsPulseRecorder::SourceInfo monitor;
    if (!m_recorder->DefaultSinkMonitor(&monitor, &error)) {
        if (!m_recorder->IsAbandoned())
            TS_LOG_ERROR("Failed to get IMMDevice. Error %d (%s)", error, pa_strerror(error));
        else
            TS_LOG_INFO("system sound: start abandoned by a stop");
        return;
    }
    pa_sample_spec spec = monitor.spec;
    pa_channel_map map = monitor.map;
    if (!DetermineInputFormat(spec, map, &m_layout, &m_format)) {
        // PulseAudio converts to a format we take.
        spec.format = PA_SAMPLE_FLOAT32NE;
        spec.channels = 2;
        pa_channel_map_init_stereo(&map);
        // Run again to fill m_layout and m_format for the replaced format; stereo gives the known
        // mask 0x3.
        if (!DetermineInputFormat(spec, map, &m_layout, &m_format)) {
            TS_LOG_ERROR("Could not determine channel layerout");
            return;
        }
    }
    m_iRate = static_cast<int>(spec.rate);
    m_iBlockAlign = static_cast<int>(pa_frame_size(&spec));
    // Ten milliseconds in whole frames: float stereo at 48000 Hz is 480 frames of 8 bytes, so 3840
    // bytes.
    const uint32_t fragment = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentMs * 1000, &spec));
    if (!m_recorder->Record(monitor.name, spec, &map, fragment,
                            [this](const uint8_t* data, size_t bytes) { OnBlock(data, bytes); }, &error)) {
        if (!m_recorder->IsAbandoned())
            TS_LOG_ERROR("Failed to initialize IAudioClient. Error %d (%s) recording %s", error, pa_strerror(error),
                         monitor.name.c_str());
        else
            TS_LOG_INFO("system sound: start abandoned by a stop");
        return;
    }
}

void SystemSoundCapturer::OnBlock(const uint8_t* pData, size_t uBytes)
{
    if (!m_callback)
        return;
    uint8_t* out = nullptr;
    int outLength = 0;
    if (!m_resample.ConvertTo48k(pData, static_cast<int>(uBytes), m_iRate, m_iBlockAlign, m_layout, m_format, &out,
                                 &outLength))
        return;
    std::unique_ptr<uint8_t[]> converted(out);
    if (converted && outLength > 0)
        m_callback(48000, 2, converted.get(), outLength, m_pUser);
}

void SystemSoundCapturer::Stop()
{
    std::lock_guard<std::mutex> lock(m_stopMutex);
    // The recorder stays allocated until the object is destroyed, so Open does not find m_recorder
    // null while a stop is under way.
    if (m_recorder)
        m_recorder->Stop();
}
