// System-memory frame allocators: plane layout per FourCC, the shared bookkeeping, and that
// no identifier the allocator did not issue is ever read.
#include "SysMemFrameAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Width and crop are equal and the minimum equals the suggested count, so a test has a single
// number to reason about. The default type names both system memory and a source component; a
// request without the source bit is refused.
mfxFrameAllocRequest Request(mfxU32 fourCC, mfxU16 w, mfxU16 h, mfxU16 count,
                             mfxU16 type = MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_ENCODE)
{
    mfxFrameAllocRequest r{};
    r.Info.FourCC = fourCC;
    r.Info.Width = w;
    r.Info.Height = h;
    r.Info.CropW = w;
    r.Info.CropH = h;
    r.NumFrameSuggested = count;
    r.NumFrameMin = count;
    r.Type = type;
    return r;
}

// Fails its k-th allocation (1-based) and counts the buffers it still holds.
class FailingBufferAllocator : public SysMemBufferAllocator {
public:
    explicit FailingBufferAllocator(int failAt) : m_failAt(failAt) {}
    mfxStatus Alloc(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) override
    {
        // Calls are counted whether they succeed or not, and just one number matches. After the
        // failure later calls go through, which lets a test retry on the same object.
        if (++m_calls == m_failAt)
            return MFX_ERR_MEMORY_ALLOC;
        return SysMemBufferAllocator::Alloc(nbytes, type, mid);
    }

private:
    int m_failAt;
    int m_calls = 0;
};

// An allocator initialised on counted system-memory buffers (declared after them: it is
// destroyed first).
class SysMemFrameAllocatorOnBuffers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The allocator keeps using this pointer after Init, so the buffers must outlive it.
        params.pBufferAllocator = &buffers;
        ASSERT_EQ(allocator.Init(&params), MFX_ERR_NONE);
    }

    SysMemBufferAllocator buffers;
    SysMemAllocatorParams params;
    SysMemFrameAllocator allocator;
};

}  // namespace

// 720 is not a multiple of 32, so the planes are laid out for 736 rows while 1280 stays as it is.
// The test reads the same frame twice, first as a raw buffer and then through the frame allocator,
// and compares the addresses.
TEST_F(SysMemFrameAllocatorOnBuffers, Nv12At720pHasAlignedPlanesAfterTheHeader)
{
    mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 1280, 720, 2);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(allocator.Alloc(&request, &response), MFX_ERR_NONE);
    ASSERT_EQ(response.NumFrameActual, 2);
    EXPECT_EQ(buffers.LiveBuffers(), 2u);

    // The raw buffer behind the frame holds the header and 1280 x 736 x 3 / 2 plane bytes.
    mfxU8* raw = nullptr;
    ASSERT_EQ(buffers.Lock(response.mids[0], &raw), MFX_ERR_NONE);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(raw) % 32, 0u);
    // The identifier is the address of the buffer's own header: a tag in the first word and the
    // byte count in the second. The count is 1413120 plane bytes and 96 for the frame header,
    // 1413216 together.
    const uint32_t* bufferHeader = static_cast<const uint32_t*>(response.mids[0]);
    EXPECT_EQ(bufferHeader[0], static_cast<uint32_t>(MFX_MAKEFOURCC('B', 'U', 'F', 'F')));
    EXPECT_EQ(bufferHeader[1], 1280u * 736 * 3 / 2 + 96);
    buffers.Unlock(response.mids[0]);

    // The planes begin 96 bytes into the raw buffer. As 96 is three times 32, they keep the
    // 32-byte alignment checked above.
    mfxFrameData data{};
    ASSERT_EQ(allocator.Lock(response.mids[0], &data), MFX_ERR_NONE);
    EXPECT_EQ(data.Y, raw + 96);
    EXPECT_EQ(data.Pitch, 1280);
    // Chroma starts after 736 luma rows, not 720. NV12 interleaves U and V, so V is simply one
    // byte further on.
    EXPECT_EQ(data.U, data.Y + 1280 * 736);
    EXPECT_EQ(data.V, data.U + 1);
    // The last chroma byte is inside the block (ASan would see a write past it).
    data.U[1280 * 368 - 1] = 0x80;
    // Unlock also clears the pointers and pitch it is given, so a later use through this struct
    // meets null instead of a stale address.
    ASSERT_EQ(allocator.Unlock(response.mids[0], &data), MFX_ERR_NONE);
    EXPECT_EQ(data.Y, nullptr);
    EXPECT_EQ(data.Pitch, 0);

    EXPECT_EQ(allocator.Free(&response), MFX_ERR_NONE);
    EXPECT_EQ(buffers.LiveBuffers(), 0u);
    EXPECT_EQ(allocator.InternalCount(), 0u);
}

TEST(SysMemFrameAllocator, LockPointersPerFourCC)
{
    // planeBytes counts the planes without headers. For YV12 the luma takes 4096 bytes, V follows
    // at 4096 and U at 4096 + 1024 = 5120, 6144 in total. P010 has two bytes per sample, so its
    // pitch is 128, chroma starts at 8192 and V lies two bytes after U.
    struct Case {
        mfxU32 fourCC;
        mfxU16 w, h;
        mfxU32 planeBytes;
        int pitch;
        // Offsets from the first plane byte; -1: not checked.
        long y, u, v, a;
    };
    // W x H below are the sizes rounded to 32: 64 x 64 from 50 x 40.
    const std::vector<Case> cases = {
        {MFX_FOURCC_NV12, 50, 40, 64 * 64 * 3 / 2, 64, 0, 64 * 64, 64 * 64 + 1, -1},
        {MFX_FOURCC_YV12, 50, 40, 64 * 64 * 3 / 2, 64, 0, 64 * 64 + 32 * 32, 64 * 64, -1},
        {MFX_FOURCC_YUY2, 50, 40, 64 * 64 * 2, 128, 0, 1, 3, -1},
        // RGB: R shares Y's slot, G U's, B V's.
        {MFX_FOURCC_RGB3, 50, 40, 64 * 64 * 3, 192, 2, 1, 0, -1},
        {MFX_FOURCC_RGB4, 50, 40, 64 * 64 * 4, 256, 2, 1, 0, 3},
        {MFX_FOURCC_A2RGB10, 50, 40, 64 * 64 * 4, 256, 2, 1, 0, 3},
        {MFX_FOURCC_R16, 50, 40, 64 * 64 * 2, 128, 0, -1, -1, -1},
        {MFX_FOURCC_P010, 50, 40, 64 * 64 * 3, 128, 0, 2 * 64 * 64, 2 * 64 * 64 + 2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&c.fourCC), 4));
        // Takes the size as requested, 50 x 40, and does the rounding itself, so callers must not
        // round first.
        EXPECT_EQ(SysMemFrameAllocator::PlaneBytes(c.fourCC, c.w, c.h), c.planeBytes);
        // A new allocator per format, and Init gets no parameters: it has to manage without a
        // buffer allocator from the caller.
        SysMemFrameAllocator allocator;
        ASSERT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
        mfxFrameAllocRequest request = Request(c.fourCC, c.w, c.h, 1);
        mfxFrameAllocResponse response{};
        ASSERT_EQ(allocator.Alloc(&request, &response), MFX_ERR_NONE);
        mfxFrameData data{};
        ASSERT_EQ(allocator.Lock(response.mids[0], &data), MFX_ERR_NONE);
        // The lowest plane address. In these RGB layouts blue is the first byte in memory, so B
        // and not Y marks the start; taking Y would shift the offsets by two.
        const mfxU8* base = c.fourCC == MFX_FOURCC_RGB3 || c.fourCC == MFX_FOURCC_RGB4 ||
                                    c.fourCC == MFX_FOURCC_A2RGB10
                                ? data.B
                                : data.Y;
        EXPECT_EQ(data.Pitch, c.pitch);
        if (c.y >= 0) {
            EXPECT_EQ(data.Y - base, c.y);
        }
        if (c.u >= 0) {
            EXPECT_EQ(data.U - base, c.u);
        }
        if (c.v >= 0) {
            EXPECT_EQ(data.V - base, c.v);
        }
        if (c.a >= 0) {
            EXPECT_EQ(data.A - base, c.a);
        }
        // The last plane byte is writable.
        const_cast<mfxU8*>(base)[c.planeBytes - 1] = 1;
        EXPECT_EQ(allocator.Unlock(response.mids[0], &data), MFX_ERR_NONE);
        EXPECT_EQ(allocator.Free(&response), MFX_ERR_NONE);
    }

    SysMemFrameAllocator allocator;
    ASSERT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
    // A well-formed request for a layout the allocator doesn't offer. The zero count afterwards
    // shows that a refused request leaves no record.
    mfxFrameAllocRequest unsupported = Request(MFX_MAKEFOURCC('I', '4', '2', '0'), 64, 64, 1);
    mfxFrameAllocResponse response{};
    EXPECT_EQ(allocator.Alloc(&unsupported, &response), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(allocator.InternalCount(), 0u);
}

TEST_F(SysMemFrameAllocatorOnBuffers, RefusesRequestsAndIdentifiersItDidNotMake)
{
    struct Refusal {
        const char* what;
        mfxFrameAllocRequest request;
        mfxStatus expected;
    };
    const std::vector<Refusal> refusals = {
        {"no frames", Request(MFX_FOURCC_NV12, 64, 64, 0), MFX_ERR_MEMORY_ALLOC},
        {"no source bit", Request(MFX_FOURCC_NV12, 64, 64, 1, MFX_MEMTYPE_SYSTEM_MEMORY), MFX_ERR_UNSUPPORTED},
        {"video memory", Request(MFX_FOURCC_NV12, 64, 64, 1, MFX_MEMTYPE_VIDEO_MEMORY_ENCODER_TARGET),
         MFX_ERR_UNSUPPORTED},
    };
    // Copied, because Alloc takes a pointer to a request it may change and the table is const.
    for (Refusal r : refusals) {
        mfxFrameAllocResponse response{};
        EXPECT_EQ(allocator.Alloc(&r.request, &response), r.expected) << r.what;
    }
    // Missing arguments are reported as an allocation error, not as a null pointer error.
    EXPECT_EQ(allocator.Alloc(nullptr, nullptr), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(allocator.InternalCount(), 0u);

    // A raw buffer that holds no frame header, an identifier never issued, one already freed.
    mfxMemId bare = nullptr;
    // This identifier is real for the buffer allocator, yet the frame allocator must refuse it,
    // since no frame header was written into it. Being issued by the lower layer isn't enough.
    ASSERT_EQ(buffers.Alloc(4096, MFX_MEMTYPE_SYSTEM_MEMORY, &bare), MFX_ERR_NONE);
    mfxFrameData data{};
    EXPECT_EQ(allocator.Lock(bare, &data), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(data.Y, nullptr);
    // Readable memory that neither allocator issued. An error code here, instead of a release of
    // someone else's block, is what the test is after.
    std::vector<uint8_t> foreign(256, 0);
    EXPECT_EQ(allocator.Lock(foreign.data(), &data), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.Lock(nullptr, &data.Y), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.Free(foreign.data()), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.Free(bare), MFX_ERR_NONE);
    // The first Free must also forget the identifier; otherwise the second would release the block
    // twice.
    EXPECT_EQ(buffers.Free(bare), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.Alloc(16, MFX_MEMTYPE_VIDEO_MEMORY_ENCODER_TARGET, &bare), MFX_ERR_UNSUPPORTED);

    mfxMemId notMine[1] = {foreign.data()};
    mfxFrameAllocResponse strange{};
    strange.mids = notMine;
    strange.NumFrameActual = 1;
    EXPECT_EQ(allocator.Free(&strange), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(allocator.Free(nullptr), MFX_ERR_INVALID_HANDLE);

    // A frame in system memory has no device handle to give.
    mfxHDL handle = nullptr;
    EXPECT_EQ(allocator.GetHandle(nullptr, &handle), MFX_ERR_UNSUPPORTED);
}

TEST_F(SysMemFrameAllocatorOnBuffers, SharedDecoderSetLivesUntilBothAreFreed)
{
    // External frames from the decoder are the kind that two components share, so a second request
    // of this type may be answered with the first set.
    const mfxU16 type = MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE;

    mfxFrameAllocRequest first = Request(MFX_FOURCC_NV12, 320, 240, 3, type);
    mfxFrameAllocRequest second = Request(MFX_FOURCC_NV12, 320, 240, 2, type);
    mfxFrameAllocRequest larger = Request(MFX_FOURCC_NV12, 320, 240, 4, type);
    mfxFrameAllocResponse a{}, b{}, c{};
    ASSERT_EQ(allocator.Alloc(&first, &a), MFX_ERR_NONE);
    ASSERT_EQ(allocator.Alloc(&second, &b), MFX_ERR_NONE);
    // The second request asked for two frames and gets the same array with all three. The one for
    // four can't be met by a set of three and fails without a new allocation.
    EXPECT_EQ(a.mids, b.mids);
    EXPECT_EQ(b.NumFrameActual, 3);
    EXPECT_EQ(allocator.Alloc(&larger, &c), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(allocator.ExternalCount(), 1u);
    EXPECT_EQ(buffers.LiveBuffers(), 3u);

    // Two holders share the set, so the first Free gives back no memory. The second is the last
    // one and releases the three buffers.
    EXPECT_EQ(allocator.Free(&a), MFX_ERR_NONE);
    EXPECT_EQ(buffers.LiveBuffers(), 3u);
    EXPECT_EQ(allocator.Free(&b), MFX_ERR_NONE);
    EXPECT_EQ(buffers.LiveBuffers(), 0u);
    EXPECT_EQ(allocator.ExternalCount(), 0u);
}

TEST_F(SysMemFrameAllocatorOnBuffers, CloseReleasesEverySetOnceAndTheSdkTableForwards)
{
    // Through the C table, as the SDK calls it.
    mfxFrameAllocator* table = &allocator;
    mfxFrameAllocRequest internal = Request(MFX_FOURCC_NV12, 64, 64, 2);
    mfxFrameAllocRequest external = Request(
        MFX_FOURCC_NV12, 64, 64, 2, MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE);
    mfxFrameAllocResponse r1{}, r2{};
    ASSERT_EQ(table->Alloc(table->pthis, &internal, &r1), MFX_ERR_NONE);
    ASSERT_EQ(table->Alloc(table->pthis, &external, &r2), MFX_ERR_NONE);
    mfxFrameData data{};
    ASSERT_EQ(table->Lock(table->pthis, r1.mids[1], &data), MFX_ERR_NONE);
    EXPECT_NE(data.Y, nullptr);
    ASSERT_EQ(table->Unlock(table->pthis, r1.mids[1], &data), MFX_ERR_NONE);
    // Without pthis the table function has no object to work on; it must return an error before
    // touching anything.
    EXPECT_EQ(table->Alloc(nullptr, &internal, &r1), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(buffers.LiveBuffers(), 4u);
    // Taken out before Close, because the response's array belongs to the set that Close releases.
    const mfxMemId released = r1.mids[0];

    EXPECT_EQ(allocator.Close(), MFX_ERR_NONE);
    EXPECT_EQ(buffers.LiveBuffers(), 0u);
    EXPECT_EQ(allocator.InternalCount(), 0u);
    EXPECT_EQ(allocator.ExternalCount(), 0u);
    // A second Close (as from the destructor) releases nothing again.
    EXPECT_EQ(allocator.Close(), MFX_ERR_NONE);
    // After Close the allocator counts as uninitialised, so even an identifier it once issued is
    // answered by that state.
    EXPECT_EQ(table->Lock(table->pthis, released, &data), MFX_ERR_NOT_INITIALIZED);
}

TEST(SysMemFrameAllocator, FailedSetLeavesNothingBehind)
{
    // Fails at the first buffer with nothing to undo, at the second with one to give back, and at
    // the fifth, the last, with four. The second Alloc succeeds because the call counter has
    // passed failAt by then.
    for (int failAt : {1, 2, 5}) {
        SCOPED_TRACE(failAt);
        FailingBufferAllocator buffers(failAt);
        SysMemAllocatorParams params;
        params.pBufferAllocator = &buffers;
        SysMemFrameAllocator allocator;
        ASSERT_EQ(allocator.Init(&params), MFX_ERR_NONE);
        mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 128, 96, 5);
        mfxFrameAllocResponse response{};
        EXPECT_EQ(allocator.Alloc(&request, &response), MFX_ERR_MEMORY_ALLOC);
        EXPECT_EQ(buffers.LiveBuffers(), 0u);
        EXPECT_EQ(allocator.InternalCount(), 0u);
        EXPECT_EQ(response.mids, nullptr);
        // The allocator still works afterwards.
        ASSERT_EQ(allocator.Alloc(&request, &response), MFX_ERR_NONE);
        EXPECT_EQ(buffers.LiveBuffers(), 5u);
    }
}

TEST(SysMemFrameAllocator, InitTakesOnlySystemMemoryParameters)
{
    // Shares only the base class with the expected parameters. Init gets a base pointer and has to
    // tell the real type before it reads anything specific to it.
    struct OtherParams : mfxAllocatorParams {};
    OtherParams other;
    SysMemFrameAllocator allocator;
    EXPECT_EQ(allocator.Init(&other), MFX_ERR_NOT_INITIALIZED);
    mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 64, 64, 1);
    mfxFrameAllocResponse response{};
    EXPECT_EQ(allocator.Alloc(&request, &response), MFX_ERR_NOT_INITIALIZED);
    // No buffer allocator is set here, which is accepted just like a null parameter block. It also
    // shows that a refused Init doesn't spoil a later one.
    SysMemAllocatorParams empty;
    EXPECT_EQ(allocator.Init(&empty), MFX_ERR_NONE);
    EXPECT_EQ(allocator.Alloc(&request, &response), MFX_ERR_NONE);
}
