#pragma once
// System-memory frames (memory type 0). A raw buffer is one zero-filled block: a header
// ("BUFF", byte count, memory type), then the data, whose locked address is 32-byte aligned.
// A frame is such a buffer holding a 96-byte frame header ("FRME" and the request's frame
// info) and then its planes, sized for width and height rounded up to 32.
#include "BaseFrameAllocator.h"

#include <unordered_set>

class SysMemBufferAllocator : public MFXBufferAllocator {
public:
    SysMemBufferAllocator();
    ~SysMemBufferAllocator() override;

    mfxStatus Alloc(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) override;
    mfxStatus Lock(mfxMemId mid, mfxU8** ptr) override;
    mfxStatus Unlock(mfxMemId mid) override;
    mfxStatus Free(mfxMemId mid) override;

    size_t LiveBuffers() const { return m_issued.size(); }

private:
    // Identifiers handed out and not yet freed: anything else is refused before its header is
    // read, so a stale or foreign identifier is never dereferenced.
    bool IsIssued(mfxMemId mid) const { return mid && m_issued.count(mid) != 0; }
    std::unordered_set<mfxMemId> m_issued;
};

struct SysMemAllocatorParams : mfxAllocatorParams {
    MFXBufferAllocator* pBufferAllocator = nullptr;  // not owned
};

class SysMemFrameAllocator : public BaseFrameAllocator {
public:
    static constexpr mfxU32 kFrameHeaderBytes = 96;

    SysMemFrameAllocator();
    ~SysMemFrameAllocator() override;

    mfxStatus Init(mfxAllocatorParams* pParams) override;
    mfxStatus Close() override;
    mfxStatus Lock(mfxMemId mid, mfxFrameData* ptr) override;
    mfxStatus Unlock(mfxMemId mid, mfxFrameData* ptr) override;
    mfxStatus GetHandle(mfxMemId mid, mfxHDL* handle) override;

    mfxStatus CheckRequest(mfxFrameAllocRequest* request) override;
    mfxStatus ReleaseSet(mfxFrameAllocResponse* response) override;
    mfxStatus AllocSet(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;

    // Plane bytes of one frame of this FourCC and size (rounded up to 32); 0 when unsupported.
    static mfxU32 PlaneBytes(mfxU32 fourCC, mfxU16 width, mfxU16 height);

private:
    MFXBufferAllocator* m_pBufferAllocator = nullptr;
    bool m_bOwnsBufferAllocator = false;
};
