// The pace notices the client shows for its channels, through the real input-source manager and
// the client's media wiring: a channel has at most one on screen, the newer in the older's
// place, and it goes with the channel's source. The channels' sources are stand-ins that tell
// their pace when the test says so.
#include "CSourceProcess.h"
#include "TSEducationClientExMedia.h"
#include "TSInputSourceFilter.h"
#include "TSInputSourceManger.h"
#include "TestSupport.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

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
}  // namespace

#include "PaceNoticeTest.moc"
