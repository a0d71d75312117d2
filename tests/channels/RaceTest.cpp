// Opening, closing and exchanging channels while frames flow, slots arrive and a capturer
// feeds the mix: no crash, no leak, threads back to their first-round count, closes bounded.
// Then races forced at the manager's probe points, one table row each, and monitored channels
// opened and closed round after round with the real playout device.
#include "ManagerHarness.h"
#include "TSInputSourceThreads.h"
#include "TsTime.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace chtest;

TEST(ChannelRace, TwoHundredRoundsOfOpenCloseExchangeAndSlots)
{
    tstest::TempProgramDir home;
    TSEducationConfigManger::GetInstance()->setPipConfig(true, 1, 1, 0.3f);
    QTemporaryDir dir;
    const QString clips[2] = {MakeColourClip(dir.path(), "a.mp4", "blue", 160, 96, 2, 0.2),
                              MakeColourClip(dir.path(), "b.mp4", "red", 128, 96, 2, 0.3)};
    ASSERT_FALSE(clips[0].isEmpty());
    ASSERT_FALSE(clips[1].isEmpty());
    RecordingPreviewSink::Install();
    RecordingStream::Install();
    {
        ManagerHarness h;
        QWidget hosts[2];
        TSPlayerWidget strips[2];
        std::atomic<bool> racing{true};
        std::thread slotThread([&] {
            std::mt19937 rng(7);
            while (racing.load()) {
                const int index = rng() % 2;
                const int what = rng() % 9;
                // Queued by name, so that the call and its arguments are built and freed inside
                // Qt: a lambda built here and run on the input thread is ordered only by the
                // lock of Qt's event queue, which ThreadSanitizer cannot see.
                auto post = [&h](const char* slot, auto... args) {
                    return QMetaObject::invokeMethod(h.manager, slot, Qt::QueuedConnection, args...);
                };
                bool posted = false;
                switch (what) {
                case 0: posted = post("slotMonitorAudio", Q_ARG(int, index), Q_ARG(bool, true)); break;
                case 1: posted = post("slotVolChanged", Q_ARG(int, index), Q_ARG(int, 150)); break;
                case 2: posted = post("slotPlayerPlay", Q_ARG(int, index), Q_ARG(bool, true)); break;
                case 3: posted = post("slotPlayerPlay", Q_ARG(int, index), Q_ARG(bool, false)); break;
                case 4: posted = post("slotPlayerFileSeek", Q_ARG(int, index), Q_ARG(int, 40)); break;
                case 5: posted = post("slotExchangeVideo"); break;
                case 6: posted = post("slotMixAudio", Q_ARG(bool, true), Q_ARG(QString, QString::fromUtf8("通道2"))); break;
                case 7: posted = post("slotMixAudio", Q_ARG(bool, false), Q_ARG(QString, QString())); break;
                default: posted = post("slotSetMixAudioVol", Q_ARG(int, 80)); break;
                }
                EXPECT_TRUE(posted) << "slot call " << what << " not queued";
                TsSleepMs(2);
            }
        });
        std::thread mixer([&] {
            std::vector<int16_t> block(480 * 2, 500);
            while (racing.load()) {
                MixerAudioCallback(48000, 2, reinterpret_cast<const uint8_t*>(block.data()), 480 * 4, h.manager);
                TsSleepMs(5);
            }
        });

        std::mt19937 rng(11);
        int baseline = -1;
        int64_t worstClose = 0;
        auto close = [&](int index) {
            const int64_t start = GetTimeMs();
            h.manager->CloseVideo(index);
            worstClose = std::max(worstClose, GetTimeMs() - start);
        };
        for (int round = 0; round < 200; ++round) {
            for (int index : {0, 1})
                h.manager->OpenVideo(
                    ManagerHarness::Record(index, 1, clips[(round + index) % 2], &hosts[index], &strips[index]));
            TsSleepMs(rng() % 40);
            if (round % 3 == 0) {
                close(static_cast<int>(rng() % 2));
                h.manager->OpenVideo(ManagerHarness::Record(0, 1, clips[round % 2], &hosts[0], &strips[0]));
                TsSleepMs(rng() % 20);
            }
            // An exchange may renumber the channel left over between two closes.
            while (h.manager->ChannelCount() > 0) {
                close(1);
                close(0);
            }
            QCoreApplication::processEvents();
            if (round == 0) {
                TsSleepMs(200);
                baseline = ThreadCount();
            }
        }
        racing = false;
        slotThread.join();
        mixer.join();
        EXPECT_LT(worstClose, tstest::BudgetBoundMs(TSInputChannelThread::kStopWaitMs));
        EXPECT_EQ(h.manager->ChannelCount(), 0);
        EXPECT_TRUE(tstest::WaitUntil([&] { return ThreadCount() <= baseline; }, tstest::kProcessWaitMs))
            << ThreadCount() << " threads, first round " << baseline;
    }
    RecordingStream::Uninstall();
    RecordingPreviewSink::Uninstall();
}

namespace {

// What the probe does: at the first hit of its point (for frames of one kind on one channel),
// run the interloper on the probed thread; afterwards record the frames that reach the point.
struct ProbeState {
    void Arm(TsChannelProbePoint atPoint, int ofKind,
             std::function<void(struInputChannel*, const std::shared_ptr<FrameHolder>&)> run)
    {
        std::lock_guard<std::mutex> lock(mutex);
        point = atPoint;
        kind = ofKind;
        interloper = std::move(run);
        armed = true;
    }

    std::mutex mutex;
    bool armed = false;
    TsChannelProbePoint point = TsChannelProbePoint::kOpenBeforeListing;
    int kind = 0;
    std::function<void(struInputChannel*, const std::shared_ptr<FrameHolder>&)> interloper;
    struInputChannel* channel = nullptr;  // where it fired
    bool fired = false;
    bool done = false;
    std::vector<std::shared_ptr<FrameHolder>> after;
};
ProbeState* g_probe = nullptr;

void Probe(TsChannelProbePoint point, struInputChannel* pChannel, const std::shared_ptr<FrameHolder>& frame)
{
    ProbeState& probe = *g_probe;
    std::function<void(struInputChannel*, const std::shared_ptr<FrameHolder>&)> interloper;
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        if (!probe.armed || point != probe.point || (frame && frame->iType != probe.kind))
            return;
        if (probe.fired) {
            if (probe.done && pChannel == probe.channel)
                probe.after.push_back(frame);
            return;
        }
        if (point == TsChannelProbePoint::kDispatchBeforePop && pChannel->iIndex.load() != 0)
            return;
        probe.fired = true;
        probe.channel = pChannel;
        interloper = probe.interloper;
    }
    interloper(pChannel, frame);
    std::lock_guard<std::mutex> lock(probe.mutex);
    probe.done = true;
}

// A manager with the probe installed.
class ProbedManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(clip.isEmpty());
        RecordingPreviewSink::Install();
        RecordingStream::Install();
        harness = std::make_unique<ManagerHarness>();
        g_probe = &probe;
        TsSetChannelProbe(&Probe);
    }
    void TearDown() override
    {
        TsSetChannelProbe(nullptr);
        harness.reset();
        g_probe = nullptr;
        RecordingStream::Uninstall();
        RecordingPreviewSink::Uninstall();
    }

public:
    struOpenVideo Record(int index) { return ManagerHarness::Record(index, 1, clip, &hosts[index], &strips[index]); }
    std::vector<std::shared_ptr<FrameHolder>> After()
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        return probe.after;
    }

    tstest::TempProgramDir home;
    QTemporaryDir dir;
    const QString clip = MakeColourClip(dir.path(), "c.mp4", "green", 160, 96, 4, 0.2);
    QWidget hosts[2];
    TSPlayerWidget strips[2];
    std::unique_ptr<ManagerHarness> harness;
    ProbeState probe;
};

class ForcedRace : public ProbedManager, public ::testing::WithParamInterface<int> {};

// A seek lands while a frame is between the dispatch to the player and its pop: the seek clears
// the channel queue, the grab thread puts the first frame from the new position at its head,
// and that frame must be the next one the player gets, not be popped unsent in place of the
// old one.
void SeekBetweenDispatchAndPop(ForcedRace& t, ManagerHarness& h, ProbeState& probe, int kind)
{
    std::shared_ptr<FrameHolder> newest;
    probe.Arm(TsChannelProbePoint::kDispatchBeforePop, kind, [&](struInputChannel* channel,
                                                                 const std::shared_ptr<FrameHolder>& sent) {
        TSFrameQueue& queue = kind == FrameHolder::kVideo ? channel->videoQueue : channel->audioQueue;
        h.OnInput([&] { h.manager->slotPlayerFileSeek(0, 50); });
        EXPECT_TRUE(tstest::WaitUntil(
            [&] {
                newest = queue.Front();
                return newest && newest != sent;
            },
            tstest::kProcessWaitMs))
            << "no frame from the new position";
    });
    ASSERT_EQ(h.manager->OpenVideo(t.Record(0)), 0);
    ASSERT_TRUE(tstest::WaitUntil([&] { return !t.After().empty(); }, tstest::kProcessWaitMs)) << "nothing dispatched after the seek";
    EXPECT_EQ(t.After().front(), newest) << "the first frame after the seek was popped without being sent";
}

// An exchange lands between an open's close of the old channel 0 and its listing of the new
// one. Run after the open, it swaps the new channel 0 with channel 1; run in between, it would
// renumber channel 1 to 0 and leave two channels 0.
void ExchangeBetweenCloseAndListing(ForcedRace& t, ManagerHarness& h, ProbeState& probe, int)
{
    ASSERT_EQ(h.manager->OpenVideo(t.Record(1)), 0);
    ASSERT_EQ(h.manager->OpenVideo(t.Record(0)), 0);
    const TsInputChannelPtr oldOne = h.manager->FindChannel(1);
    probe.Arm(TsChannelProbePoint::kOpenBeforeListing, 0, [&](struInputChannel*, const std::shared_ptr<FrameHolder>&) {
        EXPECT_TRUE(QMetaObject::invokeMethod(h.manager, "slotExchangeVideo", Qt::QueuedConnection));
        h.OnInput([] {});  // behind the exchange in the input thread's queue
    });
    ASSERT_EQ(h.manager->OpenVideo(t.Record(0)), 0);
    struInputChannel* opened = nullptr;
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        opened = probe.channel;
    }
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(tstest::WaitUntil(
        [&] {
            const TsInputChannelPtr zero = h.manager->FindChannel(0);
            const TsInputChannelPtr one = h.manager->FindChannel(1);
            return zero == oldOne && one.get() == opened;
        },
        tstest::kProcessWaitMs))
        << "channel 0 " << h.manager->FindChannel(0).get() << ", channel 1 " << h.manager->FindChannel(1).get()
        << ", the old channel 1 " << oldOne.get() << ", the opened one " << opened;
    EXPECT_EQ(h.manager->ChannelCount(), 2);
}

struct ForcedRaceRow {
    const char* name;
    void (*run)(ForcedRace&, ManagerHarness&, ProbeState&, int);
    int kind;
};
const ForcedRaceRow kForcedRaces[] = {
    {"SeekBetweenPictureDispatchAndPop", &SeekBetweenDispatchAndPop, FrameHolder::kVideo},
    {"SeekBetweenSoundDispatchAndPop", &SeekBetweenDispatchAndPop, FrameHolder::kAudio},
    {"ExchangeBetweenOpensCloseAndListing", &ExchangeBetweenCloseAndListing, 0},
};

}  // namespace

TEST_P(ForcedRace, OutcomeIsThatOfOneOrder)
{
    const ForcedRaceRow& row = kForcedRaces[GetParam()];
    row.run(*this, *harness, probe, row.kind);
}

INSTANTIATE_TEST_SUITE_P(Rows, ForcedRace, ::testing::Range(0, static_cast<int>(std::size(kForcedRaces))),
                         [](const ::testing::TestParamInfo<int>& info) { return kForcedRaces[info.param].name; });

// Both channels monitored through the real playout device (SDL's dummy driver), opened and
// closed together round after round: every playout start and stop meets the other channel's.
TEST(ChannelRace, TwoMonitoredChannelsOpenedAndClosedTogetherAHundredTimes)
{
    const char* driver = std::getenv("SDL_AUDIODRIVER");
    const std::string previousDriver = driver ? driver : "";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    tstest::TempProgramDir home;
    QTemporaryDir dir;
    const QString clips[2] = {MakeColourClip(dir.path(), "a.mp4", "blue", 96, 64, 2, 0.2),
                              MakeColourClip(dir.path(), "b.mp4", "red", 96, 64, 2, 0.3)};
    ASSERT_FALSE(clips[0].isEmpty());
    ASSERT_FALSE(clips[1].isEmpty());
    RecordingPreviewSink::Install();
    {
        ManagerHarness h;
        QWidget hosts[2];
        TSPlayerWidget strips[2];
        int64_t worstClose = 0;
        for (int round = 0; round < 100; ++round) {
            for (int index : {0, 1}) {
                ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(index, 1, clips[index], &hosts[index], &strips[index])), 0);
                h.OnInput([&h, index] { h.manager->slotMonitorAudio(index, true); });
            }
            // Let sound reach both playouts in some rounds and close at once in others.
            TsSleepMs(round % 4 == 0 ? 60 : round % 3);
            for (int index : {0, 1}) {
                const int64_t start = GetTimeMs();
                h.manager->CloseVideo(index);
                worstClose = std::max(worstClose, GetTimeMs() - start);
            }
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(h.manager->ChannelCount(), 0);
        EXPECT_LT(worstClose, tstest::BudgetBoundMs(TSInputChannelThread::kStopWaitMs));
        EXPECT_EQ(TSInputChannelThread::AbandonedCount(), 0);
    }
    RecordingPreviewSink::Uninstall();
    if (previousDriver.empty())
        unsetenv("SDL_AUDIODRIVER");
    else
        setenv("SDL_AUDIODRIVER", previousDriver.c_str(), 1);
}

// A channel thread stuck in a call when its channel closes: the close returns within its bound,
// and the thread, left behind, still owns the record and what it shares with the manager, even
// once the manager is gone; both go when it ends.
TEST_F(ProbedManager, CloseLeavesAStuckThreadOwningWhatItTouches)
{
    std::atomic<bool> stuck{false}, release{false};
    probe.Arm(TsChannelProbePoint::kDispatchBeforePop, FrameHolder::kVideo,
              [&](struInputChannel*, const std::shared_ptr<FrameHolder>&) {
                  stuck = true;
                  tstest::WaitUntil([&] { return release.load(); }, tstest::kProcessWaitMs);
              });
    ManagerHarness& h = *harness;
    ASSERT_EQ(h.manager->OpenVideo(Record(0)), 0);
    std::weak_ptr<struInputChannel> record = h.manager->FindChannel(0);
    ASSERT_TRUE(tstest::WaitUntil([&] { return stuck.load(); }, tstest::kProcessWaitMs));
    const int64_t start = GetTimeMs();
    h.manager->CloseVideo(0);
    // The close returned while the thread was still held (release is set only below), in time.
    EXPECT_LT(GetTimeMs() - start, tstest::BudgetBoundMs(TSInputChannelThread::kStopWaitMs))
        << "the close waited on the stuck thread";
    EXPECT_EQ(TSInputChannelThread::AbandonedCount(), 1);
    harness.reset();
    EXPECT_FALSE(record.expired()) << "the record was freed under the stuck thread";
    release = true;
    EXPECT_TRUE(tstest::WaitUntil([&] { return TSInputChannelThread::AbandonedCount() == 0; }, tstest::kProcessWaitMs));
    EXPECT_TRUE(record.expired());
}
