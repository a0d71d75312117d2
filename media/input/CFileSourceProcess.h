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
#include <map>
#include <mutex>

class CFileSourceProcess : public TsDecodingSource {
    Q_OBJECT
public:
    CFileSourceProcess(const QString& strPath, int iIndex);
    ~CFileSourceProcess() override;

    int32_t Close() override;
    // Clears the queues and asks the reader to seek to iPercent of the duration.
    void Seek(int32_t iPercent) override;

    bool IsReading() const { return m_bReading.load(); }
    // How little lead the pictures may keep while they are skipped before only key pictures are
    // decoded: a 4K picture takes up to about 100 ms on a busy core, and key pictures only take
    // effect after the one being decoded.
    static constexpr int64_t kPictureFloorMs = 100;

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
    void Deliver(std::shared_ptr<FrameHolder> frame, int64_t llTimeMs, uint64_t uPass) override;
    // Timestamp that goes on across loops and jumps; notes where the frame's stream ends. Both
    // threads stamp: the sound on the source's, the pictures on the picture thread.
    int64_t ContinuousTimestamp(const FrameHolder& frame, int64_t llPosition, uint64_t uPass);
    // At a rewind: the next pass through the file begins. Where it starts is known here when the
    // file has both streams (the pictures' end from their packets, the sound's from its blocks).
    void StartNextPass();
    // Opens the file (again) and hands its video decoder on; 0 or a negative AVERROR.
    int Reopen();

    const QString m_strPath;
    IoOpener m_ioOpener;

    // Where each stream stands; the next pass of the file starts for both where the longer one
    // ends, so neither slides against the other from loop to loop.
    struct StreamStamps {
        uint64_t uPass = 0;   // of its latest frame
        int64_t llLast = -1;  // latest timestamp in that pass
        int64_t llEnd = -1;   // timestamp of its latest frame plus that frame's length
        int64_t llStep = 0;   // pictures: the step between the latest two
    };
    std::mutex m_stampMutex;
    // The following are protected by m_stampMutex.
    StreamStamps m_pictureStamps;
    StreamStamps m_soundStamps;
    // Each pass's offset from media position to timestamp, once known (the first starts at 0).
    std::map<uint64_t, int64_t> m_passOffsets{{0, 0}};

    // Reader-thread state.
    int64_t m_llPacketsSinceRewind = 0;
    int m_iReadFailures = 0;

    std::atomic<bool> m_bReading{false};
    // The user's seek request in flight and where it goes: a rewind at the end of the file can
    // be queued ahead of it and must not be taken for it.
    std::atomic<bool> m_bUserSeekPending{false};
    std::atomic<qlonglong> m_llUserSeekTarget{-1};
};
