/*
 * Runs one capture device as a frame source. Opening turns the stored device names into a grabber
 * configuration and starts a grabber, whose frames come back through OnFrame into two queues
 * bounded by bytes. The grabber pointer and the stop flag share a mutex, so a stop asked from
 * another thread takes effect whether it comes before or after the grabber is stored.
 */
#include "TsPhysicalDeviceProcess.h"

#include "TsDShowDeviceDiscovery.h"
#include "TsLog.h"
#include "TsSampleGrabber.h"

void TsPushBounded(TSFrameQueue& queue, int64_t llMaxBytes, std::shared_ptr<FrameHolder> frame)
{
    // The bound is tested before the push, so the total may pass it by the new frame. With 13
    // frames over the bound, keep is 6: seven go, and the push leaves 7. A null from Pop also ends
    // the loop, as a consumer may empty the queue meanwhile.
    if (queue.TotalBytes() > llMaxBytes) {
        const int32_t keep = queue.Count() / 2;
        while (queue.Count() > keep && queue.Pop()) {
        }
    }
    queue.Push(std::move(frame));
}

void TsDeinterlaceFrame(FrameHolder& frame)
{
    if (!frame.pData || frame.iHeight < 3 || frame.iLength <= 0)
        return;
    const int64_t rowBytes = frame.iLength / frame.iHeight;
    for (int32_t line = 1; line + 1 < frame.iHeight; line += 2) {
        uint8_t* row = frame.pData + line * rowBytes;
        const uint8_t* above = row - rowBytes;
        const uint8_t* below = row + rowBytes;
        for (int64_t i = 0; i < rowBytes; ++i)
            row[i] = static_cast<uint8_t>((above[i] + below[i]) >> 1);
    }
}

TsPhysicalDeviceProcess::TsPhysicalDeviceProcess(int32_t iIndex, struSourceParam param)
    : m_iHeight(param.device.iHeight), m_iWidth(param.device.iWidth), m_iIndex(iIndex),
      m_strVideoDevice(param.device.strVideoDevice), m_strVideoFormat(param.device.strVideoFormat),
      m_strAudioDevice(param.device.strAudioDevice), m_strAudioRate(param.device.strAudioRate),
      m_iFrameRate(param.device.iFrameRate), m_bDeinterlace(param.bDeinterlace), m_bEraseTopLine(param.bEraseTopLine)
{
}

TsPhysicalDeviceProcess::~TsPhysicalDeviceProcess()
{
    CloseGrabber();
}

int32_t TsPhysicalDeviceProcess::Start()
{
    Open(TsSampleGrabber::kOpenWaitMs);
    return 0;
}

void TsPhysicalDeviceProcess::slotOpen()
{
    Open(TsSampleGrabber::kOpenUntilStopped);
}

void TsPhysicalDeviceProcess::Open(int iOpenWaitMs)
{
    // The previous grabber is stopped first, so the old and the new one do not run side by side.
    CloseGrabber();

    struGrabberParam config;
    config.iWidth = m_iWidth;
    config.iHeight = m_iHeight;
    DShowVideoDevice video;
    TsDShowDeviceDiscovery* discovery = TsDShowDeviceDiscovery::GetInstance();
    if (discovery->FindVideoDeviceByName(m_strVideoDevice.toStdString(), video)) {
        config.strVideoDeviceName = video.name;
        config.strVideoDevicePath = video.devicePath;
        config.strVideoOutputFormat = m_strVideoFormat.toStdString();
    }
    // An unlisted device, or one that reported no size, leaves -1 in place.
    if (config.iWidth == 0)
        config.iWidth = video.currentWidth != 0 ? video.currentWidth : 640;
    if (config.iHeight == 0)
        config.iHeight = video.currentHeight != 0 ? video.currentHeight : 320;
    DShowAudioDevice audio;
    if (discovery->FindAudioDeviceByName(m_strAudioDevice.toStdString(), audio)) {
        config.strAudioDeviceName = audio.name;
        config.strAudioDisplayName = audio.displayName;
    }
    config.strAudioSampleRate = m_strAudioRate.toStdString();
    // A rate outside 1 to 30 becomes 25: both 0 and 60 do.
    const int32_t rate = m_iFrameRate >= 1 && m_iFrameRate <= 30 ? m_iFrameRate : 25;

    auto grabber = std::make_unique<TsSampleGrabber>(m_iIndex.load(), config, rate, this);
    grabber->SetOpenWaitMs(iOpenWaitMs);
    // Taken before the move below, so that start can run outside the mutex and RequestStop can get
    // in while the device is opening.
    TsSampleGrabber* started = grabber.get();
    {
        std::lock_guard<std::mutex> lock(m_grabberMutex);
        if (m_bStopAsked)
            grabber->RequestStop();
        m_pGrabber = std::move(grabber);
    }
    // A device that does not start leaves the source empty; the grabber has logged why.
    started->start();
}

int32_t TsPhysicalDeviceProcess::Close()
{
    CloseGrabber();
    return 0;
}

void TsPhysicalDeviceProcess::CloseGrabber()
{
    std::unique_ptr<TsSampleGrabber> grabber;
    {
        std::lock_guard<std::mutex> lock(m_grabberMutex);
        // Moved out under the lock but stopped after it is released, so RequestStop does not wait
        // for the stop. A second close finds null and does nothing.
        grabber = std::move(m_pGrabber);
    }
    if (grabber)
        grabber->stop();
}

void TsPhysicalDeviceProcess::RequestStop()
{
    std::lock_guard<std::mutex> lock(m_grabberMutex);
    m_bStopAsked = true;
    if (m_pGrabber)
        m_pGrabber->RequestStop();
}

int32_t TsPhysicalDeviceProcess::OnFrame(std::shared_ptr<FrameHolder> frame)
{
    if (!frame)
        return 0;
    if (frame->iType == FrameHolder::kAudio) {
        TsPushBounded(m_audioQueue, kDeviceAudioQueueBytes, std::move(frame));
        return 0;
    }
    // Done before the push, since a consumer may take the frame as soon as it is queued.
    if (m_bDeinterlace)
        TsDeinterlaceFrame(*frame);
    TsPushBounded(m_videoQueue, kDeviceVideoQueueBytes, std::move(frame));
    return 0;
}
