// The still-image source: fitting, orientation, picture and silence rates.
#include "CImageSourceProcess.h"
#include "LogCapture.h"
#include "ScreenSources.h"
#include "TestSupport.h"
#include "TsTime.h"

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
    // Halves are rounded up so that an image one pixel wide still gets a red part: (1 + 1) / 2 is
    // 1, where 1 / 2 would be 0.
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
    // The bounds are 1280 x 720 and smaller images are not enlarged. For 1000 x 2000 the height
    // decides: 720 / 2000 = 0.36 gives 360 x 720. For 1 x 5000 the width would be 0.144 and is
    // held at 1. For 3000 x 10 the height comes to 4.27 and is shown as 4.
    const Case cases[] = {
        {800, 600, 800, 600}, {1920, 1080, 1280, 720}, {1000, 2000, 360, 720}, {1, 5000, 1, 720}, {3000, 10, 1280, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        EXPECT_EQ(CImageSourceProcess::FittedSize(QSize(c.width, c.height)), QSize(c.shownWidth, c.shownHeight));
        TSInputSourceFilter filter(0);
        ASSERT_EQ(filter.Open(ImageRecord(MakeImage(dir, c.width, c.height))), 0);
        auto picture = tstest::WaitPicture(filter, tstest::kProcessWaitMs);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->iWidth, c.shownWidth);
        EXPECT_EQ(picture->iHeight, c.shownHeight);
        EXPECT_EQ(picture->iLength, c.shownWidth * c.shownHeight * 4);
        if (c.shownWidth > 1) {
            EXPECT_EQ(tstest::PixelAt(*picture, 0, 0), 0xff0000u) << "upright";
            EXPECT_EQ(tstest::PixelAt(*picture, c.shownWidth - 1, c.shownHeight - 1), 0x00c000u);
        }
        // Pixels take four bytes, and the fourth is alpha.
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
    // Open succeeds even for a broken image; the failure shows only in the log and in the missing
    // pictures.
    ASSERT_EQ(filter.Open(ImageRecord(path)), 0);
    // 400 ms of the source's silence, over which a readable image gives a picture every 50 ms.
    int64_t silentUntil = 0;
    EXPECT_TRUE(tstest::WaitUntil([&] {
        while (auto block = filter.PopAudioFrame())
            silentUntil = block->llTimestamp;
        return silentUntil >= 400;
    }, tstest::kProcessWaitMs)) << "silence up to " << silentUntil << " ms";
    EXPECT_FALSE(filter.PopVideoFrame()) << "a picture from an unreadable image";
    filter.Close();
    // About eight pictures would have come due in 400 ms, yet the error must be logged once, not
    // once per picture.
    EXPECT_EQ(log.Count("cannot read", google::GLOG_ERROR), 1) << log.All();
}

TEST(ImageSourceTest, TwentyPicturesASecondOfContiguousSilence)
{
    QTemporaryDir dir;
    TSInputSourceFilter filter(0);
    ASSERT_EQ(filter.Open(ImageRecord(MakeImage(dir, 320, 240))), 0);
    // shortest starts far above any real block length, so the first block replaces it.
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
    filter.Close();
    // The rate is taken over the pictures' own stamps, not the timer, so a slow start of the
    // source does not lower it. For example, 200 pictures with a last stamp of 9950 ms give 20.1.
    EXPECT_NEAR(pictures * 1000.0 / lastStamp, 20.0, 1.0) << pictures << " pictures up to " << lastStamp;
    // 48000 frames a second are 48 per millisecond, so 22 ms are 1056 frames.
    EXPECT_GE(shortest, 22 * 48) << "blocks of at least 22 ms";
    // Holds only if the blocks join up: a gap or an overlap would make the summed length differ
    // from the last stamp.
    EXPECT_EQ(silenceFrames * 1000 / 48000, lastSilence) << "stamps are the blocks' end times";
}

// A clock the test moves by hand: the silence made is judged against it, not against how
// promptly the machine ran the source's thread.
struct ManualClock : TsClock {
    // Atomic because the source's thread reads it while the test moves it.
    std::atomic<int64_t> now{5000000};
    int64_t NowMs() override { return now.load(); }
};

TEST(ImageSourceTest, SilenceCoversTheClockFromTheSourcesStart)
{
    QTemporaryDir dir;
    const QString image = MakeImage(dir, 64, 48);
    ManualClock clock;
    SetTestClock(&clock);
    // A failed ASSERT returns from the test at once, so the clock is taken out by a destructor.
    // The order of declaration matters: filter, declared later, is destroyed first, then this
    // guard runs, and only then does clock itself go.
    struct Restore {
        ~Restore() { SetTestClock(nullptr); }
    } restore;
    // The clock stands still from here until the first picture has arrived, so the source's time
    // zero equals start however late its thread runs.
    const int64_t start = clock.now.load();
    TSInputSourceFilter filter(0);
    ASSERT_EQ(filter.Open(ImageRecord(image)), 0);
    // The source starts on a thread of its own; its first picture, stamped on the stopped
    // clock, says it has.
    ASSERT_TRUE(tstest::WaitUntil([&] { return filter.PopVideoFrame() != nullptr; }, tstest::kProcessWaitMs));
    clock.now += 300;
    int64_t frames = 0, stamp = 0, blocks = 0;
    auto drainUntil = [&](int64_t until) {
        return tstest::WaitUntil([&] {
            while (auto block = filter.PopAudioFrame()) {
                frames += block->iLength / 4;
                // frames is the running total including this block, so the stamp must be the
                // block's end time: after the first 1056 frames it is 22.
                EXPECT_EQ(block->llTimestamp, frames * 1000 / 48000) << "contiguous from the start";
                EXPECT_LE(block->llTimestamp, clock.now.load() - start) << "never ahead of the clock";
                stamp = block->llTimestamp;
                ++blocks;
            }
            return stamp >= until;
        }, tstest::kProcessWaitMs);
    };
    ASSERT_TRUE(drainUntil(300)) << "up to " << stamp;
    EXPECT_EQ(frames, 300 * 48);
    // Steps shorter than a block wait for the next; longer ones come whole.
    for (const int step : {10, 15, 100, 7, 33, 1000}) {
        clock.now += step;
        // Traced from a stamp of 300: step 10 leaves 10 ms uncovered and waits, 15 makes it 25 and
        // is drained, 100 is drained, 7 waits, 33 makes it 40 and is drained, as is 1000. Waiting
        // for silence after a short step would run into the timeout.
        if (clock.now.load() - start - stamp >= 22) {
            ASSERT_TRUE(drainUntil(clock.now.load() - start)) << "step " << step << ": up to " << stamp;
        }
    }
    // The steps add up to 1165 ms, so 1465 ms are covered, or 70320 frames. The last step is long
    // enough to be drained, so nothing is left pending here.
    const int64_t covered = clock.now.load() - start;
    EXPECT_EQ(stamp, covered);
    EXPECT_EQ(frames, covered * 48);
    filter.Close();
}

}  // namespace
