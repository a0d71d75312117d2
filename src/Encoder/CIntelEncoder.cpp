/*
 * Runs a hardware encoding pipeline on its own thread and bounds how long stopping it may take.
 * Pictures and encoded frames pass straight to and from the pipeline, while the thread stays in
 * its encode loop until that ends or fails beyond recovery. Stop raises the pipeline's stop flag,
 * then waits for the done flag the thread sets last. The expected order is Init, Start, pushing
 * and popping, then Stop.
 */
#include "CIntelEncoder.h"

#include "TsLog.h"
#include "pipeline_encode.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {
std::atomic<int> g_leftBehind{0};
}

// What the encode thread and the encoder share; the thread holds it until it ends.
struct CIntelEncoder::Shared {
    CEncodingPipeline pipeline;
    struHWEncParam param;
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;  // guarded by mutex
};

CIntelEncoder::CIntelEncoder() : m_shared(std::make_shared<Shared>()) {}

CIntelEncoder::~CIntelEncoder()
{
    // A std::thread destroyed while joinable terminates the process; Stop always leaves it joined
    // or detached.
    Stop();
}

bool CIntelEncoder::Init(const struHWEncParam& param)
{
    // Copied into Shared because the thread needs the parameters again when it rebuilds the
    // components after a device loss.
    m_shared->param = param;
    const mfxStatus sts = m_shared->pipeline.Init(&m_shared->param);
    m_bInitialized = sts == MFX_ERR_NONE;
    if (!m_bInitialized)
        TS_LOG_WARNING("Quick Sync encoder: the pipeline refused %ux%u at %u fps, %u kbit/s, rate control %u (status %d)",
                       param.nWidth, param.nHeight, param.dFrameRate, param.nBitRate, param.nRateControlMethod,
                       static_cast<int>(sts));
    return m_bInitialized;
}

bool CIntelEncoder::Start()
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        // done is never cleared, so an encoder whose thread has ended cannot be started again.
        if (m_shared->done || m_thread.joinable())
            return false;
    }
    m_thread = std::thread(&CIntelEncoder::EncodeThread, m_shared);
    return true;
}

// Static and holding its own reference to Shared: it must not touch the CIntelEncoder, which may
// be destroyed once Stop has detached the thread.
void CIntelEncoder::EncodeThread(std::shared_ptr<Shared> shared)
{
    pthread_setname_np(pthread_self(), "qsv-encode");
    CEncodingPipeline& pipeline = shared->pipeline;
    for (;;) {
        const mfxStatus sts = pipeline.EncodeLoop();
        if ((sts == MFX_ERR_DEVICE_LOST || sts == MFX_ERR_DEVICE_FAILED) && !pipeline.m_bStop.load()) {
            TS_LOG_WARNING("ERROR: Hardware device was lost or returned an unexpected error. Recovering...");
            if (pipeline.RecoverDevice() >= MFX_ERR_NONE && pipeline.ReinitComponents(&shared->param) >= MFX_ERR_NONE)
                continue;
            TS_LOG_ERROR("Return on error: error code %d,\t%s\t%d", 1,
                         "src\\Encoder\\video\\QuickSync\\hwencoder\\IntelEncoder", __LINE__);
            break;
        }
        // Negative statuses are errors, positive ones warnings. A device loss during a stop fails
        // both tests and ends in the normal Close.
        if (sts < MFX_ERR_NONE && !pipeline.m_bStop.load()) {
            TS_LOG_ERROR("Return on error: error code %d,\t%s\t%d", 1,
                         "src\\Encoder\\video\\QuickSync\\hwencoder\\IntelEncoder", __LINE__);
            break;
        }
        pipeline.Close();
        break;
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->done = true;
    shared->doneChanged.notify_all();
}

void CIntelEncoder::PushFrame(struHWFrame* pFrame)
{
    m_shared->pipeline.QueueInputFrame(pFrame);
}

struHWFrame* CIntelEncoder::PopBitstream()
{
    return m_shared->pipeline.TakeOutput();
}

bool CIntelEncoder::Stop()
{
    m_shared->pipeline.m_bStop.store(true);
    if (!m_thread.joinable())
        return true;
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(m_shared->mutex);
        // The predicate covers a thread that finished before the wait began, as well as spurious
        // wakeups.
        done = m_shared->doneChanged.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                                              [this] { return m_shared->done; });
    }
    if (done) {
        m_thread.join();
        return true;
    }
    // The thread is stuck in the driver; it keeps the pipeline alive until it returns.
    TS_LOG_ERROR("Quick Sync encoder: the encode thread did not end within %d ms; left running with its pipeline",
                 kStopWaitMs);
    m_thread.detach();
    ++g_leftBehind;
    return false;
}

int CIntelEncoder::LeftBehindThreads()
{
    return g_leftBehind.load();
}
