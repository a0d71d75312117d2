// What a power cut can leave of a recording, and the sync that bounds it: the next start
// finishes a file whose journal is torn or runs past the file's end with every sample that is
// whole in the file; the background sync puts the file on disk before its journal and never
// holds up the writer.
#include "MP4Writer.h"
#include "OutputFixtures.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <vector>

namespace {

class MP4WriterPowerLossTest : public outtest::EncodedMediaTest {
protected:
    // Opens the file with both tracks, the parameter sets taken from the first picture.
    bool Start(MP4Writer& writer, const QString& path)
    {
        const outtest::ParameterSets sets = outtest::FindParameterSets(s_media->pictures[0].bytes);
        return sets.sps.pData && sets.pps.pData &&
               writer.Open(path.toStdString(), 320, 240, 2, s_media->sampleRate, 128000, 16, s_media->fps) &&
               writer.AddVideoTrack(sets.sps.pData, sets.sps.iLength, sets.pps.pData, sets.pps.iLength) &&
               writer.AddAudioTrack();
    }

    // Pictures [from, to) with the sound frames up to each of them, as the encoder gives them.
    bool Write(MP4Writer& writer, size_t from, size_t to)
    {
        bool ok = true;
        for (size_t i = from; i < to; ++i) {
            const int64_t time = static_cast<int64_t>(i) * 1000 / s_media->fps;
            while (m_sound < s_media->sounds.size() &&
                   static_cast<int64_t>(m_sound) * 1024000 / s_media->sampleRate <= time) {
                const QByteArray& s = s_media->sounds[m_sound];
                ok = writer.WriteAudioFrame(reinterpret_cast<const uint8_t*>(s.constData()), s.size(),
                                            static_cast<int64_t>(m_sound) * 1024000 / s_media->sampleRate) &&
                     ok;
                ++m_sound;
            }
            const auto& picture = s_media->pictures[i];
            ok = writer.WriteVideoFrame(reinterpret_cast<const uint8_t*>(picture.bytes.constData()),
                                        picture.bytes.size(), time, time, picture.key) &&
                 ok;
        }
        return ok;
    }

    size_t m_sound = 0;
};

int64_t LargestSample(const outtest::EncodedMedia& media)
{
    int64_t largest = 0;
    for (const auto& picture : media.pictures)
        largest = std::max<int64_t>(largest, picture.bytes.size());
    for (const auto& sound : media.sounds)
        largest = std::max<int64_t>(largest, sound.size());
    return largest;
}

// Each case: a recording left unfinished (its writer dropped) after 4 s, then cut as a power
// loss can leave it. Finishing keeps all that is whole in the file: what ffprobe reads adds up
// to the file's samples short of at most one sample (one torn at the cut, or one whose journal
// entry was torn).
TEST_F(MP4WriterPowerLossTest, FinishingKeepsEveryWholeSampleOfATornJournalOrAShortFile)
{
    struct Case {
        const char* name;
        int64_t journalCut;  // bytes taken off the journal's end
        double fileKept;     // share of the file's samples that stays
    };
    const Case cases[] = {
        {"journal torn mid-record", 10, 1.0},
        {"file shorter than its journal", 0, 0.6},
        {"both", 7, 0.35},
    };
    const int64_t largest = LargestSample(*s_media);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath("lesson.mp4");
        const QString journal = QString::fromStdString(MP4Writer::JournalPath(path.toStdString()));
        {
            MP4Writer writer;
            m_sound = 0;
            ASSERT_TRUE(Start(writer, path));
            ASSERT_TRUE(Write(writer, 0, s_media->pictures.size()));
        }
        // The samples start right after the 8-byte mdat header: ftyp 32, free 8, mdat 8.
        const int64_t header = outtest::ReadFile(path).left(64).indexOf("mdat") + 4;
        ASSERT_EQ(header, 48);
        const int64_t written = QFileInfo(path).size();
        ASSERT_GT(written, header + 4 * largest);
        const int64_t kept = c.fileKept >= 1.0 ? written : header + static_cast<int64_t>((written - header) * c.fileKept);
        ASSERT_TRUE(QFile::resize(path, kept));
        ASSERT_TRUE(QFile::resize(journal, QFileInfo(journal).size() - c.journalCut));

        ASSERT_TRUE(MP4Writer::Rebuild(path.toStdString()));
        EXPECT_FALSE(QFile::exists(journal));
        EXPECT_TRUE(outtest::DecodeErrors(path).isEmpty()) << outtest::DecodeErrors(path).toStdString();
        EXPECT_EQ(outtest::ProbeStreams(path).size(), 2u);
        const auto packets = outtest::ProbePackets(path);
        int64_t bytes = 0;
        size_t pictures = 0;
        for (const auto& packet : packets) {
            bytes += packet.size;
            pictures += packet.codecType == "video" ? 1 : 0;
        }
        EXPECT_GT(pictures, 0u);
        EXPECT_LE(bytes, kept - header);
        EXPECT_GE(bytes, kept - header - largest);
    }
}

// The kernel reports a lost write back once: a failed sync on the sync thread fails the writer
// at once (seen from this thread), it takes no more samples and its close says so.
TEST_F(MP4WriterPowerLossTest, FailedBackgroundSyncFailsTheWriter)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    MP4Writer writer;
    writer.SetSyncFunction([](int, bool) {
        errno = EIO;
        return -1;
    });
    m_sound = 0;
    ASSERT_TRUE(Start(writer, dir.filePath("lesson.mp4")));
    // Past the first chunk of each track: a sync is asked for.
    Write(writer, 0, 40);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tstest::kProcessWaitMs);
    while (!writer.HasFailed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(writer.HasFailed());
    EXPECT_EQ(writer.LastError(), EIO);
    EXPECT_FALSE(Write(writer, 40, 41));
    EXPECT_FALSE(writer.Close());
}

// A journal name that exists already is never written through: the writer fails with EEXIST,
// leaves no file of its own, and what the name is (a file, a link, a dangling link) and where
// it points stay as they were.
TEST_F(MP4WriterPowerLossTest, ExistingJournalNameIsRefused)
{
    enum Kind { kFile, kLink, kDanglingLink };
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {{"another writer's journal", kFile}, {"link to a file", kLink}, {"dangling link", kDanglingLink}};
    const QByteArray content("not to be touched");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath("lesson.mp4");
        const QString journal = QString::fromStdString(MP4Writer::JournalPath(path.toStdString()));
        const QString target = dir.filePath("target");
        if (c.kind != kDanglingLink) {
            QFile f(c.kind == kFile ? journal : target);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        if (c.kind != kFile) {
            ASSERT_EQ(::symlink(target.toLocal8Bit().constData(), journal.toLocal8Bit().constData()), 0);
        }
        MP4Writer writer;
        EXPECT_FALSE(writer.Open(path.toStdString(), 320, 240, 2, 48000, 128000, 16, 25));
        EXPECT_TRUE(writer.HasFailed());
        EXPECT_EQ(writer.LastError(), EEXIST);
        EXPECT_FALSE(QFile::exists(path));
        EXPECT_EQ(QFileInfo(journal).isSymLink(), c.kind != kFile);
        EXPECT_EQ(QFile::exists(target), c.kind == kLink);
        EXPECT_EQ(outtest::ReadFile(c.kind == kFile ? journal : target), c.kind == kDanglingLink ? "" : content);
    }
}

// The finishing step leaves a live recording alone (its journal is locked), however it was
// reached; nor does it follow a journal name that is a link. The recording goes on unharmed.
TEST_F(MP4WriterPowerLossTest, FinishingSkipsALiveRecordingAndALinkedJournal)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("lesson.mp4");
    const QString journal = QString::fromStdString(MP4Writer::JournalPath(path.toStdString()));
    {
        MP4Writer writer;
        m_sound = 0;
        ASSERT_TRUE(Start(writer, path));
        ASSERT_TRUE(Write(writer, 0, 60));
        const QByteArray file = outtest::ReadFile(path);
        const QByteArray records = outtest::ReadFile(journal);
        EXPECT_FALSE(MP4Writer::Rebuild(path.toStdString()));
        EXPECT_EQ(outtest::ReadFile(path), file);
        EXPECT_EQ(outtest::ReadFile(journal), records);
        ASSERT_TRUE(Write(writer, 60, s_media->pictures.size()));
        ASSERT_TRUE(writer.Close());
        EXPECT_FALSE(QFile::exists(journal));
        EXPECT_EQ(outtest::ProbePackets(path).size(), s_media->pictures.size() + m_sound);
    }

    // An unfinished file whose journal name is a link to its real journal.
    const QString other = dir.filePath("other.mp4");
    const QString moved = dir.filePath("elsewhere");
    {
        MP4Writer writer;
        m_sound = 0;
        ASSERT_TRUE(Start(writer, other));
        ASSERT_TRUE(Write(writer, 0, 60));
    }
    const QString otherJournal = QString::fromStdString(MP4Writer::JournalPath(other.toStdString()));
    ASSERT_TRUE(QFile::rename(otherJournal, moved));
    ASSERT_EQ(::symlink(moved.toLocal8Bit().constData(), otherJournal.toLocal8Bit().constData()), 0);
    const QByteArray file = outtest::ReadFile(other);
    const QByteArray records = outtest::ReadFile(moved);
    EXPECT_FALSE(MP4Writer::Rebuild(other.toStdString()));
    EXPECT_EQ(outtest::ReadFile(other), file);
    EXPECT_EQ(outtest::ReadFile(moved), records);
    EXPECT_TRUE(QFileInfo(otherJournal).isSymLink());
}

// A track declared but never given a sample is left out of the file (which would not play with
// it); a file without any sample is not kept.
TEST_F(MP4WriterPowerLossTest, EmptyTracksAreNotLeftBehind)
{
    const struct {
        const char* name;
        bool pictures;
        bool sounds;
        std::vector<std::string> streams;  // empty: no file
    } cases[] = {
        {"sound only", false, true, {"audio"}},
        {"pictures only", true, false, {"video"}},
        {"nothing", false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath("lesson.mp4");
        MP4Writer writer;
        ASSERT_TRUE(Start(writer, path));
        for (size_t i = 0; c.pictures && i < 50; ++i) {
            const auto& picture = s_media->pictures[i];
            ASSERT_TRUE(writer.WriteVideoFrame(reinterpret_cast<const uint8_t*>(picture.bytes.constData()),
                                               picture.bytes.size(), i * 40, i * 40, picture.key));
        }
        for (size_t j = 0; c.sounds && j < 90; ++j) {
            const QByteArray& s = s_media->sounds[j];
            ASSERT_TRUE(writer.WriteAudioFrame(reinterpret_cast<const uint8_t*>(s.constData()), s.size(),
                                               static_cast<int64_t>(j) * 1024000 / s_media->sampleRate));
        }
        EXPECT_TRUE(writer.Close());
        EXPECT_FALSE(QFile::exists(QString::fromStdString(MP4Writer::JournalPath(path.toStdString()))));
        ASSERT_EQ(QFile::exists(path), !c.streams.empty());
        if (c.streams.empty())
            continue;
        std::vector<std::string> streams;
        for (const auto& stream : outtest::ProbeStreams(path))
            streams.push_back(stream.at("codec_type"));
        EXPECT_EQ(streams, c.streams);
        EXPECT_EQ(outtest::DecodeErrors(path).toStdString(), "");
    }
}

// A sound line started again further back (frames that overlap what was written) does not put
// the sound late: each sound frame in the file keeps a whole frame's time, so the sound the file
// plays lasts as long as its track says and stays on its pictures.
TEST_F(MP4WriterPowerLossTest, OverlappingSoundFramesDoNotPushTheSoundLate)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("lesson.mp4");
    MP4Writer writer;
    ASSERT_TRUE(Start(writer, path));
    const double frameMs = 1024000.0 / s_media->sampleRate;
    // Two frames, then the line again from 85 ms back, as a restart at the start of a broadcast.
    std::vector<int64_t> times = {0, static_cast<int64_t>(frameMs)};
    for (int i = 0; i < 100; ++i)
        times.push_back(static_cast<int64_t>(-32 + i * frameMs));
    size_t picture = 0;
    for (size_t j = 0; j < times.size(); ++j) {
        while (picture < s_media->pictures.size() && static_cast<int64_t>(picture) * 40 <= times[j]) {
            const auto& p = s_media->pictures[picture];
            ASSERT_TRUE(writer.WriteVideoFrame(reinterpret_cast<const uint8_t*>(p.bytes.constData()), p.bytes.size(),
                                               picture * 40, picture * 40, p.key));
            ++picture;
        }
        const QByteArray& s = s_media->sounds[j % s_media->sounds.size()];
        ASSERT_TRUE(writer.WriteAudioFrame(reinterpret_cast<const uint8_t*>(s.constData()), s.size(), times[j]));
    }
    ASSERT_TRUE(writer.Close());
    std::vector<double> sounds;
    for (const auto& packet : outtest::ProbePackets(path))
        if (packet.codecType == "audio")
            sounds.push_back(packet.dts * 1000);
    ASSERT_GT(sounds.size(), 90u);
    for (size_t i = 1; i < sounds.size(); ++i)
        EXPECT_GE(sounds[i] - sounds[i - 1], frameMs / 2) << "sound frame " << i << " squeezed in";
    // The last frame plays where it was written: the frames before it took their own time.
    EXPECT_NEAR(sounds.back(), static_cast<double>(times.back()), frameMs / 2);
    EXPECT_NEAR(sounds.front() + (sounds.size() - 1) * frameMs, sounds.back(), frameMs);
}

// A recording cut short before its first picture is not finished into a file of sound alone at
// the next start: the file and its journal go, and no kept time is reported.
TEST_F(MP4WriterPowerLossTest, FinishingAJournalWithoutPicturesLeavesNoFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("lesson.mp4");
    {
        MP4Writer writer;
        ASSERT_TRUE(Start(writer, path));
        for (size_t j = 0; j < 400 && j < s_media->sounds.size(); ++j) {
            const QByteArray& s = s_media->sounds[j];
            ASSERT_TRUE(writer.WriteAudioFrame(reinterpret_cast<const uint8_t*>(s.constData()), s.size(),
                                               static_cast<int64_t>(j) * 1024000 / s_media->sampleRate));
        }
    }
    const QString journal = QString::fromStdString(MP4Writer::JournalPath(path.toStdString()));
    ASSERT_TRUE(QFile::exists(journal));
    int64_t keptMs = 0;
    EXPECT_TRUE(MP4Writer::Rebuild(path.toStdString(), &keptMs));
    EXPECT_EQ(keptMs, -1);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(QFile::exists(journal));
}

// A sync held by the test does not hold up the writer: more chunks are written and journaled
// meanwhile; released, the syncs run the file first and then its journal each round.
TEST_F(MP4WriterPowerLossTest, SyncRunsFileBeforeJournalAndNeverHoldsUpTheWriter)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("lesson.mp4");
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    std::vector<bool> syncs;  // true: the journal
    MP4Writer writer;
    writer.SetSyncFunction([&](int fd, bool journal) {
        std::unique_lock<std::mutex> lock(mutex);
        syncs.push_back(journal);
        if (!held) {
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        lock.unlock();
        return ::fdatasync(fd);
    });
    m_sound = 0;
    ASSERT_TRUE(Start(writer, path));
    // Past the first chunk of each track: a sync is asked for and starts.
    ASSERT_TRUE(Write(writer, 0, 40));
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    const int64_t journalBefore = QFileInfo(QString::fromStdString(MP4Writer::JournalPath(path.toStdString()))).size();
    const int64_t fileBefore = QFileInfo(path).size();
    // Two more seconds of chunks while the sync is held.
    EXPECT_TRUE(Write(writer, 40, s_media->pictures.size()));
    EXPECT_GT(QFileInfo(QString::fromStdString(MP4Writer::JournalPath(path.toStdString()))).size(), journalBefore);
    EXPECT_GT(QFileInfo(path).size(), fileBefore);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(syncs, std::vector<bool>{false});
        released = true;
    }
    changed.notify_all();
    EXPECT_TRUE(writer.Close());

    // The rounds of the sync thread, then the close's two syncs of the file (after the moov and
    // after the mdat size).
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(syncs.size(), 4u);
    EXPECT_EQ(syncs.size() % 2, 0u);
    for (size_t i = 0; i < syncs.size(); ++i)
        EXPECT_EQ(syncs[i], i % 2 == 1 && i + 2 < syncs.size()) << "sync " << i;
    EXPECT_TRUE(outtest::DecodeErrors(path).isEmpty());
    EXPECT_EQ(outtest::ProbePackets(path).size(), s_media->pictures.size() + m_sound);
}

}  // namespace
