#include "MP4Writer.h"

#include "TsEncodedFrameParse.h"
#include "TsLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {
constexpr uint32_t kVideoTimescale = 90000;
constexpr uint32_t kAacFrameSamples = 1024;
}  // namespace

MP4Writer::MP4Writer() = default;

// A writer dropped without Close closes its file unfinished.
MP4Writer::~MP4Writer() = default;

int32_t MP4Writer::SampleRateIndex(int32_t iRate)
{
    return AacSampleRateIndex(iRate);
}

uint64_t MP4Writer::ToTicks(int64_t llMs, uint32_t uTimescale) const
{
    return llMs <= 0 ? 0 : static_cast<uint64_t>(llMs) * uTimescale / 1000;
}

bool MP4Writer::WriteBytes(const void* p, size_t n)
{
    if (!m_pFile || m_bFailed)
        return false;
    if (n && std::fwrite(p, 1, n, m_pFile.get()) != n) {
        m_bFailed = true;
        TS_LOG_ERROR("writing %zu bytes to %s failed: %s", n, m_strPath.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool MP4Writer::Open(const std::string& strPath, int32_t iWidth, int32_t iHeight, int32_t iChannels,
                     int32_t iSampleRate, int32_t iAudioBitRate, int32_t iBitsPerSample, int32_t iFrameRate)
{
    if (m_pFile) {
        TS_LOG_WARNING("%s is still open; not opening %s", m_strPath.c_str(), strPath.c_str());
        return false;
    }
    // Exclusive: a recording never replaces another file.
    int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        TS_LOG_ERROR("cannot create %s: %s", strPath.c_str(), strerror(errno));
        return false;
    }
    FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        TS_LOG_ERROR("cannot open a stream on %s: %s", strPath.c_str(), strerror(errno));
        ::close(fd);
        return false;
    }
    m_pFile.reset(f);
    m_strPath = strPath;
    m_bFailed = false;
    m_iWidth = iWidth;
    m_iHeight = iHeight;
    m_iChannels = iChannels;
    m_iSampleRate = iSampleRate;
    m_iAudioBitRate = iAudioBitRate;
    m_iBitsPerSample = iBitsPerSample;
    m_iFrameRate = iFrameRate;
    m_video = Track();
    m_audio = Track();

    MP4Stream s;
    m_ftyp.Init();
    m_ftyp.Write(s);
    m_free.Init();
    m_free.Write(s);
    m_iMdatHeaderOffset = static_cast<int32_t>(s.Size());
    m_mdat.Init();
    m_mdat.size = 1;  // recording in progress; patched at close
    m_mdat.Write(s);
    m_moov.Init();
    m_ullMdatSize = 8;
    m_ullWritePosition = s.Size();
    if (!WriteBytes(s.Data().data(), s.Size())) {
        m_pFile.reset();
        return false;
    }
    return true;
}

bool MP4Writer::AddVideoTrack(const uint8_t* pSps, int32_t iSpsLength, const uint8_t* pPps, int32_t iPpsLength)
{
    if (!m_pFile || m_video.index >= 0 || m_moov.track_count >= MP4Moov::kMaxTracks)
        return false;
    if (!pSps || !pPps || iSpsLength < 4 || iPpsLength < 1 || iSpsLength > 0xFFFF || iPpsLength > 0xFFFF) {
        TS_LOG_WARNING("no usable parameter sets for the video track of %s", m_strPath.c_str());
        return false;
    }
    m_video = Track();
    m_video.index = m_moov.track_count++;
    m_video.timescale = kVideoTimescale;
    m_video.defaultDelta = m_iFrameRate > 0 ? kVideoTimescale / m_iFrameRate : 0;
    MP4Trak& trak = TrakOf(m_video);
    trak.tkhd.Init(1, 0, m_iWidth, m_iHeight);
    trak.edts.elst.Init(0);
    trak.edts.Init();
    trak.mdia.mdhd.Init(kVideoTimescale, 0);
    trak.mdia.hdlr.Init("vide", "");
    MP4Minf& minf = trak.mdia.minf;
    minf.vmhd.Init();
    minf.dinf.Init();
    MP4Stbl& stbl = minf.stbl;
    stbl.stsd.InitVideo(m_iWidth, m_iHeight, pSps, iSpsLength, pPps, iPpsLength);
    stbl.stts.Init();
    stbl.ctts.Init();
    stbl.stsz.Init();
    stbl.stsc.Init();
    stbl.stco.Init();
    stbl.co64.Init();
    stbl.stss.Init();
    return true;
}

bool MP4Writer::AddAudioTrack()
{
    if (!m_pFile || m_audio.index >= 0 || m_moov.track_count >= MP4Moov::kMaxTracks)
        return false;
    const int32_t index = SampleRateIndex(m_iSampleRate);
    if (index < 0 || m_iChannels <= 0 || m_iChannels > 7) {
        TS_LOG_ERROR("no AAC track for %d Hz and %d channels in %s", m_iSampleRate, m_iChannels, m_strPath.c_str());
        return false;
    }
    m_audio = Track();
    m_audio.index = m_moov.track_count++;
    m_audio.timescale = static_cast<uint32_t>(m_iSampleRate);
    m_audio.defaultDelta = kAacFrameSamples;
    uint8_t config[2];
    MakeAudioSpecificConfig(2, index, m_iChannels, config);
    MP4Trak& trak = TrakOf(m_audio);
    trak.tkhd.Init(2, 0, 0, 0);
    trak.edts.elst.Init(0);
    trak.edts.Init();
    trak.mdia.mdhd.Init(m_audio.timescale, 0);
    trak.mdia.hdlr.Init("soun", "audio");
    MP4Minf& minf = trak.mdia.minf;
    minf.smhd.Init();
    minf.dinf.Init();
    MP4Stbl& stbl = minf.stbl;
    stbl.stsd.InitAudio(m_iChannels, m_iBitsPerSample, m_iSampleRate, config,
                        static_cast<uint32_t>(m_iAudioBitRate));
    stbl.stts.Init();
    stbl.ctts.Init();
    stbl.stsz.Init();
    stbl.stsc.Init();
    stbl.stco.Init();
    stbl.co64.Init();
    stbl.stss.Init();
    return true;
}

bool MP4Writer::WriteVideoFrame(const uint8_t* pData, int32_t iLength, int64_t llPts, int64_t llDts, bool bKeyFrame)
{
    if (!m_pFile || m_video.index < 0)
        return false;
    TsNalReader reader(pData, iLength);
    TsNalUnit unit;
    const uint8_t* firstSlice = nullptr;
    int32_t sampleLength = 0;
    while (reader.Next(unit)) {
        if (!firstSlice && IsSliceNal(unit.iType))
            firstSlice = unit.pData;
        if (firstSlice)
            sampleLength += 4 + unit.iLength;
    }
    if (!firstSlice) {
        TS_LOG_WARNING("dropped a picture of %d bytes without a coded slice", iLength);
        return false;
    }
    // Each NAL unit from the first slice on, behind its 4-byte length, straight into the chunk.
    std::vector<uint8_t>& chunk = m_video.chunk;
    const size_t at = chunk.size();
    chunk.resize(at + sampleLength);
    uint8_t* p = chunk.data() + at;
    TsNalReader copier(firstSlice - 3, iLength - static_cast<int32_t>(firstSlice - 3 - pData));
    while (copier.Next(unit)) {
        const uint32_t n = static_cast<uint32_t>(unit.iLength);
        p[0] = static_cast<uint8_t>(n >> 24);
        p[1] = static_cast<uint8_t>(n >> 16);
        p[2] = static_cast<uint8_t>(n >> 8);
        p[3] = static_cast<uint8_t>(n);
        std::memcpy(p + 4, unit.pData, n);
        p += 4 + n;
    }
    return AddSample(m_video, nullptr, sampleLength, llPts, llDts, bKeyFrame);
}

bool MP4Writer::WriteAudioFrame(const uint8_t* pData, int32_t iLength, int64_t llTime)
{
    if (!m_pFile || m_audio.index < 0)
        return false;
    TsAdtsHeader adts;
    if (!ParseAdtsHeader(pData, iLength, adts)) {
        TS_LOG_WARNING("dropped a sound frame of %d bytes without a valid ADTS header", iLength);
        return false;
    }
    return AddSample(m_audio, pData + adts.iHeaderLength, iLength - adts.iHeaderLength, llTime, llTime, false);
}

bool MP4Writer::AddSample(Track& track, const uint8_t* pSample, int32_t iLength, int64_t llPts, int64_t llDts,
                          bool bKey)
{
    // Decode times never go back on a track, nor below the file's start.
    if (llDts < 0)
        llDts = 0;
    if (track.hasSample && llDts < track.lastDtsMs)
        llDts = track.lastDtsMs;
    if (llPts < llDts)
        llPts = llDts;
    const uint64_t dtsTicks = ToTicks(llDts, track.timescale);
    MP4Stbl& stbl = TrakOf(track).mdia.minf.stbl;

    if (!track.hasSample) {
        track.hasSample = true;
        track.firstTimeMs = llDts;
        track.chunkStartTicks = dtsTicks;
    } else {
        // The previous sample lasts until this one.
        const uint32_t delta = static_cast<uint32_t>(dtsTicks - track.lastDtsTicks);
        stbl.stts.AddDelta(delta);
        track.lastDelta = delta;
        track.durationTicks += delta;
    }
    if (pSample)
        track.chunk.insert(track.chunk.end(), pSample, pSample + iLength);
    m_ullMdatSize += static_cast<uint64_t>(iLength);
    if (&track == &m_video)
        stbl.ctts.AddOffset(static_cast<uint32_t>(ToTicks(llPts, track.timescale) - dtsTicks));
    ++track.samplesInChunk;
    ++track.sampleCount;
    track.lastDtsMs = llDts;
    track.lastDtsTicks = dtsTicks;
    stbl.stsz.AddSize(static_cast<uint32_t>(iLength));
    if (bKey)
        stbl.stss.AddSample(track.sampleCount);

    if (dtsTicks - track.chunkStartTicks >= track.timescale)
        return FlushChunk(track);
    return !m_bFailed;
}

bool MP4Writer::FlushChunk(Track& track)
{
    if (track.samplesInChunk == 0)
        return !m_bFailed;
    MP4Stbl& stbl = TrakOf(track).mdia.minf.stbl;
    ++track.chunkCount;
    stbl.stco.AddOffset(m_ullWritePosition);
    stbl.stsc.AddChunk(track.chunkCount, track.samplesInChunk);
    const bool ok = WriteBytes(track.chunk.data(), track.chunk.size());
    m_ullWritePosition += track.chunk.size();
    track.chunk.clear();
    track.samplesInChunk = 0;
    track.chunkStartTicks = track.lastDtsTicks;
    return ok;
}

void MP4Writer::FinishTrack(Track& track, bool bAudio, int64_t llOriginMs)
{
    FlushChunk(track);
    MP4Trak& trak = TrakOf(track);
    if (track.sampleCount > 0) {
        // The last sample lasts as long as the one before it.
        const uint32_t last = track.sampleCount > 1 ? track.lastDelta : track.defaultDelta;
        trak.mdia.minf.stbl.stts.AddDelta(last);
        track.durationTicks += last;
    }
    const uint32_t mediaDuration = static_cast<uint32_t>(track.durationTicks);
    const uint32_t movieDuration = static_cast<uint32_t>(track.durationTicks * m_ullMovieTimescale / track.timescale);
    const uint64_t gapMs = track.sampleCount > 0 ? static_cast<uint64_t>(track.firstTimeMs - llOriginMs) : 0;
    const uint32_t gap = static_cast<uint32_t>(gapMs * m_ullMovieTimescale / 1000);
    trak.tkhd.duration = gap + movieDuration;
    trak.edts.elst.segment_duration = movieDuration;
    trak.edts.elst.SetEmptyDuration(gap);
    trak.edts.Init();
    trak.mdia.mdhd.duration = mediaDuration;
    if (trak.tkhd.duration > m_moov.mvhd.duration)
        m_moov.mvhd.duration = trak.tkhd.duration;
    trak.ComputeSize(bAudio ? 1 : 0);
}

bool MP4Writer::Close()
{
    if (!m_pFile)
        return false;
    // The movie starts with the earliest track; a later one waits behind an empty edit.
    int64_t origin = 0;
    bool haveOrigin = false;
    for (const Track* track : {&m_video, &m_audio}) {
        if (track->index >= 0 && track->sampleCount > 0 && (!haveOrigin || track->firstTimeMs < origin)) {
            origin = track->firstTimeMs;
            haveOrigin = true;
        }
    }
    if (m_video.index >= 0)
        FinishTrack(m_video, false, origin);
    if (m_audio.index >= 0)
        FinishTrack(m_audio, true, origin);
    m_moov.ComputeSize();
    MP4Stream s;
    m_moov.Write(s);
    WriteBytes(s.Data().data(), s.Size());

    uint8_t size[4] = {static_cast<uint8_t>(m_ullMdatSize >> 24), static_cast<uint8_t>(m_ullMdatSize >> 16),
                       static_cast<uint8_t>(m_ullMdatSize >> 8), static_cast<uint8_t>(m_ullMdatSize)};
    if (!m_bFailed && std::fseek(m_pFile.get(), m_iMdatHeaderOffset, SEEK_SET) != 0) {
        m_bFailed = true;
        TS_LOG_ERROR("seeking in %s failed: %s", m_strPath.c_str(), strerror(errno));
    }
    WriteBytes(size, sizeof(size));
    FILE* f = m_pFile.release();
    if (std::fclose(f) != 0 && !m_bFailed) {
        m_bFailed = true;
        TS_LOG_ERROR("closing %s failed: %s", m_strPath.c_str(), strerror(errno));
    }
    return !m_bFailed;
}
