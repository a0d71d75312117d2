// A capture device through the device source against the ffmpeg command line, and the picture
// conversion per camera format.
//
// 1. A 1080p30 YUYV virtual camera with a 1 kHz mono tone, paced by realtime/arealtime, for
//    60 s through TsPhysicalDeviceProcess (25 pictures a second kept, BGRA bottom-up, s16 stereo
//    48 kHz) to a consumer that drains it, beside
//      ffmpeg -f lavfi -i <same graph> -vf fps=25,vflip,format=bgra -af aformat=s16:48000:stereo -f null -
//    each a child process (CPU time from wait4). Prints CPU seconds and the ratio.
// 2. TsConvertToBgraBottomUp per format at 1280x720 and 1920x1080: milliseconds per picture.
//
// Usage: bench_device_source [--seconds 60] [--repeat 60]
#include "BenchSupport.h"
#include "TsCaptureBackend.h"
#include "TsDShowDeviceDiscovery.h"
#include "TsPhysicalDeviceProcess.h"
#include "TsPictureConvert.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Measures what it costs to capture from a simulated camera through TsPhysicalDeviceProcess,
// compared with ffmpeg running the same filter graph, and then times the picture conversion alone.
// The parent starts itself with --capture, which leads to CaptureWithSource, and then runs the
// ffmpeg reference, so each side's CPU time is counted in a separate process. Both sides take
// their graph from CameraGraph, which keeps the input identical. ConversionTimes runs last, in the
// parent, on pictures built by MakePicture.
std::string CameraGraph(int seconds)
{
    const std::string d = std::to_string(seconds);
    // The realtime and arealtime filters hold the generators to the clock; without them the graph
    // would run as fast as the CPU allows. The labels out0 and out1 give lavfi its separate video
    // and audio outputs.
    return "testsrc2=size=1920x1080:rate=30:d=" + d + ",format=yuyv422,realtime[out0];" +
           "sine=frequency=1000:sample_rate=48000:d=" + d + ",aformat=sample_fmts=s16:channel_layouts=mono,arealtime[out1]";
}

// Child: the camera through the device source for the given seconds, drained every 5 ms.
int CaptureWithSource(int seconds)
{
    // QCoreApplication keeps references to argc and argv, so these locals are declared before it
    // and outlive it.
    int argc = 1;
    char name[] = "bench_device_source";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    TsDShowDeviceDiscovery* discovery = TsDShowDeviceDiscovery::GetInstance();
    // The camera is registered before the refresh and before the source is built, under the same
    // name that the parameters below ask for.
    discovery->RegisterVirtualVideoDevice("Bench Camera", CameraGraph(seconds), {{0, 1920, 1080, 30}});
    discovery->RefreshDevices();

    struSourceParam param;
    param.device.strVideoDevice = QStringLiteral("Bench Camera");
    param.device.strVideoFormat = QStringLiteral("RGB32");
    param.device.strAudioRate = QString::fromUtf8("自动");
    param.device.iWidth = 1920;
    param.device.iHeight = 1080;
    // The camera delivers 30 pictures a second while 25 are requested, so the run includes the
    // rate reduction that fps=25 performs in the reference.
    param.device.iFrameRate = 25;
    TsPhysicalDeviceProcess source(0, param);
    source.Start();

    int64_t pictures = 0, sampleFrames = 0;
    // The clock ends the run, not the end of the graph, so startup time counts against the
    // pictures received.
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        // Both queues are emptied before each sleep, so the consumer does not hold the source back
        // for longer than about one pause.
        while (auto frame = source.PopVideoFrame())
            ++pictures;
        // A stereo s16 sample frame takes 4 bytes, so a block of 3840 bytes adds 960 frames, or 20
        // ms at 48 kHz.
        while (auto frame = source.PopAudioFrame())
            sampleFrames += frame->iLength / 4;
        QThread::msleep(5);
    }
    source.Close();
    std::fprintf(stderr, "  device source: %lld pictures, %.2f s of sound\n", static_cast<long long>(pictures),
                 sampleFrames / 48000.0);
    // The exit code tells the parent whether both pictures and sound arrived; a run with only one
    // of them counts as failed.
    return pictures > 0 && sampleFrames > 0 ? 0 : 1;
}

// The packet holds pointers into bytes, so bytes must not be resized once the packet is filled,
// and a copied Picture would still point at the original's storage.
struct Picture {
    std::vector<uint8_t> bytes;
    TsCapturePacket packet;
};

// Non-flat content so no conversion meets a trivial picture.
bool MakePicture(TsPixelFormat format, int width, int height, const std::string& jpegDir, Picture* picture)
{
    // A JPEG decoder needs a valid image rather than random bytes, so ffmpeg encodes one. The
    // width alone names the file, which is enough for the two sizes used here.
    if (format == TsPixelFormat::MJPEG) {
        const std::string path = jpegDir + "/" + std::to_string(width) + ".jpg";
        if (!tsbench::RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + std::to_string(width) + "x" +
                                 std::to_string(height), "-frames:v", "1", "-c:v", "mjpeg", "-pix_fmt", "yuvj422p",
                                 "-q:v", "3", path}))
            return false;
        const std::string jpeg = tsbench::ReadFile(path);
        picture->bytes.assign(jpeg.begin(), jpeg.end());
        picture->packet.planes[0] = picture->packet.data = picture->bytes.data();
        picture->packet.size = static_cast<int>(picture->bytes.size());
        return !jpeg.empty();
    }
    picture->bytes.resize(static_cast<size_t>(TsPictureBytes(format, width, height)));
    // The fixed seed gives the same bytes on every run, so timings compare like with like.
    uint32_t state = 12345;
    for (uint8_t& b : picture->bytes) {
        // Unsigned arithmetic wraps at 32 bits by definition. The top byte is used because the low
        // bits of such a generator repeat quickly. The first step gives 87628868, whose top byte
        // is 5.
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    TsTightPlanes(format, width, height, picture->bytes.data(), &picture->packet);
    picture->packet.size = static_cast<int>(picture->bytes.size());
    return true;
}

// Prints one row per format and one column per size. A picture that can't be made shows "n/a" and
// a conversion that fails shows "failed", and the table carries on in both cases.
void ConversionTimes(int repeat)
{
    QTemporaryDir dir;
    const TsPixelFormat formats[] = {TsPixelFormat::YUYV,  TsPixelFormat::UYVY,  TsPixelFormat::NV12,
                                     TsPixelFormat::I420,  TsPixelFormat::YV12,  TsPixelFormat::RGB24,
                                     TsPixelFormat::BGR24, TsPixelFormat::RGB32, TsPixelFormat::BGR32,
                                     TsPixelFormat::Gray,  TsPixelFormat::MJPEG};
    std::printf("\nconversion to BGRA bottom-up, ms per picture (mean of %d)\n", repeat);
    std::printf("%-8s %10s %10s\n", "format", "1280x720", "1920x1080");
    for (TsPixelFormat format : formats) {
        std::printf("%-8s", TsPixelFormatName(format));
        for (const auto& size : {std::make_pair(1280, 720), std::make_pair(1920, 1080)}) {
            Picture picture;
            if (!MakePicture(format, size.first, size.second, dir.path().toStdString(), &picture)) {
                std::printf(" %10s", "n/a");
                continue;
            }
            // Four bytes per BGRA pixel, 8294400 for 1920x1080. The cast comes first so that the
            // whole product is computed in size_t.
            std::vector<uint8_t> out(static_cast<size_t>(size.first) * size.second * 4);
            // This first conversion is left out of the timing, so one-time costs such as touching
            // the output pages don't enter the mean. If it fails, the timed loop is skipped.
            bool ok = TsConvertToBgraBottomUp(picture.packet, format, size.first, size.second, out.data());
            const auto start = Clock::now();
            for (int i = 0; i < repeat && ok; ++i)
                ok = TsConvertToBgraBottomUp(picture.packet, format, size.first, size.second, out.data());
            // Dividing by repeat is right only when every pass ran, so the value is printed only
            // if ok is still true: 120 ms over 60 passes gives 2 ms.
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / repeat;
            if (ok)
                std::printf(" %10.3f", ms);
            else
                std::printf(" %10s", "failed");
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = tsbench::Option(argc, argv, "--seconds", 60);
    // The child takes its duration from argv[2], not from --seconds, so the parent has to pass the
    // number right after --capture.
    if (argc == 3 && std::strcmp(argv[1], "--capture") == 0)
        return CaptureWithSource(std::atoi(argv[2]));

    const std::string graph = CameraGraph(seconds);
    const std::vector<std::string> reference = {"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-f", "lavfi",
                                                "-i", graph, "-vf", "fps=25,vflip,format=bgra", "-af",
                                                "aformat=s16:48000:stereo", "-f", "null", "-"};
    std::printf("camera: %d s of 1920x1080 YUYV at 30/s with a 1 kHz mono tone, paced in real time\n", seconds);
    // The two runs follow one another and so don't compete for the CPU. As both are paced, this
    // part takes about twice the chosen seconds.
    const tsbench::Measure ours = tsbench::RunChild({argv[0], "--capture", std::to_string(seconds)});
    const tsbench::Measure ffmpeg = tsbench::RunChild(reference);
    if (!ours.ok || !ffmpeg.ok) {
        std::fprintf(stderr, "a run failed (device source %s, ffmpeg %s)\n", ours.ok ? "ok" : "failed",
                     ffmpeg.ok ? "ok" : "failed");
        return 1;
    }
    std::printf("%-14s %8s %8s %8s %8s %10s\n", "", "CPU s", "user s", "sys s", "wall s", "peak MiB");
    for (const auto& row : {std::make_pair("device source", ours), std::make_pair("ffmpeg", ffmpeg)})
        std::printf("%-14s %8.2f %8.2f %8.2f %8.2f %10.1f\n", row.first, row.second.cpu, row.second.user,
                    row.second.sys, row.second.wall, row.second.peakMiB());
    std::string command;
    // Quotes are added for display only, so that the printed command can be pasted into a shell:
    // the -vf value gets them because of its commas, while -vf itself stays bare.
    for (const std::string& arg : reference)
        command += (arg.find_first_of(" ;[],=") != std::string::npos && arg != "-" ? "'" + arg + "'" : arg) + " ";
    std::printf("CPU ratio (device source / ffmpeg): %.3f   reference: %s\n", ours.cpu / ffmpeg.cpu, command.c_str());

    ConversionTimes(tsbench::Option(argc, argv, "--repeat", 60));
    return 0;
}
