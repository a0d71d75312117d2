// A broadcast's stop returns within 2 s on the GUI thread whatever the ingest or the encoder
// does, and the recording is still finished: an ingest that stops reading in mid-stream (nginx
// paused), an encoder that stops encoding (so neither its drain nor its close ends), and both.
// The GUI thread is watched by a probe timer on its event loop. Work that the stop leaves
// behind must end by itself once its peer moves again, close the MP4 file so that it reads
// back whole, and free what it owns (the sanitizer run checks for use after free and leaks).
#include "ChainFixtures.h"
#include "LogCapture.h"
#include "OutputFixtures.h"
#include "TSOutputManger.h"
#include "TestSupport.h"
#include "TsEncoderFilterHolder.h"
#include "TsSingleton.h"
#include "TsX264EncoderFilter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Closed from the given picture on: the encoder's worker waits at it until Open.
class Gate {
public:
    explicit Gate(int closedFrom) : m_closedFrom(closedFrom) {}
    void PassPicture()
    {
        if (++m_pictures < m_closedFrom)
            return;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bHeld = true;
        m_opened.wait(lock, [this] { return m_bOpen; });
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bOpen = true;
        }
        m_opened.notify_all();
    }
    bool Held()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bHeld;
    }
    // Encoded pictures the encoder has given out.
    void CountGivenOut() { ++m_givenOut; }
    int GivenOut() const { return m_givenOut.load(); }

private:
    const int m_closedFrom;
    std::atomic<int> m_pictures{0};
    std::atomic<int> m_givenOut{0};
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_bOpen = false;
    bool m_bHeld = false;
};

// x264 whose encode worker stops at the gate. The gate is shared: a filter left behind by the
// stop still holds it.
class StallingEncoder : public TsX264EncoderFilter {
public:
    StallingEncoder(const TsVideoEncoderParams& video, const TsAudioEncoderParams& audio, std::shared_ptr<Gate> gate)
        : TsX264EncoderFilter(video, audio), m_gate(std::move(gate))
    {
    }
    bool EncodeVideoFrame(const std::shared_ptr<FrameHolder>& frame) override
    {
        m_gate->PassPicture();
        return TsX264EncoderFilter::EncodeVideoFrame(frame);
    }
    void DeliverEncodedFrame(const std::shared_ptr<FrameHolder>& frame) override
    {
        if (frame && frame->iType == FrameHolder::kVideo)
            m_gate->CountGivenOut();
        TsX264EncoderFilter::DeliverEncodedFrame(frame);
    }

private:
    const std::shared_ptr<Gate> m_gate;
};

omtest::Layout SmallLayout()
{
    omtest::Layout layout;
    layout.width = 320;
    layout.height = 240;
    return layout;
}

class StopBudgetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_home = new tstest::TempProgramDir(); }
    static void TearDownTestSuite()
    {
        TsSingletonHolder<TSOutputManger>::ResetForTest();
        delete s_home;
        s_home = nullptr;
    }
    void TearDown() override
    {
        TsSetOutputSink(nullptr);
        TsEncoderFilterHolder::SetFilterFactory(nullptr);
    }

private:
    static tstest::TempProgramDir* s_home;
};

tstest::TempProgramDir* StopBudgetTest::s_home = nullptr;

TEST_F(StopBudgetTest, StopReturnsWithinTwoSecondsAndTheRecordingIsFinished)
{
    // How long the encoder stays stalled, counted from the start of the stop.
    constexpr int kNoStall = -1;
    constexpr int kUntilStopped = 0;  // until the stop has returned (at most 5 s)
    struct Case {
        const char* name;
        bool pauseIngest;  // nginx stops reading once it takes the stream
        int stallMs;       // the encoder stops for this long, late enough that it has given
                           // out some pictures (and the paused ingest has its buffers full)
    };
    const Case cases[] = {
        {"ingest reading", false, kNoStall},
        {"ingest stops reading", true, kNoStall},
        {"encoder stalls", false, kUntilStopped},
        {"encoder stalls, ingest stops reading", true, kUntilStopped},
        // Every stage ends, but later than a stop may take.
        {"encoder stalls 2.5 s", false, 2500},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A paused ingest gets more than its socket buffers hold, so the tail waits in our queue.
        const int pictures = (c.pauseIngest ? 6 : 4) * omtest::kFps;
        QTemporaryDir dir;
        outtest::NginxRtmp nginx(dir.path());
        ASSERT_TRUE(nginx.Start());
        const QString folder = dir.filePath("mp4");
        omtest::SetDefaultLiveSettings(nginx.url());
        omtest::SetLiveSetting("live_video_aspect_ratio", "4:3");
        omtest::SetLiveSetting("live_video_resolution", "puqing");
        omtest::SetLiveSetting("live_audio_bitrate", "128");
        omtest::SetLiveSetting("live_mp4_save", "1");
        omtest::SetLiveSetting("live_mp4_save_path", folder);
        auto gate = std::make_shared<Gate>(c.stallMs == kNoStall ? INT32_MAX : c.pauseIngest ? 110 : 60);
        TsEncoderFilterHolder::SetFilterFactory(
            [gate](const TsVideoEncoderParams& video, const TsAudioEncoderParams& audio) {
                return std::unique_ptr<TsEncoderFilter>(new StallingEncoder(video, audio, gate));
            });

        TSOutputManger* manager = TSOutputManger::GetInstance();
        ASSERT_NE(manager, nullptr);
        const int leftBehind = TSOutputManger::LeftBehindStops();
        ASSERT_EQ(manager->StartLive(), 0);
        ASSERT_TRUE(manager->IsRecording());
        TsSetOutputSink(manager);
        {
            // Noise, at the full bit rate.
            omtest::PacedSource source(manager, SmallLayout(), pictures, c.pauseIngest);
            source.Start();
            // Stopped once it takes the stream, so that the tail is what waits.
            if (c.pauseIngest) {
                EXPECT_TRUE(tstest::WaitUntil([&] { return manager->IsPushFlowing(); }, tstest::kProcessWaitMs));
                nginx.Pause();
            }
            source.Join();
        }
        EXPECT_EQ(gate->Held(), c.stallMs != kNoStall);

        tstest::LogCapture log;
        omtest::EventLoopProbe probe;
        tstest::WaitUntil([] { return false; }, 20);
        // Without a bounded stop a stalled encoder would hold it for ever: the gate opens by
        // itself after 5 s, so such a stop fails here instead of hanging the test.
        std::promise<void> stopped;
        std::thread opener([gate, stallMs = c.stallMs, done = stopped.get_future()] {
            if (stallMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
            else
                done.wait_for(std::chrono::seconds(5));
            gate->Open();
        });
        // Given out before the stop pushes its blank pictures through.
        const int givenOutBeforeStop = gate->GivenOut();
        QElapsedTimer clock;
        clock.start();
        manager->StopLive();
        const qint64 stopMs = clock.elapsed();
        const int leftNow = TSOutputManger::LeftBehindStops() - leftBehind;
        stopped.set_value();
        tstest::WaitUntil([] { return false; }, 20);
        const qint64 gapMs = probe.LongestGapMs();
        std::printf("%-40s stop %5lld ms, longest event-loop gap %5lld ms, release left behind %d\n", c.name,
                    static_cast<long long>(stopMs), static_cast<long long>(gapMs), leftNow);
        EXPECT_LT(stopMs, tstest::BudgetBoundMs(TSOutputManger::kStopBudgetMs));
        EXPECT_LT(gapMs, tstest::BudgetBoundMs(TSOutputManger::kStopBudgetMs));
        EXPECT_FALSE(manager->IsRunning());
        EXPECT_FALSE(manager->IsRecording());
        // The stop met what the row means: a stalled encoder keeps the release busy past the
        // stop; a paused ingest keeps the tail of the stream from going out.
        EXPECT_EQ(leftNow, c.stallMs != kNoStall ? 1 : 0);
        if (c.pauseIngest && c.stallMs == kNoStall) {
            EXPECT_GE(log.Count("RTMP output not flushed", google::GLOG_WARNING), 1) << log.All();
        }

        opener.join();
        if (c.pauseIngest)
            nginx.Resume();
        EXPECT_TRUE(tstest::WaitUntil([&] { return TSOutputManger::LeftBehindStops() == leftBehind; }, tstest::kProcessWaitMs))
            << "the release left behind has not ended";

        // The recording was finished: one file that reads back with both tracks, holding the
        // pictures encoded before the stop.
        const QStringList files = QDir(folder).entryList({"*.mp4"}, QDir::Files);
        ASSERT_EQ(files.size(), 1);
        const QString file = folder + "/" + files.front();
        int videoPackets = 0;
        int audioPackets = 0;
        for (const outtest::ProbePacket& p : outtest::ProbePackets(file))
            ++(p.codecType == "video" ? videoPackets : audioPackets);
        std::printf("%-40s recording: %d pictures, %d sound frames\n", c.name, videoPackets, audioPackets);
        // Every picture the encoder gave out before the stop is kept. x264 keeps a look-ahead of
        // pictures, which a stalled encoder never gives out, and which the stop's bounded drain
        // only gets out in time on a machine fast enough: left behind, it is told.
        EXPECT_GE(givenOutBeforeStop, 1);
        EXPECT_GE(videoPackets, givenOutBeforeStop);
        if (c.stallMs == kNoStall && log.Count("encoder not drained in time", google::GLOG_WARNING) == 0) {
            EXPECT_GE(videoPackets, pictures - 5) << "the encoder was drained, yet pictures are missing";
        }
        EXPECT_GT(audioPackets, 0);
        // After a long stall the encoder's sound can carry repeated times (a muxer remark on
        // decoding), which is the encoder's matter, not the stop's; a file left unfinished
        // would give no packets at all.
        if (c.stallMs == kNoStall) {
            EXPECT_EQ(outtest::DecodeErrors(file).toStdString(), "");
        }
        TsSetOutputSink(nullptr);
        nginx.Stop();
    }
}

}  // namespace
