// The recording's crash-safety journal against a plain recording: the same 60 s of H.264 and
// AAC (made by ffmpeg, 640x360 at 25/s, 128 kbit/s stereo) written through MP4Writer with and
// without its journal, alternating sides over several runs. Prints the CPU time of the writes
// (this thread) and the bytes written per side (file plus journal, measured before the close
// removes the journal). The frames are pushed as fast as the writer takes them, so the CPU
// figure is the writer's own work, not a paced broadcast's.
#include "MP4Writer.h"
#include "OutputFixtures.h"
#include "TsEncodedFrameParse.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr int kSeconds = 60;
constexpr int kRuns = 5;

double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int64_t FileBytes(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

struct Side {
    double cpu = 0;
    int64_t bytes = 0;
    bool ok = true;
};

void RecordOnce(const outtest::EncodedMedia& media, const std::vector<FrameHolderPtr>& frames, const QString& path,
                bool journal, Side& side)
{
    const QByteArray& key = media.pictures.front().bytes;
    TsNalReader reader(reinterpret_cast<const uint8_t*>(key.constData()), key.size());
    TsNalUnit unit, sps, pps;
    while (reader.Next(unit)) {
        if (unit.iType == 7 && !sps.pData)
            sps = unit;
        else if (unit.iType == 8 && !pps.pData)
            pps = unit;
    }
    const double start = ThreadCpuSeconds();
    MP4Writer writer(journal);
    bool ok = writer.Open(path.toStdString(), 640, 360, 2, 48000, 131072, 16, 25) &&
              writer.AddVideoTrack(sps.pData, sps.iLength, pps.pData, pps.iLength) && writer.AddAudioTrack();
    for (const FrameHolderPtr& f : frames) {
        if (!ok)
            break;
        ok = f->iType == FrameHolder::kVideo
                 ? writer.WriteVideoFrame(f->pData, f->iLength, f->llTimestamp, f->llTimestamp, f->bKeyFrame != 0)
                 : writer.WriteAudioFrame(f->pData, f->iLength, f->llTimestamp);
    }
    const int64_t journalBytes = FileBytes(MP4Writer::JournalPath(path.toStdString()));
    ok = writer.Close() && ok;
    side.cpu += ThreadCpuSeconds() - start;
    side.bytes += FileBytes(path.toStdString()) + journalBytes;
    side.ok = side.ok && ok;
    QFile::remove(path);
}

}  // namespace

int main()
{
    QTemporaryDir dir;
    const QString length = QString::number(kSeconds);
    const outtest::ProcessResult video = outtest::RunProcess(
        "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=" + length,
                   "-c:v", "libx264", "-profile:v", "high", "-pix_fmt", "yuv420p", "-g", "50", "-bf", "0", "-b:v",
                   "800k", "-bsf:v", "h264_mp4toannexb", "-f", "h264", dir.filePath("video.h264")},
        600000);
    const outtest::ProcessResult audio = outtest::RunProcess(
        "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=" + length,
                   "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "adts", dir.filePath("audio.aac")});
    if (!video.finished || video.exitCode != 0 || !audio.finished || audio.exitCode != 0) {
        std::fprintf(stderr, "ffmpeg could not make the input\n");
        return 1;
    }
    outtest::EncodedMedia media;
    media.pictures = outtest::SplitAccessUnits(outtest::ReadFile(dir.filePath("video.h264")));
    media.sounds = outtest::SplitAdtsFrames(outtest::ReadFile(dir.filePath("audio.aac")));
    if (media.pictures.empty() || media.sounds.empty())
        return 1;
    const std::vector<FrameHolderPtr> frames = outtest::Interleave(media, 0);

    Side plain;
    Side journal;
    for (int run = 0; run < kRuns; ++run) {
        // Alternating, so the page cache and the disk's state favour neither side.
        RecordOnce(media, frames, dir.filePath(QString("plain-%1.mp4").arg(run)), false, plain);
        RecordOnce(media, frames, dir.filePath(QString("journal-%1.mp4").arg(run)), true, journal);
    }
    std::printf("recording %d s, 640x360 25/s + AAC 48 kHz stereo, %zu pictures, %zu sound frames, %d runs a side\n",
                kSeconds, media.pictures.size(), media.sounds.size(), kRuns);
    std::printf("%-8s %4s %12s %14s\n", "side", "ok", "cpu_ms/run", "bytes/run");
    std::printf("%-8s %4s %12.2f %14lld\n", "plain", plain.ok ? "yes" : "no", plain.cpu * 1000 / kRuns,
                static_cast<long long>(plain.bytes / kRuns));
    std::printf("%-8s %4s %12.2f %14lld\n", "journal", journal.ok ? "yes" : "no", journal.cpu * 1000 / kRuns,
                static_cast<long long>(journal.bytes / kRuns));
    if (plain.cpu > 0 && plain.bytes > 0)
        std::printf("journal/plain: cpu %.3f, bytes %.4f\n", journal.cpu / plain.cpu,
                    double(journal.bytes) / double(plain.bytes));
    return 0;
}
