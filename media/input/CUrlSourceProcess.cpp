/*
 * Plays a network stream by reading one packet per step and reopening the input by itself when it
 * fails. slotOpen opens the input and posts the first step; slotsReadFrame reads a packet, has it
 * decoded and posts the next. Failed opens and lost connections come back to slotOpen through the
 * queued signalOpen. Along the way the source's thread keeps track of the last delivery to tell
 * stalls, and adds the packet sizes to a byte total shared by the instances. m_bStop cuts short
 * the waits, the blocking FFmpeg calls and the reconnecting.
 */
#include "CUrlSourceProcess.h"

#include "TSEducationEventManger.h"
#include "TsConfigIni.h"
#include "TsLog.h"
#include "TsTime.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <mutex>

namespace {

constexpr int kReconnectDelayMs = 1000;
constexpr const char* kUserAgent = "TesuPlayer";
constexpr const char* kTimeoutUs = "10000000";

// Process-wide state shared by every network-stream source.
struct NetworkState {
    std::mutex mutex;          // instance count, network layer and timer
    int instances = 0;
    QTimer* rateTimer = nullptr;
    QElapsedTimer sinceTick;
    std::mutex bytesMutex;     // the byte total alone; sources add to it from their threads
    int64_t bytes = 0;
};

NetworkState& State()
{
    // Built at the first call; the language guarantees that this happens once even when several
    // threads get here together.
    static NetworkState state;
    return state;
}

void AddBytes(int64_t count)
{
    // The byte total has its own mutex, so a reading thread does not wait while another source
    // sets up or shuts down the network layer.
    NetworkState& state = State();
    std::lock_guard<std::mutex> lock(state.bytesMutex);
    state.bytes += count;
}

void ReportDownloadRate()
{
    NetworkState& state = State();
    // The real time since the last tick is used, as timers can fire late: 250000 bytes in 1250 ms
    // are reported as 200000 per second.
    const int64_t elapsed = state.sinceTick.restart();
    if (elapsed <= 0)
        return;  // the bytes stay for the next tick
    int64_t bytes = 0;
    {
        // Reading and zeroing under one lock means that bytes added meanwhile count for the next
        // tick instead of being lost.
        std::lock_guard<std::mutex> lock(state.bytesMutex);
        bytes = state.bytes;
        state.bytes = 0;
    }
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitDownloadRate(static_cast<long>(bytes * 1000 / elapsed));
}

}  // namespace

CUrlSourceProcess::CUrlSourceProcess(const QString& strUrl)
    : TsDecodingSource(0), m_strUrl(strUrl), m_llLastDeliveryMs(GetTimeMs())
{
    {
        NetworkState& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        // The first instance sets up what they all share and the last one to go takes it down,
        // both under state.mutex, so a source made during the shutdown waits and then sets it up
        // anew.
        if (state.instances++ == 0) {
            avformat_network_init();
            state.rateTimer = new QTimer();
            QObject::connect(state.rateTimer, &QTimer::timeout, state.rateTimer, &ReportDownloadRate);
            state.rateTimer->start(1000);
            state.sinceTick.start();
        }
    }
    // Queued, so that a failed slotOpen returns before the next attempt begins; a direct call
    // would nest one level deeper with each retry.
    connect(this, &CUrlSourceProcess::signalOpen, this, &CUrlSourceProcess::slotOpen, Qt::QueuedConnection);
}

CUrlSourceProcess::~CUrlSourceProcess()
{
    // The input goes before the network layer may be shut down below.
    m_bStop = true;
    StopPictures();
    m_decoder.Release();
    NetworkState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.instances == 0) {
        QTimer* timer = state.rateTimer;
        state.rateTimer = nullptr;
        if (timer) {
            // A timer may only be stopped on its own thread.
            if (timer->thread() == QThread::currentThread())
                delete timer;
            else
                timer->deleteLater();
        }
        avformat_network_deinit();
    }
}

// Takes a point in time, not a length. Steps of at most 10 ms let a stop be noticed quickly and
// give WatchDelivery its turn during the pause.
bool CUrlSourceProcess::SleepUnlessStopped(int64_t llEndMs)
{
    while (!m_bStop) {
        WatchDelivery();
        const int64_t left = llEndMs - GetTimeMs();
        if (left <= 0)
            return true;
        TsSleepMs(left < 10 ? left : 10);
    }
    return false;
}

// FFmpeg calls this while it blocks; a non-zero result makes the open or read give up with an
// error.
int CUrlSourceProcess::InterruptCallback(void* opaque)
{
    auto* source = static_cast<CUrlSourceProcess*>(opaque);
    source->WatchDelivery();
    return source->m_bStop.load() ? 1 : 0;
}

void CUrlSourceProcess::WatchDelivery()
{
    // Closing the input may call back from the closing thread: the stop flag comes first.
    if (m_bStop || m_bToldStalled)
        return;
    const int64_t quietMs = GetTimeMs() - m_llLastDeliveryMs;
    if (quietMs < kStallMs)
        return;
    // Set until Delivered clears it, so a stall is told once however often the watch runs.
    m_bToldStalled = true;
    TS_LOG_WARNING("network stream %s has delivered nothing for %lld ms; still retrying",
                   m_strUrl.toUtf8().constData(), static_cast<long long>(quietMs));
    emit signalStreamStalled(true);
}

void CUrlSourceProcess::Delivered()
{
    const int64_t now = GetTimeMs();
    if (m_bToldStalled) {
        m_bToldStalled = false;
        TS_LOG_WARNING("network stream %s delivers again after %lld ms without", m_strUrl.toUtf8().constData(),
                       static_cast<long long>(now - m_llLastDeliveryMs));
        emit signalStreamStalled(false);
    }
    // Updated last, because the message above still needs the old time to tell how long the stream
    // was quiet.
    m_llLastDeliveryMs = now;
}

std::string CUrlSourceProcess::SiteUrl()
{
    const QString host = TsWebHost().trimmed();
    return "http://" + (host.isEmpty() ? std::string("127.0.0.1") : host.toStdString()) + "/";
}

// The first matching branch wins, on a trimmed, lower-case copy of the URL. The caller owns the
// returned dictionary and has to free it.
AVDictionary* CUrlSourceProcess::BuildOptions(const QString& strUrl, const std::string& strSiteUrl)
{
    AVDictionary* options = nullptr;
    const QString url = strUrl.trimmed().toLower();
    if (url.startsWith("rtsp://")) {
        av_dict_set(&options, "rtsp_transport", "tcp", 0);
        av_dict_set(&options, "timeout", kTimeoutUs, 0);  // socket I/O time-out, microseconds
        av_dict_set(&options, "user_agent", kUserAgent, 0);
    } else if (url.contains("rtmp://")) {
        // The RTMP demuxer's "timeout" means "listen"; the generic I/O time-out is rw_timeout.
        av_dict_set(&options, "rw_timeout", kTimeoutUs, 0);
        av_dict_set(&options, "rtmp_pageurl", strSiteUrl.c_str(), 0);
    } else if (url.contains("http://") || url.startsWith("https://")) {
        av_dict_set(&options, "rw_timeout", kTimeoutUs, 0);
        av_dict_set(&options, "user_agent", kUserAgent, 0);
        // FFmpeg puts this text into the request as it stands, so the line brings its own CR LF
        // ending.
        const std::string referer = "Referer: " + strSiteUrl + "\r\n";
        av_dict_set(&options, "headers", referer.c_str(), 0);
    } else {
        av_dict_set(&options, "rw_timeout", kTimeoutUs, 0);
    }
    return options;
}

void CUrlSourceProcess::slotOpen()
{
    if (m_bStop)
        return;
    m_bReleased = false;
    m_iReadFailures = 0;
    m_bRtmp = m_strUrl.contains("rtmp://", Qt::CaseInsensitive);
    m_bHttp = m_strUrl.contains("http://", Qt::CaseInsensitive);
    AVDictionary* raw = BuildOptions(m_strUrl, SiteUrl());
    std::unique_ptr<AVDictionary, TsDictionaryDeleter> options(raw);
    const std::string url = m_strUrl.toUtf8().toStdString();
    TS_LOG_WARNING("OpenUrl :: %s  ", url.c_str());
    TS_VLOG(1, "url ::%s", url.c_str());
    // Open gets the address of the raw pointer and may leave a different dictionary there, so the
    // owner lets go before the call and takes back what is left after it.
    raw = options.release();
    TsMediaDecoder::OpenStage failed = TsMediaDecoder::OpenStage::kNone;
    const int ret = m_decoder.Open(url, &raw, {&CUrlSourceProcess::InterruptCallback, this}, false, &failed);
    options.reset(raw);
    if (ret < 0) {
        // The pause counts from the failure, not from when the input has been let go (a slow
        // close must not lengthen it).
        const int64_t failedAtMs = GetTimeMs();
        const int index = m_iIndex.load();
        if (failed == TsMediaDecoder::OpenStage::kOpenInput) {
            TS_LOG_WARNING("open fmtctx error ( channal : %d )", index);
            TS_VLOG(1, "open fmtctx error , channal : ::%d", index);
        } else if (failed == TsMediaDecoder::OpenStage::kStreamInfo) {
            TS_LOG_WARNING("find stream info ( channal : %d ) ", index);
            TS_VLOG(1, "find stream info , channal : ::%d", index);
        }
        options.reset();
        ReleaseInput();
        // If the failure came at 10000 ms and the release took 300 ms, 700 ms of the pause remain.
        // A stop during the pause means no further attempt.
        if (SleepUnlessStopped(failedAtMs + kReconnectDelayMs)) {
            TS_VLOG(1, "open url source error , reconnect");
            emit signalOpen();
        }
        return;
    }
    m_llDurationMs = m_decoder.DurationMs();
    HandOverPictures();
    m_bOpened = true;
    TS_VLOG(1, "open url source sucesss");
    PostReadStep();
}

// With the flags set this way, a read step still queued from the old input returns without
// touching the decoder.
void CUrlSourceProcess::ReleaseInput()
{
    m_decoder.Release();
    m_bReleased = true;
    m_bOpened = false;
}

void CUrlSourceProcess::Reconnect()
{
    TS_VLOG(1, "reconnect");
    // Draining needs the decoder still open: frames it holds back go to the sink here and would be
    // lost with the release.
    m_decoder.Drain(m_sink);
    EndPicturePass();
    ReleaseInput();
    if (!m_bStop)
        emit signalOpen();
}

void CUrlSourceProcess::slotsReadFrame()
{
    ReadStepArrived();
    if (!m_bOpened || m_bReleased || m_bStop)
        return;
    WatchDelivery();
    if (QueuesFull()) {
        // Frames are waiting on the channel, not on the network.
        m_llLastDeliveryMs = GetTimeMs();
        WaitForRoom();
        PostReadStep();
        return;
    }
    const int ret = m_decoder.ReadPacket();
    // A stop makes a blocked read fail through the interrupt callback; without this test that
    // failure could be taken for a dead connection.
    if (m_bStop)
        return;
    if (ret < 0) {
        const AVIOContext* io = m_decoder.Format() ? m_decoder.Format()->pb : nullptr;
        // A dead connection shows up as end of stream or an I/O error; either way reopen.
        if (ret == AVERROR_EOF || (io && (io->eof_reached || io->error)) || ++m_iReadFailures > kMaxReadFailures) {
            Reconnect();
            return;
        }
        // Keeps a read that fails at once from spinning the thread.
        TsSleepMs(1);
        PostReadStep();
        return;
    }
    m_iReadFailures = 0;
    AddBytes(m_decoder.Packet()->size);
    // A picture counts as delivered once read: its decoding is the picture thread's, which
    // may still be at it when the stream has gone.
    if (m_decoder.IsPicturePacket())
        Delivered();
    DecodeRead();
    PostReadStep();
}

void CUrlSourceProcess::Deliver(std::shared_ptr<FrameHolder> frame, int64_t llTimeMs, uint64_t)
{
    // Pictures arrive here on the picture thread and were already counted in slotsReadFrame.
    // Leaving them out keeps m_llLastDeliveryMs and m_bToldStalled, which have no lock, on the
    // source's thread.
    if (frame->iType != FrameHolder::kVideo)
        Delivered();
    const int64_t position = PositionOf(*frame, llTimeMs);
    Enqueue(std::move(frame), position, position);
}

void CUrlSourceProcess::slotsSeekFile(qlonglong llTime)
{
    if (!m_decoder.IsOpen())
        return;
    // What is queued belongs to the old position and goes before the seek, so it is not shown
    // after the jump.
    DropPicturesQueued();
    ClearQueues();
    // The request counts from the first picture, the decoder from the stream's own zero: 30000000
    // us with a base of 1400 ms becomes 31400000 us. A base not above 0 adds nothing.
    const int64_t base = m_llVideoBase > 0 ? m_llVideoBase.load() : 0;
    const int ret = m_decoder.Seek(llTime + base * 1000, 0);
    if (ret < 0)
        TS_LOG_WARNING("seek to %lld us failed on %s (%d)", static_cast<long long>(llTime),
                       m_strUrl.toUtf8().constData(), ret);
}

void CUrlSourceProcess::Seek(int32_t iPercent)
{
    const int64_t duration = m_llDurationMs.load();
    if (!m_bOpened || duration == 0)
        return;
    // Percent of milliseconds into microseconds, multiplied before dividing to keep precision: 25
    // percent of 200000 ms is 50000000 us.
    emit SignalFileSeek(static_cast<qlonglong>(iPercent) * duration * 1000 / 100);
}

int32_t CUrlSourceProcess::Close()
{
    // The stop flag comes first, since releasing the input may call the interrupt callback, which
    // then stays silent about stalls. The queues are cleared last, after the pictures have been
    // stopped.
    m_bStop = true;
    StopPictures();
    ReleaseInput();
    ClearQueues();
    return 0;
}
