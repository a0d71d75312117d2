#pragma once
// The V4L2 calls the device lists make, behind a seam so tests can answer them from tables.
// The real one opens /dev/videoN non-blocking and retries ioctls interrupted by signals.
#include <memory>
#include <string>
#include <vector>

class ITsV4l2Io {
public:
    virtual ~ITsV4l2Io() = default;
    // Device nodes "/dev/videoN", in ascending N.
    virtual std::vector<std::string> ListNodes() = 0;
    // A descriptor, or -1 when the node cannot be opened.
    virtual int Open(const std::string& path) = 0;
    // ioctl(2): 0 on success, -1 with errno set.
    virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void Close(int fd) = 0;
};

std::unique_ptr<ITsV4l2Io> TsCreateV4l2Io();
