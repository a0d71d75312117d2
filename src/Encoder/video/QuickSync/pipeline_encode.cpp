/*
 * Encodes raw planar pictures with Quick Sync through the Media SDK. Init opens a session, hands
 * it a display and an allocator, fills the parameters and builds an encoder, plus a scaling filter
 * when source and destination sizes differ. Callers queue pictures under m_mutex while EncodeLoop
 * takes them out, copies them into free surfaces and submits them asynchronously; the task pool
 * collects the results, which TakeOutput hands on. A stop flag shared with the pool ends the
 * waits. Init must succeed before EncodeLoop runs, and EncodeLoop must have returned before Close
 * frees the components and surfaces it works on.
 */
#include "pipeline_encode.h"

#include "QuickSyncLog.h"
#include "SysMemFrameAllocator.h"
#include "TsLog.h"
#include "TsVaDisplayDevice.h"
#include "sample_utils.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace {
constexpr const char* kModule = "pipeline_encode";
// Limits the width of a chroma row in samples. A luma width of 4096 gives (4096 + 1) / 2 = 2048
// and passes, while 4097 gives 2049 and is refused.
constexpr mfxU32 kMaxChromaRowBytes = 2048;
// WaitForFreeSurface counts this down in steps of 10 ms, so it polls up to 150000 times, or 25
// minutes of sleeping, before it gives up.
constexpr mfxU32 kFreeSurfaceWaitMs = 1500000;

// This has to be a macro: inside a function __LINE__ would give the function's own line instead of
// the line that failed.
#define PIPELINE_REPORT(sts) ReportSampleError((sts), kModule, __LINE__)

// Guards both seams.
std::mutex g_seamMutex;
// Both hooks are shared by the whole process, so replacing one affects every pipeline that opens a
// device or session afterwards. An empty function means the built-in behaviour.
CEncodingPipeline::DeviceFactory g_deviceFactory;
CEncodingPipeline::SessionOpener g_sessionOpener;

// Rounds up to a multiple of 16 by adding 15 and clearing the low four bits: 1080 becomes 1088 and
// 1920 stays 1920. The result is cut to 16 bits, so v must not exceed 65520.
mfxU16 Align16(mfxU32 v)
{
    return static_cast<mfxU16>((v + 15) & ~15u);
}

mfxU16 Align32(mfxU32 v)
{
    return static_cast<mfxU16>((v + 31) & ~31u);
}

// Progressive pictures need a height in multiples of 16. Any other structure gets multiples of 32,
// so that each of the two fields is itself a multiple of 16 high. A height of 720 stays 720 when
// progressive and becomes 736 otherwise.
mfxU16 AlignHeight(mfxU32 height, mfxU16 picStruct)
{
    return picStruct == MFX_PICSTRUCT_PROGRESSIVE ? Align16(height) : Align32(height);
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Clears the whole structure before writing its header, so it must run before any field is set.
// Run later, it would also wipe owned pointers such as AlgList or View and leak their arrays. T
// must be a plain SDK structure that starts with a Header.
template <typename T>
void InitExtHeader(T& buffer, mfxU32 id)
{
    std::memset(&buffer, 0, sizeof(buffer));
    buffer.Header.BufferId = id;
    buffer.Header.BufferSz = sizeof(buffer);
}
}  // namespace

void CEncodingPipeline::SetDeviceFactory(DeviceFactory factory)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_deviceFactory = std::move(factory);
}

void CEncodingPipeline::SetSessionOpener(SessionOpener opener)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_sessionOpener = std::move(opener);
}

// Stands in for MFXVideoSession::Init so that an installed opener can replace it. Init and
// AdapterIndex both open their sessions through here.
mfxStatus CEncodingPipeline::OpenSession(MFXVideoSession& session, mfxIMPL impl, mfxVersion* pVersion)
{
    SessionOpener opener;
    {
        // The hook is copied under the lock and called after the lock is gone. An opener may
        // therefore call SetSessionOpener itself without deadlocking on this non-recursive mutex,
        // and a slow open holds up nobody else.
        std::lock_guard<std::mutex> lock(g_seamMutex);
        opener = g_sessionOpener;
    }
    return opener ? opener(session, impl, pVersion) : session.Init(impl, pVersion);
}

CEncodingPipeline::CEncodingPipeline() : m_FileReader(new CSmplYUVReader)
{
    RouteQuickSyncErrorsToLog();
    // The extension buffers get their headers once, here. Later code stores only the addresses of
    // these members in the parameter lists, so the object must stay where it is while the SDK
    // parameters are in use.
    InitExtHeader(m_VppDoNotUse, MFX_EXTBUFF_VPP_DONOTUSE);
    InitExtHeader(m_MVCSeqDesc, MFX_EXTBUFF_MVC_SEQ_DESC);
    InitExtHeader(m_CodingOption, MFX_EXTBUFF_CODING_OPTION);
    InitExtHeader(m_CodingOption2, MFX_EXTBUFF_CODING_OPTION2);
    InitExtHeader(m_ExtHEVCParam, MFX_EXTBUFF_HEVC_PARAM);
    // The pool gets the address of the flag, not its value, so a stop requested later is visible
    // to it as well.
    m_TaskPool.SetStopFlag(&m_bStop);
}

CEncodingPipeline::~CEncodingPipeline()
{
    Close();
}

// Builds the pipeline step by step and returns at the first failure, leaving the parts already
// made to Close, which copes with a half-built object. Call Close before a second Init, because
// the component and allocator pointers are overwritten here without being freed.
mfxStatus CEncodingPipeline::Init(struHWEncParam* pParams)
{
    if (!pParams)
        return MFX_ERR_NULL_PTR;
    // Stored first because FillEncodeParams, FillVppParams and the version check below read it.
    // Bit 1 asks for multi-view coding, bit 2 for separate view output.
    m_MVCflags = static_cast<mfxU16>(pParams->MVC_flags);
    OpenOutputFiles(pParams);

    // Minor comes before Major in mfxVersion, so this asks for API 1.0 or later. Features that
    // need a newer version are checked one by one below, which gives a precise message instead of
    // a failed open.
    mfxVersion minVersion{{0, 1}};
    mfxStatus sts;
    if (pParams->bUseHWLib) {
        const mfxIMPL impl = pParams->memType == 2 ? (MFX_IMPL_HARDWARE_ANY | MFX_IMPL_VIA_D3D11) : MFX_IMPL_HARDWARE_ANY;
        // Any hardware adapter is tried first; if that fails, the default hardware adapter gets a
        // second chance. There is no fall back to software here.
        sts = OpenSession(m_mfxSession, impl, &minVersion);
        if (sts != MFX_ERR_NONE)
            sts = OpenSession(m_mfxSession, MFX_IMPL_HARDWARE, &minVersion);
    } else {
        sts = OpenSession(m_mfxSession, MFX_IMPL_SOFTWARE, &minVersion);
    }
    if (sts != MFX_ERR_NONE) {
        TS_LOG_WARNING("Quick Sync pipeline: no media-SDK session (status %d)", static_cast<int>(sts));
        PIPELINE_REPORT(sts);
        return sts;
    }
    // Set only after a successful open, because Close uses it to decide whether there is a session
    // to close.
    m_bSessionOpen = true;

    mfxVersion version{};
    sts = m_mfxSession.QueryVersion(&version);
    if (sts != MFX_ERR_NONE) {
        PIPELINE_REPORT(sts);
        return sts;
    }
    // Each row ties a requested option to the API feature it depends on. A row with needed ==
    // false is skipped, so an old SDK is refused only for something the caller asked for. The
    // messages take the major and minor version, in that order.
    struct Requirement {
        bool needed;
        int feature;
        const char* message;
    };
    const Requirement requirements[] = {
        {(m_MVCflags & 1) != 0, ENABLE_MVC, "error: MVC is not supported in the %d.%d API version\n"},
        {(m_MVCflags & 2) != 0, ENABLE_MVC_VIEW_OUTPUT, "error: MVC Viewoutput is not supported in the %d.%d API version\n"},
        {pParams->CodecId == MFX_CODEC_JPEG, ENABLE_JPEG, "error: Jpeg is not supported in the %d.%d API version\n"},
        {pParams->nRateControlMethod == MFX_RATECONTROL_LA, ENABLE_LOOK_AHEAD,
         "error: Look ahead is not supported in the %d.%d API version\n"},
    };
    for (const Requirement& r : requirements) {
        if (r.needed && !ApiVersionSupports(version, r.feature)) {
            TS_LOG_WARNING(r.message, version.Major, version.Minor);
            return MFX_ERR_UNSUPPORTED;
        }
    }

    m_memType = pParams->memType;
    // The display handle and the allocator must be in place before the encoder and filter are
    // created on this session.
    sts = SetupAllocator();
    if (sts != MFX_ERR_NONE)
        return sts;
    FillEncodeParams(pParams);
    FillVppParams(pParams);
    if (m_MVCflags & 1) {
        // FillEncodeParams has already listed the address of m_MVCSeqDesc. Filling the structure
        // now is early enough, since the SDK first reads it in AllocSurfaces.
        sts = BuildMvcDescription();
        if (sts != MFX_ERR_NONE)
            return sts;
    }

    m_pmfxENC = new (std::nothrow) MFXVideoENCODE(m_mfxSession);
    if (!m_pmfxENC)
        return MFX_ERR_MEMORY_ALLOC;
    const mfxFrameInfo& in = m_mfxVppParams.vpp.In;
    const mfxFrameInfo& out = m_mfxVppParams.vpp.Out;
    // The filter exists only when there is something to convert. FillVppParams copies the input
    // format to the output, so in practice a difference in size decides: 1920x1080 to 1280x720
    // creates it, equal sizes leave m_pmfxVPP null and pictures go straight into encoder surfaces.
    if (pParams->nDstWidth != pParams->nWidth || pParams->nDstHeight != pParams->nHeight || in.FourCC != out.FourCC) {
        m_pmfxVPP = new (std::nothrow) MFXVideoVPP(m_mfxSession);
        if (!m_pmfxVPP)
            return MFX_ERR_MEMORY_ALLOC;
    }
    return ReinitComponents(pParams);
}

mfxStatus CEncodingPipeline::FillEncodeParams(struHWEncParam* p)
{
    mfxInfoMFX& m = m_mfxEncParams.mfx;
    m.CodecId = p->CodecId;
    m.TargetUsage = static_cast<mfxU16>(p->nTargetUsage);
    m.RateControlMethod = static_cast<mfxU16>(p->nRateControlMethod);
    m.TargetKbps = static_cast<mfxU16>(p->nBitRate);
    // Allows the peak rate one per cent above the target: 4000 kbps gives 4040. The fraction is
    // cut off, and both rates must fit in 16 bits.
    m.MaxKbps = static_cast<mfxU16>(static_cast<mfxU32>(p->nBitRate * 1.01));
    // A closed GOP with a reference distance of 1 has no B pictures, so no picture waits for a
    // later one and the output keeps the input order. A GopPicSize of 0 leaves the GOP length to
    // the SDK.
    m.GopOptFlag = MFX_GOP_CLOSED;
    m.IdrInterval = 0;
    m.GopRefDist = 1;
    m.GopPicSize = 0;
    m.NumRefFrame = 1;
    m.CodecLevel = MFX_LEVEL_AVC_4;
    m.CodecProfile = (m_MVCflags & 1) ? MFX_PROFILE_AVC_STEREO_HIGH : 0;
    m.NumSlice = static_cast<mfxU16>(p->nNumSlice);
    m.EncodedOrder = 0;
    FrameRateToRational(p->dFrameRate, &m.FrameInfo.FrameRateExtN, &m.FrameInfo.FrameRateExtD);
    m.FrameInfo.FourCC = MFX_FOURCC_NV12;
    m.FrameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    m.FrameInfo.PicStruct = static_cast<mfxU16>(p->nPicStruct);
    // Width and Height are the padded surface size, while the crop fields carry the real picture.
    // A progressive 1920x1080 target becomes a 1920x1088 surface with a 1920x1080 crop.
    m.FrameInfo.Width = Align16(p->nDstWidth);
    m.FrameInfo.Height = AlignHeight(p->nDstHeight, m.FrameInfo.PicStruct);
    m.FrameInfo.CropX = 0;
    m.FrameInfo.CropY = 0;
    m.FrameInfo.CropW = static_cast<mfxU16>(p->nDstWidth);
    m.FrameInfo.CropH = static_cast<mfxU16>(p->nDstHeight);
    m_mfxEncParams.IOPattern =
        p->memType == 1 || p->memType == 2 ? MFX_IOPATTERN_IN_VIDEO_MEMORY : MFX_IOPATTERN_IN_SYSTEM_MEMORY;
    // AsyncDepth is also the number of tasks the pool is set up with, and the fewest encoder
    // surfaces AllocSurfaces accepts.
    m_mfxEncParams.AsyncDepth = 4;

    // The quantisers belong to constant-QP control; in any other mode these words are rates.
    if (m.RateControlMethod == MFX_RATECONTROL_CQP) {
        // The SDK keeps these fields in unions with InitialDelayInKB, TargetKbps and MaxKbps. In
        // constant-QP mode they replace the rates written above, so this block has to come after
        // those assignments.
        m.QPI = static_cast<mfxU16>(p->nQPI);
        m.QPP = static_cast<mfxU16>(p->nQPP);
        m.QPB = static_cast<mfxU16>(p->nQPB);
    }

    // The list is rebuilt from scratch, so running this method again does not add the same buffer
    // twice.
    m_EncExtParams.clear();
    if (m_MVCflags & 1)
        m_EncExtParams.push_back(reinterpret_cast<mfxExtBuffer*>(&m_MVCSeqDesc));
    if (m_MVCflags & 2) {
        m_CodingOption.ViewOutput = MFX_CODINGOPTION_ON;
        m_EncExtParams.push_back(reinterpret_cast<mfxExtBuffer*>(&m_CodingOption));
    }
    m_CodingOption2.LookAheadDepth = static_cast<mfxU16>(p->nLADepth);
    m_CodingOption2.MaxSliceSize = p->nMaxSliceSize;
    m_CodingOption2.IntRefQPDelta = 4;
    // Keeps the quantiser of P pictures between 20 and 35: the lower bound limits the bits spent
    // on easy pictures, the upper bound limits how coarse hard ones may get.
    m_CodingOption2.MinQPP = 20;
    m_CodingOption2.MaxQPP = 35;
    m_EncExtParams.push_back(reinterpret_cast<mfxExtBuffer*>(&m_CodingOption2));
    // HEVC can code sizes in multiples of 8, but the surface is padded to 16. For 1920x1080, 1080
    // % 16 is 8, so the exact 1920x1080 is passed on; without it the coded height would be the
    // padded 1088.
    if (p->CodecId == MFX_CODEC_HEVC && (m.FrameInfo.CropW % 16 == 8 || m.FrameInfo.CropH % 16 == 8)) {
        m_ExtHEVCParam.PicWidthInLumaSamples = m.FrameInfo.CropW;
        m_ExtHEVCParam.PicHeightInLumaSamples = m.FrameInfo.CropH;
        m_EncExtParams.push_back(reinterpret_cast<mfxExtBuffer*>(&m_ExtHEVCParam));
    }
    if (p->CodecId == MFX_CODEC_JPEG) {
        // The JPEG settings share a union with the GOP and rate-control fields. The block is
        // cleared so that the video values set above are not read as JPEG options; the codec and
        // frame description are saved first because the clearing removes them too.
        const mfxFrameInfo info = m.FrameInfo;
        const mfxU32 codec = m.CodecId;
        const mfxU16 usage = m.TargetUsage;
        std::memset(&m, 0, sizeof(m));
        m.CodecId = codec;
        m.TargetUsage = usage;
        m.FrameInfo = info;
        m.Interleaved = 1;
        m.Quality = static_cast<mfxU16>(p->nQuality);
        m.RestartInterval = 0;
    }
    // The pointer goes straight into the vector's storage, so it may be taken only after the last
    // push_back. A later push could move the storage and leave ExtParam dangling.
    m_mfxEncParams.ExtParam = m_EncExtParams.empty() ? nullptr : m_EncExtParams.data();
    m_mfxEncParams.NumExtParam = static_cast<mfxU16>(m_EncExtParams.size());
    return MFX_ERR_NONE;
}

mfxStatus CEncodingPipeline::FillVppParams(struHWEncParam* p)
{
    if (!p)
        return MFX_ERR_NULL_PTR;
    m_mfxVppParams.IOPattern = p->memType == 1 || p->memType == 2
                                   ? (MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY)
                                   : (MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
    // Describes the pictures as they arrive: NV12 surfaces of the source size, padded like the
    // encoder's, with the real size in the crop. FillSurfaceFromQueue relies on that crop to know
    // how many bytes a picture has.
    mfxFrameInfo& in = m_mfxVppParams.vpp.In;
    in.FourCC = MFX_FOURCC_NV12;
    in.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    in.PicStruct = static_cast<mfxU16>(p->nPicStruct);
    FrameRateToRational(p->dFrameRate, &in.FrameRateExtN, &in.FrameRateExtD);
    in.Width = Align16(p->nWidth);
    in.Height = AlignHeight(p->nHeight, in.PicStruct);
    in.CropX = 0;
    in.CropY = 0;
    in.CropW = static_cast<mfxU16>(p->nWidth);
    in.CropH = static_cast<mfxU16>(p->nHeight);
    mfxFrameInfo& out = m_mfxVppParams.vpp.Out;
    // The copy carries over format, picture structure and frame rate, so the filter converts none
    // of them; the lines after it change the surface size.
    out = in;
    out.Width = Align16(p->nDstWidth);
    out.Height = AlignHeight(p->nDstHeight, out.PicStruct);

    m_VppExtParams.clear();
    BuildVppExclusions();
    if (m_MVCflags & 1)
        m_VppExtParams.push_back(reinterpret_cast<mfxExtBuffer*>(&m_MVCSeqDesc));
    m_mfxVppParams.ExtParam = m_VppExtParams.empty() ? nullptr : m_VppExtParams.data();
    m_mfxVppParams.NumExtParam = static_cast<mfxU16>(m_VppExtParams.size());
    m_mfxVppParams.AsyncDepth = static_cast<mfxU16>(p->nAsyncDepth);
    return MFX_ERR_NONE;
}

// Tells the filter to leave out denoising, scene analysis, detail enhancement and colour
// adjustment, which it might otherwise apply by default. AlgList is owned by this object, and
// NumAlg must match its length because the SDK reads that many entries.
mfxStatus CEncodingPipeline::BuildVppExclusions()
{
    // Frees the list of an earlier call, which would otherwise leak when the parameters are filled
    // again.
    FreeVppExclusions();
    m_VppDoNotUse.NumAlg = 4;
    m_VppDoNotUse.AlgList = new (std::nothrow) mfxU32[4];
    if (!m_VppDoNotUse.AlgList) {
        // With no list the count must not stay at 4, or a reader would follow a null pointer.
        m_VppDoNotUse.NumAlg = 0;
        return MFX_ERR_MEMORY_ALLOC;
    }
    m_VppDoNotUse.AlgList[0] = MFX_EXTBUFF_VPP_DENOISE;
    m_VppDoNotUse.AlgList[1] = MFX_EXTBUFF_VPP_SCENE_ANALYSIS;
    m_VppDoNotUse.AlgList[2] = MFX_EXTBUFF_VPP_DETAIL;
    m_VppDoNotUse.AlgList[3] = MFX_EXTBUFF_VPP_PROCAMP;
    m_VppExtParams.push_back(reinterpret_cast<mfxExtBuffer*>(&m_VppDoNotUse));
    return MFX_ERR_NONE;
}

void CEncodingPipeline::FreeVppExclusions()
{
    delete[] m_VppDoNotUse.AlgList;
    m_VppDoNotUse.AlgList = nullptr;
    m_VppDoNotUse.NumAlg = 0;
}

// Describes a stereo stream in which view 1 is predicted from view 0. With m_nNumView at 0 or 1 it
// still builds two views, with the ids 0 and 1. The arrays belong to this object, and a failed
// allocation frees the ones made before it.
mfxStatus CEncodingPipeline::BuildMvcDescription()
{
    FreeMvcDescription();
    // Two views at least: with fewer there is nothing for view 1 to reference.
    const mfxU32 views = std::max<mfxU32>(m_nNumView, 2);
    // The trailing parentheses zero the entries, so views without explicit references have
    // reference counts of 0.
    m_MVCSeqDesc.View = new (std::nothrow) mfxMVCViewDependency[views]();
    if (!m_MVCSeqDesc.View)
        return MFX_ERR_MEMORY_ALLOC;
    m_MVCSeqDesc.NumView = m_MVCSeqDesc.NumViewAlloc = views;
    for (mfxU32 i = 0; i < views; ++i)
        m_MVCSeqDesc.View[i].ViewId = static_cast<mfxU16>(i);
    // View 1 refers to view 0 in both anchor pictures, which are the random access points, and the
    // pictures between them.
    m_MVCSeqDesc.View[1].NumAnchorRefsL0 = 1;
    m_MVCSeqDesc.View[1].AnchorRefL0[0] = 0;
    m_MVCSeqDesc.View[1].NumNonAnchorRefsL0 = 1;
    m_MVCSeqDesc.View[1].NonAnchorRefL0[0] = 0;

    m_MVCSeqDesc.ViewId = new (std::nothrow) mfxU16[views];
    if (!m_MVCSeqDesc.ViewId) {
        FreeMvcDescription();
        return MFX_ERR_MEMORY_ALLOC;
    }
    m_MVCSeqDesc.NumViewId = m_MVCSeqDesc.NumViewIdAlloc = views;
    for (mfxU32 i = 0; i < views; ++i)
        m_MVCSeqDesc.ViewId[i] = static_cast<mfxU16>(i);

    m_MVCSeqDesc.OP = new (std::nothrow) mfxMVCOperationPoint[1]();
    if (!m_MVCSeqDesc.OP) {
        FreeMvcDescription();
        return MFX_ERR_MEMORY_ALLOC;
    }
    m_MVCSeqDesc.NumOP = m_MVCSeqDesc.NumOPAlloc = 1;
    m_MVCSeqDesc.OP[0].NumViews = static_cast<mfxU16>(views);
    m_MVCSeqDesc.OP[0].NumTargetViews = static_cast<mfxU16>(views);
    // The operation point borrows the ViewId array instead of owning a copy. FreeMvcDescription
    // therefore deletes ViewId once and leaves TargetViewId alone.
    m_MVCSeqDesc.OP[0].TargetViewId = m_MVCSeqDesc.ViewId;
    return MFX_ERR_NONE;
}

// Deleting null is harmless and every pointer is reset, so this works on a partly built
// description and may be called repeatedly.
void CEncodingPipeline::FreeMvcDescription()
{
    delete[] m_MVCSeqDesc.View;
    delete[] m_MVCSeqDesc.ViewId;
    delete[] m_MVCSeqDesc.OP;
    m_MVCSeqDesc.View = nullptr;
    m_MVCSeqDesc.ViewId = nullptr;
    m_MVCSeqDesc.OP = nullptr;
    m_MVCSeqDesc.NumView = m_MVCSeqDesc.NumViewAlloc = 0;
    m_MVCSeqDesc.NumViewId = m_MVCSeqDesc.NumViewIdAlloc = 0;
    m_MVCSeqDesc.NumOP = m_MVCSeqDesc.NumOPAlloc = 0;
}

mfxStatus CEncodingPipeline::OpenOutputFiles(struHWEncParam*)
{
    return MFX_ERR_NONE;
}

void CEncodingPipeline::CloseOutputFiles()
{
    // Both slots may hold the same writer when two views go to one file. Clearing the second slot
    // prevents a double delete in the loop.
    if (m_FileWriters[0] == m_FileWriters[1])
        m_FileWriters[1] = nullptr;
    for (CSmplBitstreamWriter*& writer : m_FileWriters) {
        if (writer)
            writer->Close();
        delete writer;
        writer = nullptr;
    }
}

// Replaces the writer in the caller's slot, so the slot must hold null or a writer made with new.
// If the file can't be opened the new writer stays in the slot, still owned by it, and
// CloseOutputFiles disposes of it.
mfxStatus CEncodingPipeline::OpenOutputFile(CSmplBitstreamWriter** ppWriter, const char* fileName)
{
    if (!ppWriter) {
        PIPELINE_REPORT(MFX_ERR_NULL_PTR);
        return MFX_ERR_NULL_PTR;
    }
    delete *ppWriter;
    *ppWriter = new CSmplBitstreamWriter;
    const mfxStatus sts = (*ppWriter)->Open(fileName);
    if (sts != MFX_ERR_NONE)
        PIPELINE_REPORT(sts);
    return sts;
}

// Turns the session's implementation into a zero-based adapter number: HARDWARE2 gives 1,
// HARDWARE4 gives 3, and plain hardware or software gives 0. Without a session it opens a
// short-lived one to ask; if that fails, impl stays at software and the answer is 0.
mfxU32 CEncodingPipeline::AdapterIndex(MFXVideoSession* pSession)
{
    mfxIMPL impl = MFX_IMPL_SOFTWARE;
    if (pSession) {
        pSession->QueryIMPL(&impl);
    } else {
        MFXVideoSession probe;
        mfxVersion version{{1, 1}};
        if (OpenSession(probe, MFX_IMPL_HARDWARE_ANY, &version) == MFX_ERR_NONE)
            probe.QueryIMPL(&impl);
        probe.Close();
    }
    // The mask drops the flags for the acceleration interface, such as Direct3D 11, which would
    // otherwise keep the cases from matching.
    switch (MFX_IMPL_BASETYPE(impl)) {
    case MFX_IMPL_HARDWARE2:
        return 1;
    case MFX_IMPL_HARDWARE3:
        return 2;
    case MFX_IMPL_HARDWARE4:
        return 3;
    default:
        return 0;
    }
}

mfxStatus CEncodingPipeline::OpenDevice()
{
    DeviceFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_seamMutex);
        factory = g_deviceFactory;
    }
    // An installed factory takes precedence over the VA display device. A factory that returns
    // null is reported as an allocation failure.
    m_hwdev = factory ? factory() : std::unique_ptr<CHWDevice>(new TsVaDisplayDevice);
    if (!m_hwdev)
        return MFX_ERR_MEMORY_ALLOC;
    const mfxStatus sts = m_hwdev->Init(nullptr, 0, AdapterIndex(&m_mfxSession));
    if (sts != MFX_ERR_NONE)
        PIPELINE_REPORT(sts);
    return sts;
}

void CEncodingPipeline::ReleaseDevice()
{
    m_hwdev.reset();
}

mfxStatus CEncodingPipeline::SetupAllocator()
{
    // Software is the starting value, so a failed query skips the device setup.
    mfxIMPL impl = MFX_IMPL_SOFTWARE;
    m_mfxSession.QueryIMPL(&impl);
    if (MFX_IMPL_BASETYPE(impl) != MFX_IMPL_SOFTWARE) {
        // A hardware implementation finds its GPU through the VA display; it must have it
        // before any component is made, whatever memory the pictures are in.
        mfxStatus sts = OpenDevice();
        if (sts != MFX_ERR_NONE)
            return sts;
        mfxHDL handle = nullptr;
        sts = m_hwdev->GetHandle(MFX_HANDLE_VA_DISPLAY, &handle);
        if (sts == MFX_ERR_NONE)
            sts = m_mfxSession.SetHandle(MFX_HANDLE_VA_DISPLAY, handle);
        if (sts != MFX_ERR_NONE) {
            PIPELINE_REPORT(sts);
            return sts;
        }
    }
    if (m_memType != 0) {
        TS_LOG_WARNING("Quick Sync pipeline: memory type %u needs Direct3D surfaces; only system memory is offered",
                       m_memType);
        return MFX_ERR_UNSUPPORTED;
    }
    m_pMFXAllocator = new (std::nothrow) SysMemFrameAllocator;
    if (!m_pMFXAllocator)
        return MFX_ERR_MEMORY_ALLOC;
    // With this false, AllocSurfaces locks every frame once and keeps the plane pointers, and
    // EncodeLoop does not lock or unlock around each picture.
    m_bExternalAlloc = false;
    const mfxStatus sts = m_pMFXAllocator->Init(m_pmfxAllocatorParams);
    if (sts != MFX_ERR_NONE)
        PIPELINE_REPORT(sts);
    return sts;
}

void CEncodingPipeline::ReleaseAllocator()
{
    delete m_pMFXAllocator;
    m_pMFXAllocator = nullptr;
    delete m_pmfxAllocatorParams;
    m_pmfxAllocatorParams = nullptr;
}

// Asks the encoder and the filter how many surfaces they want, allocates the frames and wraps them
// in mfxFrameSurface1 arrays. The encoder's pool doubles as the filter's output. A failure can
// leave part of this in place; FreeSurfaces clears it.
mfxStatus CEncodingPipeline::AllocSurfaces()
{
    if (!m_pmfxENC)
        return MFX_ERR_NOT_INITIALIZED;
    mfxFrameAllocRequest encRequest{};
    mfxStatus sts = m_pmfxENC->QueryIOSurf(&m_mfxEncParams, &encRequest);
    // SDK warnings are positive and errors negative, so this lets warnings through.
    if (sts < MFX_ERR_NONE) {
        PIPELINE_REPORT(sts);
        return sts;
    }
    if (encRequest.NumFrameSuggested < m_mfxEncParams.AsyncDepth)
        return MFX_ERR_MEMORY_ALLOC;
    mfxU16 encCount = encRequest.NumFrameSuggested;

    mfxFrameAllocRequest vppRequest[2] = {};
    if (m_pmfxVPP) {
        sts = m_pmfxVPP->QueryIOSurf(&m_mfxVppParams, vppRequest);
        if (sts < MFX_ERR_NONE) {
            PIPELINE_REPORT(sts);
            return sts;
        }
        encCount = static_cast<mfxU16>(encCount + vppRequest[0].NumFrameSuggested - m_mfxEncParams.AsyncDepth + 1);
    }
    // Minimum and suggestion are set to the same number, so the allocator is given one definite
    // count.
    encRequest.NumFrameSuggested = encRequest.NumFrameMin = encCount;
    encRequest.Info = m_mfxEncParams.mfx.FrameInfo;
    if (m_pmfxVPP)
        encRequest.Type |= MFX_MEMTYPE_FROM_VPPOUT;
    // The qualified name picks the callback member of the SDK's C structure, which takes pthis as
    // its first argument, rather than a method of the same name in the derived class.
    sts = m_pMFXAllocator->mfxFrameAllocator::Alloc(m_pMFXAllocator->pthis, &encRequest, &m_EncResponse);
    if (sts != MFX_ERR_NONE) {
        PIPELINE_REPORT(sts);
        return sts;
    }
    if (m_pmfxVPP) {
        vppRequest[0].Info = m_mfxVppParams.vpp.In;
        sts = m_pMFXAllocator->mfxFrameAllocator::Alloc(m_pMFXAllocator->pthis, &vppRequest[0], &m_VppResponse);
        if (sts != MFX_ERR_NONE) {
            PIPELINE_REPORT(sts);
            return sts;
        }
    }

    // Used for both pools. Surfaces start zeroed, so none is marked as locked, and each then
    // receives the format and either a memory id or, for system memory, plane pointers from Lock.
    // The count is set before locking, so it matches the array even when a lock fails.
    const auto buildSurfaces = [this](const mfxFrameAllocResponse& response, const mfxFrameInfo& info,
                                      mfxFrameSurface1*& surfaces, mfxU16& count) {
        surfaces = new (std::nothrow) mfxFrameSurface1[response.NumFrameActual]();
        if (!surfaces)
            return MFX_ERR_MEMORY_ALLOC;
        count = response.NumFrameActual;
        for (mfxU16 i = 0; i < count; ++i) {
            surfaces[i].Info = info;
            if (m_bExternalAlloc) {
                surfaces[i].Data.MemId = response.mids[i];
            } else {
                const mfxStatus lockSts = m_pMFXAllocator->mfxFrameAllocator::Lock(m_pMFXAllocator->pthis,
                                                                                   response.mids[i], &surfaces[i].Data);
                if (lockSts != MFX_ERR_NONE)
                    return lockSts;
            }
        }
        return MFX_ERR_NONE;
    };
    sts = buildSurfaces(m_EncResponse, m_mfxEncParams.mfx.FrameInfo, m_pEncSurfaces, m_nEncSurfaces);
    if (sts == MFX_ERR_NONE && m_pmfxVPP)
        sts = buildSurfaces(m_VppResponse, m_mfxVppParams.vpp.In, m_pVppSurfaces, m_nVppSurfaces);
    if (sts != MFX_ERR_NONE)
        PIPELINE_REPORT(sts);
    return sts;
}

// Drops the surface arrays first, since they only refer to the frames, and then returns the
// frames. The frames go back through m_pMFXAllocator, so this must run before ReleaseAllocator.
// Both responses are zeroed afterwards, so a second call does not free them again.
void CEncodingPipeline::FreeSurfaces()
{
    delete[] m_pEncSurfaces;
    m_pEncSurfaces = nullptr;
    m_nEncSurfaces = 0;
    delete[] m_pVppSurfaces;
    m_pVppSurfaces = nullptr;
    m_nVppSurfaces = 0;
    if (m_pMFXAllocator) {
        if (m_EncResponse.mids)
            m_pMFXAllocator->mfxFrameAllocator::Free(m_pMFXAllocator->pthis, &m_EncResponse);
        if (m_VppResponse.mids)
            m_pMFXAllocator->mfxFrameAllocator::Free(m_pMFXAllocator->pthis, &m_VppResponse);
    }
    m_EncResponse = mfxFrameAllocResponse{};
    m_VppResponse = mfxFrameAllocResponse{};
}

// Closes and reopens encoder, filter, surfaces and tasks with the settings held in m_mfxEncParams
// and m_mfxVppParams. It checks pParams for null but takes no values from it, so new settings must
// go through the fill methods first.
mfxStatus CEncodingPipeline::ReinitComponents(struHWEncParam* pParams)
{
    if (!pParams)
        return MFX_ERR_NULL_PTR;
    if (!m_pmfxENC)
        return MFX_ERR_NOT_INITIALIZED;
    mfxStatus sts = m_pmfxENC->Close();
    // NOT_INITIALIZED is the normal answer when Init calls this on a new encoder, so it doesn't
    // count as a failure.
    if (sts < MFX_ERR_NONE && sts != MFX_ERR_NOT_INITIALIZED) {
        PIPELINE_REPORT(sts);
        return sts;
    }
    if (m_pmfxVPP) {
        sts = m_pmfxVPP->Close();
        if (sts < MFX_ERR_NONE && sts != MFX_ERR_NOT_INITIALIZED) {
            PIPELINE_REPORT(sts);
            return sts;
        }
    }
    // Surfaces may go only after both components are closed, because a running component can still
    // be reading or writing them.
    FreeSurfaces();
    m_TaskPool.CloseTasks();
    sts = AllocSurfaces();
    if (sts != MFX_ERR_NONE)
        return sts;

    sts = m_pmfxENC->Init(&m_mfxEncParams);
    if (sts == MFX_WRN_PARTIAL_ACCELERATION)
        TS_LOG_WARNING("WARNING: partial acceleration");
    if (sts < MFX_ERR_NONE) {
        PIPELINE_REPORT(sts);
        return sts;
    }
    if (m_pmfxVPP) {
        sts = m_pmfxVPP->Init(&m_mfxVppParams);
        if (sts == MFX_WRN_PARTIAL_ACCELERATION)
            TS_LOG_WARNING("WARNING: partial acceleration");
        if (sts < MFX_ERR_NONE) {
            PIPELINE_REPORT(sts);
            return sts;
        }
    }
    const mfxFrameInfo& info = m_mfxEncParams.mfx.FrameInfo;
    // The third argument is the task count, the fourth the starting size of each bitstream buffer.
    // For 1920x1088 that is 1920 * 1088 * 4 = 8355840 bytes; GrowBitstream enlarges a buffer that
    // still proves too small.
    sts = m_TaskPool.Init(&m_mfxSession, m_FileWriters[0], m_mfxEncParams.AsyncDepth,
                          static_cast<mfxU32>(info.Width) * info.Height * 4, m_FileWriters[1]);
    if (sts != MFX_ERR_NONE)
        PIPELINE_REPORT(sts);
    return sts;
}

mfxStatus CEncodingPipeline::RecoverDevice()
{
    // The VA display stays valid through a loss; reopening it would leave the session with a
    // handle to a display that is gone.
    if (m_memType == 0 || !m_hwdev)
        return MFX_ERR_NONE;
    return m_hwdev->Reset();
}

void CEncodingPipeline::PrintSummary()
{
    mfxVersion version{};
    mfxIMPL impl = 0;
    m_mfxSession.QueryVersion(&version);
    m_mfxSession.QueryIMPL(&impl);
    const mfxFrameInfo& in = m_mfxVppParams.vpp.In;
    const mfxFrameInfo& out = m_mfxEncParams.mfx.FrameInfo;
    TS_LOG_INFO("Encoding Sample Version %s", "1.0.0.0");
    TS_LOG_INFO("Input format\t%s", ColorFormatName(in.FourCC));
    TS_LOG_INFO("Output format\t%s", FourccToString(m_mfxEncParams.mfx.CodecId).c_str());
    TS_LOG_INFO("Source picture:\tResolution\t%dx%d\tCrop X,Y,W,H\t%d,%d,%d,%d", in.Width, in.Height, in.CropX,
                in.CropY, in.CropW, in.CropH);
    TS_LOG_INFO("Destination picture:\tResolution\t%dx%d\tCrop X,Y,W,H\t%d,%d,%d,%d", out.Width, out.Height, out.CropX,
                out.CropY, out.CropW, out.CropH);
    TS_LOG_INFO("Frame rate\t%.2f", FrameRateFromRational(out.FrameRateExtN, out.FrameRateExtD));
    TS_LOG_INFO("Bit rate(Kbps)\t%d", m_mfxEncParams.mfx.TargetKbps);
    TS_LOG_INFO("Target usage\t%s", TargetUsageName(m_mfxEncParams.mfx.TargetUsage));
    TS_LOG_INFO("Memory type\t%s", m_memType == 1 ? "d3d" : m_memType == 2 ? "d3d11" : "system");
    // The interface is a number within these bits, not a set of flags, so the bits are masked out
    // and compared as a whole.
    TS_LOG_INFO("Media SDK impl\t\t%s", MFX_IMPL_VIA_D3D11 == (impl & 0x0F00) ? "hw_d3d11"
                                        : MFX_IMPL_BASETYPE(impl) == MFX_IMPL_SOFTWARE ? "sw" : "hw");
    TS_LOG_INFO("Media SDK version\t%d.%d", version.Major, version.Minor);
}

// Enlarges a task's buffer after the encoder has found it too small. A buffer of 8355840 bytes
// with a suggestion of 1000 KB becomes 16711680 bytes, because doubling wins over 1000000. If
// growing fails the buffer is freed, so the task can't be used for output until it gets a new one.
mfxStatus CEncodingPipeline::GrowBitstream(mfxBitstream* pBS)
{
    if (!pBS)
        return MFX_ERR_NULL_PTR;
    if (!m_pmfxENC)
        return MFX_ERR_NOT_INITIALIZED;
    mfxVideoParam par{};
    // A failed query is reported but does not stop the growth, since the doubling below doesn't
    // depend on it.
    mfxStatus sts = m_pmfxENC->GetVideoParam(&par);
    if (sts != MFX_ERR_NONE)
        PIPELINE_REPORT(sts);
    // The SDK treats a multiplier of 0 as 1; using the 0 directly would turn the suggestion into
    // nothing.
    const mfxU32 multiplier = par.mfx.BRCParamMultiplier ? par.mfx.BRCParamMultiplier : 1;
    const uint64_t suggested = static_cast<uint64_t>(par.mfx.BufferSizeInKB) * multiplier * 1000;
    // At least double: the encoder's suggestion is often below what the buffer already holds.
    const uint64_t size = std::max<uint64_t>(suggested, static_cast<uint64_t>(pBS->MaxLength) * 2);
    // The sum is done in 64 bits and capped here, because doubling a length of 2 GiB or more would
    // wrap around in 32 bits.
    sts = GrowBitstreamBuffer(pBS, static_cast<mfxU32>(std::min<uint64_t>(size, 0xFFFFFFFFu)));
    if (sts != MFX_ERR_NONE) {
        FreeBitstreamBuffer(pBS);
        PIPELINE_REPORT(sts);
    }
    return sts;
}

// Gets a task to submit work with. NOT_FOUND means that all are in flight; waiting for the oldest
// one makes room, and the second attempt should then succeed. This also holds the loop back when
// the encoder is slower than the input.
mfxStatus CEncodingPipeline::AcquireTask(CEncTask** ppTask)
{
    mfxStatus sts = m_TaskPool.AcquireTask(ppTask);
    if (sts == MFX_ERR_NOT_FOUND) {
        sts = m_TaskPool.SyncOldestTask();
        if (sts != MFX_ERR_NONE) {
            if (!IsStopping())
                PIPELINE_REPORT(sts);
            return sts;
        }
        sts = m_TaskPool.AcquireTask(ppTask);
    }
    return sts;
}

// Polls until a surface is free. The invalid index can mean a timeout or a stop, and a stop can
// also come with a valid index, so callers check IsStopping before they judge the index.
mfxU16 CEncodingPipeline::WaitForFreeSurface(mfxFrameSurface1* pool, mfxU16 count)
{
    for (mfxU32 waited = 0; waited < kFreeSurfaceWaitMs; waited += 10) {
        const mfxU16 index = FindFreeSurface(pool, count);
        if (index != MSDK_INVALID_SURF_IDX || IsStopping())
            return index;
        SleepMs(10);
    }
    return MSDK_INVALID_SURF_IDX;
}

// Submits one surface, or null to ask for pictures the encoder still holds. NONE means the task
// was accepted; MORE_DATA passes through to the caller and means the encoder took the input
// without producing output yet.
mfxStatus CEncodingPipeline::EncodeWithRetries(mfxFrameSurface1* pSurface, CEncTask* pTask)
{
    for (;;) {
        if (IsStopping())
            return MFX_ERR_ABORTED;
        mfxStatus sts = m_pmfxENC->EncodeFrameAsync(nullptr, pSurface, &pTask->mfxBS, &pTask->EncSyncP);
        // A warning with a sync point means the work was accepted. Without one nothing was
        // submitted, so the same surface is tried again. This relies on EncSyncP being null when
        // the task comes in.
        if (sts > MFX_ERR_NONE && pTask->EncSyncP)
            return MFX_ERR_NONE;
        if (sts > MFX_ERR_NONE) {
            if (sts == MFX_WRN_DEVICE_BUSY)
                SleepMs(1);
            continue;
        }
        // The frame was not encoded, so it is submitted again once the buffer is larger.
        if (sts == MFX_ERR_NOT_ENOUGH_BUFFER) {
            sts = GrowBitstream(&pTask->mfxBS);
            if (sts != MFX_ERR_NONE)
                return sts;
            continue;
        }
        if (sts == MFX_ERR_MORE_BITSTREAM)
            return MFX_ERR_NONE;
        return sts;
    }
}

// Same retry scheme as EncodeWithRetries. MORE_DATA and MORE_SURFACE go back to the caller, which
// must handle them; *pSync must be null on entry, or a plain warning would pass for accepted work.
mfxStatus CEncodingPipeline::RunVppWithRetries(mfxFrameSurface1* pIn, mfxFrameSurface1* pOut, mfxSyncPoint* pSync)
{
    for (;;) {
        if (IsStopping())
            return MFX_ERR_ABORTED;
        const mfxStatus sts = m_pmfxVPP->RunFrameVPPAsync(pIn, pOut, nullptr, pSync);
        if (sts > MFX_ERR_NONE && *pSync)
            return MFX_ERR_NONE;
        if (sts > MFX_ERR_NONE) {
            if (sts == MFX_WRN_DEVICE_BUSY)
                SleepMs(1);
            continue;
        }
        return sts;
    }
}

// Runs until it is stopped or a step fails. Each turn takes a task and a free encoder surface,
// fills a surface from the queue, passes it through the filter if there is one and submits the
// result. A stop counts as a normal end and returns MFX_ERR_NONE, whatever status the interrupted
// step gave.
mfxStatus CEncodingPipeline::EncodeLoop()
{
    if (!m_pmfxENC)
        return MFX_ERR_NOT_INITIALIZED;
    mfxStatus sts = MFX_ERR_NONE;
    mfxU16 viewId = 0;
    bool moreVppOutput = false;
    // Lives outside the loop because one filter input can yield several outputs; the next turn
    // then passes the same surface again.
    mfxFrameSurface1* pVppSurface = nullptr;

    // MORE_DATA is negative like an error but only means that more input is needed, so it is let
    // through by name.
    while (sts >= MFX_ERR_NONE || sts == MFX_ERR_MORE_DATA) {
        if (IsStopping())
            return MFX_ERR_NONE;
        SleepMs(1);
        CEncTask* pTask = nullptr;
        sts = AcquireTask(&pTask);
        if (sts != MFX_ERR_NONE)
            break;
        const mfxU16 encIndex = WaitForFreeSurface(m_pEncSurfaces, m_nEncSurfaces);
        if (IsStopping())
            return MFX_ERR_NONE;
        if (encIndex == MSDK_INVALID_SURF_IDX) {
            PIPELINE_REPORT(MFX_ERR_MEMORY_ALLOC);
            return MFX_ERR_MEMORY_ALLOC;
        }
        mfxFrameSurface1* pEncSurface = &m_pEncSurfaces[encIndex];

        if (!moreVppOutput) {
            // Without a filter the picture is written directly into the encoder's surface, which
            // saves a copy. With one it goes into a surface from the filter's own pool.
            mfxFrameSurface1* pFill = pEncSurface;
            if (m_pmfxVPP) {
                const mfxU16 vppIndex = WaitForFreeSurface(m_pVppSurfaces, m_nVppSurfaces);
                if (IsStopping())
                    return MFX_ERR_NONE;
                if (vppIndex == MSDK_INVALID_SURF_IDX) {
                    PIPELINE_REPORT(MFX_ERR_MEMORY_ALLOC);
                    return MFX_ERR_MEMORY_ALLOC;
                }
                pVppSurface = &m_pVppSurfaces[vppIndex];
                pFill = pVppSurface;
            }
            if (m_bExternalAlloc) {
                sts = m_pMFXAllocator->mfxFrameAllocator::Lock(m_pMFXAllocator->pthis, pFill->Data.MemId,
                                                               &pFill->Data);
                if (sts != MFX_ERR_NONE)
                    break;
            }
            pFill->Info.FrameId.ViewId = viewId;
            // An empty queue and a rejected picture both lead to another attempt after 5 ms. A
            // rejected picture has already left the queue, so the next attempt looks at the one
            // behind it.
            while (FillSurfaceFromQueue(pFill) != MFX_ERR_NONE) {
                if (IsStopping())
                    return MFX_ERR_NONE;
                SleepMs(5);
            }
            // Successive pictures belong to views 0, 1, 0, 1 and so on, so the caller must queue
            // the two views alternately. The view changes only after a picture has been copied.
            if (m_MVCflags & 1)
                viewId = viewId ? 0 : 1;
            if (m_bExternalAlloc) {
                sts = m_pMFXAllocator->mfxFrameAllocator::Unlock(m_pMFXAllocator->pthis, pFill->Data.MemId,
                                                                 &pFill->Data);
                if (sts != MFX_ERR_NONE)
                    break;
            }
        }

        if (m_pmfxVPP) {
            moreVppOutput = false;
            mfxSyncPoint vppSync = nullptr;
            sts = RunVppWithRetries(pVppSurface, pEncSurface, &vppSync);
            if (IsStopping())
                return MFX_ERR_NONE;
            // The filter has taken the picture but has nothing to give yet. The encoder surface
            // was not filled, so encoding is skipped and the next turn reads another picture.
            if (sts == MFX_ERR_MORE_DATA)
                continue;
            if (sts == MFX_ERR_MORE_SURFACE) {
                // The output is valid and more will follow from the same input. It is encoded now,
                // and the flag keeps the next turn from taking a picture off the queue.
                moreVppOutput = true;
                sts = MFX_ERR_NONE;
            } else if (sts != MFX_ERR_NONE) {
                break;
            }
            // The filter may still be writing the surface. Its sync point is kept with the task
            // whose encoding depends on that result.
            if (vppSync)
                pTask->DependentVppTasks.push_back(vppSync);
        }

        sts = EncodeWithRetries(pEncSurface, pTask);
        if (IsStopping())
            return MFX_ERR_NONE;
    }

    if (sts == MFX_ERR_MORE_DATA)
        sts = MFX_ERR_NONE;
    if (sts != MFX_ERR_NONE) {
        PIPELINE_REPORT(sts);
        return sts;
    }

    if (m_pmfxVPP) {
        for (;;) {
            const mfxU16 encIndex = WaitForFreeSurface(m_pEncSurfaces, m_nEncSurfaces);
            if (IsStopping())
                return MFX_ERR_NONE;
            if (encIndex == MSDK_INVALID_SURF_IDX)
                return MFX_ERR_MEMORY_ALLOC;
            mfxSyncPoint vppSync = nullptr;
            // A null input asks the filter for output it still holds; MORE_DATA then means that it
            // is empty, which is the expected end of this loop.
            sts = RunVppWithRetries(nullptr, &m_pEncSurfaces[encIndex], &vppSync);
            if (sts == MFX_ERR_MORE_SURFACE)
                continue;
            if (sts != MFX_ERR_NONE)
                break;
            CEncTask* pTask = nullptr;
            sts = AcquireTask(&pTask);
            if (sts != MFX_ERR_NONE)
                break;
            if (vppSync)
                pTask->DependentVppTasks.push_back(vppSync);
            sts = EncodeWithRetries(&m_pEncSurfaces[encIndex], pTask);
            if (sts != MFX_ERR_NONE)
                break;
        }
        if (IsStopping())
            return MFX_ERR_NONE;
        if (sts != MFX_ERR_MORE_DATA) {
            PIPELINE_REPORT(sts);
            return sts;
        }
    }

    for (;;) {
        CEncTask* pTask = nullptr;
        sts = AcquireTask(&pTask);
        if (sts != MFX_ERR_NONE)
            break;
        // A null surface does the same for the encoder, and here too MORE_DATA marks the end.
        sts = EncodeWithRetries(nullptr, pTask);
        if (sts < MFX_ERR_NONE)
            break;
    }
    if (IsStopping())
        return MFX_ERR_NONE;
    if (sts != MFX_ERR_MORE_DATA) {
        PIPELINE_REPORT(sts);
        return sts;
    }

    for (;;) {
        if (IsStopping())
            return MFX_ERR_NONE;
        // Waits for the submitted tasks in order of age. NOT_FOUND means that none is left and is
        // turned into success below.
        sts = m_TaskPool.SyncOldestTask();
        if (sts != MFX_ERR_NONE)
            break;
    }
    if (sts == MFX_ERR_NOT_FOUND)
        return MFX_ERR_NONE;
    if (IsStopping())
        return MFX_ERR_NONE;
    if (sts < MFX_ERR_NONE)
        PIPELINE_REPORT(sts);
    return sts;
}

// Takes ownership of pFrame, which must come from new; null is ignored. When the queue grows past
// kMaxQueuedPictures the oldest picture is dropped, which keeps delay and memory bounded at the
// cost of a gap in the video.
void CEncodingPipeline::QueueInputFrame(struHWFrame* pFrame)
{
    if (!pFrame)
        return;
    struHWFrame* dropped = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inputQueue.push_back(pFrame);
        if (m_inputQueue.size() > kMaxQueuedPictures) {
            dropped = m_inputQueue.front();
            m_inputQueue.pop_front();
            ++m_droppedPictures;
        }
    }
    // Logging and deleting wait until the lock is released, so that they don't hold up EncodeLoop.
    if (dropped) {
        TS_LOG_WARNING("Quick Sync pipeline: the encoder falls behind; picture of %llu ms dropped",
                       static_cast<unsigned long long>(dropped->nTime));
        delete dropped;
    }
}

size_t CEncodingPipeline::QueuedPictures()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inputQueue.size();
}

// Copies the oldest queued picture, three tightly packed planes in the order Y, U, V, into a
// surface. Returns MORE_DATA when the queue is empty and UNSUPPORTED when the picture doesn't fit.
// The surface's memory must already be accessible.
mfxStatus CEncodingPipeline::FillSurfaceFromQueue(mfxFrameSurface1* pSurface)
{
    std::unique_ptr<struHWFrame> picture;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_inputQueue.empty())
            return MFX_ERR_MORE_DATA;
        // The picture is owned from here on, so it is deleted on every way out, whether it was
        // copied or rejected.
        picture.reset(m_inputQueue.front());
        m_inputQueue.pop_front();
    }
    const mfxFrameInfo& info = pSurface->Info;
    mfxFrameData& data = pSurface->Data;
    if (info.FourCC != MFX_FOURCC_NV12 && info.FourCC != MFX_FOURCC_YV12) {
        TS_LOG_WARNING("Quick Sync pipeline: surface format %08x takes no pictures; picture dropped", info.FourCC);
        return MFX_ERR_UNSUPPORTED;
    }
    // The crop gives the true picture size; the padded surface size is used only if either crop
    // dimension is 0.
    const mfxU32 w = info.CropW && info.CropH ? info.CropW : info.Width;
    const mfxU32 h = info.CropW && info.CropH ? info.CropH : info.Height;
    // The filter writes chroma of (W + 1) / 2 x (H + 1) / 2.
    const mfxU32 cw = (w + 1) / 2;
    // Rounding up covers odd sizes: 5x3 has chroma planes of 3x2 samples.
    const mfxU32 ch = (h + 1) / 2;
    if (cw > kMaxChromaRowBytes) {
        TS_LOG_WARNING("Quick Sync pipeline: a picture %u wide is beyond the encoder's rows; dropped", w);
        return MFX_ERR_UNSUPPORTED;
    }
    // Luma plus two chroma planes: 1920x1080 needs 2073600 + 2 * 960 * 540 = 3110400 bytes. The
    // check comes before any copying, so a short buffer is not read past its end.
    const uint64_t needed = static_cast<uint64_t>(w) * h + 2ull * cw * ch;
    if (!picture->pData || picture->nSize < needed) {
        TS_LOG_WARNING("Quick Sync pipeline: picture of %llu ms holds %u bytes, %llu needed for %ux%u; dropped",
                       static_cast<unsigned long long>(picture->nTime), picture->nSize,
                       static_cast<unsigned long long>(needed), w, h);
        return MFX_ERR_UNSUPPORTED;
    }
    const mfxU32 pitch = data.Pitch;
    const mfxU8* src = picture->pData;
    mfxU8* y = data.Y + info.CropY * pitch + info.CropX;
    // Copied row by row because the source rows are w bytes apart and the surface rows are pitch
    // bytes apart, which is usually more.
    for (mfxU32 row = 0; row < h; ++row)
        std::memcpy(y + row * pitch, src + row * w, w);
    const mfxU8* srcU = src + static_cast<size_t>(w) * h;
    const mfxU8* srcV = srcU + static_cast<size_t>(cw) * ch;
    // Rounding up can give more chroma rows than the surface has: with a height of 3 and no crop,
    // ch is 2 but only 3 / 2 = 1 row fits. The smaller number keeps the copy inside the plane.
    const mfxU32 rows = std::min(ch, (static_cast<mfxU32>(info.Height) - info.CropY) / 2);
    if (info.FourCC == MFX_FOURCC_NV12) {
        mfxU8* uv = data.UV + (info.CropY / 2) * pitch + info.CropX;
        for (mfxU32 row = 0; row < rows; ++row) {
            mfxU8* dst = uv + row * pitch;
            const mfxU8* u = srcU + row * cw;
            const mfxU8* v = srcV + row * cw;
            for (mfxU32 x = 0; x < cw; ++x) {
                // NV12 holds chroma in one plane of alternating U and V bytes, so the two source
                // planes are interleaved here.
                dst[2 * x] = u[x];
                dst[2 * x + 1] = v[x];
            }
        }
    } else {
        // In the planar layout each chroma row takes half the luma pitch. U and V have their own
        // pointers, so the order of the planes in memory doesn't matter.
        const mfxU32 halfPitch = pitch / 2;
        mfxU8* u = data.U + (info.CropY / 2) * halfPitch + info.CropX / 2;
        mfxU8* v = data.V + (info.CropY / 2) * halfPitch + info.CropX / 2;
        for (mfxU32 row = 0; row < rows; ++row) {
            std::memcpy(u + row * halfPitch, srcU + row * cw, cw);
            std::memcpy(v + row * halfPitch, srcV + row * cw, cw);
        }
    }
    // The stamp rides with the picture through the encoder.
    data.TimeStamp = picture->nTime;
    return MFX_ERR_NONE;
}

struHWFrame* CEncodingPipeline::TakeOutput()
{
    return m_TaskPool.TakeOutput();
}

// Releases everything in order of dependence and leaves the pointers null, so it works after a
// failed Init and again from the destructor. No thread may still be in EncodeLoop, because the
// encoder and the surfaces disappear here.
void CEncodingPipeline::Close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (struHWFrame* frame : m_inputQueue)
            delete frame;
        m_inputQueue.clear();
    }
    // The components go first: they belong to the session and may still use surfaces and the
    // buffers listed in their parameters.
    delete m_pmfxENC;
    m_pmfxENC = nullptr;
    delete m_pmfxVPP;
    m_pmfxVPP = nullptr;
    FreeMvcDescription();
    FreeVppExclusions();
    FreeSurfaces();
    // The pool was given the session and the file writers, so it is closed before either of them.
    m_TaskPool.Close();
    if (m_bSessionOpen)
        m_mfxSession.Close();
    m_bSessionOpen = false;
    if (m_FileReader)
        m_FileReader->Close();
    CloseOutputFiles();
    ReleaseAllocator();
    // The device goes last because the session was given its display handle and must be closed
    // before the display disappears.
    ReleaseDevice();
}
