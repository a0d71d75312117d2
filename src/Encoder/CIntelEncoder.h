#pragma once
// Hardware H.264 encoder on the media-SDK pipeline. Its thread runs the pipeline's encode loop
// and recovers from a device loss by resetting the device and rebuilding the components; the
// filter's worker pushes pictures and pops encoded frames through the pipeline's queues.
// The pipeline is shared with the thread: a stop that times out (a driver that never returns)
// leaves the thread owning it, so nothing it touches is freed under it.
#include "CHWEncoder.h"

#include <atomic>
#include <memory>
#include <thread>

class CEncodingPipeline;

class CIntelEncoder : public CHWEncoder {
public:
    // Longest wait of Stop for the encode thread.
    static constexpr int kStopWaitMs = 2000;

    CIntelEncoder();
    ~CIntelEncoder() override;
    CIntelEncoder(const CIntelEncoder&) = delete;
    CIntelEncoder& operator=(const CIntelEncoder&) = delete;

    bool Init(const struHWEncParam& param) override;
    bool Start() override;
    void PushFrame(struHWFrame* pFrame) override;
    struHWFrame* PopBitstream() override;
    // Returns at once when no thread runs; else waits at most kStopWaitMs. True when the thread
    // ended; false when it was left running with the pipeline (logged).
    bool Stop() override;
    bool IsInitialized() const override { return m_bInitialized; }

    // Threads left running by a Stop that timed out, in this process.
    static int LeftBehindThreads();

private:
    struct Shared;
    static void EncodeThread(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> m_shared;
    bool m_bInitialized = false;
    std::thread m_thread;
};
