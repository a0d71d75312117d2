/*
 * Turns an open-video record into a running source: MapSourceParam fills the parameters, a factory
 * found by record type builds the object, and Open moves it to a new QThread whose start runs
 * slotOpen. The factory table is process-wide under its own lock, while each filter guards its
 * source and thread pointers with m_sourceMutex. Pops, counts and seeks hold that mutex for their
 * whole call into the source; Close takes the pointers out under it, so from then on no such call
 * can enter a source being stopped.
 */
#include "TSInputSourceFilter.h"

#include "CDesktopSourceProcess.h"
#include "CFileSourceProcess.h"
#include "CImageSourceProcess.h"
#include "CProgramWindowSourceProcess.h"
#include "CUrlSourceProcess.h"
#include "TsAbandonedThreads.h"
#include "TsLog.h"
#include "TsDecklinkCapturer.h"
#include "TsPhysicalDeviceProcess.h"

#include <QThread>

#include <map>

namespace {
CSourceProcess* MakeFileSource(const struOpenVideo& record, const struSourceParam& param)
{
    // For type 1 MapSourceParam copies this index from the record.
    return new CFileSourceProcess(record.strPath, param.device.iIndex);
}

CSourceProcess* MakeUrlSource(const struOpenVideo& record, const struSourceParam&)
{
    return new CUrlSourceProcess(record.strPath);
}

// Capture device: a card when the name says "Blackmagic", otherwise a camera.
CSourceProcess* MakeCaptureDeviceSource(const struOpenVideo& record, const struSourceParam& param)
{
    if (record.strVideoName.contains("Blackmagic", Qt::CaseSensitive))
        return new TsBlackMagicSDKProcess(param);
    // The camera is told the record's iVideoIndex, while the mapped parameters carry its iIndex.
    return new TsPhysicalDeviceProcess(record.iVideoIndex, param);
}

// Still image (20 pictures/s), program window, desktop and screen area.
CSourceProcess* MakeImageSource(const struOpenVideo& record, const struSourceParam&)
{
    return new CImageSourceProcess(record.strPath, 20);
}

CSourceProcess* MakeWindowSource(const struOpenVideo&, const struSourceParam& param)
{
    return new CProgramWindowSourceProcess(param);
}

CSourceProcess* MakeDesktopSource(const struOpenVideo& record, const struSourceParam& param)
{
    return new CDesktopSourceProcess(record.iIndex, param);
}

// Types 5 and 7 share one factory; for 7 the manager additionally signals an area rectangle.
bool AddScreenAndImageSources(std::map<int, TSInputSourceFilter::SourceFactory>& factories)
{
    factories[2] = &MakeImageSource;
    factories[5] = &MakeDesktopSource;
    factories[6] = &MakeWindowSource;
    factories[7] = &MakeDesktopSource;
    return true;
}

std::mutex& FactoryLock()
{
    // Built on first use, so a registration made during static initialisation already finds a
    // working mutex.
    static std::mutex lock;
    return lock;
}

// Returns the table itself, so call it with FactoryLock held. The static flags make the additions
// run once: a built-in entry replaced or removed later is not put back by the next call.
std::map<int, TSInputSourceFilter::SourceFactory>& Factories()
{
    static std::map<int, TSInputSourceFilter::SourceFactory> factories{{1, &MakeFileSource},
                                                                       {3, &MakeUrlSource}};
    static const bool captureDeviceSourceAdded = factories.emplace(4, &MakeCaptureDeviceSource).second;
    (void)captureDeviceSourceAdded;
    static const bool screenAndImageSourcesAdded = AddScreenAndImageSources(factories);
    (void)screenAndImageSourcesAdded;
    return factories;
}

// "1280*720" -> 1280, 720; a missing or non-numeric part gives 0.
void SplitResolution(const QString& text, int32_t* width, int32_t* height)
{
    const QStringList parts = text.split('*');
    *width = parts.size() > 0 ? parts[0].trimmed().toInt() : 0;
    *height = parts.size() > 1 ? parts[1].trimmed().toInt() : 0;
}
}  // namespace

TSInputSourceFilter::TSInputSourceFilter(int iIndex) : m_iIndex(iIndex) {}

TSInputSourceFilter::~TSInputSourceFilter()
{
    Close();
}

// The returned pointer can be passed in again later to restore the earlier factory. Sources
// already created are not affected.
TSInputSourceFilter::SourceFactory TSInputSourceFilter::RegisterSourceFactory(int iType, SourceFactory factory)
{
    std::lock_guard<std::mutex> lock(FactoryLock());
    auto& factories = Factories();
    SourceFactory previous = nullptr;
    auto it = factories.find(iType);
    if (it != factories.end()) {
        previous = it->second;
        factories.erase(it);
    }
    if (factory)
        factories[iType] = factory;
    return previous;
}

struSourceParam TSInputSourceFilter::MapSourceParam(const struOpenVideo& record, bool* pCard)
{
    struSourceParam param;
    bool card = false;
    // Types 2 and 3 leave the defaults, since their factories take the path straight from the
    // record.
    switch (record.iType) {
    case 1:
        param.device.iIndex = record.iIndex;
        break;
    case 4:
        param.bDeinterlace = record.bDeinterlace;
        param.bEraseTopLine = record.bEraseTopLine;
        // Must stay the same test as in MakeCaptureDeviceSource, or a card source would receive
        // parameters with only the device group filled.
        card = record.strVideoName.contains("Blackmagic", Qt::CaseSensitive);
        if (!card) {
            SplitResolution(record.strResolution, &param.device.iWidth, &param.device.iHeight);
            param.device.iIndex = record.iIndex;
            param.device.iFrameRate = 25;
            param.device.strVideoDevice = record.strVideoName;
            param.device.strAudioDevice = record.strAudioName;
            param.device.strVideoFormat = "RGB32";
            param.device.strAudioRate = QString::fromUtf8("自动");
        } else {
            param.card.strDeviceName = record.strVideoName;
            param.card.strDisplayMode = record.strDisplayMode;
            param.card.iIndex = record.iIndex;
            param.card.iFrameRate = 25;
        }
        break;
    case 5:
    case 6:
    case 7:
        param.iMonitorIndex = record.iMonitorIndex;
        param.rect = record.rect;
        param.uHwnd = static_cast<uint32_t>(record.iHwnd);
        break;
    default:
        break;
    }
    if (pCard)
        *pCard = card;
    return param;
}

int TSInputSourceFilter::Open(const struOpenVideo& record)
{
    // A filter runs one source at a time. The old one is gone even when the new open then fails.
    Close();
    const struSourceParam param = MapSourceParam(record);
    SourceFactory factory = nullptr;
    {
        // The pointer is copied out so that the factory itself runs without the lock.
        std::lock_guard<std::mutex> lock(FactoryLock());
        auto it = Factories().find(record.iType);
        if (it != Factories().end())
            factory = it->second;
    }
    CSourceProcess* source = factory ? factory(record, param) : nullptr;
    // Reached both for an unregistered type and for a factory that returned null.
    if (!source) {
        TS_LOG_WARNING("创建输入源失败: type %d on channel %d has no source", record.iType, m_iIndex.load());
        return -1;
    }
    // Set before the thread starts, while no other thread can use the source.
    if (m_pClock)
        source->SetPlaybackClock(m_pClock);
    auto* thread = new QThread();
    thread->setObjectName(QString("Source%1").arg(m_iIndex.load()));
    // From here the source's slots run on the new thread, so slotOpen can block without holding up
    // the caller.
    source->moveToThread(thread);
    connect(thread, &QThread::started, source, &CSourceProcess::slotOpen);
    m_bThreadEnded.store(false);
    // Direct, so it runs on the finishing thread: Close blocks its own thread in wait, and a
    // queued notice would come too late.
    connect(thread, &QThread::finished, this, [this] { m_bThreadEnded.store(true, std::memory_order_release); },
            Qt::DirectConnection);
    connect(source, &CSourceProcess::signalOpenFailed, this, &TSInputSourceFilter::signalOpenFailed,
            Qt::DirectConnection);
    connect(source, &CSourceProcess::signalPaceChanged, this, &TSInputSourceFilter::signalPaceChanged,
            Qt::DirectConnection);
    if (auto* stream = qobject_cast<CUrlSourceProcess*>(source))
        connect(stream, &CUrlSourceProcess::signalStreamStalled, this, &TSInputSourceFilter::signalStreamStalled,
                Qt::DirectConnection);
    // Only the file source reports the end of a seek.
    if (source->metaObject()->indexOfSignal("signalFileSeekEnd(int)") >= 0)
        connect(source, SIGNAL(signalFileSeekEnd(int)), this, SLOT(slotFileSeekEnd(int)));
    {
        // Published before the thread starts. Close does not reset m_iType, so GetType still
        // answers afterwards.
        std::lock_guard<std::mutex> lock(m_sourceMutex);
        m_pSource = source;
        m_pThread = thread;
        m_iType = record.iType;
    }
    thread->start(QThread::InheritPriority);
    return 0;
}

void TSInputSourceFilter::Close()
{
    CSourceProcess* source;
    QThread* thread;
    {
        // Whoever empties the pointers owns the teardown, so a second Close finds nothing and
        // returns. A pop or seek already inside the source finishes before this lock is granted.
        std::lock_guard<std::mutex> lock(m_sourceMutex);
        source = m_pSource;
        thread = m_pThread;
        m_pSource = nullptr;
        m_pThread = nullptr;
    }
    if (!source)
        return;
    // Blocking opens and reads give up on the stop flag; then the thread's loop can quit.
    source->RequestStop();
    if (thread->isRunning()) {
        thread->quit();
        if (!thread->wait(kStopWaitMs)) {
            TS_LOG_ERROR("source thread of channel %d (type %d) did not stop within %lu ms; abandoned", m_iIndex.load(),
                         m_iType.load(), kStopWaitMs);
            // The late source must no longer signal to a filter that may soon be deleted.
            disconnect(source, nullptr, this, nullptr);
            // Runs on the source's own thread as it ends, the first moment at which nothing else
            // uses the source.
            connect(thread, &QThread::finished, source, [source] {
                source->Close();
                delete source;
            }, Qt::DirectConnection);
            TsAbandonedThreads::Keep(thread);
            return;
        }
    }
    // The acquire load pairs with the release store in the finished handler.
    if (!m_bThreadEnded.load(std::memory_order_acquire) && thread->isFinished())
        TS_LOG_WARNING("source thread of channel %d finished without notice", m_iIndex.load());
    // The thread has been joined, so closing and deleting here run alone.
    source->Close();
    delete source;
    delete thread;
}

bool TSInputSourceFilter::HasSource()
{
    std::lock_guard<std::mutex> lock(m_sourceMutex);
    return m_pSource != nullptr;
}

std::shared_ptr<FrameHolder> TSInputSourceFilter::PopVideoFrame()
{
    std::lock_guard<std::mutex> lock(m_sourceMutex);
    return m_pSource ? m_pSource->PopVideoFrame() : nullptr;
}

std::shared_ptr<FrameHolder> TSInputSourceFilter::PopAudioFrame()
{
    std::lock_guard<std::mutex> lock(m_sourceMutex);
    return m_pSource ? m_pSource->PopAudioFrame() : nullptr;
}

bool TSInputSourceFilter::IsVideoEmpty()
{
    std::lock_guard<std::mutex> lock(m_sourceMutex);
    // No source counts as empty.
    return !m_pSource || m_pSource->VideoFrameCount() < 1;
}

bool TSInputSourceFilter::IsAudioEmpty()
{
    std::lock_guard<std::mutex> lock(m_sourceMutex);
    return !m_pSource || m_pSource->AudioFrameCount() < 1;
}

void TSInputSourceFilter::Seek(int iPercent)
{
    std::lock_guard<std::mutex> lock(m_sourceMutex);
    if (!m_pSource) {
        TS_LOG_WARNING("seek on channel %d without a source", m_iIndex.load());
        return;
    }
    m_pSource->Seek(iPercent);
}

void TSInputSourceFilter::SetIndex(int iIndex)
{
    // The manager calls this with channelMutex held, so the lock order is channelMutex, then
    // m_sourceMutex. Code holding m_sourceMutex must not look channels up, or the two could
    // deadlock.
    std::lock_guard<std::mutex> lock(m_sourceMutex);
    if (m_pSource)
        m_pSource->SetIndex(iIndex);
    m_iIndex = iIndex;
}

void TSInputSourceFilter::ReleaseFrame(std::shared_ptr<FrameHolder> frame)
{
    // Without a source the frame is simply let go when the parameter dies.
    std::lock_guard<std::mutex> lock(m_sourceMutex);
    if (m_pSource)
        m_pSource->ReleaseFrame(std::move(frame));
}

void TSInputSourceFilter::slotFileSeekEnd(int iIndex)
{
    emit signalFileSeekEnd(iIndex);
}
