#pragma once
// The grabber half of the screen and window sources: a QObject on a capture thread of its
// source's. slotsStart (the thread's started()) makes the display connection, the shared
// segment and the capture timer; the timer's ticks copy a picture, stamp it against the first
// picture's tick and queue it, then queue silence (s16 stereo 48 kHz, 2048-frame blocks) up
// to at most one block past the picture's time. Everything made in slotsStart is freed on the
// capture thread as it finishes.
//
// Stop (any thread) sets the shared stop flag and ends the thread's loop; the source then
// joins the thread and deletes the grabber. The queues and flags live in TsCaptureOutput,
// which the source holds too, so pops and stop requests never need the grabber.
#include "FrameHolder.h"
#include "TSFrameQueue.h"

#include <QObject>
#include <QRect>

#include <atomic>
#include <memory>
#include <mutex>

class QTimer;
class TsScreenGrabber;

struct TsCaptureOutput {
    TSFrameQueue video;
    TSFrameQueue audio;
    std::atomic<bool> stop{false};
    std::atomic<int> channelIndex{0};
    // The area last captured (screen sources), so a change of channel index can store it again.
    std::mutex areaMutex;
    QRect area;

    bool IsStopping() const { return stop.load(std::memory_order_acquire); }
};

class TsScreenCapture : public QObject {
    Q_OBJECT
public:
    // queueLimit: pictures kept waiting at most; the oldest is dropped for a new one.
    TsScreenCapture(std::shared_ptr<TsCaptureOutput> output, int iFrameRate, int iQueueLimit);
    ~TsScreenCapture() override;

    // Any thread.
    void Stop();
    // True once the capture thread has freed what it made; read after joining that thread, it
    // also orders everything the thread did before the grabber is deleted.
    bool IsReleased() const { return m_bReleased.load(std::memory_order_acquire); }
    int64_t LastVideoTimestamp() const { return m_llLastVideoTimestamp; }

public slots:
    void slotsStart();

protected:
    virtual void CaptureTick() = 0;
    TsScreenGrabber* Grabber() const { return m_grabber.get(); }
    const std::shared_ptr<TsCaptureOutput>& Output() const { return m_output; }
    // An area larger than the screen in either direction, as far as it lies on the screen:
    // beyond the screen there is nothing to see, and its whole size may be more than a picture
    // can hold. Any other area as it is.
    QRect CapturableArea(const QRect& area) const;
    // A picture with an uninitialised pooled buffer of width x height x 4 bytes; none (logged
    // once) for a size whose bytes do not fit a frame.
    std::shared_ptr<FrameHolder> NewPicture(int iWidth, int iHeight);
    // Stamps and queues the picture, then the silence that runs up to it.
    void Deliver(std::shared_ptr<FrameHolder> picture);

private:
    void ReleaseOnCaptureThread();
    void OnTimer();
    void ScheduleNextTick();

    const std::shared_ptr<TsCaptureOutput> m_output;
    const int m_iFrameRate;
    const int m_iQueueLimit;
    const std::shared_ptr<TsFrameBufferPool> m_pool = std::make_shared<TsFrameBufferPool>(4);
    std::unique_ptr<TsScreenGrabber> m_grabber;
    QTimer* m_pTimer = nullptr;
    std::atomic<bool> m_bReleased{false};
    // Capture-thread state.
    int64_t m_llFirstTickMs = 0;
    int64_t m_llTicks = 0;
    int64_t m_llBaseTick = 0;  // 0: no picture yet
    int64_t m_llLastVideoTimestamp = 0;
    int64_t m_llSilenceFrames = 0;
    int64_t m_llLastSilenceTimestamp = 0;
    bool m_bOversizeReported = false;
};
