#pragma once
// Abstract input of a channel. A source reads or captures on a thread of its own (it is moved
// there and opened by slotOpen) and offers raw frames through its video and audio queues,
// which the channel's grab threads empty from other threads.
//
// Stopping: RequestStop may be called from any thread, before the owner quits and waits for
// the source's thread; it makes blocking opens and reads give up. Close runs after that thread
// has ended.
#include "FrameHolder.h"

#include <QObject>
#include <QRect>
#include <QString>

#include <cstdint>
#include <memory>

class TsPlaybackClock;

struct struDeviceParam {
    int32_t iIndex = 0;            // channel the source feeds
    QString strVideoDevice;        // video capture device name
    QString strVideoFormat;        // sample-grabber output format ("RGB32" on the channel path)
    QString strAudioDevice;        // audio capture device name
    QString strAudioRate;          // audio rate text ("自动": the device's own rate)
    int32_t iWidth = 0;
    int32_t iHeight = 0;
    int32_t iFrameRate = 0;
};

struct struCardParam {
    int32_t iIndex = 0;            // channel the card feeds
    QString strDeviceName;         // capture-card device name
    QString strDisplayMode;        // capture-card display mode text
    int32_t iFrameRate = 0;
};

struct struSourceParam {
    struDeviceParam device;
    struCardParam card;
    uint32_t uHwnd = 0;            // program window to capture
    // left, top, right, bottom; the default is the null rectangle (0, 0, -1, -1)
    QRect rect;
    int32_t iMonitorIndex = 0;
    bool bDeinterlace = false;     // blend odd lines from their neighbours
    bool bEraseTopLine = false;    // carried along; no source acts on it
};

class CSourceProcess : public QObject {
    Q_OBJECT
public:
    explicit CSourceProcess(QObject* parent = nullptr) : QObject(parent) {}
    ~CSourceProcess() override = default;

    // Stops capturing or reading and releases the capture objects; returns 0.
    virtual int32_t Close() = 0;
    virtual std::shared_ptr<FrameHolder> PopAudioFrame() = 0;
    virtual std::shared_ptr<FrameHolder> PopVideoFrame() = 0;
    // Hands a frame back; sources simply drop the reference.
    virtual void ReleaseFrame(std::shared_ptr<FrameHolder> frame) = 0;
    virtual void UpdateParams(struSourceParam param) = 0;
    // Index stamped into the frames the source produces.
    virtual void SetIndex(int32_t iIndex) = 0;
    virtual int32_t VideoFrameCount() = 0;
    virtual int32_t AudioFrameCount() = 0;
    // Moves a file or stream to that percentage of its duration; others ignore it.
    virtual void Seek(int32_t iPercent) {}
    // Any thread: makes blocking work on the source's thread give up soon. Sources without
    // blocking calls ignore it.
    virtual void RequestStop() {}
    // The timeline the channel's player shows this source's frames on; set before the
    // source's thread starts. Sources that decode pictures skip some when they fall behind it.
    virtual void SetPlaybackClock(std::shared_ptr<TsPlaybackClock>) {}

signals:
    // The source could not be opened (raised once, on the source's thread); strReason is the
    // text the teacher reads ("格式无法识别" ...).
    void signalOpenFailed(QString strReason);
    // The source fell behind its player's timeline for long and skips pictures (true), or
    // keeps up again (false); raised on the source's thread at each change.
    void signalPaceChanged(bool bBehind);

public slots:
    virtual void slotOpen() = 0;
};
