#pragma once
// The live chain's carrier: on its own thread it pops encoded sound and pictures from the
// encoder-filter holder (sound first, at most one of each per pass) and hands each frame to
// the MP4 output, then to the RTMP output; both get the same shared frame. An empty queue
// costs a 5 ms sleep.
//
// Threads: made, started, stopped and waited for by the output manager; run on the task's own
// thread. After Stop the task hands on what the encoder already produced and ends. It shares
// the holder and the outputs with the manager, and its thread holds the task itself until run
// returns: a stop that does not wait for the end leaves the task behind owning all it touches,
// and whoever drops the last reference frees it (on the task's thread if that is the thread).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

struct FrameHolder;
class TsEncoderFilterHolder;
class TsMP4OutputFilter;
class TsRtmpOutputFilter;

class CGetFrameFromeEncoderTask : public std::enable_shared_from_this<CGetFrameFromeEncoderTask> {
public:
    static constexpr int64_t kNoPicture = std::numeric_limits<int64_t>::min();

    CGetFrameFromeEncoderTask(std::shared_ptr<TsMP4OutputFilter> pMP4Output,
                              std::shared_ptr<TsEncoderFilterHolder> pHolder,
                              std::shared_ptr<TsRtmpOutputFilter> pRtmpOutput);
    // Only ever reached once run has returned (the thread holds the task until then).
    ~CGetFrameFromeEncoderTask();
    CGetFrameFromeEncoderTask(const CGetFrameFromeEncoderTask&) = delete;
    CGetFrameFromeEncoderTask& operator=(const CGetFrameFromeEncoderTask&) = delete;

    // False (logged) when no thread could be started.
    bool Start();
    void Stop();
    // True once run has returned, or when the task was never started.
    bool WaitFinished(int64_t llTimeoutMs);
    // From now on nothing goes to the RTMP output and the task holds it no longer; returns once
    // a hand-over to it in progress has ended (a queue push, never a network call).
    void DropRtmpOutput();

    // Pictures stamped later than this are popped but not handed on: the output manager pads
    // the encoder with such pictures at stop to push out the ones it holds back.
    void SetVideoLimit(int64_t llPts) { m_llVideoLimit.store(llPts); }
    // Newest picture time popped from the encoder, handed on or not; kNoPicture before any.
    int64_t LastVideoPts() const { return m_llLastVideoPts.load(); }
    int64_t VideoFramesHandedOn() const { return m_llVideoHandedOn.load(); }
    int64_t AudioFramesHandedOn() const { return m_llAudioHandedOn.load(); }

private:
    void run();
    bool IsStopping() const { return m_bStop.load(); }
    // One pass: one sound frame and one picture at most; false when both queues were empty.
    bool TakeAudio();
    bool TakeVideo();
    void HandOn(const std::shared_ptr<FrameHolder>& frame);

    const std::shared_ptr<TsMP4OutputFilter> m_pMP4Output;
    const std::shared_ptr<TsEncoderFilterHolder> m_pHolder;
    std::mutex m_rtmpMutex;
    std::shared_ptr<TsRtmpOutputFilter> m_pRtmpOutput;  // under m_rtmpMutex
    std::atomic<bool> m_bStop{false};

    std::atomic<int64_t> m_llVideoLimit{std::numeric_limits<int64_t>::max()};
    std::atomic<int64_t> m_llLastVideoPts{kNoPicture};
    std::atomic<int64_t> m_llVideoHandedOn{0};
    std::atomic<int64_t> m_llAudioHandedOn{0};

    std::thread m_thread;
    std::mutex m_finishedMutex;
    std::condition_variable m_finishedCondition;
    bool m_bFinished = false;
    bool m_bStarted = false;
};
