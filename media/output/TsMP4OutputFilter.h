#pragma once
// The live chain's MP4 recording (filter type 21). Encoded pictures (H.264 Annex B; key
// pictures carry SPS and PPS before the first slice) and AAC frames (ADTS) come in through
// PushFrame; each file starts at a key picture, and sound before it is dropped except the two
// AAC frames before its time (seen before or after that picture): a decoder rebuilds a frame's
// sound from it and the frame before, so without them the sound at the first picture would be
// lost. The sound track may start up to two frames early; the pictures then wait behind an
// empty edit. After every 512 MiB of input the next file begins at once and the old one is
// finished on the filter's finisher thread ("record-finish"), so the task thread, which also
// feeds the live stream, never waits for the disk; when the next file cannot be created, it is
// tried again at each key picture until it can. Any failed write or sync of a file or its
// journal (a full disk, an I/O error, a file that could not be finished) is kept as the
// recording's error for the output manager to tell; after a failed write the file is finished
// with what it holds and a new one is tried at the first key picture that finds the folder with
// room for about a minute at the recording's rate (ResumeRoomBytes), as when the disk was full at
// Open. A file without a picture is removed: a lesson recording always carries pictures. A file
// whose finish failed (no room for its moov) keeps its journal, and is finished again at a resume
// and at Close, so the disk that came back takes its moov without waiting for the next start; a
// finish that fails at a rollover, while the next file records, is kept apart from the
// recording's error (GetUnfinishedPart).
// Files are named <folder>/<yyyyMMddHHmmss>-<n>.mp4 from the local time of opening (a name
// taken for the file or its journal, by anything, is passed over for the next n); each has
// a journal beside it while it is written (MP4Writer), so RebuildUnfinished can finish on the
// next start what a crash or a full disk left without a moov.
//
// One thread at a time: Open before the frames flow, PushFrame on the task thread, Close after
// that thread has stopped (it waits for the finisher). The getters of the error, of what was
// kept and of the resumes may be read on any thread.
#include "MP4Writer.h"
#include "TsFilter.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// What the recording needs of the encoder settings.
struct TsMP4VideoFormat {
    int32_t iWidth = 0;
    int32_t iHeight = 0;
    int32_t iFrameRate = 0;
    int32_t iBitRate = 0;  // bit/s; sizes the room a new file waits for after a failure
};

struct TsMP4AudioFormat {
    int32_t iSampleRate = 0;
    int32_t iChannels = 0;
    int32_t iBitRate = 0;  // bit/s
};

class TsMP4OutputFilter : public TsFilter {
    Q_OBJECT
public:
    static constexpr int32_t kFilterType = 21;
    static constexpr int64_t kDefaultFileSizeLimit = 0x20000000;  // 512 MiB of input per file
    static constexpr int64_t kAacFrameSamples = 1024;
    static constexpr size_t kMaxSoundBeforeStart = 8;
    // After a failed write a new file is tried at the first key picture this much media time
    // later, the pause doubling with each try that fails up to kMaxRetryPauseMs, and only while
    // the folder has ResumeRoomBytes free: kResumeRoomMs of the recording's rate (a little under a
    // minute, so that ten freed megabytes take the default 720p rate), at least
    // kMinResumeRoomBytes.
    static constexpr int64_t kRetryPauseMs = 2000;
    static constexpr int64_t kMaxRetryPauseMs = 64000;
    static constexpr int64_t kResumeRoomMs = 50000;
    static constexpr uint64_t kMinResumeRoomBytes = 1024 * 1024;
    // Names taken in a row before a file counts as not created.
    static constexpr int32_t kMaxNameTries = 100;

    // The part of the recording that the first failed write or sync left: its file and the
    // media time it holds. Empty when nothing was kept (the failure came before any file held a
    // picture, or the recording went on, as when only a finish at a rollover failed).
    struct Kept {
        QString strFile;
        int64_t llMs = 0;
        // Finished, so it plays; else its journal is kept and a resume, Close or the next start
        // finishes it.
        bool bPlays = false;
        // Still being finished: whether it plays is not known yet.
        bool bFinishing = false;
    };

    // A file the finish at a rollover could not finish while the recording went on in the
    // next one; its journal is kept (a resume, Close or the next start finishes it).
    struct UnfinishedPart {
        QString strFile;
        int32_t iError = 0;
    };

    TsMP4OutputFilter(int32_t iOutputNumber, const TsMP4VideoFormat& video, const TsMP4AudioFormat& audio,
                      const QString& strFolder, int32_t iStartNumber);
    ~TsMP4OutputFilter() override;

    // Creates the folder and the first file; -1 (logged) when the file cannot be created.
    int32_t Open() override;
    // Finishes the current file.
    void Close() override;
    // 0, or -1 when the frame belongs in the recording but could not be written.
    int32_t PushFrame(std::shared_ptr<FrameHolder> frame) override;

    // Finds the SPS and PPS of a key picture and adds the video track; false without both.
    bool ExtractParameterSets(const uint8_t* pData, int32_t iLength);

    int32_t GetOutputNumber() const { return m_iOutputNumber; }
    void SetFileSizeLimit(int64_t llBytes) { m_llFileSizeLimit = llBytes; }
    // Seam for tests: what each file's sync thread runs instead of fdatasync. Before Open.
    void SetSyncFunction(MP4Writer::SyncFunction fn) { m_syncFunction = std::move(fn); }
    // Every file this filter created and did not remove (one without any sample), oldest first.
    QStringList GetFiles() const;
    // errno of the first failure to create, write, sync or finish a file or its journal
    // (ENOSPC for a full disk); 0 while the recording goes well.
    int32_t GetLastError() const { return m_iLastError.load(); }
    Kept GetKept() const;
    // How often a new file began after the recording had stopped writing (or could not start).
    int32_t GetResumeCount() const { return m_iResumes.load(); }
    // How many rollover finishes failed, and the latest of them.
    int32_t GetUnfinishedPartCount() const { return m_iUnfinishedParts.load(); }
    UnfinishedPart GetUnfinishedPart() const;
    // The free room a new file waits for after a failed write.
    uint64_t ResumeRoomBytes() const;

    // A recording finished from its journal: the file and the media time it holds.
    struct Recovered {
        QString strFile;
        int64_t llMs = 0;
    };
    // Finishes every recording in the folder that has a journal beside it (one line logged per
    // file); a journal of ours without its recording is removed. Returns how many were
    // finished; pRecovered, when given, gets those that were given their samples now (not a
    // file that was already whole). Never while a recording into that folder is being written.
    static int32_t RebuildUnfinished(const QString& strFolder, std::vector<Recovered>* pRecovered = nullptr);

    // For benchmarks only, never called by the program: false makes the files opened from then
    // on go without their journal (so a crash loses them), to weigh what the journal costs.
    static void SetJournalForBenchmark(bool bJournal) { s_bJournal.store(bJournal); }

private:
    bool OpenFile();
    void Rollover();
    // Any thread: the first error is the recording's error.
    void NoteFailure(int32_t iError);
    // A write into the current file failed at llAt: what it holds is kept and finished.
    void StopWritingAfterFailure(int64_t llAt);
    // Whether a new file may be tried for a key picture at llAt (task thread).
    bool MayRetry(int64_t llAt);
    bool HasRoomToResume();
    // Hands a writer to the finisher (the calling thread finishes it when no thread can start);
    // bRollover: the recording goes on in the next file.
    void Finish(std::unique_ptr<MP4Writer> writer, bool bRollover = false);
    // Asks the finisher to finish again the files whose finish failed.
    void FinishLeftFilesSoon();
    // Under m_finishMutex: wakes the finisher, started if need be; false when no thread could
    // start (the caller then runs FinishLoop itself, unlocked).
    bool WakeFinisher();
    // Finishes the queued writers, then the left files when asked; on the finisher thread until
    // it is stopped, else until nothing is left.
    void FinishLoop(bool bOwnThread);
    void FinishWriter(MP4Writer& writer, bool bRollover);
    void FinishLeftFiles(const QStringList& files);
    void StopFinisher();

    const int32_t m_iOutputNumber;
    const QString m_strFolder;
    const TsMP4VideoFormat m_video;
    const TsMP4AudioFormat m_audio;
    static std::atomic<bool> s_bJournal;  // true but in benchmarks
    std::unique_ptr<MP4Writer> m_pWriter;
    bool m_bVideoStarted = false;
    bool m_bAudioAllowed = false;
    int64_t m_llOrigin = 0;  // the first key picture's time less two AAC frames
    // The latest sound frames before the file's first picture (the picture may come after
    // the sound of its own time); those from the origin on are written at the start.
    std::deque<std::shared_ptr<FrameHolder>> m_soundBeforeStart;
    const int32_t m_iStartNumber;
    int64_t m_llBytesCounted = 0;
    int64_t m_llFileSizeLimit = kDefaultFileSizeLimit;
    int32_t m_iFileNumber = 0;
    // No file is being written after a failure; a new one is tried at a key picture from
    // m_llRetryAt on (media ms), and a resume is counted once one takes a picture.
    bool m_bReopenPending = false;
    int64_t m_llRetryAt = 0;
    int64_t m_llRetryPauseMs = kRetryPauseMs;
    bool m_bResuming = false;
    bool m_bNeedRoom = false;     // a retry waits for ResumeRoomBytes free
    bool m_bRoomWaitLogged = false;
    mutable std::mutex m_filesMutex;  // the finisher drops a file it removed
    QStringList m_files;
    MP4Writer::SyncFunction m_syncFunction;  // set before Open, then only read

    // Any thread: the recording's first error, what it left, the resumes.
    std::atomic<int32_t> m_iLastError{0};
    std::atomic<int32_t> m_iResumes{0};
    std::atomic<int32_t> m_iUnfinishedParts{0};
    mutable std::mutex m_keptMutex;
    Kept m_kept;  // under m_keptMutex, set before m_iLastError
    UnfinishedPart m_unfinishedPart;  // under m_keptMutex, set before m_iUnfinishedParts

    // The finisher: writers to finish, oldest first, and the files whose finish failed (their
    // journal kept), under m_finishMutex.
    struct FinishJob {
        std::unique_ptr<MP4Writer> writer;
        bool bRollover = false;
    };
    std::thread m_finisher;
    std::mutex m_finishMutex;
    std::condition_variable m_finishWake;
    std::deque<FinishJob> m_finishQueue;
    QStringList m_leftFiles;
    bool m_bFinishLeftFiles = false;
    bool m_bFinisherStop = false;
};
