#pragma once
// Shared by the benchmarks: they run each side in a child process so that CPU time and peak
// memory come from the same place (wait4), whatever the side is.
#include <string>
#include <vector>

namespace tsbench {

struct Measure {
    bool ok = false;  // exited with 0
    double cpu = 0;   // user + system seconds
    double user = 0, sys = 0;
    double wall = 0;
    long peakKiB = 0;  // ru_maxrss, kilobytes on Linux
    double peakMiB() const { return peakKiB / 1024.0; }
};

// Runs argv (searched on PATH) in a child and waits for it. With a logPath the child's stdout
// and stderr go to that file; without, they stay the caller's.
Measure RunChild(const std::vector<std::string>& argv, const std::string& logPath = std::string());

// The ffmpeg command line with args after "-hide_banner -nostdin -v error -y", for the inputs
// a bench makes; true on exit code 0 (ffmpeg's errors go to the caller's stderr).
bool RunFfmpeg(const std::vector<std::string>& args);

// Whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The value after `name` in "--name value" pairs (the last one wins), else fallback.
std::string Option(int argc, char** argv, const std::string& name, const std::string& fallback);
int Option(int argc, char** argv, const std::string& name, int fallback);

// The middle of the figures (the mean of the two middle ones for an even count); 0 for none.
double Median(std::vector<double> values);

// argv as one line a reader can paste into a shell (arguments quoted where needed).
std::string CommandLine(const std::vector<std::string>& argv);

// This process's resident memory in KiB (VmRSS), 0 when unreadable.
long RssKiB();
// What malloc holds: in use, free inside its arenas, and mapped alone (large blocks), in KiB.
// RSS growing with "in use" is retention; growing with "free" is fragmentation.
std::string HeapFigures();

// Pictures (or blocks) and bytes held now by every stage that keeps frames, as one line
// ("name=items:bytes;..."), and that line printed as a table with an indent.
std::string CensusLine();
void PrintCensus(const std::string& line, const char* indent);

// The client's live settings for a 720p25 session with MP4 saving into saveDir and the push
// to url: the settings the ffmpeg side of a live bench is given by hand.
void ApplyLiveSettings(const std::string& saveDir, const std::string& url);

}  // namespace tsbench
