// Two runs, each side in its own process:
//  - channel: one channel playing a 720p25 file, preview drawn by SDL's software renderer into
//    an offscreen surface of the strip's size, output through the output manager to the
//    encoder, a local nginx RTMP ingest and an MP4 file; side by side, `ffmpeg -re` decodes the
//    same file, converts it through BGRA and encodes it with libx264 + AAC at the same settings
//    into the same kind of outputs. CPU seconds and peak memory come from wait4. Also: preview
//    draw times, our RSS and heap over time, and at our peak what each stage held (pictures,
//    blocks, idle buffers and their bytes). A second row does the same with a 3840x2160 60 fps
//    file (made at run time) against `ffmpeg -re -i clip -vf scale=1280:720,fps=25 -c:v libx264`,
//    and sets its peak beside the 720p row's.
//  - client: the whole client (the end-to-end driver: logged in, joined, channel 0 playing the
//    same file, live to nginx, preview on SDL's software renderer under Xvfb) against
//    `ffmpeg -re -i clip ... -f flv rtmp://...`, both measured from outside (/proc) over the
//    same stretch of broadcast, in alternating runs.
//
//   bench_channels [--seconds N] [--client-seconds N] [--client-runs N] [--only channel|client]
//                  [--rows 720p,4k60] [--rounds N] [--reference no] [--client PROGRAM] [--dir DIR]
// N = 1800 for the soak (RSS and heap every minute; --reference no leaves ffmpeg's side out). Needs ffmpeg, ffprobe, nginx with the RTMP
// module; the client run also Xvfb and the classroom test server (node). Prints figures only.
#include "BenchSupport.h"
#include "ClassroomServer.h"
#include "E2eSupport.h"
#include "ITsPreviewSink.h"
#include "OutputFixtures.h"
#include "TSEducationClientExMedia.h"
#include "TSInputSourceManger.h"
#include "TSOutputManger.h"
#include "TsPictureSizeTarget.h"
#include "TsSingleton.h"
#include "TestSupport.h"
#include "TsTime.h"
#include "tsplayer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QEventLoop>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <SDL2/SDL.h>
#include <libyuv/scale_argb.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPreviewWidth = 320;
constexpr int kPreviewHeight = 180;

// The SDL preview's drawing (picture shrunk to the preview's size, streaming texture, fitted
// copy, present) on a software renderer over a surface, so no display is needed.
class SoftwarePreviewSink : public ITsPreviewSink {
public:
    ~SoftwarePreviewSink() override { ReleaseRendering(); }
    bool Attach(QWidget*) override
    {
        TsSetPreviewArea(this, kPreviewWidth, kPreviewHeight);  // as the SDL sink does
        return true;
    }
    void Draw(const FrameHolder& picture) override
    {
        const auto start = std::chrono::steady_clock::now();
        if (!m_surface) {
            m_surface = SDL_CreateRGBSurfaceWithFormat(0, kPreviewWidth, kPreviewHeight, 32, SDL_PIXELFORMAT_ARGB8888);
            m_renderer = m_surface ? SDL_CreateSoftwareRenderer(m_surface) : nullptr;
        }
        if (!m_renderer)
            return;
        const TsDisplayRect r =
            CTsPalyer::ComputeDisplayRect(0, 0, kPreviewWidth, kPreviewHeight, picture.iWidth, picture.iHeight, 0, 1);
        const SDL_Rect target{r.x, r.y, r.width, r.height};
        const bool shrink = r.width < picture.iWidth && r.height < picture.iHeight;
        const int width = shrink ? r.width : picture.iWidth;
        const int height = shrink ? r.height : picture.iHeight;
        if (!m_texture || m_width != width || m_height != height) {
            if (m_texture)
                SDL_DestroyTexture(m_texture);
            m_texture =
                SDL_CreateTexture(m_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width, height);
            m_width = width;
            m_height = height;
        }
        if (shrink) {
            m_shrunk.resize(static_cast<size_t>(width) * height * 4);
            libyuv::ARGBScale(picture.pData, picture.iWidth * 4, picture.iWidth, -picture.iHeight, m_shrunk.data(),
                              width * 4, width, height, libyuv::kFilterNone);
            SDL_UpdateTexture(m_texture, nullptr, m_shrunk.data(), width * 4);
        } else {
            SDL_UpdateTexture(m_texture, nullptr, picture.pData, picture.iWidth * 4);
        }
        SDL_SetRenderDrawColor(m_renderer, 0, 0, 0, 255);
        SDL_RenderClear(m_renderer);
        SDL_RenderCopyEx(m_renderer, m_texture, nullptr, &target, 0.0, nullptr, shrink ? SDL_FLIP_NONE : SDL_FLIP_VERTICAL);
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
    void Stop() override { TsForgetPreviewArea(this); }

    static std::mutex s_mutex;
    static std::vector<double> s_drawMs;

private:
    SDL_Surface* m_surface = nullptr;
    SDL_Renderer* m_renderer = nullptr;
    SDL_Texture* m_texture = nullptr;
    int m_width = 0;
    int m_height = 0;
    std::vector<uint8_t> m_shrunk;
};
std::mutex SoftwarePreviewSink::s_mutex;
std::vector<double> SoftwarePreviewSink::s_drawMs;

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
    TsConfigureAllocator();  // as the program does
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
    // Every 10 s, every minute in a long run.
    const int step = seconds > 600 ? 60 : 10;
    for (int s = 0; s < seconds; s += step) {
        const int at = s + std::min(step, seconds - s);
        Pump((at - s) * 1000);
        std::printf("rss %d s %ld KiB %s\n", at, tsbench::RssKiB(), tsbench::HeapFigures().c_str());
        std::printf("census %d s %s\n", at, tsbench::CensusLine().c_str());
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

// The census line the child printed at second s.
std::string CensusAt(const std::string& log, int s)
{
    std::ifstream in(log);
    std::string line;
    const std::string prefix = "census " + std::to_string(s) + " s ";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    return std::string();
}

void PrintLines(const std::string& log, const char* prefix)
{
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            std::printf("  %s\n", line.c_str());
}

void PrintSide(const char* name, const tsbench::Measure& m)
{
    std::printf("%-8s %4s %8.2f %8.2f %8.2f %8.2f %9.1f\n", name, m.ok ? "yes" : "no", m.cpu, m.user, m.sys, m.wall,
                m.peakMiB());
}

// One row of the channel run: the clip, what it is called, and the ffmpeg filter of its
// reference.
struct ChannelRow {
    std::string name;
    std::string clip;
    std::string description;
    std::string referenceFilter;
};

struct ChannelResult {
    tsbench::Measure ours;
    tsbench::Measure ffmpeg;
};

// The channel run: our child and the ffmpeg command one after the other, same clip, same ingest.
ChannelResult RunChannel(const std::string& dir, int seconds, const ChannelRow& row, bool withReference)
{
    ChannelResult result;
    outtest::NginxRtmp nginx(QString::fromStdString(dir + "/nginx"));
    if (!nginx.Start()) {
        std::fprintf(stderr, "nginx with the RTMP module did not start\n");
        return result;
    }
    const std::string log = dir + "/ours-" + row.name + ".log";
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const tsbench::Measure ours = tsbench::RunChild(
        {self, "--ours", dir, std::to_string(seconds), nginx.url("ours").toStdString(), row.clip}, log);

    const std::string tee = "[f=flv]" + nginx.url("ffmpeg").toStdString() + "|[f=mp4]" + dir + "/ffmpeg/out.mp4";
    const std::vector<std::string> reference{
        "ffmpeg", "-v", "error", "-y", "-re", "-stream_loop", "-1", "-i", row.clip, "-t", std::to_string(seconds),
        "-map", "0:v", "-map", "0:a", "-vf", row.referenceFilter, "-c:v", "libx264", "-profile:v", "high", "-level",
        "4.1", "-b:v", "1200k", "-maxrate", "1200k", "-bufsize", "1200k", "-g", "50", "-bf", "0", "-c:a", "aac",
        "-b:a", "262144", "-ar", "48000", "-flags", "+global_header", "-f", "tee", tee};
    const tsbench::Measure ff = withReference ? tsbench::RunChild(reference, dir + "/ffmpeg.log") : tsbench::Measure{};
    nginx.Stop();

    std::printf("channel run %s: one channel, %s, %d s, preview %dx%d (SDL software), nginx-rtmp + MP4, %u "
                "cores\n",
                row.name.c_str(), row.description.c_str(), seconds, kPreviewWidth, kPreviewHeight,
                std::thread::hardware_concurrency());
    PrintLines(log, "encoder");
    std::printf("%-8s %4s %8s %8s %8s %8s %9s\n", "side", "ok", "cpu_s", "user_s", "sys_s", "wall_s", "peak_MiB");
    PrintSide("ours", ours);
    PrintSide("ffmpeg", ff);
    std::printf("reference: %s\n", tsbench::CommandLine(reference).c_str());
    if (ff.cpu > 0)
        std::printf("cpu ratio ours/ffmpeg: %.3f (preview included)\n", ours.cpu / ff.cpu);
    if (ff.peakKiB > 0)
        std::printf("peak memory ratio ours/ffmpeg: %.3f\n", double(ours.peakKiB) / ff.peakKiB);
    PrintLines(log, "preview draws");
    PrintLines(log, "late sound");
    const auto series = RssSeries(log);
    long atMinute = -1, low = 0, high = 0;
    std::pair<int, long> peak{0, 0};
    for (const auto& point : series) {
        if (point.second > peak.second)
            peak = point;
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
        std::printf("rss after minute 1: from %.1f MiB, range %.1f MiB, last %.1f MiB\n", atMinute / 1024.0,
                    (high - low) / 1024.0, series.back().second / 1024.0);
    if (peak.first > 0) {
        std::printf("held at the highest sampled RSS (%.1f MiB at %d s):\n", peak.second / 1024.0, peak.first);
        tsbench::PrintCensus(CensusAt(log, peak.first), "  ");
    }
    std::fflush(stdout);
    result.ours = ours;
    result.ffmpeg = ff;
    return result;
}

// The clip of a row, made once per bench folder; empty when ffmpeg could not make it.
std::string MakeClip(const std::string& dir, const char* name, int width, int height, int fps)
{
    const std::string clip = dir + "/" + name;
    if (QFile::exists(QString::fromStdString(clip)))
        return clip;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const bool ok = tsbench::RunFfmpeg(
        {"-f", "lavfi", "-i", "testsrc=s=" + size + ":r=" + std::to_string(fps) + ":d=60", "-f", "lavfi", "-i",
         "sine=frequency=1000:sample_rate=48000:d=60", "-ac", "2", "-c:v", "libx264", "-preset",
         width > 1920 ? "ultrafast" : "veryfast", "-g", std::to_string(2 * fps), "-pix_fmt", "yuv420p", "-c:a", "aac",
         "-b:a", "128k", clip});
    if (!ok) {
        std::fprintf(stderr, "ffmpeg could not make %s\n", clip.c_str());
        return std::string();
    }
    return clip;
}

// The rows asked for ("720p", "4k60"), each `rounds` times (ours, then ffmpeg, per round); the
// 4K row is set beside the 720p row when both ran. With several rounds the ratios are the
// median of the rounds' own ratios, so one noisy round does not decide.
void RunChannelRows(const std::string& dir, int seconds, const std::string& rows, bool withReference, int rounds)
{
    const auto draw720 = DrawTimes(1280, 720, 200);
    const auto draw1080 = DrawTimes(1920, 1080, 200);
    std::printf("preview draw 720p:  mean %.2f ms p95 %.2f ms\n", draw720.first, draw720.second);
    std::printf("preview draw 1080p: mean %.2f ms p95 %.2f ms\n", draw1080.first, draw1080.second);
    struct Row {
        ChannelRow row;
        std::vector<ChannelResult> results;
    };
    std::vector<Row> asked;
    if (rows.find("720p") != std::string::npos) {
        const std::string clip = MakeClip(dir, "clip.mp4", 1280, 720, 25);
        if (!clip.empty())
            asked.push_back({{"720p", clip, "720p25 file", "format=bgra,scale=1280:720,format=yuv420p"}, {}});
    }
    if (rows.find("4k60") != std::string::npos) {
        const std::string clip = MakeClip(dir, "clip-4k60.mp4", 3840, 2160, 60);
        if (!clip.empty())
            asked.push_back({{"4k60", clip, "3840x2160 60 fps file", "scale=1280:720,fps=25"}, {}});
    }
    for (int round = 0; round < std::max(1, rounds); ++round)
        for (Row& row : asked)
            row.results.push_back(RunChannel(dir, seconds, row.row, withReference));
    // Medians over the rounds of a row's figures.
    struct Summary {
        double cpu = 0, ffmpegCpu = 0, ratio = 0, ratioMin = 0, ratioMax = 0, peakMiB = 0;
    };
    auto summarize = [](const Row& row) {
        std::vector<double> cpu, ffmpegCpu, ratios, peaks;
        for (const ChannelResult& r : row.results) {
            cpu.push_back(r.ours.cpu);
            peaks.push_back(r.ours.peakMiB());
            if (r.ffmpeg.cpu > 0) {
                ffmpegCpu.push_back(r.ffmpeg.cpu);
                ratios.push_back(r.ours.cpu / r.ffmpeg.cpu);
            }
        }
        Summary s;
        s.cpu = tsbench::Median(cpu);
        s.peakMiB = tsbench::Median(peaks);
        if (!ratios.empty()) {
            s.ffmpegCpu = tsbench::Median(ffmpegCpu);
            s.ratio = tsbench::Median(ratios);
            s.ratioMin = *std::min_element(ratios.begin(), ratios.end());
            s.ratioMax = *std::max_element(ratios.begin(), ratios.end());
        }
        return s;
    };
    const Row* hd = nullptr;
    const Row* uhd = nullptr;
    for (const Row& row : asked) {
        (row.row.name == "720p" ? hd : uhd) = &row;
        const Summary s = summarize(row);
        std::printf("%s over %zu round(s): ours %.2f CPU-s, peak %.1f MiB (medians)", row.row.name.c_str(),
                    row.results.size(), s.cpu, s.peakMiB);
        if (s.ffmpegCpu > 0)
            std::printf("; ffmpeg %.2f CPU-s; cpu ratio ours/ffmpeg median %.3f (min %.3f max %.3f)", s.ffmpegCpu,
                        s.ratio, s.ratioMin, s.ratioMax);
        std::printf("\n");
    }
    if (hd && uhd) {
        const Summary h = summarize(*hd);
        const Summary u = summarize(*uhd);
        if (h.peakMiB > 0 && u.peakMiB > 0)
            std::printf("4k60 against 720p: peak RSS %.1f / %.1f MiB = %.3f (bound 2.0), cpu %.2f / %.2f s\n",
                        u.peakMiB, h.peakMiB, u.peakMiB / h.peakMiB, u.cpu, h.cpu);
    }
    if (uhd) {
        const Summary u = summarize(*uhd);
        if (u.ffmpegCpu > 0)
            std::printf("4k60 cpu ratio ours/ffmpeg: %.3f (bound 1.0)\n", u.ratio);
    }
}

// utime + stime of a process, in seconds; negative when it is gone.
double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

// CPU seconds a running process takes over `window` seconds.
double CpuOver(pid_t pid, int window)
{
    const double before = ProcessCpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(window));
    const double after = ProcessCpuSeconds(pid);
    return before < 0 || after < 0 ? -1 : after - before;
}

constexpr int kSettleSeconds = 2;  // after the broadcast started, before the window opens

// One broadcast by the whole client; the CPU seconds over the window, or -1.
double ClientOnce(const std::string& program, const std::string& dir, const std::string& clip, int window,
                  const outtest::NginxRtmp& nginx, int run)
{
    tstest::XvfbServer xvfb;
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return -1;
    }
    // The shipped classroom data with the demo course publishing to our ingest.
    QFile shipped(QStringLiteral(TS_SOURCE_DIR "/tools/classroom-server/data.json"));
    if (!shipped.open(QIODevice::ReadOnly))
        return -1;
    QByteArray data = shipped.readAll();
    data.replace("rtmp://127.0.0.1:1935/live/demo", nginx.url("client" + QString::number(run)).toUtf8());
    const QString runDir = QString::fromStdString(dir + "/client" + std::to_string(run));
    QDir(runDir).removeRecursively();
    QDir().mkpath(runDir + "/home");
    QDir().mkpath(runDir + "/runtime");
    QFile dataFile(runDir + "/data.json");
    if (!dataFile.open(QIODevice::WriteOnly) || dataFile.write(data) != data.size())
        return -1;
    dataFile.close();
    classroomtest::ClassroomServer server;
    if (!server.start(dataFile.fileName().toStdString())) {
        std::fprintf(stderr, "the classroom server did not start\n");
        return -1;
    }
    QFile config(runDir + "/home/config.ini");
    if (!config.open(QIODevice::WriteOnly))
        return -1;
    config.write(QStringLiteral("[SERVER]\nclassroom_host=127.0.0.1\nclassroom_port=%1\n").arg(server.port()).toUtf8());
    config.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("TSEDU_HOME", runDir + "/home");
    env.insert("XDG_RUNTIME_DIR", runDir + "/runtime");
    env.insert("SDL_AUDIODRIVER", "dummy");
    env.insert("SDL_RENDER_DRIVER", "software");  // as on a machine without a GPU
    env.insert("TSE2E_CLIP", QString::fromStdString(clip));
    env.insert("TSE2E_SHOT", runDir + "/shot.png");
    env.insert("TSE2E_LIVE_MS", QString::number((window + kSettleSeconds + 1) * 1000));
    const QString stepsFile = runDir + "/steps.txt";
    env.insert("TSE2E_STEPS", stepsFile);
    QProcess client;
    client.setProcessEnvironment(env);
    client.setProgram(QString::fromStdString(program));
    client.setStandardOutputFile(runDir + "/client.out");
    client.setStandardErrorFile(runDir + "/client.err");
    client.start();
    if (!client.waitForStarted(5000))
        return -1;
    e2etest::StepLog steps(stepsFile);
    const bool live = tstest::WaitUntil([&] { return steps.Has("live") || steps.Has("FAIL"); }, 60000);
    double cpu = -1;
    if (live && steps.Has("live")) {
        std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
        cpu = CpuOver(static_cast<pid_t>(client.processId()), window);
        tstest::WaitUntil([&] { return steps.Has("ready") || steps.Has("FAIL"); }, 30000);
    }
    const uint32_t windowId = steps.Value("window ").toUInt();
    if (!steps.Has("ready") || windowId == 0 || !e2etest::CloseWindow(xvfb.display(), windowId) ||
        !client.waitForFinished(20000)) {
        std::fprintf(stderr, "client run %d did not go as planned:\n%s\n", run, steps.All().toUtf8().constData());
        client.kill();
        client.waitForFinished(5000);
        return -1;
    }
    return cpu;
}

// ffmpeg's broadcast of the same clip; the CPU seconds over the same window, or -1.
double ReferenceOnce(const std::vector<std::string>& argv, const std::string& log, int window)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (FILE* out = std::fopen(log.c_str(), "w")) {
            dup2(fileno(out), 1);
            dup2(fileno(out), 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid < 0)
        return -1;
    std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
    const double cpu = CpuOver(pid, window);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    return cpu;
}



// The client run: the whole client and the ffmpeg command take turns, `runs` times each.
void RunClient(const std::string& program, const std::string& dir, int window, int runs, const std::string& clip)
{
    outtest::NginxRtmp nginx(QString::fromStdString(dir + "/nginx-client"));
    if (!nginx.Start()) {
        std::fprintf(stderr, "nginx with the RTMP module did not start\n");
        return;
    }
    // Long enough to cover the settle time and the window.
    const std::string seconds = std::to_string(window + kSettleSeconds + 5);
    std::vector<double> ours, theirs, ratios;
    std::vector<std::string> reference;
    for (int run = 0; run < runs; ++run) {
        const double client = ClientOnce(program, dir, clip, window, nginx, run);
        reference = {"ffmpeg", "-v", "error", "-y", "-re", "-i", clip, "-t", seconds, "-c:v", "libx264", "-b:v",
                     "1200k", "-maxrate", "1200k", "-bufsize", "1200k", "-g", "50", "-bf", "0", "-c:a", "aac", "-f",
                     "flv", nginx.url("ffmpeg" + QString::number(run)).toStdString()};
        const double ff = ReferenceOnce(reference, dir + "/ffmpeg-client.log", window);
        std::printf("client run %d: client %.2f CPU-s, ffmpeg %.2f CPU-s over %d s of broadcast\n", run, client, ff,
                    window);
        std::fflush(stdout);
        if (client > 0 && ff > 0) {
            ours.push_back(client);
            theirs.push_back(ff);
            ratios.push_back(client / ff);
        }
    }
    nginx.Stop();
    std::printf("client run (%s): whole client (logged in, joined, channel 0 on the 720p25 file, live, SDL software "
                "preview) vs ffmpeg, %d s of broadcast measured from outside, %d alternating runs\n",
                program.c_str(), window, runs);
    if (ratios.empty()) {
        std::printf("  no complete run; see %s/client*/steps.txt\n", dir.c_str());
        return;
    }
    std::printf("  client CPU-s median %.2f (min %.2f max %.2f)\n", tsbench::Median(ours),
                *std::min_element(ours.begin(), ours.end()), *std::max_element(ours.begin(), ours.end()));
    std::printf("  ffmpeg CPU-s median %.2f (min %.2f max %.2f)\n", tsbench::Median(theirs),
                *std::min_element(theirs.begin(), theirs.end()), *std::max_element(theirs.begin(), theirs.end()));
    std::printf("  reference: %s\n", tsbench::CommandLine(reference).c_str());
    std::printf("  cpu ratio client/ffmpeg: median of pairs %.3f (min %.3f max %.3f)\n", tsbench::Median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "--ours")
        return RunOurs(argv[2], std::atoi(argv[3]), argv[4], argv[5]);

    const int seconds = tsbench::Option(argc, argv, "--seconds", 60);
    const int clientSeconds = tsbench::Option(argc, argv, "--client-seconds", 45);
    const int clientRuns = tsbench::Option(argc, argv, "--client-runs", 3);
    const std::string only = tsbench::Option(argc, argv, "--only", "");
    const std::string dir = tsbench::Option(argc, argv, "--dir", "/tmp/bench_channels");
    QCoreApplication app(argc, argv);
    for (const char* sub : {"/ours", "/ffmpeg", "/home", "/nginx", "/nginx-client"})
        QDir().mkpath(QString::fromStdString(dir + sub));

    if (only.empty() || only == "channel")
        RunChannelRows(dir, seconds, tsbench::Option(argc, argv, "--rows", "720p,4k60"),
                       tsbench::Option(argc, argv, "--reference", "yes") != "no",
                       tsbench::Option(argc, argv, "--rounds", 1));
    if (only.empty() || only == "client") {
        const std::string clip = MakeClip(dir, "clip.mp4", 1280, 720, 25);
        if (clip.empty())
            return 1;
        RunClient(tsbench::Option(argc, argv, "--client", TS_BINARY_DIR "/tests/e2e/ts_client_e2e"), dir,
                  clientSeconds, clientRuns, clip);
    }
    return 0;
}
