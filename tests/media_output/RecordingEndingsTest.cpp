// How a 20 s recording ends: a clean stop, a kill at three moments, a full disk and a folder
// that cannot be written. The recording runs in a child process (so it can be killed); the
// "next start" finishes what it left; ffprobe and ffmpeg judge the files.
#include "MP4Writer.h"
#include "OutputFixtures.h"
#include "TSOutputManger.h"
#include "TsMP4OutputFilter.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

constexpr double kSeconds = 20.0;

class RecordingEndingsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<QTemporaryDir>();
        s_media = std::make_unique<outtest::EncodedMedia>();
        s_ok = outtest::MakeEncodedMedia(s_dir->path(), kSeconds, 48000, *s_media);
    }
    static void TearDownTestSuite()
    {
        s_media.reset();
        s_dir.reset();
    }
    void SetUp() override { ASSERT_TRUE(s_ok) << "no encoded test media"; }

    static QStringList ChildArgs(const QString& folder, int64_t holdMs)
    {
        return {s_dir->filePath("video.h264"), s_dir->filePath("audio.aac"), folder, QString::number(holdMs)};
    }

    // Bytes of the media's first seconds, pictures and sound.
    static int64_t MediaBytes(double seconds)
    {
        int64_t bytes = 0;
        for (size_t i = 0; i < s_media->pictures.size() && i < seconds * 25; ++i)
            bytes += s_media->pictures[i].bytes.size();
        for (size_t j = 0; j < s_media->sounds.size() && j < seconds * 48000 / 1024; ++j)
            bytes += s_media->sounds[j].size();
        return bytes;
    }

    static std::unique_ptr<QTemporaryDir> s_dir;
    static std::unique_ptr<outtest::EncodedMedia> s_media;
    static bool s_ok;
};
std::unique_ptr<QTemporaryDir> RecordingEndingsTest::s_dir;
std::unique_ptr<outtest::EncodedMedia> RecordingEndingsTest::s_media;
bool RecordingEndingsTest::s_ok = false;

// The top-level boxes of a file, by type.
QStringList TopLevelBoxes(const QString& path)
{
    const QByteArray file = outtest::ReadFile(path);
    QStringList boxes;
    qint64 at = 0;
    while (at + 8 <= file.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(file.constData() + at);
        const uint64_t size = (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3];
        boxes << QString::fromLatin1(file.mid(at + 4, 4));
        if (size < 8)
            break;
        at += static_cast<qint64>(size);
    }
    if (at != file.size())
        boxes << QString("<%1 bytes unaccounted>").arg(file.size() - at);
    return boxes;
}

double FormatDuration(const QString& file)
{
    const outtest::ProcessResult r = outtest::RunProcess(
        "ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file});
    return r.finished && r.exitCode == 0 ? r.out.trimmed().toDouble() : -1;
}

// The child's lines, up to its end or (hold) up to "holding", where it is killed.
QStringList RunRecorder(const QString& program, const QStringList& args, bool killAtHold)
{
    QProcess child;
    child.start(program, args);
    if (!child.waitForStarted(tstest::kProcessWaitMs))
        return {"did not start"};
    QStringList lines;
    while (child.state() != QProcess::NotRunning || child.canReadLine()) {
        if (!child.canReadLine()) {
            child.waitForReadyRead(1000);
            continue;
        }
        lines << QString::fromUtf8(child.readLine()).trimmed();
        if (killAtHold && lines.back().startsWith("holding")) {
            child.kill();
            child.waitForFinished(tstest::kProcessWaitMs);
            break;
        }
    }
    child.waitForFinished(tstest::kProcessWaitMs);
    return lines;
}

QString LineStarting(const QStringList& lines, const QString& prefix)
{
    for (const QString& line : lines)
        if (line.startsWith(prefix))
            return line;
    return {};
}

TEST_F(RecordingEndingsTest, EveryEndingLeavesAPlayableFileAfterTheNextStart)
{
    enum Ending { kClean, kKill, kFullDisk, kUnwritable };
    struct Case {
        const char* what;
        Ending ending;
        int64_t holdMs;
    } const cases[] = {
        {"clean stop", kClean, -1},
        {"killed early", kKill, 3040},
        {"killed midway", kKill, 10480},
        {"killed late", kKill, 17960},
        {"folder cannot be written", kUnwritable, -1},
        {"disk fills after about 10 s", kFullDisk, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir work;
        const QString folder = work.filePath("rec");
        QStringList lines;
        if (c.ending == kFullDisk) {
            // A tmpfs of about ten seconds of media, in a mount namespace of its own, so it
            // vanishes with the child; what it holds, and its free room, are noted before.
            const QString mount = work.filePath("disk");
            ASSERT_TRUE(QDir().mkpath(mount));
            ASSERT_TRUE(QDir().mkpath(folder));
            const QString script =
                "mount -t tmpfs -o size=\"$1\" tmpfs \"$2\" || exit 90; \"$3\" \"$4\" \"$5\" \"$2/rec\" -1; "
                "rc=$?; stat -f -c '%a %S' \"$2\" > \"$6/../disk-free\"; cp -a \"$2\"/rec/. \"$6\"/; exit $rc";
            const QStringList args = ChildArgs("", -1);
            lines = RunRecorder("unshare", {"-m", "sh", "-c", script, "sh", QString::number(MediaBytes(10.0)), mount,
                                            RECORDING_CHILD, args[0], args[1], folder},
                                false);
            // Only a failed mount leaves the child silent (it says "opened" or "open-failed" first).
            if (lines.isEmpty())
                GTEST_SKIP() << "no tmpfs could be mounted here";
        } else if (c.ending == kUnwritable) {
            QFile plain(folder);  // a plain file where the folder should be; permissions would not stop root
            ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
            plain.close();
            lines = RunRecorder(RECORDING_CHILD, ChildArgs(folder + "/lesson", -1), false);
        } else {
            lines = RunRecorder(RECORDING_CHILD, ChildArgs(folder, c.holdMs), c.ending == kKill);
        }

        // What the recording said: the teacher's notice is built on these.
        double writtenUntil = kSeconds;
        switch (c.ending) {
        case kClean:
            EXPECT_EQ(lines, QStringList({"opened", "closed 0"}));
            break;
        case kKill:
            EXPECT_EQ(LineStarting(lines, "holding"), QString("holding %1").arg(c.holdMs));
            writtenUntil = c.holdMs / 1000.0;
            break;
        case kFullDisk: {
            const QString failed = LineStarting(lines, "failed-at");
            ASSERT_FALSE(failed.isEmpty()) << lines.join(" | ").toStdString();
            EXPECT_EQ(failed.section(' ', 2).toInt(), ENOSPC);
            writtenUntil = failed.section(' ', 1, 1).toDouble() / 1000.0;
            EXPECT_GT(writtenUntil, 5.0);
            EXPECT_LT(writtenUntil, 15.0);
            // The recording goes on to its stop, which finishes the file.
            EXPECT_EQ(LineStarting(lines, "closed"), QString("closed %1").arg(ENOSPC));
            break;
        }
        case kUnwritable:
            // Said at the start, and the frames still pass through to the stop.
            ASSERT_GE(lines.size(), 2) << lines.join(" | ").toStdString();
            EXPECT_TRUE(lines.front().startsWith("open-failed ")) << lines.front().toStdString();
            EXPECT_NE(lines.front().section(' ', 1).toInt(), 0);
            EXPECT_TRUE(lines.back().startsWith("closed ")) << lines.back().toStdString();
            continue;
        }

        // The next start.
        const QDir dir(folder);
        const QStringList journals = dir.entryList({"*.journal"}, QDir::Files);
        EXPECT_EQ(TsMP4OutputFilter::RebuildUnfinished(folder), journals.size());
        if (c.ending == kKill) {
            EXPECT_EQ(journals.size(), 1);
        }
        EXPECT_TRUE(dir.entryList({"*.journal"}, QDir::Files).isEmpty());

        const QStringList files = dir.entryList({"*.mp4"}, QDir::Files);
        ASSERT_EQ(files.size(), 1) << files.join(" ").toStdString();
        const QString file = dir.filePath(files.front());
        EXPECT_EQ(TopLevelBoxes(file), QStringList({"ftyp", "free", "mdat", "moov"}));
        if (c.ending == kFullDisk) {
            // The journal is never given up for the moov's room: the stop finishes the file when
            // the full disk still has room for the moov; when it has not, the journal is kept
            // and the next start (here, with room) finishes it.
            const QStringList free = QString::fromLatin1(outtest::ReadFile(work.filePath("disk-free"))).split(' ');
            ASSERT_EQ(free.size(), 2);
            const int64_t block = free[1].toLongLong();
            const QByteArray bytes = outtest::ReadFile(file);
            const int64_t samplesEnd = 40 + ((uint8_t(bytes[40]) << 24) | (uint8_t(bytes[41]) << 16) |
                                             (uint8_t(bytes[42]) << 8) | uint8_t(bytes[43]));
            const int64_t moovBlocks = (bytes.size() + block - 1) / block - (samplesEnd + block - 1) / block;
            std::printf("full disk: %s (%lld blocks free after the stop, the moov takes %lld)\n",
                        journals.isEmpty() ? "finished at the stop" : "journal kept, finished at the next start",
                        free[0].toLongLong(), static_cast<long long>(moovBlocks));
            EXPECT_EQ(journals.size(), 1) << "this disk fills with less room left than the moov takes";
            EXPECT_LT(free[0].toLongLong(), moovBlocks);
        }
        const auto streams = outtest::ProbeStreams(file);
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[0].at("codec_name"), "h264");
        EXPECT_EQ(streams[0].at("width"), "320");
        EXPECT_EQ(streams[1].at("codec_name"), "aac");
        EXPECT_EQ(streams[1].at("channels"), "2");
        const double duration = FormatDuration(file);
        EXPECT_GE(duration, writtenUntil - 2.0);
        EXPECT_LE(duration, writtenUntil + 0.1);
        EXPECT_EQ(outtest::DecodeErrors(file).toStdString(), "");
    }
}

// A recording folder on a small disk of its own (a tmpfs in a mount namespace of the child, so
// it vanishes with it): full at the start and later given room, 40 KB free, or filled while
// recording and then given a little room back (about a minute at the rate, far below 64 MiB).
// Each ends with files that play and have pictures, or with none, and what the teacher is told
// (the notices built from what the recording reports) is what the disk holds. Pictures come
// 120 ms after their sound, as the live encoder hands them out.
TEST_F(RecordingEndingsTest, EachFolderStateEndsWithPlayableFilesWithPicturesOrNone)
{
    // Pictures at about the rate the child is set for (noise that x264 cannot squeeze), so a
    // second of them is far more than 40 KB, as at a live rate.
    QTemporaryDir mediaDir;
    const QString dense = mediaDir.filePath("dense.h264");
    const outtest::ProcessResult made = outtest::RunProcess(
        "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                   QString("testsrc=size=320x240:rate=25:duration=%1,noise=alls=40:allf=t+u").arg(kSeconds),
                   "-c:v", "libx264", "-profile:v", "high", "-pix_fmt", "yuv420p", "-g", "25", "-bf", "0", "-b:v",
                   "1000k", "-maxrate", "1000k", "-bufsize", "1000k", "-bsf:v", "h264_mp4toannexb", "-f", "h264",
                   dense});
    ASSERT_TRUE(made.finished && made.exitCode == 0) << made.err.toStdString();
    const std::vector<outtest::EncodedPicture> pictures = outtest::SplitAccessUnits(outtest::ReadFile(dense));
    ASSERT_EQ(pictures.size(), static_cast<size_t>(kSeconds * 25));
    int64_t sixSeconds = 0;
    for (size_t i = 0; i < 6 * 25; ++i)
        sixSeconds += pictures[i].bytes.size();
    for (size_t j = 0; j < 6 * 48000 / 1024; ++j)
        sixSeconds += s_media->sounds[j].size();
    ASSERT_GT(sixSeconds, 6 * 100 * 1024);

    // As the child records: its rates size the room a new file waits for.
    const uint64_t room = TsMP4OutputFilter(0, {320, 240, 25, 1000000}, {48000, 2, 131072}, "", 0).ResumeRoomBytes();
    ASSERT_LT(room, 64ULL * 1024 * 1024);
    const int64_t ballast = static_cast<int64_t>(room) + 256 * 1024;
    struct Case {
        const char* what;
        int64_t size;     // of the disk
        int64_t ballast;  // a file removed at freeAtMs (0: none)
        bool fill;        // the rest filled before the start
        int64_t leave;    // bytes then freed again before the start
        int64_t freeAtMs;
        bool expectKept;    // the failure leaves a part with pictures
        bool expectResume;  // a new file records after the room came back
    } const cases[] = {
        {"0 bytes free, then room", ballast + (1 << 20), ballast, true, 0, 5000, false, true},
        {"40 KB free", 1 << 20, 0, true, 40 * 1024, -1, false, false},
        {"filled mid-broadcast, then a little freed", sixSeconds + ballast, ballast, false, 0, 12000, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir work;
        const QString mount = work.filePath("disk");
        const QString copy = work.filePath("rec");
        ASSERT_TRUE(QDir().mkpath(mount));
        ASSERT_TRUE(QDir().mkpath(copy));
        const QString script =
            "mount -t tmpfs -o size=\"$1\" tmpfs \"$2\" || exit 90; mkdir \"$2/rec\"; "
            "if [ \"$3\" -gt 0 ]; then head -c \"$3\" /dev/zero > \"$2/ballast\"; fi; "
            "if [ \"$4\" = 1 ]; then cat /dev/zero > \"$2/fill\" 2>/dev/null; fi; "
            "if [ \"$5\" -gt 0 ]; then truncate -s -\"$5\" \"$2/fill\"; fi; "
            "\"$6\" \"$7\" \"$8\" \"$2/rec\" -1 \"$2/ballast\" \"$9\" 120; rc=$?; cp -a \"$2\"/rec/. \"${10}\"/; "
            "exit $rc";
        const QStringList lines =
            RunRecorder("unshare", {"-m", "sh", "-c", script, "sh", QString::number(c.size), mount,
                                    QString::number(c.ballast), c.fill ? "1" : "0", QString::number(c.leave),
                                    RECORDING_CHILD, dense, s_dir->filePath("audio.aac"),
                                    QString::number(c.freeAtMs), copy},
                        false);
        if (lines.isEmpty())
            GTEST_SKIP() << "no tmpfs could be mounted here";
        const QString said = lines.join(" | ");
        ASSERT_TRUE(LineStarting(lines, "closed").startsWith("closed ")) << said.toStdString();

        // The failure notice, as the output manager builds it from what the recording reports.
        const QString failed = LineStarting(lines, "failed-at");
        ASSERT_FALSE(failed.isEmpty()) << said.toStdString();
        EXPECT_EQ(failed.section(' ', 2, 2).toInt(), ENOSPC);
        const QString kept = LineStarting(lines, "kept ");
        ASSERT_FALSE(kept.isEmpty()) << said.toStdString();
        const qint64 keptMs = kept.section(' ', 1, 1).toLongLong();
        const bool keptPlays = kept.section(' ', 2, 2) == "1";
        const QString keptFile = kept.section(' ', 3);
        const QString folder = mount + "/rec";
        const QString failureNotice = TSOutputManger::RecordingFailedNotice(
            folder, TSOutputManger::RecordingFailureReason(ENOSPC), keptFile, keptMs, keptPlays);
        const bool noticeKeeps = !keptFile.isEmpty() && keptMs > 0;
        EXPECT_EQ(noticeKeeps, c.expectKept) << failureNotice.toStdString();
        EXPECT_EQ(failureNotice.contains(QStringLiteral("未能保存")), !noticeKeeps) << failureNotice.toStdString();

        // The resume comes at the first key picture (one a second) after the room is back, and
        // its notice says whether the part the failure left was finished by it.
        const QString resumed = LineStarting(lines, "resumed-at");
        EXPECT_EQ(!resumed.isEmpty(), c.expectResume) << said.toStdString();
        QString resumeNotice;
        if (!resumed.isEmpty()) {
            const QString freed = LineStarting(lines, "freed-at");
            ASSERT_EQ(freed.section(' ', 2, 2), "1") << said.toStdString();
            const int64_t freedAt = freed.section(' ', 1, 1).toLongLong();
            const int64_t resumedAt = resumed.section(' ', 1, 1).toLongLong();
            EXPECT_LT(failed.section(' ', 1, 1).toLongLong(), freedAt);
            EXPECT_GE(resumedAt, freedAt);
            EXPECT_LE(resumedAt, freedAt + 1000);
            const bool finishedNow = noticeKeeps && !keptPlays && resumed.section(' ', 2, 2) == "1";
            resumeNotice = TSOutputManger::RecordingResumedNotice(folder, finishedNow ? keptFile : QString());
            if (noticeKeeps && !keptPlays) {
                EXPECT_TRUE(resumeNotice.contains(keptFile)) << "the resume did not finish " << keptFile.toStdString();
            }
        }
        std::printf("%s:\n  %s\n  %s\n", c.what, failureNotice.toUtf8().constData(), resumeNotice.toUtf8().constData());

        // On disk after the stop: the part named and the resumed file, each whole, with pictures.
        const QDir dir(copy);
        EXPECT_TRUE(dir.entryList({"*.journal"}, QDir::Files).isEmpty());
        const QStringList files = dir.entryList({"*.mp4"}, QDir::Files);
        EXPECT_EQ(files.size(), (noticeKeeps ? 1 : 0) + (resumed.isEmpty() ? 0 : 1)) << files.join(" ").toStdString();
        if (noticeKeeps) {
            const QString name = keptFile.section('/', -1);
            ASSERT_TRUE(files.contains(name)) << name.toStdString();
            EXPECT_NEAR(FormatDuration(dir.filePath(name)), keptMs / 1000.0, 0.1);
        }
        for (const QString& name : files) {
            SCOPED_TRACE(name.toStdString());
            const QString file = dir.filePath(name);
            EXPECT_EQ(TopLevelBoxes(file), QStringList({"ftyp", "free", "mdat", "moov"}));
            const auto streams = outtest::ProbeStreams(file);
            ASSERT_FALSE(streams.empty());
            EXPECT_EQ(streams[0].at("codec_type"), "video");
            EXPECT_EQ(outtest::DecodeErrors(file).toStdString(), "");
        }
    }
}

// A close interrupted at each of its writes and syncs (killed there, that write or sync failing,
// or the disk full from the moov on) leaves a whole file or a file whose journal the next start
// finishes, never neither; a whole file that kept its journal (killed after the last sync) keeps
// its bytes and loses the journal. The steps come from a close that is not interrupted.
TEST_F(RecordingEndingsTest, CloseInterruptedAtAnyStepLeavesAWholeFileOrItsJournal)
{
    constexpr int64_t kRecordedMs = 4000;
    auto run = [](const QString& file, int step, const QString& action) {
        return RunRecorder(CLOSE_STEP_CHILD,
                           {s_dir->filePath("video.h264"), s_dir->filePath("audio.aac"), file,
                            QString::number(kRecordedMs), QString::number(step), action},
                           false);
    };
    QTemporaryDir work;
    const QStringList clean = run(work.filePath("clean.mp4"), -1, "none");
    QStringList steps;
    for (const QString& line : clean)
        if (line.startsWith("step "))
            steps << line.section(' ', 2);
    ASSERT_EQ(clean.value(clean.size() - 1), "closed 1 0") << clean.join(" | ").toStdString();
    ASSERT_TRUE(steps.contains("moov-write") && steps.contains("mdat-size-write")) << steps.join(" ").toStdString();

    struct Case {
        int step;
        QString action;
    };
    std::vector<Case> cases;
    for (int i = 0; i < steps.size(); ++i) {
        cases.push_back({i, "kill"});
        cases.push_back({i, "eio"});
        if (steps[i] == "moov-write")
            cases.push_back({i, "enospc"});
    }
    cases.push_back({static_cast<int>(steps.size()) - 1, "kill-after"});  // before the journal goes
    const QStringList whole({"ftyp", "free", "mdat", "moov"});
    for (const Case& c : cases) {
        const QString name = QString("%1 %2 %3").arg(c.action, c.action == "kill-after" ? "the last" : "at", steps[c.step]);
        SCOPED_TRACE(name.toStdString());
        const QString file = work.filePath(QString("case-%1-%2.mp4").arg(c.step).arg(c.action));
        const QString journal = QString::fromStdString(MP4Writer::JournalPath(file.toStdString()));
        const QStringList lines = run(file, c.step, c.action);
        if (c.action.startsWith("kill")) {
            EXPECT_TRUE(LineStarting(lines, "closed").isEmpty()) << lines.join(" | ").toStdString();
        } else {
            // The close says it failed, and why.
            EXPECT_EQ(LineStarting(lines, "closed"),
                      QString("closed 0 %1").arg(c.action == "eio" ? EIO : ENOSPC));
        }

        const bool journalLeft = QFile::exists(journal);
        const bool wasWhole = TopLevelBoxes(file) == whole;
        const QByteArray before = outtest::ReadFile(file);
        QString outcome;
        if (!journalLeft) {
            EXPECT_TRUE(wasWhole) << "neither a whole file nor a journal: " << TopLevelBoxes(file).join(" ").toStdString();
            outcome = "whole file";
        } else {
            EXPECT_TRUE(MP4Writer::Rebuild(file.toStdString()));
            EXPECT_FALSE(QFile::exists(journal));
            if (wasWhole) {
                EXPECT_EQ(outtest::ReadFile(file), before);
                outcome = "whole file and its journal: the next start removes the journal";
            } else {
                outcome = "journal kept: the next start finishes the file";
            }
        }
        std::printf("%-34s -> %s\n", name.toLocal8Bit().constData(), outcome.toLocal8Bit().constData());
        EXPECT_EQ(TopLevelBoxes(file), whole);
        EXPECT_EQ(outtest::ProbeStreams(file).size(), 2u);
        // At most the chunks still in memory (under a second a track) are lost.
        EXPECT_GE(FormatDuration(file), kRecordedMs / 1000.0 - 1.5);
        EXPECT_EQ(outtest::DecodeErrors(file).toStdString(), "");
    }
}

// A journal whose recording is gone is dropped, unless a writer still holds it; one that is
// not ours leaves its file alone.
TEST_F(RecordingEndingsTest, StrayAndForeignJournalsAreLeftSafe)
{
    QTemporaryDir work;
    for (const char* name : {"gone.mp4.journal", "held.mp4.journal"}) {
        QFile stray(work.filePath(name));
        ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
        stray.write("TSMP4JN1");
    }
    const int held = ::open(work.filePath("held.mp4.journal").toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const QByteArray foreign(4096, 'x');
    for (const char* name : {"other.mp4", "other.mp4.journal"}) {
        QFile f(work.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(foreign);
    }
    EXPECT_EQ(TsMP4OutputFilter::RebuildUnfinished(work.path()), 0);
    EXPECT_FALSE(QFile::exists(work.filePath("gone.mp4.journal")));
    EXPECT_TRUE(QFile::exists(work.filePath("held.mp4.journal")));
    ::close(held);
    EXPECT_EQ(outtest::ReadFile(work.filePath("other.mp4")), foreign);
    EXPECT_TRUE(QFile::exists(work.filePath("other.mp4.journal")));
}

}  // namespace
