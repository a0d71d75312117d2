/*
 * Finds the numbered video nodes under /dev and passes open, ioctl and close on to the kernel. It
 * keeps no state between calls, so whoever opens a descriptor has to close it.
 */
#include "TsV4l2Io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

class RealV4l2Io : public ITsV4l2Io {
public:
    std::vector<std::string> ListNodes() override
    {
        std::vector<std::pair<long, std::string>> numbered;
        if (DIR* dir = opendir("/dev")) {
            while (dirent* entry = readdir(dir)) {
                if (std::strncmp(entry->d_name, "video", 5) != 0)
                    continue;
                char* end = nullptr;
                const long number = std::strtol(entry->d_name + 5, &end, 10);
                // Skips "video", which has no number, and "video0x", where parsing stops at the x;
                // "video10" gives 10.
                if (end == entry->d_name + 5 || *end != '\0')
                    continue;
                numbered.emplace_back(number, std::string("/dev/") + entry->d_name);
            }
            closedir(dir);
        }
        // Sorting by the parsed number puts video2 before video10, which sorting by name would
        // reverse. An unreadable /dev gives an empty list.
        std::sort(numbered.begin(), numbered.end());
        std::vector<std::string> nodes;
        for (auto& node : numbered)
            nodes.push_back(std::move(node.second));
        return nodes;
    }

    int Open(const std::string& path) override { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }

    int Ioctl(int fd, unsigned long request, void* arg) override
    {
        int result;
        do {
            result = ::ioctl(fd, request, arg);
        } while (result == -1 && errno == EINTR);
        return result;
    }

    void Close(int fd) override { ::close(fd); }
};

}  // namespace

std::unique_ptr<ITsV4l2Io> TsCreateV4l2Io()
{
    return std::make_unique<RealV4l2Io>();
}
