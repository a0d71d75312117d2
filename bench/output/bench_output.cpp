// A paced live session through the output manager (1280x720, 25 fps, 48 kHz stereo) into a
// local nginx RTMP ingest and an MP4 file, and `ffmpeg -re` doing the same job from the same
// raw input at the same settings (x264 high, 1200 kbit/s ABR with a VBV of the same size, key
// picture every 2 s, no B pictures, level 4.1; AAC 262144 bit/s). Each side runs in a child
// process; CPU seconds and peak memory come from wait4. nginx is shared and not counted.
// Our side hands each picture over in a fresh frame record (recycled buffers) as channel 0 does.
// Then the stop latency with the ingest connected: ten short sessions, each stop timed from the
// call to its return (encoder drained, everything sent, chain released), median printed.
//
//   bench_output [--seconds N] [--dir DIR]
// Needs ffmpeg, ffprobe and nginx with the RTMP module. Prints figures only.
#include "BenchSupport.h"
#include "OutputFixtures.h"
#include "TSOutputManger.h"
#include "TsSingleton.h"

#include <QCoreApplication>
#include <QDir>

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
constexpr int kLoopPictures = kFps;                // one second of input, looped
constexpr int kBlockSamples = 1024;
// Stop latency: the median of this many stops, each after this long live.
constexpr int kStopRuns = 10;
constexpr int kStopAfterSeconds = 2;

// Channel 0 as the player hands it over, one fresh frame per picture and per block, paced in
// real time for the given number of pictures (and the sound of that span).
void PushPaced(TSOutputManger* manager, const std::string& video, const std::string& audio, int pictures)
{
    auto pool = std::make_shared<TsFrameBufferPool>(4);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const int64_t samples = int64_t(pictures) * kRate / kFps;
    int picture = 0;
    int64_t sample = 0;
    while (picture < pictures || sample < samples) {
        const int64_t pictureUs = picture < pictures ? int64_t(picture) * 1000000 / kFps : INT64_MAX;
        const int64_t soundUs = sample < samples ? sample * 1000000 / kRate : INT64_MAX;
        const bool sound = soundUs <= pictureUs;
        std::this_thread::sleep_until(start + std::chrono::microseconds(sound ? soundUs : pictureUs));
        auto frame = CreateFrameHolder();
        if (sound) {
            const int64_t offset = (sample % kRate) * 4;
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
            // Recycled buffers, as ffmpeg reads its raw input into reused ones.
            uint8_t* data = pool->Take(kPictureBytes);
            std::memcpy(data, video.data() + (picture % kLoopPictures) * kPictureBytes, kPictureBytes);
            frame->iType = FrameHolder::kVideo;
            frame->iWidth = kWidth;
            frame->iHeight = kHeight;
            frame->iBytesPerPixel = 4;
            frame->AdoptPooledData(data, int32_t(kPictureBytes), pool);
            ++picture;
        }
        manager->PushFrame(frame);
    }
}

// Child: one live session of the given length (--ours), or kStopRuns short sessions whose
// stop times go to <dir>/stops.txt, one line each in ms (--stops).
int RunOurs(const std::string& mode, const std::string& dir, int seconds, const std::string& url)
{
    int argc = 1;
    char name[] = "bench_output";
    char* argv[] = {name, nullptr};
    qputenv("TSEDU_HOME", QByteArray::fromStdString(dir + "/home"));
    QCoreApplication app(argc, argv);
    const std::string video = tsbench::ReadFile(dir + "/input.bgra");
    const std::string audio = tsbench::ReadFile(dir + "/input.s16");
    if (int64_t(video.size()) != kPictureBytes * kLoopPictures || audio.size() != size_t(kRate) * 4)
        return 2;

    tsbench::ApplyLiveSettings(dir + "/" + mode.substr(2), url);
    TSOutputManger* manager = TSOutputManger::GetInstance();
    if (mode == "--ours") {
        if (manager->StartLive() != 0)
            return 3;
        PushPaced(manager, video, audio, seconds * kFps);
        manager->StopLive();
    } else {
        std::FILE* out = std::fopen((dir + "/stops.txt").c_str(), "w");
        if (!out)
            return 4;
        for (int run = 0; run < kStopRuns; ++run) {
            if (manager->StartLive() != 0)
                return 3;
            PushPaced(manager, video, audio, seconds * kFps);
            const auto before = std::chrono::steady_clock::now();
            manager->StopLive();
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
            std::fprintf(out, "%.1f\n", ms);
        }
        std::fclose(out);
    }
    tssingleton::DestroyAll();
    return 0;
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && (std::string(argv[1]) == "--ours" || std::string(argv[1]) == "--stops"))
        return RunOurs(argv[1], argv[2], std::atoi(argv[3]), argv[4]);

    const int seconds = tsbench::Option(argc, argv, "--seconds", 60);
    const std::string dir = tsbench::Option(argc, argv, "--dir", "/tmp/bench_output");
    QCoreApplication app(argc, argv);
    QDir().mkpath(QString::fromStdString(dir + "/ours"));
    QDir().mkpath(QString::fromStdString(dir + "/ffmpeg"));
    QDir().mkpath(QString::fromStdString(dir + "/stops"));
    QDir().mkpath(QString::fromStdString(dir + "/home"));

    // One second of a real-looking picture (bottom-up BGRA) and a tone, looped by both sides.
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    const bool video = tsbench::RunFfmpeg({"-f", "lavfi", "-i", "mandelbrot=s=" + size + ":r=" + std::to_string(kFps),
                                           "-frames:v", std::to_string(kLoopPictures), "-vf", "vflip", "-pix_fmt", "bgra",
                                           "-f", "rawvideo", dir + "/input.bgra"});
    const bool audio = tsbench::RunFfmpeg(
        {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=1", "-ac", "2", "-f", "s16le", dir + "/input.s16"});
    if (!video || !audio) {
        std::fprintf(stderr, "ffmpeg could not make the input\n");
        return 1;
    }

    outtest::NginxRtmp nginx(QString::fromStdString(dir + "/nginx"));
    QDir().mkpath(QString::fromStdString(dir + "/nginx"));
    if (!nginx.Start()) {
        std::fprintf(stderr, "nginx with the RTMP module did not start\n");
        return 1;
    }

    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const tsbench::Measure ours = tsbench::RunChild(
        {self, "--ours", dir, std::to_string(seconds), nginx.url("ours").toStdString()}, dir + "/ours.log");

    const std::string n = std::to_string(seconds);
    const std::string tee = "[f=flv]" + nginx.url("ffmpeg").toStdString() + "|[f=mp4]" + dir + "/ffmpeg/out.mp4";
    const tsbench::Measure ff = tsbench::RunChild(
        {"ffmpeg", "-v", "error", "-y", "-re", "-stream_loop", "-1", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", size,
         "-r", std::to_string(kFps), "-i", dir + "/input.bgra", "-re", "-stream_loop", "-1", "-f", "s16le", "-ar",
         "48000", "-ac", "2", "-i", dir + "/input.s16", "-t", n, "-map", "0:v", "-map", "1:a", "-vf", "vflip",
         "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "high", "-level", "4.1", "-b:v", "1200k", "-maxrate",
         "1200k", "-bufsize", "1200k", "-g", std::to_string(2 * kFps), "-bf", "0", "-c:a", "aac", "-b:a", "262144",
         "-flags", "+global_header", "-f", "tee", tee},
        dir + "/ffmpeg.log");
    // Stops with the ingest connected: each one drains the encoder and sends what is queued.
    const tsbench::Measure stopRuns = tsbench::RunChild(
        {self, "--stops", dir, std::to_string(kStopAfterSeconds), nginx.url("stops").toStdString()},
        dir + "/stops.log");
    std::vector<double> stops;
    {
        std::istringstream lines(tsbench::ReadFile(dir + "/stops.txt"));
        for (double ms; lines >> ms;)
            stops.push_back(ms);
    }
    nginx.Stop();

    const std::string oursMp4 = NewestFile(dir + "/ours", "*.mp4");
    const std::string ffMp4 = dir + "/ffmpeg/out.mp4";
    std::printf("live session %d s, %dx%d %d fps, nginx-rtmp + MP4, %u cores\n", seconds, kWidth, kHeight, kFps,
                std::thread::hardware_concurrency());
    std::printf("%-8s %4s %8s %8s %9s %8s %10s\n", "side", "ok", "cpu_s", "wall_s", "peak_MiB", "mp4_pics", "mp4_dur_s");
    const struct {
        const char* name;
        const tsbench::Measure& m;
        std::string mp4;
    } rows[] = {{"ours", ours, oursMp4}, {"ffmpeg", ff, ffMp4}};
    for (const auto& row : rows)
        std::printf("%-8s %4s %8.2f %8.2f %9.1f %8s %10s\n", row.name, row.m.ok ? "yes" : "no", row.m.cpu, row.m.wall,
                    row.m.peakMiB(), Probe(row.mp4, "stream=nb_frames").c_str(),
                    Probe(row.mp4, "stream=duration").c_str());
    std::printf("flv recordings at the ingest: %d\n", int(nginx.Recordings().size()));
    if (ff.cpu > 0)
        std::printf("cpu ratio ours/ffmpeg: %.3f\n", ours.cpu / ff.cpu);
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
    return 0;
}
