// Feeds identical raw bottom-up BGRA 1280x720 pictures and 48 kHz s16 stereo sound, each side in
// a child process, through:
//   encoder  the encoder filter (unpaced, with back-pressure so nothing is displaced);
//   x264     the filter's own conversion, x264 and AAC calls on one thread without the filter:
//            the floor the filter's machinery (copy, workers, queues, audio clock) adds to;
//   ffmpeg   the ffmpeg command line at the same x264 and AAC settings;
//   ff+pad   the same with the padding pictures below;
//   qsv      the encoder-filter holder with encoder type 1 on the test media-SDK library
//            (tools/fakemfx: x264 on the NV12 surfaces), an Intel adapter in a sysfs of its own,
//            fed at 25 pictures a second (its filter takes pictures without back-pressure);
//   ff-qsv   the ffmpeg command line with libx264 at the test library's settings, on the same
//            pictures and padding as qsv.
// Prints CPU seconds, wall seconds, peak memory, pictures in/out and PSNR (RGB, first N pictures)
// against the common input, and the CPU ratios of the rounds.
//
// The filter does not drain x264 at close, so it (and the x264 row) is fed clones of the last
// picture until N pictures came out: x264 analyses about 46 pictures (look-ahead and frame
// threads) that it never encodes. "ffmpeg" analyses and encodes N, "ff+pad" both N + pad, so
// encoder/ffmpeg overstates the filter's cost and encoder/ff+pad understates it; encoder/x264
// compares the same x264 work.
//
//   bench_encoder [--frames N] [--runs R] [--callgrind 1] [--dir DIR]
// --runs: rounds per clip, sides in rotating order; CPU as min/median/max, ratios per round.
// --callgrind 1: one round under valgrind's callgrind, instruction counts instead of CPU time
// (independent of the machine's load; slow, use a small N).
// For steady figures pin it to free cores: taskset -c 2,3 bench_encoder --runs 5
// Needs ffmpeg on PATH (and valgrind for --callgrind). Prints figures only.
#include "BenchSupport.h"
#include "CHWDevice.h"
#include "FaacEncoder.h"
#include "TsEncoderFilterHolder.h"
#include "TsHardwareProbes.h"
#include "TsIntelQsvEncoderFilter.h"
#include "X264Encoder.h"
#include "pipeline_encode.h"

#include <QCoreApplication>
#include <QThread>

#include <libyuv/convert.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 25;
constexpr int kBitRate = 1228800;        // 1200 kbit/s in x264's units
constexpr int kKeyIntervalMs = 2000;     // keyint 50
constexpr int kAudioPerChannel = 131072;  // the encoder total is twice this
constexpr int64_t kFrameBytes = int64_t(kWidth) * kHeight * 4;
constexpr int kSoundBlockBytes = 4096;   // 1024 stereo samples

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

TsVideoEncoderParams VideoParams()
{
    TsVideoEncoderParams video;
    video.iWidth = kWidth;
    video.iHeight = kHeight;
    video.iBitRate = kBitRate;
    video.iFrameRate = kFps;
    video.iKeyFrameInterval = kKeyIntervalMs;
    return video;
}

// The VA display of the qsv side: the test library takes any handle.
class BenchVaDevice : public CHWDevice {
public:
    mfxStatus Init(mfxHDL, mfxU16, mfxU32) override { return MFX_ERR_NONE; }
    mfxStatus Reset() override { return MFX_ERR_NONE; }
    mfxStatus GetHandle(mfxHandleType type, mfxHDL* hdl) override
    {
        if (type != MFX_HANDLE_VA_DISPLAY || !hdl)
            return MFX_ERR_UNSUPPORTED;
        *hdl = this;
        return MFX_ERR_NONE;
    }
    mfxStatus SetHandle(mfxHandleType, mfxHDL) override { return MFX_ERR_UNSUPPORTED; }
    mfxStatus RenderFrame(mfxFrameSurface1*, mfxFrameAllocator*) override { return MFX_ERR_UNSUPPORTED; }
    mfxStatus Close() override { return MFX_ERR_NONE; }
};

// Child mode: the encoder filter (holder of encoder type `type`) from raw files to
// PREFIX.h264 / PREFIX.aac.
int RunOurs(const std::string& videoPath, const std::string& audioPath, const std::string& outPrefix, int frames,
            int type = 0)
{
    int argc = 1;
    char name[] = "bench_encoder";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    if (type == TsEncoderFilterHolder::kIntelQuickSync) {
        const std::string sysfs = outPrefix + "_sysfs";
        std::filesystem::create_directories(sysfs + "/card0/device");
        std::ofstream(sysfs + "/card0/device/vendor") << "0x8086\n";
        SetDrmSysfsRoot(sysfs);
        CEncodingPipeline::SetDeviceFactory([] { return std::unique_ptr<CHWDevice>(new BenchVaDevice); });
    }
    TsAudioEncoderParams audio{48000, 2, kAudioPerChannel};
    TsEncoderFilterHolder holder(VideoParams(), audio, type);
    if (holder.Open() != 0)
        return 1;
    if (type != 0 && !dynamic_cast<TsIntelQsvEncoderFilter*>(holder.GetEncoderFilter())) {
        std::fprintf(stderr, "the holder fell back to x264; not the hardware path\n");
        return 1;
    }
    TsEncoderFilter* filter = holder.GetEncoderFilter();

    std::ifstream videoIn(videoPath, std::ios::binary);
    std::ifstream audioIn(audioPath, std::ios::binary);
    std::ofstream h264(outPrefix + ".h264", std::ios::binary);
    std::ofstream aac(outPrefix + ".aac", std::ios::binary);
    // As in the live chain, each picture (in a pooled buffer, like the channel's flipped copies)
    // and each sound block is a fresh frame handed over to the filter. The padding clones are
    // copied here from the last picture into buffers of the same pool.
    const auto pool = std::make_shared<TsFrameBufferPool>();
    std::vector<uint8_t> last(kFrameBytes);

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
    // The hardware filter hands each picture to the pipeline's own thread at once, so nothing
    // holds the feed back: its pictures come at the live rate, as from a channel.
    const auto start = std::chrono::steady_clock::now();
    while (out < frames) {
        // Two raw and two scaled pictures stay queued: the encode worker never starves while
        // this thread sleeps 2 ms (a picture takes x264 tens of ms), and polls stay rare.
        while (filter->RawPictureCount() >= 2 || filter->ScaledCount() >= 2) {
            drain();
            QThread::usleep(2000);
        }
        if (type != 0)
            std::this_thread::sleep_until(start + std::chrono::milliseconds(int64_t(pushed) * 1000 / kFps));
        auto picture = CreateFrameHolder();
        picture->iType = FrameHolder::kVideo;
        picture->iWidth = kWidth;
        picture->iHeight = kHeight;
        picture->iBytesPerPixel = 4;
        picture->llTimestamp = int64_t(pushed) * 1000 / kFps;
        uint8_t* bytes = pool->Take(kFrameBytes);
        picture->AdoptPooledData(bytes, static_cast<int32_t>(kFrameBytes), pool);
        if (pushed < frames) {
            videoIn.read(reinterpret_cast<char*>(bytes), kFrameBytes);
            if (pushed == frames - 1)
                std::memcpy(last.data(), bytes, kFrameBytes);
        } else {
            std::memcpy(bytes, last.data(), kFrameBytes);
        }
        holder.PushFrame(std::move(picture));
        ++pushed;
        while (samples * 1000 / 48000 < int64_t(pushed) * 1000 / kFps) {
            auto sound = CreateFrameHolder();
            sound->ResetData(new uint8_t[kSoundBlockBytes], kSoundBlockBytes);
            if (!audioIn.read(reinterpret_cast<char*>(sound->pData), kSoundBlockBytes))
                break;
            samples += 1024;
            sound->iType = FrameHolder::kAudio;
            sound->iChannels = 2;
            sound->iSampleRate = 48000;
            sound->iBitsPerSample = 16;
            sound->llTimestamp = samples * 1000 / 48000;
            holder.PushFrame(std::move(sound));
        }
        drain();
    }
    holder.Close();
    drain();
    std::fprintf(stderr, "pictures in %d, out %d\n", pushed, out);
    return 0;
}

// Child mode: the calls the filter makes for each picture and sound block (libyuv's BGRA to
// I420 keeping the rows bottom-up, x264 turning them upright, the AAC encoder), on this thread.
// Padded like the filter: clones of the last picture until N pictures came out.
int RunFloor(const std::string& videoPath, const std::string& audioPath, const std::string& outPrefix, int frames)
{
    const TsVideoEncoderParams v = VideoParams();
    X264Encoder video;
    FaacEncoder audio;
    if (!video.Init(v.iWidth, v.iHeight, v.iFrameRate, v.iBitRate, v.iKeyFrameInterval, v.strProfile,
                    v.bLowLatency) ||
        !audio.Init(48000, 2, kAudioPerChannel))
        return 1;
    std::ifstream videoIn(videoPath, std::ios::binary);
    std::ifstream audioIn(audioPath, std::ios::binary);
    std::ofstream h264(outPrefix + ".h264", std::ios::binary);
    std::ofstream aac(outPrefix + ".aac", std::ios::binary);
    std::vector<uint8_t> bgra(kFrameBytes);
    std::vector<uint8_t> i420(kWidth * kHeight * 3 / 2);
    std::vector<uint8_t> pcm(kSoundBlockBytes);
    uint8_t* y = i420.data();
    uint8_t* u = y + kWidth * kHeight;
    uint8_t* vPlane = u + kWidth * kHeight / 4;
    EncodedAudioFrameList encoded;
    auto writeSound = [&] {
        for (const auto& frame : encoded.Frames())
            aac.write(reinterpret_cast<const char*>(frame->pData.get()), frame->iSize);
        encoded.Clear();
    };

    int out = 0;
    int pushed = 0;
    int64_t samples = 0;
    while (out < frames) {
        if (pushed < frames)
            videoIn.read(reinterpret_cast<char*>(bgra.data()), kFrameBytes);
        libyuv::ARGBToI420(bgra.data(), kWidth * 4, y, kWidth, u, kWidth / 2, vPlane, kWidth / 2, kWidth, kHeight);
        VideoPicture picture;
        picture.pPlanes[0] = y;
        picture.pPlanes[1] = u;
        picture.pPlanes[2] = vPlane;
        picture.iStrides[0] = kWidth;
        picture.iStrides[1] = kWidth / 2;
        picture.iStrides[2] = kWidth / 2;
        picture.llPts = int64_t(pushed) * 1000 / kFps;
        ++pushed;
        EncodedVideoPacket packet;
        if (video.Encode(picture, packet) == 0) {
            if (out < frames)
                h264.write(reinterpret_cast<const char*>(packet.pData.get()), packet.iSize);
            ++out;
        }
        while (samples * 1000 / 48000 < int64_t(pushed) * 1000 / kFps &&
               audioIn.read(reinterpret_cast<char*>(pcm.data()), kSoundBlockBytes)) {
            samples += 1024;
            audio.Encode(pcm.data(), kSoundBlockBytes, encoded);
            writeSound();
        }
    }
    audio.Flush(encoded);
    writeSound();
    std::fprintf(stderr, "pictures in %d, out %d\n", pushed, out);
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
    return {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "1280x720", "-r",
            "25", "-i", raw, "-f", "s16le", "-ar", "48000", "-ac", "2", "-i", audioRaw, "-map", "0:v", "-vf", filters,
            "-c:v", "libx264", "-profile:v", "high", "-level", "41", "-b:v", "1200k", "-maxrate", "1200k", "-bufsize",
            "1200k", "-g", "50", "-bf", "0", "-colorspace", "smpte170m", "-color_primaries", "bt709", "-color_trc",
            "iec61966-2-1", "-color_range", "tv", "-f", "h264", prefix + ".h264", "-map", "1:a", "-c:a", "aac",
            "-b:a", std::to_string(2 * kAudioPerChannel), "-f", "adts", prefix + ".aac"};
}

// The ffmpeg command line at the test media-SDK library's x264 settings for the qsv side:
// veryfast/zerolatency, one thread, NV12 in, the filter's kbit/s with a 1 % higher maximum,
// keyint 250, no B-frames; `pad` clones of the last picture follow.
std::vector<std::string> FfmpegQsvArgs(const std::string& raw, const std::string& audioRaw, const std::string& prefix,
                                       int pad)
{
    const int kbps = kBitRate / 1000;
    const std::string filters = "vflip," + (pad > 0 ? "tpad=stop_mode=clone:stop=" + std::to_string(pad) + "," : "") +
                                "format=nv12";
    return {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "1280x720", "-r",
            "25", "-i", raw, "-f", "s16le", "-ar", "48000", "-ac", "2", "-i", audioRaw, "-map", "0:v", "-vf", filters,
            "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-threads", "1", "-b:v",
            std::to_string(kbps) + "k", "-maxrate", std::to_string(kbps * 101 / 100) + "k", "-bufsize",
            std::to_string(kbps * 101 / 100) + "k", "-g", "250", "-bf", "0", "-f", "h264", prefix + ".h264", "-map",
            "1:a", "-c:a", "aac", "-b:a", std::to_string(2 * kAudioPerChannel), "-f", "adts", prefix + ".aac"};
}

// The number after `key` in a child's log, or -1.
long long NumberAfter(const std::string& log, const std::string& key)
{
    const size_t at = log.rfind(key);
    if (at == std::string::npos)
        return -1;
    std::string digits;
    for (size_t i = at + key.size(); i < log.size() && (std::isdigit(static_cast<unsigned char>(log[i])) ||
                                                         log[i] == ',' || log[i] == ' ');
         ++i) {
        if (log[i] != ',' && log[i] != ' ')
            digits += log[i];
    }
    return digits.empty() ? -1 : std::atoll(digits.c_str());
}

struct Side {
    Side(const char* sideName, std::string outPrefix, std::vector<std::string> args, int pictures = 0)
        : name(sideName), prefix(std::move(outPrefix)), argv(std::move(args)), in(pictures)
    {
    }
    const char* name;
    std::string prefix;
    std::vector<std::string> argv;
    int in;  // pictures given to the side; read from the log of our two children
    std::vector<double> cpu;
    std::vector<double> wall;
    long peakKiB = 0;
    long long instructions = -1;
    bool failed = false;
};

using tsbench::Median;

std::string Range(const std::vector<double>& values, const char* format)
{
    if (values.empty())
        return "n/a";
    char text[96];
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::snprintf(text, sizeof(text), format, *low, Median(values), *high);
    return text;
}

// This program's own path: under valgrind /proc/self/exe would name valgrind.
std::filesystem::path SelfPath()
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

// libhwy (loaded with libavcodec through libjxl) times itself with rdtscp while loading, which
// valgrind 3.19 cannot execute; the shim beside this program stands in for that probe.
std::string HwyShimPath()
{
    return (SelfPath().parent_path() / "libbench_hwy_timer_shim.so").string();
}

void RunSide(Side& side, bool callgrind)
{
    std::vector<std::string> argv = side.argv;
    if (callgrind) {
        const std::vector<std::string> valgrind{"env", "LD_PRELOAD=" + HwyShimPath(), "valgrind", "--tool=callgrind",
                                                "--callgrind-out-file=" + side.prefix + ".callgrind"};
        argv.insert(argv.begin(), valgrind.begin(), valgrind.end());
    }
    const tsbench::Measure m = tsbench::RunChild(argv, side.prefix + ".log");
    const std::string log = tsbench::ReadFile(side.prefix + ".log");
    side.failed = side.failed || !m.ok;
    side.cpu.push_back(m.cpu);
    side.wall.push_back(m.wall);
    side.peakKiB = std::max(side.peakKiB, m.peakKiB);
    if (callgrind)
        side.instructions = NumberAfter(log, "Collected :");
    const long long in = NumberAfter(log, "pictures in ");
    if (in > 0)
        side.in = static_cast<int>(in);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 7 && std::string(argv[1]) == "--child") {
        const std::string mode = argv[2];
        if (mode == "filter")
            return RunOurs(argv[3], argv[4], argv[5], std::atoi(argv[6]));
        if (mode == "floor")
            return RunFloor(argv[3], argv[4], argv[5], std::atoi(argv[6]));
        if (mode == "qsv")
            return RunOurs(argv[3], argv[4], argv[5], std::atoi(argv[6]), TsEncoderFilterHolder::kIntelQuickSync);
        return 2;
    }

    const int frames = tsbench::Option(argc, argv, "--frames", 150);
    const bool callgrind = tsbench::Option(argc, argv, "--callgrind", 0) != 0;
    const int runs = callgrind ? 1 : std::max(1, tsbench::Option(argc, argv, "--runs", 1));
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

    std::printf("%d pictures, %d round(s)%s\n", frames, runs, callgrind ? ", instruction counts under callgrind" : "");
    std::printf("%-10s %-8s %-22s %7s %9s %5s %5s %10s\n", "clip", "path",
                callgrind ? "instructions_G" : "cpu_s min/med/max", "wall_s", "peak_MiB", "in", "out", "psnr_dB");
    for (const std::string clip : {"synthetic", "real"}) {
        const std::string raw = dir + "/" + clip + ".bgra";
        const std::string base = dir + "/" + clip;
        const std::string self = SelfPath().string();
        constexpr int kSides = 6;
        Side sides[kSides] = {
            {"encoder", base + "_ours", {self, "--child", "filter", raw, audioRaw, base + "_ours", n}},
            {"x264", base + "_floor", {self, "--child", "floor", raw, audioRaw, base + "_floor", n}},
            {"ffmpeg", base + "_ffmpeg", FfmpegArgs(raw, audioRaw, base + "_ffmpeg", 0), frames},
            {"ff+pad", base + "_ffmpeg_pad", {}},
            {"qsv", base + "_qsv",
             {"env", "LD_LIBRARY_PATH=" TS_FAKEMFX_DIR, self, "--child", "qsv", raw, audioRaw, base + "_qsv", n}},
            {"ff-qsv", base + "_ffmpeg_qsv", {}},
        };
        Side& ours = sides[0];
        Side& floor = sides[1];
        Side& ffmpeg = sides[2];
        Side& padded = sides[3];
        Side& qsv = sides[4];
        Side& ffQsv = sides[5];
        // ff+pad and ff-qsv get as many clones of the last picture as their filter needed in
        // the first round.
        RunSide(ours, callgrind);
        RunSide(qsv, callgrind);
        const int pad = std::max(0, ours.in - frames);
        padded.argv = FfmpegArgs(raw, audioRaw, padded.prefix, pad);
        padded.in = frames + pad;
        const int qsvPad = std::max(0, qsv.in - frames);
        ffQsv.argv = FfmpegQsvArgs(raw, audioRaw, ffQsv.prefix, qsvPad);
        ffQsv.in = frames + qsvPad;
        std::vector<double> ratioFfmpeg, ratioPadded, ratioFloor, ratioQsv;
        for (int round = 0; round < runs; ++round) {
            // Rotating order, so a slow spell of the machine does not always hit the same side.
            for (int k = 0; k < kSides; ++k) {
                Side& side = sides[(k + round) % kSides];
                if (round == 0 && (&side == &ours || &side == &qsv))
                    continue;
                RunSide(side, callgrind);
            }
            ratioFfmpeg.push_back(ours.cpu.back() / std::max(1e-9, ffmpeg.cpu.back()));
            ratioPadded.push_back(ours.cpu.back() / std::max(1e-9, padded.cpu.back()));
            ratioFloor.push_back(ours.cpu.back() / std::max(1e-9, floor.cpu.back()));
            ratioQsv.push_back(qsv.cpu.back() / std::max(1e-9, ffQsv.cpu.back()));
        }
        for (Side& side : sides) {
            char measure[40];
            if (callgrind)
                std::snprintf(measure, sizeof(measure), "%.3f", side.instructions / 1e9);
            std::printf("%-10s %-8s %-22s %7.2f %9.1f %5d %5d %10s%s\n", clip.c_str(), side.name,
                        callgrind ? measure : Range(side.cpu, "%.2f %.2f %.2f").c_str(), Median(side.wall),
                        side.peakKiB / 1024.0, side.in, CountFrames(side.prefix + ".h264"),
                        Psnr(side.prefix + ".h264", raw, side.prefix + "_psnr.log", frames).c_str(),
                        side.failed ? "  (failed, see log)" : "");
        }
        if (callgrind) {
            const double o = static_cast<double>(ours.instructions);
            std::printf("%-10s instruction ratio encoder/ffmpeg %.3f, encoder/ff+pad %.3f, encoder/x264 %.3f, "
                        "qsv/ff-qsv %.3f\n",
                        clip.c_str(), o / ffmpeg.instructions, o / padded.instructions, o / floor.instructions,
                        static_cast<double>(qsv.instructions) / ffQsv.instructions);
        } else {
            std::printf("%-10s cpu ratio min/med/max encoder/ffmpeg %s, encoder/ff+pad %s, encoder/x264 %s, "
                        "qsv/ff-qsv %s\n",
                        clip.c_str(), Range(ratioFfmpeg, "%.3f %.3f %.3f").c_str(),
                        Range(ratioPadded, "%.3f %.3f %.3f").c_str(), Range(ratioFloor, "%.3f %.3f %.3f").c_str(),
                        Range(ratioQsv, "%.3f %.3f %.3f").c_str());
        }
        std::printf("%-10s aac frames: encoder %d, x264 %d, ffmpeg %d\n", clip.c_str(), CountFrames(ours.prefix + ".aac"),
                    CountFrames(floor.prefix + ".aac"), CountFrames(ffmpeg.prefix + ".aac"));
        std::fflush(stdout);
    }
    return 0;
}
