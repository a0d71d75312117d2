/*
 * Holds the header and index of a recording as plain value objects that a writer fills and then
 * turns into bytes. ftyp, free and the mdat header go out first, the sample data follows, and moov
 * is written after it, once its tables are complete. Fields are public because the writer sets
 * durations directly between Init and the final size pass. That pass has to come after the last
 * table entry or duration change, and Write after it, since a parent's size depends on its
 * children's.
 */
#pragma once
// The boxes of a recording (ISO base media file with an H.264 and an AAC track). Each box
// knows its fields and its total size and serialises itself, big-endian, into an MP4Stream;
// containers add up their children. Table boxes grow one entry at a time while recording;
// container sizes are computed once, at close, innermost first.
#include <cstdint>
#include <string>
#include <vector>

// Bytes being assembled for the file.
class MP4Stream {
public:
    // Keeps only the low 8 bits: 0x1FF is stored as 0xFF.
    void U8(uint32_t v) { m_data.push_back(static_cast<uint8_t>(v)); }
    void U16(uint32_t v);
    void U24(uint32_t v);
    void U32(uint32_t v);
    void U64(uint64_t v);
    void Zeros(size_t n) { m_data.insert(m_data.end(), n, 0); }
    void Bytes(const void* p, size_t n);
    void Fourcc(const char type[4]) { Bytes(type, 4); }
    const std::vector<uint8_t>& Data() const { return m_data; }
    size_t Size() const { return m_data.size(); }
    void Clear() { m_data.clear(); }

private:
    std::vector<uint8_t> m_data;
};

class MP4Box {
public:
    virtual ~MP4Box() = default;
    void SetContentSize(uint64_t n);
    void SetTotalSize(uint64_t t);
    // A 32-bit size of 1 is the format's escape for a length held in largesize, so a caller that
    // reads size directly would take such a box for one byte.
    uint64_t TotalSize() const { return size == 1 ? largesize : size; }

    uint32_t size = 0;
    // Four characters with no terminating zero, so it can't be handled as a C string.
    char type[4] = {0, 0, 0, 0};
    uint64_t largesize = 0;

protected:
    void InitBox(const char* boxType, uint64_t contentSize);
    void WriteHeader(MP4Stream& s) const;
};

class MP4FullBox : public MP4Box {
public:
    uint8_t version = 0;
    uint32_t flags = 0;

protected:
    // fieldsSize counts only what follows version and flags. For smhd it is 4, giving 8 + 4 + 4 =
    // 16 bytes in all.
    void InitFullBox(const char* boxType, uint32_t boxFlags, uint64_t fieldsSize);
    void WriteFullHeader(MP4Stream& s) const;
};

class MP4Ftyp : public MP4Box {
public:
    // Rebuild generates ftyp, free and the mdat header again and compares them byte for byte with
    // the file, mdat size aside. Changing a brand here makes it refuse unfinished recordings that
    // start with the old bytes.
    void Init();
    void Write(MP4Stream& s) const;
    char major_brand[4] = {};
    uint32_t minor_version = 0;
    int32_t brand_count = 0;
    char compatible_brands[4][4] = {};
};

class MP4Free : public MP4Box {
public:
    void Init() { InitBox("free", 0); }
    void Write(MP4Stream& s) const { WriteHeader(s); }
};

// Header only: the sample data follows it in the file.
class MP4Mdat : public MP4Box {
public:
    void Init() { InitBox("mdat", 0); }
    // The writer sets size to 1 while recording and overwrites those four bytes at close. It
    // counts this header as 8 bytes: 1000 bytes of samples give a final size of 1008, and moov is
    // looked for that far from the header's start.
    void Write(MP4Stream& s) const;
};

class MP4Mvhd : public MP4FullBox {
public:
    void Init(uint32_t uTimescale, uint32_t uDuration);
    void Write(MP4Stream& s) const;
    uint32_t timescale = 0;
    // In movie ticks; FinishTrack raises it to the longest track, gap included.
    uint32_t duration = 0;
    // The writer gives video ID 1 and sound ID 2, so 3 is the next free one.
    uint32_t next_track_ID = 3;
};

class MP4Tkhd : public MP4FullBox {
public:
    void Init(uint32_t uTrackId, uint32_t uDuration, int32_t iWidth, int32_t iHeight);
    void Write(MP4Stream& s) const;
    uint32_t track_ID = 0;
    uint32_t duration = 0;
    uint32_t width = 0;   // 16.16
    uint32_t height = 0;  // 16.16
};

// One edit playing the whole media; a track that starts after the movie's origin gets an
// empty edit of that gap before it.
class MP4Elst : public MP4FullBox {
public:
    void Init(uint32_t uSegmentDuration);
    void SetEmptyDuration(uint32_t uEmptyDuration);
    void Write(MP4Stream& s) const;
    uint32_t segment_duration = 0;
    uint32_t empty_duration = 0;  // movie ticks before the media starts; 0: no empty edit
};

class MP4Edts : public MP4Box {
public:
    // FinishTrack runs this again after SetEmptyDuration, because a second edit makes elst longer
    // and its parent with it.
    void Init();
    void Write(MP4Stream& s) const;
    MP4Elst elst;
};

class MP4Mdhd : public MP4FullBox {
public:
    void Init(uint32_t uTimescale, uint32_t uDuration);
    void Write(MP4Stream& s) const;
    uint32_t timescale = 0;
    // In the track's own timescale, unlike tkhd and elst: two seconds of video at 90000 are
    // 180000.
    uint32_t duration = 0;
};

class MP4Hdlr : public MP4FullBox {
public:
    void Init(const char handlerType[4], const std::string& strName);
    void Write(MP4Stream& s) const;
    char handler_type[4] = {};
    std::string name;
};

class MP4Vmhd : public MP4FullBox {
public:
    void Init() { InitFullBox("vmhd", 1, 8); }
    void Write(MP4Stream& s) const;
};

class MP4Smhd : public MP4FullBox {
public:
    void Init() { InitFullBox("smhd", 0, 4); }
    void Write(MP4Stream& s) const;
};

class MP4Url : public MP4FullBox {
public:
    // Flag 1 declares the media to be in this same file, so the box is its header alone and no
    // location is counted.
    void Init() { InitFullBox("url ", 1, 0); }
    void Write(MP4Stream& s) const { WriteFullHeader(s); }
    std::string location;  // empty: the media is in this file
};

class MP4Dref : public MP4FullBox {
public:
    void Init();
    void Write(MP4Stream& s) const;
    MP4Url url;
};

class MP4Dinf : public MP4Box {
public:
    void Init();
    void Write(MP4Stream& s) const;
    MP4Dref dref;
};

class AVCConfigurationBox : public MP4Box {
public:
    // The format copies profile, compatibility and level from SPS bytes 1 to 3, hence the writer's
    // minimum of 4 bytes. The NAL length size declared here must agree with the 4-byte lengths
    // WriteVideoFrame puts before each unit.
    void Init(const uint8_t* pSps, int32_t iSpsLength, const uint8_t* pPps, int32_t iPpsLength);
    void Write(MP4Stream& s) const;
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
};

class VisualSampleEntry : public MP4Box {
public:
    void Init(int32_t iWidth, int32_t iHeight);
    void Write(MP4Stream& s) const;
    uint16_t width = 0;
    uint16_t height = 0;
    AVCConfigurationBox avcC;
};

// Descriptors of the esds: tag and a one-byte length, no box header.
class DecoderSpecificInfo {
public:
    virtual ~DecoderSpecificInfo() = default;
    uint8_t tag = 0x05;
    uint8_t length = 2;
    uint8_t config[2] = {0, 0};
};

class DecoderConfigDescriptor {
public:
    virtual ~DecoderConfigDescriptor() = default;
    uint8_t tag = 0x04;
    // 13 bytes of its own fields, with bufferSizeDB taking three, plus the nested descriptor's 2 +
    // 2.
    uint8_t length = 17;
    uint8_t objectTypeIndication = 0x40;
    uint8_t streamType = 0x15;
    uint32_t bufferSizeDB = 0;
    uint32_t maxBitrate = 86016;
    uint32_t avgBitrate = 0;
    DecoderSpecificInfo decSpecificInfo;
};

class SLConfigDescriptor {
public:
    virtual ~SLConfigDescriptor() = default;
    uint8_t tag = 0x06;
    uint8_t length = 1;
    uint8_t predefined = 0x02;
};

// The esds box.
class ESDescriptor : public MP4FullBox {
public:
    void Init(const uint8_t config[2], uint32_t uAvgBitrate);
    void Write(MP4Stream& s) const;
    uint8_t tag = 0x03;
    // 3 bytes for ES_ID and esFlags, 2 + 17 for decConfig and 2 + 1 for slConfig make 25. A longer
    // config would change all three enclosing lengths.
    uint8_t length = 25;
    uint16_t ES_ID = 0;
    uint8_t esFlags = 0;
    DecoderConfigDescriptor decConfig;
    SLConfigDescriptor slConfig;
};

class AudioSampleEntry : public MP4Box {
public:
    void Init(int32_t iChannels, int32_t iBitsPerSample, int32_t iSampleRate, const uint8_t config[2],
              uint32_t uAvgBitrate);
    void Write(MP4Stream& s) const;
    uint16_t channelcount = 0;
    uint16_t samplesize = 16;
    uint32_t samplerate = 0;  // 16.16
    ESDescriptor esds;
};

class MP4Stsd : public MP4FullBox {
public:
    void InitVideo(int32_t iWidth, int32_t iHeight, const uint8_t* pSps, int32_t iSpsLength, const uint8_t* pPps,
                   int32_t iPpsLength);
    void InitAudio(int32_t iChannels, int32_t iBitsPerSample, int32_t iSampleRate, const uint8_t config[2],
                   uint32_t uAvgBitrate);
    void Write(MP4Stream& s) const;
    VisualSampleEntry visual;
    AudioSampleEntry audio;
    // Tells which of the two entries is in use; the writer initialises just one per track.
    int32_t is_audio = 0;
};

// (count, value) runs: stts deltas and ctts offsets.
class MP4RunTable : public MP4FullBox {
public:
    void Write(MP4Stream& s) const;
    uint32_t m_uiEntryCount = 0;
    std::vector<uint32_t> entries;  // count, value, count, value, ...

protected:
    // Equal neighbours share a run: 3000, 3000, 3003 become the entries 2, 3000, 1, 3003, with an
    // entry count of 2.
    void AddRun(uint32_t v);
};

class MP4Stts : public MP4RunTable {
public:
    void Init();
    // A sample's delta is known only when the next one arrives, so the table stays one short until
    // FinishTrack adds the last.
    void AddDelta(uint32_t v) { AddRun(v); }
};

class MP4Ctts : public MP4RunTable {
public:
    void Init();
    // Presentation minus decode time in ticks, for video only. With pts 80 ms and dts 40 ms it is
    // 7200 - 3600 = 3600. RecordSample lifts pts to at least dts, so the unsigned value can't
    // wrap.
    void AddOffset(uint32_t v) { AddRun(v); }
};

class MP4Stsc : public MP4FullBox {
public:
    void Init();
    // Chunks are numbered from 1, and an entry holds until the next entry's first_chunk.
    void AddChunk(uint32_t uChunk, uint32_t uSamples);
    void Write(MP4Stream& s) const;
    uint32_t m_uiEntryCount = 0;
    std::vector<uint32_t> entries;  // first_chunk, samples_per_chunk, sample_description_index
};

class MP4Stsz : public MP4FullBox {
public:
    void Init();
    void AddSize(uint32_t uSize);
    void Write(MP4Stream& s) const;
    // Zero means the sizes differ and are listed one by one.
    uint32_t m_uiSampleSize = 0;
    uint32_t m_uiSampleCount = 0;
    std::vector<uint32_t> sizes;
};

class MP4Stco : public MP4FullBox {
public:
    void Init();
    // Counted from the start of the file, so the sample data must not move once recorded; moov
    // behind it can grow freely.
    void AddOffset(uint64_t offset);
    void Write(MP4Stream& s) const;
    uint32_t m_uiEntryCount = 0;
    std::vector<uint32_t> offsets;
};

// Part of every sample table but never filled: chunk offsets always fit stco.
class MP4Co64 : public MP4FullBox {
public:
    void Init();
    void AddOffset(uint64_t offset);
    uint32_t m_uiEntryCount = 0;
    std::vector<uint64_t> offsets;
};

class MP4Stss : public MP4FullBox {
public:
    void Init();
    // Sample numbers start at 1. Only key pictures are added, so a sound track's list stays empty.
    void AddSample(uint32_t uSample);
    void Write(MP4Stream& s) const;
    uint32_t m_uiEntryCount = 0;
    std::vector<uint32_t> samples;
};

class MP4Stbl : public MP4Box {
public:
    void ComputeSize(int32_t iIsAudio);
    void Write(MP4Stream& s) const;
    MP4Stsd stsd;
    MP4Stts stts;
    MP4Ctts ctts;
    MP4Stsz stsz;
    MP4Stsc stsc;
    MP4Stco stco;
    MP4Co64 co64;
    MP4Stss stss;
    int32_t is_audio = 0;
};

class MP4Minf : public MP4Box {
public:
    // iIsAudio must match how the track was added: AddVideoTrack initialises only vmhd and
    // AddAudioTrack only smhd.
    void ComputeSize(int32_t iIsAudio);
    void Write(MP4Stream& s) const;
    MP4Vmhd vmhd;
    MP4Smhd smhd;
    MP4Dinf dinf;
    MP4Stbl stbl;
    int32_t is_audio = 0;
};

class MP4Mdia : public MP4Box {
public:
    void ComputeSize(int32_t iIsAudio);
    void Write(MP4Stream& s) const;
    MP4Mdhd mdhd;
    MP4Hdlr hdlr;
    MP4Minf minf;
};

class MP4Trak : public MP4Box {
public:
    void ComputeSize(int32_t iIsAudio);
    void Write(MP4Stream& s) const;
    MP4Tkhd tkhd;
    MP4Edts edts;
    MP4Mdia mdia;
};

class MP4Moov : public MP4Box {
public:
    static constexpr int32_t kMaxTracks = 16;
    void Init();
    void ComputeSize();
    void Write(MP4Stream& s) const;
    MP4Mvhd mvhd;
    // Close moves a kept track down by assignment when an earlier one had no samples, so
    // everything inside a track has to stay copyable.
    MP4Trak trak[kMaxTracks];
    // Lowered to the tracks kept before ComputeSize and Write run; slots from this index on are
    // not part of the movie.
    int32_t track_count = 0;
};
