/*
 * Shows pictures in a Qt widget by passing its native window id to a shared SDL video thread and
 * posting frames there. Attach must succeed before anything is drawn; until then, and after Stop,
 * drawing calls do nothing. An event filter on the widget forwards its resizes, and each new size
 * goes both to the video thread and to the record of preview areas that limits decoded picture
 * sizes. The factory at the end lets another sink take the place of this one.
 */
#include "TsSdlPreviewSink.h"

#include "TsLog.h"
#include "TsPictureSizeTarget.h"

#include <QEvent>
#include <QResizeEvent>

#include <atomic>
#include <cmath>
#include <cstring>

class TsPreviewAreaFilter : public QObject {
public:
    explicit TsPreviewAreaFilter(TsSdlPreviewSink* sink) : m_sink(sink) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize) {
            const QSize size = static_cast<QResizeEvent*>(event)->size();
            m_sink->SetAreaSize(size.width(), size.height());
        }
        // The event is only observed; passing it on lets the widget handle its own resize.
        return QObject::eventFilter(watched, event);
    }

private:
    TsSdlPreviewSink* m_sink;
};

TsSdlPreviewSink::TsSdlPreviewSink() = default;

TsSdlPreviewSink::~TsSdlPreviewSink()
{
    Stop();
}

void TsSdlPreviewSink::SetAreaSize(int iWidth, int iHeight)
{
    if (!m_window || !m_pHost)
        return;
    // SDL measures the native window in device pixels.
    const qreal ratio = m_pHost->devicePixelRatioF();
    // Qt gives logical sizes: 640 x 360 at a ratio of 1.5 becomes 960 x 540.
    const int width = static_cast<int>(std::lround(iWidth * ratio));
    const int height = static_cast<int>(std::lround(iHeight * ratio));
    m_pVideo->SetAreaSize(m_window, width, height);
    TsSetPreviewArea(this, width, height);
}

bool TsSdlPreviewSink::Attach(QWidget* pHost)
{
    // A sink serves one widget at a time; a second Attach is refused until Stop has cleared
    // m_window.
    if (!pHost || m_window)
        return false;
    // winId() makes the widget native; it must be read on the GUI thread.
    const uintptr_t nativeId = static_cast<uintptr_t>(pHost->winId());
    const qreal ratio = pHost->devicePixelRatioF();
    const int width = static_cast<int>(std::lround(pHost->width() * ratio));
    const int height = static_cast<int>(std::lround(pHost->height() * ratio));
    // Held in locals until the window exists, so a failed attach leaves the members untouched and
    // the sink can try again.
    auto video = TsSdlVideoThread::Acquire();
    auto window = video->Attach(nativeId, width, height);
    if (!window)
        return false;
    // Decoders make no picture larger than the largest preview or the live output needs.
    TsSetPreviewArea(this, width, height);
    m_pVideo = std::move(video);
    m_window = std::move(window);
    m_pHost = pHost;
    m_pFilter = new TsPreviewAreaFilter(this);
    pHost->installEventFilter(m_pFilter);
    return true;
}

void TsSdlPreviewSink::Draw(const FrameHolder& picture)
{
    if (!m_window || !picture.pData || picture.iLength <= 0)
        return;
    // The caller's frame is its own again on return: the video thread gets a copy.
    auto copy = std::make_shared<FrameHolder>();
    // Only the type, the dimensions and the pixels are carried over; the timestamp is not.
    copy->iType = picture.iType;
    copy->iWidth = picture.iWidth;
    copy->iHeight = picture.iHeight;
    copy->iBytesPerPixel = picture.iBytesPerPixel;
    auto* data = new uint8_t[picture.iLength];
    std::memcpy(data, picture.pData, picture.iLength);
    copy->ResetData(data, picture.iLength);
    m_pVideo->PostPicture(m_window, std::move(copy));
}

// Posts the same frame without a copy, so its pixels must not be changed while the video thread
// may still hold it.
void TsSdlPreviewSink::DrawShared(const std::shared_ptr<const FrameHolder>& picture)
{
    if (m_window)
        m_pVideo->PostPicture(m_window, picture);
}

void TsSdlPreviewSink::ReleaseRendering()
{
    // m_window is kept, so later pictures are still posted; only Stop detaches it.
    if (m_window)
        m_pVideo->ReleaseRendering(m_window);
}

void TsSdlPreviewSink::Stop()
{
    TsForgetPreviewArea(this);
    // The filter goes first so that no resize reaches a window being detached. Each step checks or
    // clears its member, so the destructor may call Stop again after an explicit one.
    if (m_pFilter) {
        if (m_pHost)
            m_pHost->removeEventFilter(m_pFilter);
        delete m_pFilter;
        m_pFilter = nullptr;
    }
    if (m_window)
        m_pVideo->Detach(m_window);
    m_window.reset();
    // The last preview to go ends the video thread, which shuts SDL video down there.
    m_pVideo.reset();
}

namespace {
std::atomic<TsPreviewSinkFactory> g_previewSinkFactory{nullptr};
}

void TsSetPreviewSinkFactory(TsPreviewSinkFactory factory)
{
    g_previewSinkFactory.store(factory);
}

std::unique_ptr<ITsPreviewSink> TsCreatePreviewSink()
{
    // Loaded once, so the pointer tested is the one called even if another thread replaces it
    // meanwhile. Null selects the SDL sink.
    if (TsPreviewSinkFactory factory = g_previewSinkFactory.load())
        return factory();
    return std::make_unique<TsSdlPreviewSink>();
}
