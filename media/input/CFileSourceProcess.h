#pragma once
// Media file input (source type 1). Runs on the source filter's thread: slotOpen opens the
// file, then each read step (slotsReadFrame) reads one packet and posts the next step to
// itself, so seek requests and quitting get in between steps. Pictures come out as bottom-up
// BGRA, sound as s16 stereo 48000 Hz, both stamped with a continuous timestamp; at the end
// of the file it rewinds and plays on, without end. Reads that keep failing for another
// reason stop the reading (logged) after kMaxReadFailures in a row; a seek tries again.
//
// Other threads may call the pops and counts, Seek and RequestStop. Close runs after the
// source's thread has ended.
#include "TsMediaDecoder.h"

#include <atomic>
#include <cstdint>
#include <functional>

class CFileSourceProcess : public TsDecodingSource {
    Q_OBJECT
public:
    CFileSourceProcess(const QString& strPath, int iIndex);
    ~CFileSourceProcess() override;

    int32_t Close() override;
    // Clears the queues and asks the reader to seek to iPercent of the duration.
    void Seek(int32_t iPercent) override;

    bool IsReading() const { return m_bReading.load(); }
    // How far the sound is decoded ahead of the pictures read with it.
    static constexpr int64_t kSoundFirstMs = 300;
    // How little sound may be ahead of the player while pictures are skipped: a 4K picture
    // takes up to about 100 ms on a busy core, and key pictures only take effect after the one
    // being decoded.
    static constexpr int64_t kSoundFloorMs = 100;

    // Where the file's bytes come from: without an opener FFmpeg opens the path itself; with
    // one, each open reads through the I/O context it makes (null fails the open). Set before
    // the source's thread starts.
    using IoOpener = std::function<TsAvioContextPtr(const QString& strPath)>;
    void SetIoOpener(IoOpener opener) { m_ioOpener = std::move(opener); }

signals:
    void signalFileSeekEnd(int iIndex);

public slots:
    void slotsReadFrame() override;
    void slotOpen() override;
    void slotsSeekFile(qlonglong llTimesTamp) override;

private:
    void Deliver(std::shared_ptr<FrameHolder> frame, int64_t llTimeMs) override;
    // Timestamp that goes on across loops and jumps; notes where the frame's stream ends.
    int64_t ContinuousTimestamp(const FrameHolder& frame, int64_t llPosition);
    // Opens the file (again); 0 or a negative AVERROR.
    int Reopen();

    const QString m_strPath;
    IoOpener m_ioOpener;

    // Reader-thread state.
    // Latest timestamp of each stream in this pass, and the offset both share.
    int64_t m_llLastPictureTimestamp = -1;
    int64_t m_llLastSoundTimestamp = -1;
    int64_t m_llContinuityOffset = 0;
    // Where each stream ends (timestamp of its latest frame plus that frame's length): the
    // next pass of the file starts for both where the longer one ends.
    int64_t m_llPicturesEnd = -1;
    int64_t m_llSoundEnd = -1;
    int64_t m_llPictureStep = 0;
    bool m_bRewound = false;        // next frame starts the next pass
    int64_t m_llPacketsSinceRewind = 0;
    int m_iReadFailures = 0;

    std::atomic<bool> m_bReading{false};
    // The user's seek request in flight and where it goes: a rewind at the end of the file can
    // be queued ahead of it and must not be taken for it.
    std::atomic<bool> m_bUserSeekPending{false};
    std::atomic<qlonglong> m_llUserSeekTarget{-1};
};
