// Decodes a 60 s 1280x720 25 fps H.264/AAC file unpaced through the file source into bottom-up
// BGRA and 48 kHz s16 stereo, and the same file with
//   ffmpeg -threads N -i f.mp4 -vf vflip -pix_fmt bgra -f null -
// with the same decoder thread count. Each runs as a child process, so that CPU time and peak
// memory come from the same place (wait4). Prints the figures, the CPU and memory ratios next
// to the reference command, and what each stage held at our highest sampled RSS.
//
// Usage: bench_file_source [file.mp4]   (without a file one is made in a temporary folder)
#include "BenchSupport.h"
#include "CFileSourceProcess.h"
#include "TsMediaDecoder.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <vector>

namespace {

// Child: one pass through the file with the file source, popping frames as fast as they come.
int DecodeWithSource(const char* path)
{
    TsConfigureAllocator();  // as the program does
    int argc = 1;
    char name[] = "bench_file_source";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto* source = new CFileSourceProcess(QString::fromUtf8(path), 0);
    QThread thread;
    source->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, source, &CFileSourceProcess::slotOpen);
    thread.start();

    int64_t videoFrames = 0, audioSamples = 0;
    int64_t lastVideo = -1, lastAudio = -1;
    bool videoLooped = false, audioLooped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    auto nextSample = std::chrono::steady_clock::now();
    long peakKiB = 0;
    std::string peakCensus;
    while (!(videoLooped && audioLooped) && std::chrono::steady_clock::now() < deadline) {
        if (std::chrono::steady_clock::now() >= nextSample) {
            nextSample += std::chrono::milliseconds(100);
            const long kib = tsbench::RssKiB();
            if (kib > peakKiB) {
                peakKiB = kib;
                peakCensus = tsbench::CensusLine();
            }
        }
        bool any = false;
        while (auto frame = source->PopVideoFrame()) {
            any = true;
            if (frame->llPosition < lastVideo)
                videoLooped = true;
            lastVideo = frame->llPosition;
            if (!videoLooped)
                ++videoFrames;
        }
        while (auto frame = source->PopAudioFrame()) {
            any = true;
            if (frame->llPosition < lastAudio)
                audioLooped = true;
            lastAudio = frame->llPosition;
            if (!audioLooped)
                audioSamples += frame->iLength / 4;
        }
        if (!any)
            QThread::msleep(2);
    }
    source->RequestStop();
    thread.quit();
    thread.wait(5000);
    source->Close();
    delete source;
    std::fprintf(stderr, "  file source: %lld pictures, %.2f s of sound\n", static_cast<long long>(videoFrames),
                 audioSamples / 48000.0);
    std::printf("  held at the highest sampled RSS (%.1f MiB, sampled every 100 ms):\n", peakKiB / 1024.0);
    tsbench::PrintCensus(peakCensus, "    ");
    std::fflush(stdout);
    return videoLooped && audioLooped ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--decode") == 0)
        return DecodeWithSource(argv[2]);

    QTemporaryDir dir;
    std::string file;
    if (argc >= 2) {
        file = argv[1];
    } else {
        file = dir.filePath("bench_720p_60s.mp4").toStdString();
        std::printf("making %s ...\n", file.c_str());
        if (!tsbench::RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:d=60", "-f", "lavfi", "-i",
                                 "sine=frequency=1000:sample_rate=48000:d=60", "-c:v", "libx264", "-preset", "veryfast",
                                 "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", file})) {
            std::fprintf(stderr, "could not make the test file\n");
            return 1;
        }
    }
    const int threads = TsMediaDecoder::DecoderThreadCount();
    std::printf("decoder threads: %d\n", threads);

    const tsbench::Measure ours = tsbench::RunChild({argv[0], "--decode", file});
    const std::vector<std::string> reference{"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-threads",
                                             std::to_string(threads), "-i", file, "-vf", "vflip", "-pix_fmt", "bgra",
                                             "-f", "null", "-"};
    const tsbench::Measure ffmpeg = tsbench::RunChild(reference);
    if (!ours.ok || !ffmpeg.ok) {
        std::fprintf(stderr, "a run failed (file source %s, ffmpeg %s)\n", ours.ok ? "ok" : "failed",
                     ffmpeg.ok ? "ok" : "failed");
        return 1;
    }
    std::printf("%-12s %8s %8s %8s %8s %10s\n", "", "CPU s", "user s", "sys s", "wall s", "peak MiB");
    for (const auto& row : {std::make_pair("file source", ours), std::make_pair("ffmpeg", ffmpeg)})
        std::printf("%-12s %8.2f %8.2f %8.2f %8.2f %10.1f\n", row.first, row.second.cpu, row.second.user,
                    row.second.sys, row.second.wall, row.second.peakMiB());
    std::printf("reference: %s\n", tsbench::CommandLine(reference).c_str());
    std::printf("CPU ratio (file source / ffmpeg): %.3f (user %.3f, system %.3f)\n", ours.cpu / ffmpeg.cpu,
                ffmpeg.user > 0 ? ours.user / ffmpeg.user : 0.0, ffmpeg.sys > 0 ? ours.sys / ffmpeg.sys : 0.0);
    std::printf("peak memory ratio: %.3f\n", ours.peakMiB() / ffmpeg.peakMiB());
    return 0;
}
