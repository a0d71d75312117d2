/*
 * Gives each FFmpeg object a unique_ptr alias whose deleter calls the free function FFmpeg pairs
 * with its allocator, so ownership moves with std::move and ends with the scope. A unique_ptr does
 * not call its deleter for null, so an owner left empty by a failed allocation costs nothing.
 */
#pragma once
// Owners of FFmpeg objects, so every early return frees what was made.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>

struct TsSwrContextDeleter {
    // swr_free wants the address of a pointer so it can null it; here that is the deleter's own
    // parameter, not the owner's copy.
    void operator()(SwrContext* ctx) const { swr_free(&ctx); }
};
struct TsSwsContextDeleter {
    void operator()(SwsContext* ctx) const { sws_freeContext(ctx); }
};
struct TsCodecContextDeleter {
    void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct TsFrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct TsPacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct TsInputContextDeleter {
    // Closes the demuxer and frees the context. A custom I/O context is left alone, so its
    // TsAvioContextPtr must be destroyed after this one.
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
// A context from avio_alloc_context, with its buffer (which FFmpeg may have replaced).
struct TsAvioContextDeleter {
    void operator()(AVIOContext* ctx) const
    {
        // avio_context_free does not free the buffer, so that goes first, while ctx can still be
        // read.
        if (ctx)
            av_freep(&ctx->buffer);
        avio_context_free(&ctx);
    }
};
struct TsDictionaryDeleter {
    void operator()(AVDictionary* dict) const { av_dict_free(&dict); }
};

using TsSwrContextPtr = std::unique_ptr<SwrContext, TsSwrContextDeleter>;
using TsSwsContextPtr = std::unique_ptr<SwsContext, TsSwsContextDeleter>;
using TsCodecContextPtr = std::unique_ptr<AVCodecContext, TsCodecContextDeleter>;
using TsAVFramePtr = std::unique_ptr<AVFrame, TsFrameDeleter>;
using TsPacketPtr = std::unique_ptr<AVPacket, TsPacketDeleter>;
using TsInputContextPtr = std::unique_ptr<AVFormatContext, TsInputContextDeleter>;
using TsAvioContextPtr = std::unique_ptr<AVIOContext, TsAvioContextDeleter>;
