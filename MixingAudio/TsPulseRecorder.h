#pragma once
// Records one PulseAudio source on a threaded main loop of its own (one per recorder, no
// autospawn: a missing server is an error, never a daemon started behind the user's back).
// Blocks arrive on the main loop's thread, each valid during the handler call only; a hole in
// the stream arrives as silence of its length.
//
// Every step of the start returns false with PulseAudio's error code; Stop is idempotent,
// returns within a bounded time also after the server died, and is safe from any thread but
// the main loop's own.
//
// StartSteps runs a capturer's start steps on a thread of its own ("sound-open"), so a server
// that is slow or stopped never holds the caller (a dialog's GUI thread, the input manager's
// thread); Stop abandons steps still waiting, joins that thread, then stops.
//
// A connection still in its handshake is not cut: libpulse keeps for good the descriptors the
// server hands over during it (the shared ring's) when the context is dropped half-way. Stop
// then returns at once and a kept thread ("sound-close", see TsAbandonedThreads) closes the
// connection once it has settled, or after kSettleWaitMs of a server that does not answer.
#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

class TsPulseRecorder {
public:
    using BlockHandler = std::function<void(const uint8_t* pData, size_t uBytes)>;

    struct SourceInfo {
        std::string name;
        pa_sample_spec spec{};
        pa_channel_map map{};
    };

    TsPulseRecorder();
    ~TsPulseRecorder();
    TsPulseRecorder(const TsPulseRecorder&) = delete;
    TsPulseRecorder& operator=(const TsPulseRecorder&) = delete;

    // Connects to the server ($PULSE_SERVER or the user's default); false within timeoutMs.
    bool Connect(int iTimeoutMs, int* pError);
    // The monitor source of the default sink, with the sink's format.
    bool DefaultSinkMonitor(SourceInfo* pInfo, int* pError);
    // The source's own format.
    bool Source(const std::string& strName, SourceInfo* pInfo, int* pError);
    // Starts recording the source in that format, fragments of uFragmentBytes.
    bool Record(const std::string& strSource, const pa_sample_spec& spec, const pa_channel_map* pMap,
                uint32_t uFragmentBytes, BlockHandler handler, int* pError);
    // Once per recorder; the steps call the start steps above and must not call Stop.
    void StartSteps(std::function<void()> steps);
    void Stop();
    // Any thread: a start step waiting for the server gives up at once (false, as on a time-out).
    void Abandon() { m_bAbandoned.store(true); }

    bool IsStopped() const { return m_bStopped.load(); }
    bool IsAbandoned() const { return m_bAbandoned.load(); }

    static constexpr int kStepTimeoutMs = 2000;
    static constexpr int kSettleWaitMs = 10000;

private:
    struct Connection {
        pa_threaded_mainloop* loop;
        pa_context* context;
        pa_stream* stream;
        bool loopRunning;
    };
    // With the loop's lock held: the context or the stream is still being set up.
    static bool Settling(const Connection& connection);
    static void CloseWhenSettled(const Connection& connection);
    static void Close(const Connection& connection);

    // Waits on the main loop (lock held) until done() or the time runs out.
    bool WaitLocked(const std::function<bool()>& done, int iTimeoutMs);
    static void OnContextState(pa_context* context, void* pUser);
    static void OnStreamState(pa_stream* stream, void* pUser);
    static void OnRead(pa_stream* stream, size_t uBytes, void* pUser);

    std::thread m_steps;
    pa_threaded_mainloop* m_pLoop = nullptr;
    pa_context* m_pContext = nullptr;
    pa_stream* m_pStream = nullptr;
    BlockHandler m_handler;
    std::atomic<bool> m_bStopped{false};
    std::atomic<bool> m_bAbandoned{false};
    bool m_bLoopRunning = false;
    std::string m_silence;  // a hole's length of zeros, reused
};
