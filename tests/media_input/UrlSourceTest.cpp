/*
 * Runs CUrlSourceProcess on its own thread against local HTTP and RTMP servers and checks the
 * frames it delivers, its retrying and how soon it stops. The test thread polls: it drains the
 * source's frames and tests a condition until that holds or the time is up. Two test clocks can
 * take the place of the sources' time, so that a pause between attempts lasts until the test ends
 * it. A clock has to be installed before the source starts, or the source would begin on real
 * time.
 */
#include "CUrlSourceProcess.h"
#include "LogCapture.h"
#include "MediaFixtures.h"
#include "TSEducationEventManger.h"
#include "TestSupport.h"
#include "TinyHttpServer.h"
#include "TsTime.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using mediatest::Drain;
using mediatest::SourceRunner;
using mediatest::TinyHttpServer;
using FrameList = std::vector<std::shared_ptr<FrameHolder>>;

namespace {

// Stops the sources' clock at the moment it is made, until the end of its scope.
class HeldClock : public TsClock {
public:
    // The time is taken in the initialiser list, before SetTestClock makes this object visible, so
    // NowMs has its value from the first call on.
    HeldClock() : m_heldAt(GetTimeMs()) { SetTestClock(this); }
    ~HeldClock() override { SetTestClock(nullptr); }
    int64_t NowMs() override { return m_heldAt; }

private:
    const int64_t m_heldAt;
};

// Polls until enough() holds and returns false when timeoutMs runs out first. Tests that do not
// keep the frames pass null lists.
bool Collect(CSourceProcess* source, FrameList* video, FrameList* audio, const std::function<bool()>& enough,
             int timeoutMs)
{
    return tstest::WaitUntil(
        [&] {
            // Draining comes first, so that enough() already counts the frames taken in this
            // round.
            Drain(source, video, audio);
            return enough();
        },
        timeoutMs);
}

// An ASSERT in here leaves only this function, and the calling test goes on. Empty lists pass, so
// callers first wait for a number of frames.
void ExpectRawFrames(const FrameList& video, const FrameList& audio)
{
    for (const auto& frame : video) {
        ASSERT_EQ(frame->iType, FrameHolder::kVideo);
        ASSERT_EQ(frame->iWidth, 320);
        ASSERT_EQ(frame->iHeight, 240);
        // Four bytes a pixel without row padding: 320 * 240 * 4 = 307200 bytes.
        ASSERT_EQ(frame->iLength, 320 * 240 * 4);
        ASSERT_EQ(frame->llTimestamp, frame->llPosition);
    }
    for (const auto& frame : audio) {
        ASSERT_EQ(frame->iType, FrameHolder::kAudio);
        ASSERT_EQ(frame->iChannels, 2);
        // The tones are made with 44100, so 48000 here also shows that the source converts the
        // rate.
        ASSERT_EQ(frame->iSampleRate, 48000);
        ASSERT_EQ(frame->iLength % 4, 0);
    }
}

// A clock that moves only when the test moves it, installed for its scope.
class ManualClock : public TsClock {
public:
    ManualClock() : m_now(GetTimeMs()) { SetTestClock(this); }
    ~ManualClock() override { SetTestClock(nullptr); }
    int64_t NowMs() override { return m_now.load(); }
    void Advance(int64_t ms) { m_now += ms; }

private:
    // Atomic because the test thread advances it while the source thread reads it.
    std::atomic<int64_t> m_now;
};

// A 1 s FLV clip (320x240 pictures, AAC sound), as the bytes a server sends; empty on failure.
std::string FlvClip(const QTemporaryDir& dir)
{
    if (!mediatest::RunFfmpeg(mediatest::MarkedVideoInput(320, 240, 1) + mediatest::ToneInput(1, 44100) +
                              QStringList{"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f",
                                          "flv", dir.filePath("clip.flv")}))
        return std::string();
    QFile clip(dir.filePath("clip.flv"));
    return clip.open(QIODevice::ReadOnly) ? clip.readAll().toStdString() : std::string();
}

// nginx with its RTMP module and a private configuration, plus an ffmpeg publisher.
class RtmpPeer {
public:
    explicit RtmpPeer(int port) : m_port(port) {}
    // Runs before the members are destroyed, so both processes have been killed by the time the
    // directory with nginx's configuration and log is removed.
    ~RtmpPeer() { Kill(); }

    // Writes the configuration, starts nginx, waits until its port accepts connections and then
    // starts the publisher. True means that ffmpeg has started, not that the stream is already
    // there, so callers still have to wait for frames.
    bool Start()
    {
        const QString conf = m_dir.filePath("nginx.conf");
        QFile file(conf);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        // With "daemon off" and "master_process off" nginx stays the one process that m_nginx
        // started. A daemon would detach itself, and Kill would no longer reach it.
        file.write(QString("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                           "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                           "pid %1/nginx.pid;\nerror_log %1/error.log warn;\n"
                           "events { worker_connections 64; }\n"
                           "rtmp { server { listen 127.0.0.1:%2; application live { live on; } } }\n")
                       .arg(m_dir.path())
                       .arg(m_port)
                       .toUtf8());
        // Closing flushes the text to disk before nginx reads it.
        file.close();
        m_nginx.setProcessChannelMode(QProcess::ForwardedChannels);
        m_nginx.start("nginx", {"-p", m_dir.path(), "-c", conf, "-e", m_dir.filePath("error.log")});
        if (!m_nginx.waitForStarted(tstest::kProcessWaitMs))
            return false;
        QElapsedTimer timer;
        timer.start();
        bool listening = false;
        // A started process does not listen yet, and a publisher that came too early would be
        // refused and exit. Each round makes a new socket, waits up to 200 ms for the connection
        // and sleeps 50 ms after a failure.
        while (!listening && timer.elapsed() < 5000) {
            QTcpSocket probe;
            probe.connectToHost("127.0.0.1", m_port);
            listening = probe.waitForConnected(200);
            if (!listening)
                QThread::msleep(50);
        }
        if (!listening)
            return false;
        // -re makes ffmpeg read at the speed of real playback and applies to the next input only,
        // so it stands before the pictures and again before the sound. Without it the 120 s of
        // media would be sent as fast as they can be encoded.
        QStringList args = {"-hide_banner", "-nostdin", "-v", "error", "-re"};
        args += mediatest::MarkedVideoInput(320, 240, 120);
        args += "-re";
        args += mediatest::ToneInput(120, 44100);
        // A key picture comes after at most 25 frames, so a player that joins the running stream
        // soon has one to start decoding from.
        args += {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-c:a", "aac",
                 "-f", "flv", Url()};
        m_publisher.setProcessChannelMode(QProcess::ForwardedChannels);
        m_publisher.start("ffmpeg", args);
        return m_publisher.waitForStarted(tstest::kProcessWaitMs);
    }

    void Kill()
    {
        // Waiting for the end matters as much as the kill: a later RtmpPeer on the same port can
        // listen only once this nginx is gone. Processes that never started are skipped, so Kill
        // may follow a failed Start or an earlier Kill.
        for (QProcess* process : {&m_publisher, &m_nginx}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    QString Url() const { return QString("rtmp://127.0.0.1:%1/live/test").arg(m_port); }

private:
    const int m_port;
    QTemporaryDir m_dir;
    QProcess m_nginx;
    QProcess m_publisher;
};

TEST(CUrlSourceTest, HttpStreamCarriesUserAgentAndRefererAndIsReopenedAtItsEnd)
{
    QTemporaryDir dir;
    const std::string clip = FlvClip(dir);
    ASSERT_FALSE(clip.empty());
    TinyHttpServer server(TinyHttpServer::Mode::kServe, clip);
    ASSERT_GT(server.port(), 0);

    tstest::TempProgramDir home;
    // Written before the source is made, because web_host decides the Referer that is checked
    // below.
    QFile ini(home.file("config.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[SERVER]\nweb_host=edu.example.test\n");
    ini.close();

    std::vector<long> rates;
    // Declared after rates and so destroyed before it, which ends the connection while the vector
    // still exists. As receiver belongs to the test thread, a signal from another thread is queued
    // to that thread, and rates needs no lock.
    QObject receiver;
    ASSERT_NE(TSEducationEventManger::GetInstance(), nullptr);
    QObject::connect(TSEducationEventManger::GetInstance(), &TSEducationEventManger::SignalDownloadRate, &receiver,
                     [&](long rate) { rates.push_back(rate); });

    SourceRunner runner(new CUrlSourceProcess(QString("http://127.0.0.1:%1/clip.flv").arg(server.port())));
    // Set before Start so that the very first picture already carries the index.
    runner.source()->SetIndex(1);
    runner.Start();
    FrameList video, audio;
    ASSERT_TRUE(Collect(runner.source(), &video, &audio,
                        [&] {
                            // The server closes after each body, so a second request shows that
                            // the source opened the URL again at the end of the clip.
                            return video.size() >= 25 && audio.size() >= 25 && server.requests().size() >= 2 &&
                                   !rates.empty();
                        },
                        20000))
        << "video " << video.size() << " audio " << audio.size() << " requests " << server.requests().size()
        << " rate reports " << rates.size();

    const std::string request = server.requests().front();
    // Searching backwards from position 0 can match only there, which makes this a "starts with"
    // test. The header checks below include the line ends on both sides, so a longer name or value
    // does not pass.
    EXPECT_EQ(request.rfind("GET /clip.flv HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nUser-Agent: TesuPlayer\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nReferer: http://edu.example.test/\r\n"), std::string::npos) << request;
    ExpectRawFrames(video, audio);
    EXPECT_EQ(video.front()->llPosition, 0);
    EXPECT_EQ(video.front()->iSourceIndex, 1);
    // Single reports may be 0; it is enough that one of them is above it.
    EXPECT_GT(*std::max_element(rates.begin(), rates.end()), 0);

    // Stop gives a negative value when the thread outlasts its bound, otherwise the time it took.
    const int64_t stopMs = runner.Stop();
    EXPECT_GE(stopMs, 0) << "the source thread did not end within " << SourceRunner::kStopBoundMs << " ms";
}

// The server goes away while the stream plays: the source goes on retrying, says once that
// nothing has come when that has lasted kStallMs (not a millisecond sooner), and says it is
// over with the first frame after the server is back. The clock stands still unless the test
// moves it, so every frame before the outage came at its start.
TEST(CUrlSourceTest, StreamThatDeliversNothingIsToldOnceAndItsReturnToo)
{
    QTemporaryDir dir;
    const std::string clip = FlvClip(dir);
    ASSERT_FALSE(clip.empty());
    // Declared before the runner and so destroyed after it, as the source thread must not read a
    // clock that is gone.
    ManualClock clock;
    tstest::LogCapture log;
    auto server = std::make_unique<TinyHttpServer>(TinyHttpServer::Mode::kServe, clip);
    // Kept because the URL stays the same: the second server has to listen on this very port.
    const int port = server->port();
    ASSERT_GT(port, 0);

    auto* source = new CUrlSourceProcess(QString("http://127.0.0.1:%1/live.flv").arg(port));
    std::atomic<int> stalls{0}, returns{0};
    // The direct connection runs the lambda in the thread that emits the signal, without an event
    // loop; this is why both counters are atomic.
    QObject::connect(source, &CUrlSourceProcess::signalStreamStalled, source,
                     [&](bool bStalled) { ++(bStalled ? stalls : returns); }, Qt::DirectConnection);
    SourceRunner runner(source);
    runner.Start();
    FrameList video, audio;
    ASSERT_TRUE(Collect(source, &video, &audio, [&] { return video.size() >= 10; }, tstest::kProcessWaitMs)) << video.size();

    server.reset();
    const auto failedOpens = [&] { return log.Count("open fmtctx error", google::GLOG_WARNING); };
    // Refused, and in its pause before the next attempt, which ends only when the clock moves.
    ASSERT_TRUE(Collect(source, nullptr, nullptr, [&] { return failedOpens() >= 1; }, tstest::kProcessWaitMs));
    const int opensBefore = failedOpens();
    clock.Advance(CUrlSourceProcess::kStallMs - 1);
    // A further failed open shows that the source has gone on at the new time and could have told
    // the stall. Only then does a count of 0 mean that it held back.
    ASSERT_TRUE(tstest::WaitUntil([&] { return failedOpens() > opensBefore; }, tstest::kProcessWaitMs)) << "no further attempt";
    EXPECT_EQ(stalls.load(), 0) << "told before the stream had been quiet for its bound";

    // The bound is inclusive: the last frame came before the clock first moved, so it is now
    // exactly kStallMs old.
    clock.Advance(1);
    EXPECT_TRUE(tstest::WaitUntil([&] { return stalls.load() > 0; }, tstest::kProcessWaitMs)) << "the stall was not told";
    const int opensStalled = failedOpens();
    // Ends the pause again. The next failed open shows that telling the stall did not end the
    // retrying, and the count of 1 that a further attempt does not tell it again.
    clock.Advance(2000);
    ASSERT_TRUE(tstest::WaitUntil([&] { return failedOpens() > opensStalled; }, tstest::kProcessWaitMs)) << "retrying stopped";
    EXPECT_EQ(stalls.load(), 1);
    EXPECT_EQ(returns.load(), 0);

    server = std::make_unique<TinyHttpServer>(TinyHttpServer::Mode::kServe, clip, "video/x-flv", port);
    ASSERT_EQ(server->port(), port) << "the port was taken meanwhile";
    // Real time does not end the pause, so without this step the source would not try the new
    // server.
    clock.Advance(1000);
    size_t picturesAgain = 0;
    EXPECT_TRUE(tstest::WaitUntil(
        [&] {
            FrameList got;
            Drain(source, &got, nullptr);
            // Each poll drains into a fresh list, so the pictures are added up here.
            picturesAgain += got.size();
            return returns.load() > 0 && picturesAgain >= 10;
        },
        tstest::kProcessWaitMs))
        << "returns told " << returns.load() << ", pictures " << picturesAgain;
    EXPECT_EQ(stalls.load(), 1);
    EXPECT_EQ(returns.load(), 1);
    // The log has to agree with the signals: one line for the stall, however many attempts failed,
    // and one for the return.
    EXPECT_EQ(log.Count("has delivered nothing for", google::GLOG_WARNING), 1);
    EXPECT_EQ(log.Count("delivers again", google::GLOG_WARNING), 1);

    const int64_t stopMs = runner.Stop();
    EXPECT_GE(stopMs, 0) << "the source thread did not end within " << SourceRunner::kStopBoundMs << " ms";
}

TEST(CUrlSourceTest, RtmpStreamPlaysAndComesBackAfterTheServerRestarts)
{
    // Chosen once and used for both peers, so the source's URL is still right after the restart.
    const int port = tstest::FreeTcpPort();
    ASSERT_GT(port, 0);
    auto peer = std::make_unique<RtmpPeer>(port);
    ASSERT_TRUE(peer->Start());

    SourceRunner runner(new CUrlSourceProcess(peer->Url()));
    runner.Start();
    FrameList video, audio;
    ASSERT_TRUE(Collect(runner.source(), &video, &audio, [&] { return video.size() >= 10 && audio.size() >= 10; },
                        tstest::kProcessWaitMs))
        << "video " << video.size() << " audio " << audio.size();
    ExpectRawFrames(video, audio);

    peer.reset();  // server and publisher gone
    auto* source = static_cast<CUrlSourceProcess*>(runner.source());
    // Draining until the source gives up the connection takes away what the first peer sent, so
    // that the counts below are about the second one.
    EXPECT_TRUE(tstest::WaitUntil(
        [&] {
            Drain(runner.source(), nullptr, nullptr);
            return !source->IsOpened();
        },
        tstest::kProcessWaitMs))
        << "the dead connection was noticed";

    peer = std::make_unique<RtmpPeer>(port);
    ASSERT_TRUE(peer->Start());
    FrameList videoAgain, audioAgain;
    EXPECT_TRUE(Collect(runner.source(), &videoAgain, &audioAgain,
                        [&] { return videoAgain.size() >= 10 && audioAgain.size() >= 10; }, tstest::kProcessWaitMs))
        << "video " << videoAgain.size() << " audio " << audioAgain.size();
    ExpectRawFrames(videoAgain, audioAgain);

    const int64_t stopMs = runner.Stop();
    EXPECT_GE(stopMs, 0) << "the source thread did not end within " << SourceRunner::kStopBoundMs << " ms";
}

TEST(CUrlSourceTest, StopDuringAHungOrFailingOpenIsPrompt)
{
    TinyHttpServer hang(TinyHttpServer::Mode::kHang);
    ASSERT_GT(hang.port(), 0);
    // Nothing listens here, so a connection is refused at once and the source goes into its pause.
    const int closedPort = tstest::FreeTcpPort();
    const struct {
        const char* name;
        QString url;
        bool waitForAccept;
        bool holdClock;  // the pause between attempts then never ends by itself
    } cases[] = {
        {"http, server never answers", QString("http://127.0.0.1:%1/live.flv").arg(hang.port()), true, false},
        {"rtmp, server never answers", QString("rtmp://127.0.0.1:%1/live/x").arg(hang.port()), true, false},
        {"nothing listening, between retries", QString("http://127.0.0.1:%1/live.flv").arg(closedPort), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the source, so that its pause is measured on the standing clock from the
        // start. Rows without holdClock leave the pointer null.
        std::unique_ptr<HeldClock> held;
        if (c.holdClock)
            held = std::make_unique<HeldClock>();
        tstest::LogCapture log;
        // Two rows share the hanging server and its counter goes on rising, so each row compares
        // with the value at its own start.
        const int acceptedBefore = hang.accepted();
        SourceRunner runner(new CUrlSourceProcess(c.url));
        runner.Start();
        if (c.waitForAccept) {
            // An accepted connection that gets no answer means that the source is now waiting
            // inside its open.
            ASSERT_TRUE(tstest::WaitUntil([&] { return hang.accepted() > acceptedBefore; }, tstest::kProcessWaitMs));
        }
        if (c.holdClock) {
            // The attempt failed: the source is in its pause.
            ASSERT_TRUE(tstest::WaitUntil([&] { return log.Count("open fmtctx error", google::GLOG_WARNING) > 0; }, tstest::kProcessWaitMs));
        }
        // The condition never holds, so this just lets 300 ms pass.
        tstest::WaitUntil([] { return false; }, 300);  // well inside the open or the retry pause
        EXPECT_FALSE(static_cast<CUrlSourceProcess*>(runner.source())->IsOpened());
        // The callback lets Stop release the held clock; where none is held, the reset does
        // nothing.
        const int64_t stopMs = runner.Stop(SourceRunner::kStopBoundMs, [&held] { held.reset(); });
        EXPECT_GE(stopMs, 0) << "the source thread did not end within " << SourceRunner::kStopBoundMs << " ms";
    }
}

}  // namespace
