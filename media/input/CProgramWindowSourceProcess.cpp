/*
 * Captures one window, found by its id, into the queues of a shared TsCaptureOutput. slotOpen
 * checks the id against the window list, then builds the capture object and moves it to its own
 * thread, whose start sets it going. Each tick asks the grabber for the window's state and area,
 * and queues either a grabbed picture or a black one. The stop flag in the same output ends the
 * work from outside.
 */
#include "CProgramWindowSourceProcess.h"

#include "CDesktopSourceProcess.h"
#include "TsLog.h"
#include "TsScreenGrabber.h"
#include "TsX11WindowList.h"

#include <cstring>

namespace {
constexpr int kWindowQueueLimit = 51;
}  // namespace

std::vector<TsProgramWindowEntry> BuildProgramWindowList()
{
    std::vector<TsProgramWindowEntry> list;
    for (TsX11Window& window : TsListProgramWindows())
        list.push_back({std::move(window.title), window.id});
    return list;
}

CProgramWindowCapture::CProgramWindowCapture(std::shared_ptr<TsCaptureOutput> output, uint32_t uWindow,
                                             int iFrameRate)
    : TsScreenCapture(std::move(output), iFrameRate, kWindowQueueLimit), m_uWindow(uWindow)
{
}

void CProgramWindowCapture::slotsCaptuerFrame()
{
    if (Output()->IsStopping() || !Grabber())
        return;
    QRect area;
    const TsScreenGrabber::WindowState state = Grabber()->FrameArea(m_uWindow, &area);
    if (state == TsScreenGrabber::WindowState::kViewable) {
        // A viewable window with no capturable area gets a black 640 x 360 picture; m_lastSize
        // keeps the size of the last real one.
        area = CapturableArea(area);
        if (area.width() <= 0 || area.height() <= 0) {
            auto picture = NewPicture(kEmptyWidth, kEmptyHeight);
            std::memset(picture->pData, 0, static_cast<size_t>(picture->iLength));
            Deliver(std::move(picture));
            return;
        }
        auto picture = NewPicture(area.width(), area.height());
        // Without a picture buffer this tick is dropped and the next one tries again.
        if (!picture)
            return;
        m_lastSize = area.size();
        Grabber()->Grab(area, picture->pData);
        Deliver(std::move(picture));
        return;
    }
    // No answer because the display itself went away: the capture stops at the next tick.
    if (state == TsScreenGrabber::WindowState::kGone && Grabber()->IsConnectionBroken())
        return;
    // Ticks go on after the window has gone, so the flag keeps the warning to one line in the log.
    if (state == TsScreenGrabber::WindowState::kGone && !m_bGoneReported) {
        m_bGoneReported = true;
        TS_LOG_WARNING("window capture: window 0x%x is gone; black pictures from now on", m_uWindow);
    }
    // Reached for a window that is not viewable as well as for one that is gone; before the first
    // grab the size is still 640 x 360.
    auto picture = NewPicture(m_lastSize.width(), m_lastSize.height());
    std::memset(picture->pData, 0, static_cast<size_t>(picture->iLength));
    Deliver(std::move(picture));
}

CProgramWindowSourceProcess::CProgramWindowSourceProcess(const struSourceParam& param) : m_uWindow(param.uHwnd)
{
    m_captureThread->setObjectName("WindowCapture");
}

CProgramWindowSourceProcess::~CProgramWindowSourceProcess()
{
    Close();
}

void CProgramWindowSourceProcess::slotOpen()
{
    bool found = false;
    for (const TsProgramWindowEntry& entry : BuildProgramWindowList()) {
        if (entry.hwnd == m_uWindow) {
            found = true;
            break;
        }
    }
    if (!found) {
        TS_LOG_WARNING("window capture: window 0x%x is not among the program windows; no pictures", m_uWindow);
        return;
    }
    // The object is moved and connected before the thread starts, so the started signal is not
    // missed and slotsStart runs on the capture thread.
    m_capture.reset(new CProgramWindowCapture(m_output, m_uWindow, kFrameRate));
    m_capture->moveToThread(m_captureThread.get());
    connect(m_captureThread.get(), &QThread::started, m_capture.get(), &TsScreenCapture::slotsStart);
    m_captureThread->start(QThread::InheritPriority);
}

int32_t CProgramWindowSourceProcess::Close()
{
    // The flag goes up first: a tick that begins while the thread is being ended returns at its
    // first test.
    m_output->stop.store(true);
    TsStopCaptureThread(m_captureThread, std::move(m_capture), "window");
    return 0;
}
