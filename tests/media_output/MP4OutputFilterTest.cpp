// The MP4 recording filter on real H.264 and AAC frames made by ffmpeg, its files read back
// with ffprobe and decoded with ffmpeg.
#include "OutputFixtures.h"
#include "TestSupport.h"
#include "TsMP4OutputFilter.h"

#include <QDateTime>
#include <QDir>
#include <QMap>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace {

class MP4OutputFilterTest : public outtest::EncodedMediaTest {
protected:
    static TsMP4VideoFormat Video() { return {320, 240, 25}; }
    static TsMP4AudioFormat Audio() { return {48000, 2, 131072}; }

    // Per-track DTS never decreases nor leaps (the inputs here step by 40 ms at most), and the
    // file decodes without a message. Sample durations are unsigned: a time that went back in
    // the file is not seen here (FFmpeg reads such a duration as one tick) but in the track's
    // duration, which the tests check against what they pushed.
    static void ExpectPlayable(const QString& file)
    {
        constexpr double kMaxStep = 2.0;
        const auto packets = outtest::ProbePackets(file);
        ASSERT_FALSE(packets.empty()) << file.toStdString();
        double last[2] = {-1, -1};
        for (const auto& p : packets) {
            ASSERT_TRUE(p.stream == 0 || p.stream == 1);
            EXPECT_GE(p.dts, last[p.stream]) << file.toStdString() << " stream " << p.stream;
            if (last[p.stream] >= 0) {
                EXPECT_LE(p.dts - last[p.stream], kMaxStep)
                    << file.toStdString() << " stream " << p.stream << " at " << p.dts;
            }
            last[p.stream] = p.dts;
        }
        EXPECT_EQ(outtest::DecodeErrors(file).toStdString(), "") << file.toStdString();
    }
};

TEST_F(MP4OutputFilterTest, RecordsWhatWasPushedAsAPlayableFile)
{
    QTemporaryDir out;
    const QString folder = out.filePath("a/b/recordings");  // missing folders are made
    TsMP4OutputFilter filter(0, Video(), Audio(), folder, 0);
    ASSERT_EQ(filter.Open(), 0);
    ASSERT_EQ(filter.GetFiles().size(), 1);
    const QString file = filter.GetFiles().front();
    EXPECT_TRUE(QFileInfo(file).fileName().contains(QRegularExpression("^\\d{14}-1\\.mp4$"))) << file.toStdString();

    // A non-key picture before the first key picture is left out, and so is sound more than
    // two AAC frames (43 ms) before it.
    EXPECT_EQ(filter.PushFrame(outtest::MakeFrame(FrameHolder::kAudio, s_media->sounds[0], 950, false)), 0);
    EXPECT_EQ(filter.PushFrame(outtest::MakeFrame(FrameHolder::kVideo, s_media->pictures[1].bytes, 995, false)), 0);
    int sounds = 0;
    for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, 1000)) {
        EXPECT_EQ(filter.PushFrame(frame), 0);
        sounds += frame->iType == FrameHolder::kAudio;
    }
    filter.Close();

    const auto streams = outtest::ProbeStreams(file);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[0].at("profile"), "High");
    EXPECT_EQ(streams[0].at("width"), "320");
    EXPECT_EQ(streams[0].at("height"), "240");
    EXPECT_EQ(streams[0].at("r_frame_rate"), "25/1");
    EXPECT_EQ(streams[0].at("nb_frames"), "100");
    EXPECT_EQ(streams[1].at("codec_name"), "aac");
    EXPECT_EQ(streams[1].at("sample_rate"), "48000");
    EXPECT_EQ(streams[1].at("channels"), "2");
    // 100 pictures of 40 ms: 4 s, within one frame; the sound as long as its frames of 1024
    // samples, within one frame (ffprobe leaves out the encoder's first frame of priming).
    EXPECT_NEAR(std::stod(streams[0].at("duration")), 4.0, 0.04);
    EXPECT_NEAR(std::stod(streams[1].at("duration")), sounds * 1024 / 48000.0, 1024 / 48000.0 + 1e-3);

    const auto packets = outtest::ProbePackets(file);
    std::vector<double> videoDts;
    for (const auto& p : packets) {
        if (p.codecType == "video")
            videoDts.push_back(p.dts);
    }
    ASSERT_EQ(videoDts.size(), 100u);
    // Each picture at its own time: 0, 0.04, 0.08 ...
    for (size_t i = 0; i < videoDts.size(); ++i)
        EXPECT_NEAR(videoDts[i], i * 0.04, 1e-6) << i;
    ExpectPlayable(file);
}

TEST_F(MP4OutputFilterTest, RolloverGivesTwoPlayableFilesEachFromAKeyPicture)
{
    struct Case {
        const char* what;
        bool blockFolder;     // the folder path is a plain file from the start to the second pass
        int failedKeys;       // key pictures refused while no file could be opened
        int expectPictures;
    } const cases[] = {
        // The key picture at 2 s reaches the limit and ends the first file; the second file
        // waits for the key picture at 3 s, so the pictures between are not recorded.
        {"next file opens", false, 0, 51 + 25},
        // The next file cannot be made at 2 s nor at 3 s; the recording goes on at the first
        // key picture after the folder is back, with the two seconds pushed then.
        {"next file fails, then opens", true, 1, 51 + 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir out;
        const QString folder = out.filePath("rec");
        const QString moved = out.filePath("rec.moved");
        TsMP4OutputFilter filter(0, Video(), Audio(), folder, 0);
        ASSERT_EQ(filter.Open(), 0);
        // A limit a little above the first two seconds of input.
        int64_t firstTwoSeconds = 0;
        for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, 5000, 0, 50))
            firstTwoSeconds += frame->iLength;
        filter.SetFileSizeLimit(firstTwoSeconds + 1000);
        if (c.blockFolder) {
            // The open file goes on in its moved folder; a plain file stands where the next
            // one must be made (permissions would not stop root).
            ASSERT_TRUE(QDir().rename(folder, moved));
            QFile plain(folder);
            ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
        }
        int failedKeys = 0;
        for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, 5000))
            failedKeys += filter.PushFrame(frame) != 0;
        EXPECT_EQ(failedKeys, c.failedKeys);
        if (c.blockFolder) {
            ASSERT_TRUE(QFile::remove(folder));
            for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, 10000, 0, 50))
                EXPECT_EQ(filter.PushFrame(frame), 0);
        }
        filter.Close();

        QStringList files = filter.GetFiles();
        ASSERT_EQ(files.size(), 2);
        EXPECT_TRUE(files[0].endsWith("-1.mp4")) << files[0].toStdString();
        EXPECT_TRUE(files[1].endsWith("-2.mp4")) << files[1].toStdString();
        if (c.blockFolder)
            files[0].replace(folder, moved);
        int pictures = 0;
        for (const QString& file : files) {
            ExpectPlayable(file);
            const auto packets = outtest::ProbePackets(file);
            bool firstVideo = true;
            for (const auto& p : packets) {
                if (p.codecType != "video")
                    continue;
                if (firstVideo) {
                    EXPECT_TRUE(p.key) << file.toStdString() << " starts without a key picture";
                    // The two sound frames before the first picture may start the file.
                    EXPECT_GE(p.dts, 0.0) << file.toStdString() << " is timed from its first picture";
                    EXPECT_LT(p.dts, 2048 / 48000.0) << file.toStdString() << " is timed from its first picture";
                }
                firstVideo = false;
                ++pictures;
            }
            EXPECT_EQ(outtest::ProbeStreams(file).size(), 2u);
        }
        EXPECT_EQ(pictures, c.expectPictures);
    }
}

TEST_F(MP4OutputFilterTest, VideoOnlyRecordingIsTimedFromItsFirstPicture)
{
    QTemporaryDir out;
    TsMP4OutputFilter filter(0, Video(), Audio(), out.path(), 0);
    ASSERT_EQ(filter.Open(), 0);
    for (size_t i = 0; i < 50; ++i) {
        const auto& picture = s_media->pictures[i];
        filter.PushFrame(outtest::MakeFrame(FrameHolder::kVideo, picture.bytes, 70000 + i * 40, picture.key));
    }
    filter.Close();
    const QString file = filter.GetFiles().front();
    ExpectPlayable(file);
    const auto streams = outtest::ProbeStreams(file);
    ASSERT_GE(streams.size(), 1u);
    EXPECT_NEAR(std::stod(streams[0].at("duration")), 2.0, 0.04);
    const auto packets = outtest::ProbePackets(file);
    ASSERT_EQ(packets.size(), 50u);
    EXPECT_NEAR(packets.back().dts, 49 * 0.04, 1e-6);
}

TEST_F(MP4OutputFilterTest, LateSoundAndPicturesOutOfOrderNeverGoBack)
{
    QTemporaryDir out;
    TsMP4OutputFilter filter(0, Video(), Audio(), out.path(), 0);
    ASSERT_EQ(filter.Open(), 0);
    std::vector<FrameHolderPtr> frames = outtest::Interleave(*s_media, 20000, 0, 50);
    const auto after = [&frames](int type, int64_t t) {
        const auto at = std::find_if(frames.begin(), frames.end(), [&](const FrameHolderPtr& f) {
            return f->iType == type && f->llTimestamp == t;
        });
        EXPECT_NE(at, frames.end()) << "no frame at " << t;
        return at + 1;
    };
    // Sound stamped before the file's first picture but coming after it, and a last picture
    // stamped back before its predecessor (1200 ms after the first, not 1960).
    frames.insert(after(FrameHolder::kVideo, 20000),
                  outtest::MakeFrame(FrameHolder::kAudio, s_media->sounds[5], 19950, false));
    frames.back()->llTimestamp = 20000 + 30 * 40;
    for (const FrameHolderPtr& frame : frames)
        filter.PushFrame(frame);
    filter.Close();
    const QString file = filter.GetFiles().front();
    ExpectPlayable(file);

    // What comes late is dropped or held at the time reached, so the file lasts as long as
    // what was pushed: pictures up to 1.92 s (the last one held there), sound for the 92 frames
    // from the first picture on, each at its own time (the first one, at 0, came before the
    // picture and is kept; the one at -50 ms ends before the frame before it and is not). A picture
    // written back in time would leave the video track a wrapped duration and its last DTS one
    // tick past 1.92 s.
    std::vector<double> videoDts;
    std::vector<double> audioDts;
    for (const auto& p : outtest::ProbePackets(file))
        (p.codecType == "video" ? videoDts : audioDts).push_back(p.dts);
    ASSERT_EQ(videoDts.size(), 50u);
    EXPECT_NEAR(videoDts.back(), 1.92, 1e-6);
    ASSERT_EQ(audioDts.size(), 92u);
    EXPECT_NEAR(audioDts.front(), 0.0, 1e-3);
    EXPECT_NEAR(audioDts.back(), (91 * 1024000 / 48000) / 1000.0, 1e-3);
    const auto streams = outtest::ProbeStreams(file);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_GE(std::stod(streams[0].at("duration")), 1.92 - 1e-6);
    EXPECT_LE(std::stod(streams[0].at("duration")), 2.0);
    EXPECT_NEAR(std::stod(streams[1].at("duration")), 92 * 1024 / 48000.0, 1024 / 48000.0 + 1e-3);
}

// A track that starts after the other is presented at its own time, not pulled to the start.
TEST_F(MP4OutputFilterTest, TrackStartingLaterKeepsItsDistanceFromTheOther)
{
    struct Case {
        const char* what;
        bool throughFilter;  // the filter drops sound before the first picture, so sound-first is written directly
        int64_t videoStart;  // ms
        int64_t audioStart;
    } const cases[] = {
        {"sound 480 ms after the pictures", true, 30000, 30480},
        {"sound one AAC frame after the pictures", true, 30000, 30021},
        {"pictures 480 ms after the sound", false, 480, 0},
        {"both late, sound 480 ms after the pictures", false, 1000, 1480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir out;
        // Two seconds of each track, merged in time order as the encoder would hand them out.
        std::vector<FrameHolderPtr> frames;
        for (size_t i = 0; i < 50; ++i) {
            const auto& picture = s_media->pictures[i];
            frames.push_back(outtest::MakeFrame(FrameHolder::kVideo, picture.bytes,
                                                c.videoStart + static_cast<int64_t>(i) * 40, picture.key));
        }
        for (size_t j = 0; j < 94; ++j) {
            frames.push_back(outtest::MakeFrame(FrameHolder::kAudio, s_media->sounds[j],
                                                c.audioStart + static_cast<int64_t>(j) * 1024000 / 48000, false));
        }
        std::stable_sort(frames.begin(), frames.end(),
                         [](const FrameHolderPtr& a, const FrameHolderPtr& b) { return a->llTimestamp < b->llTimestamp; });

        QString file;
        if (c.throughFilter) {
            TsMP4OutputFilter filter(0, Video(), Audio(), out.path(), 0);
            ASSERT_EQ(filter.Open(), 0);
            for (const FrameHolderPtr& frame : frames)
                EXPECT_EQ(filter.PushFrame(frame), 0);
            filter.Close();
            file = filter.GetFiles().front();
        } else {
            file = out.filePath("direct.mp4");
            MP4Writer writer;
            ASSERT_TRUE(writer.Open(file.toStdString(), 320, 240, 2, 48000, 131072, 16, 25));
            const outtest::ParameterSets sets = outtest::FindParameterSets(s_media->pictures[0].bytes);
            ASSERT_TRUE(writer.AddVideoTrack(sets.sps.pData, sets.sps.iLength, sets.pps.pData, sets.pps.iLength));
            ASSERT_TRUE(writer.AddAudioTrack());
            for (const FrameHolderPtr& f : frames) {
                const bool ok = f->iType == FrameHolder::kVideo
                                    ? writer.WriteVideoFrame(f->pData, f->iLength, f->llTimestamp, f->llTimestamp,
                                                             f->bKeyFrame != 0)
                                    : writer.WriteAudioFrame(f->pData, f->iLength, f->llTimestamp);
                EXPECT_TRUE(ok);
            }
            ASSERT_TRUE(writer.Close());
        }
        EXPECT_EQ(outtest::DecodeErrors(file).toStdString(), "");

        // Times from the file's origin, the earlier of the two starts; the stamps are whole
        // milliseconds, so 2 ms tells the one-frame row from a track pulled to the start.
        const int64_t origin = std::min(c.videoStart, c.audioStart);
        const double videoAt = (c.videoStart - origin) / 1000.0;
        const double audioAt = (c.audioStart - origin) / 1000.0;
        double firstVideo = -1;
        double firstAudio = -1;
        for (const auto& p : outtest::ProbePackets(file)) {
            double& first = p.codecType == "video" ? firstVideo : firstAudio;
            if (first < 0)
                first = p.pts;
        }
        EXPECT_NEAR(firstVideo, videoAt, 1e-3);
        EXPECT_NEAR(firstAudio, audioAt, 2e-3);
        const auto streams = outtest::ProbeStreams(file);
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_NEAR(std::stod(streams[0].at("start_time")), videoAt, 1e-3);
        EXPECT_NEAR(std::stod(streams[1].at("start_time")), audioAt, 2e-3);

        // The movie lasts until the later track ends, its gap included.
        const outtest::ProcessResult r = outtest::RunProcess(
            "ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file});
        ASSERT_TRUE(r.finished);
        const double videoEnd = videoAt + 50 * 0.04;
        const double audioEnd = audioAt + 94 * 1024 / 48000.0;
        EXPECT_NEAR(r.out.trimmed().toDouble(), std::max(videoEnd, audioEnd), 0.01) << r.out.toStdString();
    }
}

TEST_F(MP4OutputFilterTest, MalformedPicturesAreDroppedAndReported)
{
    QTemporaryDir out;
    TsMP4OutputFilter filter(0, Video(), Audio(), out.path(), 0);
    ASSERT_EQ(filter.Open(), 0);
    // A key picture without parameter sets does not start the file.
    const QByteArray& key = s_media->pictures[0].bytes;
    const int slice = key.indexOf(QByteArray("\x00\x00\x01\x65", 4));
    ASSERT_GT(slice, 0);
    QByteArray keyWithoutParameterSets = QByteArray("\x00", 1) + key.mid(slice);
    EXPECT_EQ(filter.PushFrame(outtest::MakeFrame(FrameHolder::kVideo, keyWithoutParameterSets, 0, true)), 0);
    EXPECT_EQ(filter.PushFrame(outtest::MakeFrame(FrameHolder::kVideo, key, 0, true)), 0);
    // Parameter sets without a slice, and a sound frame that is no ADTS frame.
    EXPECT_EQ(filter.PushFrame(outtest::MakeFrame(FrameHolder::kVideo, key.left(slice), 40, false)), -1);
    EXPECT_EQ(filter.PushFrame(outtest::MakeFrame(FrameHolder::kAudio, QByteArray(300, '\x11'), 40, false)), -1);
    EXPECT_EQ(filter.PushFrame(outtest::MakeFrame(FrameHolder::kVideo, s_media->pictures[1].bytes, 80, false)), 0);
    filter.Close();
    const auto packets = outtest::ProbePackets(filter.GetFiles().front());
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(outtest::DecodeErrors(filter.GetFiles().front()), QString());
}

TEST_F(MP4OutputFilterTest, FilesAreNeverOverwrittenAndFailuresAreReported)
{
    QTemporaryDir out;
    TsMP4OutputFilter first(0, Video(), Audio(), out.path(), 0);
    TsMP4OutputFilter second(0, Video(), Audio(), out.path(), 0);
    ASSERT_EQ(first.Open(), 0);
    ASSERT_EQ(second.Open(), 0);
    ASSERT_NE(first.GetFiles().front(), second.GetFiles().front());
    for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, 0, 0, 25))
        first.PushFrame(frame);
    for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, 0, 25, 50))
        second.PushFrame(frame);
    first.Close();
    second.Close();
    ExpectPlayable(first.GetFiles().front());
    ExpectPlayable(second.GetFiles().front());

    // A folder that cannot exist: below a plain file.
    QFile plain(out.filePath("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    TsMP4OutputFilter broken(0, Video(), Audio(), out.filePath("plain/sub"), 0);
    EXPECT_EQ(broken.Open(), -1);
    EXPECT_TRUE(broken.GetFiles().isEmpty());
    EXPECT_EQ(broken.PushFrame(outtest::MakeFrame(FrameHolder::kVideo, s_media->pictures[0].bytes, 0, true)), -1);
    broken.Close();
}

// A file size limit of the process stands in for a disk that stops taking writes: writes
// beyond it fail with EFBIG. Restored when the object goes.
class FileSizeLimit {
public:
    FileSizeLimit() : m_oldHandler(std::signal(SIGXFSZ, SIG_IGN)) { getrlimit(RLIMIT_FSIZE, &m_previous); }
    ~FileSizeLimit()
    {
        Lift();
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool Set(qint64 bytes)
    {
        struct rlimit limited = m_previous;
        limited.rlim_cur = rlim_t(bytes);
        return setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    void Lift() { setrlimit(RLIMIT_FSIZE, &m_previous); }

private:
    struct rlimit m_previous {};
    void (*m_oldHandler)(int);
};

double FormatDuration(const QString& file)
{
    const outtest::ProcessResult r = outtest::RunProcess(
        "ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file});
    return r.finished && r.exitCode == 0 ? r.out.trimmed().toDouble() : -1;
}

// Every failed write or sync of a file becomes the recording's error, and the recording goes
// on: a sync that fails ends its file with what was on disk before, left for the next start
// (its final syncs fail too); a write that fails ends its file with what it holds (finished,
// kept, and said so), and a new file begins once writes work again; when the file could not
// even take its moov, the resume finishes it. A file that cannot be finished at a rollover is
// no error of the recording, which goes on in the next file: it is told as a part left
// unfinished, and finished at the stop once the file may grow again.
TEST_F(MP4OutputFilterTest, EveryFailedWriteOrSyncIsTheRecordingsErrorAndTheRecordingGoesOn)
{
    enum Failure { kSync, kRolloverFinish, kWrite, kWriteNoRoomForMoov };
    struct Case {
        const char* what;
        Failure failure;
        int error;
        int finishedAtNextStart;  // files left with a journal
        QList<int> pictures;      // per file
        bool keptFirst;           // the first file is named as what the failure left
        bool keptPlays;           // ... and it was finished
        int partError;            // the first file is told as a part a rollover left unfinished
    } const cases[] = {
        {"every sync fails", kSync, EIO, 1, {26}, true, false, 0},
        {"the finish of the file a rollover ends fails", kRolloverFinish, 0, 0, {26, 50}, false, false, EFBIG},
        {"writes fail, then work again", kWrite, EFBIG, 0, {26, 50}, true, true, 0},
        {"writes fail with no room for the moov, then work again", kWriteNoRoomForMoov, EFBIG, 0, {26, 50}, true,
         true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir out;
        struct statvfs fs {};
        ASSERT_EQ(statvfs(out.path().toLocal8Bit().constData(), &fs), 0);
        TsMP4OutputFilter filter(0, Video(), Audio(), out.path(), 0);
        const bool write = c.failure == kWrite || c.failure == kWriteNoRoomForMoov;
        if (write && uint64_t(fs.f_bavail) * fs.f_frsize < filter.ResumeRoomBytes())
            GTEST_SKIP() << "a new file is tried only with room in the folder";
        std::atomic<int> syncs{0};
        std::atomic<bool> syncsLetGo{false};
        if (c.failure == kSync) {
            filter.SetSyncFunction([&syncs, &syncsLetGo](int, bool) {
                while (!syncsLetGo.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                syncs.fetch_add(1);
                errno = EIO;
                return -1;
            });
        }
        ASSERT_EQ(filter.Open(), 0);
        FileSizeLimit limit;
        const std::vector<FrameHolderPtr> frames = outtest::Interleave(*s_media, 0);
        const QString first = filter.GetFiles().front();
        size_t next = 0;
        const auto pushUntil = [&](int64_t pictureTime) {
            for (; next < frames.size(); ++next) {
                if (frames[next]->iType == FrameHolder::kVideo && frames[next]->llTimestamp >= pictureTime)
                    break;
                filter.PushFrame(frames[next]);
            }
        };
        switch (c.failure) {
        case kSync:
            // The first chunks (up to 1000 ms) are on disk and their sync is asked for; it fails
            // only once 1600 ms are in, so the failure is seen too late for the key picture at
            // 3000 ms to start a new file (a retry waits two seconds).
            pushUntil(1600);
            syncsLetGo = true;
            EXPECT_TRUE(tstest::WaitUntil([&] { return syncs.load() > 0; }, tstest::kProcessWaitMs)) << "no sync ran";
            // The sync thread fails the writer once the sync has returned, and then ends: what
            // is pushed before that is still taken, and on a busy machine that was all of it.
            EXPECT_TRUE(tstest::WaitUntil([] { return tstest::ThreadsNamed("record-sync") == 0; },
                                          tstest::kProcessWaitMs))
                << "the failed sync was not taken";
            pushUntil(INT64_MAX);
            break;
        case kRolloverFinish:
            // Within the second chunk of each track, so only the finish writes again: the file
            // as it is on disk takes no byte more.
            pushUntil(1800);
            ASSERT_TRUE(limit.Set(QFileInfo(first).size()));
            filter.SetFileSizeLimit(1);
            filter.PushFrame(frames[next++]);
            filter.SetFileSizeLimit(TsMP4OutputFilter::kDefaultFileSizeLimit);
            ASSERT_EQ(filter.GetFiles().size(), 2);
            EXPECT_TRUE(tstest::WaitUntil([&] { return filter.GetUnfinishedPartCount() != 0; }, tstest::kProcessWaitMs))
                << "not told";
            limit.Lift();
            pushUntil(INT64_MAX);
            break;
        case kWrite:
        case kWriteNoRoomForMoov: {
            // Room for the moov (or for nothing) but not for the second chunk of pictures (1040
            // to 2000 ms), which fails: the file finishes whole with the first second, or keeps
            // its journal until the resume finishes it.
            pushUntil(1600);
            qint64 secondChunk = 0;
            for (size_t i = 26; i <= 50; ++i)
                secondChunk += s_media->pictures[i].bytes.size();
            ASSERT_GT(secondChunk, 2 * 4096);
            const bool moovFits = c.failure == kWrite;
            ASSERT_TRUE(limit.Set(QFileInfo(first).size() + (moovFits ? 4096 : 0)));
            pushUntil(INT64_MAX);
            ASSERT_EQ(filter.GetLastError(), c.error);
            EXPECT_EQ(filter.GetResumeCount(), 0);
            EXPECT_TRUE(tstest::WaitUntil([&] { return !filter.GetKept().bFinishing; }, tstest::kProcessWaitMs));
            EXPECT_EQ(filter.GetKept().bPlays, moovFits);
            limit.Lift();
            // The new file waits for a key picture a pause after the failure.
            for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, 4000 + TsMP4OutputFilter::kRetryPauseMs,
                                                                   0, 50))
                filter.PushFrame(frame);
            break;
        }
        }
        filter.Close();
        EXPECT_EQ(filter.GetLastError(), c.error) << strerror(filter.GetLastError());
        EXPECT_EQ(filter.GetResumeCount(), write ? 1 : 0);
        const TsMP4OutputFilter::Kept kept = filter.GetKept();
        EXPECT_EQ(kept.strFile, c.keptFirst ? first : QString());
        EXPECT_EQ(kept.bPlays, c.keptPlays);
        EXPECT_FALSE(kept.bFinishing);
        EXPECT_EQ(filter.GetUnfinishedPartCount(), c.partError ? 1 : 0);
        EXPECT_EQ(filter.GetUnfinishedPart().strFile, c.partError ? first : QString());
        EXPECT_EQ(filter.GetUnfinishedPart().iError, c.partError);

        EXPECT_EQ(TsMP4OutputFilter::RebuildUnfinished(out.path()), c.finishedAtNextStart);
        const QStringList files = filter.GetFiles();
        ASSERT_EQ(files.size(), c.pictures.size());
        for (int i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i].toStdString());
            ExpectPlayable(files[i]);
            int pictures = 0;
            for (const auto& p : outtest::ProbePackets(files[i]))
                pictures += p.codecType == "video";
            EXPECT_EQ(pictures, c.pictures[i]);
        }
        if (c.keptFirst) {
            // What the notice says was kept is what the file plays.
            EXPECT_GE(kept.llMs, 1000);
            EXPECT_NEAR(FormatDuration(first), kept.llMs / 1000.0, 0.1);
        }
    }
}

// What stands at a name the recording wants: a link (to a file or to nothing), a plain file
// or a folder.
enum class Entry { kLink, kLinkToNothing, kPlainFile, kFolder };

// How an entry looks without following it: its kind, and what a link names or a file holds.
QString DescribeEntry(const QString& path)
{
    const QFileInfo info(path);
    if (info.isSymLink())
        return "link to " + info.symLinkTarget();
    if (info.isDir())
        return "folder of " + QString::number(QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
    if (info.isFile())
        return "file holding " + QString::fromUtf8(outtest::ReadFile(path));
    return "nothing";
}

// Something already at the name of a file or of its journal, the first file's or a rollover's,
// never stops the recording and is left as it is (a link is not followed): the next number is
// taken. Names carry the second of opening, so the entries stand at every second of the next
// two minutes, for the first file (number 1) and the one after the rollover (number 3).
TEST_F(MP4OutputFilterTest, TakenNamesArePassedOverAndLeftAsTheyAre)
{
    const struct {
        const char* what;
        const char* suffix;
        Entry entry;
    } cases[] = {
        {"a link at the journal's name", ".mp4.journal", Entry::kLink},
        {"a plain file at the journal's name", ".mp4.journal", Entry::kPlainFile},
        {"a folder at the journal's name", ".mp4.journal", Entry::kFolder},
        {"a link at the file's name", ".mp4", Entry::kLink},
        {"a link to nothing at the file's name", ".mp4", Entry::kLinkToNothing},
        {"a plain file at the file's name", ".mp4", Entry::kPlainFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir out;
        const QString folder = out.filePath("rec");
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString target = out.filePath("target");
        if (c.entry == Entry::kLink) {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("the teacher's own file");
        }
        QMap<QString, QString> planted;
        const QDateTime now = QDateTime::currentDateTime();
        for (int second = -1; second <= 120; ++second) {
            for (int number : {1, 3}) {
                const QString path = folder + "/" + now.addSecs(second).toString("yyyyMMddHHmmss") + "-" +
                                     QString::number(number) + c.suffix;
                if (c.entry == Entry::kLink || c.entry == Entry::kLinkToNothing) {
                    ASSERT_TRUE(QFile::link(target, path));
                } else if (c.entry == Entry::kFolder) {
                    ASSERT_TRUE(QDir().mkdir(path));
                } else {
                    QFile file(path);
                    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                    file.write("someone else's");
                }
                planted[path] = DescribeEntry(path);
            }
        }
        const QString targetBefore = DescribeEntry(target);

        TsMP4OutputFilter filter(0, Video(), Audio(), folder, 0);
        ASSERT_EQ(filter.Open(), 0);
        int64_t firstTwoSeconds = 0;
        for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, 5000, 0, 50))
            firstTwoSeconds += frame->iLength;
        filter.SetFileSizeLimit(firstTwoSeconds + 1000);
        for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, 5000))
            EXPECT_EQ(filter.PushFrame(frame), 0);
        filter.Close();

        // Nothing went wrong, so nothing is told.
        EXPECT_EQ(filter.GetLastError(), 0);
        EXPECT_TRUE(filter.GetKept().strFile.isEmpty());
        const QStringList files = filter.GetFiles();
        ASSERT_EQ(files.size(), 2) << files.join(' ').toStdString();
        EXPECT_TRUE(files[0].endsWith("-2.mp4")) << files[0].toStdString();
        EXPECT_TRUE(files[1].endsWith("-4.mp4")) << files[1].toStdString();
        // As a rollover without taken names: to the key picture at 2 s, then from the one at 3 s.
        int pictures = 0;
        for (const QString& file : files) {
            EXPECT_EQ(outtest::DecodeErrors(file).toStdString(), "") << file.toStdString();
            EXPECT_FALSE(QFileInfo::exists(MP4Writer::JournalPath(file.toStdString()).c_str()));
            for (const auto& p : outtest::ProbePackets(file))
                pictures += p.codecType == "video";
        }
        EXPECT_EQ(pictures, 51 + 25);

        // Nor does the next start touch them.
        EXPECT_EQ(TsMP4OutputFilter::RebuildUnfinished(folder), 0);
        for (auto it = planted.cbegin(); it != planted.cend(); ++it)
            ASSERT_EQ(DescribeEntry(it.key()).toStdString(), it.value().toStdString()) << it.key().toStdString();
        EXPECT_EQ(DescribeEntry(target).toStdString(), targetBefore.toStdString());
    }
}

// A lesson recording always carries pictures: a file that got none is not left behind.
TEST_F(MP4OutputFilterTest, StoppedBeforeAnyKeyPictureLeavesNoFile)
{
    QTemporaryDir out;
    TsMP4OutputFilter filter(0, Video(), Audio(), out.path(), 0);
    ASSERT_EQ(filter.Open(), 0);
    ASSERT_EQ(filter.GetFiles().size(), 1);
    filter.PushFrame(outtest::MakeFrame(FrameHolder::kAudio, s_media->sounds[0], 0, false));
    filter.PushFrame(outtest::MakeFrame(FrameHolder::kVideo, s_media->pictures[1].bytes, 0, false));
    filter.Close();
    EXPECT_TRUE(filter.GetFiles().isEmpty());
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files), QStringList());
    EXPECT_EQ(filter.GetLastError(), 0);
}

}  // namespace
