// The live chain at a chosen frame rate below the channel's: a 30/s 1280x720 source with "15"
// and "CBR" chosen, paced for N seconds through the output manager into a local nginx RTMP ingest
// and an MP4 file, against `ffmpeg -re` doing the same job from the same raw input at `-r 15`
// with the same x264 settings (high, level 4.1, 1200 kbit/s ABR with a VBV of the same size,
// key picture every 2 s, no B pictures, no scene cuts) plus filler data; AAC 262144 bit/s. Each
// side runs in a child process; CPU seconds come from wait4. nginx is shared and not counted.
//
//   bench_output_rate [--seconds N] [--dir DIR]
// Needs ffmpeg, ffprobe and nginx with the RTMP module. Prints figures only.
#include "BenchSupport.h"
#include "OutputFixtures.h"
#include "TSEducationConfigManger.h"
#include "TSOutputManger.h"
#include "TsSingleton.h"

#include <QCoreApplication>
#include <QDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kSourceFps = 30;
constexpr int kChosenFps = 15;
constexpr int kRate = 48000;
constexpr int64_t kPictureBytes = int64_t(kWidth) * kHeight * 4;
constexpr int kLoopPictures = kSourceFps;  // one second of input, looped
constexpr int kBlockSamples = 1024;

// Channel 0 as the player hands it over at the source's rate: a fresh frame record per picture
// (recycled buffers) and per sound block, each pushed when due.
void PushPaced(TSOutputManger* manager, const std::string& video, const std::string& audio, int seconds)
{
    auto pool = std::make_shared<TsFrameBufferPool>(4);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const int pictures = seconds * kSourceFps;
    const int64_t samples = int64_t(seconds) * kRate;
    int picture = 0;
    int64_t sample = 0;
    while (picture < pictures || sample < samples) {
        const int64_t pictureUs = picture < pictures ? int64_t(picture) * 1000000 / kSourceFps : INT64_MAX;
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
            uint8_t* data = pool->Take(kPictureBytes);
            std::memcpy(data, video.data() + (picture % kLoopPictures) * kPictureBytes, kPictureBytes);
            frame->iType = FrameHolder::kVideo;
            frame->iWidth = kWidth;
            frame->iHeight = kHeight;
            frame->iBytesPerPixel = 4;
            frame->AdoptPooledData(data, int32_t(kPictureBytes), pool);
            ++picture;
        }
        manager->PushFrame(std::move(frame));
    }
}

int RunOurs(const std::string& dir, int seconds, const std::string& url)
{
    int argc = 1;
    char name[] = "bench_output_rate";
    char* argv[] = {name, nullptr};
    qputenv("TSEDU_HOME", QByteArray::fromStdString(dir + "/home"));
    QCoreApplication app(argc, argv);
    const std::string video = tsbench::ReadFile(dir + "/input.bgra");
    const std::string audio = tsbench::ReadFile(dir + "/input.s16");
    if (int64_t(video.size()) != kPictureBytes * kLoopPictures || audio.size() != size_t(kRate) * 4)
        return 2;
    tsbench::ApplyLiveSettings(dir + "/ours", url);
    TSEducationConfigManger::GetInstance()->setUserConfig("live_video_fps", QString::number(kChosenFps));
    TSEducationConfigManger::GetInstance()->setUserConfig("live_video_control_mode", "CBR");
    TSOutputManger* manager = TSOutputManger::GetInstance();
    if (manager->StartLive() != 0)
        return 3;
    PushPaced(manager, video, audio, seconds);
    manager->StopLive();
    tssingleton::DestroyAll();
    return 0;
}

// Pictures, seconds between the first and the last, and video bits per second of a file.
struct VideoFigures {
    int pictures = 0;
    double seconds = 0;
    double bitsPerSecond = 0;
};

VideoFigures Figures(const std::string& file)
{
    VideoFigures f;
    double first = 1e18, last = -1, bytes = 0;
    for (const outtest::ProbePacket& p : outtest::ProbePackets(QString::fromStdString(file))) {
        if (p.codecType != "video")
            continue;
        ++f.pictures;
        first = std::min(first, p.pts);
        last = std::max(last, p.pts);
        bytes += p.size;
    }
    if (f.pictures > 1) {
        // The last picture lasts one interval.
        f.seconds = last - first + 1.0 / kChosenFps;
        f.bitsPerSecond = bytes * 8 / f.seconds;
    }
    return f;
}

std::string NewestFile(const std::string& dir, const char* pattern)
{
    const QStringList files = QDir(QString::fromStdString(dir)).entryList({pattern}, QDir::Files, QDir::Time);
    return files.isEmpty() ? std::string() : dir + "/" + files.front().toStdString();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "--ours")
        return RunOurs(argv[2], std::atoi(argv[3]), argv[4]);

    const int seconds = tsbench::Option(argc, argv, "--seconds", 60);
    const std::string dir = tsbench::Option(argc, argv, "--dir", "/tmp/bench_output_rate");
    QCoreApplication app(argc, argv);
    for (const char* sub : {"/ours", "/ffmpeg", "/home", "/nginx"})
        QDir().mkpath(QString::fromStdString(dir + sub));

    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    const bool video = tsbench::RunFfmpeg({"-f", "lavfi", "-i",
                                           "mandelbrot=s=" + size + ":r=" + std::to_string(kSourceFps), "-frames:v",
                                           std::to_string(kLoopPictures), "-vf", "vflip", "-pix_fmt", "bgra", "-f",
                                           "rawvideo", dir + "/input.bgra"});
    const bool audio = tsbench::RunFfmpeg(
        {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=1", "-ac", "2", "-f", "s16le", dir + "/input.s16"});
    if (!video || !audio) {
        std::fprintf(stderr, "ffmpeg could not make the input\n");
        return 1;
    }
    outtest::NginxRtmp nginx(QString::fromStdString(dir + "/nginx"));
    if (!nginx.Start()) {
        std::fprintf(stderr, "nginx with the RTMP module did not start\n");
        return 1;
    }

    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const tsbench::Measure ours =
        tsbench::RunChild({self, "--ours", dir, std::to_string(seconds), nginx.url("ours").toStdString()},
                          dir + "/ours.log");
    const std::string tee = "[f=flv]" + nginx.url("ffmpeg").toStdString() + "|[f=mp4]" + dir + "/ffmpeg/out.mp4";
    const tsbench::Measure ff = tsbench::RunChild(
        {"ffmpeg", "-v", "error", "-y", "-re", "-stream_loop", "-1", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", size,
         "-r", std::to_string(kSourceFps), "-i", dir + "/input.bgra", "-re", "-stream_loop", "-1", "-f", "s16le",
         "-ar", "48000", "-ac", "2", "-i", dir + "/input.s16", "-t", std::to_string(seconds), "-map", "0:v", "-map",
         "1:a", "-vf", "vflip", "-r", std::to_string(kChosenFps), "-pix_fmt", "yuv420p", "-c:v", "libx264",
         "-profile:v", "high", "-level", "4.1", "-b:v", "1200k", "-maxrate", "1200k", "-bufsize", "1200k", "-g",
         std::to_string(2 * kChosenFps), "-bf", "0", "-sc_threshold", "0", "-x264-params", "filler=1", "-c:a", "aac",
         "-b:a", "262144", "-flags", "+global_header", "-f", "tee", tee},
        dir + "/ffmpeg.log");
    nginx.Stop();

    std::printf("live session %d s, %dx%d source at %d/s, %d/s CBR chosen, nginx-rtmp + MP4, %u cores\n", seconds,
                kWidth, kHeight, kSourceFps, kChosenFps, std::thread::hardware_concurrency());
    std::printf("%-8s %4s %8s %8s %9s %10s %12s\n", "side", "ok", "cpu_s", "wall_s", "peak_MiB", "mp4_pics",
                "mp4_kbit/s");
    const struct {
        const char* name;
        const tsbench::Measure& m;
        std::string mp4;
    } rows[] = {{"ours", ours, NewestFile(dir + "/ours", "*.mp4")}, {"ffmpeg", ff, dir + "/ffmpeg/out.mp4"}};
    for (const auto& row : rows) {
        const VideoFigures f = Figures(row.mp4);
        std::printf("%-8s %4s %8.2f %8.2f %9.1f %10d %12.1f\n", row.name, row.m.ok ? "yes" : "no", row.m.cpu,
                    row.m.wall, row.m.peakMiB(), f.pictures, f.bitsPerSecond / 1000);
    }
    for (const QString& flv : nginx.Recordings()) {
        const VideoFigures f = Figures(flv.toStdString());
        std::printf("ingest %s: %d pictures, %.1f kbit/s\n", QDir(flv).dirName().toUtf8().constData(), f.pictures,
                    f.bitsPerSecond / 1000);
    }
    if (ff.cpu > 0)
        std::printf("cpu ratio ours/ffmpeg: %.3f\n", ours.cpu / ff.cpu);
    return 0;
}
