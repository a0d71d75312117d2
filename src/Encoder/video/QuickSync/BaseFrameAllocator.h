#pragma once
// Frame allocators of the hardware encoding pipeline. Each allocator is also the SDK's C
// callback table (its first base), so one object serves the pipeline's own calls and the
// SDK's. Only the system-memory allocator exists on this platform: there are no Direct3D
// surfaces to hand out, and memory types 1 and 2 are refused by the pipeline.
// No locks: the pipeline calls an allocator from one thread at a time.
#include <mfxvideo.h>

#include <cstdint>
#include <list>
#include <memory>

struct mfxAllocatorParams {
    virtual ~mfxAllocatorParams() {}
};

class MFXFrameAllocator : public mfxFrameAllocator {
public:
    MFXFrameAllocator();
    virtual ~MFXFrameAllocator();
    MFXFrameAllocator(const MFXFrameAllocator&) = delete;
    MFXFrameAllocator& operator=(const MFXFrameAllocator&) = delete;

    virtual mfxStatus Init(mfxAllocatorParams* pParams) = 0;
    virtual mfxStatus Close() = 0;
    virtual mfxStatus Alloc(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;
    virtual mfxStatus Lock(mfxMemId mid, mfxFrameData* ptr) = 0;
    virtual mfxStatus Unlock(mfxMemId mid, mfxFrameData* ptr) = 0;
    virtual mfxStatus GetHandle(mfxMemId mid, mfxHDL* handle) = 0;
    virtual mfxStatus Free(mfxFrameAllocResponse* response) = 0;

private:
    static mfxStatus MFX_CDECL Alloc_(mfxHDL pthis, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response);
    static mfxStatus MFX_CDECL Lock_(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr);
    static mfxStatus MFX_CDECL Unlock_(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr);
    static mfxStatus MFX_CDECL GetHDL_(mfxHDL pthis, mfxMemId mid, mfxHDL* handle);
    static mfxStatus MFX_CDECL Free_(mfxHDL pthis, mfxFrameAllocResponse* response);
};

// Bookkeeping shared by the frame allocators: external decoder sets are shared between
// requests of the same crop size and counted; every other allocation is kept in the internal
// list until it is freed or the allocator closes.
class BaseFrameAllocator : public MFXFrameAllocator {
public:
    BaseFrameAllocator();
    ~BaseFrameAllocator() override;

    mfxStatus Close() override;
    mfxStatus Alloc(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;
    mfxStatus Free(mfxFrameAllocResponse* response) override;

    virtual mfxStatus CheckRequest(mfxFrameAllocRequest* request);
    virtual mfxStatus ReleaseSet(mfxFrameAllocResponse* response) = 0;
    virtual mfxStatus AllocSet(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;

    size_t InternalCount() const { return m_internalResponses.size(); }
    size_t ExternalCount() const { return m_externalResponses.size(); }

protected:
    struct UniqueResponse : mfxFrameAllocResponse {
        mfxU16 m_cropW = 0;
        mfxU16 m_cropH = 0;
        mfxU32 m_refCount = 0;
        mfxU16 m_type = 0;  // source bits of the request (0xF00)
        UniqueResponse() : mfxFrameAllocResponse() {}
    };

    std::list<mfxFrameAllocResponse> m_internalResponses;
    std::list<std::shared_ptr<UniqueResponse>> m_externalResponses;
};

// Raw buffers under the system-memory frame allocator, also given to the SDK as its C table.
class MFXBufferAllocator : public mfxBufferAllocator {
public:
    MFXBufferAllocator();
    virtual ~MFXBufferAllocator();
    MFXBufferAllocator(const MFXBufferAllocator&) = delete;
    MFXBufferAllocator& operator=(const MFXBufferAllocator&) = delete;

    virtual mfxStatus Alloc(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) = 0;
    virtual mfxStatus Lock(mfxMemId mid, mfxU8** ptr) = 0;
    virtual mfxStatus Unlock(mfxMemId mid) = 0;
    virtual mfxStatus Free(mfxMemId mid) = 0;

private:
    static mfxStatus MFX_CDECL Alloc_(mfxHDL pthis, mfxU32 nbytes, mfxU16 type, mfxMemId* mid);
    static mfxStatus MFX_CDECL Lock_(mfxHDL pthis, mfxMemId mid, mfxU8** ptr);
    static mfxStatus MFX_CDECL Unlock_(mfxHDL pthis, mfxMemId mid);
    static mfxStatus MFX_CDECL Free_(mfxHDL pthis, mfxMemId mid);
};
