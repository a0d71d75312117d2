/*
 * Builds the boxes of an MP4 file in memory and writes them to a byte stream in big-endian order.
 * Each box stores its size before anything is written, so sizes are worked out from the innermost
 * box outwards: Init fixes the size of a leaf, the sample tables grow with each entry added, and
 * ComputeSize sums the children. Write then puts out the stored size followed by the fields,
 * without comparing the two. A field added to a Write therefore needs the byte count in the
 * matching Init changed as well.
 */
#include "MP4Box.h"

#include <cstring>

namespace {
// The identity transform: 0x00010000 is 1.0 in 16.16 fixed point, and the last element is 1.0 in
// 2.30.
const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

void WriteMatrix(MP4Stream& s)
{
    for (uint32_t v : kMatrix)
        s.U32(v);
}
}  // namespace

// High byte first, as the MP4 format requires: 0x1234 goes out as 12 34. The wider writers are
// built on this one and keep the same order.
void MP4Stream::U16(uint32_t v)
{
    U8(v >> 8);
    U8(v);
}

void MP4Stream::U24(uint32_t v)
{
    U8(v >> 16);
    U16(v);
}

void MP4Stream::U32(uint32_t v)
{
    U16(v >> 16);
    U16(v);
}

void MP4Stream::U64(uint64_t v)
{
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
}

void MP4Stream::Bytes(const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    m_data.insert(m_data.end(), b, b + n);
}

// Takes the size without the header. Content of 100 bytes gives size 108; from 0xFFFFFFF8 bytes
// on, the total no longer fits 32 bits, so size becomes the marker 1 and largesize counts a
// 16-byte header.
void MP4Box::SetContentSize(uint64_t n)
{
    if (n + 8 > 0xFFFFFFFFull) {
        size = 1;
        largesize = n + 16;
    } else {
        size = static_cast<uint32_t>(n + 8);
    }
}

// Takes a total that already includes the header, unlike SetContentSize; the tables use it to grow
// by one entry at a time.
void MP4Box::SetTotalSize(uint64_t t)
{
    if (t <= 0xFFFFFFFFull) {
        size = static_cast<uint32_t>(t);
    } else {
        size = 1;
        largesize = t;
    }
}

void MP4Box::InitBox(const char* boxType, uint64_t contentSize)
{
    std::memcpy(type, boxType, 4);
    SetContentSize(contentSize);
}

void MP4Box::WriteHeader(MP4Stream& s) const
{
    s.U32(size);
    s.Fourcc(type);
    if (size == 1)
        s.U64(largesize);
}

// The version byte and the three flag bytes count as content, so fieldsSize covers only what
// follows them: the whole box is 12 bytes plus fieldsSize.
void MP4FullBox::InitFullBox(const char* boxType, uint32_t boxFlags, uint64_t fieldsSize)
{
    version = 0;
    flags = boxFlags;
    InitBox(boxType, 4 + fieldsSize);
}

void MP4FullBox::WriteFullHeader(MP4Stream& s) const
{
    WriteHeader(s);
    s.U8(version);
    s.U24(flags);
}

void MP4Ftyp::Init()
{
    std::memcpy(major_brand, "isom", 4);
    minor_version = 1;
    brand_count = 4;
    std::memcpy(compatible_brands[0], "isom", 4);
    std::memcpy(compatible_brands[1], "iso2", 4);
    std::memcpy(compatible_brands[2], "avc1", 4);
    std::memcpy(compatible_brands[3], "mp41", 4);
    // Brand, minor version and four compatible brands make 24 bytes, 32 with the header.
    InitBox("ftyp", 8 + 4 * brand_count);
}

void MP4Ftyp::Write(MP4Stream& s) const
{
    WriteHeader(s);
    s.Fourcc(major_brand);
    s.U32(minor_version);
    for (int32_t i = 0; i < brand_count; ++i)
        s.Fourcc(compatible_brands[i]);
}

void MP4Mdat::Write(MP4Stream& s) const
{
    // Only the 8-byte header: the size is patched at close.
    s.U32(size);
    s.Fourcc(type);
}

void MP4Mvhd::Init(uint32_t uTimescale, uint32_t uDuration)
{
    timescale = uTimescale;
    duration = uDuration;
    // Must be larger than every track ID in use, so this leaves 1 and 2 for the tracks.
    next_track_ID = 3;
    InitFullBox("mvhd", 0, 96);
}

void MP4Mvhd::Write(MP4Stream& s) const
{
    WriteFullHeader(s);
    s.U32(0);
    s.U32(0);
    s.U32(timescale);
    s.U32(duration);
    // Playback rate 1.0 in 16.16, then volume 1.0 in 8.8.
    s.U32(0x00010000);
    s.U16(0x0100);
    s.Zeros(10);
    WriteMatrix(s);
    s.Zeros(24);
    s.U32(next_track_ID);
}

void MP4Tkhd::Init(uint32_t uTrackId, uint32_t uDuration, int32_t iWidth, int32_t iHeight)
{
    track_ID = uTrackId;
    duration = uDuration;
    // 16.16 fixed point with only the low 16 bits of the pixel size kept: 1920 becomes 0x07800000.
    width = (static_cast<uint32_t>(iWidth) & 0xFFFF) << 16;
    height = (static_cast<uint32_t>(iHeight) & 0xFFFF) << 16;
    InitFullBox("tkhd", 0x0F, 80);
}

void MP4Tkhd::Write(MP4Stream& s) const
{
    WriteFullHeader(s);
    s.U32(0);
    s.U32(0);
    s.U32(track_ID);
    s.U32(0);
    s.U32(duration);
    s.Zeros(8);
    s.U16(0);
    s.U16(0);
    s.U16(0x0100);
    s.U16(0);
    WriteMatrix(s);
    s.U32(width);
    s.U32(height);
}

// Resets the empty duration, so SetEmptyDuration has to come after this call.
void MP4Elst::Init(uint32_t uSegmentDuration)
{
    segment_duration = uSegmentDuration;
    empty_duration = 0;
    InitFullBox("elst", 0, 16);
}

// Makes the track start late by putting an empty edit in front. An entry takes 12 bytes, so the
// fields grow from 4 + 12 = 16 to 4 + 24 = 28; zero goes back to the single entry. The enclosing
// edts takes its size from here and must be initialised again afterwards.
void MP4Elst::SetEmptyDuration(uint32_t uEmptyDuration)
{
    empty_duration = uEmptyDuration;
    InitFullBox("elst", 0, empty_duration ? 28 : 16);
}

void MP4Elst::Write(MP4Stream& s) const
{
    WriteFullHeader(s);
    s.U32(empty_duration ? 2 : 1);
    if (empty_duration) {
        s.U32(empty_duration);
        s.U32(0xFFFFFFFF);  // media_time -1: nothing plays
        s.U16(1);
        s.U16(0);
    }
    // The edit that plays the media from its time 0. Durations in this box count in the movie
    // timescale: at 90000, an empty duration of 4500 delays the track by 50 ms.
    s.U32(segment_duration);
    s.U32(0);
    s.U16(1);
    s.U16(0);
}

// Needs elst in its final form, since its size is read here.
void MP4Edts::Init()
{
    InitBox("edts", elst.TotalSize());
}

void MP4Edts::Write(MP4Stream& s) const
{
    WriteHeader(s);
    elst.Write(s);
}

// This timescale is the track's own and may differ from the one in mvhd; the sample durations in
// stts count in it.
void MP4Mdhd::Init(uint32_t uTimescale, uint32_t uDuration)
{
    timescale = uTimescale;
    duration = uDuration;
    InitFullBox("mdhd", 0, 20);
}

void MP4Mdhd::Write(MP4Stream& s) const
{
    WriteFullHeader(s);
    s.U32(0);
    s.U32(0);
    s.U32(timescale);
    s.U32(duration);
    s.U16(0x55C4);  // "und"
    s.U16(0);
}

void MP4Hdlr::Init(const char handlerType[4], const std::string& strName)
{
    std::memcpy(handler_type, handlerType, 4);
    name = strName;
    // 20 bytes of fixed fields, then the name and its terminating zero, which Write adds.
    InitFullBox("hdlr", 0, 20 + name.size() + 1);
}

void MP4Hdlr::Write(MP4Stream& s) const
{
    WriteFullHeader(s);
    s.U32(0);
    s.Fourcc(handler_type);
    s.Zeros(12);
    s.Bytes(name.data(), name.size());
    s.U8(0);
}

void MP4Vmhd::Write(MP4Stream& s) const
{
    WriteFullHeader(s);
    s.Zeros(8);
}

void MP4Smhd::Write(MP4Stream& s) const
{
    WriteFullHeader(s);
    s.Zeros(4);
}

// The inner box comes first because its size is part of this one; MP4Dinf::Init goes on outwards
// the same way.
void MP4Dref::Init()
{
    url.Init();
    InitFullBox("dref", 0, 4 + url.TotalSize());
}

void MP4Dref::Write(MP4Stream& s) const
{
    WriteFullHeader(s);
    s.U32(1);
    url.Write(s);
}

void MP4Dinf::Init()
{
    dref.Init();
    InitBox("dinf", dref.TotalSize());
}

void MP4Dinf::Write(MP4Stream& s) const
{
    WriteHeader(s);
    dref.Write(s);
}

// Copies both parameter sets, so the caller's buffers may go afterwards. The 11 is the fixed bytes
// around them: six up to the SPS count, two for the SPS length, one for the PPS count and two for
// the PPS length.
void AVCConfigurationBox::Init(const uint8_t* pSps, int32_t iSpsLength, const uint8_t* pPps, int32_t iPpsLength)
{
    sps.assign(pSps, pSps + iSpsLength);
    pps.assign(pPps, pPps + iPpsLength);
    InitBox("avcC", 11 + sps.size() + pps.size());
}

void AVCConfigurationBox::Write(MP4Stream& s) const
{
    WriteHeader(s);
    s.U8(1);
    // Profile, compatibility flags and level are bytes 1 to 3 of the SPS, so it must begin with
    // its NAL header byte and carry no start code.
    s.U8(sps.size() > 1 ? sps[1] : 0);
    s.U8(sps.size() > 2 ? sps[2] : 0);
    s.U8(sps.size() > 3 ? sps[3] : 0);
    // The low two bits, 3, say that each NAL unit in the samples is preceded by a 4-byte length;
    // the low five bits of the next byte give one SPS.
    s.U8(0xFF);
    s.U8(0xE1);
    s.U16(static_cast<uint32_t>(sps.size()));
    s.Bytes(sps.data(), sps.size());
    s.U8(1);
    s.U16(static_cast<uint32_t>(pps.size()));
    s.Bytes(pps.data(), pps.size());
}

// avcC must be initialised before this, as its size is added to the 78 bytes of fixed fields.
void VisualSampleEntry::Init(int32_t iWidth, int32_t iHeight)
{
    width = static_cast<uint16_t>(iWidth);
    height = static_cast<uint16_t>(iHeight);
    InitBox("avc1", 78 + avcC.TotalSize());
}

void VisualSampleEntry::Write(MP4Stream& s) const
{
    WriteHeader(s);
    s.Zeros(6);
    s.U16(1);
    s.U16(0);
    s.U16(0);
    s.Zeros(12);
    s.U16(width);
    s.U16(height);
    // Horizontal and vertical resolution, 72 dpi in 16.16.
    s.U32(0x00480000);
    s.U32(0x00480000);
    s.U32(0);
    s.U16(1);
    s.Zeros(32);
    s.U16(0x0018);
    s.U16(0xFFFF);
    avcC.Write(s);
}

void ESDescriptor::Init(const uint8_t config[2], uint32_t uAvgBitrate)
{
    decConfig.decSpecificInfo.config[0] = config[0];
    decConfig.decSpecificInfo.config[1] = config[1];
    decConfig.avgBitrate = uAvgBitrate;
    // length counts what follows the length byte, so the 2 adds the tag and the length byte
    // itself.
    InitFullBox("esds", 0, 2 + length);
}

void ESDescriptor::Write(MP4Stream& s) const
{
    WriteFullHeader(s);
    s.U8(tag);
    s.U8(length);
    s.U16(ES_ID);
    s.U8(esFlags);
    s.U8(decConfig.tag);
    s.U8(decConfig.length);
    s.U8(decConfig.objectTypeIndication);
    s.U8(decConfig.streamType);
    s.U24(decConfig.bufferSizeDB);
    s.U32(decConfig.maxBitrate);
    s.U32(decConfig.avgBitrate);
    s.U8(decConfig.decSpecificInfo.tag);
    s.U8(decConfig.decSpecificInfo.length);
    s.Bytes(decConfig.decSpecificInfo.config, 2);
    s.U8(slConfig.tag);
    s.U8(slConfig.length);
    s.U8(slConfig.predefined);
}

void AudioSampleEntry::Init(int32_t iChannels, int32_t iBitsPerSample, int32_t iSampleRate, const uint8_t config[2],
                            uint32_t uAvgBitrate)
{
    channelcount = static_cast<uint16_t>(iChannels);
    samplesize = static_cast<uint16_t>(iBitsPerSample);
    // 16.16 fixed point: 48000 becomes 0xBB800000. The integer part has 16 bits, so the rate must
    // stay below 65536.
    samplerate = static_cast<uint32_t>(iSampleRate) << 16;
    esds.Init(config, uAvgBitrate);
    InitBox("mp4a", 28 + esds.TotalSize());
}

void AudioSampleEntry::Write(MP4Stream& s) const
{
    WriteHeader(s);
    s.Zeros(6);
    s.U16(1);
    s.Zeros(8);
    s.U16(channelcount);
    s.U16(samplesize);
    s.U16(0);
    s.U16(0);
    s.U32(samplerate);
    esds.Write(s);
}

void MP4Stsd::InitVideo(int32_t iWidth, int32_t iHeight, const uint8_t* pSps, int32_t iSpsLength, const uint8_t* pPps,
                        int32_t iPpsLength)
{
    is_audio = 0;
    // Order matters: the entry's Init reads the size of avcC, and the stsd size reads that of the
    // entry.
    visual.avcC.Init(pSps, iSpsLength, pPps, iPpsLength);
    visual.Init(iWidth, iHeight);
    InitFullBox("stsd", 0, 4 + visual.TotalSize());
}

void MP4Stsd::InitAudio(int32_t iChannels, int32_t iBitsPerSample, int32_t iSampleRate, const uint8_t config[2],
                        uint32_t uAvgBitrate)
{
    is_audio = 1;
    audio.Init(iChannels, iBitsPerSample, iSampleRate, config, uAvgBitrate);
    InitFullBox("stsd", 0, 4 + audio.TotalSize());
}

void MP4Stsd::Write(MP4Stream& s) const
{
    WriteFullHeader(s);
    s.U32(1);
    if (is_audio)
        audio.Write(s);
    else
        visual.Write(s);
}

// Run-length coding in pairs of count and value: adding 3000, 3000, 3003 leaves 2, 3000, 1, 3003.
// Only a new run makes the box larger, by 8 bytes; a repeated value just raises the count of the
// last pair.
void MP4RunTable::AddRun(uint32_t v)
{
    if (m_uiEntryCount > 0 && entries.back() == v) {
        ++entries[entries.size() - 2];
        return;
    }
    entries.push_back(1);
    entries.push_back(v);
    ++m_uiEntryCount;
    SetTotalSize(TotalSize() + 8);
}

void MP4RunTable::Write(MP4Stream& s) const
{
    WriteFullHeader(s);
    s.U32(m_uiEntryCount);
    for (uint32_t v : entries)
        s.U32(v);
}

void MP4Stts::Init()
{
    m_uiEntryCount = 0;
    entries.clear();
    InitFullBox("stts", 0, 4);
}

void MP4Ctts::Init()
{
    m_uiEntryCount = 0;
    entries.clear();
    InitFullBox("ctts", 0, 4);
}

void MP4Stsc::Init()
{
    m_uiEntryCount = 0;
    entries.clear();
    InitFullBox("stsc", 0, 4);
}

// An entry holds from its chunk until the next entry's, so a chunk with as many samples as the
// last entry adds nothing: chunks 1, 2, 3 with 10, 10, 7 samples leave (1, 10, 1) and (3, 7, 1).
// Chunks must therefore be added in ascending order, numbered from 1.
void MP4Stsc::AddChunk(uint32_t uChunk, uint32_t uSamples)
{
    if (m_uiEntryCount > 0 && entries[entries.size() - 2] == uSamples)
        return;
    entries.push_back(uChunk);
    entries.push_back(uSamples);
    entries.push_back(1);
    ++m_uiEntryCount;
    SetTotalSize(TotalSize() + 12);
}

void MP4Stsc::Write(MP4Stream& s) const
{
    WriteFullHeader(s);
    s.U32(m_uiEntryCount);
    for (uint32_t v : entries)
        s.U32(v);
}

void MP4Stsz::Init()
{
    // Zero tells readers that sizes differ and that one per sample follows the count.
    m_uiSampleSize = 0;
    m_uiSampleCount = 0;
    sizes.clear();
    InitFullBox("stsz", 0, 8);
}

void MP4Stsz::AddSize(uint32_t uSize)
{
    ++m_uiSampleCount;
    sizes.push_back(uSize);
    SetTotalSize(TotalSize() + 4);
}

void MP4Stsz::Write(MP4Stream& s) const
{
    WriteFullHeader(s);
    s.U32(m_uiSampleSize);
    s.U32(m_uiSampleCount);
    for (uint32_t v : sizes)
        s.U32(v);
}

void MP4Stco::Init()
{
    m_uiEntryCount = 0;
    offsets.clear();
    InitFullBox("stco", 0, 4);
}

// Keeps 32 bits of the offset, so it must lie below 4 GiB; MP4Co64 stores all 64 at 8 bytes an
// entry.
void MP4Stco::AddOffset(uint64_t offset)
{
    offsets.push_back(static_cast<uint32_t>(offset));
    ++m_uiEntryCount;
    SetTotalSize(TotalSize() + 4);
}

void MP4Stco::Write(MP4Stream& s) const
{
    WriteFullHeader(s);
    s.U32(m_uiEntryCount);
    for (uint32_t v : offsets)
        s.U32(v);
}

void MP4Co64::Init()
{
    m_uiEntryCount = 0;
    offsets.clear();
    InitFullBox("co64", 0, 4);
}

void MP4Co64::AddOffset(uint64_t offset)
{
    offsets.push_back(offset);
    ++m_uiEntryCount;
    SetTotalSize(TotalSize() + 8);
}

void MP4Stss::Init()
{
    m_uiEntryCount = 0;
    samples.clear();
    InitFullBox("stss", 0, 4);
}

// Lists the samples a player can start decoding from; the format numbers them from 1 in ascending
// order.
void MP4Stss::AddSample(uint32_t uSample)
{
    samples.push_back(uSample);
    ++m_uiEntryCount;
    SetTotalSize(TotalSize() + 4);
}

void MP4Stss::Write(MP4Stream& s) const
{
    WriteFullHeader(s);
    s.U32(m_uiEntryCount);
    for (uint32_t v : samples)
        s.U32(v);
}

// Reads the tables' current sizes, so it must run after the last sample has been added. Sound has
// neither stss nor ctts; the is_audio stored here makes Write leave out the same two boxes that
// the sum does.
void MP4Stbl::ComputeSize(int32_t iIsAudio)
{
    is_audio = iIsAudio;
    uint64_t n = stsd.TotalSize() + stts.TotalSize() + stsc.TotalSize() + stsz.TotalSize() + stco.TotalSize();
    if (!is_audio)
        n += stss.TotalSize() + ctts.TotalSize();
    InitBox("stbl", n);
}

void MP4Stbl::Write(MP4Stream& s) const
{
    WriteHeader(s);
    stsd.Write(s);
    stts.Write(s);
    if (!is_audio)
        stss.Write(s);
    stsc.Write(s);
    stsz.Write(s);
    stco.Write(s);
    if (!is_audio)
        ctts.Write(s);
}

void MP4Minf::ComputeSize(int32_t iIsAudio)
{
    is_audio = iIsAudio;
    // stbl is sized first because its total goes into this box; dinf is taken as it stands and
    // must have been initialised before.
    stbl.ComputeSize(iIsAudio);
    const uint64_t header = is_audio ? smhd.TotalSize() : vmhd.TotalSize();
    InitBox("minf", header + dinf.TotalSize() + stbl.TotalSize());
}

void MP4Minf::Write(MP4Stream& s) const
{
    WriteHeader(s);
    if (is_audio)
        smhd.Write(s);
    else
        vmhd.Write(s);
    dinf.Write(s);
    stbl.Write(s);
}

void MP4Mdia::ComputeSize(int32_t iIsAudio)
{
    minf.ComputeSize(iIsAudio);
    InitBox("mdia", mdhd.TotalSize() + hdlr.TotalSize() + minf.TotalSize());
}

void MP4Mdia::Write(MP4Stream& s) const
{
    WriteHeader(s);
    mdhd.Write(s);
    hdlr.Write(s);
    minf.Write(s);
}

// Sizes the whole track through mdia, minf and stbl. tkhd and edts are not recomputed, so they
// have to be final by now.
void MP4Trak::ComputeSize(int32_t iIsAudio)
{
    mdia.ComputeSize(iIsAudio);
    InitBox("trak", tkhd.TotalSize() + edts.TotalSize() + mdia.TotalSize());
}

void MP4Trak::Write(MP4Stream& s) const
{
    WriteHeader(s);
    tkhd.Write(s);
    edts.Write(s);
    mdia.Write(s);
}

void MP4Moov::Init()
{
    track_count = 0;
    mvhd.Init(90000, 0);
    // Covers mvhd alone while there are no tracks; ComputeSize replaces it once they are filled.
    InitBox("moov", mvhd.TotalSize());
}

// Does not go down into the tracks: ComputeSize must have been called on each of them first, or
// their old sizes are summed.
void MP4Moov::ComputeSize()
{
    uint64_t n = mvhd.TotalSize();
    for (int32_t i = 0; i < track_count; ++i)
        n += trak[i].TotalSize();
    InitBox("moov", n);
}

void MP4Moov::Write(MP4Stream& s) const
{
    WriteHeader(s);
    mvhd.Write(s);
    for (int32_t i = 0; i < track_count; ++i)
        trak[i].Write(s);
}
