#include "TsMP4OutputFilter.h"

#include "TsEncodedFrameParse.h"
#include "TsLog.h"

#include <QDateTime>
#include <QDir>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

std::atomic<bool> TsMP4OutputFilter::s_bJournal{true};

namespace {
// The file could not grow: once there is room, its moov can be written. After a failed sync
// nothing is tried again before the next start (the kernel reports a lost write only once).
bool IsOutOfRoom(int iError)
{
    return iError == ENOSPC || iError == EDQUOT || iError == EFBIG;
}
}  // namespace

TsMP4OutputFilter::TsMP4OutputFilter(int32_t iOutputNumber, const TsMP4VideoFormat& video,
                                     const TsMP4AudioFormat& audio, const QString& strFolder, int32_t iStartNumber)
    : TsFilter(kFilterType),
      m_iOutputNumber(iOutputNumber),
      m_strFolder(strFolder),
      m_video(video),
      m_audio(audio),
      m_iStartNumber(iStartNumber)
{
}

TsMP4OutputFilter::~TsMP4OutputFilter()
{
    Finish(std::move(m_pWriter));
    StopFinisher();
}

QStringList TsMP4OutputFilter::GetFiles() const
{
    std::lock_guard<std::mutex> lock(m_filesMutex);
    return m_files;
}

TsMP4OutputFilter::Kept TsMP4OutputFilter::GetKept() const
{
    std::lock_guard<std::mutex> lock(m_keptMutex);
    return m_kept;
}

TsMP4OutputFilter::UnfinishedPart TsMP4OutputFilter::GetUnfinishedPart() const
{
    std::lock_guard<std::mutex> lock(m_keptMutex);
    return m_unfinishedPart;
}

uint64_t TsMP4OutputFilter::ResumeRoomBytes() const
{
    const uint64_t bitsPerSecond =
        uint64_t(std::max(0, m_video.iBitRate)) + uint64_t(std::max(0, m_audio.iBitRate));
    return std::max<uint64_t>(kMinResumeRoomBytes, bitsPerSecond / 8 * kResumeRoomMs / 1000);
}

void TsMP4OutputFilter::NoteFailure(int32_t iError)
{
    int32_t none = 0;
    m_iLastError.compare_exchange_strong(none, iError ? iError : EIO);
}

bool TsMP4OutputFilter::WakeFinisher()
{
    if (!m_finisher.joinable() && !m_bFinisherStop) {
        try {
            m_finisher = std::thread(&TsMP4OutputFilter::FinishLoop, this, true);
        } catch (const std::system_error& e) {
            TS_LOG_ERROR("recording: no finisher thread (%s); finishing on this thread", e.what());
        }
    }
    if (!m_finisher.joinable())
        return false;
    m_finishWake.notify_one();
    return true;
}

void TsMP4OutputFilter::Finish(std::unique_ptr<MP4Writer> writer, bool bRollover)
{
    if (!writer)
        return;
    {
        std::lock_guard<std::mutex> lock(m_finishMutex);
        m_finishQueue.push_back({std::move(writer), bRollover});
        if (WakeFinisher())
            return;
    }
    FinishLoop(false);
}

void TsMP4OutputFilter::FinishLeftFilesSoon()
{
    {
        // Whoever reads the kept file waits until it is known whether it plays now.
        std::lock_guard<std::mutex> lock(m_keptMutex);
        if (!m_kept.strFile.isEmpty() && !m_kept.bPlays)
            m_kept.bFinishing = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_finishMutex);
        m_bFinishLeftFiles = true;
        if (WakeFinisher())
            return;
    }
    FinishLoop(false);
}

// Finishing a file joins its sync thread and syncs it once more, which on slow storage takes
// seconds; nothing else waits for it until the filter closes.
void TsMP4OutputFilter::FinishLoop(bool bOwnThread)
{
    if (bOwnThread)
        pthread_setname_np(pthread_self(), "record-finish");
    std::unique_lock<std::mutex> lock(m_finishMutex);
    for (;;) {
        if (bOwnThread)
            m_finishWake.wait(
                lock, [this] { return !m_finishQueue.empty() || m_bFinishLeftFiles || m_bFinisherStop; });
        if (!m_finishQueue.empty()) {
            FinishJob job = std::move(m_finishQueue.front());
            m_finishQueue.pop_front();
            lock.unlock();
            FinishWriter(*job.writer, job.bRollover);
            job.writer.reset();
            lock.lock();
        } else if (m_bFinishLeftFiles) {
            m_bFinishLeftFiles = false;
            const QStringList files = m_leftFiles;
            lock.unlock();
            FinishLeftFiles(files);
            lock.lock();
        } else {
            return;
        }
    }
}

void TsMP4OutputFilter::FinishWriter(MP4Writer& writer, bool bRollover)
{
    if (!writer.IsOpen())
        return;
    // A writer that failed before is finished with what it holds. The writer logs what it could
    // not do; a failure is noted once, whoever saw it first.
    const bool failedBefore = writer.HasFailed();
    const bool finished = writer.Close();
    const QString file = QString::fromLocal8Bit(writer.Path().c_str());
    bool removed = writer.WasRemoved();
    if (!removed && !writer.HasPictures()) {
        // Sound alone, or an empty movie, is no lesson recording: nothing is kept.
        TS_LOG_WARNING("recording: %s holds no picture; removed", writer.Path().c_str());
        ::unlink(writer.Path().c_str());
        ::unlink(MP4Writer::JournalPath(writer.Path()).c_str());
        removed = true;
    }
    const int32_t error = writer.LastError() ? writer.LastError() : EIO;
    if (removed) {
        std::lock_guard<std::mutex> files(m_filesMutex);
        m_files.removeAll(file);
    } else if (!writer.IsFinished() && IsOutOfRoom(error)) {
        std::lock_guard<std::mutex> left(m_finishMutex);
        m_leftFiles.append(file);
    }
    // The part a rollover ended is not the recording's failure: the next file records.
    const bool partLeft = !finished && bRollover && !failedBefore && !removed;
    {
        std::lock_guard<std::mutex> kept(m_keptMutex);
        if (m_kept.bFinishing && m_kept.strFile == file) {
            if (removed)
                m_kept = Kept();
            m_kept.bPlays = !removed && writer.IsFinished();
            m_kept.bFinishing = false;
        } else if (!finished && !partLeft && !removed && m_kept.strFile.isEmpty() && m_iLastError.load() == 0) {
            m_kept = {file, writer.WrittenMs(), false, false};
        }
        if (partLeft)
            m_unfinishedPart = {file, error};
    }
    if (partLeft) {
        TS_LOG_WARNING("recording: %s, ended at a rollover, could not be finished (%s); its journal is kept and the "
                       "recording goes on in the next file",
                       writer.Path().c_str(), strerror(error));
        m_iUnfinishedParts.fetch_add(1);
    } else if (!finished) {
        NoteFailure(error);
    }
}

void TsMP4OutputFilter::FinishLeftFiles(const QStringList& files)
{
    QStringList finished;
    for (const QString& file : files) {
        if (MP4Writer::Rebuild(file.toLocal8Bit().toStdString())) {
            TS_LOG_WARNING("recording: %s, left unfinished, is finished now", file.toLocal8Bit().constData());
            finished << file;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_finishMutex);
        for (const QString& file : finished)
            m_leftFiles.removeAll(file);
    }
    std::lock_guard<std::mutex> kept(m_keptMutex);
    if (finished.contains(m_kept.strFile))
        m_kept.bPlays = true;
    m_kept.bFinishing = false;
}

void TsMP4OutputFilter::StopFinisher()
{
    {
        std::lock_guard<std::mutex> lock(m_finishMutex);
        m_bFinisherStop = true;
    }
    m_finishWake.notify_one();
    if (m_finisher.joinable())
        m_finisher.join();
    std::lock_guard<std::mutex> lock(m_finishMutex);
    m_bFinisherStop = false;
}

bool TsMP4OutputFilter::OpenFile()
{
    // Without a file the writer stays, unopened: the frames see that nothing is recorded.
    m_pWriter = std::make_unique<MP4Writer>(s_bJournal.load());
    // A failed sync fails the writer, which the next frame or the finish sees.
    if (m_syncFunction)
        m_pWriter->SetSyncFunction(m_syncFunction);
    m_bVideoStarted = false;
    m_bAudioAllowed = false;
    m_llOrigin = 0;
    m_soundBeforeStart.clear();
    m_llBytesCounted = 0;

    if (!QDir().mkpath(m_strFolder)) {
        TS_LOG_ERROR("cannot create the recording folder %s", m_strFolder.toLocal8Bit().constData());
        NoteFailure(EACCES);
        return false;
    }
    const QString stamp = QDateTime::currentDateTime().toString("yyyyMMddHHmmss");
    // A name taken by anything (another recording started in the same second, a link, a
    // folder), for the file or for its journal, is left as it is: the next number is taken,
    // as a rollover would.
    for (int32_t attempt = 0; attempt < kMaxNameTries; ++attempt) {
        const QString path = m_strFolder + "/" + stamp + "-" + QString::number(m_iFileNumber + 1) + ".mp4";
        if (m_pWriter->Open(path.toLocal8Bit().toStdString(), m_video.iWidth, m_video.iHeight, m_audio.iChannels,
                            m_audio.iSampleRate, m_audio.iBitRate, 16, m_video.iFrameRate)) {
            std::lock_guard<std::mutex> lock(m_filesMutex);
            m_files.append(path);
            TS_LOG_INFO("recording to %s", path.toLocal8Bit().constData());
            return true;
        }
        if (m_pWriter->LastError() != EEXIST) {
            NoteFailure(m_pWriter->LastError());
            return false;  // Open logged why
        }
        ++m_iFileNumber;
    }
    TS_LOG_ERROR("no free recording name in %s after %d tries", m_strFolder.toLocal8Bit().constData(), kMaxNameTries);
    NoteFailure(EEXIST);
    return false;
}

int32_t TsMP4OutputFilter::RebuildUnfinished(const QString& strFolder, std::vector<Recovered>* pRecovered)
{
    const QDir folder(strFolder);
    if (strFolder.isEmpty() || !folder.exists())
        return 0;
    int32_t finished = 0;
    for (const QString& name : folder.entryList({"*.mp4.journal"}, QDir::Files)) {
        const QString journal = folder.filePath(name);
        const QString file = journal.left(journal.size() - int(sizeof(".journal") - 1));
        if (!QFile::exists(file)) {
            // Only under its lock: a writer may still hold it (its file deleted meanwhile).
            const QByteArray path = journal.toLocal8Bit();
            const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && MP4Writer::IsJournal(fd)) {
                TS_LOG_WARNING("removing %s: its recording is gone", path.constData());
                ::unlink(path.constData());
            } else {
                TS_LOG_WARNING("%s: its recording is gone, but it is locked or not a journal; left alone",
                               path.constData());
            }
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        int64_t keptMs = -1;
        if (!MP4Writer::Rebuild(file.toLocal8Bit().toStdString(), &keptMs))
            continue;
        ++finished;
        if (pRecovered && keptMs >= 0)
            pRecovered->push_back({file, keptMs});
    }
    return finished;
}

int32_t TsMP4OutputFilter::Open()
{
    const bool opened = OpenFile();
    if (!opened) {
        // A disk full at the start is waited out as one that fills while recording.
        m_bReopenPending = true;
        m_bResuming = true;
        m_bNeedRoom = true;
        m_bRoomWaitLogged = false;
        m_llRetryAt = std::numeric_limits<int64_t>::min();
    }
    const int32_t registered = TsFilter::Open();
    return opened ? registered : -1;
}

void TsMP4OutputFilter::Close()
{
    Finish(std::move(m_pWriter));
    // What a failure left unfinished is finished now when the disk takes its moov.
    FinishLeftFilesSoon();
    StopFinisher();
    TsFilter::Close();
}

bool TsMP4OutputFilter::ExtractParameterSets(const uint8_t* pData, int32_t iLength)
{
    if (!m_pWriter || !BeginsWithLongStartCode(pData, iLength))
        return false;
    TsNalReader reader(pData, iLength);
    TsNalUnit unit;
    TsNalUnit sps;
    TsNalUnit pps;
    while (reader.Next(unit)) {
        if (unit.iType == 7 && !sps.pData)
            sps = unit;
        else if (unit.iType == 8 && !pps.pData)
            pps = unit;
        else if (IsSliceNal(unit.iType))
            break;
    }
    if (!sps.pData || !pps.pData)
        return false;
    return m_pWriter->AddVideoTrack(sps.pData, sps.iLength, pps.pData, pps.iLength);
}

void TsMP4OutputFilter::Rollover()
{
    Finish(std::move(m_pWriter), true);
    ++m_iFileNumber;
    // A full disk or a folder gone for a moment must not end the recording for the rest of
    // the lesson: the next file is tried again at each key picture (OpenFile logs each failure).
    m_bReopenPending = !OpenFile();
    m_bResuming = m_bReopenPending;
    m_bNeedRoom = false;
    m_llRetryAt = std::numeric_limits<int64_t>::min();
}

void TsMP4OutputFilter::StopWritingAfterFailure(int64_t llAt)
{
    const int error = m_pWriter->LastError() ? m_pWriter->LastError() : EIO;
    if (m_iLastError.load() == 0) {
        std::lock_guard<std::mutex> lock(m_keptMutex);
        if (m_pWriter->HasPictures() && m_pWriter->WrittenMs() > 0)
            m_kept = {QString::fromLocal8Bit(m_pWriter->Path().c_str()), m_pWriter->WrittenMs(), false, true};
    }
    NoteFailure(error);
    TS_LOG_WARNING("recording: %s stopped at %lld ms (%s); it is finished with what it holds and a new file is "
                   "tried once the folder takes writes again",
                   m_pWriter->Path().c_str(), static_cast<long long>(m_pWriter->WrittenMs()), strerror(error));
    Finish(std::move(m_pWriter));
    ++m_iFileNumber;
    m_bVideoStarted = false;
    m_bAudioAllowed = false;
    m_bReopenPending = true;
    m_bResuming = true;
    m_bNeedRoom = true;
    m_bRoomWaitLogged = false;
    m_llRetryPauseMs = kRetryPauseMs;
    m_llRetryAt = llAt + m_llRetryPauseMs;
}

// The room is looked at every key picture (a statvfs), so the recording comes back within a key
// interval of the disk; only a file that is tried and fails again makes the next try wait.
bool TsMP4OutputFilter::MayRetry(int64_t llAt)
{
    if (llAt < m_llRetryAt || (m_bNeedRoom && !HasRoomToResume()))
        return false;
    if (m_llRetryAt != std::numeric_limits<int64_t>::min()) {
        m_llRetryPauseMs = std::min(m_llRetryPauseMs * 2, kMaxRetryPauseMs);
        m_llRetryAt = llAt + m_llRetryPauseMs;
    }
    return true;
}

bool TsMP4OutputFilter::HasRoomToResume()
{
    struct statvfs fs {};
    const QByteArray folder = m_strFolder.toLocal8Bit();
    // A folder that cannot be looked at is tried: its open says why it fails.
    if (::statvfs(folder.constData(), &fs) != 0)
        return true;
    const uint64_t room = uint64_t(fs.f_bavail) * fs.f_frsize;
    if (room >= ResumeRoomBytes())
        return true;
    if (!m_bRoomWaitLogged) {
        m_bRoomWaitLogged = true;
        TS_LOG_WARNING("recording: %s has %llu bytes free; a new file waits for %llu", folder.constData(),
                       static_cast<unsigned long long>(room), static_cast<unsigned long long>(ResumeRoomBytes()));
    }
    return false;
}

int32_t TsMP4OutputFilter::PushFrame(std::shared_ptr<FrameHolder> frame)
{
    if (!frame || !frame->pData || frame->iLength <= 0 || (!m_pWriter && !m_bReopenPending))
        return 0;
    bool written = false;
    if (frame->iType == FrameHolder::kVideo) {
        if (!m_bVideoStarted) {
            if (!frame->bKeyFrame)
                return 0;
            if (m_bReopenPending) {
                if (!MayRetry(frame->llTimestamp) || !OpenFile())
                    return -1;
                m_bReopenPending = false;
            }
            // A file starts at a key picture that carries its parameter sets.
            if (!m_pWriter->IsOpen() || !ExtractParameterSets(frame->pData, frame->iLength))
                return m_pWriter->IsOpen() ? 0 : -1;
            m_pWriter->AddAudioTrack();
            m_bVideoStarted = true;
            m_bAudioAllowed = true;
            // A decoder rebuilds an AAC frame's sound from it and the frame before: times in
            // the file count from two frames before the first picture, so both keep their time.
            const int32_t rate = m_audio.iSampleRate > 0 ? m_audio.iSampleRate : 48000;
            m_llOrigin = frame->llTimestamp - (2 * kAacFrameSamples * 1000 + rate - 1) / rate;
            for (const auto& sound : m_soundBeforeStart)
                if (sound->llTimestamp >= m_llOrigin)
                    m_pWriter->WriteAudioFrame(sound->pData, sound->iLength, sound->llTimestamp - m_llOrigin);
            m_soundBeforeStart.clear();
        }
        const int64_t t = frame->llTimestamp - m_llOrigin;
        written = m_pWriter->WriteVideoFrame(frame->pData, frame->iLength, t, t, frame->bKeyFrame != 0);
        if (written && m_bResuming && !m_pWriter->HasFailed()) {
            m_bResuming = false;
            // Before the count, so whoever sees the resume waits to learn whether the file the
            // failure left plays now.
            FinishLeftFilesSoon();
            m_iResumes.fetch_add(1);
            TS_LOG_WARNING("recording resumed in %s", m_pWriter->Path().c_str());
        }
    } else {
        if (!m_bAudioAllowed) {
            if (m_pWriter && m_pWriter->IsOpen()) {
                m_soundBeforeStart.push_back(frame);
                if (m_soundBeforeStart.size() > kMaxSoundBeforeStart)
                    m_soundBeforeStart.pop_front();
            }
            return 0;
        }
        // Sound from before the first picture of the file has no place in it.
        if (frame->llTimestamp < m_llOrigin)
            return 0;
        written = m_pWriter->WriteAudioFrame(frame->pData, frame->iLength, frame->llTimestamp - m_llOrigin);
    }
    if (m_pWriter->HasFailed()) {
        StopWritingAfterFailure(frame->llTimestamp);
        return -1;
    }
    m_llBytesCounted += frame->iLength;
    if (m_llBytesCounted >= m_llFileSizeLimit)
        Rollover();
    return written ? 0 : -1;
}
