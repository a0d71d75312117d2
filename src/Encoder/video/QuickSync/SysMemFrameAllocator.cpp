/*
 * Provides frame surfaces in ordinary heap memory through two layers. SysMemBufferAllocator issues
 * raw blocks and remembers each one until it is freed; SysMemFrameAllocator puts a frame header
 * and the planes inside such a block. AllocSet stores the request's frame info in that header, and
 * Lock reads it back to work out plane pointers and pitch, so a memory id alone is enough to
 * describe a frame. PlaneBytes and Lock must agree on the layout of every format. Init has to
 * supply a buffer allocator before frames can be allocated, locked or released.
 */
#include "SysMemFrameAllocator.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr mfxU32 kBufferId = MFX_MAKEFOURCC('B', 'U', 'F', 'F');
constexpr mfxU32 kFrameId = MFX_MAKEFOURCC('F', 'R', 'M', 'E');
// Room for BufferHeader plus the shift made by DataOf, which is at most 63 bytes.
constexpr mfxU32 kBufferOverhead = 64;

struct BufferHeader {
    mfxU32 id;
    mfxU32 nbytes;
    mfxU16 type;
};

struct FrameHeader {
    mfxU32 id;
    mfxFrameInfo info;
};
// Planes start kFrameHeaderBytes after the aligned data address. As 96 is a multiple of 32, they
// keep the 32-byte alignment; a new header size must preserve that.
static_assert(sizeof(FrameHeader) <= SysMemFrameAllocator::kFrameHeaderBytes, "frame header must fit its padding");

// Rounds up to a multiple of 32: 1080 becomes 1088, while 1920 stays as it is.
mfxU32 Align32(mfxU32 value)
{
    return (value + 31) & ~31u;
}

// Gives the aligned data address 32 to 63 bytes into the block, which leaves the 12-byte header
// untouched. A block at 0x1010 has its data at 0x1040. The result depends on the block address
// alone, so each Lock yields the same pointer.
mfxU8* DataOf(mfxMemId mid)
{
    const uintptr_t block = reinterpret_cast<uintptr_t>(mid);
    return reinterpret_cast<mfxU8*>((block + 63) & ~static_cast<uintptr_t>(31));
}
}  // namespace

SysMemBufferAllocator::SysMemBufferAllocator() = default;

// Releases the blocks nobody freed; their ids and locked pointers end with this object.
SysMemBufferAllocator::~SysMemBufferAllocator()
{
    for (mfxMemId mid : m_issued)
        std::free(mid);
}

mfxStatus SysMemBufferAllocator::Alloc(mfxU32 nbytes, mfxU16 type, mfxMemId* mid)
{
    if (!mid)
        return MFX_ERR_NULL_PTR;
    if (!(type & MFX_MEMTYPE_SYSTEM_MEMORY))
        return MFX_ERR_UNSUPPORTED;
    // The size is widened before the addition, so a large nbytes does not wrap in 32 bits.
    void* block = std::calloc(1, static_cast<size_t>(nbytes) + kBufferOverhead);
    if (!block)
        return MFX_ERR_MEMORY_ALLOC;
    BufferHeader header{kBufferId, nbytes, type};
    std::memcpy(block, &header, sizeof(header));
    // A block that cannot be recorded would be refused by Lock and Free, so it is released here
    // and the allocation fails as a whole.
    try {
        m_issued.insert(block);
    } catch (const std::bad_alloc&) {
        std::free(block);
        return MFX_ERR_MEMORY_ALLOC;
    }
    *mid = block;
    return MFX_ERR_NONE;
}

mfxStatus SysMemBufferAllocator::Lock(mfxMemId mid, mfxU8** ptr)
{
    if (!ptr)
        return MFX_ERR_NULL_PTR;
    if (!IsIssued(mid) || static_cast<const BufferHeader*>(mid)->id != kBufferId)
        return MFX_ERR_INVALID_HANDLE;
    *ptr = DataOf(mid);
    return MFX_ERR_NONE;
}

// Only validates the id: Lock keeps no count, so there is nothing to undo.
mfxStatus SysMemBufferAllocator::Unlock(mfxMemId mid)
{
    if (!IsIssued(mid) || static_cast<const BufferHeader*>(mid)->id != kBufferId)
        return MFX_ERR_INVALID_HANDLE;
    return MFX_ERR_NONE;
}

mfxStatus SysMemBufferAllocator::Free(mfxMemId mid)
{
    if (!IsIssued(mid) || static_cast<const BufferHeader*>(mid)->id != kBufferId)
        return MFX_ERR_INVALID_HANDLE;
    // The id leaves the set before its memory goes, so a second Free of the same id is refused
    // unless the address has been issued anew.
    m_issued.erase(mid);
    std::free(mid);
    return MFX_ERR_NONE;
}

SysMemFrameAllocator::SysMemFrameAllocator() = default;

// Close must run here: in the base destructor, virtual calls would no longer reach this class's
// ReleaseSet.
SysMemFrameAllocator::~SysMemFrameAllocator()
{
    Close();
}

mfxStatus SysMemFrameAllocator::Init(mfxAllocatorParams* pParams)
{
    if (pParams) {
        // Parameters of another type are refused rather than ignored. Null parameters, or ones
        // without a buffer allocator, lead to an owned default allocator.
        auto* params = dynamic_cast<SysMemAllocatorParams*>(pParams);
        if (!params)
            return MFX_ERR_NOT_INITIALIZED;
        if (params->pBufferAllocator) {
            m_pBufferAllocator = params->pBufferAllocator;
            m_bOwnsBufferAllocator = false;
            return MFX_ERR_NONE;
        }
    }
    if (!m_pBufferAllocator) {
        m_pBufferAllocator = new (std::nothrow) SysMemBufferAllocator;
        if (!m_pBufferAllocator)
            return MFX_ERR_MEMORY_ALLOC;
        m_bOwnsBufferAllocator = true;
    }
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::Close()
{
    // The base closes first, while the buffer allocator still exists, because ReleaseSet needs it
    // to free frames. The allocator is deleted only if Init created it.
    const mfxStatus sts = BaseFrameAllocator::Close();
    if (m_bOwnsBufferAllocator)
        delete m_pBufferAllocator;
    m_pBufferAllocator = nullptr;
    m_bOwnsBufferAllocator = false;
    return sts;
}

mfxU32 SysMemFrameAllocator::PlaneBytes(mfxU32 fourCC, mfxU16 width, mfxU16 height)
{
    // Both sides are rounded before multiplying. NV12 at 1920x1080 takes 1920 * 1088 * 3 / 2 =
    // 3133440 bytes. A zero width or height gives 0, which AllocSet rejects like an unknown
    // format.
    const mfxU32 area = Align32(width) * Align32(height);
    switch (fourCC) {
    case MFX_FOURCC_NV12:
    case MFX_FOURCC_YV12:
        return area * 3 / 2;
    case MFX_FOURCC_P010:
        // P010 has the NV12 layout with two bytes per sample, hence twice 3 / 2.
        return area * 3;
    case MFX_FOURCC_RGB3:
        return area * 3;
    case MFX_FOURCC_RGB4:
    case MFX_FOURCC_A2RGB10:
        return area * 4;
    case MFX_FOURCC_YUY2:
    case MFX_FOURCC_R16:
        return area * 2;
    default:
        return 0;
    }
}

mfxStatus SysMemFrameAllocator::CheckRequest(mfxFrameAllocRequest* request)
{
    const mfxStatus sts = BaseFrameAllocator::CheckRequest(request);
    if (sts != MFX_ERR_NONE)
        return sts;
    if (!(request->Type & MFX_MEMTYPE_SYSTEM_MEMORY))
        return MFX_ERR_UNSUPPORTED;
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::AllocSet(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response)
{
    if (!m_pBufferAllocator)
        return MFX_ERR_NOT_INITIALIZED;
    const mfxU32 planeBytes = PlaneBytes(request->Info.FourCC, request->Info.Width, request->Info.Height);
    if (planeBytes == 0)
        return MFX_ERR_UNSUPPORTED;
    const mfxU16 count = request->NumFrameSuggested;
    // The ids start as null. The array passes to the response on success, and ReleaseSet deletes
    // it.
    mfxMemId* mids = new (std::nothrow) mfxMemId[count]();
    if (!mids)
        return MFX_ERR_MEMORY_ALLOC;

    mfxU16 made = 0;
    for (; made < count; ++made) {
        if (m_pBufferAllocator->Alloc(planeBytes + kFrameHeaderBytes, request->Type, &mids[made]) != MFX_ERR_NONE)
            break;
        mfxU8* data = nullptr;
        if (m_pBufferAllocator->Lock(mids[made], &data) != MFX_ERR_NONE) {
            // This buffer is freed at once because the rollback below covers just the indices
            // before made.
            m_pBufferAllocator->Free(mids[made]);
            break;
        }
        FrameHeader header{kFrameId, request->Info};
        std::memcpy(data, &header, sizeof(header));
        m_pBufferAllocator->Unlock(mids[made]);
    }
    if (made < count) {
        // A partial set is of no use to anyone: what was made goes back.
        for (mfxU16 i = 0; i < made; ++i)
            m_pBufferAllocator->Free(mids[i]);
        delete[] mids;
        return MFX_ERR_MEMORY_ALLOC;
    }
    response->mids = mids;
    response->NumFrameActual = count;
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::ReleaseSet(mfxFrameAllocResponse* response)
{
    if (!response)
        return MFX_ERR_NULL_PTR;
    if (!m_pBufferAllocator)
        return MFX_ERR_NOT_INITIALIZED;
    // A failed Free does not stop the loop; the remaining frames are still released and the first
    // error is reported.
    mfxStatus first = MFX_ERR_NONE;
    if (response->mids) {
        for (mfxU16 i = 0; i < response->NumFrameActual; ++i) {
            if (!response->mids[i])
                continue;
            const mfxStatus sts = m_pBufferAllocator->Free(response->mids[i]);
            if (sts != MFX_ERR_NONE && first == MFX_ERR_NONE)
                first = sts;
        }
    }
    delete[] response->mids;
    // Clearing the pointer makes a repeated release of the same response harmless.
    response->mids = nullptr;
    return first;
}

mfxStatus SysMemFrameAllocator::Lock(mfxMemId mid, mfxFrameData* ptr)
{
    if (!m_pBufferAllocator)
        return MFX_ERR_NOT_INITIALIZED;
    if (!ptr)
        return MFX_ERR_NULL_PTR;
    mfxU8* data = nullptr;
    const mfxStatus sts = m_pBufferAllocator->Lock(mid, &data);
    if (sts != MFX_ERR_NONE)
        return sts;
    FrameHeader header;
    std::memcpy(&header, data, sizeof(header));
    // Tells a frame from a raw buffer issued by the same buffer allocator, whose contents would
    // otherwise be taken for frame info.
    if (header.id != kFrameId) {
        m_pBufferAllocator->Unlock(mid);
        return MFX_ERR_INVALID_HANDLE;
    }
    const mfxU32 w = Align32(header.info.Width);
    const mfxU32 h = Align32(header.info.Height);
    mfxU8* y = data + kFrameHeaderBytes;
    switch (header.info.FourCC) {
    case MFX_FOURCC_NV12:
        ptr->Y = y;
        // Chroma follows the padded luma plane, not the visible one. At 1920x1080 it starts 1920 *
        // 1088 = 2088960 bytes after Y, with U and V bytes interleaved.
        ptr->U = y + w * h;
        ptr->V = ptr->U + 1;
        ptr->Pitch = static_cast<mfxU16>(w);
        break;
    case MFX_FOURCC_YV12:
        ptr->Y = y;
        // YV12 stores V ahead of U. At 1920x1080, V is at 2088960 and U comes 960 * 544 = 522240
        // bytes later.
        ptr->V = y + w * h;
        ptr->U = ptr->V + (w / 2) * (h / 2);
        ptr->Pitch = static_cast<mfxU16>(w);
        break;
    case MFX_FOURCC_YUY2:
        ptr->Y = y;
        ptr->U = y + 1;
        ptr->V = y + 3;
        ptr->Pitch = static_cast<mfxU16>(2 * w);
        break;
    case MFX_FOURCC_RGB3:
        ptr->B = y;
        ptr->G = y + 1;
        ptr->R = y + 2;
        ptr->Pitch = static_cast<mfxU16>(3 * w);
        break;
    case MFX_FOURCC_RGB4:
    case MFX_FOURCC_A2RGB10:
        ptr->B = y;
        ptr->G = y + 1;
        ptr->R = y + 2;
        ptr->A = y + 3;
        ptr->Pitch = static_cast<mfxU16>(4 * w);
        break;
    case MFX_FOURCC_R16:
        ptr->Y16 = reinterpret_cast<mfxU16*>(y);
        ptr->Pitch = static_cast<mfxU16>(2 * w);
        break;
    case MFX_FOURCC_P010:
        ptr->Y = y;
        // Offsets are in bytes and each sample has two: luma fills 2 * w * h, and V lies one
        // 16-bit sample after U.
        ptr->U = y + 2 * w * h;
        ptr->V = ptr->U + 2;
        ptr->Pitch = static_cast<mfxU16>(2 * w);
        break;
    default:
        m_pBufferAllocator->Unlock(mid);
        return MFX_ERR_UNSUPPORTED;
    }
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::Unlock(mfxMemId mid, mfxFrameData* ptr)
{
    if (!m_pBufferAllocator)
        return MFX_ERR_NOT_INITIALIZED;
    const mfxStatus sts = m_pBufferAllocator->Unlock(mid);
    if (sts != MFX_ERR_NONE)
        return sts;
    if (ptr) {
        ptr->Pitch = 0;
        ptr->Y = nullptr;
        ptr->U = nullptr;
        ptr->V = nullptr;
    }
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::GetHandle(mfxMemId /*mid*/, mfxHDL* /*handle*/)
{
    return MFX_ERR_UNSUPPORTED;
}
