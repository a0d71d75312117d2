// A 4K clip on channel 0 (with a 4K picture-in-picture from channel 1) goes live as the same
// picture as the 720p clip does: the channels carry pictures of the output's size, the MP4
// recording decodes, and at every marker and around the inset's edges its pixels match the
// 720p run's.
#include "ChainFixtures.h"
#include "ChannelFixtures.h"
#include "OutputFixtures.h"
#include "TSEducationClientExMedia.h"
#include "TSEducationConfigManger.h"
#include "TSInputSourceManger.h"
#include "TSOutputManger.h"
#include "TsSingleton.h"

#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr int kOutWidth = 1280;
constexpr int kOutHeight = 720;

// Grey with a red, a green, a blue and a yellow square near the four corners; a sine tone.
QString MakeMarkedClip(const QString& dir, const QString& name, int width, int height, int fps)
{
    const QString box = "drawbox=x=%1:y=%2:w=iw/8:h=ih/8:color=%3:t=fill";
    const QString video = QString("color=c=gray:s=%1x%2:r=%3:d=2,").arg(width).arg(height).arg(fps) +
                          box.arg("iw/16", "ih/16", "red") + "," + box.arg("iw*13/16", "ih/16", "lime") + "," +
                          box.arg("iw/16", "ih*13/16", "blue") + "," + box.arg("iw*13/16", "ih*13/16", "yellow");
    const QString path = QDir(dir).filePath(name);
    const bool ok = tstest::RunFfmpeg({"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", "sine=frequency=1000:duration=2",
                                       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                       "-shortest", path});
    return ok ? path : QString();
}

// Magenta all over: the inset.
QString MakeInsetClip(const QString& dir, const QString& name, int width, int height)
{
    const QString path = QDir(dir).filePath(name);
    const bool ok = tstest::RunFfmpeg({"-f", "lavfi", "-i", QString("color=c=magenta:s=%1x%2:r=30:d=2").arg(width).arg(height),
                                       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path});
    return ok ? path : QString();
}

struct Rgb {
    int r = 0, g = 0, b = 0;
};

struct Probe {
    const char* what;
    int x, y;  // in the output picture, from the top left
    Rgb expected;
};

// PiP at 55 % from the left and 35 % from the bottom, 30 % of the width: in a 1280x720 output
// the inset covers x 704..1087 and y 252..467 (from the top).
constexpr float kPipX = 0.55f, kPipY = 0.35f, kPipSize = 0.3f;
const Probe kProbes[] = {
    {"red square", 160, 90, {255, 0, 0}},         {"green square", 1120, 90, {0, 255, 0}},
    {"blue square", 160, 630, {0, 0, 255}},       {"yellow square", 1120, 630, {255, 255, 0}},
    {"background", 640, 60, {128, 128, 128}},     {"inset centre", 896, 360, {255, 0, 255}},
    {"inside the inset's left edge", 710, 360, {255, 0, 255}},
    {"left of the inset", 697, 360, {128, 128, 128}},
    {"inside the inset's right edge", 1081, 360, {255, 0, 255}},
    {"right of the inset", 1094, 360, {128, 128, 128}},
    {"inside the inset's top edge", 896, 258, {255, 0, 255}},
    {"above the inset", 896, 245, {128, 128, 128}},
    {"inside the inset's bottom edge", 896, 461, {255, 0, 255}},
    {"below the inset", 896, 474, {128, 128, 128}},
};

struct RunResult {
    int channelWidth[2] = {0, 0};
    int channelHeight[2] = {0, 0};
    QString recording;
    QByteArray lastPicture;  // rgb24, top-down
};

class LargeSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_nginx.Start()) << "nginx with the RTMP module did not start";
        omtest::SetDefaultLiveSettings(m_nginx.url("large"));
        omtest::SetLiveSetting("live_video_resolution", "gaoqing");  // 16:9, 1280x720
        omtest::SetLiveSetting("live_mp4_save", "1");
        TSEducationConfigManger::GetInstance()->setPipConfig(true, kPipX, kPipY, kPipSize);
    }
    void TearDown() override
    {
        m_nginx.Stop();
        TsSingletonHolder<TSOutputManger>::ResetForTest();
        TsSingletonHolder<TSEducationConfigManger>::ResetForTest();
    }

    // Both channels open, live for about three seconds, then the window's close sequence.
    RunResult Run(const QString& main, const QString& inset, const QString& name)
    {
        RunResult result;
        const QString folder = m_dir.filePath(name);
        omtest::SetLiveSetting("live_mp4_save_path", folder);
        QThread input;
        TSInputSourceManger* manager = TsMediaCreateInputManager(&input);
        struOpenVideo record;
        record.iType = 1;
        record.iIndex = 0;
        record.strPath = main;
        EXPECT_EQ(TsMediaOpenVideo(manager, record), 0);
        record.iIndex = 1;
        record.strPath = inset;
        EXPECT_EQ(TsMediaOpenVideo(manager, record), 0);
        EXPECT_EQ(TsMediaBeginLive(), 0);
        for (int index : {0, 1}) {
            tstest::WaitUntil(
                [&] {
                    const TsInputChannelPtr channel = manager->FindChannel(index);
                    const auto head = channel ? channel->videoQueue.Front() : nullptr;
                    if (head) {
                        result.channelWidth[index] = head->iWidth;
                        result.channelHeight[index] = head->iHeight;
                    }
                    return head != nullptr;
                },
                tstest::kProcessWaitMs);
        }
        tstest::WaitUntil([] { return false; }, 3000);
        TsMediaShutdown(&input, manager);
        TsMediaReleaseOutputSink();

        const QStringList files = QDir(folder).entryList({"*.mp4"}, QDir::Files);
        if (files.size() != 1)
            return result;
        result.recording = QDir(folder).filePath(files.front());
        const auto picture = outtest::RunProcess(
            "ffmpeg", {"-v", "error", "-sseof", "-0.5", "-i", result.recording, "-frames:v", "1", "-f", "rawvideo",
                       "-pix_fmt", "rgb24", "-"});
        if (picture.finished && picture.exitCode == 0)
            result.lastPicture = picture.out;
        return result;
    }

    static Rgb At(const QByteArray& picture, int x, int y)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(picture.constData()) + (size_t(y) * kOutWidth + x) * 3;
        return {p[0], p[1], p[2]};
    }

    tstest::TempProgramDir m_home;
    QTemporaryDir m_dir;
    outtest::NginxRtmp m_nginx{m_dir.path()};
};

}  // namespace

TEST_F(LargeSourceTest, FourKGoesOutAsTheSamePictureAsSevenTwentyP)
{
    const QString main4k = MakeMarkedClip(m_dir.path(), "main4k.mp4", 3840, 2160, 60);
    const QString inset4k = MakeInsetClip(m_dir.path(), "inset4k.mp4", 3840, 2160);
    const QString main720 = MakeMarkedClip(m_dir.path(), "main720.mp4", 1280, 720, 25);
    const QString inset720 = MakeInsetClip(m_dir.path(), "inset720.mp4", 1280, 720);
    ASSERT_FALSE(main4k.isEmpty() || inset4k.isEmpty() || main720.isEmpty() || inset720.isEmpty());

    const RunResult small = Run(main720, inset720, "run720");
    const RunResult large = Run(main4k, inset4k, "run4k");
    for (const RunResult* run : {&small, &large}) {
        SCOPED_TRACE(run == &small ? "720p" : "4K");
        // The channels carry pictures of the output's size, whatever the source's.
        for (int index : {0, 1}) {
            EXPECT_EQ(run->channelWidth[index], kOutWidth) << "channel " << index;
            EXPECT_EQ(run->channelHeight[index], kOutHeight) << "channel " << index;
        }
        ASSERT_FALSE(run->recording.isEmpty()) << "one recording";
        EXPECT_EQ(outtest::DecodeErrors(run->recording), QString());
        for (const auto& s : outtest::ProbeStreams(run->recording)) {
            if (s.count("codec_type") && s.at("codec_type") == "video") {
                EXPECT_EQ(s.at("width"), std::to_string(kOutWidth));
                EXPECT_EQ(s.at("height"), std::to_string(kOutHeight));
            }
        }
        ASSERT_EQ(run->lastPicture.size(), kOutWidth * kOutHeight * 3);
    }
    // Markers and the inset: where the 720p run has them (and in their colours), the 4K run too.
    for (const Probe& probe : kProbes) {
        SCOPED_TRACE(probe.what);
        const Rgb want = At(small.lastPicture, probe.x, probe.y);
        const Rgb got = At(large.lastPicture, probe.x, probe.y);
        EXPECT_NEAR(want.r, probe.expected.r, 40);
        EXPECT_NEAR(want.g, probe.expected.g, 40);
        EXPECT_NEAR(want.b, probe.expected.b, 40);
        EXPECT_NEAR(got.r, want.r, 12);
        EXPECT_NEAR(got.g, want.g, 12);
        EXPECT_NEAR(got.b, want.b, 12);
    }
}
