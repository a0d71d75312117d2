#pragma once
// Demuxes and decodes one input with FFmpeg and converts what comes out into the pipeline's raw
// frames: pictures to BGRA stored bottom-up (the flip is folded into the colour conversion),
// sound to interleaved s16 stereo 48000 Hz. Conversion contexts are reused and rebuilt when
// the decoded picture size or format, or the sound format, rate or layout change mid-stream.
//
// Used by the file and network-stream sources on their own thread only; the interrupt
// callback given to Open is the one thing other threads influence.
#include "FrameHolder.h"
#include "TsFFmpegPtr.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TsMediaDecoder {
public:
    // Receives each converted frame and its presentation time in ms on the stream's clock
    // (rescaled in 64 bits; a frame without timestamp follows the previous one of its kind).
    using Sink = std::function<void(std::shared_ptr<FrameHolder> frame, int64_t llTimeMs)>;

    TsMediaDecoder();
    ~TsMediaDecoder();
    TsMediaDecoder(const TsMediaDecoder&) = delete;
    TsMediaDecoder& operator=(const TsMediaDecoder&) = delete;

    // Opens the input, reads its stream information and opens decoders for the first video
    // and the first audio stream. With bRequireDecoders a missing or unopenable decoder fails
    // the open; without it a stream without a usable decoder is kept and its packets are
    // skipped. Options left unused stay in *ppOptions. Returns 0 or a negative AVERROR; on
    // failure *pFailedStage (when given) tells which step failed.
    enum class OpenStage { kNone, kOpenInput, kStreamInfo, kDecoder };
    int Open(const std::string& strUrl, AVDictionary** ppOptions, const AVIOInterruptCB& interrupt,
             bool bRequireDecoders, OpenStage* pFailedStage = nullptr);
    // Frees the conversion contexts, the decoded frames, the decoders and the demuxer.
    void Release();
    bool IsOpen() const { return m_format != nullptr; }

    int VideoStream() const { return m_iVideoStream; }
    int AudioStream() const { return m_iAudioStream; }
    // Container duration in ms, 0 when unknown.
    int64_t DurationMs() const;
    AVFormatContext* Format() const { return m_format.get(); }

    // Reads the next packet into Packet() (the previous one is released first).
    int ReadPacket();
    AVPacket* Packet() const { return m_packet.get(); }
    // Decodes the packet held by Packet() when it belongs to a decoded stream and is not empty.
    void DecodePacket(const Sink& sink);
    // Hands out every frame the decoders still hold (end of input), then resets them.
    void Drain(const Sink& sink);
    // Seeks all streams to llTarget (AV_TIME_BASE units) with any position in range allowed,
    // then resets the decoders. Returns the avformat_seek_file result.
    int Seek(int64_t llTarget, int iFlags);

    // Threads given to each video decoder: the cores the process may use, at most 16.
    static int DecoderThreadCount();

private:
    void DecodeWith(AVCodecContext* ctx, int iStream, const AVPacket* packet, const Sink& sink);
    std::shared_ptr<FrameHolder> ConvertPicture(const AVFrame* frame);
    std::shared_ptr<FrameHolder> ConvertSound(const AVFrame* frame);
    TsCodecContextPtr OpenDecoder(int iStream, bool bRequired, int* pError);

    TsInputContextPtr m_format;
    int m_iVideoStream = -1;
    int m_iAudioStream = -1;
    TsCodecContextPtr m_videoCodec;
    TsCodecContextPtr m_audioCodec;
    TsAVFramePtr m_decoded;
    TsPacketPtr m_packet;

    std::shared_ptr<TsFrameBufferPool> m_picturePool;
    TsSwsContextPtr m_sws;
    TsSwrContextPtr m_swr;
    AVChannelLayout m_swrLayout{};
    int m_iSwrFormat = -1;
    int m_iSwrRate = 0;

    // Where the next frame of each kind starts (microseconds), for frames without timestamp.
    int64_t m_llNextVideoUs = AV_NOPTS_VALUE;
    int64_t m_llNextAudioUs = AV_NOPTS_VALUE;
};
