// Source filter: which record types make a source, how records map to source parameters, and
// closing without hanging.
#include "ChannelFixtures.h"
#include "TSInputSourceFilter.h"
#include "TsTime.h"

#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using namespace chtest;

namespace {
// The suite shares one directory and one clip, made before its first test and removed after its
// last. Tests may only read the clip, since a change to it would reach those that run later.
class SourceFilterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new QTemporaryDir();
        clip = MakeTestClip(dir->path(), "clip.mp4", 2, 160, 90);
    }
    // Deleting the QTemporaryDir also removes the clip from disk. The filters that read it are
    // locals of the tests, so they are gone by then.
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static QTemporaryDir* dir;
    static QString clip;
};
QTemporaryDir* SourceFilterTest::dir = nullptr;
QString SourceFilterTest::clip;

// What the factory below was last handed. The value outlives a row, so the call count is set to
// zero before each Open: a count of 1 proves the parameters belong to the row being checked.
struSourceParam g_captured;
int g_capturedCalls = 0;
// Stands in for a device factory: it copies the parameters the filter mapped from the record and
// returns no source, so the mapping can be checked without capture hardware.
CSourceProcess* CaptureDeviceParams(const struOpenVideo&, const struSourceParam& param)
{
    g_captured = param;
    ++g_capturedCalls;
    return nullptr;
}
}  // namespace

TEST_F(SourceFilterTest, TypesWithASourceGiveFramesOthersRefuse)
{
    ASSERT_FALSE(clip.isEmpty());
    struct Case {
        int type;
        bool source;
    };
    // Image, desktop, window and screen-area sources are created too; what they capture is
    // judged by their own tests (tests/screen). Capture devices (4) open a source of their own;
    // the capture-device tests cover them.
    const Case cases[] = {{0, false}, {1, true}, {3, true}, {8, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Made anew for each row, so the counts below see only the messages of this row's Open.
        LogCapture log;
        TSInputSourceFilter filter(0);
        struOpenVideo record;
        record.iType = c.type;
        record.strPath = clip;
        const int result = filter.Open(record);
        if (!c.source) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(log.Count("创建输入源失败", google::GLOG_WARNING), 1);
            EXPECT_EQ(log.Count("type " + std::to_string(c.type)), 1);
            EXPECT_FALSE(filter.HasSource());
            EXPECT_TRUE(filter.IsVideoEmpty());
            EXPECT_TRUE(filter.IsAudioEmpty());
            EXPECT_EQ(filter.PopVideoFrame(), nullptr);
            EXPECT_EQ(filter.PopAudioFrame(), nullptr);
            // Without a source these are refused, not crashes.
            filter.Seek(50);
            filter.SetIndex(1);
            filter.ReleaseFrame(nullptr);
            // The checks below need a source, so a refused type ends here.
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(filter.GetType(), c.type);
        std::shared_ptr<FrameHolder> video, audio;
        // Pictures and sound arrive independently, and a pop takes the frame off its queue. Each
        // side is therefore popped until it gives one frame, which is kept while the other is
        // still awaited.
        ASSERT_TRUE(tstest::WaitUntil([&] {
            if (!video)
                video = filter.PopVideoFrame();
            if (!audio)
                audio = filter.PopAudioFrame();
            return video && audio;
        }, tstest::kProcessWaitMs));
        // The size is the one the clip was made with in SetUpTestSuite, so the frames come through
        // unscaled.
        EXPECT_EQ(video->iWidth, 160);
        EXPECT_EQ(video->iHeight, 90);
        EXPECT_EQ(audio->iSampleRate, 48000);
        filter.Close();
        EXPECT_FALSE(filter.HasSource());
        EXPECT_TRUE(filter.IsVideoEmpty());
    }
}

TEST_F(SourceFilterTest, PictureSourceTypesAreCreated)
{
    for (int type : {2, 5, 6, 7}) {
        SCOPED_TRACE(type);
        TSInputSourceFilter filter(0);
        struOpenVideo record;
        record.iType = type;
        record.iMonitorIndex = 99;  // no such monitor: the screen sources stay idle
        record.strPath = clip;      // not an image: the image source gives silence only
        // Success here means only that a source was created, not that it can deliver: monitor 99
        // and a video passed as an image still give 0.
        EXPECT_EQ(filter.Open(record), 0);
        EXPECT_TRUE(filter.HasSource());
        EXPECT_EQ(filter.GetType(), type);
        filter.Close();
        EXPECT_FALSE(filter.HasSource());
    }
}

TEST_F(SourceFilterTest, DeviceRecordsMapThroughTheFactory)
{
    // The registration belongs to the class, not to one filter, so it would carry over into later
    // tests. The factory it replaces is kept and put back at the end.
    auto previous = TSInputSourceFilter::RegisterSourceFactory(4, &CaptureDeviceParams);
    struct Case {
        QString name;
        QString resolution;
        bool card;
        int width, height;
    };
    // Width and height are read separately: "640*abc" gives 640 and 0, and an empty resolution
    // gives 0 and 0. The lower-case name in the last row must be taken as an ordinary device. The
    // card row's zeros are not compared.
    const Case cases[] = {
        {"USB Camera", "1280*720", false, 1280, 720},
        {"USB Camera", "", false, 0, 0},
        {"USB Camera", "640*abc", false, 640, 0},
        {"Blackmagic DeckLink Mini", "1920*1080", true, 0, 0},
        {"blackmagic lower case", "1280*720", false, 1280, 720},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString() + " " + c.resolution.toStdString());
        struOpenVideo record;
        record.iType = 4;
        record.iIndex = 1;
        record.strVideoName = c.name;
        record.strAudioName = "Mic";
        record.strResolution = c.resolution;
        record.strDisplayMode = "1080i50";
        record.bDeinterlace = true;
        TSInputSourceFilter filter(1);
        g_capturedCalls = 0;
        EXPECT_EQ(filter.Open(record), -1);  // the capturing factory makes no source
        ASSERT_EQ(g_capturedCalls, 1);
        EXPECT_TRUE(g_captured.bDeinterlace);
        // A record fills either the card half or the device half of the parameters. The device
        // name of the other half must stay empty, which each branch checks last.
        if (c.card) {
            EXPECT_EQ(g_captured.card.strDeviceName, c.name);
            EXPECT_EQ(g_captured.card.strDisplayMode, "1080i50");
            EXPECT_EQ(g_captured.card.iIndex, 1);
            EXPECT_EQ(g_captured.card.iFrameRate, 25);
            EXPECT_TRUE(g_captured.device.strVideoDevice.isEmpty());
        } else {
            EXPECT_EQ(g_captured.device.strVideoDevice, c.name);
            EXPECT_EQ(g_captured.device.strAudioDevice, "Mic");
            // The record has been given neither a pixel format nor an audio rate, so this value
            // and the next are supplied by the mapping.
            EXPECT_EQ(g_captured.device.strVideoFormat, "RGB32");
            EXPECT_EQ(g_captured.device.strAudioRate, QString::fromUtf8("自动"));
            EXPECT_EQ(g_captured.device.iWidth, c.width);
            EXPECT_EQ(g_captured.device.iHeight, c.height);
            // 25 is expected even in the row with an empty resolution, so the rate does not depend
            // on that field.
            EXPECT_EQ(g_captured.device.iFrameRate, 25);
            EXPECT_EQ(g_captured.device.iIndex, 1);
            EXPECT_TRUE(g_captured.card.strDeviceName.isEmpty());
        }
    }
    TSInputSourceFilter::RegisterSourceFactory(4, previous);
}

TEST_F(SourceFilterTest, ScreenRecordsCarryMonitorRectangleAndWindow)
{
    for (int type : {5, 6, 7}) {
        struOpenVideo record;
        record.iType = type;
        record.iMonitorIndex = 2;
        record.rect = QRect(10, 20, 300, 200);
        record.iHwnd = 77;
        // Mapping is a static call that opens nothing, so the monitor and window named here need
        // not exist.
        const struSourceParam param = TSInputSourceFilter::MapSourceParam(record);
        EXPECT_EQ(param.iMonitorIndex, 2);
        EXPECT_EQ(param.rect, QRect(10, 20, 300, 200));
        EXPECT_EQ(param.uHwnd, 77u);
    }
    struOpenVideo file;
    file.iType = 1;
    const struSourceParam param = TSInputSourceFilter::MapSourceParam(file);
    // This is Qt's null rectangle: its width is right - left + 1 = -1 - 0 + 1 = 0, and its height
    // likewise. It equals a default QRect, so a file record that sets no area passes none on.
    EXPECT_EQ(param.rect, QRect(QPoint(0, 0), QPoint(-1, -1)));
}

TEST_F(SourceFilterTest, CloseDoesNotHangOnAServerThatNeverAnswers)
{
    tstest::SilentPort silent(tstest::SilentPort::Mode::AcceptsNeverAnswers);
    ASSERT_GT(silent.port(), 0);

    for (const char* scheme : {"http", "rtmp"}) {
        SCOPED_TRACE(scheme);
        TSInputSourceFilter filter(0);
        struOpenVideo record;
        record.iType = 3;
        record.strPath = QString("%1://127.0.0.1:%2/live/x").arg(scheme).arg(silent.port());
        // Open succeeds although the server never replies, so it must not wait for the stream to
        // answer.
        ASSERT_EQ(filter.Open(record), 0);
        // Gives the source time to connect and start waiting for a reply. Closing at once could
        // pass merely because nothing was blocked yet.
        QThread::msleep(300);
        const int64_t start = GetTimeMs();
        filter.Close();
        // The limit is derived from the filter's own stop budget, so it moves with kStopWaitMs
        // when that is changed.
        EXPECT_LT(GetTimeMs() - start, tstest::BudgetBoundMs(TSInputSourceFilter::kStopWaitMs));
        EXPECT_FALSE(filter.HasSource());
    }
}
