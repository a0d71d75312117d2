#pragma once
// The lower layer of the H.264 parser: an Annex B byte stream cut into NAL units, their
// emulation-prevention bytes removed, bits and Exp-Golomb codes read, and the NAL unit header,
// SPS (with VUI), SPS extension, PPS and SEI messages parsed into records. Input is the media
// SDK's mfxBitstream; nothing here logs or calls the SDK.
#include <mfxstructures.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "avc_structures.h"

namespace ProtectedLibrary {

enum {
    AVC_ERR_NONE = 0,
    AVC_ERR_NOT_ENOUGH_BUFFER = -5,
    AVC_ERR_MORE_DATA = -10,
    AVC_ERR_SYNTAX = -16,
};

class AVC_exception {
public:
    explicit AVC_exception(int status = AVC_ERR_SYNTAX) : m_status(status) {}
    int GetStatus() const { return m_status; }

private:
    int m_status;
};

struct MediaDataEx {
    const uint8_t* data = nullptr;
    size_t length = 0;
    mfxU64 timeStamp = 0;
};

// Cuts NAL units out of the chunks it is given. A unit split across chunks is carried over in
// a buffer of bounded size; a longer unit is dropped whole.
class NALUnitSplitter {
public:
    NALUnitSplitter();
    virtual ~NALUnitSplitter() = default;
    virtual void Init() {}
    virtual void Release() {}
    // Type of the first unit after the first start code in the pending data, 0 if none.
    virtual int PeekNalType(mfxBitstream* source);
    // 1-31 with the unit (header byte first, no start code) in out; 0 when more data is needed;
    // -16 for a bitstream whose offsets lie outside its buffer.
    virtual int GetNalUnit(mfxBitstream* source, MediaDataEx* out);
    virtual void Reset();
    virtual void RaiseMaxSize(uint64_t size);

    uint64_t MaxSize() const { return m_maxSize; }

private:
    int TakePending(MediaDataEx* out);
    void Consume(mfxBitstream* source, size_t count);
    void Append(const uint8_t* data, size_t count);

    std::vector<uint8_t> m_buffer;
    uint64_t m_maxSize;
    int m_pendingType = 0;
    mfxU64 m_pendingTimeStamp = 0;
    // The pending unit grew past the maximum: its bytes are skipped up to the next start code.
    bool m_pendingOverflow = false;
};

// Finds the first start code in [data, data + length). Returns its position (its first zero)
// and sets unitStart to the position of the NAL header byte after it; length for both when
// there is none. A 0x01 that is the last byte does not count, since the header is not there yet.
size_t FindStartCode(const uint8_t* data, size_t length, size_t* unitStart);

class AVCBaseBitstream {
public:
    AVCBaseBitstream() = default;
    AVCBaseBitstream(const uint32_t* words, size_t byteLength) { Reset(words, byteLength); }
    virtual ~AVCBaseBitstream() = default;

    // words hold byteLength de-escaped bytes, first byte most significant; reads beyond them
    // throw AVC_exception(-16).
    void Reset(const uint32_t* words, size_t byteLength);

    // De-escapes count bytes into words (room for count + 8 bytes). The padded length (a
    // multiple of 4) goes to paddedLength; the de-escaped length is returned.
    static size_t UnescapeToWords(uint32_t* words, size_t* paddedLength, const uint8_t* bytes, size_t count);

    uint32_t GetBits(uint32_t n);
    uint32_t GetBit() { return GetBits(1); }
    uint32_t GetUE();
    int32_t GetSE();
    void SkipBits(uint64_t n);
    void AlignToByte();
    bool MoreRbspData() const;
    size_t BytesRead() const { return size_t(m_bitPosition / 8); }
    uint64_t BitsLeft() const { return m_bitLength - m_bitPosition; }
    bool IsByteAligned() const { return (m_bitPosition & 7) == 0; }

protected:
    const uint32_t* m_pbs = nullptr;  // start of the data
    uint64_t m_bitPosition = 0;
    uint64_t m_bitLength = 0;
    uint64_t m_lastOneBit = 0;  // position of the stop bit + 1; 0 when the data holds no 1 bit
};

class AVCHeadersBitstream : public AVCBaseBitstream {
public:
    using AVCBaseBitstream::AVCBaseBitstream;

    int ReadNalUnitHeader(AVCNalHeader* header);
    int ReadNalUnitHeaderExtension(AVCNalExtension* extension);
    int ReadSequenceParamSet(AVCSeqParamSet* sps);
    int ReadSeqParamSetExtension(AVCSeqParamSetExtension* extension);
    int ReadPicParamSetIds(AVCPicParamSet* pps);
    int ReadPicParamSet(AVCPicParamSet* pps, const AVCSeqParamSet& sps);
    int ReadSEIMessage(AVCSEIPayLoad* payload);

private:
    int ReadVUI(AVCVUIParams* vui);
    int ReadHRD(AVCHRDParams* hrd);
    // Reads one scaling list; false when its first delta selects the default list.
    bool ReadScalingList(uint8_t* list, uint32_t size);
};

// H.264 default scaling lists (Table 7-3, 7-4) in zig-zag order and the flat one.
extern const uint8_t kDefaultScaling4x4[2][16];
extern const uint8_t kDefaultScaling8x8[2][64];

}  // namespace ProtectedLibrary
