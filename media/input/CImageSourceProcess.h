#pragma once
// A still image repeated as a picture stream (source type 2). slotOpen (source thread) loads
// the image, fits a larger one into 1280 x 720 keeping its aspect, and starts a repeat timer
// (1000 / frame rate ms) that queues a fresh bottom-up BGRA copy on every tick (the channel
// changes pictures in place, so copies are not shared). A silence thread of its own covers the
// elapsed time with s16 stereo 48 kHz blocks of at least 22 ms. An unreadable image is logged
// and gives silence only.
#include "CSourceProcess.h"
#include "TSFrameQueue.h"

#include <QImage>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class QTimer;

class CImageSourceProcess : public CSourceProcess {
    Q_OBJECT
public:
    CImageSourceProcess(const QString& strPath, int iFrameRate);
    ~CImageSourceProcess() override;

    int32_t Close() override;
    std::shared_ptr<FrameHolder> PopAudioFrame() override { return m_audioQueue.Pop(); }
    std::shared_ptr<FrameHolder> PopVideoFrame() override { return m_videoQueue.Pop(); }
    void ReleaseFrame(std::shared_ptr<FrameHolder>) override {}
    void UpdateParams(struSourceParam) override {}
    void SetIndex(int32_t) override {}
    int32_t VideoFrameCount() override { return m_videoQueue.Count(); }
    int32_t AudioFrameCount() override { return m_audioQueue.Count(); }
    void RequestStop() override;

    // The size an image of that size is shown at: larger ones fitted into 1280 x 720 keeping
    // the aspect, no side below 1.
    static QSize FittedSize(const QSize& size);

    static constexpr int kMaxWidth = 1280;
    static constexpr int kMaxHeight = 720;

public slots:
    void slotOpen() override;
    void slotsImageEnqueue();

private:
    void RunSilence();
    bool IsStopping() const { return m_bStop.load(); }

    const QString m_strPath;
    const int m_iIntervalMs;
    TSFrameQueue m_audioQueue;
    TSFrameQueue m_videoQueue;
    QImage m_image;  // RGB32, top-down
    const std::shared_ptr<TsFrameBufferPool> m_pool = std::make_shared<TsFrameBufferPool>(4);
    QTimer* m_pTimer = nullptr;
    std::atomic<int64_t> m_llStartTick{0};  // 0: not opened yet
    std::atomic<bool> m_bStop{false};
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    std::thread m_silence;
};
