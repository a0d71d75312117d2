#include "CFileSourceProcess.h"

#include "TsLog.h"
#include "TsTime.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

extern "C" {
#include <libavutil/error.h>
}

namespace {
// A jump larger than this between consecutive frames is absorbed into the continuity offset.
constexpr int64_t kMaxTimestampJumpMs = 3000;
// How far a picture may lead the sound decoded so far and still count as catching up rather than
// a jump; well within kMaxTimestampJumpMs, so the sound that follows never sees a jump of its own.
constexpr int64_t kPicturesAheadOfSoundMs = 1000;

// What the teacher reads about a file that did not open.
QString TsOpenFailureReason(int iError)
{
    if (iError == AVERROR(ENOENT))
        return QStringLiteral("文件不存在");
    if (iError == AVERROR(EACCES) || iError == AVERROR(EPERM))
        return QStringLiteral("没有读取权限");
    if (iError == AVERROR_INVALIDDATA || iError == AVERROR_EOF || iError == AVERROR_STREAM_NOT_FOUND ||
        iError == AVERROR_DECODER_NOT_FOUND || iError == AVERROR_DEMUXER_NOT_FOUND || iError == AVERROR_PATCHWELCOME)
        return QStringLiteral("格式无法识别");
    return QStringLiteral("无法读取");
}
}  // namespace

CFileSourceProcess::CFileSourceProcess(const QString& strPath, int iIndex)
    : TsDecodingSource(iIndex), m_strPath(strPath)
{
    // A file is read ahead of playing: pictures give way to keep to the clock.
    SetLeadFloorWhenSkipping(kPictureFloorMs);
    LetLatePicturesGo();
}

CFileSourceProcess::~CFileSourceProcess()
{
    // The picture thread stamps through this class's fields.
    StopPictures();
}

void CFileSourceProcess::slotOpen()
{
    TS_LOG_WARNING("slot open");
    if (m_bStop)
        return;
    const int ret = Reopen();
    if (ret < 0 || (m_decoder.VideoStream() < 0 && m_decoder.AudioStream() < 0)) {
        if (!m_bStop)
            emit signalOpenFailed(TsOpenFailureReason(ret < 0 ? ret : AVERROR_STREAM_NOT_FOUND));
        m_decoder.Release();
        return;
    }
    m_llDurationMs = m_decoder.DurationMs();
    TellPicturesComing();
    m_llPacketsSinceRewind = 0;
    m_bReading = true;
    PostReadStep();
}

int CFileSourceProcess::Reopen()
{
    const QByteArray path = m_strPath.toUtf8();
    TsAvioContextPtr io;
    if (m_ioOpener) {
        io = m_ioOpener(m_strPath);
        if (!io) {
            TS_LOG_WARNING("no input for %s", path.constData());
            m_decoder.Release();
            return AVERROR(EIO);
        }
    }
    const int ret = m_decoder.Open(path.toStdString(), nullptr, Interrupt(), true, nullptr, std::move(io));
    if (ret < 0) {
        m_decoder.Release();
        return ret;
    }
    HandOverPictures();
    return ret;
}

void CFileSourceProcess::slotsReadFrame()
{
    ReadStepArrived();
    if (m_bStop || !m_decoder.IsOpen())
        return;
    if (!m_bReading) {
        TsSleepMs(1);
        PostReadStep();
        return;
    }
    if (QueuesFull()) {
        WaitForRoom();
        PostReadStep();
        return;
    }
    const int ret = m_decoder.IsDraining() ? AVERROR_EOF : m_decoder.ReadPacket();
    if (ret == AVERROR_EOF) {
        // What the decoders hold at the end comes out one frame per step, as packets do, so
        // the read-ahead limit holds at the loop point too. A burst there raised the number
        // of picture buffers in use for good at every loop.
        if (DrainRead()) {
            PostReadStep();
            return;
        }
        // The pictures of this pass come out of their decoder behind it; the reading goes on
        // with the next pass's sound meanwhile.
        EndPicturePass();
        if (m_llPacketsSinceRewind == 0) {
            // Nothing was read since the last rewind: looping would only spin.
            m_bReading = false;
            TS_LOG_WARNING("no packets in %s after rewinding, reading stops", m_strPath.toUtf8().constData());
            return;
        }
        emit SignalFileSeek(0);
        return;
    }
    if (ret == AVERROR(EAGAIN)) {
        PostReadStep();
        return;
    }
    if (ret < 0) {
        // A file that fails this often will not read again by itself (a failing disk, a share
        // gone away): retrying every millisecond would only spin.
        if (++m_iReadFailures >= kMaxReadFailures) {
            // Stopped before it is told, so whoever reads the line finds the source stopped.
            m_bReading = false;
            char text[AV_ERROR_MAX_STRING_SIZE] = {0};
            av_strerror(ret, text, sizeof text);
            TS_LOG_ERROR("reading %s failed %d times in a row (%s); reading stops", m_strPath.toUtf8().constData(),
                         m_iReadFailures, text);
            m_iReadFailures = 0;
            // The pictures read before the failing part still come out of their decoder.
            EndPicturePass();
            return;
        }
        TsSleepMs(1);
        PostReadStep();
        return;
    }
    m_iReadFailures = 0;
    ++m_llPacketsSinceRewind;
    DecodeRead();
    PostReadStep();
}

void CFileSourceProcess::Deliver(std::shared_ptr<FrameHolder> frame, int64_t llTimeMs, uint64_t uPass)
{
    const int64_t position = PositionOf(*frame, llTimeMs);
    const int64_t timestamp = ContinuousTimestamp(*frame, position, uPass);
    Enqueue(std::move(frame), position, timestamp);
}

int64_t CFileSourceProcess::ContinuousTimestamp(const FrameHolder& frame, int64_t llPosition, uint64_t uPass)
{
    const bool picture = frame.iType == FrameHolder::kVideo;
    std::lock_guard<std::mutex> lock(m_stampMutex);
    StreamStamps& own = picture ? m_pictureStamps : m_soundStamps;
    if (own.uPass != uPass) {
        own.uPass = uPass;
        own.llLast = -1;
    }
    auto pass = m_passOffsets.find(uPass);
    if (pass == m_passOffsets.end()) {
        // A pass whose start was not known at the rewind (a file with one stream): it starts
        // where the stream ended.
        const int64_t end = std::max(m_pictureStamps.llEnd, m_soundStamps.llEnd);
        const int64_t offset = end >= 0 ? end - llPosition : m_passOffsets.rbegin()->second;
        pass = m_passOffsets.emplace(uPass, offset).first;
    }
    // The passes still being stamped are the latest few: the pictures are at most a queue of
    // packets behind the sound.
    while (m_passOffsets.size() > 8)
        m_passOffsets.erase(m_passOffsets.begin());
    int64_t& offset = pass->second;
    // Each stream is checked against itself: a decoder may hand out the last pictures of a
    // short video stream only at the end of the file, seconds of sound later.
    int64_t timestamp = llPosition + offset;
    // Pictures may move on seconds at once and still be in time: the picture decoder let go of
    // pictures up to a key picture, or the file has few pictures. Taken for a jump, that moved
    // the offset the sound shares: the next sound block jumped back, was set back in turn, and
    // came out with the stamp of the block before it.
    const bool picturesCatchingUp = picture && own.llLast >= 0 && timestamp > own.llLast &&
                                    m_soundStamps.llLast >= 0 &&
                                    timestamp <= m_soundStamps.llLast + kPicturesAheadOfSoundMs;
    if (own.llLast >= 0 && std::llabs(timestamp - own.llLast) > kMaxTimestampJumpMs && !picturesCatchingUp) {
        offset += own.llLast - timestamp;
        timestamp = own.llLast;
    }
    if (picture) {
        // A picture lasts until the next one; the last one of a pass as long as the one before.
        if (own.llLast >= 0 && timestamp > own.llLast)
            own.llStep = timestamp - own.llLast;
        own.llEnd = timestamp + own.llStep;
    } else {
        const int64_t bytesPerSecond = static_cast<int64_t>(frame.iSampleRate) * frame.iChannels * 2;
        const int64_t length = bytesPerSecond > 0 ? static_cast<int64_t>(frame.iLength) * 1000 / bytesPerSecond : 0;
        own.llEnd = timestamp + length;
    }
    own.llLast = timestamp;
    return timestamp;
}

void CFileSourceProcess::StartNextPass()
{
    const uint64_t previous = m_uReadPass++;
    const int64_t picturesEndMs = m_llPassPicturesEndMs;
    m_llPassPicturesEndMs = -1;
    if (m_decoder.AudioStream() < 0 || m_decoder.VideoStream() < 0 || picturesEndMs < 0)
        return;
    // The pictures of the pass just read may still be decoding: their end comes from their
    // packets, on the pictures' own base and the pass's offset. The sound's is final.
    const int64_t videoBase = m_llVideoBase >= 0 ? m_llVideoBase.load() : m_llFirstPicturePacketMs;
    std::lock_guard<std::mutex> lock(m_stampMutex);
    const auto pass = m_passOffsets.find(previous);
    const int64_t offset = pass != m_passOffsets.end() ? pass->second : m_passOffsets.rbegin()->second;
    const int64_t picturesEnd = picturesEndMs - videoBase + offset;
    m_passOffsets[m_uReadPass] = std::max(picturesEnd, m_soundStamps.llEnd);
}

void CFileSourceProcess::slotsSeekFile(qlonglong llTimesTamp)
{
    bool userSeek = false;
    if (m_bUserSeekPending.load() && m_llUserSeekTarget.load() == llTimesTamp)
        userSeek = m_bUserSeekPending.exchange(false);
    if (m_decoder.IsOpen()) {
        // The pictures on their way from before a user's seek are stale.
        if (userSeek)
            DropPicturesQueued();
        const int64_t durationUs = m_llDurationMs.load() * 1000;
        // Rewinding to 0 needs no known duration, so a file of unknown length loops too.
        if (llTimesTamp == 0 || (llTimesTamp > 0 && llTimesTamp < durationUs)) {
            TS_VLOG(1, "time begin %lld", static_cast<long long>(GetTimeMs()));
            int ret = m_decoder.Seek(llTimesTamp, AVSEEK_FLAG_BACKWARD);
            // Some inputs (raw elementary streams) cannot seek; reading them again from the
            // start does the same for a rewind.
            if (ret < 0 && llTimesTamp == 0)
                ret = Reopen();
            TS_VLOG(1, "time end %lld", static_cast<long long>(GetTimeMs()));
            if (ret < 0)
                TS_LOG_WARNING("seek to %lld us failed in %s (%d)", static_cast<long long>(llTimesTamp),
                               m_strPath.toUtf8().constData(), ret);
            if (llTimesTamp == 0 && !userSeek) {
                StartNextPass();
                m_llPacketsSinceRewind = 0;
            }
        }
        // Frames decoded before the seek request reached this thread are stale.
        if (userSeek)
            ClearQueues();
        m_bReading = true;
    }
    // Only the seek the user asked for is told as ended: the loop's own rewinds come as the
    // reading reaches the end, and told, one queued ahead of a user's seek ended that seek
    // before it was done (the channel resumed on the pictures from before it).
    if (userSeek)
        emit signalFileSeekEnd(m_iIndex.load());
    if (m_decoder.IsOpen())
        PostReadStep();
}

void CFileSourceProcess::Seek(int32_t iPercent)
{
    m_bReading = false;
    const qlonglong target = static_cast<qlonglong>(iPercent) * m_llDurationMs.load() * 1000 / 100;
    m_llUserSeekTarget = target;
    m_bUserSeekPending = true;
    ClearQueues();
    emit SignalFileSeek(target);
}

int32_t CFileSourceProcess::Close()
{
    m_bStop = true;
    m_bReading = false;
    StopPictures();
    m_decoder.Release();
    ClearQueues();
    return 0;
}
