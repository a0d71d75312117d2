#pragma once
// The records that cross the hardware encoders' boundary: the parameter block that configures
// the encoding pipeline, and the frame record (raw picture in, encoded frame out).
#include <cstdint>

struct struHWEncParam {
    uint32_t nTargetUsage = 1;   // 1 best quality ... 7 best speed
    uint32_t CodecId = 0;        // FourCC, "AVC "
    uint32_t ColorFormat = 0;    // FourCC of the delivered pictures; not read by the pipeline
    uint32_t nPicStruct = 1;     // 1 progressive
    uint32_t nWidth = 0;         // source size
    uint32_t nHeight = 0;
    uint32_t dFrameRate = 0;     // whole frames per second
    uint32_t nBitRate = 0;       // kbit/s
    uint32_t MVC_flags = 0;      // bit 0 encode MVC, bit 1 MVC view output
    uint32_t nProfile = 0;       // 66, 77 or 100; not read by the pipeline
    uint32_t nDstWidth = 0;      // encoded size
    uint32_t nDstHeight = 0;
    uint32_t nGopSeconds = 2;    // not used: the GOP size stays the encoder's choice
    uint32_t memType = 0;        // 0 system memory, 1 and 2 video memory
    uint8_t bUseHWLib = 1;       // hardware implementation
    uint32_t nQuality = 0;       // JPEG quality
    uint32_t nAsyncDepth = 4;    // of the VPP component
    uint32_t nRateControlMethod = 1;
    uint32_t nLADepth = 0;       // look-ahead depth
    uint32_t nMaxSliceSize = 0;  // bytes
    uint32_t nQPI = 40;          // quantisers for constant-QP rate control
    uint32_t nQPP = 40;
    uint32_t nQPB = 40;
    uint32_t nNumSlice = 1;
    uint8_t bRetry = 0;          // set on the filter's second attempt; not read by the pipeline
};

// Owned by whoever holds the pointer; the record frees its data.
struct struHWFrame {
    struHWFrame() = default;
    ~struHWFrame() { delete[] pData; }
    struHWFrame(const struHWFrame&) = delete;
    struHWFrame& operator=(const struHWFrame&) = delete;

    uint8_t* pData = nullptr;  // new[]
    uint32_t nSize = 0;
    uint64_t nTime = 0;        // ms on the caller's clock
    uint64_t nFrameType = 0;   // encoded output: the bitstream's frame type (193 IDR); 0 on input
};
