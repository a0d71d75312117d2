// How a 20 s recording ends: a clean stop, a kill at three moments, a full disk and a folder
// that cannot be written. The recording runs in a child process (so it can be killed); the
// "next start" finishes what it left; ffprobe and ffmpeg judge the files.
#include "MP4Writer.h"
#include "OutputFixtures.h"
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
    if (!child.waitForStarted(10000))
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
            child.waitForFinished(30000);
            break;
        }
    }
    child.waitForFinished(30000);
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
