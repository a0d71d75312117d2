#pragma once
// H.264 frame splitter: Annex B chunks in, whole coded frames out (the frame's NAL units, each
// re-prefixed with 00 00 01, plus one record per slice), for a decoder that takes one frame at a
// time. Parameter sets and SEI payloads are kept in tables; slice records share ownership of the
// sets they were parsed with, so a set replaced mid-frame stays valid for them.
#include <mfxstructures.h>

#include <deque>
#include <memory>
#include <vector>

#include "avc_bitstream.h"

struct SplitterSlice {
    mfxU32 DataOffset;    // of the slice's start code within the frame data
    mfxU32 DataLength;    // NAL unit + 3
    mfxU32 HeaderLength;  // bytes
    mfxU32 SliceType;     // I 0, P 1, B 2
};

struct SplitterFrame {
    SplitterSlice* Slice;
    mfxI32 SliceNum;
    mfxI32 FirstFieldSliceNum;
    mfxU8* Data;
    mfxI32 DataLength;
    mfxU64 TimeStamp;
};

class AbstractSplitter {
public:
    virtual ~AbstractSplitter() = default;
    virtual int Reset() = 0;
    virtual int GetFrame(mfxBitstream* bs, SplitterFrame*& frame) = 0;
    virtual int OnFrameUsed() = 0;
    virtual void DropFrame() = 0;
};

namespace ProtectedLibrary {

// One parsed slice: its header and the sets it was parsed with.
struct AVCSlice {
    AVCSliceHeader header;
    std::shared_ptr<const AVCPicParamSet> pps;
    std::shared_ptr<const AVCSeqParamSet> sps;
    std::shared_ptr<const AVCSeqParamSet> subsetSps;
    std::shared_ptr<const AVCSeqParamSetExtension> spsExtension;
    mfxU64 timeStamp = 0;
    uint32_t headerBytes = 0;  // whole bytes read by the header parse
};

class AVC_Spl : public AbstractSplitter {
public:
    // Frame data and header units grow up to this size; a unit that would pass it is left out.
    static constexpr size_t kMaxFrameData = 64u << 20;

    AVC_Spl();
    ~AVC_Spl() override;

    int Reset() override;
    // 0 with frame set (valid until the next call), -10 with it null when more data is needed,
    // -16 when the bitstream's offsets lie outside its buffer. A null bitstream flushes.
    int GetFrame(mfxBitstream* bs, SplitterFrame*& frame) override;
    int OnFrameUsed() override { return 0; }
    void DropFrame() override;

    // For inspection: the slice records alive now (the frame's, then the held one) and the sets.
    const std::deque<std::unique_ptr<AVCSlice>>& SliceRecords() const { return m_slices; }
    std::shared_ptr<const AVCSeqParamSet> GetSps(int id) const;
    std::shared_ptr<const AVCPicParamSet> GetPps(int id) const;
    const AVCSEIPayLoad* GetSei(int type) const;
    uint64_t NalMaxSize() const { return m_nal.MaxSize(); }

private:
    // 0: the unit finished the frame (its slice is held); -10: go on.
    int ProcessNalUnit(int type, const MediaDataEx& unit);
    int ParseSlice(int type, const MediaDataEx& unit, AVCSlice* slice);
    int ParseSliceRest(AVCHeadersBitstream& bs, AVCSlice* slice);
    // -10: the slice belongs to the frame being assembled; 0: it opens the next one.
    int DecideFrame(AVCSlice* slice);
    bool IsSamePicture(const AVCSlice& first, const AVCSlice& next) const;
    int AddSlice(AVCSlice* slice, const uint8_t* unit, size_t length);
    void CopyUnit(const MediaDataEx& unit);
    bool AppendToFrame(const uint8_t* unit, size_t length);
    const uint32_t* Unescape(const uint8_t* data, size_t length, size_t* unescaped);
    void ReadSei(const MediaDataEx& unit);
    void ReadSps(int type, const MediaDataEx& unit);
    void ReadPps(const MediaDataEx& unit);
    void ReadSpsExtension(const MediaDataEx& unit);
    void ReadPrefix(const MediaDataEx& unit);
    int HandOut(SplitterFrame*& frame);
    void ForgetFrame();

    NALUnitSplitter m_nal;
    bool m_waitForRandomAccess = true;

    std::vector<std::shared_ptr<const AVCSeqParamSet>> m_sps;
    std::vector<std::shared_ptr<const AVCSeqParamSetExtension>> m_spsExtensions;
    std::vector<std::shared_ptr<const AVCSeqParamSet>> m_subsetSps;
    std::vector<std::shared_ptr<const AVCPicParamSet>> m_pps;
    std::vector<std::unique_ptr<AVCSEIPayLoad>> m_sei;
    int m_currentSps = -1;
    int m_currentSubsetSps = -1;
    int m_currentPps = -1;
    AVCNalExtension m_prefix;

    std::deque<std::unique_ptr<AVCSlice>> m_slices;
    std::vector<uint32_t> m_words;

    std::vector<uint8_t> m_frameData;
    size_t m_frameLength = 0;
    std::vector<SplitterSlice> m_sliceArray;
    SplitterFrame m_frame{};
    mfxI32 m_sliceNum = 0;
    mfxI32 m_firstFieldSliceNum = 0;
    mfxU64 m_frameTimeStamp = 0;

    // The picture being assembled: its first slice (of the current field) and whether the second
    // field has begun. A frame handed out is closed at the next call.
    AVCSlice* m_firstSlice = nullptr;
    bool m_secondField = false;
    bool m_frameHandedOut = false;

    // The slice that opened the next frame, with a copy of its unit.
    AVCSlice* m_heldSlice = nullptr;
    std::vector<uint8_t> m_heldUnit;
};

}  // namespace ProtectedLibrary
