// Sound against pictures through the whole live chain: a clip with a white flash picture and a
// 40 ms beep at the start of every second plays on channel 0 (file source, player) while live
// (output manager, encoder, RTMP into nginx, MP4 recording). Flash onsets are found by luma,
// beep onsets by the level of 2 ms windows, in the clip itself and in both results, the same
// way; what the client adds is the difference. The busy-loop case is meant to run pinned to
// two cores (its ctest entry pins it to the first two the run may use) with two busy loops on
// the same cores.
#include "ChainFixtures.h"
#include "ChannelFixtures.h"
#include "OutputFixtures.h"
#include "TSEducationClientExMedia.h"
#include "TSInputSourceManger.h"
#include "TSOutputManger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kClipSeconds = 24;
constexpr int kLiveMs = 12000;
// What the client may add to the clip's own sound-minus-picture figure.
constexpr double kAddedMedianMs = 10;
constexpr double kAddedWorstMs = 25;

// Made once per build tree and reused by every run: the name carries what shapes it.
QString FlashBeepClip()
{
    const QString dir = tstest::BuildPath("tests/channels/fixtures");
    const QString path = dir + QString("/flash-beep40-320x240-%1s.mp4").arg(kClipSeconds);
    if (QFileInfo::exists(path))
        return path;
    QDir().mkpath(dir);
    // Written aside and renamed: a run beside this one never sees half a clip.
    const QString partial = path + QString(".%1.mp4").arg(QCoreApplication::applicationPid());
    const bool ok = tstest::RunFfmpeg(
        {"-f", "lavfi", "-i", QString("color=c=black:s=320x240:r=25:d=%1").arg(kClipSeconds), "-f", "lavfi", "-i",
         QString("aevalsrc='if(lt(mod(t,1),0.04),0.5*sin(2*PI*1000*t),0)':s=48000:c=stereo:d=%1").arg(kClipSeconds),
         "-vf", "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(t,1),0.04)'", "-c:v", "libx264",
         "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ar", "48000",
         "-shortest", partial},
        120000);
    if (!ok || !QFile::rename(partial, path)) {
        QFile::remove(partial);
        return QFileInfo::exists(path) ? path : QString();
    }
    return path;
}

// (time in s, value) rows of an ffprobe lavfi source that tags every frame with one value.
std::vector<std::pair<double, double>> TaggedFrames(const QString& graph, const QString& tag)
{
    const auto r = outtest::RunProcess("ffprobe", {"-v", "error", "-f", "lavfi", "-i", graph, "-show_entries",
                                                   "frame=pts_time:frame_tags=" + tag, "-of", "csv=p=0"},
                                       120000);
    std::vector<std::pair<double, double>> rows;
    for (const QByteArray& line : r.out.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(',');
        if (fields.size() < 2 || fields[0].isEmpty())
            continue;
        rows.emplace_back(fields[0].toDouble(), fields[1] == "-inf" ? -200.0 : fields[1].toDouble());
    }
    return rows;
}

// A flash starts at a bright picture after a dark one.
std::vector<double> FlashOnsets(const QString& file)
{
    std::vector<double> onsets;
    bool dark = false;
    for (const auto& [time, luma] : TaggedFrames("movie=" + file + ",signalstats", "lavfi.signalstats.YAVG")) {
        if (dark && luma > 128)
            onsets.push_back(time);
        dark = luma < 64;
    }
    return onsets;
}

// A beep starts at a loud 2 ms window after at least 200 ms without sound: the start of a
// recording cut into a beep is not taken for one.
std::vector<double> BeepOnsets(const QString& file)
{
    std::vector<double> onsets;
    double lastSound = -1;
    for (const auto& [time, level] : TaggedFrames("amovie=" + file + ",asetnsamples=n=96:p=0,astats=metadata=1:reset=1",
                                                  "lavfi.astats.Overall.RMS_level")) {
        if (level > -20 && lastSound >= 0 && time - lastSound > 0.2)
            onsets.push_back(time);
        if (level > -50 || lastSound < 0)
            lastSound = time;
    }
    return onsets;
}

struct Sync {
    std::vector<double> offsetsMs;  // beep onset minus flash onset, one per second
    double Median() const
    {
        if (offsetsMs.empty())
            return NAN;
        std::vector<double> sorted = offsetsMs;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    // Farthest from a reference, with its sign.
    double Worst(double reference) const
    {
        double worst = 0;
        for (double o : offsetsMs)
            if (std::fabs(o - reference) > std::fabs(worst))
                worst = o - reference;
        return worst;
    }
};

Sync MeasureSync(const QString& file)
{
    Sync sync;
    const std::vector<double> beeps = BeepOnsets(file);
    for (double flash : FlashOnsets(file)) {
        double nearest = 1e9;
        for (double beep : beeps)
            if (std::fabs(beep - flash) < std::fabs(nearest))
                nearest = beep - flash;
        // A flash whose beep fell outside the recording (its first or last second) has none near.
        if (std::fabs(nearest) < 0.4)
            sync.offsetsMs.push_back(nearest * 1000);
    }
    return sync;
}

QString Joined(const std::vector<double>& values)
{
    QStringList parts;
    for (double v : values)
        parts << QString::number(v, 'f', 0);
    return parts.join(' ');
}

// Prints the figures of one result and checks what the client added to the clip's own figure.
void JudgeResult(const char* what, const QString& file, const Sync& clip, const char* load)
{
    SCOPED_TRACE(what);
    ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();
    const Sync sync = MeasureSync(file);
    const double added = sync.Median() - clip.Median();
    const double worst = sync.Worst(clip.Median());
    std::printf("[ FIGURES  ] %s, %s: sound minus picture median %+.0f ms, worst %+.0f ms from the clip's %+.0f ms "
                "(client adds %+.0f ms median, %+.0f ms worst) over %zu seconds: %s\n",
                what, load, sync.Median(), clip.Median() + worst, clip.Median(), added, worst,
                sync.offsetsMs.size(), Joined(sync.offsetsMs).toUtf8().constData());
    // A beep whose blocks the player dropped as late (on a busy machine) is silence: that
    // second has no figure. Half of them is plenty to judge by.
    ASSERT_GE(sync.offsetsMs.size(), size_t(kLiveMs / 2000)) << "flashes with their beeps";
    EXPECT_LT(std::fabs(added), kAddedMedianMs) << Joined(sync.offsetsMs).toStdString();
    EXPECT_LT(std::fabs(worst), kAddedWorstMs) << Joined(sync.offsetsMs).toStdString();
}

// Two busy loops on the cores this process may use, stopped when the object goes.
class BusyLoops {
public:
    BusyLoops()
    {
        for (auto& loop : m_loops) {
            loop = std::make_unique<QProcess>();
            loop->setStandardOutputFile(QProcess::nullDevice());
            loop->start("yes", QStringList());
            loop->waitForStarted(tstest::kProcessWaitMs);
        }
    }
    ~BusyLoops()
    {
        for (auto& loop : m_loops) {
            loop->kill();
            loop->waitForFinished(3000);
        }
    }
    bool Running() const
    {
        return std::all_of(std::begin(m_loops), std::end(m_loops),
                           [](const auto& loop) { return loop->state() == QProcess::Running; });
    }

private:
    std::unique_ptr<QProcess> m_loops[2];
};

// nginx is started detached, so its stop cannot wait for it: its folder is removed only once
// it has gone (it removes its pid file last).
struct NginxGone {
    QString pidFile;
    ~NginxGone() { tstest::WaitUntil([this] { return !QFileInfo::exists(pidFile); }, tstest::kProcessWaitMs); }
};

class AvSyncTest : public ::testing::Test {
protected:
    // Channel 0 plays the clip; live for kLiveMs with recording; then the window's close order.
    void RunLive(const char* load)
    {
        tstest::TempProgramDir home;
        QTemporaryDir dir;
        NginxGone nginxGone{dir.filePath("nginx.pid")};
        outtest::NginxRtmp nginx(dir.path());
        ASSERT_TRUE(nginx.Start()) << "nginx with the RTMP module did not start";
        const QString clip = FlashBeepClip();
        ASSERT_FALSE(clip.isEmpty());
        const Sync own = MeasureSync(clip);
        ASSERT_GE(own.offsetsMs.size(), size_t(kClipSeconds - 2));
        std::printf("[ FIGURES  ] the clip itself: sound minus picture median %+.0f ms, worst %+.0f ms\n", own.Median(),
                    own.Median() + own.Worst(own.Median()));

        const QString recordings = dir.filePath("mp4");
        omtest::SetDefaultLiveSettings(nginx.url("sync"));
        omtest::SetLiveSetting("live_video_aspect_ratio", "4:3");
        omtest::SetLiveSetting("live_video_resolution", "puqing");
        omtest::SetLiveSetting("live_mp4_save", "1");
        omtest::SetLiveSetting("live_mp4_save_path", recordings);

        QThread input;
        TSInputSourceManger* manager = TsMediaCreateInputManager(&input);
        ASSERT_TRUE(input.isRunning());
        struOpenVideo record;
        record.iIndex = 0;
        record.iType = 1;
        record.strPath = clip;
        TsMediaOpenVideo(manager, record);
        ASSERT_NE(manager->FindChannel(0), nullptr);
        ASSERT_EQ(TsMediaBeginLive(), 0);
        tstest::WaitUntil([] { return false; }, kLiveMs);
        TsMediaStopLive();
        TsMediaShutdown(&input, manager);
        TsMediaReleaseOutputSink();

        ASSERT_TRUE(tstest::WaitUntil([&] { return !nginx.Recordings().isEmpty(); }, tstest::kProcessWaitMs));
        JudgeResult("RTMP at the ingest", nginx.Recordings().back(), own, load);
        const QStringList files = QDir(recordings).entryList({"*.mp4"}, QDir::Files);
        ASSERT_EQ(files.size(), 1) << recordings.toStdString();
        JudgeResult("MP4 recording", QDir(recordings).filePath(files.front()), own, load);
        nginx.Stop();
    }
};

TEST_F(AvSyncTest, SoundKeepsThePicturesTimeThroughTheWholeChain)
{
    RunLive("idle");
}

TEST_F(AvSyncTest, SoundKeepsThePicturesTimeBesideTwoBusyLoops)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (CPU_COUNT(&allowed) > 2)
        GTEST_SKIP() << "meant for two cores: its ctest entry runs it on the first two the run may use";
    BusyLoops busy;
    ASSERT_TRUE(busy.Running());
    RunLive("two busy loops on the same two cores");
    EXPECT_TRUE(busy.Running());
}

}  // namespace
