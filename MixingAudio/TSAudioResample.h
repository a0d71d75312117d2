#pragma once
// The sound converter of the capture side and of the output manager. Each owner keeps its own
// instance and uses one of the three conversions, always from one thread (no lock):
//   ResampleTo48k  - 16-bit stereo device sound at any rate to 48000 Hz (speexdsp);
//   ConvertTo48k   - any layout and sample format to s16 stereo 48000 Hz (libswresample);
//   ResampleFrame  - a 16-bit frame to the live sample rate, in place (speexdsp).
// The speex state and the swresample context live on between calls and are remade only when
// what they were made for changes.
#include "FrameHolder.h"
#include "TsFFmpegPtr.h"

#include <QObject>

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

struct SpeexResamplerState_;

class TSAudioResample : public QObject {
    Q_OBJECT
public:
    explicit TSAudioResample(QObject* parent = nullptr);
    ~TSAudioResample() override;

    // 1 on success: the frame's data, length and sample rate then describe the converted
    // sound (a frame already at iTargetRate is left as it is). 0 on failure (frame untouched): no frame, no data, channels, rate or target <= 0,
    // or a resampler error.
    int ResampleFrame(const std::shared_ptr<FrameHolder>& frame, int iTargetRate);

    // 16-bit stereo at iInRate to 48000 Hz; whole sample frames only. On success *ppOut is a
    // new[] array the caller frees with delete[] (null when nothing came out yet).
    bool ResampleTo48k(const uint8_t* pIn, int iInLen, int iInRate, uint8_t** ppOut, int* pOutLen);

    // Any layout and format (FFmpeg values) to s16 stereo 48000 Hz. iBlockAlign is the bytes of
    // one sample frame across channels. True with a new[] array (or null with length 0 while the
    // resampler fills its delay line); false on bad arguments or a failed conversion, after
    // which the next call makes a fresh context.
    bool ConvertTo48k(const uint8_t* pIn, int iInLen, int iInRate, int iBlockAlign, const AVChannelLayout& inLayout,
                      AVSampleFormat inFormat, uint8_t** ppOut, int* pOutLen);

    // How many times a speex state was made (tests check that it is reused).
    int SpeexStatesMade() const { return m_iSpeexStatesMade; }

private:
    bool EnsureSpeex(int iChannels, int iInRate, int iOutRate);
    bool RunSpeex(const int16_t* pIn, uint32_t uInFrames, int iChannels, uint32_t uCapacity,
                  std::unique_ptr<int16_t[]>& out, uint32_t* pProduced);

    struct SpeexDeleter {
        void operator()(SpeexResamplerState_* state) const;
    };
    std::unique_ptr<SpeexResamplerState_, SpeexDeleter> m_speex;
    int m_iSpeexChannels = 0;
    int m_iSpeexStatesMade = 0;

    TsSwrContextPtr m_swr;
    int m_iSwrInRate = 0;
    int m_iSwrOutRate = 0;
    AVChannelLayout m_swrInLayout{};
    AVSampleFormat m_swrInFormat = AV_SAMPLE_FMT_NONE;
};
