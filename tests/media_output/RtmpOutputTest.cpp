// The RTMP output publishing to nginx's RTMP module, which records every publish to an FLV
// file as received; the recordings are read back with ffprobe and decoded with ffmpeg.
#include "LogCapture.h"
#include "OutputFixtures.h"
#include "TSEducationEventManger.h"
#include "TestSupport.h"
#include "TsRtmpConnector.h"
#include "TsRtmpOutputFilter.h"
#include "TsRtmpSendThread.h"
#include "TsTime.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

// Stops the output's clock at the moment it is made, until Release or the end of its scope.
class HeldClock : public TsClock {
public:
    HeldClock() : m_heldAt(GetTimeMs()) { SetTestClock(this); }
    ~HeldClock() override { Release(); }
    void Release() { SetTestClock(nullptr); }
    int64_t NowMs() override { return m_heldAt; }

private:
    const int64_t m_heldAt;
};

using outtest::NginxRtmp;

int ThreadCount()
{
    return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

FrameHolderPtr Picture(int64_t t, bool key)
{
    static const QByteArray bytes("\x00\x00\x00\x01\x41\x9a\x01", 7);
    return outtest::MakeFrame(FrameHolder::kVideo, bytes, t, key);
}

FrameHolderPtr Sound(int64_t t)
{
    return outtest::MakeFrame(FrameHolder::kAudio, QByteArray(20, '\x11'), t, false);
}

class RtmpOutputTest : public outtest::EncodedMediaTest {
protected:
    // nginx finishes a recording when the publisher leaves.
    static bool WaitForRecordings(NginxRtmp& nginx, int count)
    {
        return tstest::WaitUntil([&] { return nginx.Recordings().size() >= count; }, tstest::kProcessWaitMs);
    }

    static bool WaitDrained(TsRtmpOutputFilter& filter, int timeoutMs = tstest::kProcessWaitMs)
    {
        return tstest::WaitUntil([&] { return filter.IsVideoEmpty() && filter.IsAudioEmpty(); }, timeoutMs);
    }

    struct Tracks {
        int pictures = 0;
        int sounds = 0;
        double firstDts = -1;
    };
    // Both codecs present, per-track DTS non-decreasing, decodes without a message.
    static Tracks CheckRecording(const QString& file)
    {
        Tracks tracks;
        const auto streams = outtest::ProbeStreams(file);
        EXPECT_EQ(streams.size(), 2u) << file.toStdString();
        for (const auto& s : streams) {
            if (s.at("codec_type") == "video") {
                EXPECT_EQ(s.at("codec_name"), "h264");
                EXPECT_EQ(s.at("profile"), "High");
                EXPECT_EQ(s.at("width"), "320");
                EXPECT_EQ(s.at("height"), "240");
            } else {
                EXPECT_EQ(s.at("codec_name"), "aac");
                EXPECT_EQ(s.at("sample_rate"), "48000");
                EXPECT_EQ(s.at("channels"), "2");
            }
        }
        std::map<std::string, double> last;
        for (const auto& p : outtest::ProbePackets(file)) {
            if (tracks.firstDts < 0)
                tracks.firstDts = p.dts;
            if (last.count(p.codecType)) {
                EXPECT_GE(p.dts, last[p.codecType]) << file.toStdString() << " " << p.codecType;
            }
            last[p.codecType] = p.dts;
            (p.codecType == "video" ? tracks.pictures : tracks.sounds)++;
        }
        EXPECT_EQ(outtest::DecodeErrors(file), QString()) << file.toStdString();
        return tracks;
    }
};

TEST_F(RtmpOutputTest, PublishesADecodableStreamAndReportsTheUploadRate)
{
    QTemporaryDir dir;
    NginxRtmp nginx(dir.path());
    ASSERT_TRUE(nginx.Start());

    // Each report is the rate since the one before (the first: since the open), with the time
    // it came, so that rate x interval gives back the bytes however late the timer fires.
    struct Report {
        long rate;
        qint64 atMs;
    };
    std::vector<Report> reports;
    QElapsedTimer sinceOpen;
    QObject receiver;
    QObject::connect(TSEducationEventManger::GetInstance(), &TSEducationEventManger::SignalUploadRate, &receiver,
                     [&](long rate) { reports.push_back({rate, sinceOpen.elapsed()}); });

    TsRtmpOutputFilter filter(0, nginx.url());
    // Nothing is taken before open.
    filter.PushFrame(Picture(0, true));
    EXPECT_TRUE(filter.IsVideoEmpty());
    sinceOpen.start();
    ASSERT_EQ(filter.Open(), 0);
    ASSERT_TRUE(tstest::WaitUntil([&] { return filter.IsConnected(); }, tstest::kProcessWaitMs));

    int64_t bytes = 0;
    const auto frames = outtest::Interleave(*s_media, 50000);
    for (size_t i = 0; i < frames.size(); ++i) {
        filter.PushFrame(frames[i]);
        bytes += frames[i]->iLength;
        if (i == frames.size() / 2) {
            // A malformed picture and a sound frame that is no ADTS frame are skipped; the
            // connection stays.
            filter.PushFrame(outtest::MakeFrame(FrameHolder::kVideo, QByteArray("\x00\x00\x01\x41\x9a", 5),
                                                frames[i]->llTimestamp, false));
            filter.PushFrame(outtest::MakeFrame(FrameHolder::kAudio, QByteArray(64, '\x22'), frames[i]->llTimestamp,
                                                false));
        }
    }
    ASSERT_TRUE(WaitDrained(filter));
    // A report of nothing: every byte sent is in the reports before it.
    ASSERT_TRUE(tstest::WaitUntil([&] { return !reports.empty() && reports.back().rate == 0; }, tstest::kProcessWaitMs));
    filter.Close();
    EXPECT_FALSE(filter.IsConnected());

    // The rate is in bytes per second: rate x interval over all reports is every byte sent,
    // within the millisecond rounding of the intervals (bits, or a rate per report instead
    // of per second, would be off several times over).
    // Each interval is read to the millisecond here and in the filter, up to 2 ms apart: a timer
    // that fired late and then at once again (a busy machine) gives an interval of a few ms,
    // where those 2 ms weigh as much as the interval itself.
    double reported = 0;
    double rounding = 0;
    qint64 previousMs = 0;
    for (const Report& r : reports) {
        reported += static_cast<double>(r.rate) * (r.atMs - previousMs) / 1000.0;
        rounding += static_cast<double>(r.rate) * 2 / 1000.0;
        previousMs = r.atMs;
    }
    EXPECT_NEAR(reported, static_cast<double>(bytes), bytes * 0.05 + rounding) << reports.size() << " reports";

    ASSERT_TRUE(WaitForRecordings(nginx, 1));
    ASSERT_TRUE(tstest::WaitUntil([&] { return nginx.SessionsEnded(); }, tstest::kProcessWaitMs));
    ASSERT_EQ(nginx.Recordings().size(), 1) << "the publisher reconnected";
    const Tracks tracks = CheckRecording(nginx.Recordings().front());
    EXPECT_EQ(tracks.pictures, 100);
    EXPECT_GE(tracks.sounds, 180);
    EXPECT_NEAR(tracks.firstDts, 0.0, 0.001);
}

TEST_F(RtmpOutputTest, ASourceWithoutSoundStillBroadcasts)
{
    QTemporaryDir dir;
    NginxRtmp nginx(dir.path());
    ASSERT_TRUE(nginx.Start());
    TsRtmpOutputFilter filter(0, nginx.url());
    ASSERT_EQ(filter.Open(), 0);
    for (size_t i = 0; i < 50; ++i)
        filter.PushFrame(outtest::MakeFrame(FrameHolder::kVideo, s_media->pictures[i].bytes, 9000 + i * 40,
                                            s_media->pictures[i].key));
    ASSERT_TRUE(WaitDrained(filter, tstest::kProcessWaitMs));
    filter.Close();
    ASSERT_TRUE(WaitForRecordings(nginx, 1));
    ASSERT_TRUE(tstest::WaitUntil([&] { return nginx.SessionsEnded(); }, tstest::kProcessWaitMs));
    const QString file = nginx.Recordings().front();
    int pictures = 0;
    for (const auto& p : outtest::ProbePackets(file))
        pictures += p.codecType == "video";
    EXPECT_EQ(pictures, 50);
    EXPECT_EQ(outtest::DecodeErrors(file), QString());
}

// At stop the output is flushed: what is queued and what the sender holds goes out without
// waiting for the other track, and the flush returns once it is out (it waited a whole second
// for the other track before, and the close then dropped what was left).
TEST_F(RtmpOutputTest, AFlushSendsTheTailOfBothTracksAndReturnsOnceItIsOut)
{
    QTemporaryDir dir;
    NginxRtmp nginx(dir.path());
    ASSERT_TRUE(nginx.Start());
    struct Case {
        const char* name;
        const char* stream;
        int64_t soundUntilMs;  // sound stamped later than this is left out
    };
    const Case cases[] = {
        {"sound goes on after the last picture", "soundlast", INT64_MAX},
        {"pictures go on after the last sound", "pictureslast", 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TsRtmpOutputFilter filter(0, nginx.url(c.stream));
        ASSERT_EQ(filter.Open(), 0);
        ASSERT_TRUE(tstest::WaitUntil([&] { return filter.IsConnected(); }, tstest::kProcessWaitMs));
        // The sender's clock stands still from here to the end of the flush, so a track that
        // runs dry holds the other back for good: only the flush can send the tail, and a flush
        // that waited for the other track would never end.
        HeldClock held;
        const int64_t base = 70000;
        int pictures = 0;
        int sounds = 0;
        for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, base)) {
            if (frame->iType == FrameHolder::kAudio && frame->llTimestamp - base > c.soundUntilMs)
                continue;
            filter.PushFrame(frame);
            (frame->iType == FrameHolder::kVideo ? pictures : sounds)++;
        }
        // Interleave stops at the last picture; the sound of the clip goes on a little longer.
        for (size_t j = 0; j < s_media->sounds.size(); ++j) {
            const int64_t t = base + static_cast<int64_t>(j) * 1024000 / s_media->sampleRate;
            if (t > base + 99 * 40 && t - base <= c.soundUntilMs) {
                filter.PushFrame(outtest::MakeFrame(FrameHolder::kAudio, s_media->sounds[j], t, false));
                ++sounds;
            }
        }
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(filter.Flush(5000)) << "the flush waits for a track that will not come";
        const qint64 flushMs = clock.elapsed();
        held.Release();
        std::printf("%s: flush of %d pictures and %d sound frames took %lld ms\n", c.name, pictures, sounds,
                    static_cast<long long>(flushMs));
        filter.Close();

        QString file;
        ASSERT_TRUE(tstest::WaitUntil(
            [&] {
                for (const QString& f : nginx.Recordings())
                    if (QFileInfo(f).fileName().startsWith(c.stream))
                        file = f;
                return !file.isEmpty();
            },
            tstest::kProcessWaitMs));
        ASSERT_TRUE(tstest::WaitUntil([&] { return nginx.SessionsEnded(); }, tstest::kProcessWaitMs));
        const Tracks tracks = CheckRecording(file);
        EXPECT_EQ(tracks.pictures, pictures);
        EXPECT_EQ(tracks.sounds, sounds);
    }
}

// Pictures that stop coming hold the sound back for a moment only: it then goes out alone, so
// its queue does not grow while they stall.
TEST_F(RtmpOutputTest, SoundGoesOutAloneWhilePicturesStall)
{
    QTemporaryDir dir;
    NginxRtmp nginx(dir.path());
    ASSERT_TRUE(nginx.Start());
    TsRtmpOutputFilter filter(0, nginx.url());
    ASSERT_EQ(filter.Open(), 0);
    ASSERT_TRUE(tstest::WaitUntil([&] { return filter.IsConnected(); }, tstest::kProcessWaitMs));
    const int64_t base = 90000;
    filter.PushFrame(outtest::MakeFrame(FrameHolder::kVideo, s_media->pictures[0].bytes, base, true));
    for (size_t j = 0; j < s_media->sounds.size(); ++j)
        filter.PushFrame(outtest::MakeFrame(FrameHolder::kAudio, s_media->sounds[j],
                                            base + static_cast<int64_t>(j) * 1024000 / s_media->sampleRate, false));
    EXPECT_TRUE(tstest::WaitUntil([&] { return filter.IsAudioEmpty(); }, tstest::kProcessWaitMs))
        << filter.AudioQueueCount() << " sound frames still queued";
    filter.Close();
    ASSERT_TRUE(WaitForRecordings(nginx, 1));
    ASSERT_TRUE(tstest::WaitUntil([&] { return nginx.SessionsEnded(); }, tstest::kProcessWaitMs));
    int sounds = 0;
    for (const auto& p : outtest::ProbePackets(nginx.Recordings().front()))
        sounds += p.codecType == "audio";
    EXPECT_EQ(sounds, int(s_media->sounds.size()));
}

// A server that stops reading: once a send has been blocked for a moment the flush gives up on
// it, and the close aborts it instead of waiting out the socket's time-out.
TEST_F(RtmpOutputTest, FlushAndCloseGiveUpOnAServerThatStopsReading)
{
    QTemporaryDir dir;
    NginxRtmp nginx(dir.path());
    ASSERT_TRUE(nginx.Start());
    TsRtmpOutputFilter filter(0, nginx.url());
    ASSERT_EQ(filter.Open(), 0);
    ASSERT_TRUE(tstest::WaitUntil([&] { return filter.IsConnected(); }, tstest::kProcessWaitMs));
    for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, 40000, 0, 25))
        filter.PushFrame(frame);
    ASSERT_TRUE(WaitDrained(filter));

    nginx.Pause();
    // Far more than the socket buffers between the two hold.
    QByteArray large("\x00\x00\x00\x01\x41", 5);
    large.append(QByteArray(1 << 20, '\x55'));
    for (int i = 0; i < 24; ++i)
        filter.PushFrame(outtest::MakeFrame(FrameHolder::kVideo, large, 41000 + i * 40, false));
    tstest::WaitUntil([] { return false; }, 300);

    tstest::LogCapture log;
    QElapsedTimer clock;
    clock.start();
    // A flush that waited for the stalled send would run to its own time-out, far past the bound.
    constexpr int64_t kFlushTimeoutMs = 20000;
    EXPECT_FALSE(filter.Flush(kFlushTimeoutMs));
    const qint64 flushMs = clock.elapsed();
    clock.restart();
    filter.Close();
    const qint64 closeMs = clock.elapsed();
    std::printf("server stopped reading: flush gave up after %lld ms, close took %lld ms\n",
                static_cast<long long>(flushMs), static_cast<long long>(closeMs));
    // A flush gives up once the send has not moved for kStalledSendMs; the close has its own wait.
    EXPECT_LT(flushMs, tstest::BudgetBoundMs(TsRtmpSendThread::kStalledSendMs));
    EXPECT_LT(closeMs, tstest::BudgetBoundMs(TsRtmpOutputFilter::kCloseWaitMs));
    // The close is bounded either way; the abort shows in the send thread ending rather than
    // being left behind on the blocked socket.
    EXPECT_EQ(log.Count("did not end within", google::GLOG_ERROR), 0) << log.All();
    nginx.Resume();
}

// A server that keeps the connection open and stops reading (frozen): the blocked send ends
// within the stall limit, not the link's 30 s time-out; meanwhile the connection counts as not
// keeping up, and once the server reads again the output publishes on a new connection.
TEST_F(RtmpOutputTest, AServerThatStopsReadingIsDroppedWithinTheStallLimitAndPublishedToAgain)
{
    QTemporaryDir dir;
    NginxRtmp nginx(dir.path());
    ASSERT_TRUE(nginx.Start());
    TsRtmpOutputFilter filter(0, nginx.url());
    ASSERT_EQ(filter.Open(), 0);
    ASSERT_TRUE(tstest::WaitUntil([&] { return filter.IsConnected(); }, tstest::kProcessWaitMs));
    for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, 40000, 0, 25))
        filter.PushFrame(frame);
    ASSERT_TRUE(WaitDrained(filter));
    EXPECT_LT(filter.UntakenForMs(GetTimeMs()), 1000) << "all of it was taken";

    nginx.Pause();
    QElapsedTimer frozen;
    frozen.start();
    // Far more than the socket buffers between the two hold.
    QByteArray large("\x00\x00\x00\x01\x41", 5);
    large.append(QByteArray(1 << 20, '\x55'));
    for (int i = 0; i < 24; ++i)
        filter.PushFrame(outtest::MakeFrame(FrameHolder::kVideo, large, 41000 + i * 40, false));
    // The media waits untaken while the send is blocked; it counts from the last frame taken.
    ASSERT_TRUE(tstest::WaitUntil([&] { return !filter.IsConnected() || filter.UntakenForMs(GetTimeMs()) >= 3000; },
                                  tstest::kProcessWaitMs));
    EXPECT_TRUE(filter.IsConnected()) << "dropped before its stall limit";
    ASSERT_TRUE(tstest::WaitUntil([&] { return !filter.IsConnected(); },
                                  tstest::BudgetBoundMs(TsRtmpSendThread::kSendStallLimitMs)))
        << "a send blocked for " << frozen.elapsed() << " ms and the connection is still held";
    std::printf("server stopped reading: connection dropped %lld ms after the freeze\n",
                static_cast<long long>(frozen.elapsed()));

    nginx.Resume();
    ASSERT_TRUE(tstest::WaitUntil([&] { return filter.IsConnected(); }, tstest::kProcessWaitMs)) << "no new connection";
    for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, 60000, 0, 25))
        filter.PushFrame(frame);
    ASSERT_TRUE(WaitDrained(filter));
    EXPECT_LT(filter.UntakenForMs(GetTimeMs()), 1000) << "the new connection takes the media";
    filter.Close();
    nginx.Stop();
    // The first publish ends where the freeze began, the second carries the new media.
    ASSERT_TRUE(WaitForRecordings(nginx, 2)) << nginx.Recordings().join(",").toStdString();
}

TEST_F(RtmpOutputTest, ReconnectsAfterTheServerRestartsAndStartsAgainNearZero)
{
    QTemporaryDir dir;
    NginxRtmp nginx(dir.path());
    ASSERT_TRUE(nginx.Start());
    TsRtmpOutputFilter filter(0, nginx.url());
    ASSERT_EQ(filter.Open(), 0);
    ASSERT_TRUE(tstest::WaitUntil([&] { return filter.IsConnected(); }, tstest::kProcessWaitMs));

    // Two seconds at once, then the server dies while pictures keep coming at 25 per second.
    const int64_t base = 300000;
    for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, base, 0, 50))
        filter.PushFrame(frame);
    ASSERT_TRUE(WaitDrained(filter));
    nginx.Kill();

    QElapsedTimer clock;
    clock.start();
    bool restarted = false;
    int picturesSinceReconnect = -1;
    // Paced pictures until two seconds have gone out on the new connection.
    for (size_t cycle = 0; cycle < 5 && picturesSinceReconnect < 50; ++cycle) {
        for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, base + 4000 * cycle, cycle == 0 ? 50 : 0)) {
            filter.PushFrame(frame);
            if (frame->iType != FrameHolder::kVideo)
                continue;
            tstest::WaitUntil([] { return false; }, 40);
            if (!restarted && clock.elapsed() > 1000) {
                ASSERT_TRUE(nginx.Start());
                restarted = true;
            }
            if (picturesSinceReconnect >= 0)
                ++picturesSinceReconnect;
            else if (restarted && filter.IsConnected())
                picturesSinceReconnect = 0;
            if (picturesSinceReconnect >= 50)
                break;
        }
    }
    ASSERT_GE(picturesSinceReconnect, 50) << "no new connection";
    ASSERT_TRUE(WaitDrained(filter));
    filter.Close();
    ASSERT_TRUE(tstest::WaitUntil([&] { return nginx.Recordings().size() >= 2; }, tstest::kProcessWaitMs));
    ASSERT_TRUE(tstest::WaitUntil([&] { return nginx.SessionsEnded(); }, tstest::kProcessWaitMs));
    nginx.Stop();

    const QStringList files = nginx.Recordings();
    ASSERT_EQ(files.size(), 2);
    // The new connection sent both sequence headers again and its stream times start near 0.
    const Tracks after = CheckRecording(files.back());
    EXPECT_GE(after.pictures, 25);  // pictures before its first key picture are not sent
    EXPECT_GE(after.sounds, 50);
    EXPECT_GE(after.firstDts, 0.0);
    EXPECT_LT(after.firstDts, 0.2);
    const auto packets = outtest::ProbePackets(files.back());
    bool firstVideo = true;
    for (const auto& p : packets) {
        if (p.codecType == "video" && firstVideo) {
            EXPECT_TRUE(p.key);
            firstVideo = false;
        }
    }
}

// An ingest that listens late: what was queued before it more than two seconds of media back
// is dropped up to a key picture, sound with it, so the stream it gets starts live.
TEST_F(RtmpOutputTest, ALateIngestGetsTheLastSecondsFromAKeyPicture)
{
    QTemporaryDir dir;
    NginxRtmp nginx(dir.path());
    ASSERT_TRUE(nginx.Start());  // picks the port; nothing listens on it until the restart
    nginx.Stop();
    TsRtmpOutputFilter filter(0, nginx.url());
    ASSERT_EQ(filter.Open(), 0);
    // Twelve seconds of media (key pictures once a second) queued while nobody listens.
    const int64_t base = 500000;
    int64_t newest = 0;
    for (int cycle = 0; cycle < 3; ++cycle) {
        for (const FrameHolderPtr& frame : outtest::Interleave(*s_media, base + 4000 * cycle)) {
            newest = std::max(newest, frame->llTimestamp);
            filter.PushFrame(frame);
        }
    }
    ASSERT_FALSE(filter.IsConnected());
    ASSERT_TRUE(nginx.Start());
    ASSERT_TRUE(tstest::WaitUntil([&] { return filter.IsConnected(); }, tstest::kProcessWaitMs));
    ASSERT_TRUE(WaitDrained(filter));
    filter.Close();
    ASSERT_TRUE(WaitForRecordings(nginx, 1));
    ASSERT_TRUE(tstest::WaitUntil([&] { return nginx.SessionsEnded(); }, tstest::kProcessWaitMs));
    nginx.Stop();

    const QStringList files = nginx.Recordings();
    ASSERT_EQ(files.size(), 1);
    const Tracks tracks = CheckRecording(files.front());
    // From the first key picture within the last two seconds: at most two seconds of pictures,
    // at least the last second.
    EXPECT_GE(tracks.pictures, 25);
    EXPECT_LE(tracks.pictures, 2000 / 40 + 1);
    double firstPicture = -1;
    double firstSound = -1;
    double lastPicture = 0;
    for (const auto& p : outtest::ProbePackets(files.front())) {
        if (p.codecType == "video") {
            if (firstPicture < 0) {
                EXPECT_TRUE(p.key) << "the stream starts without a key picture";
                firstPicture = p.dts;
            }
            lastPicture = p.dts;
        } else if (firstSound < 0) {
            firstSound = p.dts;
        }
    }
    EXPECT_LE(lastPicture - firstPicture, 2.0 + 1e-3);
    // No sound from before that picture.
    EXPECT_GE(firstSound, firstPicture - 0.001);
    EXPECT_LT(firstSound, firstPicture + 0.05);
    EXPECT_GT(newest - base, 11000);
}

TEST(RtmpOutputStop, ReturnsWithinTwoSecondsWhateverTheServerDoes)
{
    tstest::SilentPort silent(tstest::SilentPort::Mode::AcceptsNeverAnswers);
    tstest::SilentPort away(tstest::SilentPort::Mode::NeverAccepts);
    ASSERT_GT(silent.port(), 0);
    ASSERT_GT(away.port(), 0);
    const int refusing = tstest::FreeTcpPort();
    struct Case {
        const char* name;
        QString url;
        int waitBeforeCloseMs;
    };
    const Case cases[] = {
        {"port refuses, closed during the pause between attempts", QString("rtmp://127.0.0.1:%1/live/x").arg(refusing), 500},
        {"server accepts and never answers the handshake", QString("rtmp://127.0.0.1:%1/live/x").arg(silent.port()), 1000},
        {"host does not answer", QString("rtmp://127.0.0.1:%1/live/x").arg(away.port()), 1000},
    };
    for (const Case& c : cases) {
        TsRtmpOutputFilter filter(0, c.url);
        ASSERT_EQ(filter.Open(), 0) << c.name;
        tstest::WaitUntil([] { return false; }, c.waitBeforeCloseMs);
        EXPECT_FALSE(filter.IsConnected()) << c.name;
        QElapsedTimer clock;
        clock.start();
        filter.Close();
        EXPECT_LT(clock.elapsed(), tstest::BudgetBoundMs(TsRtmpOutputFilter::kCloseWaitMs)) << c.name;
    }
}

// A loopback listener that takes connections into its queue and says nothing until Refuse,
// which answers each with an HTTP error and closes it. (Hanging up without an answer is no
// end: librtmp's tunnelled connect then keeps reading the closed connection for ever.)
class LateRefusal {
public:
    LateRefusal()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(m_fd, 4) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~LateRefusal()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int port() const { return m_port; }
    void Refuse()
    {
        static const char kAnswer[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                break;
            const int connection = ::accept(m_fd, nullptr, nullptr);
            if (connection < 0)
                break;
            // The request is read first, so the close ends the connection without a reset.
            char request[4096];
            (void)!::recv(connection, request, sizeof(request), MSG_DONTWAIT);
            (void)!::send(connection, kAnswer, sizeof(kAnswer) - 1, MSG_NOSIGNAL);
            ::shutdown(connection, SHUT_WR);
            ::close(connection);
        }
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// librtmp keeps the connect of a tunnelled link to itself, where an abort may not reach it: the
// close still returns in time, the send thread ends on its own, and all that stays is the
// tunnel's connect, parked on a socket that never answers (it holds no connection and no CPU).
TEST(RtmpOutputStop, TheSendThreadEndsAndOnlyTheParkedTunnelConnectStays)
{
    LateRefusal peer;
    ASSERT_GT(peer.port(), 0);
    const int threadsBefore = ThreadCount();
    const int parkedBefore = TsParkedJobs();
    auto filter = std::make_unique<TsRtmpOutputFilter>(0, QString("rtmpt://127.0.0.1:%1/live/x").arg(peer.port()));
    ASSERT_EQ(filter->Open(), 0);
    for (int i = 0; i < 20; ++i)
        filter->PushFrame(Sound(i * 21));
    tstest::WaitUntil([] { return false; }, 300);
    QElapsedTimer clock;
    clock.start();
    filter->Close();
    EXPECT_LT(clock.elapsed(), tstest::BudgetBoundMs(TsRtmpOutputFilter::kCloseWaitMs));
    filter.reset();
    peer.Refuse();
    EXPECT_LE(TsParkedJobs() - parkedBefore, 1);
    EXPECT_TRUE(
        tstest::WaitUntil([&] { return ThreadCount() <= threadsBefore + TsParkedJobs() - parkedBefore; }, tstest::kProcessWaitMs))
        << ThreadCount() << " threads, " << threadsBefore << " before the output opened, "
        << TsParkedJobs() - parkedBefore << " parked";
}

// Intake runs against a port that refuses, so nothing is taken out of the queues.
class RtmpIntake : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_filter.Open(), 0); }
    void TearDown() override { m_filter.Close(); }
    TsRtmpOutputFilter m_filter{0, QString("rtmp://127.0.0.1:%1/live/x").arg(tstest::FreeTcpPort())};
};

TEST_F(RtmpIntake, PicturesWaitForTheFirstKeyPictureAndSoundIsAlwaysQueued)
{
    m_filter.PushFrame(Sound(0));
    m_filter.PushFrame(Picture(0, false));
    EXPECT_EQ(m_filter.VideoQueueCount(), 0);
    EXPECT_EQ(m_filter.AudioQueueCount(), 1);
    m_filter.PushFrame(Picture(40, true));
    m_filter.PushFrame(Picture(80, false));
    m_filter.PushFrame(Sound(80));
    EXPECT_EQ(m_filter.VideoQueueCount(), 2);
    EXPECT_EQ(m_filter.AudioQueueCount(), 2);
    EXPECT_EQ(m_filter.PopVideoFrame()->llTimestamp, 40);
    EXPECT_EQ(m_filter.PopAudioFrame()->llTimestamp, 0);
}

TEST_F(RtmpIntake, SoundIsBoundedWhileNothingIsSent)
{
    const int extra = 50;
    for (int i = 0; i < TsRtmpOutputFilter::kMaxQueuedSounds + extra; ++i)
        m_filter.PushFrame(Sound(i * 21));
    EXPECT_EQ(m_filter.AudioQueueCount(), TsRtmpOutputFilter::kMaxQueuedSounds);
    FrameHolderPtr oldest = m_filter.PopAudioFrame();
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->llTimestamp, extra * 21) << "the oldest sound goes first";
}

TEST_F(RtmpIntake, OverflowDropsWholeGroupsUpToAKeyPicture)
{
    struct Case {
        const char* name;
        int keyAt;           // index of a second key picture among 451; -1 for none
        int expectedVideo;   // after the 452nd picture (not key)
        int64_t oldestVideo;
        int expectedAudio;
    };
    const Case cases[] = {
        {"key right after the first 225", 225, 451 - 225 + 1, 225 * 40, 451 - 225},
        {"key further on", 300, 451 - 300 + 1, 300 * 40, 451 - 300},
        {"no key: everything goes until a key picture arrives", -1, 0, -1, 0},
    };
    for (const Case& c : cases) {
        m_filter.Close();
        ASSERT_EQ(m_filter.Open(), 0);
        for (int i = 0; i < 451; ++i) {
            m_filter.PushFrame(Sound(i * 40));
            m_filter.PushFrame(Picture(i * 40, i == 0 || i == c.keyAt));
        }
        ASSERT_EQ(m_filter.VideoQueueCount(), 451) << c.name;
        m_filter.PushFrame(Picture(451 * 40, false));
        EXPECT_EQ(m_filter.VideoQueueCount(), c.expectedVideo) << c.name;
        EXPECT_EQ(m_filter.AudioQueueCount(), c.expectedAudio) << c.name;
        if (c.oldestVideo >= 0) {
            FrameHolderPtr head = m_filter.PopVideoFrame();
            ASSERT_TRUE(head);
            EXPECT_EQ(head->llTimestamp, c.oldestVideo) << c.name;
            EXPECT_TRUE(head->bKeyFrame) << c.name;
        } else {
            // Resynchronising: sound and non-key pictures are refused until a key picture.
            m_filter.PushFrame(Sound(500 * 40));
            m_filter.PushFrame(Picture(500 * 40, false));
            EXPECT_EQ(m_filter.VideoQueueCount() + m_filter.AudioQueueCount(), 0) << c.name;
            m_filter.PushFrame(Picture(501 * 40, true));
            m_filter.PushFrame(Sound(501 * 40));
            EXPECT_EQ(m_filter.VideoQueueCount(), 1) << c.name;
            EXPECT_EQ(m_filter.AudioQueueCount(), 1) << c.name;
        }
    }
}

}  // namespace
