// The still-image source: fitting, orientation, picture and silence rates.
#include "CImageSourceProcess.h"
#include "LogCapture.h"
#include "ScreenSources.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

namespace {

// A green image with a red top-left quarter, saved as PNG.
QString MakeImage(const QTemporaryDir& dir, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(0, 192, 0));
    QPainter painter(&image);
    painter.fillRect(0, 0, (width + 1) / 2, (height + 1) / 2, QColor(255, 0, 0));
    painter.end();
    const QString path = dir.filePath(QString("%1x%2.png").arg(width).arg(height));
    EXPECT_TRUE(image.save(path));
    return path;
}

struOpenVideo ImageRecord(const QString& path)
{
    struOpenVideo record;
    record.iType = 2;
    record.strPath = path;
    return record;
}

TEST(ImageSourceTest, LargeImagesAreFittedKeepingTheirAspect)
{
    QTemporaryDir dir;
    struct Case {
        int width, height, shownWidth, shownHeight;
    };
    const Case cases[] = {
        {800, 600, 800, 600}, {1920, 1080, 1280, 720}, {1000, 2000, 360, 720}, {1, 5000, 1, 720}, {3000, 10, 1280, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        EXPECT_EQ(CImageSourceProcess::FittedSize(QSize(c.width, c.height)), QSize(c.shownWidth, c.shownHeight));
        TSInputSourceFilter filter(0);
        ASSERT_EQ(filter.Open(ImageRecord(MakeImage(dir, c.width, c.height))), 0);
        auto picture = tstest::WaitPicture(filter, 3000);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->iWidth, c.shownWidth);
        EXPECT_EQ(picture->iHeight, c.shownHeight);
        EXPECT_EQ(picture->iLength, c.shownWidth * c.shownHeight * 4);
        if (c.shownWidth > 1) {
            EXPECT_EQ(tstest::PixelAt(*picture, 0, 0), 0xff0000u) << "upright";
            EXPECT_EQ(tstest::PixelAt(*picture, c.shownWidth - 1, c.shownHeight - 1), 0x00c000u);
        }
        EXPECT_EQ(picture->pData[3], 0xff) << "opaque";
    }
}

TEST(ImageSourceTest, UnreadableImageGivesSilenceOnly)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("broken.png");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\x89PNG not really");
    file.close();

    tstest::LogCapture log;
    TSInputSourceFilter filter(0);
    ASSERT_EQ(filter.Open(ImageRecord(path)), 0);
    QThread::msleep(400);
    EXPECT_FALSE(filter.PopVideoFrame());
    EXPECT_TRUE(filter.PopAudioFrame());
    filter.Close();
    EXPECT_EQ(log.Count("cannot read", google::GLOG_ERROR), 1) << log.All();
}

TEST(ImageSourceTest, TwentyPicturesASecondAndSilenceCoveringTheTime)
{
    QTemporaryDir dir;
    TSInputSourceFilter filter(0);
    ASSERT_EQ(filter.Open(ImageRecord(MakeImage(dir, 320, 240))), 0);
    int64_t pictures = 0, lastStamp = 0, silenceFrames = 0, lastSilence = 0, shortest = 1 << 30;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        while (auto picture = filter.PopVideoFrame()) {
            ++pictures;
            lastStamp = picture->llTimestamp;
        }
        while (auto block = filter.PopAudioFrame()) {
            const int64_t frames = block->iLength / 4;
            silenceFrames += frames;
            shortest = std::min(shortest, frames);
            lastSilence = block->llTimestamp;
            EXPECT_EQ(block->iSampleRate, 48000);
        }
        QThread::msleep(20);
    }
    const int64_t elapsedMs = timer.elapsed();
    filter.Close();
    EXPECT_NEAR(pictures * 1000.0 / lastStamp, 20.0, 1.0) << pictures << " pictures up to " << lastStamp;
    EXPECT_GE(shortest, 22 * 48) << "blocks of at least 22 ms";
    EXPECT_EQ(silenceFrames * 1000 / 48000, lastSilence) << "stamps are the blocks' end times";
    // The blocks cover the time the source ran, give or take one block and the last poll.
    EXPECT_NEAR(static_cast<double>(silenceFrames), elapsedMs * 48.0, 48.0 * 60) << silenceFrames;
    EXPECT_NEAR(static_cast<double>(silenceFrames), 480000.0, 48.0 * 100);
}

}  // namespace
