// A capture device for mixing: a PulseAudio pipe source listed as "测试麦克风" in the device list.
#include "ChannelListen.h"
#include "LogCapture.h"
#include "ManagerHarness.h"
#include "MixingSGAudioSource.h"
#include "SoundCheck.h"
#include "TsAbandonedThreads.h"
#include "TsDShowDeviceDiscovery.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace chtest;

namespace {

const char* const kMicName = "测试麦克风";

// Writes s16 stereo into the pipe source's FIFO at the pace of its rate, in 20 ms pieces.
class PipeWriter {
public:
    PipeWriter(const std::string& fifo, int rate, std::function<void(int64_t frame, int16_t* lr)> sample)
        : m_rate(rate), m_sample(std::move(sample))
    {
        // Non-blocking: the source stops reading while nobody records it, and a full pipe must
        // not keep the writer from its stop. Such an open fails until
        // the daemon has made the FIFO and opened its end, which may come after the daemon
        // answers: try again for a while.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(tstest::kProcessWaitMs);
        for (;;) {
            m_fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (m_fd >= 0 || (errno != ENXIO && errno != ENOENT) || std::chrono::steady_clock::now() >= giveUp)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (m_fd < 0) {
            const int error = errno;
            ADD_FAILURE() << "cannot open " << fifo << " for writing: " << std::strerror(error);
        }
        m_thread = std::thread([this] { Run(); });
    }
    ~PipeWriter()
    {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

private:
    void Run()
    {
        const int piece = m_rate / 50;
        std::vector<int16_t> buffer(piece * 2);
        int64_t frame = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; !m_stop && m_fd >= 0; ++n) {
            for (int i = 0; i < piece; ++i, ++frame)
                m_sample(frame, &buffer[i * 2]);
            if (!WriteAll(reinterpret_cast<const char*>(buffer.data()), buffer.size() * 2))
                return;
            std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (n + 1)));
        }
    }
    // Every piece goes in whole and in order: a daemon held up by a busy machine finds the
    // sound waiting rather than a hole the writer made. Gives up only when told to stop.
    bool WriteAll(const char* bytes, size_t length)
    {
        while (length > 0 && !m_stop) {
            const ssize_t written = ::write(m_fd, bytes, length);
            if (written > 0) {
                bytes += written;
                length -= static_cast<size_t>(written);
                continue;
            }
            if (written < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            pollfd out{m_fd, POLLOUT, 0};
            ::poll(&out, 1, 20);
        }
        return true;
    }
    const int m_rate;
    std::function<void(int64_t, int16_t*)> m_sample;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Captured {
    std::mutex mutex;
    std::vector<int16_t> samples;
    static void Add(int rate, int channels, const uint8_t* bytes, int length, void* user)
    {
        auto* c = static_cast<Captured*>(user);
        EXPECT_EQ(rate, 48000);
        EXPECT_EQ(channels, 2);
        std::lock_guard<std::mutex> lock(c->mutex);
        const auto* p = reinterpret_cast<const int16_t*>(bytes);
        c->samples.insert(c->samples.end(), p, p + length / 2);
    }
    size_t Frames()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.size() / 2;
    }
    // Frames from the first one that is not silent.
    size_t HeardFrames()
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t first = 0;
        while (first + 1 < samples.size() && samples[first] == 0 && samples[first + 1] == 0)
            first += 2;
        return (samples.size() - first) / 2;
    }
};

class DeviceMixTest : public ::testing::Test {
protected:
    void TearDown() override { TsDShowDeviceDiscovery::GetInstance()->SetAudioDevicesForTest({}); }
    // A daemon with a pipe source "testmic" at that rate, listed under the microphone's name.
    std::unique_ptr<tstest::PulseAudioServer> Server(int rate)
    {
        m_fifoDir = std::make_unique<QTemporaryDir>();
        m_fifo = (m_fifoDir->path() + "/mic.fifo").toStdString();
        auto server = std::make_unique<tstest::PulseAudioServer>(std::vector<std::string>{
            "module-null-sink sink_name=speakers",
            "module-pipe-source source_name=testmic format=s16le channels=2 rate=" + std::to_string(rate) +
                " file=" + m_fifo});
        server->ApplyToEnvironment();
        TsDShowDeviceDiscovery::GetInstance()->SetAudioDevicesForTest({{kMicName, "testmic", -1, 50}});
        return server;
    }
    std::unique_ptr<QTemporaryDir> m_fifoDir;
    std::string m_fifo;
};

TEST_F(DeviceMixTest, FortyEightKilohertzPassesBitExact)
{
    auto server = Server(48000);
    ASSERT_TRUE(server->ok());
    // Never zero, so the written sound stands out from any silence before it.
    auto pattern = [](int64_t frame, int16_t* lr) {
        lr[0] = static_cast<int16_t>(1000 + frame % 20011);
        lr[1] = static_cast<int16_t>(-1000 - frame % 17011);
    };
    PipeWriter writer(m_fifo, 48000, pattern);
    ASSERT_TRUE(writer.ok());
    Captured captured;
    MixingSGAudioSource device(kMicName);
    device.SetCallback(&Captured::Add, &captured);
    ASSERT_TRUE(device.Start());
    // The device opens on a thread of its own.
    ASSERT_TRUE(tstest::WaitUntil([&] { return device.ConnectedSampleRate() != 0; }, tstest::kProcessWaitMs));
    EXPECT_EQ(device.ConnectedSampleRate(), 48000);
    ASSERT_TRUE(tstest::WaitUntil([&] { return captured.HeardFrames() >= 72000; }, tstest::kProcessWaitMs))
        << "a second and a half of sound";
    device.Stop();

    std::lock_guard<std::mutex> lock(captured.mutex);
    size_t first = 0;
    while (first + 1 < captured.samples.size() && captured.samples[first] == 0 && captured.samples[first + 1] == 0)
        first += 2;
    ASSERT_GT(captured.samples.size() - first, 48000u) << "at least a second of sound";
    // Frame number of the first written frame heard, from its left sample (unique below 20011).
    int64_t frame = captured.samples[first] - 1000;
    while (captured.samples[first + 1] != -1000 - frame % 17011)
        frame += 20011;
    int mismatches = 0;
    size_t firstMismatch = 0;
    for (size_t i = first; i + 1 < captured.samples.size(); i += 2, ++frame) {
        int16_t expected[2];
        pattern(frame, expected);
        if (captured.samples[i] != expected[0] || captured.samples[i + 1] != expected[1]) {
            if (mismatches++ == 0)
                firstMismatch = (i - first) / 2;
        }
    }
    EXPECT_EQ(mismatches, 0) << "first at frame " << firstMismatch << " of " << (captured.samples.size() - first) / 2;
}

TEST_F(DeviceMixTest, FortyFourKilohertzIsResampledAtItsPitch)
{
    auto server = Server(44100);
    ASSERT_TRUE(server->ok());
    PipeWriter writer(m_fifo, 44100, [](int64_t frame, int16_t* lr) {
        lr[0] = lr[1] = static_cast<int16_t>(8192 * std::sin(2 * M_PI * 1000.0 * frame / 44100.0));
    });
    ASSERT_TRUE(writer.ok());
    Captured captured;
    MixingSGAudioSource device(kMicName);
    device.SetCallback(&Captured::Add, &captured);
    ASSERT_TRUE(device.Start());
    // The device opens on a thread of its own.
    ASSERT_TRUE(tstest::WaitUntil([&] { return device.ConnectedSampleRate() != 0; }, tstest::kProcessWaitMs));
    EXPECT_EQ(device.ConnectedSampleRate(), 44100);
    ASSERT_TRUE(tstest::WaitUntil([&] { return captured.Frames() >= 72000; }, tstest::kProcessWaitMs))
        << "a second and a half of sound";
    device.Stop();
    std::lock_guard<std::mutex> lock(captured.mutex);
    const std::vector<int16_t> tail(captured.samples.begin() + captured.samples.size() / 3, captured.samples.end());
    const double level = mixtest::ToneLevel(tail, 1000);
    EXPECT_NEAR(mixtest::Db(level / 0.25), 0.0, 1.0);
    EXPECT_LT(mixtest::ToneLevel(tail, 1050), level * 0.05) << "the tone is at 1 kHz, not shifted";
    EXPECT_LT(mixtest::ToneLevel(tail, 1088), level * 0.05) << "not played 44.1 kHz as 48 kHz";
}

TEST_F(DeviceMixTest, ThroughTheManagerListedMixesUnlistedLeavesChannelZero)
{
    tstest::TempProgramDir home;
    QTemporaryDir dir;
    const QString clip = MakeColourClip(dir.path(), "blue.mp4", "blue", 160, 120, 4, 0.25);  // 440 Hz
    ASSERT_FALSE(clip.isEmpty());
    auto server = Server(48000);
    ASSERT_TRUE(server->ok());
    PipeWriter writer(m_fifo, 48000, [](int64_t frame, int16_t* lr) {
        lr[0] = lr[1] = static_cast<int16_t>(8192 * std::sin(2 * M_PI * 1000.0 * frame / 48000.0));
    });
    ASSERT_TRUE(writer.ok());
    ManagerHarness h;
    ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 1, clip)), 0);
    const auto listen = [&](int ms) { return mixtest::Listen(h, ms); };

    h.OnInput([&] { h.manager->slotMixAudio(true, QString::fromUtf8(kMicName)); });
    // The device opens on a thread of its own: its tone comes once the server has answered.
    ASSERT_TRUE(tstest::WaitUntil([&] { return mixtest::Db(mixtest::ToneLevel(listen(200), 1000) / 0.25) > -6.0; },
                                  tstest::kProcessWaitMs));
    const std::vector<int16_t> mixed = listen(1500);
    EXPECT_NEAR(mixtest::Db(mixtest::ToneLevel(mixed, 1000) / 0.25), 0.0, 1.0);
    EXPECT_NEAR(mixtest::Db(mixtest::ToneLevel(mixed, 440) / 0.25), 0.0, 1.0);

    tstest::LogCapture log;
    h.OnInput([&] { h.manager->slotMixAudio(true, QString::fromUtf8("未列出的麦克风")); });
    EXPECT_EQ(log.Count("is not in the device list", google::GLOG_ERROR), 1);
    // What the previous device gave may still be on its way.
    ASSERT_TRUE(tstest::WaitUntil([&] { return mixtest::Db(mixtest::ToneLevel(listen(200), 1000) / 0.25) < -40.0; },
                                  tstest::kProcessWaitMs))
        << "the previous device is gone";
    const std::vector<int16_t> unlisted = listen(1000);
    EXPECT_LT(mixtest::Db(mixtest::ToneLevel(unlisted, 1000) / 0.25), -40.0) << "the previous device is gone";
    EXPECT_NEAR(mixtest::Db(mixtest::ToneLevel(unlisted, 440) / 0.25), 0.0, 1.0) << "channel 0 as before";
    h.manager->CloseVideo(0);
}

TEST_F(DeviceMixTest, AMixStartWithTheServerStoppedHoldsNothingQueuedBehindIt)
{
    // The microphone, and what the computer plays ("系统声音": a 1 kHz tone into the only sink).
    const struct {
        const char* what;
        const char* device;
        bool played;
    } cases[] = {{"device", kMicName, false}, {"system sound", "系统声音", true}};
    tstest::TempProgramDir home;
    QTemporaryDir dir;
    const QString clip = MakeColourClip(dir.path(), "blue.mp4", "blue", 160, 120, 4, 0.25);  // 440 Hz
    ASSERT_FALSE(clip.isEmpty());
    const QString tone = mixtest::MakeRawTone(dir.path(), 1000, 60);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = Server(48000);
        ASSERT_TRUE(server->ok());
        PipeWriter writer(m_fifo, 48000, [](int64_t frame, int16_t* lr) {
            lr[0] = lr[1] = static_cast<int16_t>(8192 * std::sin(2 * M_PI * 1000.0 * frame / 48000.0));
        });
        ASSERT_TRUE(writer.ok());
        std::unique_ptr<mixtest::Pacat> pacat;
        if (c.played) {
            pacat = std::make_unique<mixtest::Pacat>(*server, tone);
            ASSERT_TRUE(pacat->Running());
        }
        ManagerHarness h;
        ASSERT_EQ(h.manager->OpenVideo(ManagerHarness::Record(0, 1, clip)), 0);

        // While the sound server is stopped, a mix start, a stop of that start still waiting
        // and a second start each return on the input manager's thread, and a channel opens
        // meanwhile.
        ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
        const auto held = [&](bool on) {
            const auto begin = std::chrono::steady_clock::now();
            h.OnInput([&] { h.manager->slotMixAudio(on, on ? QString::fromUtf8(c.device) : QString()); });
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
                .count();
        };
        const long long firstStart = held(true), stop = held(false), secondStart = held(true);
        std::printf("%s, server stopped: input thread held %lld ms by a start, %lld ms by its stop, %lld ms by "
                    "a start again\n",
                    c.what, firstStart, stop, secondStart);
        EXPECT_LT(firstStart, tstest::BudgetBoundMs(100));
        EXPECT_LT(stop, tstest::BudgetBoundMs(100));
        EXPECT_LT(secondStart, tstest::BudgetBoundMs(100));
        EXPECT_EQ(h.manager->OpenVideo(ManagerHarness::Record(1, 1, clip)), 0);
        // Once the server runs again the device's sound is mixed in.
        ASSERT_EQ(::kill(server->pid(), SIGCONT), 0);
        h.output.keepSamples = true;
        EXPECT_TRUE(tstest::WaitUntil([&] {
            std::vector<int16_t> all;
            for (const auto& block : h.output.Blocks())
                all.insert(all.end(), block.samples.begin(), block.samples.end());
            if (all.size() < 96000)
                return false;
            const std::vector<int16_t> lastSecond(all.end() - 96000, all.end());
            return mixtest::Db(mixtest::ToneLevel(lastSecond, 1000) / 0.25) > -6.0;
        }, tstest::kProcessWaitMs)) << "the tone never reached channel 0";
        h.manager->CloseVideo(1);
        h.manager->CloseVideo(0);
        // The connection the stop left in its handshake was closed once the server answered.
        EXPECT_TRUE(tstest::WaitUntil([] { return TsAbandonedThreads::Count() == 0; }, tstest::kProcessWaitMs));
    }
}

}  // namespace
