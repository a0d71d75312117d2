#include "TsSingleInstance.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

TsSingleInstance::TsSingleInstance(std::string name)
{
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDir && *runtimeDir)
        m_path = std::string(runtimeDir) + "/" + name + ".lock";
    else
        m_path = "/tmp/" + name + "-" + std::to_string(getuid()) + ".lock";
}

TsSingleInstance::~TsSingleInstance()
{
    if (m_fd >= 0)
        close(m_fd);  // releases the lock
}

TsSingleInstance::Result TsSingleInstance::Acquire()
{
    if (m_fd >= 0)
        return Result::Acquired;
    const int fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return Result::Failed;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        return error == EWOULDBLOCK ? Result::AlreadyRunning : Result::Failed;
    }
    m_fd = fd;
    return Result::Acquired;
}
