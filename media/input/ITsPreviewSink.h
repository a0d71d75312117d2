#pragma once
// Where a channel player shows its pictures: the SDL window made from the strip's preview
// widget in production, a recording sink in tests.
//   Attach, Start, Stop: GUI thread (Stop only after the player's refresh thread has ended).
//   Draw, ReleaseRendering: the player's refresh thread. The frame is the caller's again when
//   Draw returns; where the drawing happens is the sink's business (the SDL sink hands it to
//   the SDL video thread).
#include "FrameHolder.h"

#include <memory>

class QWidget;

class ITsPreviewSink {
public:
    virtual ~ITsPreviewSink() = default;
    // Binds the sink to the host widget's native window; false when that cannot be done.
    virtual bool Attach(QWidget* pHost) = 0;
    virtual void Start() {}
    // Draws a bottom-up BGRA picture (as channel queues hold them) fitted into the preview area.
    virtual void Draw(const FrameHolder& picture) = 0;
    // As Draw, for a picture whose pixels nobody changes any more (the player's): a sink may
    // keep a reference to it instead of a copy.
    virtual void DrawShared(const std::shared_ptr<const FrameHolder>& picture) { Draw(*picture); }
    // Blanks the preview and frees what Draw made; the last call on the refresh thread.
    virtual void ReleaseRendering() = 0;
    virtual void Stop() = 0;
};

using TsPreviewSinkFactory = std::unique_ptr<ITsPreviewSink> (*)();
// Null restores the SDL sink.
void TsSetPreviewSinkFactory(TsPreviewSinkFactory factory);
std::unique_ptr<ITsPreviewSink> TsCreatePreviewSink();
