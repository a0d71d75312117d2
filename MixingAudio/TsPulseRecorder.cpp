/*
 * Turns libpulse's asynchronous requests into blocking steps. Connect starts the loop and brings
 * the context up, the two queries look up a source, and Record opens the stream; each issues its
 * request under the loop's lock and polls in WaitLocked for the answer. Sound then flows from
 * OnRead, on the loop's thread, into the stored handler. A failed step leaves what it made in the
 * members, and Stop releases it. Stop ends the steps' thread first, detaches the callbacks, then
 * passes the handles by value to Close, directly or through a waiting thread.
 */
#include "TsPulseRecorder.h"

#include "TsAbandonedThreads.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pthread.h>

#include <QThread>

#include <chrono>
#include <thread>

namespace {

// Lives on the stack of the querying method while callbacks fill it on the loop's thread. Both
// sides touch it only with the loop's lock held, so the plain bools are enough.
struct InfoQuery {
    bool done = false;
    bool found = false;
    TsPulseRecorder::SourceInfo info;
    std::string sinkMonitor;
};

void SetError(int* pError, int code)
{
    if (pError)
        *pError = code;
}

// A query given up on (time-out, abandon) must not call back into its caller's gone frame.
void ReleaseOperation(pa_operation* op)
{
    if (!op)
        return;
    // Only a running operation still has a callback to come; cancelling it under the lock
    // guarantees the callback never runs with the dead InfoQuery pointer.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        pa_operation_cancel(op);
    // Each query call returns a reference owned by the caller, to be given back whether the
    // operation finished or was cancelled.
    pa_operation_unref(op);
}

}  // namespace

TsPulseRecorder::TsPulseRecorder() = default;

TsPulseRecorder::~TsPulseRecorder()
{
    Stop();
}

// The lock is held on entry, on return and whenever done() runs, so the predicate may read loop
// state freely. done() is tested before the deadline and the abandon flag, so an answer that has
// already arrived wins over a time-out.
bool TsPulseRecorder::WaitLocked(const std::function<bool()>& done, int iTimeoutMs)
{
    // Short unlocked sleeps rather than a timed wait (the threaded loop has none); only the
    // start waits here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (!done()) {
        if (m_bAbandoned.load() || std::chrono::steady_clock::now() >= deadline)
            return false;
        // The loop's thread needs this lock to dispatch callbacks; sleeping with it held would
        // keep the awaited answer from ever arriving.
        pa_threaded_mainloop_unlock(m_pLoop);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pa_threaded_mainloop_lock(m_pLoop);
    }
    return true;
}

void TsPulseRecorder::OnContextState(pa_context*, void* pUser)
{
    pa_threaded_mainloop_signal(static_cast<TsPulseRecorder*>(pUser)->m_pLoop, 0);
}

void TsPulseRecorder::OnStreamState(pa_stream*, void* pUser)
{
    pa_threaded_mainloop_signal(static_cast<TsPulseRecorder*>(pUser)->m_pLoop, 0);
}

// On every failure path the loop and context stay in the members for Stop to release, so nothing
// is freed here.
bool TsPulseRecorder::Connect(int iTimeoutMs, int* pError)
{
    m_pLoop = pa_threaded_mainloop_new();
    if (!m_pLoop) {
        SetError(pError, PA_ERR_INTERNAL);
        return false;
    }
    m_pContext = pa_context_new(pa_threaded_mainloop_get_api(m_pLoop), "TSEducationClientEx mixing");
    if (!m_pContext) {
        SetError(pError, PA_ERR_INTERNAL);
        return false;
    }
    // Installed before the loop's thread exists, so no lock is needed yet.
    pa_context_set_state_callback(m_pContext, &TsPulseRecorder::OnContextState, this);
    if (pa_threaded_mainloop_start(m_pLoop) < 0) {
        SetError(pError, PA_ERR_INTERNAL);
        return false;
    }
    // Tells Stop that there is a thread to lock against and to join; without it Stop only drops
    // the references.
    m_bLoopRunning = true;
    pa_threaded_mainloop_lock(m_pLoop);
    if (pa_context_connect(m_pContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        SetError(pError, pa_context_errno(m_pContext));
        pa_threaded_mainloop_unlock(m_pLoop);
        return false;
    }
    // Ends on success and on failure alike: a context that has failed or terminated is no longer
    // "good", so a refused connection returns at once instead of using up the whole time-out.
    const bool settled = WaitLocked([this] {
        const pa_context_state_t state = pa_context_get_state(m_pContext);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }, iTimeoutMs);
    const bool ready = pa_context_get_state(m_pContext) == PA_CONTEXT_READY;
    // If the wait settled, the context holds the server's reason. If it did not, the time ran out
    // or the start was abandoned, and both are reported as PA_ERR_TIMEOUT.
    if (!ready)
        SetError(pError, settled ? pa_context_errno(m_pContext) : PA_ERR_TIMEOUT);
    pa_threaded_mainloop_unlock(m_pLoop);
    return ready;
}

// Takes two round trips: the server info gives the default sink's name, and that sink's info gives
// its monitor source and format. Each trip has its own kStepTimeoutMs, so the call can take twice
// that. Needs a context that Connect has made ready.
bool TsPulseRecorder::DefaultSinkMonitor(SourceInfo* pInfo, int* pError)
{
    InfoQuery query;
    pa_threaded_mainloop_lock(m_pLoop);
    pa_operation* op = pa_context_get_server_info(m_pContext, [](pa_context*, const pa_server_info* info, void* user) {
        auto* q = static_cast<InfoQuery*>(user);
        // The server info belongs to libpulse and is valid only during the callback, so the name
        // is copied. The field holds the sink's name here; the monitor's name goes to info.name
        // later.
        if (info && info->default_sink_name)
            q->sinkMonitor = info->default_sink_name;
        q->done = true;
    }, &query);
    bool ok = op && WaitLocked([&] { return query.done; }, kStepTimeoutMs) && !query.sinkMonitor.empty();
    ReleaseOperation(op);
    if (ok) {
        // The first query left done set; without the reset the second wait would return before its
        // answer came.
        query.done = false;
        op = pa_context_get_sink_info_by_name(m_pContext, query.sinkMonitor.c_str(),
                                              [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* q = static_cast<InfoQuery*>(user);
            // This callback runs once per entry and once more with eol set and no info. On an
            // error eol is negative, which also ends the wait, but found stays false and the
            // lookup fails.
            if (info && !q->found) {
                q->found = true;
                q->info.name = info->monitor_source_name ? info->monitor_source_name : "";
                q->info.spec = info->sample_spec;
                q->info.map = info->channel_map;
            }
            if (eol)
                q->done = true;
        }, &query);
        // A sink without a monitor source leaves the name empty and counts as not found.
        ok = op && WaitLocked([&] { return query.done; }, kStepTimeoutMs) && query.found && !query.info.name.empty();
        ReleaseOperation(op);
    }
    // Read before the unlock, since the error code is the context's state. It can be zero, for
    // instance after a time-out, and PA_ERR_NOENTITY then stands in so that a failure never
    // reports code 0.
    if (!ok)
        SetError(pError, pa_context_errno(m_pContext) ? pa_context_errno(m_pContext) : PA_ERR_NOENTITY);
    pa_threaded_mainloop_unlock(m_pLoop);
    // The caller's struct is written on success only.
    if (ok)
        *pInfo = query.info;
    return ok;
}

// Works like the second half of DefaultSinkMonitor, but asks for a source by its own name and
// takes that source's format.
bool TsPulseRecorder::Source(const std::string& strName, SourceInfo* pInfo, int* pError)
{
    InfoQuery query;
    pa_threaded_mainloop_lock(m_pLoop);
    pa_operation* op = pa_context_get_source_info_by_name(m_pContext, strName.c_str(),
                                                          [](pa_context*, const pa_source_info* info, int eol, void* user) {
        auto* q = static_cast<InfoQuery*>(user);
        if (info && !q->found) {
            q->found = true;
            q->info.name = info->name;
            q->info.spec = info->sample_spec;
            q->info.map = info->channel_map;
        }
        if (eol)
            q->done = true;
    }, &query);
    const bool ok = op && WaitLocked([&] { return query.done; }, kStepTimeoutMs) && query.found;
    ReleaseOperation(op);
    if (!ok)
        SetError(pError, pa_context_errno(m_pContext) ? pa_context_errno(m_pContext) : PA_ERR_NOENTITY);
    pa_threaded_mainloop_unlock(m_pLoop);
    if (ok)
        *pInfo = query.info;
    return ok;
}

// Runs with the loop's lock held, so a slow handler delays everything else on this connection,
// Stop included. It drains all fragments that are ready, not just one.
void TsPulseRecorder::OnRead(pa_stream* stream, size_t, void* pUser)
{
    auto* self = static_cast<TsPulseRecorder*>(pUser);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
        // Zero bytes means the buffer is empty and there is nothing to drop. A hole is different:
        // it has a length but a null data pointer.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        // Once stopped, fragments are still taken off the stream but no longer delivered.
        if (!self->m_bStopped.load()) {
            if (data) {
                self->m_handler(static_cast<const uint8_t*>(data), bytes);
            } else {
                // A hole: what the server lost is silence, so time keeps its length.
                if (self->m_silence.size() < bytes)
                    self->m_silence.assign(bytes, '\0');
                self->m_handler(reinterpret_cast<const uint8_t*>(self->m_silence.data()), bytes);
            }
        }
        // Peek keeps returning the same fragment until it is dropped, so this must follow every
        // non-empty peek, holes included. It also ends the validity of data, hence the handler
        // must copy what it keeps.
        pa_stream_drop(stream);
    }
}

bool TsPulseRecorder::Record(const std::string& strSource, const pa_sample_spec& spec, const pa_channel_map* pMap,
                             uint32_t uFragmentBytes, BlockHandler handler, int* pError)
{
    // Stored before the stream exists, so the loop's thread cannot call it while it is being
    // replaced.
    m_handler = std::move(handler);
    pa_threaded_mainloop_lock(m_pLoop);
    m_pStream = pa_stream_new(m_pContext, "mixing", &spec, pMap);
    if (!m_pStream) {
        SetError(pError, pa_context_errno(m_pContext));
        pa_threaded_mainloop_unlock(m_pLoop);
        return false;
    }
    pa_stream_set_state_callback(m_pStream, &TsPulseRecorder::OnStreamState, this);
    pa_stream_set_read_callback(m_pStream, &TsPulseRecorder::OnRead, this);
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server's default. Of these fields only maxlength and
    // fragsize apply to recording; the other three concern playback.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = uFragmentBytes;
    // The fragment size is the source's latency: blocks arrive at that pace.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(m_pStream, strSource.c_str(), &attr, flags) < 0) {
        SetError(pError, pa_context_errno(m_pContext));
        pa_threaded_mainloop_unlock(m_pLoop);
        return false;
    }
    // The result is not needed: the stream's state is read again below, still under the lock, and
    // covers time-out, abandon and failure alike.
    WaitLocked([this] {
        const pa_stream_state_t state = pa_stream_get_state(m_pStream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    }, kStepTimeoutMs);
    const bool ready = pa_stream_get_state(m_pStream) == PA_STREAM_READY;
    if (!ready)
        SetError(pError, pa_context_errno(m_pContext) ? pa_context_errno(m_pContext) : PA_ERR_TIMEOUT);
    pa_threaded_mainloop_unlock(m_pLoop);
    return ready;
}

// The thread must be joined before the recorder goes away, which Stop does. Assigning to m_steps
// while it still holds a joinable thread would terminate the process, hence one call per recorder.
void TsPulseRecorder::StartSteps(std::function<void()> steps)
{
    m_steps = std::thread([steps = std::move(steps)] {
        pthread_setname_np(pthread_self(), "sound-open");
        steps();
    });
}

// The order matters: the steps use m_pLoop and the other handles without further checks, so their
// thread has to be gone before those members are taken away. This is also why a step calling Stop
// would try to join itself.
void TsPulseRecorder::Stop()
{
    if (m_steps.joinable()) {
        // A step waiting in WaitLocked sees the flag after its current 2 ms sleep, so the join
        // does not have to sit out the step's time-out.
        Abandon();
        m_steps.join();
    }
    // The exchange lets one call through to the teardown; later ones, such as the destructor's
    // after an explicit Stop, end here. It also makes OnRead stop delivering.
    if (m_bStopped.exchange(true))
        return;
    if (!m_pLoop)
        return;
    // Copied by value so that closing needs nothing from this object, which may be destroyed while
    // a kept thread still waits.
    const Connection connection{m_pLoop, m_pContext, m_pStream, m_bLoopRunning};
    bool settling = false;
    if (connection.loopRunning) {
        pa_threaded_mainloop_lock(connection.loop);
        // Nothing calls back into this recorder from here on.
        if (connection.stream) {
            // Callbacks run under the same lock, so an OnRead in progress has finished by now and
            // none can start after the unlock.
            pa_stream_set_read_callback(connection.stream, nullptr, nullptr);
            pa_stream_set_state_callback(connection.stream, nullptr, nullptr);
        }
        if (connection.context)
            pa_context_set_state_callback(connection.context, nullptr, nullptr);
        settling = Settling(connection);
        pa_threaded_mainloop_unlock(connection.loop);
    }
    m_pLoop = nullptr;
    m_pContext = nullptr;
    m_pStream = nullptr;
    m_bLoopRunning = false;
    if (settling)
        CloseWhenSettled(connection);
    else
        Close(connection);
}

// A context that is ready, failed, terminated or not yet connected does not count as settling. The
// stream is looked at separately because it can still be in creation on a ready context.
bool TsPulseRecorder::Settling(const Connection& connection)
{
    if (connection.context) {
        const pa_context_state_t state = pa_context_get_state(connection.context);
        if (state == PA_CONTEXT_CONNECTING || state == PA_CONTEXT_AUTHORIZING || state == PA_CONTEXT_SETTING_NAME)
            return true;
    }
    return connection.stream && pa_stream_get_state(connection.stream) == PA_STREAM_CREATING;
}

void TsPulseRecorder::CloseWhenSettled(const Connection& connection)
{
    QThread* thread = QThread::create([connection] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleWaitMs);
        pa_threaded_mainloop_lock(connection.loop);
        // The lock is released between looks so that the loop can carry the handshake on. After
        // the deadline the connection is closed in whatever state it is.
        while (Settling(connection) && std::chrono::steady_clock::now() < deadline) {
            pa_threaded_mainloop_unlock(connection.loop);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pa_threaded_mainloop_lock(connection.loop);
        }
        // Must be released before Close, which stops the loop: that joins the loop's thread, and
        // the thread needs the lock to finish.
        pa_threaded_mainloop_unlock(connection.loop);
        Close(connection);
    });
    thread->setObjectName("sound-close");
    thread->start();
    TsAbandonedThreads::Keep(thread);
}

// Takes over the handles and needs a non-null loop. Disconnecting happens under the lock, stopping
// the loop without it, and the references go once no loop thread is left to race with. The loop is
// freed last because the context was built on its API.
void TsPulseRecorder::Close(const Connection& connection)
{
    if (connection.loopRunning) {
        // The callbacks were cleared by the stop.
        pa_threaded_mainloop_lock(connection.loop);
        if (connection.stream)
            pa_stream_disconnect(connection.stream);
        if (connection.context)
            pa_context_disconnect(connection.context);
        pa_threaded_mainloop_unlock(connection.loop);
        // Joins the loop's thread; it wakes from its poll at once.
        pa_threaded_mainloop_stop(connection.loop);
    }
    if (connection.stream)
        pa_stream_unref(connection.stream);
    if (connection.context)
        pa_context_unref(connection.context);
    pa_threaded_mainloop_free(connection.loop);
}
