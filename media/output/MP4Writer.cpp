#include "MP4Writer.h"

#include "TsEncodedFrameParse.h"
#include "TsLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace {
constexpr uint32_t kVideoTimescale = 90000;
constexpr uint32_t kAacFrameSamples = 1024;

// The journal: a header (magic, then the seven Open values as int32), then records in the
// order of the file: a video track (SPS, PPS), an audio track, and one record per chunk once
// its bytes are in the file. Host byte order: it is read back on the machine that wrote it.
constexpr char kJournalMagic[8] = {'T', 'S', 'M', 'P', '4', 'J', 'N', '1'};
constexpr size_t kJournalHeader = sizeof(kJournalMagic) + 7 * 4;
constexpr uint8_t kJournalVideoTrack = 'V';
constexpr uint8_t kJournalAudioTrack = 'A';
constexpr uint8_t kJournalChunk = 'C';
constexpr size_t kJournalChunkHeader = 1 + 1 + 4 + 8;  // tag, track (0 video, 1 sound), samples, offset
constexpr size_t kJournalEntry = 4 + 8 + 8 + 1;         // size, dts, pts (ms), key
// A chunk is cut at this many samples even short of its second, so a record's size is bounded
// before the finishing step reads it.
constexpr uint32_t kMaxChunkSamples = 65536;

template <typename T>
void Put(std::vector<uint8_t>& out, T value)
{
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

template <typename T>
T Get(const uint8_t* p)
{
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// Up to n bytes; fewer only at the end of the file (or on an error).
size_t ReadUpTo(int fd, void* p, size_t n)
{
    uint8_t* bytes = static_cast<uint8_t*>(p);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, bytes + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

uint32_t BigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
}  // namespace

MP4Writer::MP4Writer() = default;

MP4Writer::MP4Writer(bool bJournal) : m_bJournal(bJournal) {}

// A writer dropped without Close leaves its file unfinished, with the journal to finish it.
MP4Writer::~MP4Writer()
{
    CloseFiles();
}

int32_t MP4Writer::SampleRateIndex(int32_t iRate)
{
    return AacSampleRateIndex(iRate);
}

uint64_t MP4Writer::ToTicks(int64_t llMs, uint32_t uTimescale) const
{
    return llMs <= 0 ? 0 : static_cast<uint64_t>(llMs) * uTimescale / 1000;
}

void MP4Writer::Fail(const char* pWhat)
{
    const int error = errno ? errno : EIO;
    int none = 0;
    // The error before the flag, so whoever sees the flag sees the reason.
    if (m_iError.compare_exchange_strong(none, error))
        TS_LOG_ERROR("%s %s failed: %s; the recording keeps what was written before", pWhat, m_strPath.c_str(),
                     strerror(error));
    m_bFailed = true;
}

bool MP4Writer::Sync(int fd, bool bJournal)
{
    return (m_syncFunction ? m_syncFunction(fd, bJournal) : ::fdatasync(fd)) == 0;
}

bool MP4Writer::WriteFully(int fd, bool bJournal, uint64_t ullOffset, const void* p, size_t n)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(p);
    while (n > 0) {
        const ssize_t written = m_writeFunction ? m_writeFunction(fd, bJournal, bytes, n, ullOffset)
                                                : ::pwrite(fd, bytes, n, static_cast<off_t>(ullOffset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        bytes += written;
        ullOffset += static_cast<uint64_t>(written);
        n -= static_cast<size_t>(written);
    }
    return true;
}

bool MP4Writer::AppendJournal(const void* p, size_t n)
{
    if (m_journalFd < 0)
        return true;
    if (!WriteFully(m_journalFd, true, m_ullJournalSize, p, n)) {
        const int error = errno;
        // A torn record would hide every later one: the journal ends at its last whole record.
        ::ftruncate(m_journalFd, static_cast<off_t>(m_ullJournalSize));
        errno = error;
        return false;
    }
    m_ullJournalSize += n;
    return true;
}

void MP4Writer::SetFormat(int32_t iWidth, int32_t iHeight, int32_t iChannels, int32_t iSampleRate,
                          int32_t iAudioBitRate, int32_t iBitsPerSample, int32_t iFrameRate)
{
    m_iWidth = iWidth;
    m_iHeight = iHeight;
    m_iChannels = iChannels;
    m_iSampleRate = iSampleRate;
    m_iAudioBitRate = iAudioBitRate;
    m_iBitsPerSample = iBitsPerSample;
    m_iFrameRate = iFrameRate;
    m_video = Track();
    m_audio = Track();
    m_bFailed = false;
    m_iError = 0;
    m_bFinished = false;
    m_bRemoved = false;
    m_llOverlappingSoundDropped = 0;
}

MP4Stream MP4Writer::FileHeader()
{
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
    return s;
}

bool MP4Writer::Open(const std::string& strPath, int32_t iWidth, int32_t iHeight, int32_t iChannels,
                     int32_t iSampleRate, int32_t iAudioBitRate, int32_t iBitsPerSample, int32_t iFrameRate)
{
    if (IsOpen()) {
        TS_LOG_WARNING("%s is still open; not opening %s", m_strPath.c_str(), strPath.c_str());
        return false;
    }
    m_iError = 0;
    // Exclusive and never through a link: a recording never replaces nor reaches another file.
    const int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        m_iError = errno;
        m_bFailed = true;
        if (errno == EEXIST)
            TS_LOG_WARNING("cannot create %s: the name is already taken", strPath.c_str());
        else
            TS_LOG_ERROR("cannot create %s: %s", strPath.c_str(), strerror(errno));
        return false;
    }
    const std::string journalPath = JournalPath(strPath);
    // A journal of that name (another writer's, or a link planted there) is never reused. The
    // lock tells a finishing step that the file is live; taken before anything is in it, so a
    // finishing step that got in first finds an empty journal and leaves it.
    const int journalFd =
        m_bJournal ? ::open(journalPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644) : -1;
    if (m_bJournal && (journalFd < 0 || ::flock(journalFd, LOCK_EX) != 0)) {
        const int error = errno;
        if (error == EEXIST)
            TS_LOG_WARNING("cannot create %s: the name is already taken; %s is given up", journalPath.c_str(),
                           strPath.c_str());
        else
            TS_LOG_ERROR("cannot create %s: %s", journalPath.c_str(), strerror(error));
        if (journalFd >= 0) {
            ::close(journalFd);
            ::unlink(journalPath.c_str());
        }
        ::close(fd);
        ::unlink(strPath.c_str());
        m_iError = error;
        m_bFailed = true;
        return false;
    }
    m_fd = fd;
    m_journalFd = journalFd;
    m_ullJournalSize = 0;
    m_strPath = strPath;
    SetFormat(iWidth, iHeight, iChannels, iSampleRate, iAudioBitRate, iBitsPerSample, iFrameRate);

    std::vector<uint8_t> journal(kJournalMagic, kJournalMagic + sizeof(kJournalMagic));
    for (int32_t v : {iWidth, iHeight, iChannels, iSampleRate, iAudioBitRate, iBitsPerSample, iFrameRate})
        Put<int32_t>(journal, v);
    const MP4Stream s = FileHeader();
    if (!WriteAt(0, s.Data().data(), s.Size()) || !AppendJournal(journal.data(), journal.size())) {
        m_iError = errno;
        m_bFailed = true;
        TS_LOG_ERROR("cannot start %s: %s", strPath.c_str(), strerror(errno));
        CloseFiles();
        if (m_bJournal)
            ::unlink(journalPath.c_str());
        ::unlink(strPath.c_str());
        return false;
    }
    if (m_bJournal)
        StartSync();
    return true;
}

void MP4Writer::StartSync()
{
    m_bSyncWanted = false;
    m_bSyncStop = false;
    m_syncThread = std::thread(&MP4Writer::SyncLoop, this, m_fd, m_journalFd);
}

void MP4Writer::StopSync()
{
    if (!m_syncThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_syncMutex);
        m_bSyncStop = true;
    }
    m_syncWake.notify_one();
    m_syncThread.join();
}

void MP4Writer::RequestSync()
{
    if (!m_syncThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_syncMutex);
        m_bSyncWanted = true;
    }
    m_syncWake.notify_one();
}

// The file goes to the disk before the journal, so a journal record on disk never lists
// samples that the disk does not hold (records written during the file's sync may still be;
// Rebuild keeps only what the file holds). At most one round a second.
void MP4Writer::SyncLoop(int fd, int journalFd)
{
    pthread_setname_np(pthread_self(), "record-sync");
    std::unique_lock<std::mutex> lock(m_syncMutex);
    for (;;) {
        m_syncWake.wait(lock, [this] { return m_bSyncWanted || m_bSyncStop; });
        if (m_bSyncStop)
            return;
        m_bSyncWanted = false;
        const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        lock.unlock();
        for (const bool journal : {false, true}) {
            // The kernel reports a lost write back once: a later sync could succeed over data
            // that never reached the disk, so the writer takes nothing more.
            if (!Sync(journal ? journalFd : fd, journal)) {
                Fail(journal ? "syncing the journal of" : "syncing");
                return;
            }
        }
        lock.lock();
        m_syncWake.wait_until(lock, next, [this] { return m_bSyncStop; });
    }
}

void MP4Writer::CloseFiles()
{
    StopSync();
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_journalFd >= 0)
        ::close(m_journalFd);
    m_fd = -1;
    m_journalFd = -1;
}

bool MP4Writer::AddVideoTrack(const uint8_t* pSps, int32_t iSpsLength, const uint8_t* pPps, int32_t iPpsLength)
{
    if (!IsOpen() || m_video.index >= 0 || m_moov.track_count >= MP4Moov::kMaxTracks)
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
    std::vector<uint8_t> journal{kJournalVideoTrack};
    Put<uint16_t>(journal, static_cast<uint16_t>(iSpsLength));
    journal.insert(journal.end(), pSps, pSps + iSpsLength);
    Put<uint16_t>(journal, static_cast<uint16_t>(iPpsLength));
    journal.insert(journal.end(), pPps, pPps + iPpsLength);
    if (!AppendJournal(journal.data(), journal.size())) {
        Fail("journaling the video track of");
        return false;
    }
    return true;
}

bool MP4Writer::AddAudioTrack()
{
    if (!IsOpen() || m_audio.index >= 0 || m_moov.track_count >= MP4Moov::kMaxTracks)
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
    if (!AppendJournal(&kJournalAudioTrack, 1)) {
        Fail("journaling the sound track of");
        return false;
    }
    return true;
}

bool MP4Writer::WriteVideoFrame(const uint8_t* pData, int32_t iLength, int64_t llPts, int64_t llDts, bool bKeyFrame)
{
    if (!IsOpen() || m_video.index < 0 || m_bFailed)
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
    if (!IsOpen() || m_audio.index < 0 || m_bFailed)
        return false;
    TsAdtsHeader adts;
    if (!ParseAdtsHeader(pData, iLength, adts)) {
        TS_LOG_WARNING("dropped a sound frame of %d bytes without a valid ADTS header", iLength);
        return false;
    }
    // Sound samples are laid end to end: a frame that starts more than half a frame before the
    // last one ends overlaps it (a sound line started again further back), and squeezing it in
    // would put every later sound late against its pictures. It is left out instead.
    if (m_audio.hasAdded && m_iSampleRate > 0 &&
        (llTime - m_audio.lastAddedDtsMs) * 2 * m_iSampleRate < int64_t(kAacFrameSamples) * 1000) {
        if (m_llOverlappingSoundDropped++ == 0)
            TS_LOG_WARNING("%s: a sound frame at %lld ms overlaps the one at %lld ms; overlapping frames are left out",
                           m_strPath.c_str(), static_cast<long long>(llTime),
                           static_cast<long long>(m_audio.lastAddedDtsMs));
        return true;
    }
    return AddSample(m_audio, pData + adts.iHeaderLength, iLength - adts.iHeaderLength, llTime, llTime, false);
}

bool MP4Writer::AddSample(Track& track, const uint8_t* pSample, int32_t iLength, int64_t llPts, int64_t llDts,
                          bool bKey)
{
    if (m_bFailed) {
        track.chunk.resize(track.chunk.size() - (pSample ? 0 : static_cast<size_t>(iLength)));
        return false;
    }
    // Decode times never go back on a track, nor below the file's start.
    if (llDts < 0)
        llDts = 0;
    if (track.hasAdded && llDts < track.lastAddedDtsMs)
        llDts = track.lastAddedDtsMs;
    if (llPts < llDts)
        llPts = llDts;
    const uint64_t dtsTicks = ToTicks(llDts, track.timescale);
    if (!track.hasAdded) {
        track.hasAdded = true;
        track.chunkStartTicks = dtsTicks;
    }
    if (pSample)
        track.chunk.insert(track.chunk.end(), pSample, pSample + iLength);
    Put<uint32_t>(track.journal, static_cast<uint32_t>(iLength));
    Put<int64_t>(track.journal, llDts);
    Put<int64_t>(track.journal, llPts);
    Put<uint8_t>(track.journal, bKey ? 1 : 0);
    ++track.samplesInChunk;
    track.lastAddedDtsMs = llDts;
    track.lastAddedTicks = dtsTicks;

    if (dtsTicks - track.chunkStartTicks >= track.timescale || track.samplesInChunk >= kMaxChunkSamples)
        return FlushChunk(track);
    return true;
}

void MP4Writer::RecordSample(Track& track, uint32_t uLength, int64_t llPts, int64_t llDts, bool bKey)
{
    if (track.hasSample && llDts < track.lastDtsMs)
        llDts = track.lastDtsMs;
    if (llPts < llDts)
        llPts = llDts;
    const uint64_t dtsTicks = ToTicks(llDts, track.timescale);
    MP4Stbl& stbl = TrakOf(track).mdia.minf.stbl;
    if (!track.hasSample) {
        track.hasSample = true;
        track.firstTimeMs = llDts;
    } else {
        // The previous sample lasts until this one.
        const uint32_t delta = static_cast<uint32_t>(dtsTicks - track.lastDtsTicks);
        stbl.stts.AddDelta(delta);
        track.lastDelta = delta;
        track.durationTicks += delta;
    }
    if (&track == &m_video)
        stbl.ctts.AddOffset(static_cast<uint32_t>(ToTicks(llPts, track.timescale) - dtsTicks));
    ++track.sampleCount;
    track.lastDtsMs = llDts;
    track.lastDtsTicks = dtsTicks;
    stbl.stsz.AddSize(uLength);
    if (bKey)
        stbl.stss.AddSample(track.sampleCount);
}

uint64_t MP4Writer::RecordChunk(Track& track, uint64_t ullOffset, const uint8_t* pEntries, uint32_t uSamples)
{
    MP4Stbl& stbl = TrakOf(track).mdia.minf.stbl;
    ++track.chunkCount;
    stbl.stco.AddOffset(ullOffset);
    stbl.stsc.AddChunk(track.chunkCount, uSamples);
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < uSamples; ++i, pEntries += kJournalEntry) {
        const uint32_t size = Get<uint32_t>(pEntries);
        RecordSample(track, size, Get<int64_t>(pEntries + 12), Get<int64_t>(pEntries + 4), pEntries[20] != 0);
        bytes += size;
    }
    m_ullWritePosition += bytes;
    m_ullMdatSize += bytes;
    return bytes;
}

bool MP4Writer::FlushChunk(Track& track)
{
    if (track.samplesInChunk == 0)
        return !m_bFailed;
    const uint64_t offset = m_ullWritePosition;
    bool ok = !m_bFailed;
    if (ok && !WriteAt(offset, track.chunk.data(), track.chunk.size())) {
        Fail("writing to");
        ok = false;
    }
    if (ok) {
        // The record follows the bytes it describes, so the journal never lists a sample that
        // is not in the file.
        uint8_t header[kJournalChunkHeader];
        header[0] = kJournalChunk;
        header[1] = &track == &m_video ? 0 : 1;
        std::memcpy(header + 2, &track.samplesInChunk, 4);
        std::memcpy(header + 6, &offset, 8);
        std::vector<uint8_t>& entries = track.journal;
        entries.insert(entries.begin(), header, header + sizeof(header));
        if (!AppendJournal(entries.data(), entries.size())) {
            Fail("journaling");
            ok = false;
        } else {
            RecordChunk(track, offset, entries.data() + sizeof(header), track.samplesInChunk);
            RequestSync();
        }
    }
    // The file ends at its last whole chunk: a part written before a failure is cut off.
    if (!ok && ::ftruncate(m_fd, static_cast<off_t>(offset)) != 0)
        TS_LOG_ERROR("cannot cut %s back to %llu bytes: %s", m_strPath.c_str(),
                     static_cast<unsigned long long>(offset), strerror(errno));
    track.chunk.clear();
    track.journal.clear();
    track.samplesInChunk = 0;
    track.chunkStartTicks = track.lastAddedTicks;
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
    if (!IsOpen())
        return false;
    // The thread's fds must stay open until it is gone.
    StopSync();
    if (m_video.index >= 0)
        FlushChunk(m_video);
    if (m_audio.index >= 0)
        FlushChunk(m_audio);
    const std::string journalPath = JournalPath(m_strPath);
    // The movie starts with the earliest track; a later one waits behind an empty edit.
    int64_t origin = 0;
    bool haveOrigin = false;
    for (const Track* track : {&m_video, &m_audio}) {
        if (track->index >= 0 && track->sampleCount > 0 && (!haveOrigin || track->firstTimeMs < origin)) {
            origin = track->firstTimeMs;
            haveOrigin = true;
        }
    }
    if (!haveOrigin && m_moov.track_count > 0) {
        // Tracks without a sample do not play: nothing is kept. (Without any track, stopped
        // before the first key picture, the file is an empty movie.)
        TS_LOG_WARNING("%s holds no sample; removed", m_strPath.c_str());
        ::unlink(m_strPath.c_str());
        if (m_bJournal)
            ::unlink(journalPath.c_str());
        m_bRemoved = true;
        CloseFiles();
        return !m_bFailed;
    }
    if (m_video.index >= 0 && m_video.sampleCount > 0)
        FinishTrack(m_video, false, origin);
    if (m_audio.index >= 0 && m_audio.sampleCount > 0)
        FinishTrack(m_audio, true, origin);
    // A declared track without samples would keep players from the file: it is left out.
    int32_t kept = 0;
    for (int32_t slot = 0; slot < m_moov.track_count; ++slot) {
        const bool video = slot == m_video.index;
        const Track* track = video ? &m_video : slot == m_audio.index ? &m_audio : nullptr;
        if (!track || track->sampleCount == 0) {
            TS_LOG_WARNING("%s: its %s track has no sample; written without it", m_strPath.c_str(),
                           video ? "video" : "sound");
            continue;
        }
        if (slot != kept)
            m_moov.trak[kept] = m_moov.trak[slot];
        ++kept;
    }
    m_moov.track_count = kept;
    m_moov.ComputeSize();
    MP4Stream s;
    m_moov.Write(s);

    // The moov is on disk before the mdat size says the file is whole, and the file is whole
    // on disk before the journal goes: a failure or a crash at any step leaves the journal
    // (the next start finishes the file, whichever mdat size it finds) or a whole file.
    const uint8_t size[4] = {static_cast<uint8_t>(m_ullMdatSize >> 24), static_cast<uint8_t>(m_ullMdatSize >> 16),
                             static_cast<uint8_t>(m_ullMdatSize >> 8), static_cast<uint8_t>(m_ullMdatSize)};
    const char* failed = nullptr;
    if (!WriteAt(m_ullWritePosition, s.Data().data(), s.Size()))
        failed = "writing the moov of";
    else if (!Sync(m_fd, false))
        failed = "syncing the moov of";
    else if (!WriteAt(static_cast<uint64_t>(m_iMdatHeaderOffset), size, sizeof(size)))
        failed = "finishing";
    else if (!Sync(m_fd, false))
        failed = "syncing the finished";
    if (failed) {
        Fail(failed);
        TS_LOG_ERROR("%s is not finished; %s", m_strPath.c_str(),
                     m_bJournal ? "its journal is kept to finish it on the next start" : "it has no journal");
    } else {
        m_bFinished = true;
        if (m_bJournal)
            ::unlink(journalPath.c_str());
    }
    CloseFiles();
    return !failed && !m_bFailed;
}

bool MP4Writer::IsJournal(int fd)
{
    uint8_t magic[sizeof(kJournalMagic)];
    return ::pread(fd, magic, sizeof(magic), 0) == static_cast<ssize_t>(sizeof(magic)) &&
           std::memcmp(magic, kJournalMagic, sizeof(magic)) == 0;
}

bool MP4Writer::Rebuild(const std::string& strPath, int64_t* pllKeptMs)
{
    if (pllKeptMs)
        *pllKeptMs = -1;
    const std::string journalPath = JournalPath(strPath);
    // Never through a link, nor blocking on something that is not a plain file.
    const int journalFd = ::open(journalPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (journalFd < 0) {
        TS_LOG_ERROR("cannot read %s: %s", journalPath.c_str(), strerror(errno));
        return false;
    }
    bool finished = false;
    struct stat opened {};
    struct stat named {};
    if (::flock(journalFd, LOCK_EX | LOCK_NB) != 0) {
        TS_LOG_WARNING("%s is being written by another writer (its journal is locked); left alone", strPath.c_str());
    } else if (::fstat(journalFd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
               ::lstat(journalPath.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
               opened.st_dev != named.st_dev) {
        TS_LOG_WARNING("%s: its journal is not a plain file or was replaced meanwhile; left alone", strPath.c_str());
    } else {
        MP4Writer writer;
        writer.m_strPath = strPath;
        writer.m_fd = ::open(strPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (writer.m_fd < 0)
            TS_LOG_ERROR("cannot open %s to finish it: %s", strPath.c_str(), strerror(errno));
        else
            finished = writer.Rebuild(journalFd);
        if (finished && pllKeptMs && writer.m_bRebuiltSamples && !writer.m_bRemoved)
            *pllKeptMs = static_cast<int64_t>(writer.m_moov.mvhd.duration * 1000 / writer.m_ullMovieTimescale);
    }
    // Unlocked only after the journal is gone, so no other finishing step takes it up.
    ::close(journalFd);
    return finished;
}

bool MP4Writer::Rebuild(int journalFd)
{
    uint8_t head[kJournalHeader];
    if (ReadUpTo(journalFd, head, sizeof(head)) != sizeof(head) ||
        std::memcmp(head, kJournalMagic, sizeof(kJournalMagic)) != 0) {
        TS_LOG_ERROR("%s: its journal is not one of ours; left as it is", m_strPath.c_str());
        return false;
    }
    int32_t format[7];
    for (int i = 0; i < 7; ++i)
        format[i] = Get<int32_t>(head + sizeof(kJournalMagic) + 4 * i);
    SetFormat(format[0], format[1], format[2], format[3], format[4], format[5], format[6]);
    const MP4Stream header = FileHeader();
    const size_t sizeAt = static_cast<size_t>(m_iMdatHeaderOffset);
    struct stat st {};
    std::vector<uint8_t> start(header.Size());
    bool ours = ::fstat(m_fd, &st) == 0 &&
                ::pread(m_fd, start.data(), start.size(), 0) == static_cast<ssize_t>(start.size());
    // The mdat size is 1 while recording and set once the moov is on disk: either is ours.
    const uint32_t mdatSize = ours ? BigEndian32(start.data() + sizeAt) : 0;
    for (size_t i = 0; ours && i < start.size(); ++i)
        ours = (i >= sizeAt && i < sizeAt + 4) || start[i] == header.Data()[i];
    if (!ours || mdatSize == 0 || (mdatSize > 1 && mdatSize < 8)) {
        TS_LOG_ERROR("%s does not start as a recording of ours; left as it is", m_strPath.c_str());
        return false;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    if (mdatSize > 1 && sizeAt + uint64_t(mdatSize) + 8 <= fileSize) {
        // Finished, and the crash came before its journal was removed.
        uint8_t moov[8];
        const uint64_t moovAt = sizeAt + mdatSize;
        if (::pread(m_fd, moov, sizeof(moov), static_cast<off_t>(moovAt)) == sizeof(moov) &&
            std::memcmp(moov + 4, "moov", 4) == 0 && moovAt + BigEndian32(moov) == fileSize) {
            ::unlink(JournalPath(m_strPath).c_str());
            TS_LOG_WARNING("%s was already finished; its leftover journal is removed", m_strPath.c_str());
            return true;
        }
    }

    // Records up to the first one that is cut off or lists bytes the file does not hold. Each
    // record's size is checked before it is read.
    uint64_t used = kJournalHeader;
    for (;;) {
        uint8_t tag = 0;
        if (ReadUpTo(journalFd, &tag, 1) != 1)
            break;
        if (tag == kJournalVideoTrack) {
            uint8_t length[2];
            if (ReadUpTo(journalFd, length, 2) != 2)
                break;
            std::vector<uint8_t> sps(Get<uint16_t>(length));
            if (ReadUpTo(journalFd, sps.data(), sps.size()) != sps.size() || ReadUpTo(journalFd, length, 2) != 2)
                break;
            std::vector<uint8_t> pps(Get<uint16_t>(length));
            if (ReadUpTo(journalFd, pps.data(), pps.size()) != pps.size() ||
                !AddVideoTrack(sps.data(), static_cast<int32_t>(sps.size()), pps.data(),
                               static_cast<int32_t>(pps.size())))
                break;
            used += 5 + sps.size() + pps.size();
        } else if (tag == kJournalAudioTrack) {
            if (!AddAudioTrack())
                break;
            used += 1;
        } else if (tag == kJournalChunk) {
            uint8_t chunk[kJournalChunkHeader - 1];
            if (ReadUpTo(journalFd, chunk, sizeof(chunk)) != sizeof(chunk) || chunk[0] > 1)
                break;
            Track& track = chunk[0] == 0 ? m_video : m_audio;
            const uint32_t samples = Get<uint32_t>(chunk + 1);
            const uint64_t offset = Get<uint64_t>(chunk + 5);
            if (track.index < 0 || samples == 0 || samples > kMaxChunkSamples || offset != m_ullWritePosition)
                break;
            // A power cut can tear the last record or leave the file shorter than the journal
            // says: the samples whose entry and bytes are both whole are kept.
            std::vector<uint8_t> entries(samples * kJournalEntry);
            const uint32_t listed =
                static_cast<uint32_t>(ReadUpTo(journalFd, entries.data(), entries.size()) / kJournalEntry);
            uint32_t whole = 0;
            uint64_t bytes = 0;
            for (; whole < listed; ++whole) {
                const uint64_t size = Get<uint32_t>(entries.data() + whole * kJournalEntry);
                if (offset + bytes + size > fileSize)
                    break;
                bytes += size;
            }
            if (whole > 0)
                RecordChunk(track, offset, entries.data(), whole);
            if (whole < samples)
                break;
            used += kJournalChunkHeader + entries.size();
        } else {
            break;
        }
    }
    struct stat journal {};
    if (::fstat(journalFd, &journal) == 0 && static_cast<uint64_t>(journal.st_size) > used)
        TS_LOG_WARNING("%s: its journal ends in %llu bytes that are not used", m_strPath.c_str(),
                       static_cast<unsigned long long>(journal.st_size - used));
    const uint64_t cut = fileSize - m_ullWritePosition;
    if (::ftruncate(m_fd, static_cast<off_t>(m_ullWritePosition)) != 0) {
        TS_LOG_ERROR("cannot cut %s to %llu bytes: %s", m_strPath.c_str(),
                     static_cast<unsigned long long>(m_ullWritePosition), strerror(errno));
        return false;
    }
    const uint32_t pictures = m_video.sampleCount;
    const uint32_t sounds = m_audio.sampleCount;
    if (pictures == 0 && sounds > 0) {
        // A lesson recording always carries pictures: sound alone is not kept as a recording.
        TS_LOG_WARNING("%s: its journal lists no picture (%u sound frames); removed", m_strPath.c_str(), sounds);
        ::unlink(m_strPath.c_str());
        ::unlink(JournalPath(m_strPath).c_str());
        m_bRemoved = true;
        CloseFiles();
        return true;
    }
    if (!Close())
        return false;
    m_bRebuiltSamples = pictures + sounds > 0;
    if (pictures + sounds > 0)
        TS_LOG_WARNING("finished the unfinished recording %s from its journal: %.2f s kept (%u pictures, %u sound "
                       "frames, %llu bytes of samples), %llu bytes after them cut off",
                       m_strPath.c_str(), m_moov.mvhd.duration / double(m_ullMovieTimescale), pictures, sounds,
                       static_cast<unsigned long long>(m_ullMdatSize - 8), static_cast<unsigned long long>(cut));
    return true;
}
