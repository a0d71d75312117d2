// The silent playout stream on SDL's disk driver, which writes what it plays to a file.
#include "SilentPCMWaveOutAudioOutputStream.h"
#include "SystemSoundCapturer.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Plays the silent stream through SDL's disk driver into a temporary file, so the tests need no
// sound hardware and can read back what was played. The fixture selects the driver through the
// environment before a test opens a stream. One test covers buffer sizes and state changes, the
// other the silence counter, the time Stop takes and the bytes written.
class SilentStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath("played.raw");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", m_path.toLocal8Bit().constData(), 1);
    }
    // Removes the variables so that later tests in this process do not inherit the disk driver.
    void TearDown() override
    {
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
    }
    // An unreadable file gives an empty array, so callers must check the size before judging the
    // content.
    QByteArray Played() const
    {
        QFile file(m_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QTemporaryDir m_dir;
    QString m_path;
};

TEST_F(SilentStreamTest, SizesAndStates)
{
    struct Case {
        int channels, bits, bufferSize, slotSize;
        uint32_t mask;
    };
    // Each bufferSize is four seconds of sound: 48000 frames * 2 channels * 2 bytes * 4 = 768000.
    // A slot is 48 bytes larger.
    const Case cases[] = {
        {2, 16, 768000, 768048, 0x3},
        {1, 16, 384000, 384048, 0x4},
        {6, 16, 2304000, 2304048, 0x3F},
        {9, 16, 3456000, 3456048, 0x63F},
    };
    for (const Case& c : cases) {
        SilentPCMWaveOutAudioOutputStream stream(48000, c.channels, c.bits);
        EXPECT_EQ(stream.BufferSize(), c.bufferSize);
        EXPECT_EQ(stream.SlotSize(), c.slotSize);
        EXPECT_EQ(stream.BufferCount(), 3);
        EXPECT_EQ(stream.ChannelMask(), c.mask);
    }

    SilentPCMWaveOutAudioOutputStream unopened(48000, 2, 16);
    EXPECT_NE(unopened.Start(), 0) << "an unopened stream does not report success";
    EXPECT_EQ(unopened.State(), SilentPCMWaveOutAudioOutputStream::kNew);

    // 4096 bits are 512 bytes a sample, so four seconds of stereo would take 196,608,000 bytes for
    // a single buffer.
    SilentPCMWaveOutAudioOutputStream huge(48000, 2, 1 << 12);  // over 64 MiB of buffers
    EXPECT_FALSE(huge.Open());

    SilentPCMWaveOutAudioOutputStream stream(48000, 2, 16);
    ASSERT_TRUE(stream.Open());
    EXPECT_FALSE(stream.Open()) << "opened twice";
    EXPECT_EQ(stream.State(), SilentPCMWaveOutAudioOutputStream::kReady);
    EXPECT_EQ(stream.Start(), 0);
    // A repeated Start returns the state instead of 0, so a nonzero result does not always mean
    // that nothing is playing.
    EXPECT_EQ(stream.Start(), SilentPCMWaveOutAudioOutputStream::kPlaying) << "already playing";
    stream.Stop();
    EXPECT_EQ(stream.State(), SilentPCMWaveOutAudioOutputStream::kReady);
    stream.Close();
    EXPECT_EQ(stream.State(), SilentPCMWaveOutAudioOutputStream::kClosed);
    EXPECT_NE(stream.Start(), 0);
}

TEST_F(SilentStreamTest, CountsSilenceOnlyWhileACapturerExistsAndStopsQuickly)
{
    SilentPCMWaveOutAudioOutputStream stream(48000, 2, 16);
    ASSERT_TRUE(stream.Open());
    ASSERT_EQ(stream.Start(), 0);
    QThread::msleep(500);
    EXPECT_EQ(stream.SilenceSteps(), 0) << "no capturer, nothing counted";
    {
        SystemSoundCapturer capturer("系统声音");  // never started: existing is enough
        QElapsedTimer counting;
        counting.start();
        // 192,000 bytes a second: about 11 steps a second; the disk driver's pace is loose, and
        // a loaded machine only slows it, so the count is checked against the time it took.
        ASSERT_TRUE(tstest::WaitUntil([&] { return stream.SilenceSteps() >= 5; }, tstest::kProcessWaitMs));
        const int64_t steps = stream.SilenceSteps();
        // The bound is twice the nominal 11 steps a second, plus 2: after 500 ms it is 2 + 11 =
        // 13.
        EXPECT_LE(steps, 2 + counting.elapsed() * 22 / 1000) << "counted faster than played";
    }
    // Lets a callback that was already running when the capturer went away finish before the
    // baseline is taken.
    QThread::msleep(100);
    const int64_t afterCapturer = stream.SilenceSteps();
    QThread::msleep(500);
    EXPECT_EQ(stream.SilenceSteps(), afterCapturer);

    QElapsedTimer timer;
    timer.start();
    stream.Stop();
    // It only waits for a callback in progress, which never waits itself.
    EXPECT_LT(timer.elapsed(), tstest::BudgetBoundMs(150));
    stream.Close();
    const QByteArray played = Played();
    // Without this, an empty or missing file would pass the next check as 0 == 0.
    ASSERT_GT(played.size(), 0);
    EXPECT_EQ(played.count('\0'), played.size()) << "only zeros are played";
}

}  // namespace
