// The capture graph and the device source: lavfi virtual cameras against ffmpeg's own
// conversion, their sound in several formats, and a fake backend that misbehaves.
#include "LogCapture.h"
#include "MediaFixtures.h"
#include "PulseAudioServer.h"
#include "TsCaptureBackend.h"
#include "TsDShowDeviceDiscovery.h"
#include "TsPhysicalDeviceProcess.h"
#include "TsSampleGrabber.h"
#include "TsTime.h"
#include "TsV4l2Io.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using mediatest::MeasureFrequency;

std::shared_ptr<FrameHolder> WaitForFrame(TsPhysicalDeviceProcess& source, bool video, int timeoutMs = tstest::kProcessWaitMs)
{
    const int64_t deadline = GetTimeMs() + timeoutMs;
    while (GetTimeMs() < deadline) {
        if (auto frame = video ? source.PopVideoFrame() : source.PopAudioFrame())
            return frame;
        TsSleepMs(5);
    }
    return nullptr;
}

// A channel opens its device on the source's thread and waits until it opens; the live-settings
// preview opens on the GUI thread and waits at most TsSampleGrabber::kOpenWaitMs.
enum class OpenWay { kChannel, kPreview };

std::unique_ptr<TsPhysicalDeviceProcess> OpenDevice(const std::string& name, int width = 0, int height = 0,
                                                    const QString& rate = QString::fromUtf8("自动"),
                                                    const std::string& audio = "", OpenWay way = OpenWay::kChannel)
{
    struSourceParam param;
    param.device.strVideoDevice = QString::fromStdString(name);
    param.device.strAudioDevice = QString::fromStdString(audio);
    param.device.strVideoFormat = "RGB32";
    param.device.strAudioRate = rate;
    param.device.iWidth = width;
    param.device.iHeight = height;
    param.device.iFrameRate = 25;
    auto source = std::make_unique<TsPhysicalDeviceProcess>(0, param);
    if (way == OpenWay::kChannel)
        source->slotOpen();
    else
        source->Start();
    return source;
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class CaptureDeviceTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        TsSetCaptureBackendFactory(nullptr);
        discovery->ClearVirtualVideoDevices();
        discovery->RefreshDevices();
    }
    void Register(const std::string& name, const std::string& graph, std::vector<DShowVideoFormat> formats = {})
    {
        discovery->RegisterVirtualVideoDevice(name, graph, formats);
        discovery->RefreshDevices();
    }
    // Bar centres of smptebars' top row, in the bottom-up BGRA frame, within 4 of ffmpeg's.
    void ExpectBarsLikeFfmpeg(const FrameHolder& frame, const QByteArray& reference)
    {
        const int w = frame.iWidth, h = frame.iHeight;
        ASSERT_EQ(frame.iLength, w * h * 4);
        ASSERT_EQ(reference.size(), frame.iLength);
        const int yFromTop = h / 3;
        for (int bar = 0; bar < 7; ++bar) {
            const int x = (2 * bar + 1) * w / 14;
            // Bottom-up: the first row in memory is the bottom line of the picture.
            const size_t at = (static_cast<size_t>(h - 1 - yFromTop) * w + x) * 4;
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(frame.pData[at + c], static_cast<uint8_t>(reference[static_cast<int>(at + c)]), 4)
                    << "bar " << bar << " channel " << c;
        }
        // The bottom line is first: smptebars' bottom strip differs from its bars.
        EXPECT_NEAR(frame.pData[0], static_cast<uint8_t>(reference[0]), 4);
    }

    TsDShowDeviceDiscovery* discovery = TsDShowDeviceDiscovery::GetInstance();
};

TEST_F(CaptureDeviceTest, LavfiPicturesMatchFfmpegsConversion)
{
    QTemporaryDir dir;
    const char* formats[] = {"yuyv422", "uyvy422", "nv12", "yuv420p", "bgr0", "rgb24", "gray"};
    for (const char* format : formats) {
        for (const QString& size : {QString("320x240"), QString("322x182")}) {
            SCOPED_TRACE(std::string(format) + " " + size.toStdString());
            const QString graph = QString("smptebars=s=%1:r=25,format=%2").arg(size, format);
            const QString path = dir.filePath("ref.bgra");
            ASSERT_TRUE(mediatest::RunFfmpeg({"-f", "lavfi", "-i", graph, "-frames:v", "1", "-vf", "vflip,format=bgra",
                                              "-f", "rawvideo", path}));
            Register("Camera", graph.toStdString());
            auto source = OpenDevice("Camera");
            auto frame = WaitForFrame(*source, true);
            ASSERT_TRUE(frame);
            EXPECT_EQ(QString("%1x%2").arg(frame->iWidth).arg(frame->iHeight), size);
            ExpectBarsLikeFfmpeg(*frame, ReadAll(path));
            source->Close();
        }
    }
}

TEST_F(CaptureDeviceTest, SoundFormatsBecomeS16Stereo48k)
{
    struct Case {
        const char* format;
        const char* layout;
        int rate;
        const char* rateText;
        double frequency;
    } const cases[] = {
        {"s16", "stereo", 48000, "自动", 1000}, {"u8", "stereo", 44100, "自动", 1000},
        {"s32", "mono", 48000, "自动", 1000},   {"flt", "5.1", 32000, "自动", 1000},
        {"s16", "stereo", 44100, "32000", 725.6}, {"s16", "stereo", 44100, "20", 1000},
    };
    double referenceDb = 0;  // the first case's sound passes unchanged
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.layout + " " + std::to_string(c.rate) + " " + c.rateText);
        // 2 s of pictures and sound, read as fast as lavfi makes them.
        const std::string graph = "smptebars=s=160x120:r=25:d=2[out0];sine=f=1000:r=" + std::to_string(c.rate) +
                                  ":d=2:samples_per_frame=1024,aformat=sample_fmts=" + c.format +
                                  ":channel_layouts=" + c.layout + "[out1]";
        Register("Camera", graph);
        auto source = OpenDevice("Camera", 0, 0, QString::fromUtf8(c.rateText));
        std::vector<int16_t> sound;
        int64_t frames = 0;
        // Until the 2 s have been read: nothing new for half a second.
        for (int64_t quietSince = GetTimeMs(), deadline = quietSince + 10000;
             GetTimeMs() < deadline && GetTimeMs() - quietSince < 500;) {
            auto frame = source->PopAudioFrame();
            if (!frame) {
                TsSleepMs(5);
                continue;
            }
            quietSince = GetTimeMs();
            ASSERT_EQ(frame->iChannels, 2);
            ASSERT_EQ(frame->iSampleRate, 48000);
            ASSERT_EQ(frame->iBitsPerSample, 16);
            const auto* s = reinterpret_cast<const int16_t*>(frame->pData);
            sound.insert(sound.end(), s, s + frame->iLength / 2);
            frames += frame->iLength / 4;
        }
        source->Close();
        EXPECT_NEAR(MeasureFrequency(sound, 2, 48000), c.frequency, 1.0);
        // A 5.1 downmix may lower the level; the other conversions keep it.
        double sum = 0;
        for (size_t i = sound.size() / 10; i < sound.size(); i += 2)
            sum += static_cast<double>(sound[i]) * sound[i];
        const double rmsDb = 20 * std::log10(std::sqrt(sum / (sound.size() * 9 / 20)) / 32768.0);
        if (&c == &cases[0]) {
            referenceDb = rmsDb;
        } else if (std::string(c.layout) != "5.1") {
            EXPECT_NEAR(rmsDb, referenceDb, 0.5);
        }
        if (c.rateText == std::string("自动")) {
            EXPECT_NEAR(frames, 96000, 1024 * 48000 / c.rate + 1);  // 2 s, within a block
        }
    }
}

TEST_F(CaptureDeviceTest, S16StereoAt48kPassesUnchanged)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("ref.s16");
    const QString tone = "sine=f=1000:r=48000:d=1:samples_per_frame=960,aformat=sample_fmts=s16:channel_layouts=stereo";
    ASSERT_TRUE(mediatest::RunFfmpeg({"-f", "lavfi", "-i", tone, "-f", "s16le", path}));
    Register("Camera", "smptebars=s=160x120:r=25:d=1[out0];" + tone.toStdString() + "[out1]");
    auto source = OpenDevice("Camera");
    QByteArray sound;
    const int64_t deadline = GetTimeMs() + 5000;
    const QByteArray reference = ReadAll(path);
    while (GetTimeMs() < deadline && sound.size() < reference.size()) {
        if (auto frame = source->PopAudioFrame())
            sound.append(reinterpret_cast<const char*>(frame->pData), frame->iLength);
        else
            TsSleepMs(5);
    }
    EXPECT_TRUE(sound == reference);
}

TEST_F(CaptureDeviceTest, SizeAndRateAreChosenFromTheList)
{
    TsCaptureOpenRequest asked;
    TsSetCaptureBackendFactory([&] { return std::make_unique<mediatest::RecordingCaptureBackend>(&asked); });
    Register("Listed", "testsrc2", {{0, 640, 480, 30}, {1, 1280, 720, 25}, {2, 1920, 1080, 0}});
    struct Case {
        int width, height;
        const char* size;
        const char* rate;
    } const cases[] = {
        {1280, 720, "1280x720", "25"},
        {1000, 1000, "1280x720", "25"},  // nearest by area
        {0, 0, "640x480", "30"},         // size 0: the device's current size
        {1920, 1080, "1920x1080", ""},   // a listed rate of 0 sets none
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        auto source = OpenDevice("Listed", c.width, c.height);
        EXPECT_EQ(asked.inputFormat, "lavfi");
        EXPECT_EQ(asked.videoSize, c.size);
        EXPECT_EQ(asked.frameRate, c.rate);
    }
}

TEST_F(CaptureDeviceTest, ACameraWithoutSoundTakesTheNamedSoundDevice)
{
    // The source records at 44.1 kHz: the sound arrives at 48 kHz all the same.
    tstest::PulseAudioServer server({"module-sine-source source_name=tone frequency=1000 rate=44100"});
    ASSERT_TRUE(server.ok());
    server.ApplyToEnvironment();
    Register("Mute Camera", "smptebars=s=160x120:r=25,realtime");
    Register("Camera With Sound", "smptebars=s=160x120:r=25,realtime[out0];sine=f=440:r=48000,arealtime[out1]");
    std::vector<DShowAudioDevice> devices;
    discovery->GetAudioDevices(devices);
    std::string tone;
    for (const DShowAudioDevice& device : devices)
        if (device.displayName == "tone")
            tone = device.name;
    ASSERT_FALSE(tone.empty());

    struct Case {
        const char* camera;
        std::string audio;
        double frequency;  // 0: no sound at all
    } const cases[] = {
        {"Mute Camera", tone, 1000},
        {"Mute Camera", "No Such Microphone", 0},
        {"Camera With Sound", tone, 440},  // the camera's own sound wins
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.camera) + " + " + c.audio);
        auto source = OpenDevice(c.camera, 0, 0, QString::fromUtf8("自动"), c.audio);
        std::vector<int16_t> sound;
        int pictures = 0;
        for (const int64_t end = GetTimeMs() + 2000; GetTimeMs() < end;) {
            while (auto frame = source->PopVideoFrame())
                ++pictures;
            while (auto frame = source->PopAudioFrame()) {
                ASSERT_EQ(frame->iSampleRate, 48000);
                ASSERT_EQ(frame->iChannels, 2);
                const auto* s = reinterpret_cast<const int16_t*>(frame->pData);
                sound.insert(sound.end(), s, s + frame->iLength / 2);
            }
            TsSleepMs(10);
        }
        source->Close();
        // Nothing arrives once the source is closed.
        mediatest::Drain(source.get(), nullptr, nullptr);
        TsSleepMs(100);
        EXPECT_EQ(source->AudioFrameCount(), 0);
        EXPECT_GT(pictures, 10);
        if (c.frequency == 0) {
            EXPECT_TRUE(sound.empty());
            continue;
        }
        // About 2 s of sound (the daemon delivers in fragments of about 21 ms).
        EXPECT_GT(sound.size() / 2, 48000u);
        EXPECT_NEAR(MeasureFrequency(sound, 2, 48000), c.frequency, 1.0);
    }
}

// Holds a fake device's open until the test releases it.
struct OpenGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// A backend that delivers synthetic YUYV pictures (or the bytes it is given) and can misbehave.
struct FakeScript {
    TsPixelFormat format = TsPixelFormat::YUYV;
    int width = 64, height = 48;
    QByteArray picture;       // tight picture; empty: grey YUYV
    int padding = 0;          // extra bytes per row
    bool endlessOpen = false; // Open waits for Interrupt
    // Open waits until the test releases it (or Interrupt).
    std::shared_ptr<OpenGate> openGate;
    bool endlessRead = false; // Read waits for Interrupt
    int shortEvery = 0;       // every n-th picture is cut short
    int goneAfter = -1;       // kEnd after that many pictures
    int framesPerSecond = 0;  // >0: advance the test clock per picture
};

class ManualClock : public TsClock {
public:
    int64_t NowMs() override { return now.load(); }
    std::atomic<int64_t> now{1000000};
};

class FakeBackend : public ITsCaptureBackend {
public:
    FakeBackend(FakeScript script, ManualClock* clock) : m_script(std::move(script)), m_clock(clock) {}
    bool Open(const TsCaptureOpenRequest&, TsCaptureStreams* streams) override
    {
        if (m_script.endlessOpen)
            WaitForInterrupt();
        if (OpenGate* gate = m_script.openGate.get()) {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->changed.wait(lock, [&] { return gate->released || m_interrupted.load(); });
        }
        if (m_interrupted)
            return false;
        streams->hasVideo = true;
        streams->pixelFormat = m_script.format;
        streams->width = m_script.width;
        streams->height = m_script.height;
        QByteArray tight = m_script.picture;
        if (tight.isEmpty())
            tight = QByteArray(static_cast<int>(TsPictureBytes(m_script.format, m_script.width, m_script.height)), '\x80');
        if (m_script.padding > 0 && m_script.format == TsPixelFormat::YUYV) {
            const int row = m_script.width * 2, padded = row + m_script.padding;
            m_bytes = QByteArray(padded * m_script.height, '\x00');
            for (int y = 0; y < m_script.height; ++y)
                std::memcpy(m_bytes.data() + y * padded, tight.constData() + y * row, row);
        } else {
            m_bytes = tight;
        }
        return true;
    }
    ReadResult Read(TsCapturePacket* packet) override
    {
        if (m_script.endlessRead)
            WaitForInterrupt();
        if (m_interrupted || (m_script.goneAfter >= 0 && m_count >= m_script.goneAfter))
            return kEnd;
        ++m_count;
        if (m_script.framesPerSecond > 0)
            m_clock->now.store(1000000 + m_count * 1000 / m_script.framesPerSecond);
        packet->kind = TsCapturePacket::kVideo;
        if (m_script.format == TsPixelFormat::MJPEG) {
            packet->planes[0] = reinterpret_cast<const uint8_t*>(m_bytes.constData());
        } else {
            TsTightPlanes(m_script.format, m_script.width, m_script.height,
                          reinterpret_cast<const uint8_t*>(m_bytes.constData()), packet);
            if (m_script.padding > 0)
                packet->strides[0] += m_script.padding;
        }
        packet->data = packet->planes[0];
        packet->size = m_bytes.size();
        if (m_script.shortEvery > 0 && m_count % m_script.shortEvery == 0)
            packet->size /= 2;
        return kPacket;
    }
    void Interrupt() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_interrupted = true;
            m_changed.notify_all();
        }
        if (OpenGate* gate = m_script.openGate.get()) {
            std::lock_guard<std::mutex> lock(gate->mutex);
            gate->changed.notify_all();
        }
    }

private:
    void WaitForInterrupt()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_interrupted.load(); });
    }
    FakeScript m_script;
    ManualClock* m_clock;
    QByteArray m_bytes;
    int m_count = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_interrupted{false};  // read by Read and Open without the mutex
};

class FakeDeviceTest : public CaptureDeviceTest {
protected:
    void Use(const FakeScript& script, std::vector<DShowVideoFormat> formats = {})
    {
        TsSetCaptureBackendFactory([script, this] { return std::make_unique<FakeBackend>(script, &clock); });
        Register("Fake", "fake", std::move(formats));
    }
    ManualClock clock;
};

TEST_F(FakeDeviceTest, Yv12MjpegAndPaddedRowsMatchFfmpeg)
{
    QTemporaryDir dir;
    const QString graph = "smptebars=s=320x240:r=25";
    const QString reference = dir.filePath("ref.bgra");
    ASSERT_TRUE(mediatest::RunFfmpeg({"-f", "lavfi", "-i", graph + ",format=yuv420p", "-frames:v", "1", "-vf",
                                      "vflip,format=bgra", "-f", "rawvideo", reference}));
    const QString i420 = dir.filePath("i420"), yuyv = dir.filePath("yuyv"), jpeg = dir.filePath("pic.jpg");
    ASSERT_TRUE(mediatest::RunFfmpeg({"-f", "lavfi", "-i", graph + ",format=yuv420p", "-frames:v", "1", "-f",
                                      "rawvideo", i420}));
    ASSERT_TRUE(mediatest::RunFfmpeg({"-f", "lavfi", "-i", graph + ",format=yuyv422", "-frames:v", "1", "-f",
                                      "rawvideo", yuyv}));
    ASSERT_TRUE(mediatest::RunFfmpeg({"-f", "lavfi", "-i", graph + ",format=yuvj420p", "-frames:v", "1", "-q:v", "2",
                                      "-f", "image2", jpeg}));
    // Most cameras send 4:2:2 JPEGs.
    const QString jpeg422 = dir.filePath("pic422.jpg");
    ASSERT_TRUE(mediatest::RunFfmpeg({"-f", "lavfi", "-i", graph + ",format=yuvj422p", "-frames:v", "1", "-q:v", "2",
                                      "-f", "image2", jpeg422}));
    QByteArray yv12 = ReadAll(i420);
    const int luma = 320 * 240, chroma = luma / 4;
    // V before U.
    yv12 = yv12.left(luma) + yv12.mid(luma + chroma, chroma) + yv12.mid(luma, chroma);

    struct Case {
        const char* name;
        TsPixelFormat format;
        QByteArray bytes;
        int padding;
        int tolerance;
    } const cases[] = {
        {"YV12", TsPixelFormat::YV12, yv12, 0, 4},
        {"YUYV padded", TsPixelFormat::YUYV, ReadAll(yuyv), 96, 4},
        {"MJPEG", TsPixelFormat::MJPEG, ReadAll(jpeg), 0, 4},
        {"MJPEG 4:2:2", TsPixelFormat::MJPEG, ReadAll(jpeg422), 0, 4},
    };
    // A JPEG is compared with ffmpeg's decoding of that same JPEG.
    for (const Case& c : cases) {
        QByteArray expected = ReadAll(reference);
        if (c.format == TsPixelFormat::MJPEG) {
            const QString source = dir.filePath("source.jpg"), decoded = dir.filePath("jpeg.bgra");
            QFile::remove(source);
            QFile out(source);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write(c.bytes) == c.bytes.size());
            out.close();
            ASSERT_TRUE(mediatest::RunFfmpeg({"-i", source, "-vf", "vflip,format=bgra", "-f", "rawvideo", decoded}));
            expected = ReadAll(decoded);
        }
        SCOPED_TRACE(c.name);
        FakeScript script;
        script.format = c.format;
        script.width = 320;
        script.height = 240;
        script.picture = c.bytes;
        script.padding = c.padding;
        Use(script);
        auto source = OpenDevice("Fake");
        auto frame = WaitForFrame(*source, true);
        ASSERT_TRUE(frame);
        for (int bar = 0; bar < 7; ++bar) {
            const size_t at = (static_cast<size_t>(240 - 1 - 80) * 320 + (2 * bar + 1) * 320 / 14) * 4;
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(frame->pData[at + ch], static_cast<uint8_t>(expected[static_cast<int>(at + ch)]),
                            c.tolerance)
                    << "bar " << bar;
        }
        source->Close();
    }
}

TEST_F(FakeDeviceTest, ADriverAnswerOtherThanAskedIsLoggedOnce)
{
    struct Case {
        const char* name;
        DShowVideoFormat row;
        int lines;
    } const cases[] = {
        {"size as asked", {0, 64, 48, 0, 0}, 0},
        {"another size", {0, 640, 480, 30, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Use(FakeScript{}, {c.row});
        tstest::LogCapture log;
        auto source = OpenDevice("Fake", c.row.width, c.row.height);
        ASSERT_TRUE(WaitForFrame(*source, true));
        EXPECT_EQ(log.Count("was asked for", google::GLOG_WARNING), c.lines);
        if (c.lines) {
            EXPECT_EQ(log.Count("gives 64x48", google::GLOG_WARNING), 1);
        }
        discovery->ClearVirtualVideoDevices();
    }
}

TEST_F(CaptureDeviceTest, ALavfiCameraAnsweringAnotherSizeIsLogged)
{
    // lavfi keeps its graph's size whatever is asked: the answer differs from the listed row.
    Register("Small", "testsrc2=s=160x120:r=25", {{0, 320, 240, 25, 0}});
    tstest::LogCapture log;
    auto source = OpenDevice("Small", 320, 240);
    auto frame = WaitForFrame(*source, true);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->iWidth, 160);
    EXPECT_EQ(log.Count("\"Small\" gives 160x120 at ", google::GLOG_WARNING), 1);
}

TEST_F(FakeDeviceTest, ThirtyPicturesASecondArePassedAtTwentyFive)
{
    SetTestClock(&clock);
    FakeScript script;
    script.framesPerSecond = 30;
    script.goneAfter = 300;  // 10 s of pictures on the test clock
    Use(script);
    auto source = OpenDevice("Fake");
    // Until the 300 pictures are through: the count stays put for 300 ms (real time).
    for (int i = 0, last = -1, still = 0; i < 1000 && still < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int now = source->VideoFrameCount();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    source->Close();
    SetTestClock(nullptr);
    EXPECT_NEAR(source->VideoFrameCount(), 250, 3);
}

TEST_F(FakeDeviceTest, StuckDevicesKeepTheBoundsAndDeliverNothingLate)
{
    struct Case {
        const char* name;
        FakeScript script;
        bool starts;
    };
    FakeScript endlessOpen, endlessRead, shortSamples, gone;
    endlessOpen.endlessOpen = true;
    endlessRead.endlessRead = true;
    shortSamples.shortEvery = 2;
    gone.goneAfter = 3;
    const Case cases[] = {
        {"endless open", endlessOpen, false},
        {"endless read", endlessRead, true},
        {"short samples", shortSamples, true},
        {"device gone", gone, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Use(c.script);
        const int64_t start = GetTimeMs();
        auto source = OpenDevice("Fake", 0, 0, QString::fromUtf8("自动"), "", OpenWay::kPreview);
        EXPECT_LE(GetTimeMs() - start, tstest::BudgetBoundMs(TsSampleGrabber::kOpenWaitMs));
        ASSERT_TRUE(source->Grabber());
        EXPECT_EQ(source->Grabber()->IsRunning(), c.starts);
        TsSleepMs(100);
        const int64_t stopAt = GetTimeMs();
        source->Close();
        EXPECT_LE(GetTimeMs() - stopAt, tstest::BudgetBoundMs(TsSampleGrabber::kReaderStopWaitMs));
        const int32_t count = source->VideoFrameCount();
        TsSleepMs(50);
        EXPECT_EQ(source->VideoFrameCount(), count);  // nothing after the stop
        for (auto frame = source->PopVideoFrame(); frame; frame = source->PopVideoFrame())
            EXPECT_EQ(frame->iLength, 64 * 48 * 4);  // short pictures never arrive
    }
}

// A channel waits for a device slower to open than the preview may wait (a camera starting up,
// a busy machine), and a stop asked while it waits, or before it began, ends the wait.
TEST_F(FakeDeviceTest, AChannelWaitsForASlowOpenUntilItOpensOrIsStopped)
{
    {
        SCOPED_TRACE("opens after the preview's wait");
        FakeScript slow;
        slow.openGate = std::make_shared<OpenGate>();
        Use(slow);
        std::unique_ptr<TsPhysicalDeviceProcess> source;
        std::thread opener([&] { source = OpenDevice("Fake"); });
        TsSleepMs(TsSampleGrabber::kOpenWaitMs + 300);
        slow.openGate->Release();
        opener.join();
        ASSERT_TRUE(source->Grabber());
        EXPECT_TRUE(source->Grabber()->IsRunning());
        EXPECT_TRUE(WaitForFrame(*source, true));
        source->Close();
    }
    for (bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "stop asked before the open" : "stop asked while opening");
        FakeScript endless;
        endless.endlessOpen = true;
        Use(endless);
        struSourceParam param;
        param.device.strVideoDevice = "Fake";
        param.device.strVideoFormat = "RGB32";
        param.device.iFrameRate = 25;
        TsPhysicalDeviceProcess source(0, param);
        if (stopFirst)
            source.RequestStop();
        std::atomic<bool> returned{false};
        std::thread opener([&] {
            source.slotOpen();
            returned.store(true);
        });
        if (!stopFirst) {
            TsSleepMs(TsSampleGrabber::kOpenWaitMs + 300);
            EXPECT_FALSE(returned.load());
            source.RequestStop();
        }
        opener.join();
        ASSERT_TRUE(source.Grabber());
        EXPECT_FALSE(source.Grabber()->IsRunning());
        source.Close();
        EXPECT_EQ(source.VideoFrameCount(), 0);
    }
}

TEST_F(FakeDeviceTest, TwoHundredOpenCloseCyclesWithFramesFlowing)
{
    Use(FakeScript());
    auto source = OpenDevice("Fake");
    int64_t frames = 0;
    for (int i = 0; i < 200; ++i) {
        source->Start();
        TsSleepMs(1);
        frames += source->VideoFrameCount();
        if (i % 2)
            source->Close();
    }
    source->Close();
    EXPECT_GT(frames, 0);
}

// On a machine with a camera: its first capture node gives BGRA pictures of the size it opened
// at. Build machines have no node and skip.
TEST(RealCameraTest, TheFirstCaptureNodeGivesPictures)
{
    TsDShowDeviceDiscovery* discovery = TsDShowDeviceDiscovery::GetInstance();
    discovery->SetV4l2IoForTest(nullptr);
    discovery->RefreshDevices();
    std::vector<DShowVideoDevice> devices;
    discovery->GetVideoDevices(devices);
    const auto camera = std::find_if(devices.begin(), devices.end(),
                                     [](const DShowVideoDevice& d) { return !d.devicePath.empty(); });
    if (camera == devices.end())
        GTEST_SKIP() << "no V4L2 capture node on this machine";
    SCOPED_TRACE(camera->name + " at " + camera->devicePath);
    auto source = OpenDevice(camera->name);
    auto frame = WaitForFrame(*source, true, tstest::kProcessWaitMs);
    ASSERT_TRUE(frame);
    EXPECT_GT(frame->iWidth, 0);
    EXPECT_GT(frame->iHeight, 0);
    EXPECT_EQ(frame->iLength, frame->iWidth * frame->iHeight * 4);
    source->Close();
}

TEST(DeviceSourceTest, QueueBoundDeinterlaceAndEmptyFrames)
{
    TsPhysicalDeviceProcess source(3, struSourceParam());
    // 30 pictures holding more than the bound: the next drops the 15 oldest, 16 remain.
    for (int i = 0; i < 30; ++i) {
        auto frame = CreateFrameHolder();
        frame->iType = FrameHolder::kVideo;
        frame->iLength = 110000000 / 30 + 1;
        frame->llTimestamp = i;
        source.OnFrame(frame);
    }
    auto next = CreateFrameHolder();
    next->iType = FrameHolder::kVideo;
    source.OnFrame(next);
    EXPECT_EQ(source.VideoFrameCount(), 16);
    EXPECT_EQ(source.PopVideoFrame()->llTimestamp, 15);
    source.OnFrame(nullptr);
    EXPECT_EQ(source.VideoFrameCount(), 15);

    // Deinterlace by the frame's own size: 4 lines of a 1-pixel picture, then a smaller one.
    struSourceParam param;
    param.bDeinterlace = true;
    param.device.iHeight = 1080;  // the request is larger than the frames
    TsPhysicalDeviceProcess blending(0, param);
    for (int lines : {4, 3}) {
        auto frame = CreateFrameHolder();
        frame->iType = FrameHolder::kVideo;
        frame->iWidth = 1;
        frame->iHeight = lines;
        auto* data = new uint8_t[lines * 4];
        for (int i = 0; i < lines * 4; ++i)
            data[i] = static_cast<uint8_t>(10 * (i / 4) + 11 * (i % 4));
        frame->ResetData(data, lines * 4);
        blending.OnFrame(frame);
        auto out = blending.PopVideoFrame();
        ASSERT_TRUE(out);
        for (int i = 0; i < lines * 4; ++i) {
            const int line = i / 4;
            const int original = 10 * line + 11 * (i % 4);
            const int expected = (line == 1) ? (10 * 0 + 11 * (i % 4) + 10 * 2 + 11 * (i % 4)) / 2 : original;
            EXPECT_EQ(out->pData[i], expected) << lines << " lines, byte " << i;
        }
    }
}

// The separate sound device may hand over seconds of sound in one read. Its blocks are timed by
// their samples from the arrival that started the line, so a burst keeps the pace it was
// recorded at; blocks later than the line at their own pace, or a line too far ahead, start it
// again at an arrival.
TEST(DeviceSourceTest, SoundDeviceBlocksAreTimedByTheirSamples)
{
    ManualClock clock;
    SetTestClock(&clock);
    TsPhysicalDeviceProcess source(0, struSourceParam());
    struGrabberParam param;
    param.strAudioDeviceName = "Tone";
    TsSampleGrabber grabber(0, param, 25, &source);
    const std::vector<int16_t> block(1024 * 2, 100);
    const std::vector<int16_t> block44(882 * 2, 100);
    // Delivers n blocks at the clock's time; the times the source got, with the 48 kHz frames.
    const auto deliver = [&](int n, int rate) {
        std::vector<std::pair<int64_t, int>> times;
        const std::vector<int16_t>& pcm = rate == 48000 ? block : block44;
        for (int i = 0; i < n; ++i)
            grabber.MixingSampleCB(reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<int>(pcm.size() * 2), rate);
        while (auto frame = source.PopAudioFrame())
            times.emplace_back(frame->llTimestamp, frame->iLength / 4);
        return times;
    };
    // Each block starts where the one before it ended, to the millisecond; the first at 'start'.
    const auto expectLine = [](const std::vector<std::pair<int64_t, int>>& times, int64_t start, int64_t frames) {
        for (const auto& [time, length] : times) {
            EXPECT_EQ(time, start + frames * 1000 / 48000) << "after " << frames << " frames";
            frames += length;
        }
        return frames;
    };

    const int64_t t0 = clock.now.load();
    // Two seconds at once: 94 blocks spread over 2005 ms, not all at t0.
    auto times = deliver(94, 48000);
    ASSERT_EQ(times.size(), 94u);
    int64_t frames = expectLine(times, t0, 0);
    EXPECT_EQ(times.back().first - t0, 93 * 1024 * 1000 / 48000);
    // The next burst a few milliseconds after the line's end carries on from it.
    clock.now.store(t0 + frames * 1000 / 48000 + 6);
    frames = expectLine(deliver(94, 48000), t0, frames);
    // 44.1 kHz sound is timed by what comes out at 48 kHz.
    clock.now.store(t0 + frames * 1000 / 48000);
    times = deliver(50, 44100);
    ASSERT_FALSE(times.empty());
    frames = expectLine(times, t0, frames);
    EXPECT_NEAR(static_cast<double>(frames), (94 + 94) * 1024 + 50 * 882 * 48000 / 44100.0, 200);

    // Late blocks that come together are what a held-up reader could not take in time: all of
    // it came, and it carries on the line (restarting there put a gap before it, which the
    // encoder filled with silence).
    const int64_t t1 = t0 + frames * 1000 / 48000 + 500;
    clock.now.store(t1);
    frames = expectLine(deliver(3, 48000), t0, frames);
    // A hole: the blocks after it come at their own pace and still late; the line starts again
    // at the first one that follows a late block.
    clock.now.store(t1 + 21);
    frames = expectLine(deliver(1, 48000), t1 + 21, 0);
    // More than the lead allows in one go: the line starts again at the arrival.
    const int64_t t2 = t1 + 21 + frames * 1000 / 48000;
    clock.now.store(t2);
    times = deliver(200, 48000);
    ASSERT_EQ(times.size(), 200u);
    for (const auto& [time, length] : times)
        EXPECT_LE(time - t2, TsSampleGrabber::kSoundLineLeadMs);
    EXPECT_TRUE(std::any_of(times.begin() + 1, times.end(), [&](const auto& t) { return t.first == t2; }));
    SetTestClock(nullptr);
}
}  // namespace
