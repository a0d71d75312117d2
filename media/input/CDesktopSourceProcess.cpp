/*
 * Captures a monitor or part of it for one channel, with the grabbing done on a thread of its own.
 * Opening picks the rectangle, writes it to the settings store and starts the thread; each tick
 * then reads the rectangle back from the store, so a change made there takes effect on the next
 * picture. Source and grabber share one output object holding the stop flag, channel index, last
 * area and its mutex. Closing sets the flag first, then joins the thread.
 */
#include "CDesktopSourceProcess.h"

#include "TSEducationConfigManger.h"
#include "TsLog.h"
#include "TsScreenGrabber.h"

namespace {
constexpr int kScreenQueueLimit = 50;
constexpr unsigned long kCaptureStopWaitMs = 3000;

bool ReadChannelRect(int index, QRect* rect)
{
    TSEducationConfigManger* store = TSEducationConfigManger::GetInstance();
    if (!store)
        return false;
    int x = 0, y = 0, width = 0, height = 0;
    store->getChannelRect(index, &x, &y, &width, &height);
    *rect = QRect(x, y, width, height);
    return true;
}

void StoreChannelRect(int index, const QRect& rect)
{
    if (TSEducationConfigManger* store = TSEducationConfigManger::GetInstance())
        store->setChannelRect(index, rect.x(), rect.y(), rect.width(), rect.height());
}
}  // namespace

// Taking the grabber by value leaves the caller's pointer null, so a second close, or one before
// any capture began, returns at the first check.
void TsStopCaptureThread(std::unique_ptr<QThread>& thread, std::unique_ptr<TsScreenCapture> capture, const char* pWhat)
{
    if (!capture || !thread)
        return;
    capture->Stop();
    thread->quit();
    if (thread->wait(kCaptureStopWaitMs)) {
        (void)capture->IsReleased();
        capture.reset();
        return;
    }
    // Thread and grabber are left to free themselves when the thread ends (the grabber frees
    // its display objects on that thread first).
    TS_LOG_ERROR("%s capture thread did not stop within %lu ms; left to end by itself", pWhat, kCaptureStopWaitMs);
    TsScreenCapture* leftCapture = capture.release();
    QThread* leftThread = thread.release();
    // The direct connection runs the deletion on the ending thread itself, needing no event loop
    // elsewhere.
    QObject::connect(leftThread, &QThread::finished, leftThread, [leftCapture, leftThread] {
        delete leftCapture;
        leftThread->deleteLater();
    }, Qt::DirectConnection);
}

CDesktopCapture::CDesktopCapture(std::shared_ptr<TsCaptureOutput> output, int iFrameRate)
    : TsScreenCapture(std::move(output), iFrameRate, kScreenQueueLimit)
{
}

void CDesktopCapture::slotsCaptureFrame()
{
    if (Output()->IsStopping() || !Grabber())
        return;
    QRect area;
    {
        // Index, stored rectangle and recorded area must change as one step: otherwise SetIndex
        // could switch channels in between, and the other channel's rectangle would be recorded as
        // this source's.
        std::lock_guard<std::mutex> lock(Output()->areaMutex);
        if (!ReadChannelRect(Output()->channelIndex.load(), &area))
            return;
        Output()->area = area;
    }
    area = CapturableArea(area);
    if (area.width() <= 0 || area.height() <= 0)
        return;
    auto picture = NewPicture(area.width(), area.height());
    if (!picture)
        return;
    Grabber()->Grab(area, picture->pData);
    Deliver(std::move(picture));
}

CDesktopSourceProcess::CDesktopSourceProcess(int iIndex, const struSourceParam& param)
    : m_iMonitorIndex(param.iMonitorIndex), m_requestedRect(param.rect)
{
    m_output->channelIndex.store(iIndex);
    m_captureThread->setObjectName(QString("ScreenCapture%1").arg(iIndex));
}

CDesktopSourceProcess::~CDesktopSourceProcess()
{
    Close();
}

void CDesktopSourceProcess::slotOpen()
{
    std::vector<TSMonitorInfo> monitors;
    if (TSEducationConfigManger* store = TSEducationConfigManger::GetInstance())
        store->getMonitorList(&monitors);
    const TSMonitorInfo* monitor = nullptr;
    for (const TSMonitorInfo& candidate : monitors) {
        if (candidate.iIndex == m_iMonitorIndex) {
            monitor = &candidate;
            break;
        }
    }
    if (!monitor) {
        TS_LOG_WARNING("screen capture: monitor %d not found among %zu; no pictures", m_iMonitorIndex, monitors.size());
        return;
    }
    // A requested size of 0x0 on a 1920x1080 monitor captures the full 1920x1080.
    QRect rect = m_requestedRect;
    if (rect.width() <= 0 || rect.height() <= 0)
        rect = monitor->rect;
    {
        std::lock_guard<std::mutex> lock(m_output->areaMutex);
        m_output->area = rect;
        // Stored before the thread starts, because the first tick already reads it.
        StoreChannelRect(m_output->channelIndex.load(), rect);
    }

    m_capture.reset(new CDesktopCapture(m_output, kFrameRate));
    m_capture->moveToThread(m_captureThread.get());
    connect(m_captureThread.get(), &QThread::started, m_capture.get(), &TsScreenCapture::slotsStart);
    m_captureThread->start(QThread::InheritPriority);
}

int32_t CDesktopSourceProcess::Close()
{
    m_output->stop.store(true);
    TsStopCaptureThread(m_captureThread, std::move(m_capture), "screen");
    return 0;
}

void CDesktopSourceProcess::UpdateParams(struSourceParam param)
{
    StoreChannelRect(m_output->channelIndex.load(), param.rect);
}

void CDesktopSourceProcess::SetIndex(int32_t iIndex)
{
    std::lock_guard<std::mutex> lock(m_output->areaMutex);
    // The index is exchanged even when the function returns here. A null area means nothing has
    // been opened yet, and slotOpen will store under the new index. Moving from 0 to 2 with area
    // (100, 50, 640x360) writes that rectangle under 2.
    if (m_output->channelIndex.exchange(iIndex) == iIndex || m_output->area.isNull())
        return;
    StoreChannelRect(iIndex, m_output->area);
}
