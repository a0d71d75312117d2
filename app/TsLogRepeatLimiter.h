#pragma once
// Keeps a fault that repeats from filling the log: the first line of a cause is written, the
// ones that follow are only counted, and at most once per interval a line goes out again with
// the count of those held back since. A cause is whatever the caller names it by (for a
// library's line: its source and format, not the numbers in it). Time is GetTimeMs.
//
// Threads: any; one lock guards the table.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class TsLogRepeatLimiter {
public:
    static constexpr int64_t kDefaultIntervalMs = 60000;
    // Causes remembered at most; past that the stalest go (their next line is written as new).
    static constexpr size_t kMaxCauses = 256;

    explicit TsLogRepeatLimiter(int64_t llIntervalMs = kDefaultIntervalMs) : m_llIntervalMs(llIntervalMs) {}

    // Whether this occurrence of the cause is to be written; when it is, *llHeldBack gets how
    // many occurrences were held back since the previous line written for it.
    bool Admit(const std::string& strCause, int64_t* llHeldBack);
    // Forgets every cause: the next line of each is written as new.
    void Clear();

private:
    struct Cause {
        int64_t llWrittenAtMs = 0;
        int64_t llHeldBack = 0;
    };
    void ForgetStalest();

    const int64_t m_llIntervalMs;
    std::mutex m_mutex;
    std::unordered_map<std::string, Cause> m_causes;  // under m_mutex
};
