/*
 * Splits an H.264 byte stream into NAL units and reads bit fields from their unescaped payload.
 * GetNalUnit finds start codes in the source, advances it past what was used and gathers a unit in
 * m_buffer when it spans several calls. UnescapeToWords then removes the emulation prevention
 * bytes and packs the rest into words, which AVCBaseBitstream::Reset takes for the Get and Skip
 * functions. Reads past the end throw AVC_exception, whereas the splitter reports through return
 * values.
 */
#include "avc_bitstream.h"

#include <algorithm>
#include <cstring>

namespace ProtectedLibrary {

namespace {

constexpr uint64_t kInitialNalMaxSize = 10240;

// How many bytes at the end of the data may begin a start code that the next chunk completes:
// up to three zeros, or two or more zeros and a 0x01 whose NAL header has not arrived.
size_t StartCodeTail(const uint8_t* data, size_t length)
{
    size_t end = length;
    if (end > 0 && data[end - 1] == 1) {
        size_t zeros = 0;
        while (zeros < end - 1 && zeros < 3 && data[end - 2 - zeros] == 0)
            ++zeros;
        // Counting stops at three zeros, so 00 00 00 01 at the end gives 4 and 00 00 01 gives 3.
        // With fewer than two zeros the 01 cannot end a start code.
        if (zeros >= 2)
            return zeros + 1;
        return 0;
    }
    size_t zeros = 0;
    while (zeros < end && zeros < 3 && data[end - 1 - zeros] == 0)
        ++zeros;
    return zeros;
}

bool IsBitstreamConsistent(const mfxBitstream* bs)
{
    // The sum is made in 64 bits, as two large 32-bit values could wrap and pass the check.
    if (uint64_t(bs->DataOffset) + bs->DataLength > bs->MaxLength)
        return false;
    return bs->Data != nullptr || bs->DataLength == 0;
}

}  // namespace

// Returns the index of the first zero of the start code, extra leading zeros included, and sets
// unitStart to the NAL header. For 00 00 00 01 65 these are 0 and 4. Both equal length when
// nothing is found. The last byte is left out of the search for 01, so on success data[unitStart]
// can be read.
size_t FindStartCode(const uint8_t* data, size_t length, size_t* unitStart)
{
    size_t i = 2;
    while (i + 1 < length) {
        const void* one = std::memchr(data + i, 1, length - 1 - i);
        if (!one)
            break;
        size_t j = size_t(static_cast<const uint8_t*>(one) - data);
        if (data[j - 1] == 0 && data[j - 2] == 0) {
            size_t first = j - 2;
            while (first > 0 && data[first - 1] == 0)
                --first;
            *unitStart = j + 1;
            return first;
        }
        i = j + 1;
    }
    *unitStart = length;
    return length;
}

NALUnitSplitter::NALUnitSplitter() : m_maxSize(kInitialNalMaxSize) {}

void NALUnitSplitter::Reset()
{
    m_buffer.clear();
    m_pendingType = 0;
    m_pendingTimeStamp = 0;
    m_pendingOverflow = false;
}

void NALUnitSplitter::RaiseMaxSize(uint64_t size)
{
    if (size > m_maxSize)
        m_maxSize = size;
}

int NALUnitSplitter::PeekNalType(mfxBitstream* source)
{
    // With nothing pending, m_buffer may still hold the unit returned last, so this call ends the
    // life of that data.
    if (!m_pendingType)
        m_buffer.clear();
    if (!source || !IsBitstreamConsistent(source))
        return 0;
    const uint8_t* data = source->Data + source->DataOffset;
    size_t unitStart = 0;
    if (FindStartCode(data, source->DataLength, &unitStart) == source->DataLength)
        return 0;
    return data[unitStart] & 0x1f;
}

void NALUnitSplitter::Consume(mfxBitstream* source, size_t count)
{
    source->DataOffset += mfxU32(count);
    source->DataLength -= mfxU32(count);
}

void NALUnitSplitter::Append(const uint8_t* data, size_t count)
{
    if (m_pendingOverflow || count == 0)
        return;
    if (m_buffer.size() + count > m_maxSize) {
        // Handing on only a part of the unit would pass a truncated unit off as whole.
        m_pendingOverflow = true;
        // The pending type stays set, so the rest of the oversized unit is still swallowed up to
        // the next start code.
        m_buffer.clear();
        m_buffer.shrink_to_fit();
        return;
    }
    m_buffer.insert(m_buffer.end(), data, data + count);
}

int NALUnitSplitter::TakePending(MediaDataEx* out)
{
    int type = m_pendingType;
    bool overflow = m_pendingOverflow;
    m_pendingType = 0;
    m_pendingOverflow = false;
    if (!type || overflow) {
        m_buffer.clear();
        return 0;
    }
    // The unit is lent from m_buffer, which is therefore not cleared here but by a later call.
    out->data = m_buffer.data();
    out->length = m_buffer.size();
    out->timeStamp = m_pendingTimeStamp;
    return type;
}

// Returns the NAL type, 0 when no unit is ready, or AVC_ERR_SYNTAX for inconsistent lengths; a
// null source flushes the pending unit. Bytes left in the source must precede the next chunk. For
// example, 00 00 01 65 AA 00 stores 65 AA and leaves the final 00; when 00 01 41 is added behind
// it, the start code is complete and the type 5 unit is returned.
int NALUnitSplitter::GetNalUnit(mfxBitstream* source, MediaDataEx* out)
{
    if (!source)
        return TakePending(out);
    if (!IsBitstreamConsistent(source))
        return AVC_ERR_SYNTAX;
    const bool complete = (source->DataFlag & MFX_BITSTREAM_COMPLETE_FRAME) != 0;

    for (;;) {
        const uint8_t* data = source->Data + source->DataOffset;
        size_t length = source->DataLength;
        size_t unitStart = 0;

        if (!m_pendingType) {
            m_buffer.clear();
            size_t code = FindStartCode(data, length, &unitStart);
            if (code == length) {
                Consume(source, length - StartCodeTail(data, length));
                return 0;
            }
            int type = data[unitStart] & 0x1f;
            // Consuming before the type test makes the loop advance past a skipped unit. Type 0
            // could not be kept in any case, since it stands for "nothing pending".
            Consume(source, unitStart);
            if (type == 0)
                continue;  // unspecified: skipped up to the next start code
            data += unitStart;
            length -= unitStart;
            m_pendingType = type;
            // The time comes from the source in which the unit starts, even if the unit ends in a
            // later chunk.
            m_pendingTimeStamp = source->TimeStamp;
            m_pendingOverflow = false;

            size_t next = FindStartCode(data, length, &unitStart);
            // The whole unit lies in the source, so it is returned without a copy and stays valid
            // only as long as the source's bytes do.
            if (next < length || complete) {
                out->data = data;
                out->length = next;
                out->timeStamp = m_pendingTimeStamp;
                Consume(source, next);
                m_pendingType = 0;
                return type;
            }
            size_t take = length - StartCodeTail(data, length);
            Append(data, take);
            Consume(source, take);
            return 0;
        }

        size_t next = FindStartCode(data, length, &unitStart);
        if (next == length) {
            if (complete) {
                Append(data, length);
                Consume(source, length);
                return TakePending(out);
            }
            size_t take = length - StartCodeTail(data, length);
            Append(data, take);
            Consume(source, take);
            return 0;
        }
        Append(data, next);
        Consume(source, next);
        if (m_pendingOverflow) {
            // Called for its reset of the pending state; it returns no unit here, and the loop
            // goes on with the one that follows.
            TakePending(out);
            continue;
        }
        return TakePending(out);
    }
}

// ---------------------------------------------------------------------------------------------

size_t AVCBaseBitstream::UnescapeToWords(uint32_t* words, size_t* paddedLength, const uint8_t* bytes, size_t count)
{
    uint8_t* out = reinterpret_cast<uint8_t*>(words);
    size_t n = 0;
    size_t i = 0;
    int zeros = 0;
    while (i < count) {
        // Copy runs without zeros quickly; only 00 00 03 needs attention.
        const void* zero = std::memchr(bytes + i, 0, count - i);
        size_t runEnd = zero ? size_t(static_cast<const uint8_t*>(zero) - bytes) : count;
        if (runEnd > i) {
            if (zeros >= 2 && bytes[i] == 3) {
                ++i;
                zeros = 0;
                continue;
            }
            std::memcpy(out + n, bytes + i, runEnd - i);
            n += runEnd - i;
            i = runEnd;
            zeros = 0;
            continue;
        }
        out[n++] = 0;
        ++zeros;
        ++i;
    }
    size_t padded = (n + 3) & ~size_t(3);
    std::memset(out + n, 0, padded - n);
    for (size_t w = 0; w < padded / 4; ++w) {
        const uint8_t* b = out + w * 4;
        // The first byte goes into the top bits on any host, which lets GetBits read from the high
        // end. All four bytes are read before the word overwrites them.
        words[w] = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    }
    *paddedLength = padded;
    return n;
}

// Keeps a pointer to the words, which must outlive the reading.
void AVCBaseBitstream::Reset(const uint32_t* words, size_t byteLength)
{
    m_pbs = words;
    m_bitPosition = 0;
    m_bitLength = uint64_t(byteLength) * 8;
    m_lastOneBit = 0;
    for (size_t i = byteLength; i > 0; --i) {
        uint32_t byte = (words[(i - 1) >> 2] >> (24 - 8 * ((i - 1) & 3))) & 0xff;
        if (byte) {
            // One more than the position of the last set bit: a final byte 0x80 at index 2 gives 2
            // * 8 + 8 - 7 = 17. It stays 0 if every byte is zero.
            m_lastOneBit = uint64_t(i - 1) * 8 + 8 - __builtin_ctz(byte);
            break;
        }
    }
}

uint32_t AVCBaseBitstream::GetBits(uint32_t n)
{
    if (n == 0)
        return 0;
    // Checked before the position moves, so a failed read leaves it unchanged.
    if (n > 32 || m_bitPosition + n > m_bitLength)
        throw AVC_exception(AVC_ERR_SYNTAX);
    uint64_t word = m_bitPosition >> 5;
    uint32_t offset = uint32_t(m_bitPosition & 31);
    uint64_t value = uint64_t(m_pbs[word]) << 32;
    // The second word is loaded only if the field crosses into it, which avoids reading beyond the
    // last word.
    if (offset + n > 32)
        value |= m_pbs[word + 1];
    m_bitPosition += n;
    return uint32_t((value << offset) >> (64 - n));
}

uint32_t AVCBaseBitstream::GetUE()
{
    uint32_t zeros = 0;
    while (GetBits(1) == 0) {
        // At most 31 leading zeros are accepted, which keeps the result within 32 bits. For 00101
        // there are two zeros, so the value is 3 + 1 = 4.
        if (++zeros > 31)
            throw AVC_exception(AVC_ERR_SYNTAX);
    }
    if (zeros == 0)
        return 0;
    return ((1u << zeros) - 1) + GetBits(zeros);
}

int32_t AVCBaseBitstream::GetSE()
{
    // Odd codes are positive and even ones negative or zero: 3 gives 2 and 4 gives -2.
    uint64_t code = GetUE();
    if (code & 1)
        return int32_t((code + 1) / 2);
    return -int32_t(code / 2);
}

void AVCBaseBitstream::SkipBits(uint64_t n)
{
    // Compared by subtraction because adding a huge n to the position could wrap; the position
    // never exceeds the length.
    if (n > m_bitLength - m_bitPosition)
        throw AVC_exception(AVC_ERR_SYNTAX);
    m_bitPosition += n;
}

void AVCBaseBitstream::AlignToByte()
{
    m_bitPosition = std::min((m_bitPosition + 7) & ~uint64_t(7), m_bitLength);
}

bool AVCBaseBitstream::MoreRbspData() const
{
    // False once the reader stands on the last set bit, the stop bit of the payload. With
    // m_lastOneBit at 17, position 15 still has data and position 16 does not.
    return m_bitPosition + 1 < m_lastOneBit;
}

}  // namespace ProtectedLibrary
