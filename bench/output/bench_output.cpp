// A paced live session through the output manager (1280x720, 25 fps, 48 kHz stereo) into a
// local nginx RTMP ingest and an MP4 file, and `ffmpeg -re` doing the same job from the same
// raw input at the same settings (x264 high, 1200 kbit/s ABR with a VBV of the same size, key
// picture every 2 s, no B pictures, level 4.1; AAC 262144 bit/s). Each side runs in a child
// process; CPU seconds (user and system apart) and peak memory come from wait4. nginx is shared
// and not counted. Both sides read the same pictures the same way, once, with no restart: a
// generator thread here writes them into a named pipe for as many pictures as the run lasts,
// and the sound comes from one raw file as long as the run. Our side hands each picture over in
// a fresh frame record (recycled buffers) as channel 0 does.
// Then the stop latency with the ingest connected: ten short sessions, each stop timed from the
// call to its return (encoder drained, everything sent, chain released), median printed.
// Then the recording's crash-safety journal: the same live session with the recording's
// journal on and off, alternating sides over --rounds rounds; CPU seconds of the process and
// the bytes written (the MP4 plus its journal, whose last state a hard link keeps past the
// close that removes it) per side, and journal/plain ratios.
//
//   bench_output [--seconds N] [--dir DIR] [--rounds N] [--rows live,stops,journal]
// Needs ffmpeg, ffprobe and nginx with the RTMP module. Prints figures only.
#include "BenchSupport.h"
#include "OutputFixtures.h"
#include "TSOutputManger.h"
#include "TsMP4OutputFilter.h"
#include "TsSingleton.h"

#include <QCoreApplication>
#include <QDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 25;
constexpr int kRate = 48000;
constexpr int64_t kPictureBytes = int64_t(kWidth) * kHeight * 4;
constexpr int kLoopPictures = kFps;  // the generator repeats one second of pictures
constexpr int kBlockSamples = 1024;
// Stop latency: the median of this many stops, each after this long live.
constexpr int kStopRuns = 10;
constexpr int kStopAfterSeconds = 2;

// Writes `pictures` raw pictures (cycling through the loop) into a named pipe, from a thread of
// the parent, so neither side's CPU time includes making its input. Joined by the destructor.
class PictureGenerator {
public:
    PictureGenerator(const std::string& fifo, const std::string& loop, int pictures)
    {
        ::unlink(fifo.c_str());
        if (::mkfifo(fifo.c_str(), 0600) != 0)
            return;
        m_thread = std::thread([fifo, &loop, pictures] {
            const int fd = ::open(fifo.c_str(), O_WRONLY);  // waits for the reader
            if (fd < 0)
                return;
            ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups for both readers alike
            for (int i = 0; i < pictures; ++i) {
                const char* p = loop.data() + (i % kLoopPictures) * kPictureBytes;
                for (int64_t left = kPictureBytes; left > 0;) {
                    const ssize_t n = ::write(fd, p, size_t(left));
                    if (n <= 0) {
                        ::close(fd);
                        return;  // reader gone
                    }
                    p += n;
                    left -= n;
                }
            }
            ::close(fd);
        });
    }
    ~PictureGenerator()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    PictureGenerator(const PictureGenerator&) = delete;
    PictureGenerator& operator=(const PictureGenerator&) = delete;

private:
    std::thread m_thread;
};

bool ReadFully(int fd, uint8_t* data, int64_t bytes)
{
    while (bytes > 0) {
        const ssize_t n = ::read(fd, data, size_t(bytes));
        if (n <= 0)
            return false;
        data += n;
        bytes -= n;
    }
    return true;
}

// Channel 0 as the player hands it over, one fresh frame per picture and per block, paced in
// real time for the given number of pictures (and the sound of that span). Pictures are read
// from the pipe when due, into recycled buffers, as ffmpeg reads its raw input.
bool PushPaced(TSOutputManger* manager, int videoFd, const std::string& audio, int pictures)
{
    auto pool = std::make_shared<TsFrameBufferPool>(4);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const int64_t samples = std::min<int64_t>(int64_t(pictures) * kRate / kFps, int64_t(audio.size()) / 4);
    int picture = 0;
    int64_t sample = 0;
    while (picture < pictures || sample < samples) {
        const int64_t pictureUs = picture < pictures ? int64_t(picture) * 1000000 / kFps : INT64_MAX;
        const int64_t soundUs = sample < samples ? sample * 1000000 / kRate : INT64_MAX;
        const bool sound = soundUs <= pictureUs;
        std::this_thread::sleep_until(start + std::chrono::microseconds(sound ? soundUs : pictureUs));
        auto frame = CreateFrameHolder();
        if (sound) {
            const int64_t offset = sample * 4;
            const int32_t bytes = int32_t(std::min<int64_t>(kBlockSamples * 4, int64_t(audio.size()) - offset));
            uint8_t* data = new uint8_t[bytes];
            std::memcpy(data, audio.data() + offset, bytes);
            frame->iType = FrameHolder::kAudio;
            frame->iChannels = 2;
            frame->iSampleRate = kRate;
            frame->iBitsPerSample = 16;
            frame->ResetData(data, bytes);
            sample += bytes / 4;
        } else {
            uint8_t* data = pool->Take(kPictureBytes);
            if (!ReadFully(videoFd, data, kPictureBytes)) {
                pool->Give(data, kPictureBytes);
                return false;
            }
            frame->iType = FrameHolder::kVideo;
            frame->iWidth = kWidth;
            frame->iHeight = kHeight;
            frame->iBytesPerPixel = 4;
            frame->AdoptPooledData(data, int32_t(kPictureBytes), pool);
            ++picture;
        }
        manager->PushFrame(frame);
    }
    return true;
}

// Every recording journal in the folder gets a second name, <journal>.kept, so what it holds at
// the close stays readable after the close removes the journal.
void KeepJournals(const std::string& folder)
{
    const QDir dir(QString::fromStdString(folder));
    for (const QString& name : dir.entryList({"*.mp4.journal"}, QDir::Files)) {
        const std::string path = dir.filePath(name).toStdString();
        ::link(path.c_str(), (path + ".kept").c_str());
    }
}

// Child: one live session of the given length (--ours; --journal and --plain the same with the
// recording's journal on and off), or kStopRuns short sessions whose stop times go to
// <dir>/stops.txt, one line each in ms (--stops). Pictures come from <dir>/<mode>.fifo, sound
// from <dir>/input.s16.
int RunOurs(const std::string& mode, const std::string& dir, int seconds, const std::string& url)
{
    TsConfigureAllocator();  // as the program does
    int argc = 1;
    char name[] = "bench_output";
    char* argv[] = {name, nullptr};
    qputenv("TSEDU_HOME", QByteArray::fromStdString(dir + "/home"));
    QCoreApplication app(argc, argv);
    const std::string audio = tsbench::ReadFile(dir + "/input.s16");
    const int videoFd = ::open((dir + "/" + mode.substr(2) + ".fifo").c_str(), O_RDONLY);
    if (videoFd < 0 || audio.empty())
        return 2;

    tsbench::ApplyLiveSettings(dir + "/" + mode.substr(2), url);
    TSOutputManger* manager = TSOutputManger::GetInstance();
    int result = 0;
    if (mode != "--stops") {
        TsMP4OutputFilter::SetJournalForBenchmark(mode != "--plain");
        if (manager->StartLive() != 0)
            return 3;
        if (!PushPaced(manager, videoFd, audio, seconds * kFps))
            result = 5;
        if (mode == "--journal")
            KeepJournals(dir + "/journal");
        manager->StopLive();
    } else {
        std::FILE* out = std::fopen((dir + "/stops.txt").c_str(), "w");
        if (!out)
            return 4;
        for (int run = 0; run < kStopRuns && result == 0; ++run) {
            if (manager->StartLive() != 0)
                return 3;
            if (!PushPaced(manager, videoFd, audio, seconds * kFps))
                result = 5;
            const auto before = std::chrono::steady_clock::now();
            manager->StopLive();
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
            std::fprintf(out, "%.1f\n", ms);
        }
        std::fclose(out);
    }
    ::close(videoFd);
    tssingleton::DestroyAll();
    return result;
}

std::string Probe(const std::string& file, const std::string& entries)
{
    const outtest::ProcessResult r = outtest::RunProcess(
        "ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", QString::fromStdString(entries), "-of",
                    "csv=p=0", QString::fromStdString(file)});
    return r.out.trimmed().toStdString();
}

std::string NewestFile(const std::string& dir, const char* pattern)
{
    const QStringList files = QDir(QString::fromStdString(dir)).entryList({pattern}, QDir::Files, QDir::Time);
    return files.isEmpty() ? std::string() : dir + "/" + files.front().toStdString();
}

int CountLines(const std::string& log, const std::string& text)
{
    std::istringstream lines(tsbench::ReadFile(log));
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.find(text) != std::string::npos;
    return count;
}

struct Inputs {
    std::string dir;
    std::string self;
    std::string pictures;  // one second of pictures, which the generator repeats
};

// The live session, ours then ffmpeg's, from the same pictures and sound.
void RunLive(const Inputs& in, int seconds, outtest::NginxRtmp& nginx)
{
    const std::string& dir = in.dir;
    tsbench::Measure ours;
    {
        PictureGenerator generator(dir + "/ours.fifo", in.pictures, seconds * kFps);
        ours = tsbench::RunChild({in.self, "--ours", dir, std::to_string(seconds), nginx.url("ours").toStdString()},
                                 dir + "/ours.log");
    }
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    const std::string tee = "[f=flv]" + nginx.url("ffmpeg").toStdString() + "|[f=mp4]" + dir + "/ffmpeg/out.mp4";
    const std::vector<std::string> reference{
        "ffmpeg", "-v", "error", "-y", "-re", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", size, "-r",
        std::to_string(kFps), "-i", dir + "/ffmpeg.fifo", "-re", "-f", "s16le", "-ar", "48000", "-ac", "2", "-i",
        dir + "/input.s16", "-t", std::to_string(seconds), "-map", "0:v", "-map", "1:a", "-vf", "vflip", "-pix_fmt",
        "yuv420p", "-c:v", "libx264", "-profile:v", "high", "-level", "4.1", "-b:v", "1200k", "-maxrate", "1200k",
        "-bufsize", "1200k", "-g", std::to_string(2 * kFps), "-bf", "0", "-c:a", "aac", "-b:a", "262144", "-flags",
        "+global_header", "-f", "tee", tee};
    tsbench::Measure ff;
    {
        PictureGenerator generator(dir + "/ffmpeg.fifo", in.pictures, seconds * kFps);
        ff = tsbench::RunChild(reference, dir + "/ffmpeg.log");
    }

    const std::string oursMp4 = NewestFile(dir + "/ours", "*.mp4");
    const std::string ffMp4 = dir + "/ffmpeg/out.mp4";
    std::printf("live session %d s, %dx%d %d fps, nginx-rtmp + MP4, %u cores; pictures through a pipe from one "
                "generator, sound from one %d s file, for both\n",
                seconds, kWidth, kHeight, kFps, std::thread::hardware_concurrency(), seconds);
    std::printf("%-8s %4s %8s %8s %8s %8s %9s %8s %10s\n", "side", "ok", "cpu_s", "user_s", "sys_s", "wall_s",
                "peak_MiB", "mp4_pics", "mp4_dur_s");
    const struct {
        const char* name;
        const tsbench::Measure& m;
        std::string mp4;
    } rows[] = {{"ours", ours, oursMp4}, {"ffmpeg", ff, ffMp4}};
    for (const auto& row : rows)
        std::printf("%-8s %4s %8.2f %8.2f %8.2f %8.2f %9.1f %8s %10s\n", row.name, row.m.ok ? "yes" : "no", row.m.cpu,
                    row.m.user, row.m.sys, row.m.wall, row.m.peakMiB(), Probe(row.mp4, "stream=nb_frames").c_str(),
                    Probe(row.mp4, "stream=duration").c_str());
    std::printf("reference: %s   (its input: a pipe fed %d pictures of %s)\n", tsbench::CommandLine(reference).c_str(),
                seconds * kFps, (dir + "/input.bgra").c_str());
    if (ff.cpu > 0)
        std::printf("cpu ratio ours/ffmpeg: %.3f (user %.3f, system %.3f)\n", ours.cpu / ff.cpu,
                    ff.user > 0 ? ours.user / ff.user : 0.0, ff.sys > 0 ? ours.sys / ff.sys : 0.0);
    std::printf("\"RTMP send error\" lines in our log: %d\n", CountLines(dir + "/ours.log", "RTMP send error"));
}

// Stops with the ingest connected: each one drains the encoder and sends what is queued.
void RunStops(const Inputs& in, outtest::NginxRtmp& nginx)
{
    const std::string& dir = in.dir;
    tsbench::Measure stopRuns;
    {
        PictureGenerator generator(dir + "/stops.fifo", in.pictures, kStopRuns * kStopAfterSeconds * kFps);
        stopRuns = tsbench::RunChild(
            {in.self, "--stops", dir, std::to_string(kStopAfterSeconds), nginx.url("stops").toStdString()},
            dir + "/stops.log");
    }
    std::vector<double> stops;
    {
        std::istringstream lines(tsbench::ReadFile(dir + "/stops.txt"));
        for (double ms; lines >> ms;)
            stops.push_back(ms);
    }
    if (stopRuns.ok && int(stops.size()) == kStopRuns) {
        std::sort(stops.begin(), stops.end());
        std::printf("stop latency with a connected ingest, %d stops after %d s live: median %.0f ms (min %.0f, "
                    "max %.0f)\n",
                    kStopRuns, kStopAfterSeconds, (stops[kStopRuns / 2 - 1] + stops[kStopRuns / 2]) / 2,
                    stops.front(), stops.back());
    } else {
        std::printf("stop latency: the stop runs failed (%d of %d measured), see %s/stops.log\n", int(stops.size()),
                    kStopRuns, dir.c_str());
    }
}

int64_t FileBytes(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
}

// The total size of the files in the folder that match the pattern.
int64_t FolderBytes(const std::string& folder, const char* pattern)
{
    const QDir dir(QString::fromStdString(folder));
    int64_t bytes = 0;
    for (const QString& name : dir.entryList({pattern}, QDir::Files))
        bytes += FileBytes(dir.filePath(name).toStdString());
    return bytes;
}

void EmptyFolder(const std::string& folder)
{
    QDir dir(QString::fromStdString(folder));
    for (const QString& name : dir.entryList(QDir::Files))
        dir.remove(name);
}

struct JournalSide {
    const char* name;
    std::string mode;
    double cpu = 0, user = 0, sys = 0;
    int64_t bytes = 0;
    int64_t journalBytes = 0;
    bool ok = true;
};

// The same live session with the recording's journal on and off, the sides alternating so
// neither always runs first; the figures are summed over the rounds.
void RunJournal(const Inputs& in, int seconds, int rounds, outtest::NginxRtmp& nginx)
{
    const std::string& dir = in.dir;
    JournalSide sides[2] = {{"plain", "plain"}, {"journal", "journal"}};
    std::printf("recording journal: live session %d s, %dx%d %d fps, nginx-rtmp + MP4, journal on and off, "
                "%d rounds, sides alternating\n",
                seconds, kWidth, kHeight, kFps, rounds);
    std::printf("%-5s %-8s %4s %8s %8s %8s %12s %10s %12s %8s\n", "round", "side", "ok", "cpu_s", "user_s", "sys_s",
                "mp4_bytes", "jnl_bytes", "bytes", "mp4_pics");
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 2; ++i) {
            JournalSide& side = sides[(round + i) % 2];
            const std::string folder = dir + "/" + side.mode;
            EmptyFolder(folder);
            tsbench::Measure m;
            {
                PictureGenerator generator(dir + "/" + side.mode + ".fifo", in.pictures, seconds * kFps);
                m = tsbench::RunChild({in.self, "--" + side.mode, dir, std::to_string(seconds),
                                       nginx.url(QString::fromStdString(side.mode)).toStdString()},
                                      dir + "/" + side.mode + ".log");
            }
            const int64_t mp4 = FolderBytes(folder, "*.mp4");
            const int64_t journal = FolderBytes(folder, "*.journal.kept");
            // A journal still there means the recording was not finished.
            const bool ok =
                m.ok && mp4 > 0 && QDir(QString::fromStdString(folder)).entryList({"*.mp4.journal"}, QDir::Files).isEmpty();
            side.cpu += m.cpu;
            side.user += m.user;
            side.sys += m.sys;
            side.bytes += mp4 + journal;
            side.journalBytes += journal;
            side.ok = side.ok && ok;
            std::printf("%-5d %-8s %4s %8.2f %8.2f %8.2f %12lld %10lld %12lld %8s\n", round + 1, side.name,
                        ok ? "yes" : "no", m.cpu, m.user, m.sys, (long long)mp4, (long long)journal,
                        (long long)(mp4 + journal), Probe(NewestFile(folder, "*.mp4"), "stream=nb_frames").c_str());
        }
    }
    std::printf("%-5s %-8s %4s %8s %8s %8s %12s\n", "", "side", "ok", "cpu_s", "user_s", "sys_s", "bytes");
    for (const JournalSide& side : sides)
        std::printf("%-5s %-8s %4s %8.2f %8.2f %8.2f %12lld\n", "mean", side.name, side.ok ? "yes" : "no",
                    side.cpu / rounds, side.user / rounds, side.sys / rounds, (long long)(side.bytes / rounds));
    if (sides[0].cpu > 0 && sides[0].bytes > 0)
        std::printf("journal/plain: cpu %.4f, bytes %.4f   (target: cpu within 1.02, bytes within 1.01)\n",
                    sides[1].cpu / sides[0].cpu, double(sides[1].bytes) / double(sides[0].bytes));
    // The MP4s themselves differ a little from run to run (the encoder's rate control follows
    // the timing), so the journal's own share of its side's bytes is printed as well.
    if (sides[1].bytes > 0)
        std::printf("journal share of the journal side's bytes: %.4f\n",
                    double(sides[1].journalBytes) / double(sides[1].bytes));
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string child = argc == 5 ? argv[1] : "";
    if (child == "--ours" || child == "--stops" || child == "--plain" || child == "--journal")
        return RunOurs(argv[1], argv[2], std::atoi(argv[3]), argv[4]);

    const int seconds = tsbench::Option(argc, argv, "--seconds", 60);
    const std::string dir = tsbench::Option(argc, argv, "--dir", "/tmp/bench_output");
    const int rounds = std::max(1, tsbench::Option(argc, argv, "--rounds", 3));
    const std::string rows = "," + tsbench::Option(argc, argv, "--rows", "live,stops,journal") + ",";
    const auto row = [&rows](const char* name) { return rows.find("," + std::string(name) + ",") != std::string::npos; };
    QCoreApplication app(argc, argv);
    for (const char* sub : {"/ours", "/ffmpeg", "/stops", "/plain", "/journal", "/home", "/nginx"})
        QDir().mkpath(QString::fromStdString(dir + sub));

    // One second of a real-looking picture (bottom-up BGRA), and a tone as long as the run.
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    const bool video = tsbench::RunFfmpeg({"-f", "lavfi", "-i", "mandelbrot=s=" + size + ":r=" + std::to_string(kFps),
                                           "-frames:v", std::to_string(kLoopPictures), "-vf", "vflip", "-pix_fmt", "bgra",
                                           "-f", "rawvideo", dir + "/input.bgra"});
    const bool audio = tsbench::RunFfmpeg({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=" + std::to_string(seconds + 1),
                                           "-ac", "2", "-f", "s16le", dir + "/input.s16"});
    Inputs in{dir, QCoreApplication::applicationFilePath().toStdString(), tsbench::ReadFile(dir + "/input.bgra")};
    if (!video || !audio || int64_t(in.pictures.size()) != kPictureBytes * kLoopPictures) {
        std::fprintf(stderr, "ffmpeg could not make the input\n");
        return 1;
    }

    outtest::NginxRtmp nginx(QString::fromStdString(dir + "/nginx"));
    if (!nginx.Start()) {
        std::fprintf(stderr, "nginx with the RTMP module did not start\n");
        return 1;
    }
    if (row("live"))
        RunLive(in, seconds, nginx);
    if (row("stops"))
        RunStops(in, nginx);
    if (row("journal"))
        RunJournal(in, seconds, rounds, nginx);
    std::printf("flv recordings at the ingest: %d\n", int(nginx.Recordings().size()));
    nginx.Stop();
    return 0;
}
