#pragma once
// The live chain's carrier: on its own thread it pops encoded sound and pictures from the
// encoder-filter holder (sound first, at most one of each per pass) and hands each frame to
// the MP4 output, then to the RTMP output; both get the same shared frame. An empty queue
// costs a 5 ms sleep. Owns none of the three.
//
// Threads: constructed, started, stopped and waited for on the GUI thread (the output
// manager); run on the task's thread. After Stop the task hands on what the encoder already
// produced and ends.
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

struct FrameHolder;
class TsEncoderFilterHolder;
class TsMP4OutputFilter;
class TsRtmpOutputFilter;

class CGetFrameFromeEncoderTask : public QThread {
    Q_OBJECT
public:
    static constexpr int64_t kNoPicture = std::numeric_limits<int64_t>::min();

    CGetFrameFromeEncoderTask(TsMP4OutputFilter* pMP4Output, TsEncoderFilterHolder* pHolder,
                              TsRtmpOutputFilter* pRtmpOutput);
    ~CGetFrameFromeEncoderTask() override;

    void Stop();
    // True once run has returned (or was never entered after a Stop). Waiting through our
    // own mutex rather than QThread::wait alone keeps the hand-over visible to ThreadSanitizer.
    bool WaitFinished(int64_t llTimeoutMs);

    // Pictures stamped later than this are popped but not handed on: the output manager pads
    // the encoder with such pictures at stop to push out the ones it holds back.
    void SetVideoLimit(int64_t llPts) { m_llVideoLimit.store(llPts); }
    // Newest picture time popped from the encoder, handed on or not; kNoPicture before any.
    int64_t LastVideoPts() const { return m_llLastVideoPts.load(); }
    int64_t VideoFramesHandedOn() const { return m_llVideoHandedOn.load(); }
    int64_t AudioFramesHandedOn() const { return m_llAudioHandedOn.load(); }

protected:
    void run() override;

private:
    // One pass: one sound frame and one picture at most; false when both queues were empty.
    bool TakeAudio();
    bool TakeVideo();
    void HandOn(const std::shared_ptr<FrameHolder>& frame);

    TsMP4OutputFilter* const m_pMP4Output;
    TsEncoderFilterHolder* const m_pHolder;
    TsRtmpOutputFilter* const m_pRtmpOutput;
    std::atomic<bool> m_bStop{false};

    std::atomic<int64_t> m_llVideoLimit{std::numeric_limits<int64_t>::max()};
    std::atomic<int64_t> m_llLastVideoPts{kNoPicture};
    std::atomic<int64_t> m_llVideoHandedOn{0};
    std::atomic<int64_t> m_llAudioHandedOn{0};

    std::mutex m_finishedMutex;
    std::condition_variable m_finishedCondition;
    bool m_bFinished = false;
    bool m_bStarted = false;
};
