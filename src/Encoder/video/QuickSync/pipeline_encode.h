#pragma once
// The hardware H.264 encoding pipeline on the media SDK. In: planar I420 picture records
// (QueueInputFrame, the filter's worker thread), each copied into an NV12 surface with its
// time as the surface's timestamp. Out: encoded frames (Annex B, a leading access-unit
// delimiter removed) stamped with the time of the picture they came from (TakeOutput, the
// filter's worker thread). EncodeLoop runs on the hardware encoder's own thread; Init, Close
// and the stop flag belong to its owner.
// Chain: input queue -> FillSurfaceFromQueue -> [VPP] -> EncodeFrameAsync -> task pool ->
// SyncOldestTask -> output queue.
// On this platform a hardware session is given a VA display before any component is made;
// only system memory (type 0) is offered, since there are no Direct3D surfaces.
#include "BaseFrameAllocator.h"
#include "CEncTaskPool.h"
#include "CHWDevice.h"
#include "TsEncoderFilter.h"
#include "struHWEncParam.h"

#include <mfxjpeg.h>
#include <mfxmvc.h>
#include <mfxvideo++.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CSmplBitstreamWriter;
class CSmplYUVReader;

class CEncodingPipeline {
public:
    // Pictures waiting beyond this many displace the oldest: no more than the encoder filter
    // keeps scaled.
    static constexpr size_t kMaxQueuedPictures = TsEncoderFilter::kMaxScaledPictures;
    // Seam: makes the device whose VA display the session gets. Null restores the default,
    // a TsVaDisplayDevice on the machine's render nodes.
    using DeviceFactory = std::function<std::unique_ptr<CHWDevice>()>;
    static void SetDeviceFactory(DeviceFactory factory);
    // Seam: opens the media-SDK session with an implementation and a least version. Null
    // restores MFXVideoSession::Init, which asks the machine's runtime.
    using SessionOpener = std::function<mfxStatus(MFXVideoSession& session, mfxIMPL impl, mfxVersion* pVersion)>;
    static void SetSessionOpener(SessionOpener opener);

    CEncodingPipeline();
    virtual ~CEncodingPipeline();
    CEncodingPipeline(const CEncodingPipeline&) = delete;
    CEncodingPipeline& operator=(const CEncodingPipeline&) = delete;

    virtual mfxStatus Init(struHWEncParam* pParams);
    virtual mfxStatus EncodeLoop();
    virtual void Close();
    virtual mfxStatus ReinitComponents(struHWEncParam* pParams);
    virtual mfxStatus RecoverDevice();
    virtual void PrintSummary();

    virtual mfxStatus FillEncodeParams(struHWEncParam* pParams);
    virtual mfxStatus FillVppParams(struHWEncParam* pParams);
    virtual mfxStatus OpenOutputFiles(struHWEncParam* pParams);
    virtual void CloseOutputFiles();
    virtual mfxStatus OpenOutputFile(CSmplBitstreamWriter** ppWriter, const char* fileName);
    virtual mfxStatus BuildVppExclusions();
    virtual void FreeVppExclusions();
    virtual mfxStatus BuildMvcDescription();
    virtual void FreeMvcDescription();
    virtual mfxStatus SetupAllocator();
    virtual void ReleaseAllocator();
    virtual mfxStatus OpenDevice();
    virtual void ReleaseDevice();
    virtual mfxStatus AllocSurfaces();
    virtual void FreeSurfaces();
    virtual mfxStatus GrowBitstream(mfxBitstream* pBS);
    virtual mfxStatus AcquireTask(CEncTask** ppTask);
    virtual MFXVideoSession* Session() { return &m_mfxSession; }
    virtual MFXVideoENCODE* Encoder() { return m_pmfxENC; }

    // Takes ownership; a null record is ignored.
    void QueueInputFrame(struHWFrame* pFrame);
    // Copies the oldest queued picture into the surface; MFX_ERR_MORE_DATA when none is queued.
    mfxStatus FillSurfaceFromQueue(mfxFrameSurface1* pSurface);
    // The oldest encoded frame (caller owns it) or null.
    struHWFrame* TakeOutput();

    const mfxVideoParam& EncodeParams() const { return m_mfxEncParams; }
    const mfxVideoParam& VppParams() const { return m_mfxVppParams; }
    bool HasVpp() const { return m_pmfxVPP != nullptr; }
    bool HasDevice() const { return m_hwdev != nullptr; }
    bool AllocatorGivenToSession() const { return m_bExternalAlloc; }
    size_t QueuedPictures();
    mfxU32 m_nNumView = 0;

    std::atomic<bool> m_bStop{false};

protected:
    bool IsStopping() const { return m_bStop.load(); }
    // A surface whose Locked count is 0, polling every 10 ms; stops with the stop flag.
    mfxU16 WaitForFreeSurface(mfxFrameSurface1* pool, mfxU16 count);
    // EncodeFrameAsync with the retries the loop makes (busy, growth, stop).
    mfxStatus EncodeWithRetries(mfxFrameSurface1* pSurface, CEncTask* pTask);
    mfxStatus RunVppWithRetries(mfxFrameSurface1* pIn, mfxFrameSurface1* pOut, mfxSyncPoint* pSync);
    static mfxU32 AdapterIndex(MFXVideoSession* pSession);
    // Through the session seam.
    static mfxStatus OpenSession(MFXVideoSession& session, mfxIMPL impl, mfxVersion* pVersion);

    CSmplBitstreamWriter* m_FileWriters[2] = {nullptr, nullptr};
    std::unique_ptr<CSmplYUVReader> m_FileReader;
    CEncTaskPool m_TaskPool;

    MFXVideoSession m_mfxSession;
    bool m_bSessionOpen = false;
    MFXVideoENCODE* m_pmfxENC = nullptr;
    MFXVideoVPP* m_pmfxVPP = nullptr;

    mfxVideoParam m_mfxEncParams{};
    mfxVideoParam m_mfxVppParams{};
    mfxU16 m_MVCflags = 0;

    MFXFrameAllocator* m_pMFXAllocator = nullptr;
    mfxAllocatorParams* m_pmfxAllocatorParams = nullptr;
    mfxU32 m_memType = 0;
    bool m_bExternalAlloc = false;

    mfxFrameSurface1* m_pEncSurfaces = nullptr;
    mfxFrameSurface1* m_pVppSurfaces = nullptr;
    mfxU16 m_nEncSurfaces = 0;
    mfxU16 m_nVppSurfaces = 0;
    mfxFrameAllocResponse m_EncResponse{};
    mfxFrameAllocResponse m_VppResponse{};

    mfxExtVPPDoNotUse m_VppDoNotUse{};
    mfxExtMVCSeqDesc m_MVCSeqDesc{};
    mfxExtCodingOption m_CodingOption{};
    mfxExtCodingOption2 m_CodingOption2{};
    mfxExtHEVCParam m_ExtHEVCParam{};
    std::vector<mfxExtBuffer*> m_VppExtParams;
    std::vector<mfxExtBuffer*> m_EncExtParams;

    // The following are protected by m_mutex.
    std::mutex m_mutex;
    std::deque<struHWFrame*> m_inputQueue;
    size_t m_droppedPictures = 0;

    std::unique_ptr<CHWDevice> m_hwdev;
};
