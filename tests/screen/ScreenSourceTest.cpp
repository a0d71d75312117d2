// Desktop, screen-area and program-window sources on a private X server with coloured windows.
#include "LogCapture.h"
#include "ScreenSources.h"
#include "TSEducationConfigManger.h"
#include "TestSupport.h"
#include "XScene.h"

#include <gtest/gtest.h>

#include <QRect>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

using tstest::PixelAt;
using tstest::WaitPicture;

constexpr uint32_t kGreen = 0x00c000;
constexpr uint32_t kRed = 0xff0000;
constexpr uint32_t kBlue = 0x0000ff;
constexpr uint32_t kYellow = 0xffff00;

class ScreenSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_xvfb.ok());
        m_previousDisplay = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        setenv("DISPLAY", m_xvfb.display().c_str(), 1);
        m_scene = std::make_unique<tstest::XScene>(m_xvfb.display());
        ASSERT_TRUE(m_scene->ok());
    }
    void TearDown() override
    {
        m_scene.reset();
        if (m_previousDisplay.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", m_previousDisplay.c_str(), 1);
    }
    // Green desktop, a red marker at the top-left corner, a blue square at (100, 50).
    void PaintDesktop()
    {
        m_scene->Window(0, 0, 1920, 1080, kGreen);
        m_scene->Window(0, 0, 100, 50, kRed);
        m_scene->Window(100, 50, 640, 480, kBlue);
    }
    struOpenVideo Record(int type, int monitor = 1, QRect rect = QRect(0, 0, -1, -1), int channel = 0)
    {
        struOpenVideo record;
        record.iIndex = channel;
        record.iType = type;
        record.iMonitorIndex = monitor;
        record.rect = rect;
        return record;
    }
    static QRect StoredRect(int channel)
    {
        int x, y, w, h;
        TSEducationConfigManger::GetInstance()->getChannelRect(channel, &x, &y, &w, &h);
        return QRect(x, y, w, h);
    }
    static void StoreRect(int channel, const QRect& r)
    {
        TSEducationConfigManger::GetInstance()->setChannelRect(channel, r.x(), r.y(), r.width(), r.height());
    }

    tstest::TempProgramDir m_home;
    tstest::XvfbServer m_xvfb;
    std::unique_ptr<tstest::XScene> m_scene;
    std::string m_previousDisplay;
};

TEST_F(ScreenSourceTest, WholeMonitorThenStoredAreas)
{
    PaintDesktop();
    TSInputSourceFilter filter(0);
    ASSERT_EQ(filter.Open(Record(5)), 0);

    auto whole = WaitPicture(filter, tstest::kProcessWaitMs);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->iWidth, 1920);
    ASSERT_EQ(whole->iHeight, 1080);
    EXPECT_EQ(whole->iLength, 1920 * 1080 * 4);
    EXPECT_EQ(PixelAt(*whole, 10, 10), kRed) << "the marker is at the top left: picture upright";
    EXPECT_EQ(PixelAt(*whole, 150, 100), kBlue);
    EXPECT_EQ(PixelAt(*whole, 1900, 1070), kGreen);
    EXPECT_EQ(StoredRect(0), QRect(0, 0, 1920, 1080));

    struct Case {
        const char* what;
        QRect area;
        // pixel (x, y) -> colour, in the picture
        std::vector<std::tuple<int, int, uint32_t>> pixels;
    };
    const Case cases[] = {
        {"640 x 480 at (100, 50)", QRect(100, 50, 640, 480), {{0, 0, kBlue}, {639, 479, kBlue}}},
        {"partly off-screen", QRect(1820, 1030, 200, 100),
         {{10, 10, kGreen}, {150, 10, 0}, {10, 80, 0}, {99, 49, kGreen}, {100, 49, 0}, {99, 50, 0}}},
        {"wholly off-screen", QRect(2000, 0, 64, 64), {{0, 0, 0}, {63, 63, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StoreRect(0, c.area);
        auto picture = WaitPicture(filter, tstest::kProcessWaitMs, [&](const FrameHolder& f) { return f.iWidth == c.area.width(); });
        ASSERT_TRUE(picture);
        ASSERT_EQ(picture->iHeight, c.area.height());
        for (const auto& [x, y, rgb] : c.pixels)
            EXPECT_EQ(PixelAt(*picture, x, y), rgb) << "at " << x << ", " << y;
    }

    for (const QRect& empty : {QRect(0, 0, 0, 100), QRect(0, 0, 100, -5)}) {
        StoreRect(0, empty);
        QThread::msleep(150);  // a tick in flight may still carry the old area
        tstest::Drain(filter);
        EXPECT_FALSE(WaitPicture(filter, 400)) << "no picture for " << empty.width() << " x " << empty.height();
    }
    filter.Close();
}

TEST_F(ScreenSourceTest, ExchangeKeepsEachAreaAndSecondMonitorIsTheRightHalf)
{
    PaintDesktop();
    ASSERT_TRUE(m_scene->SetMonitor("LEFT", 0, 0, 960, 1080));
    ASSERT_TRUE(m_scene->SetMonitor("RIGHT", 960, 0, 960, 1080));

    TSInputSourceFilter main(0);
    TSInputSourceFilter second(1);
    ASSERT_EQ(main.Open(Record(5, 2, QRect(0, 0, -1, -1), 0)), 0);
    ASSERT_EQ(second.Open(Record(7, 1, QRect(100, 50, 320, 240), 1)), 0);
    auto right = WaitPicture(main, tstest::kProcessWaitMs);
    ASSERT_TRUE(right);
    EXPECT_EQ(right->iWidth, 960);
    EXPECT_EQ(right->iHeight, 1080);
    EXPECT_EQ(PixelAt(*right, 0, 0), kGreen);
    EXPECT_EQ(StoredRect(0), QRect(960, 0, 960, 1080));
    auto area = WaitPicture(second, tstest::kProcessWaitMs);
    ASSERT_TRUE(area);
    EXPECT_EQ(area->iWidth, 320);
    EXPECT_EQ(PixelAt(*area, 5, 5), kBlue);

    // The channels swap numbers; each source keeps its own area.
    main.SetIndex(1);
    second.SetIndex(0);
    EXPECT_EQ(StoredRect(1), QRect(960, 0, 960, 1080));
    EXPECT_EQ(StoredRect(0), QRect(100, 50, 320, 240));
    QThread::msleep(150);
    tstest::Drain(main);
    tstest::Drain(second);
    auto stillWhole = WaitPicture(main, tstest::kProcessWaitMs);
    ASSERT_TRUE(stillWhole);
    EXPECT_EQ(stillWhole->iWidth, 960);
    auto stillArea = WaitPicture(second, tstest::kProcessWaitMs);
    ASSERT_TRUE(stillArea);
    EXPECT_EQ(stillArea->iWidth, 320);
}

TEST_F(ScreenSourceTest, UnknownMonitorGivesNothingAndOneWarning)
{
    tstest::LogCapture log;
    TSInputSourceFilter filter(0);
    ASSERT_EQ(filter.Open(Record(5, 7)), 0);
    // The open gives up with this warning and starts no capture: nothing can come after it.
    ASSERT_TRUE(tstest::WaitUntil([&] { return log.Count("monitor 7 not found", google::GLOG_WARNING) > 0; }, tstest::kProcessWaitMs))
        << log.All();
    EXPECT_FALSE(filter.PopVideoFrame());
    EXPECT_FALSE(filter.PopAudioFrame()) << "no silence either";
    filter.Close();
    EXPECT_EQ(log.Count("monitor 7 not found", google::GLOG_WARNING), 1) << log.All();
}

TEST_F(ScreenSourceTest, FifteenPicturesASecondWithSilenceUpToTheLast)
{
    PaintDesktop();
    TSInputSourceFilter filter(0);
    ASSERT_EQ(filter.Open(Record(5)), 0);
    // A count of pictures, however long a loaded machine takes to make them.
    constexpr int64_t kPicturesWanted = 150;
    int64_t pictures = 0, firstStamp = -1, lastStamp = -1, lastSilence = -1, silenceFrames = 0;
    std::vector<int64_t> gaps;
    QElapsedTimer timer;
    timer.start();
    while (pictures < kPicturesWanted && timer.elapsed() < 60000) {
        while (auto picture = filter.PopVideoFrame()) {
            if (firstStamp < 0)
                firstStamp = picture->llTimestamp;
            else
                gaps.push_back(picture->llTimestamp - lastStamp);
            lastStamp = picture->llTimestamp;
            ++pictures;
        }
        while (auto block = filter.PopAudioFrame()) {
            EXPECT_EQ(block->iSampleRate, 48000);
            EXPECT_EQ(block->iChannels, 2);
            silenceFrames += block->iLength / 4;
            lastSilence = block->llTimestamp;
        }
        QThread::msleep(20);
    }
    filter.Close();
    ASSERT_GE(pictures, kPicturesWanted);
    EXPECT_EQ(firstStamp, 0);
    // Ticks keep to a 15 a second grid: a thread held back skips ticks, it never adds any, so
    // the count cannot pass the grid's over the time the pictures span. Judged from the sixth
    // picture: the first capture sets up the grabber and may come out late, which shortens the
    // span from it; the slack lets the sixth come up to two ticks late.
    constexpr size_t kWarmUp = 5;
    int64_t warmUpStamp = 0;
    for (size_t i = 0; i < kWarmUp; ++i)
        warmUpStamp += gaps[i];
    const int64_t judged = pictures - static_cast<int64_t>(kWarmUp) - 1;  // intervals after the warm-up
    EXPECT_LE(judged, (lastStamp - warmUpStamp) * 15 / 1000 + 3)
        << judged << " intervals from " << warmUpStamp << " ms to " << lastStamp << " ms";
    // Most ticks come on time even on a busy machine, and a late one is followed by an early
    // one; the typical gap is the grid's, 66 or 67 ms. A rate off by one picture a second
    // moves it by 4 ms or more.
    std::sort(gaps.begin(), gaps.end());
    const int64_t medianGap = gaps[gaps.size() / 2];
    EXPECT_GE(medianGap, 64) << "pictures come too often";
    EXPECT_LE(medianGap, 69) << "pictures come too seldom";
    EXPECT_GE(lastSilence, lastStamp) << "silence reaches the last picture";
    EXPECT_LT(lastSilence - lastStamp, 43) << "and runs at most one block past it";
    EXPECT_EQ(silenceFrames * 1000 / 48000, lastSilence);
}

// A window or a screen area larger than the screen is captured as far as it lies on the screen
// (its whole size would be more than a picture can hold: the capture thread threw and the
// program ended).
TEST_F(ScreenSourceTest, WhatIsLargerThanTheScreenIsCapturedAsFarAsItIsOnIt)
{
    PaintDesktop();
    const uint32_t huge = m_scene->Window(-100, -100, 30000, 30000, kYellow, "Huge");
    const struct {
        const char* what;
        int type;
        QRect rect;
    } cases[] = {
        {"program window of 30000 x 30000", 6, QRect()},
        {"screen area of 40000 x 30000", 7, QRect(-50, -50, 40000, 30000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TSInputSourceFilter filter(0);
        struOpenVideo record = Record(c.type, 1, c.rect);
        record.iHwnd = static_cast<int>(huge);
        ASSERT_EQ(filter.Open(record), 0);
        auto picture = WaitPicture(filter, tstest::kProcessWaitMs);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->iWidth, 1920);
        EXPECT_EQ(picture->iHeight, 1080);
        EXPECT_EQ(PixelAt(*picture, 0, 0), kYellow);
        EXPECT_EQ(PixelAt(*picture, 1919, 1079), kYellow);
        filter.Close();
    }
}

TEST_F(ScreenSourceTest, WindowFollowsItsFrameUntilItGoes)
{
    m_scene->Window(0, 0, 1920, 1080, kGreen);
    const uint32_t other = m_scene->Window(50, 50, 300, 200, kYellow, "Notes");
    const uint32_t chosen = m_scene->Window(500, 300, 400, 250, kRed, "课堂 — 板书");
    (void)other;

    tstest::LogCapture log;
    TSInputSourceFilter filter(0);
    struOpenVideo record = Record(6);
    record.iHwnd = static_cast<int>(chosen);
    ASSERT_EQ(filter.Open(record), 0);
    auto first = WaitPicture(filter, tstest::kProcessWaitMs);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->iWidth, 400);
    EXPECT_EQ(first->iHeight, 250);
    EXPECT_EQ(PixelAt(*first, 0, 0), kRed);
    EXPECT_EQ(PixelAt(*first, 399, 249), kRed);

    m_scene->Configure(chosen, 1000, 600, 320, 180);
    auto moved = WaitPicture(filter, tstest::kProcessWaitMs, [](const FrameHolder& f) { return f.iWidth == 320; });
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->iHeight, 180);
    EXPECT_EQ(PixelAt(*moved, 160, 90), kRed);

    m_scene->Unmap(chosen);
    auto unmapped = WaitPicture(filter, tstest::kProcessWaitMs, [](const FrameHolder& f) { return tstest::PixelAt(f, 160, 90) == 0; });
    ASSERT_TRUE(unmapped) << "an unmapped window gives black pictures";
    EXPECT_EQ(unmapped->iWidth, 320);
    EXPECT_EQ(unmapped->iHeight, 180);
    EXPECT_EQ(log.Count("is gone", google::GLOG_WARNING), 0);

    m_scene->Destroy(chosen);
    QThread::msleep(300);
    tstest::Drain(filter);
    auto gone = WaitPicture(filter, tstest::kProcessWaitMs);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->iWidth, 320);
    EXPECT_EQ(PixelAt(*gone, 0, 0), 0u);
    QThread::msleep(300);
    filter.Close();
    EXPECT_EQ(log.Count("is gone", google::GLOG_WARNING), 1) << log.All();
}

// The X server going away under a capture is a failed source: it says so once and gives no more
// pictures, for the whole desktop and for a program window alike. Each case has a server of its
// own to lose.
TEST_F(ScreenSourceTest, LostDisplayStopsTheCapture)
{
    for (const int type : {5, 6}) {
        SCOPED_TRACE(type == 5 ? "desktop" : "program window");
        tstest::XvfbServer xvfb;
        ASSERT_TRUE(xvfb.ok());
        setenv("DISPLAY", xvfb.display().c_str(), 1);
        tstest::XScene scene(xvfb.display());
        ASSERT_TRUE(scene.ok());
        struOpenVideo record = Record(type);
        record.iHwnd = static_cast<int>(scene.Window(500, 300, 400, 250, kRed, "课堂 — 板书"));
        tstest::LogCapture log;
        TSInputSourceFilter filter(0);
        ASSERT_EQ(filter.Open(record), 0);
        ASSERT_TRUE(WaitPicture(filter, tstest::kProcessWaitMs));

        xvfb.Kill();
        const auto broken = [&] { return log.Count("X connection is broken", google::GLOG_ERROR); };
        EXPECT_TRUE(tstest::WaitUntil([&] { return broken() > 0; }, tstest::kProcessWaitMs)) << log.All();
        tstest::Drain(filter);
        EXPECT_FALSE(WaitPicture(filter, 400)) << "pictures after the display went away";
        filter.Close();
        EXPECT_EQ(broken(), 1) << log.All();
        EXPECT_EQ(log.Count("black pictures from now on", google::GLOG_WARNING), 0)
            << "the window was taken for closed";
    }
}

TEST_F(ScreenSourceTest, AbsentWindowGivesNothingAndOneWarning)
{
    m_scene->Window(50, 50, 300, 200, kYellow, "Notes");
    tstest::LogCapture log;
    TSInputSourceFilter filter(0);
    struOpenVideo record = Record(6);
    record.iHwnd = 0x7abcdef;
    ASSERT_EQ(filter.Open(record), 0);
    // The open gives up with this warning and starts no capture: nothing can come after it.
    ASSERT_TRUE(tstest::WaitUntil(
        [&] { return log.Count("not among the program windows", google::GLOG_WARNING) > 0; }, tstest::kProcessWaitMs))
        << log.All();
    EXPECT_FALSE(filter.PopVideoFrame());
    EXPECT_FALSE(filter.PopAudioFrame());
    filter.Close();
    EXPECT_EQ(log.Count("not among the program windows", google::GLOG_WARNING), 1) << log.All();
}

}  // namespace
