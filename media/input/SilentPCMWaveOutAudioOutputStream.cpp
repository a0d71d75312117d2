/*
 * Feeds silence to an SDL device and measures how much was handed over while a capturer was alive.
 * Open makes a new stream ready, Start lets the callback count, and Stop waits for a running
 * callback before the stream is ready again. The callback writes silence in any state; the playing
 * state and the live capturer count decide only whether its bytes are counted.
 */
#include "SilentPCMWaveOutAudioOutputStream.h"

#include "PCMWaveOutAudioOutputStream.h"
#include "SystemSoundCapturer.h"
#include "TsLog.h"
#include "TsSdlSubsystem.h"

#include <SDL2/SDL.h>

#include <cstring>

SilentPCMWaveOutAudioOutputStream::SilentPCMWaveOutAudioOutputStream(int iSampleRate, int iChannels,
                                                                     int iBitsPerSample)
    : m_iSampleRate(iSampleRate),
      m_iChannels(iChannels),
      m_iBitsPerSample(iBitsPerSample),
      m_iBufferSize(static_cast<int>(static_cast<int64_t>(iChannels) * iBitsPerSample * 192000 / 8))
{
}

SilentPCMWaveOutAudioOutputStream::~SilentPCMWaveOutAudioOutputStream()
{
    // The callback works on this object through a raw pointer, so the device has to go before the
    // members do.
    Close();
}

uint32_t SilentPCMWaveOutAudioOutputStream::ChannelMask() const
{
    return PCMWaveOutAudioOutputStream::ChannelMask(m_iChannels);
}

bool SilentPCMWaveOutAudioOutputStream::Open()
{
    if (m_iState.load() != kNew)
        return false;
    // For 16-bit stereo the slot is 768,048 bytes, and three slots come to 2,304,144.
    if (m_iBufferSize <= 0 || static_cast<int64_t>(SlotSize()) * kBufferCount > kMaxBufferMemory) {
        TS_LOG_ERROR("silent playout format refused: %d Hz, %d channels, %d bits", m_iSampleRate, m_iChannels,
                     m_iBitsPerSample);
        return false;
    }
    // Zero marks an unsupported sample size; none of the three SDL formats chosen below has that
    // value.
    SDL_AudioFormat format = 0;
    switch (m_iBitsPerSample) {
    case 8: format = AUDIO_U8; break;
    case 16: format = AUDIO_S16SYS; break;
    case 32: format = AUDIO_S32SYS; break;
    default: break;
    }
    if (format == 0 || m_iChannels < 1 || m_iChannels > 8 || m_iSampleRate <= 0) {
        TS_LOG_ERROR("silent playout supports 8, 16 or 32-bit PCM with 1 to 8 channels, not %d bits %d channels %d Hz",
                     m_iBitsPerSample, m_iChannels, m_iSampleRate);
        return false;
    }
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = m_iSampleRate;
    want.format = format;
    want.channels = static_cast<Uint8>(m_iChannels);
    want.samples = 1024;
    want.callback = &SilentPCMWaveOutAudioOutputStream::DeviceCallback;
    want.userdata = this;
    m_pDevice = TsSdlAudioDevice::Open(want);
    if (!m_pDevice)
        return false;
    m_iState.store(kReady);
    return true;
}

int SilentPCMWaveOutAudioOutputStream::Start()
{
    const int state = m_iState.load();
    if (state != kReady || !m_pDevice) {
        TS_LOG_ERROR("silent playout cannot start in state %d", state);
        // The new state is itself 0, which callers would read as success, so it is replaced by
        // kStartNotReady.
        return state == kNew ? kStartNotReady : state;
    }
    // Cleared before the state becomes playing, while the callback leaves the field alone.
    // m_llSteps is not cleared, so steps add up over restarts.
    m_llPendingBytes = 0;
    m_iState.store(kPlaying);
    SDL_PauseAudioDevice(m_pDevice->Id(), 0);
    if (SDL_GetAudioDeviceStatus(m_pDevice->Id()) != SDL_AUDIO_PLAYING) {
        TS_LOG_ERROR("silent playout device did not start: %s", SDL_GetError());
        m_iState.store(kReady);
        return kStartDeviceFailed;
    }
    return 0;
}

void SilentPCMWaveOutAudioOutputStream::DeviceCallback(void* userdata, uint8_t* stream, int len)
{
    auto* self = static_cast<SilentPCMWaveOutAudioOutputStream*>(userdata);
    // SDL's own silence value: zero for signed formats, 0x80 for unsigned 8-bit.
    std::memset(stream, self->m_iBitsPerSample == 8 ? 0x80 : 0, static_cast<size_t>(len));
    if (self->m_iState.load() != kPlaying || SystemSoundCapturer::LiveCount() <= 0)
        return;
    // Callbacks of 4,096 bytes complete a step every fourth time. A single one of 20,000 bytes
    // would count one step and carry 3,616 bytes over.
    self->m_llPendingBytes += len;
    const int64_t steps = self->m_llPendingBytes / kSilenceStepBytes;
    if (steps > 0) {
        self->m_llPendingBytes -= steps * kSilenceStepBytes;
        self->m_llSteps.fetch_add(steps);
    }
}

void SilentPCMWaveOutAudioOutputStream::Stop()
{
    if (m_iState.load() != kPlaying)
        return;
    m_iState.store(kStopping);
    SDL_PauseAudioDevice(m_pDevice->Id(), 1);
    // Waits for a callback in progress; the callback never waits, so this never hangs.
    SDL_LockAudioDevice(m_pDevice->Id());
    SDL_UnlockAudioDevice(m_pDevice->Id());
    m_iState.store(kReady);
}

void SilentPCMWaveOutAudioOutputStream::Close()
{
    // Stopping needs the device, so it comes before the reset. Without an open device the state is
    // left as it was.
    Stop();
    if (m_pDevice) {
        m_pDevice.reset();
        m_iState.store(kClosed);
    }
}
