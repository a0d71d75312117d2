// The x264 encoder filter with its three worker threads: real x264 and AAC
// output read back by ffmpeg/ffprobe.
#include "EncoderTestUtil.h"
#include "TestSupport.h"
#include "TsX264EncoderFilter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

TsVideoEncoderParams Video(int width, int height, bool keepAspect = true)
{
    TsVideoEncoderParams v;
    v.iWidth = width;
    v.iHeight = height;
    v.iBitRate = 1228800;
    v.iFrameRate = 25;
    v.iKeyFrameInterval = 2000;
    v.bKeepAspect = keepAspect;
    return v;
}

const TsAudioEncoderParams kAudio{48000, 2, 65536};

struct Output {
    std::vector<uint8_t> video;
    std::vector<std::shared_ptr<FrameHolder>> packets;
    std::vector<uint8_t> audio;
    std::vector<std::shared_ptr<FrameHolder>> aac;
    int64_t soundSamples = 0;  // pushed
};

void Drain(TsEncoderFilter& filter, Output& out)
{
    while (auto p = filter.PopVideoFrame()) {
        out.video.insert(out.video.end(), p->pData, p->pData + p->iLength);
        out.packets.push_back(p);
    }
    while (auto a = filter.PopAudioFrame()) {
        out.audio.insert(out.audio.end(), a->pData, a->pData + a->iLength);
        out.aac.push_back(a);
    }
}

// Pushes pictures (40 ms apart) with the matching 1024-sample sound blocks, keeping the raw
// queue short so nothing is displaced, until `packets` pictures came out.
Output Feed(TsEncoderFilter& filter, const std::function<std::shared_ptr<FrameHolder>(int64_t)>& picture,
            size_t packets)
{
    Output out;
    int64_t samples = 0;
    for (int i = 0; i < 400 && out.packets.size() < packets; ++i) {
        EXPECT_TRUE(enctest::WaitFor([&] { return filter.RawPictureCount() < 3 && filter.ScaledCount() < 3; }, tstest::kProcessWaitMs));
        const int64_t t = 1000 + i * 40;
        filter.PushFrame(picture(t));
        // Sound stamped like the output manager does: the time its block ends.
        while (samples * 1000 / 48000 < (i + 1) * 40) {
            filter.PushFrame(enctest::MakeSoundFrame(enctest::MakeTone(48000, 2, samples, 1024), 48000, 2,
                                                     1000 + (samples + 1024) * 1000 / 48000));
            samples += 1024;
        }
        Drain(filter, out);
    }
    enctest::WaitFor(
        [&] { return filter.RawPictureCount() == 0 && filter.ScaledCount() == 0 && filter.RawSoundCount() == 0; },
        tstest::kProcessWaitMs);
    QThread::msleep(50);
    Drain(filter, out);
    out.soundSamples = samples;
    return out;
}

TEST(TsX264EncoderFilter, LiveStreamsAreValidAndInTimeOrder)
{
    TsX264EncoderFilter filter(Video(320, 240), kAudio);
    filter.SetName("x264", 1);
    ASSERT_EQ(filter.Open(), 0);
    EXPECT_TRUE(filter.IsWorking());
    EXPECT_TRUE(TsTotalFilterMap::GetInstance()->Contains(filter.GetName()));
    Output out = Feed(
        filter, [](int64_t t) { return enctest::MakeMarkerPicture(320, 240, 80, 60, t); }, 30);
    ASSERT_GE(out.packets.size(), 30u);
    ASSERT_FALSE(out.aac.empty());

    EXPECT_TRUE(out.packets.front()->bKeyFrame);
    for (size_t i = 0; i < out.packets.size(); ++i) {
        EXPECT_EQ(out.packets[i]->iType, FrameHolder::kVideo);
        EXPECT_EQ(out.packets[i]->iWidth, 320);
        EXPECT_EQ(out.packets[i]->llTimestamp, 1000 + static_cast<int64_t>(i) * 40);
    }
    const int64_t lastPicture = out.packets.back()->llTimestamp;
    for (size_t i = 0; i < out.aac.size(); ++i) {
        EXPECT_LE(out.aac[i]->llTimestamp, lastPicture) << "AAC frames wait for a picture of their time";
        if (i > 0) {
            const int64_t step = out.aac[i]->llTimestamp - out.aac[i - 1]->llTimestamp;
            EXPECT_TRUE(step == 21 || step == 22) << "1024 samples at 48 kHz, got " << step;
        }
    }
    // Sound encoded after the last picture waits for the next one; with none coming, it stays
    // pending. What was encoded, handed on or pending, still covers the pictures' span.
    const int64_t pendingMs = filter.PendingAudioCount() * 1024 * 1000 / 48000;
    EXPECT_GE(out.aac.back()->llTimestamp + pendingMs, lastPicture - 100)
        << "sound keeps up with the pictures (" << filter.PendingAudioCount() << " AAC frames pending)";

    // After close the encoded queues keep what was delivered, the sound the AAC encoder held
    // back included; nothing else is left running.
    ASSERT_TRUE(enctest::WaitFor([&] { return filter.RawSoundCount() == 0; }, tstest::kProcessWaitMs));
    filter.PushFrame(enctest::MakeMarkerPicture(320, 240, 80, 60, 99999));
    filter.Close();
    EXPECT_FALSE(filter.IsWorking());
    EXPECT_FALSE(TsTotalFilterMap::GetInstance()->Contains(filter.GetName()));
    EXPECT_EQ(filter.RawPictureCount(), 0);
    EXPECT_EQ(filter.PendingAudioCount(), 0);
    Drain(filter, out);

    QTemporaryDir dir;
    const QString h264 = dir.filePath("live.h264"), aac = dir.filePath("live.aac");
    ASSERT_TRUE(enctest::WriteFile(h264, out.video));
    ASSERT_TRUE(enctest::WriteFile(aac, out.audio));
    for (const QString& path : {h264, aac}) {
        SCOPED_TRACE(path.toStdString());
        const enctest::ProcessResult decode = enctest::Run("ffmpeg", {"-v", "error", "-i", path, "-f", "null", "-"});
        EXPECT_EQ(decode.exitCode, 0);
        EXPECT_TRUE(decode.err.isEmpty()) << decode.err.toStdString();
    }
    const enctest::ProcessResult probe =
        enctest::Run("ffprobe", {"-v", "error", "-count_frames", "-show_streams", "-of", "json", h264});
    const QJsonObject stream = QJsonDocument::fromJson(probe.out).object()["streams"].toArray().at(0).toObject();
    EXPECT_EQ(stream["profile"].toString(), "High");
    EXPECT_EQ(stream["width"].toInt(), 320);
    EXPECT_EQ(stream["nb_read_frames"].toString().toInt(), static_cast<int>(out.packets.size()));

    // Every pushed sample is in the AAC stream, after the encoder's 1024 priming samples.
    const enctest::ProcessResult sound =
        enctest::Run("ffprobe", {"-v", "error", "-count_frames", "-show_streams", "-of", "json", aac});
    const QJsonObject soundStream = QJsonDocument::fromJson(sound.out).object()["streams"].toArray().at(0).toObject();
    const int64_t decodedSamples = soundStream["nb_read_frames"].toString().toLongLong() * 1024;
    EXPECT_GE(decodedSamples - 1024, out.soundSamples) << "the last sound was lost at the close";
    EXPECT_LT(decodedSamples - 1024, out.soundSamples + 1024);

    // The filter opens again after a close with fresh workers.
    ASSERT_EQ(filter.Open(), 0);
    EXPECT_EQ(filter.Open(), -1) << "a second open on a running filter is refused";
    filter.Close();
}

struct DecodeCase {
    int srcW, srcH, dstW, dstH;
    bool keepAspect;
    int contentX, contentY, contentW, contentH;
};

// First column (scanning right) / row (scanning down) whose luma passes 40.
int FirstBright(const std::vector<uint8_t>& rgb, int width, int fixed, int count, bool alongRow)
{
    for (int i = 0; i < count; ++i) {
        const enctest::Rgb p = alongRow ? enctest::PixelAt(rgb, width, i, fixed) : enctest::PixelAt(rgb, width, fixed, i);
        if (enctest::Luma(p) > 40)
            return i;
    }
    return -1;
}

TEST(TsX264EncoderFilter, GeometryCheckedByDecoding)
{
    const DecodeCase cases[] = {
        {320, 240, 320, 240, true, 0, 0, 320, 240},
        {640, 480, 1280, 720, true, 160, 0, 960, 720},
        {1920, 1080, 1024, 768, true, 0, 96, 1024, 576},
        {640, 480, 1280, 720, false, 0, 0, 1280, 720},
    };
    QTemporaryDir dir;
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH
                                        << (c.keepAspect ? " keep" : " stretch"));
        TsX264EncoderFilter filter(Video(c.dstW, c.dstH, c.keepAspect), kAudio);
        ASSERT_EQ(filter.Open(), 0);
        const Output out = Feed(
            filter, [&](int64_t t) { return enctest::MakeMarkerPicture(c.srcW, c.srcH, c.srcW / 4, c.srcH / 4, t); },
            1);
        filter.Close();
        ASSERT_FALSE(out.packets.empty());
        const QString path = dir.filePath(QString("g%1x%2.h264").arg(c.dstW).arg(c.keepAspect));
        ASSERT_TRUE(enctest::WriteFile(path, out.video));
        const std::vector<uint8_t> rgb = enctest::DecodeFirstPictureRgb(path, c.dstW, c.dstH);
        ASSERT_FALSE(rgb.empty()) << "decoded size differs from " << c.dstW << "x" << c.dstH;

        const int x0 = c.contentX, y0 = c.contentY, x1 = x0 + c.contentW, y1 = y0 + c.contentH;
        const int midY = (y0 + y1) / 2, midX = (x0 + x1) / 2;
        EXPECT_NEAR(FirstBright(rgb, c.dstW, midY, c.dstW, true), x0, 2) << "left edge of the picture";
        EXPECT_NEAR(FirstBright(rgb, c.dstW, midX, c.dstH, false), y0, 2) << "top edge of the picture";
        if (x0 > 0) {
            EXPECT_LT(enctest::Luma(enctest::PixelAt(rgb, c.dstW, c.dstW - x0 / 2, midY)), 30) << "right bar";
        }
        if (y0 > 0) {
            EXPECT_LT(enctest::Luma(enctest::PixelAt(rgb, c.dstW, midX, c.dstH - y0 / 2)), 30) << "bottom bar";
        }

        const int mw = c.contentW / 4, mh = c.contentH / 4;
        const auto luma = [&](int x, int y) { return enctest::Luma(enctest::PixelAt(rgb, c.dstW, x, y)); };
        EXPECT_GT(luma(x0 + mw / 2, y0 + mh / 2), 220) << "marker upright in the top-left corner";
        EXPECT_NEAR(luma(x1 - mw / 2, y0 + mh / 2), 128, 20) << "top right is grey: not mirrored";
        EXPECT_NEAR(luma(x0 + mw / 2, y1 - mh / 2), 128, 20) << "bottom left is grey: not flipped";
        EXPECT_GT(luma(x0 + mw - 6, y0 + mh / 2), 200);
        EXPECT_NEAR(luma(x0 + mw + 6, y0 + mh / 2), 128, 20) << "marker width follows the scaling";
        EXPECT_GT(luma(x0 + mw / 2, y0 + mh - 6), 200);
        EXPECT_NEAR(luma(x0 + mw / 2, y0 + mh + 6), 128, 20) << "marker height follows the scaling";
    }
}

TEST(TsX264EncoderFilter, HdColoursSurviveTheSignalledMatrix)
{
    const enctest::Rgb colours[] = {{40, 200, 60}, {200, 40, 60}, {50, 60, 210}, {220, 200, 40}};
    const int w = 1280, h = 720;
    TsX264EncoderFilter filter(Video(w, h), kAudio);
    ASSERT_EQ(filter.Open(), 0);
    const Output out = Feed(
        filter,
        [&](int64_t t) {
            auto f = enctest::MakeSolidPicture(w, h, colours[0], t);
            // Quadrants in upright order: 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right.
            for (int row = 0; row < h; ++row) {
                const int upright = h - 1 - row;
                for (int x = 0; x < w; ++x) {
                    const enctest::Rgb c = colours[(upright >= h / 2) * 2 + (x >= w / 2)];
                    uint8_t* p = f->pData + (static_cast<size_t>(row) * w + x) * 4;
                    p[0] = c.b, p[1] = c.g, p[2] = c.r;
                }
            }
            return f;
        },
        1);
    filter.Close();
    ASSERT_FALSE(out.packets.empty());
    QTemporaryDir dir;
    const QString path = dir.filePath("colours.h264");
    ASSERT_TRUE(enctest::WriteFile(path, out.video));
    const std::vector<uint8_t> rgb = enctest::DecodeFirstPictureRgb(path, w, h);
    ASSERT_FALSE(rgb.empty());
    for (int q = 0; q < 4; ++q) {
        const enctest::Rgb got = enctest::PixelAt(rgb, w, (q % 2) * w / 2 + w / 4, (q / 2) * h / 2 + h / 4);
        SCOPED_TRACE(testing::Message() << "quadrant " << q << " got " << int(got.r) << "," << int(got.g) << ","
                                        << int(got.b));
        EXPECT_NEAR(got.r, colours[q].r, 8);
        EXPECT_NEAR(got.g, colours[q].g, 8);
        EXPECT_NEAR(got.b, colours[q].b, 8);
    }
}

// Voluntary context switches (sleeps that ended) of every thread of this process, by thread id.
std::map<std::string, long> ThreadWakeups()
{
    std::map<std::string, long> wakeups;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        const std::string key = "voluntary_ctxt_switches:";
        while (std::getline(status, line)) {
            if (line.compare(0, key.size(), key) == 0)
                wakeups[task.path().filename().string()] = std::atol(line.c_str() + key.size());
        }
    }
    return wakeups;
}

TEST(TsX264EncoderFilter, IdleWorkersSleepUntilWorkOrClose)
{
    const auto beforeOpen = ThreadWakeups();
    TsX264EncoderFilter filter(Video(160, 120), kAudio);
    ASSERT_EQ(filter.Open(), 0);
    QThread::msleep(100);
    // The threads that came with the open: the three workers and x264's own.
    const auto start = ThreadWakeups();
    const auto windowStart = std::chrono::steady_clock::now();
    QThread::msleep(500);
    const auto end = ThreadWakeups();
    // A loaded machine may stretch the window; each worker's backstop wakes it once per idle wait.
    const long windowMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - windowStart).count());
    long wakeups = 0;
    int threads = 0;
    for (const auto& [id, count] : end) {
        if (beforeOpen.count(id) == 0 && start.count(id) != 0) {
            wakeups += count - start.at(id);
            ++threads;
        }
    }
    EXPECT_GE(threads, 3) << "the workers run";
    // Three workers, each woken by its backstop at most once per idle wait and once more at the
    // window's edges, and two to spare; polling every 10 ms would be about 150 in 500 ms.
    const long backstopWakeups = 3 * (windowMs / TsEncoderFilter::IdleWaitMs() + 2) + 2;
    EXPECT_LE(wakeups, backstopWakeups) << "idle threads woke " << wakeups << " times in " << windowMs << " ms";
    filter.Close();
    EXPECT_FALSE(filter.IsWorking());
}

// State letters ('R' running, 'S' asleep, ...) of every thread of this process, by thread id.
std::map<std::string, char> ThreadStates()
{
    std::map<std::string, char> states;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size())
            states[task.path().filename().string()] = line[close + 2];
    }
    return states;
}

TEST(TsX264EncoderFilter, CloseWakesIdleWorkers)
{
    // Idle waits far past the bound: a close that waited one out cannot pass, however
    // loaded the machine.
    struct LongIdleWait {
        const int64_t saved = TsEncoderFilter::IdleWaitMs();
        LongIdleWait() { TsEncoderFilter::SetIdleWaitMs(30000); }
        ~LongIdleWait() { TsEncoderFilter::SetIdleWaitMs(saved); }
    } longIdleWait;
    // An idle close is one short step of each worker and the joins.
    constexpr int64_t kIdleCloseBudgetMs = 100;

    const auto beforeOpen = ThreadStates();
    TsX264EncoderFilter filter(Video(160, 120), kAudio);
    ASSERT_EQ(filter.Open(), 0);
    // The workers and x264's threads all asleep: the workers are in their idle wait.
    ASSERT_TRUE(enctest::WaitFor(
        [&] {
            int asleep = 0;
            for (const auto& [id, state] : ThreadStates()) {
                if (beforeOpen.count(id) != 0)
                    continue;
                if (state != 'S')
                    return false;
                ++asleep;
            }
            return asleep >= 3;
        },tstest::kProcessWaitMs));
    const auto closeStart = std::chrono::steady_clock::now();
    filter.Close();
    const auto closeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closeStart).count();
    EXPECT_LT(closeMs, tstest::BudgetBoundMs(kIdleCloseBudgetMs))
        << "the close waits out the idle workers' sleep instead of waking them";
    EXPECT_FALSE(filter.IsWorking());
}

}  // namespace
