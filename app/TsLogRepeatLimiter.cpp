/*
 * Thins out repeated log lines per cause: the first is admitted, repeats are counted until the
 * interval since the last admitted line has passed, and the next admitted one reports that count.
 */
#include "TsLogRepeatLimiter.h"

#include "TsTime.h"

bool TsLogRepeatLimiter::Admit(const std::string& strCause, int64_t* llHeldBack)
{
    const int64_t now = GetTimeMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_causes.find(strCause);
    if (it == m_causes.end()) {
        // A forgotten cause loses its count and is admitted as new when it returns.
        if (m_causes.size() >= kMaxCauses)
            ForgetStalest();
        m_causes.emplace(strCause, Cause{now, 0});
        if (llHeldBack)
            *llHeldBack = 0;
        return true;
    }
    Cause& cause = it->second;
    // With an interval of 1000, calls at 0, 400, 900 and 1000 ms are admitted, held, held, and
    // admitted with a count of 2. *llHeldBack is not written when false is returned.
    if (now - cause.llWrittenAtMs < m_llIntervalMs) {
        ++cause.llHeldBack;
        return false;
    }
    if (llHeldBack)
        *llHeldBack = cause.llHeldBack;
    cause.llWrittenAtMs = now;
    cause.llHeldBack = 0;
    return true;
}

// Runs with m_mutex already held by Admit, so it must not lock it again.
void TsLogRepeatLimiter::ForgetStalest()
{
    auto stalest = m_causes.begin();
    for (auto it = m_causes.begin(); it != m_causes.end(); ++it) {
        if (it->second.llWrittenAtMs < stalest->second.llWrittenAtMs)
            stalest = it;
    }
    if (stalest != m_causes.end())
        m_causes.erase(stalest);
}

void TsLogRepeatLimiter::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_causes.clear();
}
