// Local playout: chunking and limits of the stream, the worker's format changes, and real
// playout through SDL's disk audio driver, which writes what it plays to a file.
#include "ChannelFixtures.h"
#include "TsAbandonedThreads.h"
#include "TsAudioPlayerFilter.h"
#include "TsMediaAudioPlayer.h"
#include "TsSdlSubsystem.h"
#include "TsTime.h"
#include "tsplayer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

using namespace chtest;

namespace {
// Blocks whose samples count up from start (both channels alike), so order can be checked.
std::shared_ptr<FrameHolder> RampBlock(int frames, int start, int channels = 2, int64_t ts = 0)
{
    auto block = CreateFrameHolder();
    block->iType = FrameHolder::kAudio;
    block->iChannels = channels;
    block->iSampleRate = 48000;
    block->iBitsPerSample = 16;
    block->llTimestamp = ts;
    auto* data = new uint8_t[frames * channels * 2];
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) {
            const int16_t v = static_cast<int16_t>((start + f) % 30000 + 1);
            std::memcpy(data + (f * channels + c) * 2, &v, 2);
        }
    block->ResetData(data, frames * channels * 2);
    return block;
}

class DiskAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("played.raw");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", path.toLocal8Bit().constData(), 1);
    }
    void TearDown() override
    {
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
    }
    std::vector<int16_t> Played()
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = file.readAll();
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
        return samples;
    }
    // The last 100 ms written are silence (and something was written).
    static bool TailIsSilent(const std::vector<int16_t>& samples)
    {
        const size_t tail = 4800 * 2;
        return samples.size() > tail &&
               std::all_of(samples.end() - tail, samples.end(), [](int16_t s) { return s == 0; });
    }
    QTemporaryDir dir;
    QString path;
};

// SDL's dummy driver: a device that plays nothing, opened and closed quickly.
class DummyAudio : public ::testing::Test {
protected:
    void SetUp() override { setenv("SDL_AUDIODRIVER", "dummy", 1); }
    void TearDown() override { unsetenv("SDL_AUDIODRIVER"); }
};

// Passes subsystem calls on to SDL and notes when two were under way at once. The count is a
// plain integer on purpose: ThreadSanitizer reports it when the calls are not serialised.
struct SubsystemProbe {
    static int Init(Uint32 flags)
    {
        Enter();
        const int result = SDL_InitSubSystem(flags);
        ++references;
        Leave();
        return result;
    }
    static void Quit(Uint32 flags)
    {
        Enter();
        SDL_QuitSubSystem(flags);
        --references;
        Leave();
    }
    static void Enter()
    {
        if (inside.fetch_add(1) > 0)
            overlapped = true;
        // Widens the window in which an unserialised caller would be seen.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    static void Leave() { --inside; }

    static inline std::atomic<int> inside{0};
    static inline std::atomic<bool> overlapped{false};
    static inline int references = 0;
};
}  // namespace

TEST(PlayoutStream, ChunksOf6144BytesFromBlocksOf4096)
{
    PCMWaveOutAudioOutputStream stream(48000, 2, 16);
    struct Step {
        bool result;
        int chunks;
        int remainder;
    };
    const Step steps[] = {{false, 0, 4096}, {true, 1, 2048}, {true, 1, 6144}, {true, 2, 4096}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(stream.Write(RampBlock(1024, 0)), steps[i].result) << "write " << i + 1;
        EXPECT_EQ(stream.QueuedChunks(), steps[i].chunks) << "write " << i + 1;
        EXPECT_EQ(stream.RemainderBytes(), steps[i].remainder) << "write " << i + 1;
    }
    // A mono block drops the stereo remainder.
    stream.Write(RampBlock(100, 0, 1));
    EXPECT_EQ(stream.RemainderBytes(), 200);
    // Past 50 queued chunks every block is dropped.
    for (int i = 0; i < 60; ++i)
        stream.Write(RampBlock(1536 * 2, 0));
    EXPECT_EQ(stream.QueuedChunks(), PCMWaveOutAudioOutputStream::kMaxChunks + 1);
    EXPECT_FALSE(stream.Write(RampBlock(1536 * 2, 0)));
}

TEST(PlayoutStream, ChannelMasksAndLimits)
{
    const std::pair<int, uint32_t> masks[] = {{0, 0x0}, {1, 0x4},   {2, 0x3},   {3, 0x7},  {4, 0x33},
                                              {5, 0x37}, {6, 0x3F}, {7, 0x13F}, {8, 0x63F}, {10, 0x63F}};
    for (const auto& m : masks)
        EXPECT_EQ(PCMWaveOutAudioOutputStream::ChannelMask(m.first), m.second) << m.first << " channels";
    PCMWaveOutAudioOutputStream stream(48000, 2, 16);
    EXPECT_EQ(stream.BufferCapacity(), 2 * 16 * 192000 / 8);
    // Starting or stopping a stream that never opened is refused and says so.
    LogCapture log;
    EXPECT_FALSE(stream.Start());
    EXPECT_EQ(stream.Stop(), PCMWaveOutAudioOutputStream::kNew);
    EXPECT_EQ(log.Count("playout cannot start", google::GLOG_ERROR), 1);
    PCMWaveOutAudioOutputStream odd(48000, 2, 24);
    EXPECT_FALSE(odd.Open());
}

TEST_F(DiskAudio, MonitoredSamplesPlayInOrder)
{
    CTsPalyer player(2);
    ASSERT_EQ(player.AttachWindow(nullptr), 0);
    player.SetMonitor(true);
    player.Start();
    // 2 s of sound in 1,024-frame blocks, pushed as a dispatch thread would.
    const int blocks = 94;
    for (int i = 0; i < blocks; ++i) {
        while (player.AudioBacklog() >= 50)
            QThread::msleep(2);
        player.PushFrame(RampBlock(1024, i * 1024, 2, i * 1024 / 48));
    }
    ASSERT_TRUE(tstest::WaitUntil([&] { return player.AudioBacklog() == 0; }, 30000));
    // The device has played what it was given once it writes silence again with nothing waiting.
    ASSERT_TRUE(tstest::WaitUntil(
        [&] {
            TsMediaAudioPlayer* worker = player.Playout()->Worker();
            return worker && worker->Queue().Count() == 0 && TailIsSilent(Played());
        },
        30000));
    player.Stop();
    const std::vector<int16_t> played = Played();
    ASSERT_FALSE(played.empty());
    // Non-silent samples count up in steps of one (both channels equal), gaps only at chunk
    // boundaries where the device ran dry.
    int previous = 0;
    int heard = 0;
    int backwards = 0;
    for (size_t i = 0; i + 1 < played.size(); i += 2) {
        if (played[i] == 0)
            continue;
        EXPECT_EQ(played[i], played[i + 1]);
        // The ramp wraps from 30000 to 1, also inside a gap left by dropped blocks: a step back
        // of more than half the ramp is that wrap, a shorter one is sound played out of order.
        if (previous != 0 && played[i] <= previous && previous - played[i] < 15000)
            ++backwards;
        previous = played[i];
        ++heard;
    }
    EXPECT_EQ(backwards, 0);
    // Playout drops rather than lags, and says what it dropped; what it kept is nearly all heard.
    const int64_t dropped = player.LateBlocksDropped() + player.Playout()->BlocksDropped();
    EXPECT_GT(heard, (blocks - dropped) * 1024 * 8 / 10) << dropped << " blocks dropped";
}

TEST_F(DiskAudio, FormatChangeReopensAndCloseIsQuick)
{
    TsAudioPlayerFilter filter(0);
    filter.Open();
    for (int i = 0; i < 20; ++i) {
        filter.PushFrame(RampBlock(1024, i * 1024, 2));
        QThread::msleep(10);
    }
    ASSERT_TRUE(tstest::WaitUntil([&] { return filter.Worker()->StreamsOpened() == 1; }, 2000));
    for (int i = 0; i < 20; ++i) {
        filter.PushFrame(RampBlock(1024, i * 1024, 1));
        QThread::msleep(10);
    }
    ASSERT_TRUE(tstest::WaitUntil([&] { return filter.Worker()->StreamsOpened() == 2; }, 2000));
    EXPECT_EQ(filter.Worker()->StreamChannels(), 1);
    ASSERT_NE(filter.Worker()->Stream(), nullptr);
    EXPECT_EQ(filter.Worker()->Stream()->ChannelMask(), 0x4u);
    EXPECT_EQ(filter.Worker()->Stream()->State(), PCMWaveOutAudioOutputStream::kPlaying);
    // True only when the worker ended before the close reached its wait limit.
    EXPECT_TRUE(filter.Close()) << "the worker was left behind";
    EXPECT_EQ(filter.Worker(), nullptr);
    // Closed: blocks are refused.
    EXPECT_EQ(filter.PushFrame(RampBlock(1024, 0)), -1);
}

TEST(PlayoutFilter, OnlySoundIsTakenAndAtMostTwoWait)
{
    RecordingStream::Install();
    RecordingStream::Clear();
    TsAudioPlayerFilter filter(1);
    EXPECT_EQ(filter.PushFrame(RampBlock(16, 0)), -1) << "no worker before Open";
    filter.Open();
    EXPECT_EQ(filter.PushFrame(SolidPicture(4, 4, 0, 0, 0)), -1);
    EXPECT_EQ(filter.PushFrame(nullptr), -1);
    // While the worker is busy, two blocks wait and the third is dropped.
    RecordingStream::Hold(true);
    ASSERT_EQ(filter.PushFrame(RampBlock(1024, 0)), 0);
    ASSERT_TRUE(tstest::WaitUntil([] { return RecordingStream::Entered() >= 1; }, 2000));
    EXPECT_EQ(filter.PushFrame(RampBlock(1024, 0)), 0);
    EXPECT_EQ(filter.PushFrame(RampBlock(1024, 0)), 0);
    EXPECT_EQ(filter.PushFrame(RampBlock(1024, 0)), -1);
    RecordingStream::Hold(false);
    // The queued block is a copy: changing the original afterwards changes nothing played.
    auto block = ConstantBlock(1024, 1000);
    ASSERT_TRUE(tstest::WaitUntil([&] { return filter.Worker()->Queue().Count() == 0; }, 1000));
    ASSERT_EQ(filter.PushFrame(block), 0);
    std::memset(block->pData, 0, block->iLength);
    ASSERT_TRUE(tstest::WaitUntil([&] {
        auto written = RecordingStream::Written();
        return !written.empty() && written.back().peak == 1000;
    }, 1000));
    filter.Close();
    RecordingStream::Uninstall();
}

// Every channel's playout thread opens and closes its device on its own. SDL's test drivers
// have a single device, so here one stream holds it and plays while several threads open and
// close streams of their own (each taking and dropping SDL's audio subsystem): a count lost
// between them would shut audio down under the stream that plays.
TEST_F(DummyAudio, StreamsOpenAndCloseOnSeveralThreadsAtOnce)
{
    TsSetSdlSubsystemCalls(&SubsystemProbe::Init, &SubsystemProbe::Quit);
    PCMWaveOutAudioOutputStream holder(48000, 2, 16);
    ASSERT_TRUE(holder.Open());
    ASSERT_TRUE(holder.Start());
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                PCMWaveOutAudioOutputStream stream(48000, 2, 16);
                stream.Open();  // refused while the holder has the device
                stream.Close();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(SubsystemProbe::overlapped.load()) << "two threads were in SDL's subsystem calls at once";
    EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "audio was shut down under a playing stream";
    // The holder's device still takes what is written.
    for (int i = 0; i < 3; ++i)
        holder.Write(RampBlock(1536 * 2, 0));
    ASSERT_GT(holder.QueuedChunks(), 0);
    EXPECT_TRUE(tstest::WaitUntil([&] { return holder.QueuedChunks() == 0; }, 3000))
        << "the playing device stopped taking sound";
    holder.Close();
    TsSetSdlSubsystemCalls(nullptr, nullptr);
    EXPECT_EQ(SubsystemProbe::references, 0);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "audio is still up after every stream closed";
}

// Two monitored channels started and stopped together, a hundred times: their playout threads
// open devices at the same moment (one of them is refused the single test device) and close
// them while the other still plays.
TEST_F(DummyAudio, TwoMonitoredChannelsStartAndStopTogether)
{
    constexpr int kRounds = 100;
    int bothTried = 0;
    for (int round = 0; round < kRounds; ++round) {
        CTsPalyer first(2);
        CTsPalyer second(2);
        CTsPalyer* players[] = {&first, &second};
        for (CTsPalyer* player : players) {
            player->SetIndex(player == &first ? 0 : 1);
            ASSERT_EQ(player->AttachWindow(nullptr), 0);
            player->SetMonitor(true);
            player->Start();
        }
        std::vector<std::thread> feeders;
        for (CTsPalyer* player : players)
            feeders.emplace_back([player] {
                for (int i = 0; i < 4; ++i)
                    player->PushFrame(RampBlock(1024, i * 1024, 2, i * 1024 / 48));
            });
        for (auto& feeder : feeders)
            feeder.join();
        const bool tried = tstest::WaitUntil(
            [&] {
                return first.Playout()->Worker()->StreamsOpened() == 1 &&
                       second.Playout()->Worker()->StreamsOpened() == 1;
            },
            3000);
        bothTried += tried ? 1 : 0;
        // Each playout thread releases its device itself as it ends, so the first channel's
        // device goes while the second still plays.
        first.Stop();
        second.Stop();
    }
    EXPECT_EQ(bothTried, kRounds);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

// A playout thread stuck in a device call: Close gives up within its bound, and the thread keeps
// what it uses until the call returns.
TEST(PlayoutFilter, CloseLeavesAHungPlayoutBehind)
{
    RecordingStream::Install();
    RecordingStream::Clear();
    TsAudioPlayerFilter filter(0);
    filter.Open();
    std::atomic<bool> workerGone{false};
    std::atomic<bool> threadGone{false};
    QObject::connect(filter.Worker(), &QObject::destroyed, [&] { workerGone = true; });
    QObject::connect(filter.Worker()->thread(), &QObject::destroyed, [&] { threadGone = true; });
    RecordingStream::Hold(true);
    const int entered = RecordingStream::Entered();
    ASSERT_EQ(filter.PushFrame(RampBlock(1024, 0)), 0);
    ASSERT_TRUE(tstest::WaitUntil([&] { return RecordingStream::Entered() > entered; }, 2000));

    const int64_t start = GetTimeMs();
    EXPECT_FALSE(filter.Close());
    const int64_t took = GetTimeMs() - start;
    EXPECT_LT(took, tstest::BudgetBoundMs(TsAudioPlayerFilter::kStopWaitMs)) << "Close blocked for " << took << " ms";
    EXPECT_EQ(filter.Worker(), nullptr);
    EXPECT_FALSE(workerGone.load()) << "the worker was freed under its running thread";

    // Once the call returns, the thread ends and frees what it kept, and the kept-threads list
    // lets it go (asking for the count deletes those that ended); the filter plays again.
    RecordingStream::Hold(false);
    ASSERT_TRUE(tstest::WaitUntil(
        [&] { return workerGone.load() && TsAbandonedThreads::Count() == 0 && threadGone.load(); }, 3000))
        << "the left-behind thread did not clean up after itself";
    EXPECT_EQ(RecordingStream::Closed(), 1) << "the left-behind thread released its device";
    filter.Open();
    ASSERT_EQ(filter.PushFrame(ConstantBlock(1024, 777)), 0);
    EXPECT_TRUE(tstest::WaitUntil([] {
        auto written = RecordingStream::Written();
        return !written.empty() && written.back().peak == 777;
    }, 2000));
    EXPECT_TRUE(filter.Close());
    RecordingStream::Uninstall();
}
