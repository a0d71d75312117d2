/*
 * Turns interleaved 16-bit PCM into AAC-LC frames, each behind an ADTS header, using FFmpeg's
 * encoder. Init must succeed before sound is accepted. Encode gathers input of varying length in a
 * carry buffer and cuts it into codec frames; EncodeOneFrame converts and sends each one, and
 * DrainPackets moves the finished packets into the caller's list. Flush pads the last partial
 * frame and empties the codec, after which a new Init is needed for more sound.
 */
#include "FaacEncoder.h"

#include "TsLog.h"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace {

std::string AacErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof(text));
    return text;
}

}  // namespace

void FaacEncoder::CodecDeleter::operator()(AVCodecContext* ctx) const
{
    // FFmpeg's free functions take the pointer's address to null it; here that only clears the
    // parameter.
    avcodec_free_context(&ctx);
}
void FaacEncoder::FrameDeleter::operator()(AVFrame* frame) const
{
    av_frame_free(&frame);
}
void FaacEncoder::PacketDeleter::operator()(AVPacket* packet) const
{
    av_packet_free(&packet);
}

FaacEncoder::FaacEncoder() = default;
FaacEncoder::~FaacEncoder() = default;

// The position in the table is the value written to the ADTS header, so the order is fixed: 48000
// gives 3, 44100 gives 4. A rate outside the table gives -1, which Init refuses.
int FaacEncoder::SampleRateIndex(int32_t iSampleRate)
{
    static const int32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < static_cast<int>(sizeof(kRates) / sizeof(kRates[0])); ++i) {
        if (kRates[i] == iSampleRate)
            return i;
    }
    return -1;
}

bool FaacEncoder::Init(int32_t iSampleRate, int32_t iChannels, int32_t iBitRate)
{
    // Closing first means a failed Init leaves no codec behind, and Encode and Flush then return
    // -1. The new objects stay in locals until every step has succeeded.
    Close();
    const int rateIndex = SampleRateIndex(iSampleRate);
    // ADTS channel configurations 1..7 would allow more; the live chain only sends 1 or 2.
    if (rateIndex < 0 || iChannels < 1 || iChannels > 2) {
        TS_LOG_ERROR("aac: unsupported format %d Hz, %d channels", iSampleRate, iChannels);
        return false;
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        TS_LOG_ERROR("aac: FFmpeg has no AAC encoder");
        return false;
    }
    std::unique_ptr<AVCodecContext, CodecDeleter> ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        TS_LOG_ERROR("aac: out of memory for an encoder of %d Hz, %d channels", iSampleRate, iChannels);
        return false;
    }

    // 6144 bits per 1024-sample frame is the AAC limit per channel.
    int32_t perChannel = static_cast<int32_t>(iSampleRate * 6144 / 1024 + 0.5);
    // iBitRate is per channel, held between 8000 and the limit. At 48000 Hz the limit is 288000,
    // so a request of 64000 stands and stereo opens at 128000 bit/s in total.
    perChannel = std::min(iBitRate, perChannel);
    perChannel = std::max(perChannel, 8000);

    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = iSampleRate;
    av_channel_layout_default(&ctx->ch_layout, iChannels);
    ctx->bit_rate = static_cast<int64_t>(perChannel) * iChannels;
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->time_base = AVRational{1, iSampleRate};
    // Private options have to be set before avcodec_open2, which reads them while setting up the
    // encoder.
    av_opt_set_int(ctx->priv_data, "aac_tns", 1, 0);
    av_opt_set_int(ctx->priv_data, "aac_ms", -1, 0);  // mid/side where it helps

    const int rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0) {
        TS_LOG_ERROR("aac: open failed for %d Hz, %d channels, %d bit/s: %s", iSampleRate, iChannels,
                     perChannel * iChannels, AacErrorText(rc).c_str());
        return false;
    }

    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (!frame || !packet) {
        TS_LOG_ERROR("aac: out of memory for the frame and packet of %d Hz, %d channels", iSampleRate, iChannels);
        return false;
    }
    frame->format = ctx->sample_fmt;
    // frame_size is known only after avcodec_open2. Format, sample count and channel layout must
    // all be set before av_frame_get_buffer, which sizes the planes from them.
    frame->nb_samples = ctx->frame_size;
    frame->sample_rate = iSampleRate;
    if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0 || av_frame_get_buffer(frame.get(), 0) < 0) {
        TS_LOG_ERROR("aac: no frame buffer for %d samples", ctx->frame_size);
        return false;
    }

    // Counts samples over all channels: 1024 per channel in stereo gives 2048, or 4096 bytes of
    // PCM for one codec frame.
    m_uInputSamples = static_cast<uint32_t>(ctx->frame_size) * iChannels;
    m_uMaxOutputBytes = 6144 / 8 * iChannels + kAdtsHeaderBytes;
    m_codec = std::move(ctx);
    m_frame = std::move(frame);
    m_packet = std::move(packet);
    m_iSampleRate = iSampleRate;
    m_iChannels = iChannels;
    m_iBitRate = perChannel;
    m_iRateIndex = rateIndex;
    m_iCarried = 0;
    m_llNextPts = 0;
    m_bFlushed = false;
    return true;
}

// Returns 0 also when the input was only stored or was empty, and -1 on failure; frames finished
// before a failure stay in list. Carrying is done in bytes, so a call may end in the middle of a
// sample.
int FaacEncoder::Encode(const uint8_t* pPcm, int32_t iBytes, EncodedAudioFrameList& list)
{
    if (!m_codec)
        return -1;
    if (m_bFlushed) {
        TS_LOG_ERROR("aac: %d bytes after the end of the sound; Init first", iBytes);
        return -1;
    }
    if (!pPcm || iBytes <= 0)
        return 0;
    const size_t frameBytes = static_cast<size_t>(m_uInputSamples) * 2;
    const size_t needed = static_cast<size_t>(m_iCarried) + static_cast<size_t>(iBytes);
    // The first allocation leaves room for several calls; later ones grow the buffer only when
    // carried and new bytes together exceed it.
    if (m_carry.empty())
        m_carry.resize(4 * std::max(frameBytes, static_cast<size_t>(iBytes)));
    if (needed > m_carry.size())
        m_carry.resize(needed);
    std::memcpy(m_carry.data() + m_iCarried, pPcm, iBytes);

    size_t offset = 0;
    int result = 0;
    // With 4096-byte frames, 1000 bytes carried and 10000 new make 11000: two frames go out and
    // 2808 bytes remain for the next call.
    while (needed - offset >= frameBytes) {
        if (!EncodeOneFrame(m_carry.data() + offset, list)) {
            result = -1;
            break;
        }
        offset += frameBytes;
    }
    // What was not consumed (fewer than one frame, or everything after a failure) is kept.
    const size_t rest = needed - offset;
    // After success the rest is shorter than one frame and cannot overlap its target. After a
    // failure it can be longer, which is why this is memmove.
    if (offset > 0 && rest > 0)
        std::memmove(m_carry.data(), m_carry.data() + offset, rest);
    m_iCarried = static_cast<int32_t>(rest);
    return result;
}

int FaacEncoder::Flush(EncodedAudioFrameList& list)
{
    if (!m_codec)
        return -1;
    if (m_bFlushed)
        return 0;
    // Set before the work starts, so a Flush that fails is not repeated: a second call returns 0
    // and adds nothing.
    m_bFlushed = true;
    // Whole frames are only left over after an encoder error; the last partial one is padded.
    const size_t frameBytes = static_cast<size_t>(m_uInputSamples) * 2;
    const size_t carried = static_cast<size_t>(m_iCarried);
    m_iCarried = 0;
    for (size_t offset = 0; offset < carried; offset += frameBytes) {
        const size_t rest = carried - offset;
        // Zero bytes are silence in signed PCM. With 4096-byte frames, 2808 carried bytes get 1288
        // zeros. The buffer may end before the padded frame does, hence the resize.
        if (rest < frameBytes) {
            if (m_carry.size() < offset + frameBytes)
                m_carry.resize(offset + frameBytes);
            std::memset(m_carry.data() + offset + rest, 0, frameBytes - rest);
        }
        if (!EncodeOneFrame(m_carry.data() + offset, list))
            return -1;
    }
    // A null frame switches the codec to draining: it hands out the packets it still holds and
    // takes no further input. This is needed even when nothing was carried.
    const int rc = avcodec_send_frame(m_codec.get(), nullptr);
    if (rc < 0) {
        TS_LOG_ERROR("aac: flush failed: %s", AacErrorText(rc).c_str());
        return -1;
    }
    return DrainPackets(list) ? 0 : -1;
}

// pPcm must hold one whole frame, m_uInputSamples 16-bit values.
bool FaacEncoder::EncodeOneFrame(const uint8_t* pPcm, EncodedAudioFrameList& list)
{
    // The codec may still hold a reference to the buffer of the previous send; this gives the
    // frame a fresh one in that case, so the samples below do not overwrite data in use.
    const int rc = av_frame_make_writable(m_frame.get());
    if (rc < 0) {
        TS_LOG_ERROR("aac: frame not writable: %s", AacErrorText(rc).c_str());
        return false;
    }
    const int samples = m_frame->nb_samples;
    const int16_t* in = reinterpret_cast<const int16_t*>(pPcm);
    // Splits the interleaved input into one float plane per channel: in stereo, channel 1 reads
    // values 1, 3, 5 and so on. Scaling maps -32768 to -1.0 and 16384 to 0.5.
    for (int c = 0; c < m_iChannels; ++c) {
        float* out = reinterpret_cast<float*>(m_frame->extended_data[c]);
        const int16_t* src = in + c;
        for (int i = 0; i < samples; ++i, src += m_iChannels)
            out[i] = *src * (1.0f / 32768.0f);
    }
    // Timestamps count samples per channel, matching the 1/sample-rate time base: 0, 1024, 2048
    // with 1024-sample frames.
    m_frame->pts = m_llNextPts;
    m_llNextPts += samples;
    const int sent = avcodec_send_frame(m_codec.get(), m_frame.get());
    if (sent < 0) {
        TS_LOG_ERROR("aac: encode failed: %s", AacErrorText(sent).c_str());
        return false;
    }
    return DrainPackets(list);
}

// One sent frame may yield no packet or several, so this reads until the codec wants more input
// (EAGAIN) or is fully drained (EOF); both count as success. Emptying it after each send keeps the
// next send from being refused.
bool FaacEncoder::DrainPackets(EncodedAudioFrameList& list)
{
    for (;;) {
        const int rc = avcodec_receive_packet(m_codec.get(), m_packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return true;
        if (rc < 0) {
            TS_LOG_ERROR("aac: encode failed: %s", AacErrorText(rc).c_str());
            return false;
        }
        const int frameLength = m_packet->size + kAdtsHeaderBytes;
        if (frameLength > 0x1FFF) {
            // 13 bits of frame length; cannot happen within the AAC bit limit.
            TS_LOG_ERROR("aac: frame of %d bytes does not fit ADTS", frameLength);
            av_packet_unref(m_packet.get());
            return false;
        }
        auto frame = std::make_shared<EncodedAudioFrame>();
        frame->pData.reset(new uint8_t[frameLength]);
        uint8_t* h = frame->pData.get();
        const int profile = 1;  // object type 2 (LC) minus one
        h[0] = 0xFF;
        h[1] = 0xF1;  // sync, MPEG-4, layer 0, no CRC
        // The channel count spans two bytes, its top bit here and its low two in h[3]. For 48000
        // Hz stereo this byte is 0x4C.
        h[2] = static_cast<uint8_t>((profile << 6) | (m_iRateIndex << 2) | ((m_iChannels >> 2) & 0x1));
        // The 13-bit length includes the header and is split 2, 8 and 3 bits over h[3] to h[5].
        // For 500 bytes those parts are 0, 62 and 4, making h[5] 0x9F.
        h[3] = static_cast<uint8_t>(((m_iChannels & 0x3) << 6) | ((frameLength >> 11) & 0x3));
        h[4] = static_cast<uint8_t>((frameLength >> 3) & 0xFF);
        h[5] = static_cast<uint8_t>(((frameLength & 0x7) << 5) | 0x1F);  // buffer fullness 0x7FF: VBR
        h[6] = 0xFC;                                                     // one raw data block
        std::memcpy(h + kAdtsHeaderBytes, m_packet->data, m_packet->size);
        frame->iSize = frameLength;
        frame->iChannels = m_iChannels;
        frame->iSampleRate = m_iSampleRate;
        frame->iBitsPerSample = 16;
        // In samples (the codec's time base); the first frame starts a whole frame early:
        // the encoder's priming, which a decoder plays out before the first input sample.
        if (m_packet->pts != AV_NOPTS_VALUE)
            frame->llFirstSample = m_packet->pts;
        // The payload has been copied by now, so the one packet object can be reused for the next
        // receive.
        av_packet_unref(m_packet.get());
        list.Append(std::move(frame));
    }
}

// Discards carried bytes and whatever the codec still holds; call Flush first to keep the end of
// the sound. The carry buffer stays allocated for a later Init.
void FaacEncoder::Close()
{
    m_packet.reset();
    m_frame.reset();
    m_codec.reset();
    m_iCarried = 0;
    m_bFlushed = false;
}
