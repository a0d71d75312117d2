#pragma once
// The encode tasks of the hardware pipeline: each owns the bitstream one EncodeFrameAsync call
// writes into and the sync point of that call. The pool hands out free tasks, waits for the
// oldest in flight and turns its bitstream into an output frame stamped with the picture's
// own time. Tasks belong to the pipeline's encode thread; the output queue is shared with the
// filter's worker (TakeOutput) under the pool mutex.
#include "struHWEncParam.h"

#include <mfxvideo++.h>

#include <atomic>
#include <deque>
#include <list>
#include <mutex>

class CSmplBitstreamWriter;

struct CEncTask {
    mfxBitstream mfxBS{};
    mfxSyncPoint EncSyncP = nullptr;
    std::list<mfxSyncPoint> DependentVppTasks;
    CSmplBitstreamWriter* pWriter = nullptr;

    CEncTask() = default;
    ~CEncTask() { Close(); }
    CEncTask(const CEncTask&) = delete;
    CEncTask& operator=(const CEncTask&) = delete;

    mfxStatus Init(mfxU32 nBufferSize, CSmplBitstreamWriter* pWriter = nullptr);
    mfxStatus Close();
    mfxStatus Reset();
};

class CEncTaskPool {
public:
    // A wait for one operation is cut into slices of this many ms, so a stop is seen.
    static constexpr mfxU32 kSyncSliceMs = 100;
    static constexpr mfxU32 kSyncWaitMs = 1500000;

    CEncTaskPool() = default;
    virtual ~CEncTaskPool();
    CEncTaskPool(const CEncTaskPool&) = delete;
    CEncTaskPool& operator=(const CEncTaskPool&) = delete;

    virtual mfxStatus Init(MFXVideoSession* pmfxSession, CSmplBitstreamWriter* pWriter, mfxU32 nPoolSize,
                           mfxU32 nBufferSize, CSmplBitstreamWriter* pOtherWriter = nullptr);
    virtual mfxStatus AcquireTask(CEncTask** ppTask);
    virtual mfxStatus SyncOldestTask();
    virtual void Close();
    virtual mfxU32 FreeTaskIndex();
    // Releases the tasks but keeps the finished frames for the caller (a rebuild after a
    // device loss must not throw away what was already encoded).
    void CloseTasks();
    struHWFrame* TakeOutput();

    // The flag that ends a wait for an operation (the pipeline's stop flag); may be null.
    void SetStopFlag(const std::atomic<bool>* pStop) { m_pStop = pStop; }
    mfxU32 StartIndex() const { return m_nTaskBufferStart; }
    mfxU32 PoolSize() const { return m_nPoolSize; }
    CEncTask* TaskAt(mfxU32 i) { return i < m_nPoolSize ? &m_pTasks[i] : nullptr; }
    size_t OutputCount();

    // What SyncOldestTask gives an output frame: the bitstream's bytes less a leading
    // access-unit delimiter. Null when nothing is left.
    static struHWFrame* MakeOutputFrame(const mfxBitstream& bs);

protected:
    bool IsStopping() const { return m_pStop && m_pStop->load(); }

    CEncTask* m_pTasks = nullptr;
    mfxU32 m_nPoolSize = 0;
    mfxU32 m_nTaskBufferStart = 0;
    MFXVideoSession* m_pmfxSession = nullptr;
    const std::atomic<bool>* m_pStop = nullptr;

    // The following are protected by m_mutex.
    std::mutex m_mutex;
    std::deque<struHWFrame*> m_outputQueue;
};
