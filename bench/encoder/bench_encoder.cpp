// Feeds identical raw bottom-up BGRA 1280x720 pictures and 48 kHz s16 stereo sound through the
// encoder filter (unpaced, with back-pressure so nothing is displaced) and through the ffmpeg
// command line at the same settings, each in a child process, and prints CPU seconds, wall
// seconds, peak memory, frames in/out and PSNR (RGB, first N pictures) against the common input.
// The filter does not drain x264 at close, so it is fed clones of the last picture until all N
// pictures came out; the "ff+pad" row gives ffmpeg the same clones for an equal-work figure.
//
//   bench_encoder [--frames N] [--dir DIR]
// Needs ffmpeg on PATH. Prints figures only.
#include "BenchSupport.h"
#include "TsEncoderFilterHolder.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 25;
constexpr int kBitRate = 1228800;        // 1200 kbit/s in x264's units
constexpr int kKeyIntervalMs = 2000;     // keyint 50
constexpr int kAudioPerChannel = 131072;  // the encoder total is twice this
constexpr int64_t kFrameBytes = int64_t(kWidth) * kHeight * 4;

void MakeSyntheticClip(const std::string& path, int frames)
{
    std::ofstream out(path, std::ios::binary);
    std::vector<uint8_t> picture(kFrameBytes);
    for (int n = 0; n < frames; ++n) {
        for (int row = 0; row < kHeight; ++row) {
            const int y = kHeight - 1 - row;  // bottom-up
            uint8_t* line = picture.data() + int64_t(row) * kWidth * 4;
            for (int x = 0; x < kWidth; ++x) {
                const bool box = std::abs(x - (200 + 6 * n) % kWidth) < 120 && std::abs(y - 360) < 120;
                line[x * 4 + 0] = box ? 40 : static_cast<uint8_t>((x + 2 * n) & 0xFF);
                line[x * 4 + 1] = box ? 200 : static_cast<uint8_t>((y + n) & 0xFF);
                line[x * 4 + 2] = box ? 90 : static_cast<uint8_t>(((x ^ y) + 3 * n) & 0xFF);
                line[x * 4 + 3] = 255;
            }
        }
        out.write(reinterpret_cast<const char*>(picture.data()), kFrameBytes);
    }
}

void MakeTone(const std::string& path, int frames)
{
    const int64_t samples = int64_t(frames) * 48000 / kFps;
    std::vector<int16_t> pcm(samples * 2);
    for (int64_t i = 0; i < samples; ++i) {
        pcm[i * 2] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 440.0 * i / 48000));
        pcm[i * 2 + 1] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 550.0 * i / 48000));
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
}

// Child mode: the encoder filter from raw files to out.h264 / out.aac. Pads with the last
// picture until `frames` pictures came out, since the filter does not drain x264 at close.
int RunOurs(const std::string& videoPath, const std::string& audioPath, const std::string& outPrefix, int frames)
{
    int argc = 1;
    char name[] = "bench_encoder";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    TsVideoEncoderParams video;
    video.iWidth = kWidth;
    video.iHeight = kHeight;
    video.iBitRate = kBitRate;
    video.iFrameRate = kFps;
    video.iKeyFrameInterval = kKeyIntervalMs;
    TsAudioEncoderParams audio{48000, 2, kAudioPerChannel};
    TsEncoderFilterHolder holder(video, audio, 0);
    if (holder.Open() != 0)
        return 1;
    TsEncoderFilter* filter = holder.GetEncoderFilter();

    std::ifstream videoIn(videoPath, std::ios::binary);
    std::ifstream audioIn(audioPath, std::ios::binary);
    std::ofstream h264(outPrefix + ".h264", std::ios::binary);
    std::ofstream aac(outPrefix + ".aac", std::ios::binary);
    // PushFrame copies, so one record and buffer serve every push.
    auto picture = CreateFrameHolder();
    picture->iType = FrameHolder::kVideo;
    picture->iWidth = kWidth;
    picture->iHeight = kHeight;
    picture->iBytesPerPixel = 4;
    picture->ResetData(new uint8_t[kFrameBytes], static_cast<int32_t>(kFrameBytes));
    auto sound = CreateFrameHolder();
    sound->iType = FrameHolder::kAudio;
    sound->iChannels = 2;
    sound->iSampleRate = 48000;
    sound->iBitsPerSample = 16;
    sound->ResetData(new uint8_t[4096], 4096);

    int out = 0;
    int pushed = 0;
    int64_t samples = 0;
    auto drain = [&] {
        while (auto p = holder.PopVideoFrame()) {
            if (out < frames)
                h264.write(reinterpret_cast<const char*>(p->pData), p->iLength);
            ++out;
        }
        while (auto a = holder.PopAudioFrame())
            aac.write(reinterpret_cast<const char*>(a->pData), a->iLength);
    };
    while (out < frames) {
        while (filter->RawPictureCount() >= 2 || filter->ScaledCount() >= 2) {
            drain();
            QThread::usleep(500);
        }
        if (pushed < frames)
            videoIn.read(reinterpret_cast<char*>(picture->pData), kFrameBytes);
        picture->llTimestamp = int64_t(pushed) * 1000 / kFps;
        holder.PushFrame(picture);
        ++pushed;
        while (samples * 1000 / 48000 < int64_t(pushed) * 1000 / kFps &&
               audioIn.read(reinterpret_cast<char*>(sound->pData), 4096)) {
            samples += 1024;
            sound->llTimestamp = samples * 1000 / 48000;
            holder.PushFrame(sound);
        }
        drain();
    }
    QThread::msleep(30);
    drain();
    holder.Close();
    drain();
    std::fprintf(stderr, "ours: pictures in %d, out %d\n", pushed, out);
    return 0;
}

std::string Psnr(const std::string& encoded, const std::string& raw, const std::string& log, int frames)
{
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    if (!tsbench::RunChild({"ffmpeg", "-v", "info", "-nostats", "-i", encoded, "-f", "rawvideo", "-pix_fmt", "bgra",
                            "-s", size, "-r", "25", "-i", raw, "-lavfi",
                            "[1:v]vflip,format=gbrp[ref];[0:v]format=gbrp[dist];[dist][ref]psnr", "-frames:v",
                            std::to_string(frames), "-f", "null", "-"},
                           log)
             .ok)
        return "n/a";
    const std::string text = tsbench::ReadFile(log);
    const size_t at = text.rfind("average:");
    return at == std::string::npos ? "n/a" : text.substr(at + 8, text.find(' ', at + 8) - at - 8);
}

int CountFrames(const std::string& path)
{
    FILE* p = popen(("ffprobe -v error -count_frames -select_streams 0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                     path).c_str(), "r");
    if (!p)
        return -1;
    char buf[64] = {0};
    const bool got = std::fgets(buf, sizeof(buf), p) != nullptr;
    pclose(p);
    return got ? std::atoi(buf) : -1;
}

// The ffmpeg command line at the filter's settings; `pad` clones of the last picture follow.
std::vector<std::string> FfmpegArgs(const std::string& raw, const std::string& audioRaw, const std::string& prefix,
                                    int pad)
{
    const std::string filters = "vflip," + (pad > 0 ? "tpad=stop_mode=clone:stop=" + std::to_string(pad) + "," : "") +
                                "format=yuv420p";
    return {"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "1280x720", "-r", "25", "-i",
            raw, "-f", "s16le", "-ar", "48000", "-ac", "2", "-i", audioRaw, "-map", "0:v", "-vf", filters, "-c:v",
            "libx264", "-profile:v", "high", "-level", "41", "-b:v", "1200k", "-maxrate", "1200k", "-bufsize", "1200k",
            "-g", "50", "-bf", "0", "-colorspace", "smpte170m", "-color_primaries", "bt709", "-color_trc",
            "iec61966-2-1", "-color_range", "tv", "-f", "h264", prefix + ".h264", "-map", "1:a", "-c:a", "aac",
            "-b:a", std::to_string(2 * kAudioPerChannel), "-f", "adts", prefix + ".aac"};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "--child")
        return RunOurs(argv[2], argv[3], argv[4], std::atoi(argv[5]));

    const int frames = tsbench::Option(argc, argv, "--frames", 150);
    const std::string dir = tsbench::Option(argc, argv, "--dir", "/tmp/bench_encoder");
    std::filesystem::create_directories(dir);
    const std::string audioRaw = dir + "/tone.s16";
    MakeTone(audioRaw, frames);
    MakeSyntheticClip(dir + "/synthetic.bgra", frames);
    // A real clip: encoded once from a lavfi source, decoded once to bottom-up BGRA.
    const std::string n = std::to_string(frames);
    if (!tsbench::RunFfmpeg({"-f", "lavfi", "-i", "mandelbrot=s=1280x720:r=25", "-frames:v", n, "-c:v", "libx264",
                             "-crf", "16", dir + "/real.mp4"}) ||
        !tsbench::RunFfmpeg({"-i", dir + "/real.mp4", "-vf", "vflip", "-pix_fmt", "bgra", "-f", "rawvideo",
                             dir + "/real.bgra"})) {
        std::fprintf(stderr, "cannot make the real clip with ffmpeg\n");
        return 1;
    }

    std::printf("%-10s %-7s %8s %8s %10s %7s %7s %9s\n", "clip", "path", "cpu_s", "wall_s", "peak_MiB", "in", "out",
                "psnr_dB");
    for (const std::string clip : {"synthetic", "real"}) {
        const std::string raw = dir + "/" + clip + ".bgra";
        const std::string ours = dir + "/" + clip + "_ours";
        const std::string ff = dir + "/" + clip + "_ffmpeg";
        const tsbench::Measure mo =
            tsbench::RunChild({"/proc/self/exe", "--child", raw, audioRaw, ours, n}, ours + ".log");
        const std::string ourIn = [&] {
            const std::string log = tsbench::ReadFile(ours + ".log");
            const size_t at = log.find("pictures in ");
            return at == std::string::npos ? std::string("?") : log.substr(at + 12, log.find(',', at) - at - 12);
        }();
        // ffmpeg as is, and with the same padding pictures (clones of the last) that the filter
        // needed to bring all pictures out, so both encode the same number of pictures.
        const int pad = std::max(0, std::atoi(ourIn.c_str()) - frames);
        const tsbench::Measure mf = tsbench::RunChild(FfmpegArgs(raw, audioRaw, ff, 0), ff + ".log");
        const tsbench::Measure mp = tsbench::RunChild(FfmpegArgs(raw, audioRaw, ff + "_pad", pad), ff + "_pad.log");
        const char* rows[3] = {"encoder", "ffmpeg", "ff+pad"};
        const tsbench::Measure* ms[3] = {&mo, &mf, &mp};
        const std::string prefixes[3] = {ours, ff, ff + "_pad"};
        const std::string ins[3] = {ourIn, n, std::to_string(frames + pad)};
        for (int i = 0; i < 3; ++i) {
            const int outFrames = CountFrames(prefixes[i] + ".h264");
            std::printf("%-10s %-7s %8.2f %8.2f %10.1f %7s %7d %9s%s\n", clip.c_str(), rows[i], ms[i]->cpu,
                        ms[i]->wall, ms[i]->peakMiB(), ins[i].c_str(), outFrames,
                        Psnr(prefixes[i] + ".h264", raw, prefixes[i] + "_psnr.log", frames).c_str(),
                        ms[i]->ok ? "" : "  (failed, see log)");
        }
        std::printf("%-10s cpu ratio encoder/ffmpeg: %.3f, encoder/ff+pad: %.3f   aac frames: encoder %d, ffmpeg %d\n",
                    clip.c_str(), mf.cpu > 0 ? mo.cpu / mf.cpu : 0.0, mp.cpu > 0 ? mo.cpu / mp.cpu : 0.0,
                    CountFrames(ours + ".aac"), CountFrames(ff + ".aac"));
        std::fflush(stdout);
    }
    return 0;
}
