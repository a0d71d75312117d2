#pragma once
// AAC-LC encoder with the FAAC wrapper's interface, on FFmpeg's native AAC encoder.
// Input: interleaved s16 PCM blocks of any size; whole 1024-sample frames are cut from a carry
// buffer, the rest waits for the next call. Output: one EncodedAudioFrame per AAC frame, each
// led by a 7-byte ADTS header (MPEG-4, no CRC) written here. The encoder keeps two frames back
// (look-ahead and priming); Flush gives them out at the end, with the carried partial block
// padded with silence to a whole frame.
// Bit rate: the configured rate is per channel, as FAAC takes it; the encoder gets
// per-channel rate x channels as its total.
#include "IAudioncoder.h"

#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class FaacEncoder : public IAudioncoder {
public:
    FaacEncoder();
    ~FaacEncoder() override;
    FaacEncoder(const FaacEncoder&) = delete;
    FaacEncoder& operator=(const FaacEncoder&) = delete;

    bool Init(int32_t iSampleRate, int32_t iChannels, int32_t iBitRate) override;
    int Encode(const uint8_t* pPcm, int32_t iBytes, EncodedAudioFrameList& list) override;
    int Flush(EncodedAudioFrameList& list) override;
    void Close() override;

    bool IsOpen() const { return m_codec != nullptr; }
    // Samples per encode step, all channels together (1024 x channels).
    uint32_t InputSamples() const { return m_uInputSamples; }
    // Largest frame one step can yield, header included.
    uint32_t MaxOutputBytes() const { return m_uMaxOutputBytes; }
    // Per-channel rate after the clamp; the encoder total is this x channels.
    int32_t BitRate() const { return m_iBitRate; }
    int32_t CarriedBytes() const { return m_iCarried; }

    static constexpr int kAdtsHeaderBytes = 7;
    // ADTS sampling-frequency index, or -1 for a rate AAC has no index for.
    static int SampleRateIndex(int32_t iSampleRate);

private:
    bool EncodeOneFrame(const uint8_t* pPcm, EncodedAudioFrameList& list);
    bool DrainPackets(EncodedAudioFrameList& list);

    struct CodecDeleter {
        void operator()(AVCodecContext* ctx) const;
    };
    struct FrameDeleter {
        void operator()(AVFrame* frame) const;
    };
    struct PacketDeleter {
        void operator()(AVPacket* packet) const;
    };
    std::unique_ptr<AVCodecContext, CodecDeleter> m_codec;
    uint32_t m_uInputSamples = 0;
    uint32_t m_uMaxOutputBytes = 0;
    std::vector<uint8_t> m_carry;  // grows when a block does not fit
    int32_t m_iCarried = 0;
    int32_t m_iSampleRate = 0;
    int32_t m_iChannels = 0;
    int32_t m_iBitRate = 0;

    std::unique_ptr<AVFrame, FrameDeleter> m_frame;
    std::unique_ptr<AVPacket, PacketDeleter> m_packet;
    int64_t m_llNextPts = 0;
    int m_iRateIndex = 0;
    bool m_bFlushed = false;
};
