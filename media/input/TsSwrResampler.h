#pragma once
// FFmpeg resampler for the encoder filter: interleaved s16 at any rate and channel count in,
// interleaved s16 stereo at the output rate out. The context keeps the resampler's delay
// between calls, so consecutive blocks of one stream convert continuously. One thread only.
#include "TsFFmpegPtr.h"

#include <cstdint>

class TsSwrResampler {
public:
    TsSwrResampler() = default;
    ~TsSwrResampler() = default;
    TsSwrResampler(const TsSwrResampler&) = delete;
    TsSwrResampler& operator=(const TsSwrResampler&) = delete;

    // True and nothing changes when already open (close first to change parameters).
    // Refuses rates or channel counts <= 0 and any output but stereo.
    bool Open(int iInRate, int iInChannels, int iOutRate, int iOutChannels);
    void Close();
    bool IsOpen() const { return m_ctx != nullptr; }

    // Converts whole input sample frames (trailing bytes ignored). On success *ppOut is a new[]
    // array the caller frees with delete[], or null with *pOutLen 0 when the resampler is still
    // filling its delay line ("no output yet" is not a failure). False when closed, on bad
    // arguments or when the conversion fails.
    bool Convert(const uint8_t* pIn, int iInLen, uint8_t** ppOut, int* pOutLen);

    int InRate() const { return m_iInRate; }
    int InChannels() const { return m_iInChannels; }
    int OutRate() const { return m_iOutRate; }
    int OutChannels() const { return m_iOutChannels; }

private:
    TsSwrContextPtr m_ctx;
    int m_iInRate = 0;
    int m_iInChannels = 0;
    int m_iOutRate = 0;
    int m_iOutChannels = 0;
};
