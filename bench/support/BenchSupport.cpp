/*
 * Runs other programs and measures their time and memory, reads command-line options, and turns
 * figures about this process into text for the benchmarks. RunFfmpeg() starts its program through
 * RunChild(), and the number form of Option() relies on the text form. CensusLine() packs the
 * memory census into one line that PrintCensus() takes apart again, so the two must agree on the
 * format. ApplyLiveSettings() differs from the rest in that it writes to the application's
 * settings object.
 */
#include "BenchSupport.h"

#include "TSEducationConfigManger.h"
#include "TsMemoryCensus.h"

#include <QString>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

namespace tsbench {

// argv must hold at least the program name, which is searched in PATH. If the child cannot be
// created or waited for, m is returned as constructed; otherwise the times are filled in even when
// ok ends up false.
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
        // With an empty path, or when the log cannot be opened, the child keeps writing to the
        // caller's output.
        if (!logPath.empty()) {
            if (FILE* log = std::fopen(logPath.c_str(), "w")) {
                dup2(fileno(log), 1);
                dup2(fileno(log), 2);
            }
        }
        execvp(args[0], args.data());
        // Reached only when execvp failed; the parent sees exit status 127 and leaves ok false.
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child. RUSAGE_CHILDREN would mix in earlier children,
    // and its peak would be the largest of them all.
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return m;
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    m.sys = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    m.cpu = m.user + m.sys;
    // Linux gives ru_maxrss in KiB already.
    m.peakKiB = usage.ru_maxrss;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

bool RunFfmpeg(const std::vector<std::string>& args)
{
    // -nostdin keeps ffmpeg from reading the terminal, and -y overwrites an existing output
    // instead of asking.
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv).ok;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Expects name and value in pairs from argv[1] on. The last match wins, so "--n 5 --n 7" gives 7;
// a name without a value at the end is ignored.
std::string Option(int argc, char** argv, const std::string& name, const std::string& fallback)
{
    std::string value = fallback;
    for (int i = 1; i + 1 < argc; i += 2)
        if (argv[i] == name)
            value = argv[i + 1];
    return value;
}

// An empty value counts as not given. Text that is not a number gives 0, not the fallback.
int Option(int argc, char** argv, const std::string& name, int fallback)
{
    const std::string value = Option(argc, argv, name, std::string());
    return value.empty() ? fallback : std::atoi(value.c_str());
}

// Sorts its own copy. {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5, and an empty list gives 0.
double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Joins the arguments so that the line can be pasted into a shell. An empty argument becomes ''
// and is not lost.
std::string CommandLine(const std::vector<std::string>& argv)
{
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty())
            line += ' ';
        const bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                 "0123456789-_./:=+,@%") == std::string::npos;
        if (plain) {
            line += arg;
            continue;
        }
        line += '\'';
        // A quote cannot stand inside single quotes, so it closes them, adds an escaped one and
        // opens them again: it's becomes 'it'\''s'.
        for (char c : arg)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

// Returns 0, not a negative value, when the line is not found.
long RssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

std::string HeapFigures()
{
    // mallinfo2 has size_t fields, so heaps of several GiB do not overflow as in the older
    // mallinfo. Blocks mapped on their own are counted apart from the heap.
    const struct mallinfo2 info = mallinfo2();
    char text[160];
    std::snprintf(text, sizeof text, "heap in use %zu KiB free %zu KiB mapped %zu KiB", info.uordblks / 1024,
                  info.fordblks / 1024, info.hblkhd / 1024);
    return text;
}

// Entries look like "frames=3:6220800;", which is items and then bytes. A name must not contain
// ';', because PrintCensus() splits there.
std::string CensusLine()
{
    std::string line;
    for (const auto& entry : TsTakeMemoryCensus()) {
        line += entry.first + "=" + std::to_string(entry.second.items) + ":" + std::to_string(entry.second.bytes) + ";";
    }
    return line;
}

void PrintCensus(const std::string& line, const char* indent)
{
    std::printf("%s%-28s %7s %10s\n", indent, "held by", "items", "MiB");
    double total = 0;
    size_t start = 0;
    while (start < line.size()) {
        const size_t end = line.find(';', start);
        const std::string item = line.substr(start, end - start);
        // A last entry without ';' is still taken, and the loop then ends.
        start = end == std::string::npos ? line.size() : end + 1;
        // The last '=' is used, so a name may contain one itself. Entries without two numbers
        // after it are left out of the table and the total.
        const size_t eq = item.rfind('=');
        long long items = 0, bytes = 0;
        if (eq == std::string::npos || std::sscanf(item.c_str() + eq + 1, "%lld:%lld", &items, &bytes) != 2)
            continue;
        total += bytes / 1048576.0;
        std::printf("%s%-28s %7lld %10.1f\n", indent, item.substr(0, eq).c_str(), items, bytes / 1048576.0);
    }
    std::printf("%s%-28s %7s %10.1f\n", indent, "total", "", total);
}

void ApplyLiveSettings(const std::string& saveDir, const std::string& url)
{
    // The settings object is a singleton, so the values hold for the whole process and replace
    // earlier ones under these keys. They are passed as text, numbers included.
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
