// One channel playing a 720p25 file: preview drawn by SDL's software renderer into an
// offscreen surface of the strip's size, output through the output manager to the encoder, a
// local nginx RTMP ingest and an MP4 file. Side by side, `ffmpeg -re` decodes the same file,
// converts it through BGRA and encodes it with libx264 + AAC at the same settings into the
// same kind of outputs. Each side runs in a child process; CPU seconds and peak memory come
// from wait4. Also: preview draw times for 720p and 1080p pictures, and our RSS over time.
//
//   bench_channels [--seconds N] [--dir DIR]      (N = 600 for the long run)
// Needs ffmpeg, ffprobe and nginx with the RTMP module. Prints figures only.
#include "BenchSupport.h"
#include "ITsPreviewSink.h"
#include "OutputFixtures.h"
#include "TSEducationClientExMedia.h"
#include "TSInputSourceManger.h"
#include "TSOutputManger.h"
#include "TsSingleton.h"
#include "TsTime.h"
#include "tsplayer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <SDL2/SDL.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPreviewWidth = 320;
constexpr int kPreviewHeight = 180;

// The SDL preview's drawing (streaming texture, fitted copy, present) on a software renderer
// over a surface, so no display is needed.
class SoftwarePreviewSink : public ITsPreviewSink {
public:
    ~SoftwarePreviewSink() override { ReleaseRendering(); }
    bool Attach(QWidget*) override { return true; }
    void Draw(const FrameHolder& picture) override
    {
        const auto start = std::chrono::steady_clock::now();
        if (!m_surface) {
            m_surface = SDL_CreateRGBSurfaceWithFormat(0, kPreviewWidth, kPreviewHeight, 32, SDL_PIXELFORMAT_ARGB8888);
            m_renderer = m_surface ? SDL_CreateSoftwareRenderer(m_surface) : nullptr;
        }
        if (!m_renderer)
            return;
        if (!m_texture || m_width != picture.iWidth || m_height != picture.iHeight) {
            if (m_texture)
                SDL_DestroyTexture(m_texture);
            m_texture = SDL_CreateTexture(m_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                          picture.iWidth, picture.iHeight);
            m_width = picture.iWidth;
            m_height = picture.iHeight;
        }
        const TsDisplayRect r =
            CTsPalyer::ComputeDisplayRect(0, 0, kPreviewWidth, kPreviewHeight, picture.iWidth, picture.iHeight, 0, 1);
        const SDL_Rect target{r.x, r.y, r.width, r.height};
        SDL_UpdateTexture(m_texture, nullptr, picture.pData, picture.iWidth * 4);
        SDL_SetRenderDrawColor(m_renderer, 0, 0, 0, 255);
        SDL_RenderClear(m_renderer);
        SDL_RenderCopy(m_renderer, m_texture, nullptr, &target);
        SDL_RenderPresent(m_renderer);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::lock_guard<std::mutex> lock(s_mutex);
        s_drawMs.push_back(ms);
    }
    void ReleaseRendering() override
    {
        if (m_texture)
            SDL_DestroyTexture(m_texture);
        if (m_renderer)
            SDL_DestroyRenderer(m_renderer);
        if (m_surface)
            SDL_FreeSurface(m_surface);
        m_texture = nullptr;
        m_renderer = nullptr;
        m_surface = nullptr;
    }
    void Stop() override {}

    static std::mutex s_mutex;
    static std::vector<double> s_drawMs;

private:
    SDL_Surface* m_surface = nullptr;
    SDL_Renderer* m_renderer = nullptr;
    SDL_Texture* m_texture = nullptr;
    int m_width = 0;
    int m_height = 0;
};
std::mutex SoftwarePreviewSink::s_mutex;
std::vector<double> SoftwarePreviewSink::s_drawMs;

long RssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// What malloc holds: in use, free inside its arenas, and mapped alone (large blocks), in KiB.
// RSS growing with "in use" is retention; growing with "free" is fragmentation.
std::string HeapFigures()
{
    const struct mallinfo2 info = mallinfo2();
    char text[160];
    std::snprintf(text, sizeof text, "heap in use %zu KiB free %zu KiB mapped %zu KiB", info.uordblks / 1024,
                  info.fordblks / 1024, info.hblkhd / 1024);
    return text;
}

// The GUI thread as the program runs it: in its event loop, woken by events only.
void Pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

std::pair<double, double> MeanAndP95(std::vector<double> v)
{
    if (v.empty())
        return {0, 0};
    double sum = 0;
    for (double x : v)
        sum += x;
    std::sort(v.begin(), v.end());
    return {sum / v.size(), v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

// Child: the channel as the program runs it. Prints the RSS series and the draw times.
int RunOurs(const std::string& dir, int seconds, const std::string& url, const std::string& clip)
{
    qputenv("TSEDU_HOME", QByteArray::fromStdString(dir + "/home"));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "bench_channels";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    tsbench::ApplyLiveSettings(dir + "/ours", url);
    TsSetPreviewSinkFactory([]() -> std::unique_ptr<ITsPreviewSink> { return std::make_unique<SoftwarePreviewSink>(); });

    QThread input;
    TSInputSourceManger* manager = TsMediaCreateInputManager(&input);
    QWidget host;
    host.resize(kPreviewWidth, kPreviewHeight);
    if (TsMediaBeginLive() != 0)
        return 3;
    struOpenVideo record;
    record.iIndex = 0;
    record.iType = 1;
    record.strPath = QString::fromStdString(clip);
    record.pWidget = &host;
    if (TsMediaOpenVideo(manager, record) != 0)
        return 4;
    const TSOutputManger* output = TSOutputManger::GetInstance();
    std::printf("encoder %dx%d %d fps %d bit/s\n", output->GetVideoParams().iWidth, output->GetVideoParams().iHeight,
                output->GetVideoParams().iFrameRate, output->GetVideoParams().iBitRate);
    for (int s = 0; s < seconds; s += 10) {
        Pump(std::min(10, seconds - s) * 1000);
        std::printf("rss %d s %ld KiB %s\n", s + std::min(10, seconds - s), RssKiB(), HeapFigures().c_str());
        std::fflush(stdout);
    }
    if (auto channel = manager->FindChannel(0))
        std::printf("late sound blocks dropped %lld\n", static_cast<long long>(channel->pPlayer->LateBlocksDropped()));
    TsMediaShutdown(&input, manager);
    TsMediaReleaseOutputSink();
    const auto draw = MeanAndP95(SoftwarePreviewSink::s_drawMs);
    std::printf("preview draws %zu mean %.2f ms p95 %.2f ms\n", SoftwarePreviewSink::s_drawMs.size(), draw.first,
                draw.second);
    tssingleton::DestroyAll();
    return 0;
}

// Draw times of the preview for pictures of one size into the strip's area.
std::pair<double, double> DrawTimes(int width, int height, int draws)
{
    SoftwarePreviewSink::s_drawMs.clear();
    SoftwarePreviewSink sink;
    auto picture = CreateFrameHolder();
    picture->iType = FrameHolder::kVideo;
    picture->iWidth = width;
    picture->iHeight = height;
    auto* data = new uint8_t[width * height * 4];
    for (int i = 0; i < width * height * 4; ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    picture->ResetData(data, width * height * 4);
    for (int i = 0; i < draws; ++i)
        sink.Draw(*picture);
    return MeanAndP95(SoftwarePreviewSink::s_drawMs);
}

std::vector<std::pair<int, long>> RssSeries(const std::string& log)
{
    std::vector<std::pair<int, long>> series;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        int s = 0;
        long kib = 0;
        if (std::sscanf(line.c_str(), "rss %d s %ld KiB", &s, &kib) == 2)
            series.emplace_back(s, kib);
    }
    return series;
}

void PrintLines(const std::string& log, const char* prefix)
{
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            std::printf("  %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "--ours")
        return RunOurs(argv[2], std::atoi(argv[3]), argv[4], argv[5]);

    const int seconds = tsbench::Option(argc, argv, "--seconds", 60);
    const std::string dir = tsbench::Option(argc, argv, "--dir", "/tmp/bench_channels");
    QCoreApplication app(argc, argv);
    for (const char* sub : {"/ours", "/ffmpeg", "/home", "/nginx"})
        QDir().mkpath(QString::fromStdString(dir + sub));

    const std::string clip = dir + "/clip.mp4";
    if (!QFile::exists(QString::fromStdString(clip))) {
        if (!tsbench::RunFfmpeg({"-f", "lavfi", "-i", "testsrc=s=1280x720:r=25:d=60", "-f", "lavfi", "-i",
                                 "sine=frequency=1000:sample_rate=48000:d=60", "-ac", "2", "-c:v", "libx264", "-preset",
                                 "veryfast", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", clip})) {
            std::fprintf(stderr, "ffmpeg could not make the clip\n");
            return 1;
        }
    }

    const auto draw720 = DrawTimes(1280, 720, 200);
    const auto draw1080 = DrawTimes(1920, 1080, 200);

    outtest::NginxRtmp nginx(QString::fromStdString(dir + "/nginx"));
    if (!nginx.Start()) {
        std::fprintf(stderr, "nginx with the RTMP module did not start\n");
        return 1;
    }
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const tsbench::Measure ours = tsbench::RunChild(
        {self, "--ours", dir, std::to_string(seconds), nginx.url("ours").toStdString(), clip}, dir + "/ours.log");

    const std::string tee = "[f=flv]" + nginx.url("ffmpeg").toStdString() + "|[f=mp4]" + dir + "/ffmpeg/out.mp4";
    const tsbench::Measure ff = tsbench::RunChild(
        {"ffmpeg", "-v", "error", "-y", "-re", "-stream_loop", "-1", "-i", clip, "-t", std::to_string(seconds), "-map",
         "0:v", "-map", "0:a", "-vf", "format=bgra,scale=1280:720,format=yuv420p", "-c:v", "libx264", "-profile:v",
         "high", "-level", "4.1", "-b:v", "1200k", "-maxrate", "1200k", "-bufsize", "1200k", "-g", "50", "-bf", "0",
         "-c:a", "aac", "-b:a", "262144", "-ar", "48000", "-flags", "+global_header", "-f", "tee", tee},
        dir + "/ffmpeg.log");
    nginx.Stop();

    std::printf("one channel, 720p25 file, %d s, preview %dx%d (SDL software), nginx-rtmp + MP4, %u cores\n", seconds,
                kPreviewWidth, kPreviewHeight, std::thread::hardware_concurrency());
    PrintLines(dir + "/ours.log", "encoder");
    std::printf("%-8s %4s %8s %8s %9s\n", "side", "ok", "cpu_s", "wall_s", "peak_MiB");
    std::printf("%-8s %4s %8.2f %8.2f %9.1f\n", "ours", ours.ok ? "yes" : "no", ours.cpu, ours.wall, ours.peakMiB());
    std::printf("%-8s %4s %8.2f %8.2f %9.1f\n", "ffmpeg", ff.ok ? "yes" : "no", ff.cpu, ff.wall, ff.peakMiB());
    if (ff.cpu > 0)
        std::printf("cpu ratio ours/ffmpeg: %.3f (preview included)\n", ours.cpu / ff.cpu);
    std::printf("preview draw 720p:  mean %.2f ms p95 %.2f ms\n", draw720.first, draw720.second);
    std::printf("preview draw 1080p: mean %.2f ms p95 %.2f ms\n", draw1080.first, draw1080.second);
    PrintLines(dir + "/ours.log", "preview draws");
    PrintLines(dir + "/ours.log", "late sound");
    const auto series = RssSeries(dir + "/ours.log");
    long atMinute = -1, low = 0, high = 0;
    for (const auto& point : series) {
        if (point.first >= 60 && atMinute < 0) {
            atMinute = point.second;
            low = high = point.second;
        } else if (atMinute >= 0) {
            low = std::min(low, point.second);
            high = std::max(high, point.second);
        }
    }
    std::printf("rss series (s:MiB):");
    for (const auto& point : series)
        std::printf(" %d:%.1f", point.first, point.second / 1024.0);
    std::printf("\n");
    if (atMinute >= 0)
        std::printf("rss after minute 1: from %.1f MiB, range %.1f MiB\n", atMinute / 1024.0, (high - low) / 1024.0);
    return 0;
}
