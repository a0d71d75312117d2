#pragma once
// Helpers for the picture sources: pixels of bottom-up BGRA pictures and waiting for pictures.
#include "FrameHolder.h"
#include "TSInputSourceFilter.h"

#include <QElapsedTimer>
#include <QThread>

#include <functional>
#include <memory>

namespace tstest {

// 0xRRGGBB at column x, row y counted from the top of the shown picture.
inline uint32_t PixelAt(const FrameHolder& picture, int x, int y)
{
    const uint8_t* p = picture.pData + (static_cast<size_t>(picture.iHeight - 1 - y) * picture.iWidth + x) * 4;
    return (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[0];
}

// The first picture popped within timeoutMs for which accept is true (null when none).
inline std::shared_ptr<FrameHolder> WaitPicture(TSInputSourceFilter& filter, int timeoutMs,
                                                const std::function<bool(const FrameHolder&)>& accept = nullptr)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (auto picture = filter.PopVideoFrame()) {
            if (!accept || accept(*picture))
                return picture;
            continue;
        }
        QThread::msleep(5);
    }
    return nullptr;
}

// Everything queued so far is dropped.
inline void Drain(TSInputSourceFilter& filter)
{
    while (filter.PopVideoFrame() || filter.PopAudioFrame()) {
    }
}

}  // namespace tstest
