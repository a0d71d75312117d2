// A 60 s 1080p25 High stream (6 Mbit/s, B-frames, SPS/PPS at every IDR, one each 2 s) read frame
// by frame through CH264FrameReader, against `ffmpeg -c copy -f null` of the same file. Each side
// runs in its own child (this program with --child), rounds alternate, medians are printed.
//   bench_h264_reader [--rounds 5] [--seconds 60] [--work <folder>]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "sample_utils.h"

namespace {

// Compares the CPU time, wall time and peak memory of CH264FrameReader with those of an ffmpeg
// stream copy over the same generated H.264 file. The parent makes the stream, then in each round
// starts itself with --child, which leads to ReadAllFrames, and after that ffmpeg. Each side has
// its own log, from which LastValue takes the frame count. Once all runs have succeeded, the exit
// code depends on the two counts of the last round being equal, not on speed.
int ReadAllFrames(const char* path)
{
    CH264FrameReader reader;
    if (reader.Open(path) != MFX_ERR_NONE)
        return 1;
    mfxBitstream bs{};
    // One 8 MiB buffer (8 << 20 bytes) is allocated up front and reused for each frame, so the
    // loop itself allocates no bitstream buffers.
    if (AllocBitstreamBuffer(&bs, 8 << 20) != MFX_ERR_NONE)
        return 1;
    long frames = 0;
    for (;;) {
        // The reader gets an empty buffer on each pass, so the DataLength tested below reflects
        // this call alone and not earlier frames.
        bs.DataOffset = 0;
        bs.DataLength = 0;
        mfxStatus status = reader.ReadNextFrame(&bs);
        // Running out of data is the normal end of the stream; any other error ends the child with
        // 1, which keeps a partial count from being printed.
        if (status == MFX_ERR_MORE_DATA)
            break;
        if (status != MFX_ERR_NONE) {
            std::fprintf(stderr, "read failed: %d\n", int(status));
            return 1;
        }
        if (bs.DataLength)
            ++frames;
    }
    FreeBitstreamBuffer(&bs);
    // The parent parses this text, so "frames=" must stay at the start of a line and match the key
    // passed to LastValue.
    std::printf("frames=%ld\n", frames);
    return 0;
}

using tsbench::Median;

// The last "<key>=<number>" in a log.
long LastValue(const std::string& log, const std::string& key)
{
    // Stays -1 when the key never starts a line, which keeps "no count" apart from a count of 0.
    long value = -1;
    size_t at = 0;
    while ((at = log.find(key + "=", at)) != std::string::npos) {
        // Only a key at the start of a line counts, so "frames=" inside "drop_frames=" is passed
        // over. Later matches overwrite earlier ones: "frame=700" followed by "frame=1500" gives
        // 1500, which suits ffmpeg's repeated progress blocks.
        if (at == 0 || log[at - 1] == '\n')
            value = std::atol(log.c_str() + at + key.size() + 1);
        at += key.size() + 1;
    }
    return value;
}

}  // namespace

int main(int argc, char** argv)
{
    // The child branch comes before any option handling, so a child never makes a stream or starts
    // further children.
    if (argc == 3 && std::string(argv[1]) == "--child")
        return ReadAllFrames(argv[2]);

    const int rounds = tsbench::Option(argc, argv, "--rounds", 5);
    const int seconds = tsbench::Option(argc, argv, "--seconds", 60);
    std::string work = tsbench::Option(argc, argv, "--work", std::string());
    bool ownWork = work.empty();
    if (ownWork) {
        char pattern[] = "/tmp/bench_h264_reader.XXXXXX";
        if (!mkdtemp(pattern))
            return 1;
        work = pattern;
    }
    const std::string stream = work + "/in.h264";
    const std::string ourLog = work + "/ours.log";
    const std::string ffLog = work + "/ffmpeg.log";
    std::printf("making %d s of 1080p25 High at 6 Mbit/s...\n", seconds);
    std::fflush(stdout);
    // A fixed keyint of 50 at 25 frames a second puts an IDR every 2 s, and scenecut=0 prevents
    // extra ones. The default 60 s give 1500 frames.
    if (!tsbench::RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t", std::to_string(seconds),
                             "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "high", "-preset", "veryfast",
                             "-b:v", "6M", "-maxrate", "6M", "-bufsize", "12M", "-bf", "3", "-x264-params",
                             "keyint=50:min-keyint=50:scenecut=0:repeat-headers=1", "-f", "h264", stream})) {
        std::fprintf(stderr, "could not make the stream\n");
        return 1;
    }
    struct stat st {};
    stat(stream.c_str(), &st);

    char self[4096];
    // readlink adds no terminating zero, so one byte is held back for the one written below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return 1;
    self[n] = 0;
    const std::vector<std::string> ours = {self, "--child", stream};
    const std::vector<std::string> ffmpeg = {"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", stream, "-c",
                                             "copy", "-f", "null", "-progress", "pipe:1", "-"};
    std::printf("stream: %s (%.1f MiB)\nours:   %s\nffmpeg: %s\n", stream.c_str(), st.st_size / 1048576.0,
                tsbench::CommandLine(ours).c_str(), tsbench::CommandLine(ffmpeg).c_str());

    std::vector<double> cpu[2], wall[2], rss[2];
    long frames[2] = {-1, -1};
    for (int r = 0; r < rounds; ++r) {
        for (int side = 0; side < 2; ++side) {
            const std::string& log = side == 0 ? ourLog : ffLog;
            tsbench::Measure m = tsbench::RunChild(side == 0 ? ours : ffmpeg, log);
            if (!m.ok) {
                std::fprintf(stderr, "%s failed:\n%s\n", side == 0 ? "ours" : "ffmpeg", tsbench::ReadFile(log).c_str());
                return 1;
            }
            cpu[side].push_back(m.cpu);
            wall[side].push_back(m.wall);
            rss[side].push_back(m.peakMiB());
            // Overwritten in each round, unlike the vectors, which keep every round for the
            // medians.
            frames[side] = LastValue(tsbench::ReadFile(log), side == 0 ? "frames" : "frame");
        }
    }
    std::printf("\n%-8s %10s %10s %12s %8s\n", "side", "cpu s", "wall s", "peak MiB", "frames");
    const char* names[2] = {"ours", "ffmpeg"};
    for (int side = 0; side < 2; ++side)
        std::printf("%-8s %10.3f %10.3f %12.1f %8ld\n", names[side], Median(cpu[side]), Median(wall[side]),
                    Median(rss[side]), frames[side]);
    std::printf("frames agree: %s\n", frames[0] == frames[1] ? "yes" : "NO");
    // The floor of 1e-9 avoids a division by zero when ffmpeg's CPU time is measured as 0. The
    // target is only printed and does not affect the exit code.
    std::printf("cpu ratio ours/ffmpeg: %.2f (target at most 1.0)\n", Median(cpu[0]) / std::max(1e-9, Median(cpu[1])));
    // Only a folder made here is removed; one given with --work keeps its stream and logs. The
    // files go first because rmdir needs an empty directory.
    if (ownWork) {
        std::remove(stream.c_str());
        std::remove(ourLog.c_str());
        std::remove(ffLog.c_str());
        rmdir(work.c_str());
    }
    return frames[0] == frames[1] ? 0 : 1;
}
