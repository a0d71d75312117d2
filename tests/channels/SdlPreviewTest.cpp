// The SDL preview draws into the strip's own window under a private X server: it fills the
// widget, follows its size, blanks at stop and leaves the widget's window alone. The drawing
// runs in a child process, since the test process itself runs Qt offscreen.
#include "ChannelFixtures.h"
#include "TsTime.h"
#include "tsplayer.h"

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>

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

// Top half red, bottom half green (top-down rows, as the player gets them).
std::shared_ptr<FrameHolder> Halves(int w, int h, int64_t ts)
{
    auto frame = SolidPicture(w, h, 0, 255, 0, ts);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = frame->pData + (static_cast<int64_t>(y) * w + x) * 4;
            p[0] = 0;
            p[1] = 0;
            p[2] = 255;
        }
    return frame;
}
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
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();
}

TEST(SdlPreviewChild, FillsFollowsAndBlanks)
{
    if (!IsChild())
        GTEST_SKIP() << "runs in the child under Xvfb";
    QWidget host;
    host.resize(320, 180);
    host.setStyleSheet("background: white");
    host.show();
    Settle(300);
    const WId window = host.winId();

    CTsPalyer player(2);
    ASSERT_EQ(player.AttachWindow(&host), 0);
    player.Start();
    player.PushFrame(Halves(640, 360, 0));
    EXPECT_TRUE(tstest::WaitUntil([&] { return Grab(host, 160, 40) == QColor(255, 0, 0); }, 3000));
    EXPECT_EQ(Grab(host, 160, 140), QColor(0, 255, 0));
    EXPECT_EQ(Grab(host, 2, 2), QColor(255, 0, 0)) << "the picture fills a same-shaped area";

    // A 1280x720 picture in 400x300: drawn at top 38, height 224, black around it.
    host.resize(400, 300);
    Settle(400);
    player.PushFrame(Halves(1280, 720, 40));
    EXPECT_TRUE(tstest::WaitUntil([&] { return Grab(host, 200, 240) == QColor(0, 255, 0); }, 3000));
    EXPECT_EQ(host.width(), 400) << "the widget keeps the size Qt gave it";
    EXPECT_EQ(Grab(host, 200, 20), QColor(0, 0, 0));
    EXPECT_EQ(Grab(host, 200, 60), QColor(255, 0, 0));
    EXPECT_EQ(Grab(host, 200, 240), QColor(0, 255, 0));
    EXPECT_EQ(Grab(host, 200, 280), QColor(0, 0, 0));

    player.Stop();
    Settle(200);
    EXPECT_NE(Grab(host, 200, 60), QColor(255, 0, 0)) << "the picture goes at stop";
    EXPECT_EQ(host.winId(), window);
    EXPECT_EQ(std::getenv("SDL_WINDOWID"), nullptr);
    EXPECT_EQ(host.size(), QSize(400, 300));
}
