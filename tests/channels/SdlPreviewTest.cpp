// The SDL preview draws into the strip's own window under a private X server: it fills the
// widget, follows its size, blanks at stop and leaves the widget's window alone; a window that
// cannot be wrapped again after a resize comes back at the next resize; every channel's window
// is wrapped on the one SDL video thread. The drawing runs in a child process, since the test
// process itself runs Qt offscreen.
#include "ChannelFixtures.h"
#include "TsSdlVideoThread.h"
#include "TsTime.h"
#include "tsplayer.h"

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

using namespace chtest;

namespace {
bool IsChild()
{
    return qEnvironmentVariableIsSet("TS_SDL_PREVIEW_CHILD");
}

void Settle(int ms)
{
    tstest::WaitUntil([] { return false; }, ms);
}

QColor Grab(QWidget& host, int x, int y)
{
    return host.screen()->grabWindow(host.winId()).toImage().pixelColor(x, y);
}

// Top half red, bottom half green (bottom-up rows, as the player gets them).
std::shared_ptr<FrameHolder> Halves(int w, int h, int64_t ts)
{
    auto frame = SolidPicture(w, h, 0, 255, 0, ts);
    for (int y = h - h / 2; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = frame->pData + (static_cast<int64_t>(y) * w + x) * 4;
            p[0] = 0;
            p[1] = 0;
            p[2] = 255;
        }
    return frame;
}

// Wraps windows as SDL does, failing when asked to, and notes the threads it was called on.
struct WrapProbe {
    static SDL_Window* Wrap(const void* native)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        if (failNext.exchange(false)) {
            ++failed;
            SDL_SetError("refused by the test");
            return nullptr;
        }
        ++wrapped;
        return SDL_CreateWindowFrom(native);
    }
    static std::set<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }
    static inline std::atomic<bool> failNext{false};
    static inline std::atomic<int> failed{0};
    static inline std::atomic<int> wrapped{0};
    static inline std::mutex mutex;
    static inline std::set<std::thread::id> threads;
};

class SdlPreviewChild : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!IsChild())
            GTEST_SKIP() << "runs in the child under Xvfb";
        {
            std::lock_guard<std::mutex> lock(WrapProbe::mutex);
            WrapProbe::threads.clear();
        }
        TsSdlVideoThread::SetWrapFunction(&WrapProbe::Wrap);
    }
    void TearDown() override { TsSdlVideoThread::SetWrapFunction(nullptr); }
};
}  // namespace

TEST(SdlPreview, DrawsIntoTheStripWindow)
{
    if (IsChild())
        GTEST_SKIP() << "parent only";
    tstest::XvfbServer x;
    ASSERT_TRUE(x.ok());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(x.display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("TS_SDL_PREVIEW_CHILD", "1");
    env.insert("SDL_RENDER_DRIVER", "software");
    env.remove("SDL_WINDOWID");
    // SDL loads its X11 libraries at run time and unloads them when video shuts down, so what
    // they keep cannot be traced to a module; leaks of our code are checked by the other tests.
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=SdlPreviewChild.*"});
    ASSERT_TRUE(child.waitForFinished(tstest::kProcessWaitMs));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    EXPECT_TRUE(output.contains("[  PASSED  ] 3 tests")) << output.constData();
}

TEST_F(SdlPreviewChild, FillsFollowsAndBlanks)
{
    QWidget host;
    host.resize(320, 180);
    host.setStyleSheet("background: white");
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, tstest::kProcessWaitMs));
    const WId window = host.winId();

    CTsPalyer player(2);
    ASSERT_EQ(player.AttachWindow(&host), 0);
    player.Start();
    player.PushFrame(Halves(640, 360, 0));
    EXPECT_TRUE(tstest::WaitUntil([&] { return Grab(host, 160, 40) == QColor(255, 0, 0); }, tstest::kProcessWaitMs));
    EXPECT_EQ(Grab(host, 160, 140), QColor(0, 255, 0));
    EXPECT_EQ(Grab(host, 2, 2), QColor(255, 0, 0)) << "the picture fills a same-shaped area";

    // A 1280x720 picture in 400x300: drawn at top 38, height 224, black around it.
    host.resize(400, 300);
    Settle(400);
    player.PushFrame(Halves(1280, 720, 40));
    EXPECT_TRUE(tstest::WaitUntil([&] { return Grab(host, 200, 240) == QColor(0, 255, 0); }, tstest::kProcessWaitMs));
    EXPECT_EQ(host.width(), 400) << "the widget keeps the size Qt gave it";
    EXPECT_EQ(Grab(host, 200, 20), QColor(0, 0, 0));
    EXPECT_EQ(Grab(host, 200, 60), QColor(255, 0, 0));
    EXPECT_EQ(Grab(host, 200, 240), QColor(0, 255, 0));
    EXPECT_EQ(Grab(host, 200, 280), QColor(0, 0, 0));

    player.Stop();
    EXPECT_TRUE(tstest::WaitUntil([&] { return Grab(host, 200, 60) != QColor(255, 0, 0); }, tstest::kProcessWaitMs))
        << "the picture goes at stop";
    EXPECT_EQ(host.winId(), window);
    EXPECT_EQ(std::getenv("SDL_WINDOWID"), nullptr);
    EXPECT_EQ(host.size(), QSize(400, 300));
}

TEST_F(SdlPreviewChild, FailedRewrapIsRetriedAtTheNextResize)
{
    QWidget host;
    host.resize(320, 180);
    host.setStyleSheet("background: white");
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, tstest::kProcessWaitMs));

    CTsPalyer player(2);
    ASSERT_EQ(player.AttachWindow(&host), 0);
    player.Start();
    player.PushFrame(SolidPicture(320, 180, 255, 0, 0, 0));
    ASSERT_TRUE(tstest::WaitUntil([&] { return Grab(host, 160, 90) == QColor(255, 0, 0); }, tstest::kProcessWaitMs));

    const int failedBefore = WrapProbe::failed.load();
    WrapProbe::failNext = true;
    host.resize(360, 200);
    ASSERT_TRUE(tstest::WaitUntil([&] { return WrapProbe::failed.load() > failedBefore; }, tstest::kProcessWaitMs));
    // Nothing to draw into: a new picture does not show.
    player.PushFrame(SolidPicture(320, 180, 0, 0, 255, 40));
    Settle(300);
    EXPECT_NE(Grab(host, 180, 100), QColor(0, 0, 255));

    // The next resize wraps the window again and the preview draws once more, the waiting
    // picture first.
    host.resize(400, 225);
    EXPECT_TRUE(tstest::WaitUntil([&] { return Grab(host, 200, 112) == QColor(0, 0, 255); }, tstest::kProcessWaitMs));
    player.PushFrame(SolidPicture(320, 180, 0, 255, 0, 80));
    EXPECT_TRUE(tstest::WaitUntil([&] { return Grab(host, 200, 112) == QColor(0, 255, 0); }, tstest::kProcessWaitMs));
    EXPECT_EQ(Grab(host, 2, 2), QColor(0, 255, 0)) << "drawn at the new size";
    player.Stop();
}

TEST_F(SdlPreviewChild, ChannelsShareOneVideoThread)
{
    QWidget first;
    QWidget second;
    // Side by side: a grab reads the screen, where an overlapping window would hide the other.
    first.setGeometry(0, 0, 160, 90);
    second.setGeometry(300, 0, 160, 90);
    first.show();
    second.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&first, tstest::kProcessWaitMs));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&second, tstest::kProcessWaitMs));
    {
        CTsPalyer one(2);
        CTsPalyer two(2);
        ASSERT_EQ(one.AttachWindow(&first), 0);
        ASSERT_EQ(two.AttachWindow(&second), 0);
        one.Start();
        two.Start();
        one.PushFrame(SolidPicture(160, 90, 255, 0, 0, 0));
        two.PushFrame(SolidPicture(160, 90, 0, 0, 255, 0));
        EXPECT_TRUE(tstest::WaitUntil([&] {
            return Grab(first, 80, 45) == QColor(255, 0, 0) && Grab(second, 80, 45) == QColor(0, 0, 255);
        }, tstest::kProcessWaitMs));
        second.resize(200, 100);
        two.PushFrame(SolidPicture(160, 90, 0, 255, 0, 40));
        EXPECT_TRUE(tstest::WaitUntil([&] { return Grab(second, 100, 50) == QColor(0, 255, 0); }, tstest::kProcessWaitMs));
        one.Stop();
        two.Stop();
    }
    const std::set<std::thread::id> threads = WrapProbe::Threads();
    EXPECT_EQ(threads.size(), 1u) << "windows were wrapped on more than one thread";
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "a window was wrapped on the GUI thread";
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u) << "video stays up with no preview left";
}
