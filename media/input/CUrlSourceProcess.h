#pragma once
// Network-stream input (source type 3: RTMP, RTSP, HTTP). Runs on the source filter's thread
// like the file source, one packet per read step. A failed open is retried about once a
// second; the end of the stream or a dead connection releases the input and reopens it, until
// the source is stopped. Frames are stamped with their media position (ms since the first
// frame of their kind). Pictures are decoded on the picture thread of TsDecodingSource; a picture
// counts as delivered once its packet is read.
//
// RequestStop (any thread) makes a hung open or read give up within a fraction of a second,
// through FFmpeg's interrupt callback. Close runs after the source's thread has ended.
//
// A source that has delivered nothing (no picture, no sound) for kStallMs since it started or
// since its last frame says so once with signalStreamStalled(true), and signalStreamStalled(false)
// with its next frame. The watch runs on the source's thread wherever that thread waits: in the
// pause between attempts, in each read step and in FFmpeg's interrupt callback, which FFmpeg
// calls throughout a blocking open or read.
//
// Every instance adds the bytes it reads to one process-wide total, reported once a second as
// the download rate on the event bus by a timer living on the thread that built the first
// instance (the thread that opens channels, which runs an event loop).
#include "TsMediaDecoder.h"

#include <atomic>
#include <cstdint>
#include <string>

class CUrlSourceProcess : public TsDecodingSource {
    Q_OBJECT
public:
    explicit CUrlSourceProcess(const QString& strUrl);
    ~CUrlSourceProcess() override;

    int32_t Close() override;
    // Only with an open input of known duration.
    void Seek(int32_t iPercent) override;

    bool IsOpened() const { return m_bOpened.load(); }

    // Demuxer options for a URL: per protocol, since FFmpeg names them differently.
    // strSiteUrl is the maker's web-site address (RTMP page URL, HTTP Referer).
    static AVDictionary* BuildOptions(const QString& strUrl, const std::string& strSiteUrl);
    // The maker's web-site address: "http://" + config.ini [SERVER] web_host + "/".
    static std::string SiteUrl();

    static constexpr int64_t kStallMs = 5000;

signals:
    void signalOpen();
    // Raised on the source's thread when the stream stalls and when it delivers again.
    void signalStreamStalled(bool bStalled);

public slots:
    void slotsReadFrame() override;
    void slotOpen() override;
    void slotsSeekFile(qlonglong llTime) override;

private:
    void ReleaseInput();
    void Reconnect();
    void Deliver(std::shared_ptr<FrameHolder> frame, int64_t llTimeMs, uint64_t uPass) override;
    // Sleeps in short steps until llEndMs; false when stopped meanwhile.
    bool SleepUnlessStopped(int64_t llEndMs);
    static int InterruptCallback(void* opaque);
    // Tells a stall once it has lasted kStallMs.
    void WatchDelivery();
    void Delivered();

    const QString m_strUrl;
    bool m_bRtmp = false;
    bool m_bHttp = false;

    std::atomic<bool> m_bOpened{false};
    std::atomic<bool> m_bReleased{false};

    // The source's thread only.
    int m_iReadFailures = 0;
    int64_t m_llLastDeliveryMs;  // or when the source was made
    bool m_bToldStalled = false;
};
