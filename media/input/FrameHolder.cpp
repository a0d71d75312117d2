#include "FrameHolder.h"

std::shared_ptr<FrameHolder> CreateFrameHolder()
{
    return std::make_shared<FrameHolder>();
}

std::shared_ptr<FrameHolder> CloneFrameHolderInfo(const std::shared_ptr<FrameHolder>& src)
{
    auto frame = std::make_shared<FrameHolder>();
    if (!src)
        return frame;
    frame->iType = src->iType;
    frame->llTimestamp = src->llTimestamp;
    frame->llPosition = src->llPosition;
    frame->llDuration = src->llDuration;
    frame->iWidth = src->iWidth;
    frame->iHeight = src->iHeight;
    frame->iBytesPerPixel = src->iBytesPerPixel;
    frame->bKeyFrame = src->bKeyFrame;
    frame->iChannels = src->iChannels;
    frame->iSampleRate = src->iSampleRate;
    frame->iBitsPerSample = src->iBitsPerSample;
    frame->iSourceIndex = src->iSourceIndex;
    return frame;
}
