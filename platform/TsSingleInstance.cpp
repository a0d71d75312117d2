/*
 * Keeps a program to one instance per user by holding an flock on a per-user file. TsLockFilePath
 * chooses the path, TsOpenLockFile opens and checks the file, and Acquire locks the descriptor and
 * stores it in m_fd, where it stays until the destructor closes it.
 */
#include "TsSingleInstance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The percent sign is escaped too, so different names cannot meet in one file: "a/b" becomes
// "a%2Fb", and "a%2Fb" becomes "a%252Fb".
std::string FileNameOf(const std::string& name)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        // Without the cast, a byte above 0x7F could be negative and index outside kHex.
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string ErrnoText(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

std::string TsLockFilePath(const std::string& name)
{
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDir && *runtimeDir)
        return std::string(runtimeDir) + "/" + FileNameOf(name) + ".lock";
    const char* tempDir = std::getenv("TMPDIR");
    std::string dir = tempDir && *tempDir ? tempDir : "/tmp";
    // "/tmp//" becomes "/tmp", while a lone "/" is kept.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir + "/" + FileNameOf(name) + "-" + std::to_string(geteuid()) + ".lock";
}

int TsOpenLockFile(const std::string& path, std::string* reason)
{
    // O_NONBLOCK: a FIFO planted at the path must not hang the open; flock ignores the flag.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        if (reason)
            *reason = error == ELOOP ? "refused: the path is a symbolic link" : ErrnoText("open", error);
        return -1;
    }
    // The message is built before this runs, so close cannot change the errno it reports.
    auto refuse = [&](const std::string& why) {
        close(fd);
        if (reason)
            *reason = why;
        return -1;
    };
    struct stat st {};
    // Checks the opened descriptor, not the path, so the answers hold even if the path is replaced
    // meanwhile.
    if (fstat(fd, &st) != 0)
        return refuse(ErrnoText("fstat", errno));
    if (!S_ISREG(st.st_mode))
        return refuse("refused: not a regular file");
    if (st.st_uid != geteuid())
        return refuse("refused: owned by uid " + std::to_string(st.st_uid));
    // Mode 0644 leaves 044 after the mask and is narrowed; 0600 leaves 0 and is skipped.
    if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)
        return refuse(ErrnoText("fchmod", errno));
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return refuse(ErrnoText("fcntl", errno));
    if (reason)
        reason->clear();
    return fd;
}

TsSingleInstance::TsSingleInstance(const std::string& name) : m_path(TsLockFilePath(name)) {}

TsSingleInstance::~TsSingleInstance()
{
    // The file itself stays: if it were deleted, one process could lock the old file while another
    // locks a new one.
    if (m_fd >= 0)
        close(m_fd);  // releases the lock
}

TsSingleInstance::Result TsSingleInstance::Acquire()
{
    if (m_fd >= 0)
        return Result::Acquired;
    const int fd = TsOpenLockFile(m_path, &m_reason);
    if (fd < 0)
        return Result::Failed;
    // LOCK_NB makes a held lock return at once with EWOULDBLOCK. A second object in the same
    // process is turned away too, since each open has its own lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK)
            return Result::AlreadyRunning;
        m_reason = ErrnoText("flock", error);
        return Result::Failed;
    }
    m_fd = fd;
    return Result::Acquired;
}
