/*
 * Runs a ring of encode tasks between the encoder and the consumer of finished frames. AcquireTask
 * hands out a task whose EncSyncP is null; once an encode has set that sync point, the task counts
 * as in flight. SyncOldestTask waits on the task at m_nTaskBufferStart, copies its bitstream into
 * a struHWFrame, queues the frame and moves the start on. TakeOutput then passes queued frames out
 * in the same order. Only the queue is guarded by m_mutex, so the task functions need a single
 * calling thread.
 */
#include "CEncTaskPool.h"

#include "TsLog.h"
#include "sample_utils.h"

#include <cstring>
#include <new>

namespace {
constexpr const char* kModule = "pipeline_encode";

// Length of a leading access-unit delimiter (start code, NAL header, one payload byte); 0 when
// the data does not start with one.
mfxU32 LeadingDelimiterLength(const mfxU8* p, mfxU32 n)
{
    if (n >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 1 && (p[3] & 0x1F) == 9)
        return 5;
    if (n >= 6 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1 && (p[4] & 0x1F) == 9)
        return 6;
    return 0;
}
}  // namespace

mfxStatus CEncTask::Init(mfxU32 nBufferSize, CSmplBitstreamWriter* pwriter)
{
    Close();
    pWriter = pwriter;
    EncSyncP = nullptr;
    mfxBS.DataOffset = 0;
    mfxBS.DataLength = 0;
    DependentVppTasks.clear();
    const mfxStatus sts = AllocBitstreamBuffer(&mfxBS, nBufferSize);
    if (sts != MFX_ERR_NONE) {
        FreeBitstreamBuffer(&mfxBS);
        ReportSampleError(sts, kModule, __LINE__);
    }
    return sts;
}

mfxStatus CEncTask::Close()
{
    FreeBitstreamBuffer(&mfxBS);
    mfxBS.MaxLength = 0;
    mfxBS.DataOffset = 0;
    mfxBS.DataLength = 0;
    EncSyncP = nullptr;
    DependentVppTasks.clear();
    return MFX_ERR_NONE;
}

// Makes the task free again: FreeTaskIndex looks for a null EncSyncP. The bitstream buffer and the
// writer stay, so the next encode needs no allocation.
mfxStatus CEncTask::Reset()
{
    EncSyncP = nullptr;
    mfxBS.DataOffset = 0;
    mfxBS.DataLength = 0;
    DependentVppTasks.clear();
    return MFX_ERR_NONE;
}

CEncTaskPool::~CEncTaskPool()
{
    Close();
}

mfxStatus CEncTaskPool::Init(MFXVideoSession* pmfxSession, CSmplBitstreamWriter* pWriter, mfxU32 nPoolSize,
                             mfxU32 nBufferSize, CSmplBitstreamWriter* pOtherWriter)
{
    if (!pmfxSession)
        return MFX_ERR_NULL_PTR;
    if (nPoolSize == 0 || nBufferSize == 0) {
        ReportSampleError(MFX_ERR_UNDEFINED_BEHAVIOR, kModule, __LINE__);
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
    // Writers alternate by index, even tasks to pWriter and odd ones to pOtherWriter. An even size
    // keeps that up across the wrap: with 4 tasks, 3 is followed by 0, while with 3 tasks, 2 and 0
    // would share a writer.
    if (pOtherWriter && (nPoolSize & 1))
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    CloseTasks();
    m_pTasks = new (std::nothrow) CEncTask[nPoolSize];
    if (!m_pTasks)
        return MFX_ERR_MEMORY_ALLOC;
    m_pmfxSession = pmfxSession;
    m_nPoolSize = nPoolSize;
    m_nTaskBufferStart = 0;
    for (mfxU32 i = 0; i < nPoolSize; ++i) {
        CSmplBitstreamWriter* writer = pOtherWriter && (i & 1) ? pOtherWriter : pWriter;
        const mfxStatus sts = m_pTasks[i].Init(nBufferSize, writer);
        if (sts != MFX_ERR_NONE)
            return sts;
    }
    return MFX_ERR_NONE;
}

// Searches from the oldest task onward, so ring order stays submission order. With 4 tasks, start
// 2 and tasks 2 and 3 in flight, the result is 0. The pool size as a result means that none is
// free.
mfxU32 CEncTaskPool::FreeTaskIndex()
{
    if (!m_pTasks)
        return m_nPoolSize;
    for (mfxU32 i = 0; i < m_nPoolSize; ++i) {
        const mfxU32 index = (m_nTaskBufferStart + i) % m_nPoolSize;
        if (!m_pTasks[index].EncSyncP)
            return index;
    }
    return m_nPoolSize;
}

mfxStatus CEncTaskPool::AcquireTask(CEncTask** ppTask)
{
    if (!ppTask)
        return MFX_ERR_NULL_PTR;
    if (!m_pTasks)
        return MFX_ERR_NOT_INITIALIZED;
    // Acquiring marks nothing: until the caller sets EncSyncP, another call returns the same task.
    const mfxU32 index = FreeTaskIndex();
    if (index == m_nPoolSize)
        return MFX_ERR_NOT_FOUND;
    *ppTask = &m_pTasks[index];
    return MFX_ERR_NONE;
}

struHWFrame* CEncTaskPool::MakeOutputFrame(const mfxBitstream& bs)
{
    const mfxU8* data = bs.Data ? bs.Data + bs.DataOffset : nullptr;
    const mfxU32 length = data ? bs.DataLength : 0;
    const mfxU32 skip = LeadingDelimiterLength(data, length);
    // Covers both empty data and a delimiter with nothing after it, so a queued frame has at least
    // one byte.
    if (length <= skip)
        return nullptr;
    auto* frame = new struHWFrame;
    frame->nSize = length - skip;
    frame->pData = new uint8_t[frame->nSize];
    std::memcpy(frame->pData, data + skip, frame->nSize);
    frame->nTime = bs.TimeStamp;
    frame->nFrameType = bs.FrameType;
    return frame;
}

mfxStatus CEncTaskPool::SyncOldestTask()
{
    if (!m_pTasks || !m_pmfxSession)
        return MFX_ERR_NOT_INITIALIZED;
    CEncTask& task = m_pTasks[m_nTaskBufferStart];
    if (!task.EncSyncP)
        return MFX_ERR_NOT_FOUND;

    // Starting as "in execution" lets the loop run its first slice. The limit allows 1500000 / 100
    // = 15000 slices; after that the warning itself is returned and the task keeps its sync point,
    // so a later call can go on waiting.
    mfxStatus sts = MFX_WRN_IN_EXECUTION;
    for (mfxU32 waited = 0; sts == MFX_WRN_IN_EXECUTION && waited < kSyncWaitMs; waited += kSyncSliceMs) {
        if (IsStopping())
            return MFX_ERR_ABORTED;
        sts = m_pmfxSession->SyncOperation(task.EncSyncP, kSyncSliceMs);
    }
    if (sts == MFX_ERR_NONE) {
        if (struHWFrame* frame = MakeOutputFrame(task.mfxBS)) {
            // The lock covers just the push; the wait and the copy are done outside it, so
            // TakeOutput is not held up by them.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outputQueue.push_back(frame);
        } else {
            TS_LOG_WARNING("Quick Sync pipeline: the encoder gave %u bytes with no picture data; dropped",
                           task.mfxBS.DataLength);
        }
        task.mfxBS.DataLength = 0;
        task.Reset();
        // Moves the start to the next task in flight. If there is none, i reaches the pool size
        // and the index wraps to the current start: (1 + 4) % 4 = 1.
        for (mfxU32 i = 1; i <= m_nPoolSize; ++i) {
            const mfxU32 index = (m_nTaskBufferStart + i) % m_nPoolSize;
            if (m_pTasks[index].EncSyncP || i == m_nPoolSize) {
                m_nTaskBufferStart = index;
                break;
            }
        }
        return MFX_ERR_NONE;
    }
    if (sts == MFX_ERR_ABORTED) {
        // An aborted encode may stem from a VPP operation it depends on, so these are polled in
        // order without waiting. The first status other than success replaces the abort, and its
        // sync point stays at the front of the list.
        while (!task.DependentVppTasks.empty()) {
            const mfxStatus vppSts = m_pmfxSession->SyncOperation(task.DependentVppTasks.front(), 0);
            if (vppSts != MFX_ERR_NONE)
                return vppSts;
            task.DependentVppTasks.pop_front();
        }
        return MFX_ERR_ABORTED;
    }
    return sts;
}

void CEncTaskPool::CloseTasks()
{
    delete[] m_pTasks;
    m_pTasks = nullptr;
    m_pmfxSession = nullptr;
    m_nTaskBufferStart = 0;
    m_nPoolSize = 0;
}

void CEncTaskPool::Close()
{
    CloseTasks();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (struHWFrame* frame : m_outputQueue)
        delete frame;
    m_outputQueue.clear();
}

struHWFrame* CEncTaskPool::TakeOutput()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_outputQueue.empty())
        return nullptr;
    // Once popped, the frame belongs to the caller; Close deletes only what is still queued.
    struHWFrame* frame = m_outputQueue.front();
    m_outputQueue.pop_front();
    return frame;
}

size_t CEncTaskPool::OutputCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outputQueue.size();
}
