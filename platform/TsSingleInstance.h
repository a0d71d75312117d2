#pragma once
// One running instance per user: an exclusive flock on a lock file in $XDG_RUNTIME_DIR
// (else /tmp/<name>-<uid>.lock). The kernel drops the lock when the holder dies, even by kill -9.
#include <string>

class TsSingleInstance {
public:
    enum class Result { Acquired, AlreadyRunning, Failed };

    explicit TsSingleInstance(std::string name);
    ~TsSingleInstance();
    TsSingleInstance(const TsSingleInstance&) = delete;
    TsSingleInstance& operator=(const TsSingleInstance&) = delete;

    // Takes the lock and keeps it until destruction.
    Result Acquire();
    const std::string& LockPath() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
};
