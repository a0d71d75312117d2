/*
 * Changes the sample rate of interleaved PCM, with speex for s16 input and swresample for input
 * that also needs another sample format or channel layout. Both converters are kept between calls
 * and remade when their settings change, so consecutive blocks of one stream join without a break
 * in the filter. That history and the lack of locks mean an object suits one stream, used by one
 * thread at a time. The two 48 kHz methods hand out buffers made with new[], which the caller must
 * free with delete[].
 */
#include "TSAudioResample.h"

#include "TsLog.h"

#include <speex/speex_resampler.h>

#include <cstring>

namespace {
// The top of speex's 0 to 10 scale, paid for in CPU time and filter delay.
constexpr int kSpeexQuality = 10;
constexpr int kOutRate = 48000;
}  // namespace

void TSAudioResample::SpeexDeleter::operator()(SpeexResamplerState_* state) const
{
    speex_resampler_destroy(state);
}

TSAudioResample::TSAudioResample(QObject* parent) : QObject(parent) {}

TSAudioResample::~TSAudioResample()
{
    av_channel_layout_uninit(&m_swrInLayout);
}

// Leaves m_speex ready for these settings, or null on failure. A state that already matches is
// kept with its filter history; going from 44100 to 32000 Hz input, for example, drops it and
// starts with an empty filter.
bool TSAudioResample::EnsureSpeex(int iChannels, int iInRate, int iOutRate)
{
    if (m_speex) {
        spx_uint32_t in = 0;
        spx_uint32_t out = 0;
        speex_resampler_get_rate(m_speex.get(), &in, &out);
        // The state's filter memory is per channel, so a new channel count needs a new state.
        if (in != static_cast<spx_uint32_t>(iInRate) || out != static_cast<spx_uint32_t>(iOutRate) ||
            m_iSpeexChannels != iChannels)
            m_speex.reset();
    }
    if (m_speex)
        return true;
    int err = 0;
    m_speex.reset(speex_resampler_init(static_cast<spx_uint32_t>(iChannels), static_cast<spx_uint32_t>(iInRate),
                                       static_cast<spx_uint32_t>(iOutRate), kSpeexQuality, &err));
    if (!m_speex || err != RESAMPLER_ERR_SUCCESS) {
        TS_LOG_ERROR("speex_resampler_init failed: %s (%d ch, %d -> %d Hz)", speex_resampler_strerror(err), iChannels,
                     iInRate, iOutRate);
        m_speex.reset();
        return false;
    }
    // Remembered here because speex_resampler_get_rate reports the two rates but not the channel
    // count.
    m_iSpeexChannels = iChannels;
    ++m_iSpeexStatesMade;
    return true;
}

// Runs the speex state over all uInFrames input frames. speex stops when the output is full,
// so it is called again with a larger buffer until every input frame has been consumed.
bool TSAudioResample::RunSpeex(const int16_t* pIn, uint32_t uInFrames, int iChannels, uint32_t uCapacity,
                               std::unique_ptr<int16_t[]>& out, uint32_t* pProduced)
{
    uint32_t produced = 0;
    uint32_t consumed = 0;
    out.reset(new int16_t[static_cast<size_t>(uCapacity) * iChannels]);
    for (int pass = 0; pass < 8; ++pass) {
        // Both lengths count frames, not samples or bytes. They go in as what is available and
        // come back as what speex consumed and wrote, so the totals are raised from them after the
        // call.
        spx_uint32_t inLen = uInFrames - consumed;
        spx_uint32_t outLen = uCapacity - produced;
        const int err = speex_resampler_process_interleaved_int(
            m_speex.get(), pIn + static_cast<size_t>(consumed) * iChannels, &inLen,
            out.get() + static_cast<size_t>(produced) * iChannels, &outLen);
        if (err != RESAMPLER_ERR_SUCCESS) {
            TS_LOG_ERROR("speex resampling failed: %s", speex_resampler_strerror(err));
            out.reset();
            return false;
        }
        consumed += inLen;
        produced += outLen;
        if (consumed >= uInFrames)
            break;
        // Half as much again plus 64, so even a tiny buffer grows usefully: 100 frames become 214,
        // then 385. What is already produced moves along.
        const uint32_t grown = uCapacity + uCapacity / 2 + 64;
        std::unique_ptr<int16_t[]> bigger(new int16_t[static_cast<size_t>(grown) * iChannels]);
        std::memcpy(bigger.get(), out.get(), static_cast<size_t>(produced) * iChannels * sizeof(int16_t));
        out = std::move(bigger);
        uCapacity = grown;
    }
    *pProduced = produced;
    return true;
}

// Works in place on s16 samples and returns 1 when the frame is at the target rate, 0 when it was
// refused or resampling failed. On 0 the frame keeps its old data and rate.
int TSAudioResample::ResampleFrame(const std::shared_ptr<FrameHolder>& frame, int iTargetRate)
{
    if (!frame || !frame->pData || frame->iLength < 0 || frame->iChannels <= 0 || frame->iSampleRate <= 0 ||
        iTargetRate <= 0) {
        TS_LOG_ERROR("refused frame resampling: %s, %d ch, %d Hz -> %d Hz", frame ? "frame" : "no frame",
                     frame ? frame->iChannels : 0, frame ? frame->iSampleRate : 0, iTargetRate);
        return 0;
    }
    // Already at the rate: a resampler would only filter and delay it.
    if (frame->iSampleRate == iTargetRate)
        return 1;
    if (!EnsureSpeex(frame->iChannels, frame->iSampleRate, iTargetRate))
        return 0;
    const uint32_t inFrames = static_cast<uint32_t>(frame->iLength / (2 * frame->iChannels));
    // The product is taken in 64 bits, as 48000 times more than 89478 frames overflows 32. For 441
    // frames from 44100 to 48000 Hz the estimate is 480; the 16 spare frames added below usually
    // save RunSpeex a second pass.
    const uint64_t estimate = static_cast<uint64_t>(iTargetRate) * inFrames / static_cast<uint64_t>(frame->iSampleRate);
    std::unique_ptr<int16_t[]> out;
    uint32_t produced = 0;
    if (!RunSpeex(reinterpret_cast<const int16_t*>(frame->pData), inFrames, frame->iChannels,
                  static_cast<uint32_t>(estimate + 16), out, &produced))
        return 0;
    // release() gives up the buffer so that it is not freed here as well. The frame is shared, so
    // other holders see the new data and rate too.
    frame->ResetData(reinterpret_cast<uint8_t*>(out.release()), static_cast<int32_t>(produced) * frame->iChannels * 2);
    frame->iSampleRate = iTargetRate;
    return 1;
}

// Takes s16 stereo only, at 4 bytes a frame. Input already at 48000 Hz would still go through the
// filter, which is why MixingSGAudioSource::OnBlock passes such blocks on without calling this.
bool TSAudioResample::ResampleTo48k(const uint8_t* pIn, int iInLen, int iInRate, uint8_t** ppOut, int* pOutLen)
{
    if (!ppOut || !pOutLen)
        return false;
    *ppOut = nullptr;
    *pOutLen = 0;
    if (!pIn || iInLen < 0 || iInRate <= 0) {
        TS_LOG_ERROR("refused resampling to 48 kHz: %d bytes at %d Hz", iInLen, iInRate);
        return false;
    }
    if (!EnsureSpeex(2, iInRate, kOutRate))
        return false;
    const uint32_t inFrames = static_cast<uint32_t>(iInLen / 4);
    const uint64_t estimate = static_cast<uint64_t>(inFrames) * kOutRate / static_cast<uint64_t>(iInRate);
    std::unique_ptr<int16_t[]> out;
    uint32_t produced = 0;
    if (!RunSpeex(reinterpret_cast<const int16_t*>(pIn), inFrames, 2, static_cast<uint32_t>(estimate + 16), out,
                  &produced))
        return false;
    // The filter may take in a short block and give nothing back yet. That is success with a null
    // buffer, so callers must check the pointer as well as the result.
    if (produced == 0)
        return true;
    *ppOut = reinterpret_cast<uint8_t*>(out.release());
    *pOutLen = static_cast<int>(produced) * 4;
    return true;
}

bool TSAudioResample::ConvertTo48k(const uint8_t* pIn, int iInLen, int iInRate, int iBlockAlign,
                                   const AVChannelLayout& inLayout, AVSampleFormat inFormat, uint8_t** ppOut,
                                   int* pOutLen)
{
    if (!ppOut || !pOutLen)
        return false;
    *ppOut = nullptr;
    *pOutLen = 0;
    // The converter reads channels x sample size bytes per frame: a smaller block align would
    // make it read past the end of the input.
    if (!pIn || iInLen < 0 || iInRate <= 0 || inLayout.nb_channels <= 0 || inFormat == AV_SAMPLE_FMT_NONE ||
        av_sample_fmt_is_planar(inFormat) ||
        iBlockAlign != inLayout.nb_channels * av_get_bytes_per_sample(inFormat)) {
        TS_LOG_ERROR("refused conversion to 48 kHz: %d bytes at %d Hz, align %d, %d ch, format %d", iInLen, iInRate,
                     iBlockAlign, inLayout.nb_channels, static_cast<int>(inFormat));
        return false;
    }
    // A context is bound to the settings it was made with. Dropping it also drops the samples it
    // still holds, so this happens only on a real change.
    if (m_swr && (m_iSwrInRate != iInRate || m_iSwrOutRate != kOutRate || m_swrInFormat != inFormat ||
                  av_channel_layout_compare(&m_swrInLayout, &inLayout) != 0))
        m_swr.reset();
    if (!m_swr) {
        // swr_alloc_set_opts2 takes a mutable layout; work on our own copy, kept on success.
        AVChannelLayout layout{};
        if (av_channel_layout_copy(&layout, &inLayout) < 0)
            return false;
        AVChannelLayout outLayout = AV_CHANNEL_LAYOUT_STEREO;
        SwrContext* raw = nullptr;
        int ret = swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_S16, kOutRate, &layout, inFormat, iInRate, 0,
                                      nullptr);
        // Owned from here on, so the failure path below frees the context too.
        TsSwrContextPtr ctx(raw);
        if (ret >= 0 && ctx)
            ret = swr_init(ctx.get());
        if (ret < 0 || !ctx) {
            TS_LOG_ERROR("swresample set-up failed (%d): %d Hz, %d ch, format %d", ret, iInRate, inLayout.nb_channels,
                         static_cast<int>(inFormat));
            av_channel_layout_uninit(&layout);
            return false;
        }
        // The old layout is released first, then the struct assignment passes on whatever the new
        // one owns, so layout must not be released after it. The settings are stored only once
        // set-up has succeeded and so describe the context in m_swr.
        av_channel_layout_uninit(&m_swrInLayout);
        m_swrInLayout = layout;
        m_swr = std::move(ctx);
        m_iSwrInRate = iInRate;
        m_iSwrOutRate = kOutRate;
        m_swrInFormat = inFormat;
    }
    const int inFrames = iInLen / iBlockAlign;
    // An upper bound that counts samples held back from earlier calls, so the output buffer is
    // large enough for both. It is in frames, hence the 4 bytes each for s16 stereo below.
    const int capacity = swr_get_out_samples(m_swr.get(), inFrames);
    if (capacity < 0) {
        m_swr.reset();
        return false;
    }
    if (capacity == 0)
        return true;
    std::unique_ptr<uint8_t[]> out(new uint8_t[static_cast<size_t>(capacity) * 4]);
    uint8_t* outPlanes[1] = {out.get()};
    const uint8_t* inPlanes[1] = {pIn};
    const int converted = swr_convert(m_swr.get(), outPlanes, capacity, inPlanes, inFrames);
    if (converted < 0) {
        TS_LOG_ERROR("swr_convert failed (%d): %d bytes at %d Hz", converted, iInLen, iInRate);
        // A context that failed is not used again; the next call builds a fresh one.
        m_swr.reset();
        return false;
    }
    if (converted == 0)
        return true;
    *ppOut = out.release();
    *pOutLen = converted * 4;
    return true;
}
