// A network stream on a channel, opened through the manager the main window makes, whose server
// (ffmpeg serving FLV over HTTP in real time) is killed: the teacher gets one notice naming the
// channel, and it goes when the stream delivers again, or when the channel is closed or its
// source replaced. The notices reach the test through the message-box hooks.
#include "ChannelFixtures.h"
#include "TSEducationClientExMedia.h"
#include "TSInputSourceManger.h"
#include "TestSupport.h"
#include "TsMessageBox.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace chtest;

namespace {

// One ffmpeg that encodes a test pattern and a tone in real time and serves them as FLV to the
// first client that asks for http://127.0.0.1:port/live.flv.
class HttpStreamServer {
public:
    explicit HttpStreamServer(int port) : m_port(port)
    {
        m_ffmpeg.setProcessChannelMode(QProcess::ForwardedChannels);
        m_ffmpeg.start("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                                  "testsrc=size=320x240:rate=25", "-re", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=44100", "-c:v", "libx264", "-preset", "ultrafast",
                                  "-tune", "zerolatency", "-g", "25", "-c:a", "aac", "-f", "flv", "-listen", "1",
                                  Url()});
    }
    ~HttpStreamServer() { Kill(); }
    // Started and listening: a stream that is late to listen is a stall of its own, told as
    // one. Read from the kernel's socket table, since ffmpeg serves only the first connection.
    bool Started()
    {
        return m_ffmpeg.waitForStarted(tstest::kProcessWaitMs) &&
               tstest::WaitUntil([this] { return Listening(); }, tstest::kProcessWaitMs);
    }
    // As the server dying: the connection drops, and nothing listens on the port any more.
    void Kill()
    {
        if (m_ffmpeg.state() == QProcess::NotRunning)
            return;
        m_ffmpeg.kill();
        m_ffmpeg.waitForFinished(5000);
    }
    QString Url() const { return QString("http://127.0.0.1:%1/live.flv").arg(m_port); }

private:
    bool Listening() const
    {
        QFile table("/proc/net/tcp");
        if (!table.open(QIODevice::ReadOnly))
            return false;
        // "0100007F:PORT 00000000:0000 0A": 127.0.0.1:PORT, state LISTEN.
        const QByteArray local = QByteArray("0100007F:") + QByteArray::number(m_port, 16).toUpper().rightJustified(4, '0');
        for (const QByteArray& line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 3 && fields[1] == local && fields[3] == "0A")
                return true;
        }
        return false;
    }

    const int m_port;
    QProcess m_ffmpeg;
};

// What the teacher was shown and what was taken away again.
struct Notices {
    Notices()
    {
        TsMessageBox::SetTestHook([this](QWidget*, const QString&, const QString& text) { shown << text; });
        TsMessageBox::SetCloseTestHook([this](const QString& text) { closed << text; });
    }
    ~Notices()
    {
        TsMessageBox::SetTestHook({});
        TsMessageBox::SetCloseTestHook({});
    }
    std::string Shown() const { return shown.join('\n').toStdString(); }
    QStringList shown;
    QStringList closed;
};

// Pictures handed to a channel's player, counted as the dispatch threads hand them over.
std::atomic<int> g_picturesDispatched{0};

void CountPictures(TsChannelProbePoint point, struInputChannel*, const std::shared_ptr<FrameHolder>& frame)
{
    if (point == TsChannelProbePoint::kDispatchBeforePop && frame && frame->iType == FrameHolder::kVideo)
        ++g_picturesDispatched;
}

class PictureCount {
public:
    PictureCount() { TsSetChannelProbe(&CountPictures); }
    ~PictureCount() { TsSetChannelProbe(nullptr); }
    int operator()() const { return g_picturesDispatched.load(); }
};

// The stall is told after 5 s without frames; the bounds leave room for a loaded, sanitized run.
constexpr int kToldWithinMs = 30000;
constexpr int kClosedWithinMs = 30000;

TEST(StreamStallTest, ServerGoneIsToldOnceAndTheNoticeGoesWhenTheStallEnds)
{
    enum class End { kServerBack, kClosed, kReplaced };
    const struct {
        const char* what;
        int index;
        End end;
        QString notice;
    } cases[] = {
        {"the server comes back", 0, End::kServerBack, QStringLiteral("通道1的网络流没有画面，正在重试连接")},
        {"the channel is closed", 1, End::kClosed, QStringLiteral("通道2的网络流没有画面，正在重试连接")},
        {"its source is replaced", 0, End::kReplaced, QStringLiteral("通道1的网络流没有画面，正在重试连接")},
    };
    tstest::TempProgramDir home;
    QTemporaryDir dir;
    const QString clip = MakeTestClip(dir.path(), "clip.mp4", 5, 320, 240);
    ASSERT_FALSE(clip.isEmpty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Notices notices;
        PictureCount pictures;
        QThread input;
        TSInputSourceManger* manager = TsMediaCreateInputManager(&input);
        const int port = tstest::FreeTcpPort();
        ASSERT_GT(port, 0);
        auto server = std::make_unique<HttpStreamServer>(port);
        ASSERT_TRUE(server->Started());

        struOpenVideo record;
        record.iIndex = c.index;
        record.iType = 3;
        record.strPath = server->Url();
        ASSERT_EQ(TsMediaOpenVideo(manager, record), 0);
        // Its pictures reach the channel's player: the stream is live.
        const int picturesBefore = pictures();
        ASSERT_TRUE(tstest::WaitUntil([&] { return pictures() >= picturesBefore + 25; }, tstest::kProcessWaitMs))
            << "no pictures from the stream";
        EXPECT_TRUE(notices.shown.isEmpty()) << notices.Shown();

        server->Kill();
        EXPECT_TRUE(tstest::WaitUntil([&] { return !notices.shown.isEmpty(); }, kToldWithinMs))
            << "the stall was not told";
        EXPECT_EQ(notices.Shown(), c.notice.toStdString());
        EXPECT_TRUE(notices.closed.isEmpty());

        switch (c.end) {
        case End::kServerBack:
            server = std::make_unique<HttpStreamServer>(port);
            ASSERT_TRUE(server->Started());
            break;
        case End::kClosed:
            TsMediaCloseVideo(manager, c.index);
            break;
        case End::kReplaced:
            record.iType = 1;
            record.strPath = clip;
            ASSERT_EQ(TsMediaOpenVideo(manager, record), 0);
            break;
        }
        EXPECT_TRUE(tstest::WaitUntil([&] { return notices.closed.contains(c.notice); }, kClosedWithinMs))
            << "the notice stayed";
        EXPECT_EQ(notices.Shown(), c.notice.toStdString()) << "told more than once";

        TsMediaShutdown(&input, manager);
        EXPECT_EQ(notices.Shown(), c.notice.toStdString());
    }
}

}  // namespace
