#pragma once
// One running instance per user: an exclusive flock on a lock file in $XDG_RUNTIME_DIR (else
// <temp folder>/<name>-<uid>.lock). The kernel drops the lock when the holder dies, even by
// kill -9.
#include <string>

// Where the lock file for name lives. $XDG_RUNTIME_DIR is private to the user; the fallback is
// the shared temp folder ($TMPDIR, else /tmp), so the file name carries the uid. Bytes of the
// name outside [A-Za-z0-9._-] are written as %XX, so any name stays one file in that folder.
std::string TsLockFilePath(const std::string& name);

// Opens the lock file at path, creating it with mode 0600. In a shared folder anyone may have
// put something there first: a symlink is not followed, and a file that is not a regular file
// of this user is refused. A file of this user that others could open is narrowed to 0600 (an
// open descriptor is all flock needs, so a readable lock file could be held by anyone).
// Returns the descriptor, or -1 with the reason in *reason.
int TsOpenLockFile(const std::string& path, std::string* reason);

class TsSingleInstance {
public:
    enum class Result { Acquired, AlreadyRunning, Failed };

    explicit TsSingleInstance(const std::string& name);
    ~TsSingleInstance();
    TsSingleInstance(const TsSingleInstance&) = delete;
    TsSingleInstance& operator=(const TsSingleInstance&) = delete;

    // Takes the lock and keeps it until destruction.
    Result Acquire();
    const std::string& LockPath() const { return m_path; }
    // Why the last Acquire failed; empty after success or AlreadyRunning.
    const std::string& FailureReason() const { return m_reason; }

private:
    std::string m_path;
    std::string m_reason;
    int m_fd = -1;
};
