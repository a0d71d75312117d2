// Test program: records the first seconds of encoded media with MP4Writer and closes it with one
// of the close's writes or syncs interrupted.
//   close_step_child <video.h264> <audio.aac> <file> <ms> <step> <none|kill|kill-after|eio|enospc>
// Prints "step <n> <what>" before each write or sync the close makes; at step n it kills itself
// (SIGKILL) before or after that write or sync, fails it with EIO, or fails it and every later
// one with ENOSPC (a full disk stays full). Then prints "closed <1|0> <errno>".
#include "MP4Writer.h"
#include "OutputFixtures.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 7)
        return 2;
    outtest::EncodedMedia media;
    media.pictures = outtest::SplitAccessUnits(outtest::ReadFile(argv[1]));
    media.sounds = outtest::SplitAdtsFrames(outtest::ReadFile(argv[2]));
    const int64_t until = std::atoll(argv[4]);
    const int target = std::atoi(argv[5]);
    const std::string action = argv[6];
    if (media.pictures.empty() || media.sounds.empty())
        return 3;

    const std::thread::id main = std::this_thread::get_id();
    bool closing = false;
    bool full = false;
    bool killAfter = false;
    auto done = [&](ssize_t result) {
        if (killAfter)
            ::raise(SIGKILL);
        return result;
    };
    int step = 0;
    // True when this write or sync is to fail (errno set); kills the process at the target step.
    auto interrupt = [&](const char* what) {
        if (std::this_thread::get_id() != main || !closing)
            return false;
        const int n = step++;
        std::printf("step %d %s\n", n, what);
        std::fflush(stdout);
        if (n == target && action == "kill")
            ::raise(SIGKILL);
        killAfter = n == target && action == "kill-after";
        if (n == target && action == "enospc")
            full = true;
        if (full || (n == target && action == "eio")) {
            errno = full ? ENOSPC : EIO;
            return true;
        }
        return false;
    };
    MP4Writer writer;
    writer.SetWriteFunction([&](int fd, bool journal, const void* p, size_t n, uint64_t offset) -> ssize_t {
        const char* what = journal ? "journal-write"
                           : n >= 8 && std::memcmp(static_cast<const char*>(p) + 4, "moov", 4) == 0 ? "moov-write"
                           : n == 4 ? "mdat-size-write"
                                    : "chunk-write";
        return interrupt(what) ? -1 : done(::pwrite(fd, p, n, static_cast<off_t>(offset)));
    });
    writer.SetSyncFunction([&](int fd, bool journal) {
        return interrupt(journal ? "journal-sync" : "file-sync") ? -1 : static_cast<int>(done(::fdatasync(fd)));
    });
    const outtest::ParameterSets sets = outtest::FindParameterSets(media.pictures[0].bytes);
    if (!writer.Open(argv[3], 320, 240, 2, 48000, 128000, 16, 25) ||
        !writer.AddVideoTrack(sets.sps.pData, sets.sps.iLength, sets.pps.pData, sets.pps.iLength) ||
        !writer.AddAudioTrack())
        return 4;
    for (const FrameHolderPtr& f : outtest::Interleave(media, 0)) {
        if (f->llTimestamp >= until)
            break;
        const bool ok = f->iType == FrameHolder::kVideo
                            ? writer.WriteVideoFrame(f->pData, f->iLength, f->llTimestamp, f->llTimestamp,
                                                     f->bKeyFrame != 0)
                            : writer.WriteAudioFrame(f->pData, f->iLength, f->llTimestamp);
        if (!ok)
            return 5;
    }
    closing = true;
    const bool closed = writer.Close();
    std::printf("closed %d %d\n", closed ? 1 : 0, writer.LastError());
    return 0;
}
