/*
 * Plays 16-bit PCM by passing sound from a writer to SDL's callback thread through a queue of
 * fixed-size chunks. Write joins each block to a remainder, cuts chunks off it and queues them;
 * FillDeviceBuffer copies them out in whatever lengths SDL asks for. Open needs a new stream,
 * Start a ready one, and the callback copies sound only while the state is playing. Where both
 * locks are held, the remainder lock is taken first.
 */
#include "PCMWaveOutAudioOutputStream.h"

#include "TsLog.h"
#include "TsSdlSubsystem.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
// Device buffer of one chunk of 48 kHz stereo (1,536 sample frames); SDL rounds as it likes.
constexpr int kDeviceSamples = 1024;
}  // namespace

PCMWaveOutAudioOutputStream::PCMWaveOutAudioOutputStream(int iSampleRate, int iChannels, int iBitsPerSample)
    : m_iSampleRate(iSampleRate), m_iChannels(iChannels), m_iBitsPerSample(iBitsPerSample)
{
    // Computed in 64 bits before narrowing: 2 channels of 16 bits give 768,000 bytes.
    m_iBufferCapacity = static_cast<int>(static_cast<int64_t>(iChannels) * iBitsPerSample * 192000 / 8);
}

PCMWaveOutAudioOutputStream::~PCMWaveOutAudioOutputStream()
{
    // Inside a destructor this runs this class's Close, not an override, so a derived class must
    // release its own resources itself.
    Close();
    std::lock_guard<std::mutex> lock(m_chunkMutex);
    m_chunks.clear();
}

uint32_t PCMWaveOutAudioOutputStream::ChannelMask(int iChannels)
{
    // Indexed by channel count, with as many bits set as there are channels: 0x33 has 4 and 0x63F
    // has 8.
    static const uint32_t kMasks[] = {0x0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
    if (iChannels < 0)
        return 0;
    return kMasks[std::min(iChannels, 8)];
}

bool PCMWaveOutAudioOutputStream::Open()
{
    if (m_iState.load() != kNew)
        return false;
    // Pads the capacity and rounds it down to a multiple of 16: 768,000 becomes 768,048, and three
    // of those make 2,304,144 bytes, well under kMaxBufferMemory.
    const int64_t stride = (static_cast<int64_t>(m_iBufferCapacity) + 63) & ~int64_t{15};
    if (m_iBufferCapacity <= 0 || stride * m_iBufferCount > kMaxBufferMemory || m_iBufferCount < 2 ||
        m_iBufferCount > 5) {
        TS_LOG_ERROR("playout format refused: %d Hz, %d channels, %d bits", m_iSampleRate, m_iChannels,
                     m_iBitsPerSample);
        return false;
    }
    if (m_iBitsPerSample != 16 || m_iChannels < 1 || m_iChannels > 8 || m_iSampleRate <= 0) {
        TS_LOG_ERROR("playout supports 16-bit PCM with 1 to 8 channels, not %d bits %d channels %d Hz",
                     m_iBitsPerSample, m_iChannels, m_iSampleRate);
        return false;
    }
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = m_iSampleRate;
    want.format = AUDIO_S16SYS;
    want.channels = static_cast<Uint8>(m_iChannels);
    want.samples = kDeviceSamples;
    // The device keeps a raw pointer to this stream, so the stream must outlive the open device.
    want.callback = &PCMWaveOutAudioOutputStream::DeviceCallback;
    want.userdata = this;
    // A failed open leaves the state at new, so Open can be tried again.
    m_pDevice = TsSdlAudioDevice::Open(want);
    if (!m_pDevice)
        return false;
    m_iState.store(kReady);
    return true;
}

bool PCMWaveOutAudioOutputStream::Start()
{
    if (m_iState.load() != kReady || !m_pDevice) {
        TS_LOG_ERROR("playout cannot start in state %d", m_iState.load());
        return false;
    }
    // Set before the device is unpaused, because a callback that sees any other state plays
    // silence.
    m_iState.store(kPlaying);
    SDL_PauseAudioDevice(m_pDevice->Id(), 0);
    if (SDL_GetAudioDeviceStatus(m_pDevice->Id()) != SDL_AUDIO_PLAYING) {
        TS_LOG_ERROR("playout device did not start: %s", SDL_GetError());
        m_iState.store(kReady);
        return false;
    }
    return true;
}

int PCMWaveOutAudioOutputStream::Stop()
{
    if (m_iState.load() != kPlaying)
        return m_iState.load();
    // Leaving the playing state first makes a callback in progress quit its copy loop at the next
    // check.
    m_iState.store(kStopping);
    SDL_PauseAudioDevice(m_pDevice->Id(), 1);
    // Locking the device waits for a callback in progress; the callback never waits itself.
    SDL_LockAudioDevice(m_pDevice->Id());
    // With the device locked, this thread may touch the callback's own fields. The half-played
    // chunk is dropped, but m_chunks is kept and plays after the next Start.
    m_pPlaying.reset();
    m_iPlayingOffset = 0;
    SDL_UnlockAudioDevice(m_pDevice->Id());
    m_iState.store(kReady);
    return kReady;
}

int PCMWaveOutAudioOutputStream::Close()
{
    // A stream that was never opened stays new here; a closed one cannot be opened again, since
    // Open accepts only the new state.
    Stop();
    if (m_pDevice) {
        m_pDevice.reset();
        m_iState.store(kClosed);
    }
    return 0;
}

bool PCMWaveOutAudioOutputStream::Write(const std::shared_ptr<FrameHolder>& frame)
{
    if (!frame || !frame->pData || frame->iLength <= 0)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_chunkMutex);
        // Checked before cutting, so a block arriving at exactly 50 chunks is still accepted whole
        // and may push the queue past the limit. A refused block does not reach the remainder
        // either.
        if (static_cast<int>(m_chunks.size()) > kMaxChunks) {
            ++m_llDroppedBlocks;
            return false;
        }
    }
    // Cutting happens outside the chunk lock, which the device callback takes: the callback
    // only ever waits for a list operation.
    std::lock_guard<std::mutex> lock(m_remainderMutex);
    // A chunk carries one format, so leftover bytes of another rate or channel count are
    // discarded, not joined.
    if (m_pRemainder && (m_pRemainder->iSampleRate != frame->iSampleRate ||
                         m_pRemainder->iChannels != frame->iChannels))
        m_pRemainder.reset();
    // The remainder is always a record of our own, so cutting never touches the caller's bytes.
    const int held = m_pRemainder ? m_pRemainder->iLength : 0;
    // The joined record takes the newest block's description, so chunks holding older leftover
    // bytes carry the newer timestamp too.
    auto joined = CloneFrameHolderInfo(frame);
    auto* bytes = new uint8_t[held + frame->iLength];
    if (held)
        std::memcpy(bytes, m_pRemainder->pData, held);
    std::memcpy(bytes + held, frame->pData, frame->iLength);
    joined->ResetData(bytes, held + frame->iLength);
    m_pRemainder = joined;
    if (m_pRemainder->iLength < kChunkBytes)
        return false;
    std::vector<std::shared_ptr<FrameHolder>> cut;
    int offset = 0;
    // For 20,000 joined bytes this cuts three chunks, up to offset 18,432, and leaves 1,568. The
    // strict comparison keeps at least one byte in the remainder.
    while (m_pRemainder->iLength - offset > kChunkBytes) {
        auto chunk = CloneFrameHolderInfo(m_pRemainder);
        auto* data = new uint8_t[kChunkBytes];
        std::memcpy(data, m_pRemainder->pData + offset, kChunkBytes);
        chunk->ResetData(data, kChunkBytes);
        cut.push_back(std::move(chunk));
        offset += kChunkBytes;
    }
    if (offset > 0) {
        auto rest = CloneFrameHolderInfo(m_pRemainder);
        const int left = m_pRemainder->iLength - offset;
        auto* data = new uint8_t[left];
        std::memcpy(data, m_pRemainder->pData + offset, left);
        rest->ResetData(data, left);
        m_pRemainder = rest;
    }
    // The remainder lock is still held, so chunks of two concurrent writers cannot be queued out
    // of order.
    std::lock_guard<std::mutex> chunkLock(m_chunkMutex);
    for (auto& chunk : cut)
        m_chunks.push_back(std::move(chunk));
    return true;
}

int PCMWaveOutAudioOutputStream::QueuedChunks()
{
    std::lock_guard<std::mutex> lock(m_chunkMutex);
    return static_cast<int>(m_chunks.size());
}

int PCMWaveOutAudioOutputStream::RemainderBytes()
{
    std::lock_guard<std::mutex> lock(m_remainderMutex);
    return m_pRemainder ? m_pRemainder->iLength : 0;
}

void PCMWaveOutAudioOutputStream::DeviceCallback(void* userdata, uint8_t* stream, int len)
{
    static_cast<PCMWaveOutAudioOutputStream*>(userdata)->FillDeviceBuffer(stream, len);
}

void PCMWaveOutAudioOutputStream::FillDeviceBuffer(uint8_t* stream, int len)
{
    int written = 0;
    while (written < len && m_iState.load() == kPlaying) {
        if (!m_pPlaying) {
            std::lock_guard<std::mutex> lock(m_chunkMutex);
            if (m_chunks.empty())
                break;
            m_pPlaying = std::move(m_chunks.front());
            m_chunks.pop_front();
            m_iPlayingOffset = 0;
        }
        // If SDL asks for 4,096 bytes at a time, the first call takes 4,096 of a 6,144-byte chunk;
        // the second takes the last 2,048 and then 2,048 of the next chunk.
        const int n = std::min(len - written, m_pPlaying->iLength - m_iPlayingOffset);
        std::memcpy(stream + written, m_pPlaying->pData + m_iPlayingOffset, n);
        written += n;
        m_iPlayingOffset += n;
        if (m_iPlayingOffset >= m_pPlaying->iLength)
            m_pPlaying.reset();
    }
    // Whatever the queue could not fill must be overwritten, or the device would play stale bytes;
    // zero is silence for signed 16-bit samples.
    if (written < len)
        std::memset(stream + written, 0, len - written);
}
