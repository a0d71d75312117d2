/*
 * Connects the SDK's C callback tables to virtual methods and keeps the books on allocated frame
 * sets. A callback casts its pthis back to the C++ object and calls the method of the same
 * purpose, which a derived class implements. BaseFrameAllocator sits between: Alloc checks the
 * request, gets frames from the derived AllocSet and records the response, and Free looks that
 * record up again before calling ReleaseSet. Close releases whatever is still recorded.
 */
#include "BaseFrameAllocator.h"

#include <algorithm>

namespace {
// Bits of the memory type that tell which component a request comes from, such as
// MFX_MEMTYPE_FROM_DECODE.
constexpr mfxU16 kSourceBits = 0xF00;
}

MFXFrameAllocator::MFXFrameAllocator() : mfxFrameAllocator()
{
    // The static callbacks cast this void pointer straight to MFXFrameAllocator, so it must be
    // stored from that same type. The table's fields need the qualified names below because the
    // virtual methods of the same names hide them.
    pthis = this;
    mfxFrameAllocator::Alloc = Alloc_;
    mfxFrameAllocator::Lock = Lock_;
    mfxFrameAllocator::Unlock = Unlock_;
    mfxFrameAllocator::GetHDL = GetHDL_;
    mfxFrameAllocator::Free = Free_;
}

MFXFrameAllocator::~MFXFrameAllocator() = default;

mfxStatus MFXFrameAllocator::Alloc_(mfxHDL pthis, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response)
{
    if (!pthis)
        return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXFrameAllocator*>(pthis)->Alloc(request, response);
}

mfxStatus MFXFrameAllocator::Lock_(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr)
{
    if (!pthis)
        return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXFrameAllocator*>(pthis)->Lock(mid, ptr);
}

mfxStatus MFXFrameAllocator::Unlock_(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr)
{
    if (!pthis)
        return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXFrameAllocator*>(pthis)->Unlock(mid, ptr);
}

mfxStatus MFXFrameAllocator::GetHDL_(mfxHDL pthis, mfxMemId mid, mfxHDL* handle)
{
    if (!pthis)
        return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXFrameAllocator*>(pthis)->GetHandle(mid, handle);
}

mfxStatus MFXFrameAllocator::Free_(mfxHDL pthis, mfxFrameAllocResponse* response)
{
    if (!pthis)
        return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXFrameAllocator*>(pthis)->Free(response);
}

BaseFrameAllocator::BaseFrameAllocator() = default;

// Releases nothing, as ReleaseSet is pure virtual at this level; a derived class has to call Close
// while it still exists if sets may be outstanding.
BaseFrameAllocator::~BaseFrameAllocator() = default;

mfxStatus BaseFrameAllocator::CheckRequest(mfxFrameAllocRequest* request)
{
    if (!request)
        return MFX_ERR_NULL_PTR;
    if ((request->Type & kSourceBits) == 0)
        return MFX_ERR_UNSUPPORTED;
    return MFX_ERR_NONE;
}

mfxStatus BaseFrameAllocator::Alloc(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response)
{
    if (!request || !response || request->NumFrameSuggested == 0)
        return MFX_ERR_MEMORY_ALLOC;
    // Whatever error an override of CheckRequest returns, the caller sees MFX_ERR_UNSUPPORTED.
    if (CheckRequest(request) != MFX_ERR_NONE)
        return MFX_ERR_UNSUPPORTED;

    // Both bits are required; a decoder request without the external bit gets a set of its own in
    // the internal list.
    const bool sharedDecoderSet =
        (request->Type & MFX_MEMTYPE_EXTERNAL_FRAME) && (request->Type & MFX_MEMTYPE_FROM_DECODE);
    if (sharedDecoderSet) {
        for (const auto& record : m_externalResponses) {
            if (record->m_cropW != request->Info.CropW || record->m_cropH != request->Info.CropH)
                continue;
            // A set cannot grow once it is shared. With 8 frames recorded for a crop size, a
            // request for 6 gets the same 8 and raises the count, while a request for 10 fails
            // instead of creating a second set.
            if (record->NumFrameActual < request->NumFrameSuggested)
                return MFX_ERR_MEMORY_ALLOC;
            ++record->m_refCount;
            *response = *record;
            return MFX_ERR_NONE;
        }
        auto record = std::make_shared<UniqueResponse>();
        const mfxStatus sts = AllocSet(request, record.get());
        // The record is not in the list yet, so a failure here leaves nothing to undo.
        if (sts != MFX_ERR_NONE)
            return sts;
        record->m_cropW = request->Info.CropW;
        record->m_cropH = request->Info.CropH;
        record->m_refCount = 1;
        record->m_type = request->Type & kSourceBits;
        *response = *record;
        m_externalResponses.push_back(record);
        return MFX_ERR_NONE;
    }

    // The record is reserved before the set is made and removed again when that fails.
    m_internalResponses.push_back(mfxFrameAllocResponse());
    const mfxStatus sts = AllocSet(request, response);
    if (sts != MFX_ERR_NONE) {
        m_internalResponses.pop_back();
        return sts;
    }
    // This copy is what Free later compares with the caller's response.
    m_internalResponses.back() = *response;
    return MFX_ERR_NONE;
}

mfxStatus BaseFrameAllocator::Free(mfxFrameAllocResponse* response)
{
    if (!response)
        return MFX_ERR_INVALID_HANDLE;
    // Callers hold copies of a response, so sets are matched by first frame id and frame count,
    // not by address. A response without mids matches nothing.
    const auto sameSet = [response](const mfxFrameAllocResponse& r) {
        return r.mids && response->mids && r.mids[0] == response->mids[0] &&
               r.NumFrameActual == response->NumFrameActual;
    };
    for (auto it = m_externalResponses.begin(); it != m_externalResponses.end(); ++it) {
        if (!sameSet(**it))
            continue;
        // Each Alloc that shared the set needs its own Free: with a count of 2, the first call
        // only lowers it to 1 and the second releases the frames.
        if (--(*it)->m_refCount == 0) {
            const mfxStatus sts = ReleaseSet(it->get());
            m_externalResponses.erase(it);
            return sts;
        }
        return MFX_ERR_NONE;
    }
    for (auto it = m_internalResponses.begin(); it != m_internalResponses.end(); ++it) {
        if (!sameSet(*it))
            continue;
        // ReleaseSet works on the record inside the list, so erasing has to wait. The record goes
        // even if the release reports an error, and that status is returned.
        const mfxStatus sts = ReleaseSet(&*it);
        m_internalResponses.erase(it);
        return sts;
    }
    return MFX_ERR_INVALID_HANDLE;
}

mfxStatus BaseFrameAllocator::Close()
{
    // Shared sets are released once whatever their count, so responses still held by callers are
    // invalid afterwards. Errors from ReleaseSet are not reported.
    for (auto& record : m_externalResponses)
        ReleaseSet(record.get());
    m_externalResponses.clear();
    // Emptied too: the records would otherwise be released again by a second Close.
    for (auto& response : m_internalResponses)
        ReleaseSet(&response);
    m_internalResponses.clear();
    return MFX_ERR_NONE;
}

MFXBufferAllocator::MFXBufferAllocator() : mfxBufferAllocator()
{
    // Same scheme as the frame allocator: the callbacks cast this pointer back to
    // MFXBufferAllocator, so it must be stored as that type.
    pthis = this;
    mfxBufferAllocator::Alloc = Alloc_;
    mfxBufferAllocator::Lock = Lock_;
    mfxBufferAllocator::Unlock = Unlock_;
    mfxBufferAllocator::Free = Free_;
}

MFXBufferAllocator::~MFXBufferAllocator() = default;

mfxStatus MFXBufferAllocator::Alloc_(mfxHDL pthis, mfxU32 nbytes, mfxU16 type, mfxMemId* mid)
{
    if (!pthis)
        return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXBufferAllocator*>(pthis)->Alloc(nbytes, type, mid);
}

mfxStatus MFXBufferAllocator::Lock_(mfxHDL pthis, mfxMemId mid, mfxU8** ptr)
{
    if (!pthis)
        return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXBufferAllocator*>(pthis)->Lock(mid, ptr);
}

mfxStatus MFXBufferAllocator::Unlock_(mfxHDL pthis, mfxMemId mid)
{
    if (!pthis)
        return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXBufferAllocator*>(pthis)->Unlock(mid);
}

mfxStatus MFXBufferAllocator::Free_(mfxHDL pthis, mfxMemId mid)
{
    if (!pthis)
        return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXBufferAllocator*>(pthis)->Free(mid);
}
