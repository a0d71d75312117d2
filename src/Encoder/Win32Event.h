#pragma once
// Event object in the manner of a Win32 event, on a mutex and a condition variable.
// Automatic-reset events wake one waiter and clear themselves; manual-reset events stay set
// until Reset. Safe across threads: one thread sets, others wait.
// Header-only so that libraries below the encoder (local playout) can use it by include alone.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class Win32Event {
public:
    explicit Win32Event(bool bManualReset = false, bool bInitialState = false)
        : m_bManualReset(bManualReset), m_bSignaled(bInitialState)
    {
    }
    Win32Event(const Win32Event&) = delete;
    Win32Event& operator=(const Win32Event&) = delete;

    void Set()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bSignaled = true;
        }
        if (m_bManualReset)
            m_cv.notify_all();
        else
            m_cv.notify_one();
        // WaitAny callers sleep on the shared condition; taking its mutex before notifying
        // closes the gap between their check and their sleep.
        std::lock_guard<std::mutex> anyLock(AnyMutex());
        AnyCondition().notify_all();
    }

    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bSignaled = false;
    }

    // True when the event was signalled within iMilliseconds.
    bool Wait(int64_t iMilliseconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::milliseconds(iMilliseconds < 0 ? 0 : iMilliseconds),
                           [this] { return m_bSignaled; }))
            return false;
        ConsumeLocked();
        return true;
    }

    bool IsSignaled() { return Wait(0); }

    void WaitForever()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_bSignaled; });
        ConsumeLocked();
    }

    // Waits until one of the first iCount events is signalled and returns its index
    // (consuming it when it resets automatically); 0 for a count outside 1..64.
    static int WaitAny(Win32Event** ppEvents, int iCount)
    {
        if (!ppEvents || iCount <= 0 || iCount > 64)
            return 0;
        std::unique_lock<std::mutex> anyLock(AnyMutex());
        for (;;) {
            for (int i = 0; i < iCount; ++i) {
                if (ppEvents[i] && ppEvents[i]->TryConsume())
                    return i;
            }
            AnyCondition().wait(anyLock);
        }
    }

private:
    bool TryConsume()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bSignaled)
            return false;
        ConsumeLocked();
        return true;
    }

    void ConsumeLocked()
    {
        if (!m_bManualReset)
            m_bSignaled = false;
    }

    static std::mutex& AnyMutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::condition_variable& AnyCondition()
    {
        static std::condition_variable condition;
        return condition;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    const bool m_bManualReset;
    bool m_bSignaled;
};
