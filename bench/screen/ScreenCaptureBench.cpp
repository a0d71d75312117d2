// Whole-desktop capture (source type 5) at 1920 x 1080, 15 pictures a second, pictures popped
// as the channel would, against
//   ffmpeg -f x11grab -framerate 15 -video_size 1920x1080 -i :N -c:v rawvideo -f null -
// on the same private Xvfb, one after the other, each in a child process (CPU from wait4). The
// X server's CPU time during each run is read from /proc, since both make it copy the screen.
// Prints CPU seconds of each side and of Xvfb, pictures, and the CPU ratio (ours / ffmpeg's).
//
// Usage: bench_screen_capture [--seconds 60]
#include "BenchSupport.h"
#include "TSEducationConfigManger.h"
#include "TSInputSourceFilter.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Child: the desktop source through the source filter for `seconds`; prints the pictures.
int CaptureWithSource(int seconds)
{
    QTemporaryDir home;
    qputenv("TSEDU_HOME", home.path().toUtf8());
    int argc = 1;
    char name[] = "bench_screen_capture";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    TSEducationConfigManger::GetInstance();
    struOpenVideo record;
    record.iType = 5;
    record.iMonitorIndex = 1;
    int64_t pictures = 0, blocks = 0;
    {
        TSInputSourceFilter filter(0);
        if (filter.Open(record) != 0)
            return 1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            while (filter.PopVideoFrame())
                ++pictures;
            while (filter.PopAudioFrame())
                ++blocks;
            QThread::msleep(20);
        }
        filter.Close();
    }
    std::printf("pictures=%lld silence_blocks=%lld\n", static_cast<long long>(pictures), static_cast<long long>(blocks));
    return pictures > 0 ? 0 : 1;
}

// utime + stime of a process in seconds.
double ProcessCpu(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A private Xvfb 1920 x 1080 x 24; returns its pid and display, or -1.
int StartXvfb(std::string* display)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 3);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (pid > 0 && poll(&p, 1, 15000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty())
        return -1;
    *display = ":" + number;
    return pid;
}

long long LastValue(const std::string& text, const std::string& key)
{
    const auto at = text.rfind(key);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--child")
        return CaptureWithSource(std::atoi(argv[2]));
    const int seconds = tsbench::Option(argc, argv, "--seconds", 60);
    std::string display;
    const int xvfb = StartXvfb(&display);
    if (xvfb < 0) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
    QTemporaryDir logs;
    const std::string self = argv[0];

    const double xvfbBeforeOurs = ProcessCpu(xvfb);
    const std::string oursLog = (logs.path() + "/ours.log").toStdString();
    const tsbench::Measure ours = tsbench::RunChild({self, "--child", std::to_string(seconds)}, oursLog);
    const double xvfbOurs = ProcessCpu(xvfb) - xvfbBeforeOurs;
    const long long oursPictures = LastValue(tsbench::ReadFile(oursLog), "pictures=");

    const double xvfbBeforeFfmpeg = ProcessCpu(xvfb);
    const std::string ffmpegLog = (logs.path() + "/ffmpeg.log").toStdString();
    const tsbench::Measure ffmpeg = tsbench::RunChild(
        {"ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-v", "error", "-progress", "pipe:1", "-f", "x11grab",
         "-framerate", "15", "-video_size", "1920x1080", "-i", display, "-t", std::to_string(seconds), "-c:v",
         "rawvideo", "-f", "null", "-"},
        ffmpegLog);
    const double xvfbFfmpeg = ProcessCpu(xvfb) - xvfbBeforeFfmpeg;
    const long long ffmpegPictures = LastValue(tsbench::ReadFile(ffmpegLog), "frame=");

    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);

    std::printf("screen capture 1920x1080 @15/s for %d s on %s\n", seconds, display.c_str());
    std::printf("  desktop source: %s cpu %.2f s (user %.2f, sys %.2f), wall %.1f s, pictures %lld, Xvfb cpu %.2f s\n",
                ours.ok ? "ok" : "FAILED", ours.cpu, ours.user, ours.sys, ours.wall, oursPictures, xvfbOurs);
    std::printf("  ffmpeg x11grab: %s cpu %.2f s (user %.2f, sys %.2f), wall %.1f s, pictures %lld, Xvfb cpu %.2f s\n",
                ffmpeg.ok ? "ok" : "FAILED", ffmpeg.cpu, ffmpeg.user, ffmpeg.sys, ffmpeg.wall, ffmpegPictures, xvfbFfmpeg);
    std::printf("  cpu ratio (desktop source / ffmpeg): %.2f; per picture %.2f\n", ffmpeg.cpu > 0 ? ours.cpu / ffmpeg.cpu : 0.0,
                (ffmpeg.cpu > 0 && oursPictures > 0 && ffmpegPictures > 0)
                    ? (ours.cpu / oursPictures) / (ffmpeg.cpu / ffmpegPictures)
                    : 0.0);
    return ours.ok && ffmpeg.ok ? 0 : 1;
}
