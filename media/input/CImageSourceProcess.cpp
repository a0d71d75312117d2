/*
 * Repeats one still picture at a fixed rate and lays silence beside it, both timed from
 * m_llStartTick. slotOpen loads and shrinks the picture on the source's thread, starts the repeat
 * timer, then stores the start tick before launching the silence thread, which reads it first
 * thing. From then on the timer slot and RunSilence work independently, each filling its own queue
 * until m_bStop is set. Close joins the silence thread, while the timer is freed as the source's
 * thread finishes.
 */
#include "CImageSourceProcess.h"

#include "TsLog.h"
#include "TsTime.h"

#include <QImageReader>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
constexpr int kSampleRate = 48000;
constexpr int64_t kMinBlockMs = 22;
}  // namespace

CImageSourceProcess::CImageSourceProcess(const QString& strPath, int iFrameRate)
    : m_strPath(strPath), m_iIntervalMs(1000 / (iFrameRate > 0 ? iFrameRate : 20))
{
}

CImageSourceProcess::~CImageSourceProcess()
{
    Close();
}

QSize CImageSourceProcess::FittedSize(const QSize& size)
{
    if (size.width() <= kMaxWidth && size.height() <= kMaxHeight)
        return size;
    // The smaller ratio makes both sides fit: 4000 x 3000 gives min(0.32, 0.24) = 0.24, so 960 x
    // 720.
    const double scale = std::min(static_cast<double>(kMaxWidth) / size.width(),
                                  static_cast<double>(kMaxHeight) / size.height());
    // A very flat image would lose a side to rounding: 10000 x 2 scales by 0.128, and the height
    // of 0.256 rounds to 0 and is raised to 1.
    const int width = std::max(1, static_cast<int>(std::lround(size.width() * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(size.height() * scale)));
    return QSize(std::min(width, kMaxWidth), std::min(height, kMaxHeight));
}

void CImageSourceProcess::slotOpen()
{
    if (IsStopping())
        return;
    QImageReader reader(m_strPath);
    QImage image = reader.read();
    if (image.isNull()) {
        TS_LOG_ERROR("image source: cannot read \"%s\": %s", m_strPath.toUtf8().constData(),
                     reader.errorString().toUtf8().constData());
        const QImageReader::ImageReaderError error = reader.error();
        emit signalOpenFailed(error == QImageReader::FileNotFoundError ? QStringLiteral("文件不存在")
                              : error == QImageReader::DeviceError   ? QStringLiteral("无法读取")
                                                                     : QStringLiteral("格式无法识别"));
    } else {
        const QSize fitted = FittedSize(image.size());
        if (fitted != image.size())
            image = image.scaled(fitted, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        // slotsImageEnqueue counts on four bytes per pixel whatever format the image was read in.
        m_image = image.convertToFormat(QImage::Format_RGB32);
        // The timer is made and freed on this thread.
        m_pTimer = new QTimer(this);
        connect(m_pTimer, &QTimer::timeout, this, &CImageSourceProcess::slotsImageEnqueue);
        // Direct, because finished comes when the thread's event loop has ended and a queued call
        // would no longer be run there.
        connect(QThread::currentThread(), &QThread::finished, this, [this] {
            delete m_pTimer;
            m_pTimer = nullptr;
            m_bTimerFreed.store(true, std::memory_order_release);
        }, Qt::DirectConnection);
        m_pTimer->start(m_iIntervalMs);
    }
    // Timer ticks wait until this slot returns to the event loop, so the tick is set before either
    // producer uses it.
    m_llStartTick.store(GetTimeMs());
    m_silence = std::thread(&CImageSourceProcess::RunSilence, this);
}

void CImageSourceProcess::slotsImageEnqueue()
{
    if (IsStopping() || m_image.isNull())
        return;
    const int width = m_image.width();
    const int height = m_image.height();
    const int32_t length = width * height * 4;
    auto picture = CreateFrameHolder();
    picture->iType = FrameHolder::kVideo;
    picture->iWidth = width;
    picture->iHeight = height;
    picture->iBytesPerPixel = 4;
    picture->AdoptPooledData(m_pool->Take(static_cast<size_t>(length)), length, m_pool);
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    // Rows are copied in reverse to turn the top-down image bottom-up: with height 720, row 0
    // lands in row 719.
    for (int row = 0; row < height; ++row)
        std::memcpy(picture->pData + static_cast<size_t>(height - 1 - row) * rowBytes, m_image.constScanLine(row), rowBytes);
    picture->llTimestamp = GetTimeMs() - m_llStartTick.load();
    m_videoQueue.Push(std::move(picture));
}

void CImageSourceProcess::RunSilence()
{
    int64_t llFrames = 0;
    // From the source's start, as the pictures are stamped: a thread that begins late still
    // covers the time before it, so sound and pictures keep one time line.
    int64_t llLast = m_llStartTick.load();
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    while (!IsStopping()) {
        const int64_t now = GetTimeMs();
        // After a wake-up the loop tests the stop flag and the elapsed time afresh, so an early
        // wake-up does no harm.
        if (now - llLast < kMinBlockMs) {
            m_wake.wait_for(lock, std::chrono::milliseconds(kMinBlockMs - (now - llLast)));
            continue;
        }
        // 48 samples per channel for each millisecond: 22 ms gives 1056, and 4224 bytes at two
        // 16-bit channels.
        const int64_t n = (now - llLast) * kSampleRate / 1000;
        const int32_t bytes = static_cast<int32_t>(n * 4);
        auto block = CreateFrameHolder();
        block->ResetData(new uint8_t[bytes](), bytes);
        block->iType = FrameHolder::kAudio;
        block->iChannels = 2;
        block->iSampleRate = kSampleRate;
        block->iBitsPerSample = 16;
        llFrames += n;
        // Taken from the running total, so rounding does not add up; a first block of 1056 samples
        // is stamped 22, the time at its end.
        block->llTimestamp = llFrames * 1000 / kSampleRate;
        m_audioQueue.Push(std::move(block));
        llLast = now;
    }
}

void CImageSourceProcess::RequestStop()
{
    {
        // RunSilence holds this mutex from its stop test until it waits; setting the flag under it
        // keeps the notification from falling in between and being missed.
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_bStop.store(true);
    }
    m_wake.notify_all();
}

int32_t CImageSourceProcess::Close()
{
    // Orders the timer's release on the source thread before this object goes.
    (void)m_bTimerFreed.load(std::memory_order_acquire);
    RequestStop();
    // Not joinable when slotOpen never got as far as starting the thread, or when Close already
    // ran before the destructor calls it again.
    if (m_silence.joinable())
        m_silence.join();
    return 0;
}
