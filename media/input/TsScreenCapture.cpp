#include "TsScreenCapture.h"

#include "TsLog.h"
#include "TsScreenGrabber.h"
#include "TsTime.h"

#include <QThread>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {
constexpr int kSilenceBlockFrames = 2048;
constexpr int kSampleRate = 48000;
}  // namespace

TsScreenCapture::TsScreenCapture(std::shared_ptr<TsCaptureOutput> output, int iFrameRate, int iQueueLimit)
    : m_output(std::move(output)), m_iFrameRate(iFrameRate > 0 ? iFrameRate : 15), m_iQueueLimit(iQueueLimit)
{
}

TsScreenCapture::~TsScreenCapture()
{
    // Normally the capture thread has freed everything as it ended; the flag also orders that
    // for whoever deletes the grabber after joining it.
    if (!m_bReleased.load(std::memory_order_acquire))
        ReleaseOnCaptureThread();
}

void TsScreenCapture::Stop()
{
    m_output->stop.store(true, std::memory_order_release);
    if (QThread* capture = thread())
        capture->quit();
}

void TsScreenCapture::slotsStart()
{
    // Freed on this thread as it ends, whoever joins it.
    connect(QThread::currentThread(), &QThread::finished, this, &TsScreenCapture::ReleaseOnCaptureThread,
            Qt::DirectConnection);
    if (m_output->IsStopping())
        return;
    m_grabber = TsScreenGrabber::Create();
    if (!m_grabber)
        return;
    // Ticks at whole-rate deadlines (66.7 ms apart at 15/s, not 66 ms): exactly the rate asked,
    // with one wake-up per picture.
    m_pTimer = new QTimer(this);
    m_pTimer->setTimerType(Qt::PreciseTimer);
    m_pTimer->setSingleShot(true);
    connect(m_pTimer, &QTimer::timeout, this, &TsScreenCapture::OnTimer);
    m_llFirstTickMs = GetTimeMs();
    m_llTicks = 0;
    ScheduleNextTick();
}

void TsScreenCapture::ScheduleNextTick()
{
    const int64_t now = GetTimeMs();
    int64_t next = m_llFirstTickMs + (m_llTicks + 1) * 1000 / m_iFrameRate;
    if (next < now - 1000 / m_iFrameRate) {
        // Fell behind by more than a picture (a stalled thread): the missed ticks are skipped,
        // not caught up in a burst.
        m_llTicks = (now - m_llFirstTickMs) * m_iFrameRate / 1000;
        next = m_llFirstTickMs + (m_llTicks + 1) * 1000 / m_iFrameRate;
    }
    m_pTimer->start(static_cast<int>(std::max<int64_t>(0, next - now)));
}

void TsScreenCapture::OnTimer()
{
    ++m_llTicks;
    if (m_grabber->IsConnectionBroken()) {
        // The display went away: the source has failed, rather than going on with black
        // pictures (or taking the window for closed).
        TS_LOG_ERROR("screen capture: the X connection is broken (the display is gone); capture stops");
        return;
    }
    CaptureTick();
    if (m_pTimer && !m_output->IsStopping())
        ScheduleNextTick();
}

void TsScreenCapture::ReleaseOnCaptureThread()
{
    delete m_pTimer;
    m_pTimer = nullptr;
    m_grabber.reset();
    m_bReleased.store(true, std::memory_order_release);
}

QRect TsScreenCapture::CapturableArea(const QRect& area) const
{
    const QRect screen = m_grabber ? m_grabber->RootRect() : QRect();
    if (screen.isEmpty() || (area.width() <= screen.width() && area.height() <= screen.height()))
        return area;
    return area.intersected(screen);
}

std::shared_ptr<FrameHolder> TsScreenCapture::NewPicture(int iWidth, int iHeight)
{
    const int64_t bytes = static_cast<int64_t>(iWidth) * iHeight * 4;
    if (iWidth <= 0 || iHeight <= 0 || bytes > std::numeric_limits<int32_t>::max()) {
        if (!m_bOversizeReported)
            TS_LOG_ERROR("screen capture: no picture of %d x %d can be made; nothing captured at that size", iWidth,
                         iHeight);
        m_bOversizeReported = true;
        return nullptr;
    }
    auto picture = CreateFrameHolder();
    const int32_t length = static_cast<int32_t>(bytes);
    picture->iType = FrameHolder::kVideo;
    picture->iWidth = iWidth;
    picture->iHeight = iHeight;
    picture->iBytesPerPixel = 4;
    picture->AdoptPooledData(m_pool->Take(static_cast<size_t>(length)), length, m_pool);
    return picture;
}

void TsScreenCapture::Deliver(std::shared_ptr<FrameHolder> picture)
{
    const int64_t now = GetTimeMs();
    if (m_llBaseTick == 0)
        m_llBaseTick = now;
    picture->llTimestamp = now - m_llBaseTick;
    m_llLastVideoTimestamp = picture->llTimestamp;

    // Silence keeps pace with the pictures on this thread: no thread of its own that would
    // wake every few milliseconds to look. It goes in before the picture, so whoever takes a
    // picture finds the silence up to it already there.
    while (m_llLastSilenceTimestamp < m_llLastVideoTimestamp) {
        auto block = CreateFrameHolder();
        constexpr int32_t bytes = kSilenceBlockFrames * 4;
        block->ResetData(new uint8_t[bytes](), bytes);
        block->iType = FrameHolder::kAudio;
        block->iChannels = 2;
        block->iSampleRate = kSampleRate;
        block->iBitsPerSample = 16;
        m_llSilenceFrames += kSilenceBlockFrames;
        m_llLastSilenceTimestamp = m_llSilenceFrames * 1000 / kSampleRate;
        block->llTimestamp = m_llLastSilenceTimestamp;
        m_output->audio.Push(std::move(block));
    }
    if (m_output->video.Count() >= m_iQueueLimit)
        m_output->video.Pop();
    m_output->video.Push(std::move(picture));
}
