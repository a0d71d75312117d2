/*
 * Converts blocks of interleaved 16-bit audio to stereo at a chosen rate through one libswresample
 * context. Open stores the context and its parameters only once setup has fully succeeded, and
 * Convert uses those parameters to turn bytes into samples and back. Close discards the context
 * with any delay still buffered in it.
 */
#include "TsSwrResampler.h"

#include "TsLog.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

bool TsSwrResampler::Open(int iInRate, int iInChannels, int iOutRate, int iOutChannels)
{
    if (m_ctx)
        return true;
    if (iInRate <= 0 || iInChannels <= 0 || iOutRate <= 0 || iOutChannels != 2) {
        TS_LOG_ERROR("refused resampler %d Hz x%d -> %d Hz x%d", iInRate, iInChannels, iOutRate, iOutChannels);
        return false;
    }
    AVChannelLayout inLayout;
    av_channel_layout_default(&inLayout, iInChannels);
    AVChannelLayout outLayout = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext* raw = nullptr;
    int ret = swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_S16, iOutRate, &inLayout, AV_SAMPLE_FMT_S16,
                                  iInRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    // Owned before the check, so every failure return below frees it.
    TsSwrContextPtr ctx(raw);
    if (ret < 0 || !ctx) {
        TS_LOG_ERROR("swr_alloc_set_opts2 failed (%d), %d Hz x%d -> %d Hz", ret, iInRate, iInChannels, iOutRate);
        return false;
    }
    ret = swr_init(ctx.get());
    if (ret < 0) {
        TS_LOG_ERROR("swr_init failed (%d), %d Hz x%d -> %d Hz", ret, iInRate, iInChannels, iOutRate);
        return false;
    }
    m_ctx = std::move(ctx);
    m_iInRate = iInRate;
    m_iInChannels = iInChannels;
    m_iOutRate = iOutRate;
    m_iOutChannels = iOutChannels;
    return true;
}

void TsSwrResampler::Close()
{
    // The rates and channel counts keep their last values; only IsOpen() tells that they are no
    // longer in use.
    m_ctx.reset();
}

bool TsSwrResampler::Convert(const uint8_t* pIn, int iInLen, uint8_t** ppOut, int* pOutLen)
{
    if (!ppOut || !pOutLen)
        return false;
    *ppOut = nullptr;
    *pOutLen = 0;
    if (!m_ctx || !pIn || iInLen < 0)
        return false;
    // Two bytes per sample and channel: 4096 bytes of stereo are 1024 sample frames.
    const int64_t inSamples = iInLen / (m_iInChannels * 2);
    // Room for what this block yields plus the resampler's buffered delay.
    int64_t capacity = inSamples * m_iOutRate / m_iInRate + 256;
    // From 44100 to 48000 Hz, 1024 frames give 1114 + 256 = 1370 above. The library's own upper
    // bound counts its buffered input and wins when larger; a negative error code never does.
    const int pending = swr_get_out_samples(m_ctx.get(), static_cast<int>(inSamples));
    if (pending > capacity)
        capacity = pending;
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity * m_iOutChannels * 2]);
    uint8_t* outPlanes[1] = {out.get()};
    const uint8_t* inPlanes[1] = {pIn};
    const int converted = swr_convert(m_ctx.get(), outPlanes, static_cast<int>(capacity), inPlanes,
                                      static_cast<int>(inSamples));
    if (converted < 0) {
        TS_LOG_ERROR("swr_convert failed (%d), %d bytes in", converted, iInLen);
        return false;
    }
    // The unused buffer is freed here, and the outputs stay null and 0.
    if (converted == 0)
        return true;
    *ppOut = out.release();
    *pOutLen = converted * m_iOutChannels * 2;
    return true;
}
