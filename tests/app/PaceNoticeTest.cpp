// The pace notices the client shows for its channels, through the real input-source manager and
// the client's media wiring: a channel has at most one on screen, the newer in the older's
// place, and it goes with the channel's source. The channels' sources are stand-ins that tell
// their pace when the test says so. The sound-loss notice likewise, its loss told as the
// channel's player tells it.
#include "CSourceProcess.h"
#include "TSEducationClientExMedia.h"
#include "TSInputSourceFilter.h"
#include "TSInputSourceManger.h"
#include "TestSupport.h"
#include "TsTime.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace {

class TellingSource : public CSourceProcess {
    Q_OBJECT
public:
    explicit TellingSource(int iIndex) : m_iIndex(iIndex) { s_latest[iIndex] = this; }
    ~TellingSource() override
    {
        TellingSource* self = this;
        s_latest[m_iIndex].compare_exchange_strong(self, nullptr);
    }
    int32_t Close() override { return 0; }
    std::shared_ptr<FrameHolder> PopAudioFrame() override { return nullptr; }
    std::shared_ptr<FrameHolder> PopVideoFrame() override { return nullptr; }
    void ReleaseFrame(std::shared_ptr<FrameHolder>) override {}
    void UpdateParams(struSourceParam) override {}
    void SetIndex(int32_t) override {}
    int32_t VideoFrameCount() override { return 0; }
    int32_t AudioFrameCount() override { return 0; }
    void slotOpen() override {}

    // The newest source of each channel.
    static std::atomic<TellingSource*> s_latest[2];

private:
    const int m_iIndex;
};
std::atomic<TellingSource*> TellingSource::s_latest[2];

CSourceProcess* MakeTellingSource(const struOpenVideo& record, const struSourceParam&)
{
    return new TellingSource(record.iIndex);
}

// Visible notices about channel iIndex's pace: its "behind" and its "recovered" boxes.
struct Shown {
    int behind = 0;
    int recovered = 0;
    bool operator==(const Shown& other) const { return behind == other.behind && recovered == other.recovered; }
};
Shown PaceNotices(int iIndex)
{
    Shown shown;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible())
            continue;
        shown.behind += box->text() == TSInputSourceManger::PaceNotice(iIndex, true) ? 1 : 0;
        shown.recovered += box->text() == TSInputSourceManger::PaceNotice(iIndex, false) ? 1 : 0;
    }
    return shown;
}

class PaceNoticeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous = TSInputSourceFilter::RegisterSourceFactory(kType, &MakeTellingSource);
        manager = TsMediaCreateInputManager(&input);
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override
    {
        TsMediaShutdown(&input, manager);
        TSInputSourceFilter::RegisterSourceFactory(kType, previous);
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(widget))
                widget->close();
    }
    // Opens a stand-in source on the channel (replacing any there) and returns it.
    TellingSource* Open(int iIndex)
    {
        TellingSource* before = TellingSource::s_latest[iIndex].load();
        struOpenVideo record;
        record.iIndex = iIndex;
        record.iType = kType;
        record.strPath = "stand-in.mp4";
        if (TsMediaOpenVideo(manager, record) != 0)
            return nullptr;
        TellingSource* source = TellingSource::s_latest[iIndex].load();
        return source != before ? source : nullptr;
    }
    static void Tell(TellingSource* source, bool bBehind) { emit source->signalPaceChanged(bBehind); }
    // Waits until the channel shows exactly that.
    static bool Shows(int iIndex, Shown expected)
    {
        return tstest::WaitUntil([&] { return PaceNotices(iIndex) == expected; }, tstest::kProcessWaitMs);
    }

    static constexpr int kType = 1;
    tstest::TempProgramDir home;
    TSInputSourceFilter::SourceFactory previous = nullptr;
    QThread input;
    TSInputSourceManger* manager = nullptr;
};

TEST_F(PaceNoticeTest, TheNewerNoticeReplacesTheOlder)
{
    TellingSource* source = Open(0);
    ASSERT_NE(source, nullptr);
    const struct {
        bool behind;
        Shown shown;
    } steps[] = {{true, {1, 0}}, {false, {0, 1}}, {true, {1, 0}}, {true, {1, 0}}, {false, {0, 1}}};
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        Tell(source, steps[i].behind);
        EXPECT_TRUE(Shows(0, steps[i].shown))
            << "step " << i << ": " << PaceNotices(0).behind << " behind and " << PaceNotices(0).recovered
            << " recovered notices on screen";
    }
}

TEST_F(PaceNoticeTest, TheChannelsNoticeGoesWithItsSource)
{
    const struct {
        const char* name;
        std::function<void()> sourceGoes;
        bool told;  // the last pace told: behind or recovered
    } cases[] = {
        {"cleared while behind", [this] { TsMediaCloseVideo(manager, 1); }, true},
        {"cleared after it recovered", [this] { TsMediaCloseVideo(manager, 1); }, false},
        {"replaced by a new file while behind", [this] { ASSERT_NE(Open(1), nullptr); }, true},
    };
    TellingSource* other = Open(0);
    ASSERT_NE(other, nullptr);
    Tell(other, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TellingSource* source = Open(1);
        ASSERT_NE(source, nullptr);
        Tell(source, true);
        if (!c.told)
            Tell(source, false);
        ASSERT_TRUE(Shows(1, {c.told ? 1 : 0, c.told ? 0 : 1}));
        c.sourceGoes();
        EXPECT_TRUE(Shows(1, {0, 0})) << "still on screen: " << PaceNotices(1).behind << " behind, "
                                      << PaceNotices(1).recovered << " recovered";
        EXPECT_TRUE(Shows(0, {1, 0})) << "the other channel's notice went too";
    }
}

// Visible sound-loss notices, by the channel number they name (0 and 1).
std::pair<int, int> SoundLossNotices()
{
    std::pair<int, int> shown;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible())
            continue;
        shown.first += box->text() == TSInputSourceManger::SoundLostNotice(0) ? 1 : 0;
        shown.second += box->text() == TSInputSourceManger::SoundLostNotice(1) ? 1 : 0;
    }
    return shown;
}

using SoundLossNoticeTest = PaceNoticeTest;

// The notice is the channel's: an exchange keeps it with its channel under the number it has
// now, and closing that channel takes it away, whatever its number has become.
TEST_F(SoundLossNoticeTest, TheNoticeFollowsItsChannelAcrossAnExchangeAndGoesWithIt)
{
    ASSERT_NE(Open(0), nullptr);
    ASSERT_NE(Open(1), nullptr);
    const TsInputChannelPtr losing = manager->FindChannel(1);
    ASSERT_NE(losing, nullptr);
    // As the channel's player tells it, on its own thread.
    std::thread player([&] { ChannelSoundLossCallback(1, true, losing.get()); });
    player.join();
    const auto shows = [](std::pair<int, int> expected) {
        return tstest::WaitUntil([&] { return SoundLossNotices() == expected; }, tstest::kProcessWaitMs);
    };
    ASSERT_TRUE(shows({0, 1}));

    // The strip's exchange button, through the bus, on the input thread.
    QMetaObject::invokeMethod(manager, "slotExchangeVideo", Qt::BlockingQueuedConnection);
    ASSERT_EQ(losing->iIndex.load(), 0);
    EXPECT_TRUE(shows({1, 0})) << "notices naming channel 1 and 2: " << SoundLossNotices().first << ", "
                               << SoundLossNotices().second;

    TsMediaCloseVideo(manager, losing->iIndex.load());
    EXPECT_TRUE(shows({0, 0})) << "left on screen after its channel closed: " << SoundLossNotices().first << ", "
                               << SoundLossNotices().second;
}

// The machine's clock, standing still from where it was until the test moves it on.
class SteppedClock : public TsClock {
public:
    SteppedClock() : m_now(GetTimeMs()) { SetTestClock(this); }
    ~SteppedClock() override { SetTestClock(nullptr); }
    int64_t NowMs() override { return m_now.load(); }
    void Advance(int64_t llMs) { m_now += llMs; }

private:
    std::atomic<int64_t> m_now;
};

// Blocks dropped while the broadcast is being stopped are the stop's doing: the teacher is not
// told, nor when that spell ends; a loss once the stop has settled is told.
TEST_F(SoundLossNoticeTest, SoundLostWhileTheBroadcastStopsIsNotTold)
{
    SteppedClock clock;
    ASSERT_NE(Open(0), nullptr);
    const TsInputChannelPtr channel = manager->FindChannel(0);
    ASSERT_NE(channel, nullptr);
    const struct {
        const char* name;
        std::function<void()> before;
        std::function<void()> after;
        std::pair<int, int> shown;
    } cases[] = {
        {"dropped during the stop", [this] { manager->SetBroadcastStopping(true); },
         [this] { manager->SetBroadcastStopping(false); }, {0, 0}},
        {"dropped as the held-up player catches up", [this] {
             manager->SetBroadcastStopping(true);
             manager->SetBroadcastStopping(false);
         }, [] {}, {0, 0}},
        {"dropped once the stop has settled", [this, &clock] {
             manager->SetBroadcastStopping(true);
             manager->SetBroadcastStopping(false);
             clock.Advance(TSInputSourceManger::kStopSettleMs);
         }, [] {}, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        ChannelSoundLossCallback(0, true, channel.get());
        c.after();
        // Emitted on this thread: shown at once when told.
        EXPECT_EQ(SoundLossNotices(), c.shown);
        ChannelSoundLossCallback(0, false, channel.get());
        EXPECT_EQ(SoundLossNotices(), std::make_pair(0, 0)) << "the spell's end";
    }
    // Before the clock goes back.
    TsMediaCloseVideo(manager, 0);
}
}  // namespace

#include "PaceNoticeTest.moc"
