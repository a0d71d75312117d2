// Fuzz target: the frame splitter fed in chunks whose sizes the first 8 bytes pick, a null flush
// at the end and DropFrame after each frame. Every slice must lie inside its frame's data, start
// with 00 00 01 and follow the one before; after DropFrame at most the held slice's record stays.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "avc_spl.h"

using namespace ProtectedLibrary;

namespace {

#define FUZZ_CHECK(cond) \
    do {                 \
        if (!(cond))     \
            abort();     \
    } while (0)

void CheckFrame(const SplitterFrame& frame)
{
    FUZZ_CHECK(frame.SliceNum >= 1);
    FUZZ_CHECK(frame.FirstFieldSliceNum >= 0 && frame.FirstFieldSliceNum <= frame.SliceNum);
    FUZZ_CHECK(frame.DataLength >= 0 && frame.Data);
    uint64_t end = 0;
    for (int i = 0; i < frame.SliceNum; ++i) {
        const SplitterSlice& s = frame.Slice[i];
        FUZZ_CHECK(s.DataLength >= 4);
        FUZZ_CHECK(s.DataOffset >= end);
        FUZZ_CHECK(uint64_t(s.DataOffset) + s.DataLength <= uint64_t(frame.DataLength));
        FUZZ_CHECK(frame.Data[s.DataOffset] == 0 && frame.Data[s.DataOffset + 1] == 0 && frame.Data[s.DataOffset + 2] == 1);
        uint8_t type = frame.Data[s.DataOffset + 3] & 0x1f;
        FUZZ_CHECK(type == 1 || type == 5 || type == 20);
        FUZZ_CHECK(s.SliceType <= 2);
        end = uint64_t(s.DataOffset) + s.DataLength;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    size_t chunks[8];
    size_t largest = 0;
    for (int i = 0; i < 8; ++i) {
        chunks[i] = 1 + size_t(data[i]) * data[i];
        largest = std::max(largest, chunks[i]);
    }
    data += 8;
    size -= 8;

    AVC_Spl splitter;
    std::vector<uint8_t> buffer(largest + 64);
    mfxBitstream bs{};
    bs.Data = buffer.data();
    bs.MaxLength = mfxU32(buffer.size());
    size_t fed = 0;
    size_t chunkIndex = 0;
    bool end = false;
    for (int guard = 0; guard < 1000000; ++guard) {
        SplitterFrame* frame = nullptr;
        int status = splitter.GetFrame(end ? nullptr : &bs, frame);
        if (status == 0) {
            FUZZ_CHECK(frame != nullptr);
            CheckFrame(*frame);
            splitter.DropFrame();
            FUZZ_CHECK(splitter.SliceRecords().size() <= 1);
            continue;
        }
        FUZZ_CHECK(status == -10 && frame == nullptr);
        if (end)
            return 0;
        std::memmove(bs.Data, bs.Data + bs.DataOffset, bs.DataLength);
        bs.DataOffset = 0;
        size_t take = std::min({chunks[chunkIndex++ % 8], size - fed, size_t(bs.MaxLength - bs.DataLength)});
        std::memcpy(bs.Data + bs.DataLength, data + fed, take);
        bs.DataLength += mfxU32(take);
        bs.TimeStamp = fed;
        fed += take;
        end = take == 0;
    }
    abort();  // the splitter stopped making progress
}
