#pragma once
// Writes one MP4 file: an H.264 track (track ID 1, 90 kHz) and an AAC track (track ID 2, at
// the sample rate). Samples reach the disk in chunks of about one second per track as they
// arrive; the sample tables stay in memory and the moov is written at Close. Times come in
// milliseconds. Each sample's stts delta is its own duration (the distance to the next
// sample; the last sample repeats the one before it). The earliest first sample of the tracks
// is the movie's origin; a track starting later gets an empty edit of the gap, so the tracks
// stay in step.
//
// Crash safety: beside the file a journal (<file>.journal) takes one record per chunk as soon
// as the chunk is on disk (offset, and per sample size, times and key flag). A file left
// without its moov (a kill, a power cut, a disk that could not take the moov) is finished from
// its journal by Rebuild; a finished file has no journal. The writer holds an exclusive flock on
// its journal while recording, so no finishing step touches a live file. A power cut loses what the kernel
// had not written yet: a thread of the writer ("record-sync") syncs the file and then the
// journal about once a second, so at most about two seconds are lost, and the writer's own
// thread (which also feeds the live stream) never waits for the disk.
//
// One thread at a time (Close may run on another thread once writing has stopped). Every
// operation but Open fails while no file is open; after a failed write or sync (a full disk, a
// sync error seen by the sync thread) the file is cut back to its last whole chunk, nothing
// more is written to it, the failure is logged once and returned, and Close still finishes
// what was written. Close removes the journal only once the finished file is on disk.
#include "MP4Box.h"

#include <QString>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class MP4Writer {
public:
    MP4Writer();
    // bJournal false: no journal, so a file left unfinished cannot be finished later (the
    // recording benchmark compares the two; the recording filter always keeps one).
    explicit MP4Writer(bool bJournal);
    ~MP4Writer();
    MP4Writer(const MP4Writer&) = delete;
    MP4Writer& operator=(const MP4Writer&) = delete;

    // Creates the file and its journal (never replacing nor following anything at their names:
    // LastError() is then EEXIST) and writes ftyp, free and the mdat header. iFrameRate only
    // times the last picture of a track of one picture (0: unknown).
    bool Open(const std::string& strPath, int32_t iWidth, int32_t iHeight, int32_t iChannels, int32_t iSampleRate,
              int32_t iAudioBitRate, int32_t iBitsPerSample, int32_t iFrameRate = 0);
    bool AddVideoTrack(const uint8_t* pSps, int32_t iSpsLength, const uint8_t* pPps, int32_t iPpsLength);
    bool AddAudioTrack();
    // pData: one Annex B picture; the sample holds its NAL units from the first slice on, each
    // behind a 4-byte length. A picture without a slice is refused.
    bool WriteVideoFrame(const uint8_t* pData, int32_t iLength, int64_t llPts, int64_t llDts, bool bKeyFrame);
    // pData: one ADTS frame; the sample is its payload.
    bool WriteAudioFrame(const uint8_t* pData, int32_t iLength, int64_t llTime);
    // Writes the last chunks and the moov, syncs, patches the mdat size, syncs and removes the
    // journal. False when anything of the file could not be written or synced; the journal is
    // then kept unless the file is whole. A declared track without samples is left out of the
    // moov; a file without any sample is removed.
    bool Close();

    // What the sync thread runs on each file, the MP4 first and then its journal; fdatasync
    // unless set. Set before Open (tests count or hold the syncs).
    using SyncFunction = std::function<int(int fd, bool bJournal)>;
    void SetSyncFunction(SyncFunction fn) { m_syncFunction = std::move(fn); }
    // What writes n bytes at an offset of the MP4 or its journal; pwrite unless set. Set before
    // Open (tests fail or interrupt chosen writes).
    using WriteFunction = std::function<ssize_t(int fd, bool bJournal, const void* p, size_t n, uint64_t offset)>;
    void SetWriteFunction(WriteFunction fn) { m_writeFunction = std::move(fn); }

    bool IsOpen() const { return m_fd >= 0; }
    // Both safe from any thread.
    bool HasFailed() const { return m_bFailed.load(); }
    // errno of the first failed write or sync; 0 while none failed.
    int LastError() const { return m_iError.load(); }
    const std::string& Path() const { return m_strPath; }
    // After Close: the file is whole on disk and has no journal; false when the journal was kept
    // for the next start (or without a journal, when the file could not be finished).
    bool IsFinished() const { return m_bFinished; }
    // After Close: the file was removed, as it held no sample in the tracks it declared.
    bool WasRemoved() const { return m_bRemoved; }
    // A picture of the file is on disk (in the sample tables).
    bool HasPictures() const { return m_video.sampleCount > 0; }
    // Milliseconds from the file's start to its last sample that is on disk (in the sample
    // tables); the writer's own thread only.
    int64_t WrittenMs() const
    {
        const int64_t video = m_video.hasSample ? m_video.lastDtsMs : 0;
        const int64_t audio = m_audio.hasSample ? m_audio.lastDtsMs : 0;
        return video > audio ? video : audio;
    }

    static std::string JournalPath(const std::string& strPath) { return strPath + ".journal"; }
    // Finishes a file left unfinished from its journal: the samples the journal lists (those
    // wholly on disk) get their moov, the rest is cut off, and the journal is removed. A file
    // that is already whole only loses its leftover journal. A journal locked by a writer is
    // skipped (false). False (logged) when the journal or the file is unusable or the moov
    // cannot be written; the journal is then kept for a later try. pllKeptMs, when given, is
    // set to the media time of the file this call finished with its samples, else to -1.
    static bool Rebuild(const std::string& strPath, int64_t* pllKeptMs = nullptr);
    // Whether fd starts as a journal of this writer.
    static bool IsJournal(int fd);

    // AAC sampling-frequency index (96000 gives 0 ... 7350 gives 12); -1 for other rates.
    static int32_t SampleRateIndex(int32_t iRate);

private:
    struct Track {
        int32_t index = -1;       // slot in the moov; -1 while the track does not exist
        uint32_t timescale = 0;
        uint32_t defaultDelta = 0;  // duration of a lone sample, in ticks
        bool hasSample = false;     // the tables hold a sample
        bool hasAdded = false;      // a sample was taken, on disk or not yet
        int64_t lastAddedDtsMs = 0;
        uint64_t lastAddedTicks = 0;
        int64_t firstTimeMs = 0;
        int64_t lastDtsMs = 0;
        uint64_t lastDtsTicks = 0;
        uint32_t lastDelta = 0;
        uint64_t durationTicks = 0;  // sum of the deltas given so far
        uint64_t chunkStartTicks = 0;
        std::vector<uint8_t> chunk;
        uint32_t sampleCount = 0;
        uint32_t chunkCount = 0;
        uint32_t samplesInChunk = 0;
        // The samples of the chunk in memory, for its journal record.
        std::vector<uint8_t> journal;
    };

    bool AddSample(Track& track, const uint8_t* pSample, int32_t iLength, int64_t llPts, int64_t llDts, bool bKey);
    // A chunk now on disk at ullOffset enters the sample tables; pEntries are its journal
    // entries. Returns the chunk's bytes.
    uint64_t RecordChunk(Track& track, uint64_t ullOffset, const uint8_t* pEntries, uint32_t uSamples);
    void RecordSample(Track& track, uint32_t uLength, int64_t llPts, int64_t llDts, bool bKey);
    bool FlushChunk(Track& track);
    void FinishTrack(Track& track, bool bAudio, int64_t llOriginMs);
    void SetFormat(int32_t iWidth, int32_t iHeight, int32_t iChannels, int32_t iSampleRate, int32_t iAudioBitRate,
                   int32_t iBitsPerSample, int32_t iFrameRate);
    MP4Stream FileHeader();
    bool WriteAt(uint64_t ullOffset, const void* p, size_t n) { return WriteFully(m_fd, false, ullOffset, p, n); }
    bool WriteFully(int fd, bool bJournal, uint64_t ullOffset, const void* p, size_t n);
    bool Sync(int fd, bool bJournal);
    bool AppendJournal(const void* p, size_t n);
    // Thread-safe; errno (or EIO) is the reason.
    void Fail(const char* pWhat);
    bool Rebuild(int journalFd);
    void CloseFiles();
    void StartSync();
    void StopSync();
    // Only sets a flag and wakes the sync thread.
    void RequestSync();
    void SyncLoop(int fd, int journalFd);
    MP4Trak& TrakOf(const Track& track) { return m_moov.trak[track.index]; }
    uint64_t ToTicks(int64_t llMs, uint32_t uTimescale) const;

    MP4Ftyp m_ftyp;
    MP4Free m_free;
    MP4Mdat m_mdat;
    MP4Moov m_moov;
    int m_fd = -1;
    const bool m_bJournal = true;
    int m_journalFd = -1;  // -1 also while rebuilding or without a journal
    uint64_t m_ullJournalSize = 0;
    std::string m_strPath;
    std::atomic<bool> m_bFailed{false};
    std::atomic<int> m_iError{0};
    bool m_bFinished = false;  // set by Close
    bool m_bRemoved = false;   // set by Close
    bool m_bRebuiltSamples = false;  // set by Rebuild: it finished a file with samples
    Track m_video;
    Track m_audio;
    int32_t m_iWidth = 0;
    int32_t m_iHeight = 0;
    int32_t m_iChannels = 0;
    int32_t m_iSampleRate = 0;
    int64_t m_llOverlappingSoundDropped = 0;  // sound frames left out for overlapping the last
    int32_t m_iAudioBitRate = 0;
    int32_t m_iBitsPerSample = 0;
    int32_t m_iFrameRate = 0;
    int32_t m_iMdatHeaderOffset = 0;
    uint64_t m_ullMovieTimescale = 90000;
    uint64_t m_ullMdatSize = 0;
    uint64_t m_ullWritePosition = 0;
    SyncFunction m_syncFunction;
    WriteFunction m_writeFunction;
    std::thread m_syncThread;
    std::mutex m_syncMutex;  // never held across a sync
    std::condition_variable m_syncWake;
    bool m_bSyncWanted = false;
    bool m_bSyncStop = false;
};
