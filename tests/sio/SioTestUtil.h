/*
 * Gathers the client's callbacks as timestamped strings that a test can count, wait for or read
 * back. The listeners add records on the client's thread while the test thread queries them, so
 * one mutex guards the list and each new record wakes the waiters. Small helpers for polling, hex
 * text and JSON integers complete it.
 */
#pragma once
// What the client's listeners report, recorded with the time they ran (network thread), for
// the test thread to wait on.
#include "SioWait.h"
#include "sio_client.h"

#include <rapidjson/document.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace siotest {

// The steady clock never jumps with the wall clock, so differences between two results are true
// durations; a single value is no date.
inline int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Recorder {
public:
    void add(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The time is taken under the lock, so the times in the list never decrease from one
        // record to the next.
        m_items.push_back({what, nowMs()});
        m_cv.notify_all();
    }
    int count(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto& i : m_items)
            n += i.what == what;
        return n;
    }
    bool waitFor(const std::string& what, int timeoutMs, int atLeast = 1)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counts from the first record on and consumes nothing, so an event recorded before the
        // call satisfies it at once. To wait for a second "open", pass atLeast = 2.
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            int n = 0;
            for (const auto& i : m_items)
                n += i.what == what;
            return n >= atLeast;
        });
    }
    // Times of every record whose text starts with prefix, and the texts.
    std::vector<std::pair<std::string, int64_t>> with(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::pair<std::string, int64_t>> out;
        for (const auto& i : m_items)
            if (i.what.compare(0, prefix.size(), prefix) == 0)
                out.emplace_back(i.what, i.at);
        return out;
    }

private:
    struct Item {
        std::string what;
        int64_t at;
    };
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Item> m_items;
};

// Records "open", "fail", "reconnecting", "reconnect:<attempts>:<delay>", "close:<reason>",
// "socket_open:<nsp>" and "socket_close:<nsp>".
// Works on sio::client and on sio::client_impl, which tests use for its internal settings.
template <typename Client>
void recordListeners(Client& c, Recorder& r)
{
    // Every listener holds the recorder by reference, so it must outlive their last call.
    c.set_open_listener([&r] { r.add("open"); });
    c.set_fail_listener([&r] { r.add("fail"); });
    c.set_reconnecting_listener([&r] { r.add("reconnecting"); });
    c.set_reconnect_listener([&r](unsigned attempts, unsigned delay) {
        // Attempt 2 with a delay of 500 is recorded as "reconnect:2:500", so with("reconnect:")
        // finds these but not "reconnecting".
        r.add("reconnect:" + std::to_string(attempts) + ":" + std::to_string(delay));
    });
    c.set_close_listener([&r](const sio::client::close_reason& reason) {
        r.add(reason == sio::client::close_reason_normal ? "close:normal" : "close:drop");
    });
    c.set_socket_open_listener([&r](const std::string& nsp) { r.add("socket_open:" + nsp); });
    c.set_socket_close_listener([&r](const std::string& nsp) { r.add("socket_close:" + nsp); });
}

inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = kWaitMs)
{
    // The predicate runs on the calling thread without a lock, at least once even with a timeout
    // of 0, and once more after the deadline, so a change during the last sleep still counts.
    const int64_t deadline = nowMs() + timeoutMs;
    while (!pred()) {
        if (nowMs() > deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that bytes from 0x80 up give valid indexes: 0xAF gives 10 and 15, hence "af".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline int jsonInt(const rapidjson::Value& obj, const char* key)
{
    // A missing key and a value that is no int both give -1, the same as a real -1.
    return obj.HasMember(key) && obj[key].IsInt() ? obj[key].GetInt() : -1;
}

}  // namespace siotest
