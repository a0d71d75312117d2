#pragma once
// Encoder settings of the live chain, filled by the output manager from the live settings and
// copied by the encoder filters, the holder and the MP4 filter.
#include <cstdint>
#include <string>

struct TsVideoEncoderParams {
    int32_t iWidth = 0;               // pixels; 0 until the first start
    int32_t iHeight = 0;
    int32_t iBitRate = 0;             // bits per second
    int32_t iFrameRate = 0;           // frames per second
    int32_t iKeyFrameInterval = 0;    // milliseconds
    bool bLowLatency = false;
    std::string strProfile = "high";  // x264 profile name
    bool bKeepAspect = true;          // letterbox instead of stretching
    bool bConstantBitRate = false;    // pad to the bit rate with filler data (live "CBR")
};

struct TsAudioEncoderParams {
    int32_t iSampleRate = 0;  // Hz
    int32_t iChannels = 2;
    int32_t iBitRate = 0;     // bits per second per channel (the FAAC convention)
};
