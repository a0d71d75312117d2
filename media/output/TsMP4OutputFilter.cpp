#include "TsMP4OutputFilter.h"

#include "TsEncodedFrameParse.h"
#include "TsLog.h"

#include <QDateTime>
#include <QDir>

#include <cerrno>

std::atomic<bool> TsMP4OutputFilter::s_bJournal{true};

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
    if (m_pWriter)
        m_pWriter->Close();
}

bool TsMP4OutputFilter::OpenFile()
{
    m_pWriter = std::make_unique<MP4Writer>(s_bJournal.load());
    m_bVideoStarted = false;
    m_bAudioAllowed = false;
    m_llOrigin = 0;
    m_soundBeforeStart.clear();
    m_llBytesCounted = 0;

    if (!QDir().mkpath(m_strFolder)) {
        TS_LOG_ERROR("cannot create the recording folder %s", m_strFolder.toLocal8Bit().constData());
        if (!m_iLastError)
            m_iLastError = EACCES;
        return false;
    }
    const QString stem = m_strFolder + "/" + QDateTime::currentDateTime().toString("yyyyMMddHHmmss") + "-" +
                         QString::number(m_iFileNumber + 1);
    // Two recordings started in the same second get distinct names.
    for (int32_t attempt = 1; attempt <= 100; ++attempt) {
        const QString path = attempt == 1 ? stem + ".mp4" : stem + "_" + QString::number(attempt) + ".mp4";
        if (QFile::exists(path))
            continue;
        if (m_pWriter->Open(path.toLocal8Bit().toStdString(), m_video.iWidth, m_video.iHeight, m_audio.iChannels,
                            m_audio.iSampleRate, m_audio.iBitRate, 16, m_video.iFrameRate)) {
            m_files.append(path);
            TS_LOG_INFO("recording to %s", path.toLocal8Bit().constData());
            return true;
        }
        if (!QFile::exists(path)) {
            NoteFailure();
            return false;  // not a name clash: Open logged why
        }
    }
    TS_LOG_ERROR("no free recording name for %s.mp4 after 100 tries", stem.toLocal8Bit().constData());
    return false;
}

void TsMP4OutputFilter::NoteFailure()
{
    if (!m_iLastError && m_pWriter)
        m_iLastError = m_pWriter->LastError() ? m_pWriter->LastError() : EIO;
}

int32_t TsMP4OutputFilter::RebuildUnfinished(const QString& strFolder)
{
    const QDir folder(strFolder);
    if (strFolder.isEmpty() || !folder.exists())
        return 0;
    int32_t finished = 0;
    for (const QString& name : folder.entryList({"*.mp4.journal"}, QDir::Files)) {
        const QString journal = folder.filePath(name);
        const QString file = journal.left(journal.size() - int(sizeof(".journal") - 1));
        if (!QFile::exists(file)) {
            TS_LOG_WARNING("removing %s: its recording is gone", journal.toLocal8Bit().constData());
            QFile::remove(journal);
            continue;
        }
        finished += MP4Writer::Rebuild(file.toLocal8Bit().toStdString()) ? 1 : 0;
    }
    return finished;
}

int32_t TsMP4OutputFilter::Open()
{
    const bool opened = OpenFile();
    const int32_t registered = TsFilter::Open();
    return opened ? registered : -1;
}

void TsMP4OutputFilter::Close()
{
    if (m_pWriter) {
        if (m_pWriter->IsOpen() && !m_pWriter->Close())
            TS_LOG_ERROR("the recording %s is incomplete", m_pWriter->Path().c_str());
        m_pWriter.reset();
    }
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
    if (m_pWriter && m_pWriter->IsOpen() && !m_pWriter->Close())
        TS_LOG_ERROR("the recording %s is incomplete", m_pWriter->Path().c_str());
    ++m_iFileNumber;
    // A full disk or a folder gone for a moment must not end the recording for the rest of
    // the lesson: the next file is tried again at each key picture (OpenFile logs each failure).
    m_bReopenPending = !OpenFile();
}

int32_t TsMP4OutputFilter::PushFrame(std::shared_ptr<FrameHolder> frame)
{
    if (!frame || !frame->pData || frame->iLength <= 0 || !m_pWriter)
        return 0;
    bool written = false;
    if (frame->iType == FrameHolder::kVideo) {
        if (!m_bVideoStarted) {
            if (!frame->bKeyFrame)
                return 0;
            if (m_bReopenPending) {
                if (!OpenFile())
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
        if (m_pWriter->HasFailed())
            NoteFailure();
    } else {
        if (!m_bAudioAllowed) {
            if (m_pWriter->IsOpen()) {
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
        if (m_pWriter->HasFailed())
            NoteFailure();
    }
    m_llBytesCounted += frame->iLength;
    if (m_llBytesCounted >= m_llFileSizeLimit)
        Rollover();
    return written ? 0 : -1;
}
