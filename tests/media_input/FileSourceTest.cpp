#include "CFileSourceProcess.h"
#include "LogCapture.h"
#include "MediaFixtures.h"
#include "TSEducationConfigManger.h"
#include "TestSupport.h"
#include "TsSingleton.h"
#include "TsTime.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

using mediatest::Drain;
using mediatest::PixelFromTop;
using mediatest::SourceRunner;
using FrameList = std::vector<std::shared_ptr<FrameHolder>>;

namespace {

QTemporaryDir* g_dir = nullptr;

QString Fixture(const char* name)
{
    return g_dir->filePath(name);
}

class FileSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_dir = new QTemporaryDir();
        using mediatest::MarkedVideoInput;
        using mediatest::RunFfmpeg;
        using mediatest::ToneInput;
        const QStringList h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p"};
        const QStringList aac = {"-c:a", "aac", "-b:a", "64k"};
        // 2 s of picture and tone; the tone is 44.1 kHz mono so that conversion is exercised.
        ok = RunFfmpeg(MarkedVideoInput(320, 240, 2) + ToneInput(2, 44100) + h264 + aac + QStringList{Fixture("av.mp4")});
        ok = ok && RunFfmpeg(MarkedVideoInput(320, 240, 2) + h264 + QStringList{Fixture("video_only.mp4")});
        ok = ok && RunFfmpeg(ToneInput(2, 48000) + aac + QStringList{Fixture("audio_only.m4a")});
        ok = ok && RunFfmpeg(MarkedVideoInput(320, 240, 2) + QStringList{"-itsoffset", "0.5"} + ToneInput(1.5, 48000) +
                             h264 + aac + QStringList{Fixture("late_audio.mp4")});
        ok = ok && RunFfmpeg(MarkedVideoInput(160, 120, 10) + ToneInput(10, 48000) + h264 + aac +
                             QStringList{Fixture("ten_seconds.mp4")});
        // Picture size and sound format change in the middle of one transport stream.
        ok = ok && RunFfmpeg(MarkedVideoInput(320, 240, 1) + ToneInput(1, 44100, 1000, 1) + h264 + aac +
                             QStringList{"-f", "mpegts", Fixture("part1.ts")});
        ok = ok && RunFfmpeg(MarkedVideoInput(160, 120, 1) + ToneInput(1, 22050, 1000, 2) + h264 + aac +
                             QStringList{"-output_ts_offset", "1.2", "-f", "mpegts", Fixture("part2.ts")});
        if (ok) {
            QFile out(Fixture("change.ts"));
            ok = out.open(QIODevice::WriteOnly);
            for (const char* part : {"part1.ts", "part2.ts"}) {
                QFile in(Fixture(part));
                ok = ok && in.open(QIODevice::ReadOnly) && out.write(in.readAll()) > 0;
            }
        }
        ok = ok && RunFfmpeg(MarkedVideoInput(320, 240, 2) + ToneInput(2, 44100) + h264 + aac +
                             QStringList{"-f", "mpegts", Fixture("av.ts")});
        // One stream ends before the other: sound shorter than the pictures, and the reverse,
        // with the last pictures coming out of the decoder only at the end of the file, more
        // than three seconds of sound later.
        ok = ok && RunFfmpeg(MarkedVideoInput(160, 120, 2) + ToneInput(0.6, 48000) + h264 + aac +
                             QStringList{Fixture("short_sound.mp4")});
        ok = ok && RunFfmpeg(MarkedVideoInput(160, 120, 0.6) + ToneInput(4, 48000) + h264 + aac +
                             QStringList{Fixture("short_pictures.mp4")});
        // A picture every 4 s beside steady sound (a recorded slide show).
        ok = ok && RunFfmpeg(MarkedVideoInput(160, 120, 9) + ToneInput(9, 48000) +
                             QStringList{"-r", "0.25", "-t", "9"} + h264 + aac + QStringList{Fixture("few_pictures.mp4")});
        // A raw H.264 stream has no duration.
        ok = ok && RunFfmpeg(MarkedVideoInput(160, 120, 1) + h264 + QStringList{"-f", "h264", Fixture("unknown.h264")});
    }
    static void TearDownTestSuite()
    {
        delete g_dir;
        g_dir = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ok) << "fixtures could not be made"; }

    // Pops frames until pred says enough, or the time runs out.
    static bool Collect(CSourceProcess* source, FrameList* video, FrameList* audio,
                        const std::function<bool()>& enough, int timeoutMs = 15000)
    {
        return tstest::WaitUntil(
            [&] {
                Drain(source, video, audio);
                return enough();
            },
            timeoutMs);
    }

    static bool ok;
};
bool FileSourceTest::ok = false;

int64_t Samples(const FrameList& audio)
{
    int64_t total = 0;
    for (const auto& frame : audio)
        total += frame->iLength / 4;
    return total;
}

// Frames of the first pass through the file: up to the first fall of the media position.
FrameList FirstPass(const FrameList& frames)
{
    FrameList pass;
    for (const auto& frame : frames) {
        if (!pass.empty() && frame->llPosition < pass.back()->llPosition)
            break;
        pass.push_back(frame);
    }
    return pass;
}

bool Looped(const FrameList& frames)
{
    return FirstPass(frames).size() < frames.size();
}

TEST_F(FileSourceTest, FirstPictureIsBottomUpBgraWithTheMarkerTopLeft)
{
    SourceRunner runner(new CFileSourceProcess(Fixture("av.mp4"), 1));
    runner.Start();
    FrameList video, audio;
    ASSERT_TRUE(Collect(runner.source(), &video, &audio, [&] { return !video.empty(); }));
    const FrameHolder& first = *video.front();
    EXPECT_EQ(first.iType, FrameHolder::kVideo);
    ASSERT_EQ(first.iWidth, 320);
    ASSERT_EQ(first.iHeight, 240);
    EXPECT_EQ(first.iBytesPerPixel, 4);
    ASSERT_EQ(first.iLength, 320 * 240 * 4);
    EXPECT_EQ(first.iSourceIndex, 1);
    EXPECT_EQ(first.llPosition, 0);
    EXPECT_EQ(first.llTimestamp, 0);
    EXPECT_NEAR(first.llDuration, 2000, 100);

    // The red square sits in the top-left corner of the picture, so in memory it is at the
    // start of the last rows; the first row in memory is the blue bottom line.
    const auto red = PixelFromTop(first, 10, 10);
    EXPECT_GT(red.r, 200);
    EXPECT_LT(red.g, 60);
    EXPECT_LT(red.b, 60);
    EXPECT_EQ(red.a, 255);
    const uint8_t* lastRow = first.pData + static_cast<size_t>(first.iHeight - 1) * first.iWidth * 4;
    EXPECT_GT(lastRow[2], 200) << "top line is the last row in memory";
    EXPECT_LT(lastRow[0], 60);
    const uint8_t* firstRow = first.pData;
    EXPECT_GT(firstRow[0], 200) << "bottom line is blue";
    EXPECT_LT(firstRow[2], 60);
    const auto blueTopRight = PixelFromTop(first, 300, 10);
    EXPECT_GT(blueTopRight.b, 200);
    EXPECT_LT(blueTopRight.r, 60);
    const auto blueBottomLeft = PixelFromTop(first, 10, 230);
    EXPECT_GT(blueBottomLeft.b, 200);
    EXPECT_LT(blueBottomLeft.r, 60);
}

TEST_F(FileSourceTest, EveryRowIsIntactAtWidthsTheConverterWritesPast)
{
    // At widths that are not a multiple of 16 the converter's fast vector code leaves pixels
    // unwritten or writes past a row's end.
    for (const int width : {120, 100, 322, 160}) {
        SCOPED_TRACE(width);
        const QString file = Fixture(qPrintable(QString("width_%1.mp4").arg(width)));
        ASSERT_TRUE(mediatest::RunFfmpeg(mediatest::MarkedVideoInput(width, 96, 1) +
                                         QStringList{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                                     file}));
        SourceRunner runner(new CFileSourceProcess(file, 0));
        runner.Start();
        FrameList video, audio;
        ASSERT_TRUE(Collect(runner.source(), &video, &audio, [&] { return !video.empty(); }));
        const FrameHolder& first = *video.front();
        ASSERT_EQ(first.iWidth, width);
        ASSERT_EQ(first.iLength, width * 96 * 4);
        const int boxWidth = width / 8;
        int wrong = 0;
        for (int y = 0; y < 96; ++y) {
            for (int x = 0; x < width; ++x) {
                // Away from the box's edges, where the codec blurs colours.
                if (std::abs(x - boxWidth) < 3 || std::abs(y - 12) < 3)
                    continue;
                const auto p = PixelFromTop(first, x, y);
                const bool inBox = x < boxWidth && y < 12;
                const bool ok = inBox ? (p.r > 180 && p.b < 80) : (p.b > 180 && p.r < 80);
                wrong += ok ? 0 : 1;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(FileSourceTest, LargePicturesComeAtTheSizeTheLiveSettingsNeedAndFollowTheirChanges)
{
    tstest::TempProgramDir home;
    struct ResetSettings {
        ~ResetSettings() { TsSingletonHolder<TSEducationConfigManger>::ResetForTest(); }
    } reset;
    TSEducationConfigManger* settings = TSEducationConfigManger::GetInstance();
    ASSERT_NE(settings, nullptr);
    settings->setUserConfig("live_video_scale_by_bili", "1");
    settings->setUserConfig("live_video_aspect_ratio", "4:3");
    settings->setUserConfig("live_video_resolution", "puqing");  // 320x240

    const QString file = Fixture("large.mp4");
    ASSERT_TRUE(mediatest::RunFfmpeg(mediatest::MarkedVideoInput(600, 480, 2) +
                                     QStringList{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", file}));
    SourceRunner runner(new CFileSourceProcess(file, 0));
    runner.Start();
    // Each setting in turn, read at the next picture: shrunk to fit inside the output, shrunk
    // to cover it when the output stretches, shrunk to fit a wider output, passed as it is to a
    // larger one. Widths of both kinds: multiples of 16 and widths the converter writes past.
    struct Step {
        const char* aspect;
        const char* resolution;
        const char* keepShape;
        int width, height;
    };
    const Step steps[] = {{"4:3", "puqing", "1", 300, 240},
                          {"4:3", "puqing", "0", 320, 256},
                          {"16:9", "puqing", "1", 450, 360},
                          {"16:9", "gaoqing", "1", 600, 480}};
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.aspect << " " << step.resolution << " keep " << step.keepShape);
        settings->setUserConfig("live_video_aspect_ratio", step.aspect);
        settings->setUserConfig("live_video_resolution", step.resolution);
        settings->setUserConfig("live_video_scale_by_bili", step.keepShape);
        FrameList video, audio;
        // Pictures decoded before the change may still wait; from the first of the new size on,
        // every picture has it.
        ASSERT_TRUE(Collect(runner.source(), &video, &audio, [&] {
            const auto first = std::find_if(video.begin(), video.end(),
                                            [&](const auto& f) { return f->iWidth == step.width; });
            return std::distance(first, video.end()) >= 10;
        }));
        const auto first =
            std::find_if(video.begin(), video.end(), [&](const auto& f) { return f->iWidth == step.width; });
        for (auto it = first; it != video.end(); ++it) {
            ASSERT_EQ((*it)->iWidth, step.width);
            ASSERT_EQ((*it)->iHeight, step.height);
            ASSERT_EQ((*it)->iLength, step.width * step.height * 4);
        }
        // Upright after the scaling: the red square top left, blue elsewhere, blue bottom line.
        const FrameHolder& picture = **first;
        const auto red = PixelFromTop(picture, step.width / 16, step.height / 16);
        EXPECT_GT(red.r, 200);
        EXPECT_LT(red.b, 60);
        for (const auto& at : {std::make_pair(step.width - 4, 4), std::make_pair(4, step.height - 4),
                               std::make_pair(step.width / 2, step.height / 2)}) {
            const auto blue = PixelFromTop(picture, at.first, at.second);
            EXPECT_GT(blue.b, 200) << at.first << "," << at.second;
            EXPECT_LT(blue.r, 60) << at.first << "," << at.second;
        }
    }
    runner.Stop();
}

TEST_F(FileSourceTest, SoundIs48kStereoS16WithTheRightSampleCount)
{
    SourceRunner runner(new CFileSourceProcess(Fixture("av.mp4"), 0));
    runner.Start();
    FrameList video, audio;
    ASSERT_TRUE(Collect(runner.source(), &video, &audio, [&] { return Looped(audio); }));
    const FrameList pass = FirstPass(audio);
    std::vector<int16_t> samples;
    for (const auto& frame : pass) {
        ASSERT_EQ(frame->iType, FrameHolder::kAudio);
        ASSERT_EQ(frame->iChannels, 2);
        ASSERT_EQ(frame->iSampleRate, 48000);
        ASSERT_EQ(frame->iBitsPerSample, 16);
        ASSERT_EQ(frame->iLength % 4, 0);
        ASSERT_GT(frame->iLength, 0);
        const int16_t* s = reinterpret_cast<const int16_t*>(frame->pData);
        samples.insert(samples.end(), s, s + frame->iLength / 2);
    }
    // Two seconds at 48 kHz to within a millisecond: the encoder's priming and its padding
    // after the last sample (which played as a gap at every loop point) are left out.
    EXPECT_NEAR(static_cast<double>(Samples(pass)), 96000.0, 48.0);
    // Positions follow the sample count of the converted blocks.
    int64_t expectedMs = 0;
    for (size_t i = 0; i < pass.size(); ++i) {
        EXPECT_NEAR(pass[i]->llPosition, expectedMs, 30) << "block " << i;
        expectedMs += pass[i]->iLength / 4 * 1000 / 48000;
    }
    // The 1 kHz tone survives decoding and conversion, on both channels.
    int crossings = 0;
    for (size_t i = 2 * 4800; i + 2 < samples.size() && i < 2 * 52800; i += 2) {
        ASSERT_EQ(samples[i], samples[i + 1]);
        if (samples[i] < 0 && samples[i + 2] >= 0)
            ++crossings;
    }
    EXPECT_NEAR(crossings, 1000, 3) << "1 s of tone";
}

TEST_F(FileSourceTest, SingleStreamFilesFillOnlyTheirQueue)
{
    const struct {
        const char* file;
        bool video;
        bool audio;
    } cases[] = {{"video_only.mp4", true, false}, {"audio_only.m4a", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        SourceRunner runner(new CFileSourceProcess(Fixture(c.file), 0));
        runner.Start();
        FrameList video, audio;
        // Past the end of the file once, so that everything it holds has been read.
        ASSERT_TRUE(Collect(runner.source(), &video, &audio,
                            [&] { return Looped(c.video ? video : audio); }));
        EXPECT_EQ(!video.empty(), c.video);
        EXPECT_EQ(!audio.empty(), c.audio);
    }
}

TEST_F(FileSourceTest, LateSoundIsStampedFromZeroLikeThePicture)
{
    SourceRunner runner(new CFileSourceProcess(Fixture("late_audio.mp4"), 0));
    runner.Start();
    FrameList video, audio;
    ASSERT_TRUE(Collect(runner.source(), &video, &audio, [&] { return !video.empty() && !audio.empty(); }));
    EXPECT_EQ(video.front()->llPosition, 0);
    EXPECT_EQ(audio.front()->llPosition, 0);
    EXPECT_EQ(audio.front()->llTimestamp, 0);
}

TEST_F(FileSourceTest, ShortFileLoopsWithTimestampsGoingOnAndNoPictureLost)
{
    SourceRunner runner(new CFileSourceProcess(Fixture("av.mp4"), 0));
    runner.Start();
    FrameList video, audio;
    auto passes = [](const FrameList& frames) {
        int count = frames.empty() ? 0 : 1;
        for (size_t i = 1; i < frames.size(); ++i)
            count += frames[i]->llPosition < frames[i - 1]->llPosition;
        return count;
    };
    ASSERT_TRUE(Collect(runner.source(), &video, &audio, [&] { return passes(video) >= 4 && passes(audio) >= 4; }));

    for (const FrameList* frames : {&video, &audio}) {
        for (size_t i = 1; i < frames->size(); ++i) {
            const auto& prev = (*frames)[i - 1];
            const auto& cur = (*frames)[i];
            ASSERT_GE(cur->llTimestamp, prev->llTimestamp) << "frame " << i;
            if (cur->llPosition < prev->llPosition) {
                // The loop point: the file starts over at position 0 and time goes on from the
                // last timestamp of the stream.
                EXPECT_EQ(cur->llPosition, 0);
                EXPECT_LE(cur->llTimestamp - prev->llTimestamp, 100);
            }
        }
    }
    // Every pass delivers all 50 pictures, the ones the decoder held back at the end included.
    size_t start = 0;
    for (int pass = 0; pass < 3; ++pass) {
        size_t end = start + 1;
        while (end < video.size() && video[end]->llPosition >= video[end - 1]->llPosition)
            ++end;
        EXPECT_EQ(end - start, 50u) << "pass " << pass;
        start = end;
    }
    EXPECT_GT(video.back()->llTimestamp, 3 * 1900);
}

// Splits frames of one kind into passes through the file, at each fall of the media position.
std::vector<FrameList> Passes(const FrameList& frames)
{
    std::vector<FrameList> passes;
    for (const auto& frame : frames) {
        if (passes.empty() || frame->llPosition < passes.back().back()->llPosition)
            passes.emplace_back();
        passes.back().push_back(frame);
    }
    return passes;
}

TEST_F(FileSourceTest, StreamsOfUnequalLengthLoopTogetherFromTheLongerOnesEnd)
{
    const struct {
        const char* file;
        bool picturesLonger;
    } cases[] = {{"short_sound.mp4", true}, {"short_pictures.mp4", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        SourceRunner runner(new CFileSourceProcess(Fixture(c.file), 0));
        runner.Start();
        FrameList video, audio;
        ASSERT_TRUE(Collect(runner.source(), &video, &audio,
                            [&] { return Passes(video).size() >= 4 && Passes(audio).size() >= 4; }));
        const std::vector<FrameList> pictures = Passes(video);
        const std::vector<FrameList> sound = Passes(audio);
        for (size_t pass = 0; pass + 1 < 4; ++pass) {
            SCOPED_TRACE(testing::Message() << "loop " << pass + 1);
            // Where each stream of the pass ends: the last picture lasts as long as the step
            // before it, the last block as long as its samples.
            const FrameList& p = pictures[pass];
            const FrameList& s = sound[pass];
            ASSERT_GE(p.size(), 2u);
            const int64_t picturesEnd = 2 * p.back()->llTimestamp - p[p.size() - 2]->llTimestamp;
            const int64_t soundEnd = s.back()->llTimestamp + s.back()->iLength / 4 * 1000 / 48000;
            const int64_t loopStart = std::max(picturesEnd, soundEnd);
            // Both streams start again on that one offset: neither runs into the other's pass,
            // nor do they slide against each other from loop to loop.
            const auto& nextPicture = pictures[pass + 1].front();
            const auto& nextBlock = sound[pass + 1].front();
            EXPECT_NEAR(nextPicture->llTimestamp - nextPicture->llPosition, loopStart, 1);
            EXPECT_NEAR(nextBlock->llTimestamp - nextBlock->llPosition, loopStart, 1);
        }
        // The pictures step evenly through each pass, and across the loop points where they are
        // the longer stream.
        for (size_t i = 1; i < video.size(); ++i) {
            if (c.picturesLonger || video[i]->llPosition > video[i - 1]->llPosition) {
                ASSERT_EQ(video[i]->llTimestamp - video[i - 1]->llTimestamp, 40) << "picture " << i;
            }
        }
    }
}

// Pictures seconds apart (few in the file, or let go by a picture decoder that fell behind) keep
// their times, and the sound beside them stays one unbroken line: no block repeats the stamp of
// the one before it.
TEST_F(FileSourceTest, PicturesSecondsApartKeepTheirTimesAndTheSoundItsLine)
{
    SourceRunner runner(new CFileSourceProcess(Fixture("few_pictures.mp4"), 0));
    runner.Start();
    FrameList video, audio;
    ASSERT_TRUE(Collect(runner.source(), &video, &audio, [&] {
        return FirstPass(video).size() >= 2 && !audio.empty() && audio.back()->llPosition >= 5000;
    }));
    const FrameList pictures = FirstPass(video), sound = FirstPass(audio);
    // The first pass runs on the file's own times.
    for (const auto& picture : pictures)
        EXPECT_EQ(picture->llTimestamp, picture->llPosition) << "picture at " << picture->llPosition;
    EXPECT_EQ(pictures[1]->llTimestamp - pictures[0]->llTimestamp, 4000);
    for (size_t i = 1; i < sound.size(); ++i) {
        const int64_t length = sound[i - 1]->iLength / 4 * 1000 / 48000;
        ASSERT_NEAR(sound[i]->llTimestamp - sound[i - 1]->llTimestamp, length, 1)
            << "block " << i << " at " << sound[i]->llPosition;
    }
}

// Every pass of a looping MP4 starts with the same sound as the first: the rewind brings the
// encoder's priming frame back too (without it the decoder began some 10 ms too quietly at every
// loop point). Sound alone, and beside pictures that start at 0.
TEST_F(FileSourceTest, EveryLoopStartsWithTheSameSoundAsTheFirst)
{
    for (const char* file : {"audio_only.m4a", "ten_seconds.mp4"}) {
        SCOPED_TRACE(file);
        SourceRunner runner(new CFileSourceProcess(Fixture(file), 0));
        runner.Start();
        constexpr int64_t kCompared = 2048; // stereo sample frames at the start of each pass
        FrameList video, audio;
        // The third pass counts once its compared start is all there, not at its first block.
        ASSERT_TRUE(Collect(runner.source(), &video, &audio, [&] {
            const std::vector<FrameList> passes = Passes(audio);
            return passes.size() >= 3 && Samples(passes[2]) >= kCompared;
        }));
        const std::vector<FrameList> passes = Passes(audio);
        const auto start = [&](const FrameList& pass) {
            std::vector<int16_t> samples;
            for (size_t i = 0; i < pass.size() && samples.size() < 2 * kCompared; ++i) {
                const auto* s = reinterpret_cast<const int16_t*>(pass[i]->pData);
                samples.insert(samples.end(), s, s + pass[i]->iLength / 2);
            }
            samples.resize(2 * kCompared);
            return samples;
        };
        const std::vector<int16_t> first = start(passes[0]);
        for (size_t pass = 1; pass < 3; ++pass) {
            const std::vector<int16_t> again = start(passes[pass]);
            int worst = 0;
            for (size_t i = 0; i < first.size(); ++i)
                worst = std::max(worst, std::abs(first[i] - again[i]));
            EXPECT_LE(worst, 32) << "pass " << pass;
        }
    }
}

TEST_F(FileSourceTest, ReadAheadStopsAtItsLimitAlsoWhereTheFileLoops)
{
    // 720p with B-pictures: the decoder holds pictures back for reordering and gives them out
    // only at the end of the file, where the source loops.
    const QString file = Fixture("loop_720p.mp4");
    ASSERT_TRUE(mediatest::RunFfmpeg(mediatest::MarkedVideoInput(1280, 720, 2.6) +
                                     QStringList{"-c:v", "libx264", "-preset", "ultrafast", "-bf", "3", "-g", "25",
                                                 "-pix_fmt", "yuv420p", file}));
    constexpr int kPicturesPerPass = 65;
    constexpr int64_t kPictureBytes = 1280 * 720 * 4;
    // Reading pauses once the queue holds more than the limit.
    const int limitPictures = static_cast<int>(TsDecodingSource::kMaxVideoQueueBytes / kPictureBytes) + 1;
    auto* source = new CFileSourceProcess(file, 0);
    SourceRunner runner(source);
    runner.Start();
    const auto refilled = [&] { return source->VideoFrameCount() >= limitPictures; };
    ASSERT_TRUE(tstest::WaitUntil(refilled, 10000));
    int most = 0;
    std::vector<int64_t> positions;
    // Taken one at a time, each time after the reader has filled the queue again: through two
    // loop points with the reader at its limit.
    for (int taken = 0; taken < 2 * kPicturesPerPass + 10; ++taken) {
        QThread::msleep(5);
        most = std::max(most, source->VideoFrameCount());
        auto picture = source->PopVideoFrame();
        ASSERT_TRUE(picture);
        ASSERT_EQ(picture->iLength, kPictureBytes);
        positions.push_back(picture->llPosition);
        ASSERT_TRUE(tstest::WaitUntil(refilled, 10000)) << "picture " << taken;
    }
    QThread::msleep(5);
    most = std::max(most, source->VideoFrameCount());
    EXPECT_EQ(most, limitPictures);
    // Nothing was lost to the limit: each pass has all its pictures.
    std::vector<int> passes{1};
    for (size_t i = 1; i < positions.size(); ++i) {
        if (positions[i] < positions[i - 1])
            passes.push_back(0);
        ++passes.back();
    }
    ASSERT_GE(passes.size(), 3u);
    EXPECT_EQ(passes[1], kPicturesPerPass);
}

// A file's bytes served to the demuxer through an I/O context of our own; the subclass decides
// how reads go.
struct InputBytes {
    QByteArray bytes;
    int64_t position = 0;  // source thread only

    static int64_t Seek(void* opaque, int64_t offset, int whence)
    {
        auto* self = static_cast<InputBytes*>(opaque);
        const int64_t size = self->bytes.size();
        switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return size;
        case SEEK_SET: break;
        case SEEK_CUR: offset += self->position; break;
        case SEEK_END: offset += size; break;
        default: return AVERROR(EINVAL);
        }
        if (offset < 0 || offset > size)
            return AVERROR(EINVAL);
        self->position = offset;
        return offset;
    }
    TsAvioContextPtr OpenWith(int (*read)(void*, uint8_t*, int))
    {
        position = 0;
        constexpr int kBufferSize = 4096;
        auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
        // The opaque pointer is this base, which Read casts back to the subclass.
        AVIOContext* io = buffer ? avio_alloc_context(buffer, kBufferSize, 0, this, read, nullptr, &Seek) : nullptr;
        if (!io)
            av_free(buffer);
        return TsAvioContextPtr(io);
    }
};

// A file's bytes through an I/O context of our own that hands out no more than `allowed` bytes
// in all until Release: the reader then waits inside its read, so how far it gets does not
// depend on how fast the machine runs.
struct GatedInput : InputBytes {
    int64_t delivered = 0;  // source thread only
    std::mutex mutex;
    std::condition_variable released;
    int64_t allowed = 0;  // guarded by mutex

    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            allowed = std::numeric_limits<int64_t>::max();
        }
        released.notify_all();
    }
    static int Read(void* opaque, uint8_t* buffer, int size)
    {
        auto* self = static_cast<GatedInput*>(static_cast<InputBytes*>(opaque));
        {
            std::unique_lock<std::mutex> lock(self->mutex);
            self->released.wait(lock, [self] { return self->delivered < self->allowed; });
        }
        const int64_t n = std::min<int64_t>(size, self->bytes.size() - self->position);
        if (n <= 0)
            return AVERROR_EOF;
        std::memcpy(buffer, self->bytes.constData() + self->position, static_cast<size_t>(n));
        self->position += n;
        self->delivered += n;
        return static_cast<int>(n);
    }
    TsAvioContextPtr Open() { return OpenWith(&Read); }
};

TEST_F(FileSourceTest, SeekAsksForThePercentageAndPicturesComeFromThere)
{
    GatedInput input;
    {
        QFile file(Fixture("ten_seconds.mp4"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        input.bytes = file.readAll();
    }
    // About the first second and a half of the clip: the seek to the middle below is then a
    // jump of more than 3 s, however far the reader would have got on its own.
    input.allowed = input.bytes.size() * 15 / 100;
    auto* source = new CFileSourceProcess(Fixture("ten_seconds.mp4"), 1);
    source->SetIoOpener([&input](const QString&) { return input.Open(); });
    std::vector<qlonglong> seekTargets;
    std::vector<int> seekEnds;
    QObject receiver;
    QObject::connect(source, &CFileSourceProcess::SignalFileSeek, &receiver,
                     [&](qlonglong target) { seekTargets.push_back(target); });
    QObject::connect(source, &CFileSourceProcess::signalFileSeekEnd, &receiver,
                     [&](int index) { seekEnds.push_back(index); });
    SourceRunner runner(source);
    runner.Start();
    FrameList video, audio;
    // Let go of the reader whatever happens, or stopping it would wait on the gate.
    struct ReleaseAtEnd {
        GatedInput& input;
        ~ReleaseAtEnd() { input.Release(); }
    } release{input};
    // Some pictures: a frame-threaded decoder holds one picture per extra thread back, which on
    // a machine of many cores is most of what the gate lets through.
    ASSERT_TRUE(Collect(source, &video, &audio, [&] { return !video.empty() && audio.size() > 5; }))
        << "pictures " << video.size() << ", sound blocks " << audio.size() << ", bytes read " << input.delivered
        << " of " << input.bytes.size();
    EXPECT_NEAR(source->DurationMs(), 10000, 100);

    source->Seek(50);
    input.Release();
    ASSERT_TRUE(tstest::WaitUntil([&] { return !seekEnds.empty(); }, 10000));
    ASSERT_FALSE(seekTargets.empty());
    EXPECT_EQ(seekTargets.front(), 5000000) << "50 % of 10 s in microseconds";
    EXPECT_EQ(seekEnds.front(), 1);

    FrameList after, afterAudio;
    ASSERT_TRUE(Collect(source, &after, &afterAudio, [&] { return !after.empty() && !afterAudio.empty(); }));
    EXPECT_GE(after.front()->llPosition, 4000);
    EXPECT_LE(after.front()->llPosition, 5100);
    EXPECT_GE(afterAudio.front()->llPosition, 4000);
    EXPECT_LE(afterAudio.front()->llPosition, 5100);
    // A jump of more than 3 s does not move the timestamps: they go on from where they were.
    EXPECT_LT(after.front()->llTimestamp, 1500);

    // Seek targets for other percentages.
    for (int percent : {0, 100}) {
        seekTargets.clear();
        source->Seek(percent);
        ASSERT_TRUE(tstest::WaitUntil([&] { return !seekTargets.empty(); }, 5000));
        EXPECT_EQ(seekTargets.front(), static_cast<qlonglong>(percent) * 100000);
    }
}

TEST_F(FileSourceTest, PictureSizeAndSoundFormatChangeMidStream)
{
    SourceRunner runner(new CFileSourceProcess(Fixture("change.ts"), 0));
    runner.Start();
    FrameList video, audio;
    ASSERT_TRUE(Collect(runner.source(), &video, &audio, [&] { return Looped(video) && Looped(audio); }));
    std::set<std::pair<int, int>> sizes;
    for (const auto& frame : FirstPass(video)) {
        ASSERT_EQ(frame->iLength, frame->iWidth * frame->iHeight * 4);
        sizes.insert({frame->iWidth, frame->iHeight});
    }
    EXPECT_EQ(sizes, (std::set<std::pair<int, int>>{{320, 240}, {160, 120}}));
    const FrameList pass = FirstPass(audio);
    for (const auto& frame : pass) {
        ASSERT_EQ(frame->iChannels, 2);
        ASSERT_EQ(frame->iSampleRate, 48000);
    }
    // One second of 44.1 kHz mono and one of 22.05 kHz stereo (each with its AAC priming and
    // padding), both now at 48 kHz: as many samples as ffmpeg itself decodes from the file.
    ASSERT_TRUE(mediatest::RunFfmpeg({"-i", Fixture("change.ts"), "-vn", "-ar", "48000", "-ac", "2", "-f", "s16le",
                                      Fixture("change.pcm")}));
    const double reference = QFileInfo(Fixture("change.pcm")).size() / 4.0;
    EXPECT_GT(reference, 96000.0);
    EXPECT_NEAR(static_cast<double>(Samples(pass)), reference, 480.0);
}

TEST_F(FileSourceTest, FileOfUnknownDurationStillLoops)
{
    auto* source = new CFileSourceProcess(Fixture("unknown.h264"), 0);
    SourceRunner runner(source);
    runner.Start();
    FrameList video;
    // The file holds 25 pictures; more than three passes' worth must come out.
    ASSERT_TRUE(Collect(source, &video, nullptr, [&] { return video.size() > 80; }));
    EXPECT_EQ(source->DurationMs(), 0);
    EXPECT_EQ(video.front()->llDuration, 0);
    EXPECT_TRUE(source->IsReading());
    // The stream carries no timestamps: each picture follows the previous one by 1/25 s.
    for (size_t i = 1; i < 20; ++i)
        EXPECT_EQ(video[i]->llPosition - video[i - 1]->llPosition, 40) << "picture " << i;
    for (size_t i = 1; i < video.size(); ++i)
        ASSERT_GE(video[i]->llTimestamp, video[i - 1]->llTimestamp) << "picture " << i;
}

TEST_F(FileSourceTest, UnopenableFileGivesNothingAndStopsPromptly)
{
    SourceRunner runner(new CFileSourceProcess(g_dir->filePath("missing.mp4"), 0));
    std::atomic<bool> failed{false};
    QObject::connect(runner.source(), &CSourceProcess::signalOpenFailed, runner.source(),
                     [&failed](QString) { failed.store(true); }, Qt::DirectConnection);
    runner.Start();
    // The failure is reported once the open has given up: nothing can follow it.
    ASSERT_TRUE(tstest::WaitUntil([&] { return failed.load(); }, 10000)) << "the failed open was not reported";
    EXPECT_EQ(runner.source()->VideoFrameCount(), 0);
    EXPECT_EQ(runner.source()->AudioFrameCount(), 0);
    const int64_t stopMs = runner.Stop();
    EXPECT_GE(stopMs, 0) << "the source thread did not end within " << SourceRunner::kStopBoundMs << " ms";
}

TEST_F(FileSourceTest, StopWhileReadingIsPromptAndCloseEmptiesTheQueues)
{
    auto* source = new CFileSourceProcess(Fixture("ten_seconds.mp4"), 0);
    SourceRunner runner(source);
    runner.Start();
    ASSERT_TRUE(tstest::WaitUntil([&] { return source->VideoFrameCount() > 10; }, 10000));
    const int64_t stopMs = runner.Stop();
    EXPECT_GE(stopMs, 0) << "the source thread did not end within " << SourceRunner::kStopBoundMs << " ms";
    EXPECT_EQ(source->VideoFrameCount(), 0);
    EXPECT_EQ(source->AudioFrameCount(), 0);
    EXPECT_EQ(source->PopVideoFrame(), nullptr);
}

// A file's bytes through an I/O context of our own: the first goodBytes read fine, every read
// past them fails with EIO, as a failing disk or a share gone away does.
struct FailingInput : InputBytes {
    int64_t goodBytes = 0;
    std::atomic<int> failedReads{0};

    static int Read(void* opaque, uint8_t* buffer, int size)
    {
        auto* self = static_cast<FailingInput*>(static_cast<InputBytes*>(opaque));
        if (self->position >= self->goodBytes) {
            ++self->failedReads;
            return AVERROR(EIO);
        }
        const int64_t n = std::min<int64_t>(size, self->goodBytes - self->position);
        std::memcpy(buffer, self->bytes.constData() + self->position, static_cast<size_t>(n));
        self->position += n;
        return static_cast<int>(n);
    }
    TsAvioContextPtr Open() { return OpenWith(&Read); }
};

TEST_F(FileSourceTest, ReadsThatKeepFailingStopWithinTheBoundAndAreLogged)
{
    FailingInput input;
    {
        QFile file(Fixture("av.ts"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        input.bytes = file.readAll();
    }
    input.goodBytes = input.bytes.size() / 2;
    tstest::LogCapture log;
    auto* source = new CFileSourceProcess(Fixture("av.ts"), 0);
    source->SetIoOpener([&input](const QString&) { return input.Open(); });
    // Every read step, retries included, posts the next one.
    std::atomic<int> steps{0};
    QObject::connect(source, &TsDecodingSource::signalReadFrame, source, [&steps] { ++steps; }, Qt::DirectConnection);
    SourceRunner runner(source);
    runner.Start();
    FrameList video, audio;
    ASSERT_TRUE(Collect(source, &video, &audio, [&] { return input.failedReads.load() > 0; }, 10000));
    const int64_t firstFailure = GetTimeMs();
    ASSERT_TRUE(tstest::WaitUntil([&] { return log.Count("reading stops", google::GLOG_ERROR) > 0; }, 10000))
        << steps.load() << " read steps and still retrying";
    // The source promises kMaxReadFailures retries a millisecond apart (packets the demuxer
    // still held may come out between them, so the count of steps varies).
    EXPECT_LT(GetTimeMs() - firstFailure, tstest::BudgetBoundMs(TsDecodingSource::kMaxReadFailures));
    EXPECT_FALSE(source->IsReading());
    // What lies before the failing part was read and decoded; its pictures come out of their
    // own decoder, which may still be at work when the reading gives up.
    EXPECT_TRUE(Collect(source, &video, &audio, [&] { return video.size() > 5u && audio.size() > 5u; }, 10000))
        << video.size() << " pictures, " << audio.size() << " sound blocks";
    const int stepsAtStop = steps.load();
    TsSleepMs(300);
    EXPECT_EQ(steps.load(), stepsAtStop) << "read steps go on after the source gave up";
    EXPECT_EQ(log.Count("reading stops", google::GLOG_ERROR), 1);
    EXPECT_GT(log.Count("Input/output error", google::GLOG_ERROR), 0) << log.All();
    EXPECT_GE(runner.Stop(), 0);
}

}  // namespace
