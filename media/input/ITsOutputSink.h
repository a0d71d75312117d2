#pragma once
// Where channel 0's shown pictures and released sound go: the output manager once the
// application installs it, a recording sink in tests. Called on channel 0's refresh thread.
// Frames arrive as the pipeline's raw frames (bottom-up BGRA, s16 stereo 48 kHz) and belong to
// the sink.
#include "FrameHolder.h"

#include <memory>

class ITsOutputSink {
public:
    virtual ~ITsOutputSink() = default;
    virtual bool IsRunning() = 0;
    virtual int PushFrame(std::shared_ptr<FrameHolder> frame) = 0;
};

// The installed sink must outlive every channel; null removes it (frames are then not copied).
void TsSetOutputSink(ITsOutputSink* pSink);
ITsOutputSink* TsGetOutputSink();
