#pragma once
// The picture half of an input's decoding: takes the video decoder TsMediaDecoder opened, is
// fed the video stream's packets and hands out each decoded picture as bottom-up BGRA no larger
// than the channel's consumers need (TsPictureSizeTarget), with its presentation time in ms on
// the stream's clock. The conversion context is reused and rebuilt when the decoded size or
// format changes.
//
// One thread at a time: TsDecodingSource's picture thread decodes, and the source's own thread
// installs and releases under the lock the two share.
#include "FrameHolder.h"
#include "TsFFmpegPtr.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class TsPictureDecoder {
public:
    using Sink = std::function<void(std::shared_ptr<FrameHolder> frame, int64_t llTimeMs)>;

    TsPictureDecoder();
    ~TsPictureDecoder();
    TsPictureDecoder(const TsPictureDecoder&) = delete;
    TsPictureDecoder& operator=(const TsPictureDecoder&) = delete;

    // Takes an opened video decoder; timeBase is its stream's, frameRate a guess for pictures
    // that carry no duration (0/1 when unknown).
    void Install(TsCodecContextPtr codec, AVRational timeBase, AVRational frameRate);
    // Frees the decoder and the conversion state.
    void Release();
    bool IsOpen() const { return m_codec != nullptr; }

    // Decodes one packet and hands out every picture ready.
    void Decode(const AVPacket* packet, const Sink& sink);
    // The input (or a pass through it) has ended: the first call tells the decoder; each call
    // hands out at most one held picture. False once none is left, with the decoder flushed for
    // more input.
    bool DrainStep(const Sink& sink);
    // Drops what the decoder holds (a seek); the next packet starts afresh.
    void Flush();

    // Which pictures the decoder leaves out (AVDISCARD_DEFAULT decodes all); kept across
    // installs until changed.
    void SetSkip(AVDiscard skip);
    AVDiscard Skip() const { return m_skip; }

    // Called for every picture the decoder hands out, before it is converted. Null (the
    // default) calls nothing; tests make decoding slow with it.
    using PictureHook = void (*)();
    static void SetPictureHook(PictureHook hook);
    const std::shared_ptr<TsFrameBufferPool>& Pool() const { return m_pool; }

private:
    int ReceiveOne(const Sink& sink);
    std::shared_ptr<FrameHolder> ConvertPicture(const AVFrame* frame);
    bool ShrinkPlanar(const AVFrame* frame, int width, int height, uint8_t* dst, int stride);

    TsCodecContextPtr m_codec;
    AVRational m_timeBase{1, 1000};
    AVRational m_frameRate{0, 1};
    TsAVFramePtr m_decoded;
    AVDiscard m_skip = AVDISCARD_DEFAULT;
    bool m_bDraining = false;
    // Where the next picture starts (microseconds), for pictures without timestamp.
    int64_t m_llNextUs = AV_NOPTS_VALUE;

    std::shared_ptr<TsFrameBufferPool> m_pool;
    TsSwsContextPtr m_sws;
    // Top-down conversion target for widths the converter cannot write backwards safely.
    static constexpr size_t kScratchPadding = 256;
    std::vector<uint8_t> m_pictureScratch;
    // Shrunk 4:2:0 planes on the way to BGRA (see ShrinkPlanar).
    std::vector<uint8_t> m_planeScratch;
};
