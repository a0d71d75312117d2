#pragma once
// Video encoder interface. Input: planar YUV 4:2:0 pictures; output: one H.264 Annex B access
// unit per call (all NAL units of the picture). Used by one thread at a time.
#include <cstdint>
#include <memory>
#include <string>

struct VideoPicture {
    uint8_t* pPlanes[4] = {nullptr, nullptr, nullptr, nullptr};
    int32_t iStrides[4] = {0, 0, 0, 0};  // bytes per row
    int32_t iPlanes = 3;
    int64_t llPts = 0;                   // ms
};

struct EncodedVideoPacket {
    bool bKeyFrame = false;
    std::unique_ptr<uint8_t[]> pData;  // owned; filling the packet frees what it held
    int32_t iSize = 0;
    int64_t llPts = 0;                 // ms
};

class IVideoEncoder {
public:
    virtual ~IVideoEncoder() = default;
    // Key-frame interval in ms. False when the encoder refuses the parameters.
    virtual bool Init(int32_t iWidth, int32_t iHeight, int32_t iFrameRate, int32_t iBitRate,
                      int32_t iKeyFrameInterval, std::string strProfile, bool bLowLatency) = 0;
    // 0 when a packet was produced, -1 otherwise (closed, error, or still filling its
    // look-ahead); on -1 the packet is left as it was.
    virtual int Encode(const VideoPicture& picture, EncodedVideoPacket& packet) = 0;
    virtual void Close() = 0;
};
