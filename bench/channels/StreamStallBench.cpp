// A network stream on channel 0, opened through the manager the main window makes, whose server
// is killed and brought back: seconds from the kill to the notice on screen, and from the
// server's return to the notice's close. Servers: ffmpeg serving FLV over HTTP itself
// (-listen), and ffmpeg -re publishing to a local nginx-rtmp (nginx and publisher killed and
// started again together). The notices are the real boxes; run under Xvfb to have them on an
// X server.
//
//   bench_stream_stall [--rounds N] [--server http|rtmp|both]
//
// Needs ffmpeg and nginx with the RTMP module. Prints figures only.
#include "BenchSupport.h"
#include "OutputFixtures.h"
#include "TSEducationClientExMedia.h"
#include "TSInputSourceManger.h"
#include "TestSupport.h"
#include "TsTime.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Atomics let the probe write from whichever thread calls it while Run polls on the GUI thread.
// The count only grows, across rounds and servers, so Run compares it with a value taken at the
// start of each round.
std::atomic<int> g_pictures{0};
std::atomic<int64_t> g_lastPictureMs{0};

// Counting at one probe point only keeps a picture that passes several points from being counted
// more than once; sound frames are left out.
void CountPictures(TsChannelProbePoint point, struInputChannel*, const std::shared_ptr<FrameHolder>& frame)
{
    if (point != TsChannelProbePoint::kDispatchBeforePop || !frame || frame->iType != FrameHolder::kVideo)
        return;
    // The time is stored before the count goes up, so whoever sees the new count also sees a time
    // at least that recent.
    g_lastPictureMs = GetTimeMs();
    ++g_pictures;
}

QStringList PatternAndTone()
{
    // At 25 fps, -g 25 puts a keyframe about once a second, which bounds how long a reader that
    // joins mid-stream waits for a picture it can decode.
    return {"-re", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-re", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
            "zerolatency", "-g", "25", "-c:a", "aac"};
}

// Run needs Start to work again after Kill, with Url unchanged between the two, because the
// channel is opened once and has to find the returned server at the same address.
class StreamServer {
public:
    virtual ~StreamServer() = default;
    virtual bool Start() = 0;
    virtual void Kill() = 0;
    virtual QString Url() const = 0;
};

void KillProcess(QProcess& process)
{
    // Makes a repeated Kill harmless: the destructors call it again after Run has already done so.
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    // The wait reaps the process, so the same QProcess can be started again in the next round.
    process.waitForFinished(5000);
}

class HttpServer : public StreamServer {
public:
    HttpServer() : m_port(tstest::FreeTcpPort()) {}
    // Each subclass kills in its own destructor, while its processes still exist; the base
    // destructor could not reach this override.
    ~HttpServer() override { Kill(); }
    bool Start() override
    {
        m_ffmpeg.setProcessChannelMode(QProcess::ForwardedChannels);
        m_ffmpeg.start("ffmpeg", QStringList{"-hide_banner", "-nostdin", "-v", "fatal"} + PatternAndTone() +
                                     QStringList{"-f", "flv", "-listen", "1", Url()});
        // True means that the process was launched, not that it listens yet, so the time to the
        // notice's close includes ffmpeg's own start-up.
        return m_ffmpeg.waitForStarted(5000);
    }
    void Kill() override { KillProcess(m_ffmpeg); }
    QString Url() const override { return QString("http://127.0.0.1:%1/live.flv").arg(m_port); }

private:
    const int m_port;
    QProcess m_ffmpeg;
};

class RtmpServer : public StreamServer {
public:
    RtmpServer() : m_nginx(m_dir.path()) { m_nginx.SetPort(tstest::FreeTcpPort()); }
    ~RtmpServer() override { Kill(); }
    bool Start() override
    {
        // nginx goes first because the publisher needs an ingest to connect to.
        if (!m_nginx.Start())
            return false;
        m_publisher.setProcessChannelMode(QProcess::ForwardedChannels);
        m_publisher.start("ffmpeg", QStringList{"-hide_banner", "-nostdin", "-v", "fatal"} + PatternAndTone() +
                                        QStringList{"-f", "flv", Url()});
        return m_publisher.waitForStarted(5000);
    }
    void Kill() override
    {
        // The publisher may exit by itself once its ingest is gone; KillProcess copes with either
        // case.
        m_nginx.Kill();
        KillProcess(m_publisher);
    }
    QString Url() const override { return m_nginx.url("stall"); }

private:
    // Declared before m_nginx, which takes its path: the folder is made first and removed last.
    QTemporaryDir m_dir;
    outtest::NginxRtmp m_nginx;
    QProcess m_publisher;
};

bool NoticeOnScreen(const QString& text)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        // topLevelWidgets also lists hidden boxes, hence the visibility test.
        if (box && box->isVisible() && box->text() == text)
            return true;
    }
    return false;
}

// Ms until pred holds, the GUI thread's events running meanwhile; -1 past the limit.
int64_t MsUntil(const std::function<bool()>& pred, int64_t limitMs)
{
    // The predicate is tested before the limit, so a condition that already holds gives 0 even
    // with no time left.
    const int64_t start = GetTimeMs();
    while (!pred()) {
        if (GetTimeMs() - start > limitMs)
            return -1;
        // Without this the notice could neither appear nor close, since the wait occupies the GUI
        // thread.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return GetTimeMs() - start;
}

void Run(const char* name, StreamServer& server, TSInputSourceManger* manager, int rounds)
{
    const QString notice = TSInputSourceManger::StreamStalledNotice(0);
    std::vector<double> toNotice, lastPictureToNotice, toClose;
    if (!server.Start()) {
        std::printf("%s: the server did not start\n", name);
        return;
    }
    struOpenVideo record;
    record.iIndex = 0;
    record.iType = 3;
    record.strPath = server.Url();
    TsMediaOpenVideo(manager, record);
    for (int round = 1; round <= rounds; ++round) {
        const int before = g_pictures.load();
        // 75 new pictures are about 3 s at 25 fps: with 200 counted before, the round waits for
        // 275. This shows that the stream really plays before each kill.
        if (MsUntil([&] { return g_pictures.load() >= before + 75; }, 60000) < 0) {
            std::printf("%s round %d: no pictures\n", name, round);
            break;
        }
        const int64_t killedAt = GetTimeMs();
        server.Kill();
        const int64_t told = MsUntil([&] { return NoticeOnScreen(notice); }, 60000);
        // Read before the server restarts, so pictures from the new stream cannot move it.
        const int64_t lastPicture = g_lastPictureMs.load();
        if (told < 0) {
            std::printf("%s round %d: no notice within 60 s\n", name, round);
            break;
        }
        if (!server.Start()) {
            std::printf("%s round %d: the server did not start again\n", name, round);
            break;
        }
        const int64_t closed = MsUntil([&] { return !NoticeOnScreen(notice); }, 60000);
        if (closed < 0) {
            std::printf("%s round %d: the notice stayed 60 s after the server came back\n", name, round);
            break;
        }
        // Stored only once a round is complete, so the three lists stay equally long and a
        // broken-off round adds nothing to the medians.
        toNotice.push_back(told / 1000.0);
        // With a kill at 10000 ms, a notice 4000 ms later and the last picture at 10500 ms, this
        // gives 3.5 s.
        lastPictureToNotice.push_back((killedAt + told - lastPicture) / 1000.0);
        toClose.push_back(closed / 1000.0);
        std::printf("%s round %d: kill -> notice %.2f s (last picture -> notice %.2f s); server back -> notice "
                    "closed %.2f s\n",
                    name, round, told / 1000.0, (killedAt + told - lastPicture) / 1000.0, closed / 1000.0);
        std::fflush(stdout);
    }
    // Closed before the last kill, so that the kill does not count as another stall, and channel 0
    // is free for the next server.
    TsMediaCloseVideo(manager, 0);
    server.Kill();
    std::printf("%s: median over %zu rounds: kill -> notice %.2f s, last picture -> notice %.2f s, server back -> "
                "notice closed %.2f s\n",
                name, toNotice.size(), tsbench::Median(toNotice), tsbench::Median(lastPictureToNotice),
                tsbench::Median(toClose));
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int rounds = tsbench::Option(argc, argv, "rounds", 5);
    const std::string which = tsbench::Option(argc, argv, "server", std::string("both"));
    QTemporaryDir home;
    // Set before the manager is created, so code that reads it from then on gets the temporary
    // folder.
    qputenv("TSEDU_HOME", home.path().toUtf8());
    TsSetChannelProbe(&CountPictures);
    QThread input;
    TSInputSourceManger* manager = TsMediaCreateInputManager(&input);
    if (which == "http" || which == "both") {
        // The block's scope ends this server before the next one starts.
        HttpServer server;
        Run("http (ffmpeg -listen)", server, manager, rounds);
    }
    if (which == "rtmp" || which == "both") {
        RtmpServer server;
        Run("rtmp (nginx-rtmp + ffmpeg -re)", server, manager, rounds);
    }
    TsMediaShutdown(&input, manager);
    // Removed only after the shutdown, so pictures are counted for as long as the manager runs.
    TsSetChannelProbe(nullptr);
    return 0;
}
