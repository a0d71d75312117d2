#include "BenchSupport.h"

#include "TSEducationConfigManger.h"

#include <QString>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

namespace tsbench {

Measure RunChild(const std::vector<std::string>& argv, const std::string& logPath)
{
    Measure m;
    // Built before fork: the child only redirects and execs.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!logPath.empty()) {
            if (FILE* log = std::fopen(logPath.c_str(), "w")) {
                dup2(fileno(log), 1);
                dup2(fileno(log), 2);
            }
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return m;
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    m.sys = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    m.cpu = m.user + m.sys;
    m.peakKiB = usage.ru_maxrss;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

bool RunFfmpeg(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv).ok;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Option(int argc, char** argv, const std::string& name, const std::string& fallback)
{
    std::string value = fallback;
    for (int i = 1; i + 1 < argc; i += 2)
        if (argv[i] == name)
            value = argv[i + 1];
    return value;
}

int Option(int argc, char** argv, const std::string& name, int fallback)
{
    const std::string value = Option(argc, argv, name, std::string());
    return value.empty() ? fallback : std::atoi(value.c_str());
}

void ApplyLiveSettings(const std::string& saveDir, const std::string& url)
{
    TSEducationConfigManger* settings = TSEducationConfigManger::GetInstance();
    const std::pair<const char*, QString> keys[] = {
        {"live_video_fps", "25"},          {"live_video_aspect_ratio", "16:9"},
        {"live_video_resolution", "gaoqing"}, {"live_video_keyint", "2"},
        {"live_video_scale_by_bili", "1"}, {"live_audio_bitrate", "128"},
        {"live_audio_sample_rate", "48000"}, {"live_mp4_save", "1"},
        {"live_mp4_save_path", QString::fromStdString(saveDir)}, {"live_push_url", QString::fromStdString(url)},
    };
    for (const auto& key : keys)
        settings->setUserConfig(key.first, key.second);
}

}  // namespace tsbench
