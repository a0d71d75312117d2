// A broadcast that reaches nobody is told: live against an ingest address that first refuses,
// then accepts the connection and never answers the handshake, then is a working ingest
// (nginx). The teacher is told once, after 5 s of the outage on the program's clock, and the
// notice goes when the stream flows again; a second outage is told again and a stop ends it.
// The clock runs with real time plus what the test adds, so the 5 s pass without waiting.
// TS_OUTAGE_REAL_TIME=1 adds nothing and prints the wall-clock figures.
// An ingest that keeps the connection open and stops reading (SIGSTOP) is told as well, once
// the connection has taken nothing for 5 s, and the notice goes once it reads again.
// TS_FROZEN_HOLD_MS=<ms> keeps it stopped that long from the freeze and prints when the
// connection was dropped and made again.
#include "ChainFixtures.h"
#include "LogCapture.h"
#include "OutputFixtures.h"
#include "TSEducationConfigManger.h"
#include "TSEducationEventManger.h"
#include "TSOutputManger.h"
#include "TestSupport.h"
#include "TsSingleton.h"
#include "TsTime.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Real monotonic time plus an offset the test moves forward.
class AdvancedClock : public TsClock {
public:
    int64_t NowMs() override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + m_offset.load();
    }
    void Advance(int64_t ms) { m_offset += ms; }

private:
    std::atomic<int64_t> m_offset{0};
};

// A loopback port held by the test: bound and not listening, connections are refused; once
// Listen is called the kernel accepts them and nothing answers.
class HeldPort {
public:
    HeldPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~HeldPort() { Release(); }
    int port() const { return m_port; }
    bool Listen() { return ::listen(m_fd, 4) == 0; }
    // Takes a connection the kernel accepted; it is held open, silent, until Release.
    bool TakeConnection()
    {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return false;
        m_taken = fd;
        return true;
    }
    // Closes everything: a handshake waiting on the taken connection ends, the port is free.
    void Release()
    {
        if (m_taken >= 0)
            ::close(m_taken);
        if (m_fd >= 0)
            ::close(m_fd);
        m_taken = m_fd = -1;
    }

private:
    int m_fd = -1;
    int m_taken = -1;
    int m_port = 0;
};

// Channel 0 showing noise at 25 fps until it goes out of scope: the encoder spends its whole
// bit rate, so a link that stops reading fills its socket buffers within seconds.
class NoisyChannel {
public:
    explicit NoisyChannel(ITsOutputSink* sink)
        : m_thread([this, sink] {
              auto next = std::chrono::steady_clock::now();
              for (int n = 0; !m_stop.load(); ++n) {
                  sink->PushFrame(omtest::MakePicture(omtest::Layout{}, n, true));
                  next += std::chrono::milliseconds(1000 / omtest::kFps);
                  std::this_thread::sleep_until(next);
              }
          })
    {
    }
    ~NoisyChannel()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

double Seconds(qint64 ms)
{
    return ms / 1000.0;
}

TEST(PushOutage, ToldOnceAfterFiveSecondsDownAndTakenAwayWhenTheStreamFlows)
{
    const bool realTime = std::getenv("TS_OUTAGE_REAL_TIME") != nullptr;
    tstest::TempProgramDir home;
    QTemporaryDir ingestDir;
    ASSERT_TRUE(ingestDir.isValid());
    HeldPort held;
    ASSERT_GT(held.port(), 0);
    outtest::NginxRtmp ingest(ingestDir.path());
    ingest.SetPort(held.port());
    omtest::SetDefaultLiveSettings(ingest.url());

    AdvancedClock clock;
    if (!realTime)
        SetTestClock(&clock);
    TSOutputManger* manager = TSOutputManger::GetInstance();
    ASSERT_NE(manager, nullptr);
    int interrupted = 0;
    int resumed = 0;
    int64_t interruptedAt = 0;
    QElapsedTimer wall;
    qint64 interruptedWallMs = 0;
    qint64 resumedWallMs = 0;
    QObject::connect(manager, &TSOutputManger::signalPushInterrupted, [&] {
        ++interrupted;
        interruptedAt = GetTimeMs();
        interruptedWallMs = wall.elapsed();
    });
    QObject::connect(manager, &TSOutputManger::signalPushResumed, [&] {
        ++resumed;
        resumedWallMs = wall.elapsed();
    });

    // Refused from the start.
    const int64_t wentLive = GetTimeMs();
    wall.start();
    ASSERT_EQ(manager->StartLive(), 0);
    if (!realTime)
        clock.Advance(TSOutputManger::kPushOutageNoticeMs);
    ASSERT_TRUE(tstest::WaitUntil([&] { return interrupted > 0; }, tstest::kProcessWaitMs)) << "never told";
    EXPECT_GE(interruptedAt - wentLive, TSOutputManger::kPushOutageNoticeMs) << "told before 5 s of outage";
    const qint64 toldAfterMs = interruptedWallMs;

    // Now it accepts the connection and never answers: the next attempt hangs in the handshake.
    ASSERT_TRUE(held.Listen());
    ASSERT_TRUE(tstest::WaitUntil([&] { return held.TakeConnection(); }, tstest::kProcessWaitMs)) << "no attempt reached the port";

    // A working ingest: the hung handshake ends as the port closes, and the next attempt publishes.
    held.Release();
    ASSERT_TRUE(ingest.Start());
    const qint64 acceptingWallMs = wall.elapsed();
    ASSERT_TRUE(tstest::WaitUntil([&] { return resumed > 0; }, tstest::kProcessWaitMs)) << "the notice never went";
    EXPECT_EQ(interrupted, 1) << "one notice for one outage, refused and hung alike";
    EXPECT_EQ(resumed, 1);
    std::printf("told %.1f s after the outage began; taken away %.1f s after the ingest accepted%s\n",
                Seconds(toldAfterMs), Seconds(resumedWallMs - acceptingWallMs),
                realTime ? "" : " (clock advanced 5 s)");

    // A second outage is told again; a stop ends it. The clock moves on until it is told, so
    // the move cannot come before the lost connection is noticed.
    ingest.Kill();
    ASSERT_TRUE(tstest::WaitUntil(
        [&] {
            if (!realTime)
                clock.Advance(100);
            return interrupted == 2;
        },
        tstest::kProcessWaitMs))
        << "a second outage was not told";
    EXPECT_EQ(resumed, 1);
    manager->StopLive();
    EXPECT_EQ(resumed, 2) << "the notice goes with the broadcast";

    TsSingletonHolder<TSOutputManger>::ResetForTest();
    TsSingletonHolder<TSEducationConfigManger>::ResetForTest();
    SetTestClock(nullptr);
}

TEST(PushOutage, AnIngestThatStopsReadingIsToldWithinTheBoundAndClearedWhenItReadsAgain)
{
    tstest::TempProgramDir home;
    QTemporaryDir ingestDir;
    ASSERT_TRUE(ingestDir.isValid());
    outtest::NginxRtmp ingest(ingestDir.path());
    ASSERT_TRUE(ingest.Start());
    omtest::SetDefaultLiveSettings(ingest.url());
    TSOutputManger* manager = TSOutputManger::GetInstance();
    ASSERT_NE(manager, nullptr);

    QElapsedTimer wall;
    wall.start();
    int interrupted = 0;
    int resumed = 0;
    qint64 interruptedWallMs = -1;
    qint64 resumedWallMs = -1;
    QObject receiver;
    QObject::connect(manager, &TSOutputManger::signalPushInterrupted, &receiver, [&] {
        ++interrupted;
        interruptedWallMs = wall.elapsed();
    });
    QObject::connect(manager, &TSOutputManger::signalPushResumed, &receiver, [&] {
        ++resumed;
        resumedWallMs = wall.elapsed();
    });
    // The first upload-rate report of nothing sent after the freeze: by then the connection has
    // taken nothing for up to a second (the report covers the second before it).
    bool frozen = false;
    qint64 stalledWallMs = -1;
    QObject::connect(TSEducationEventManger::GetInstance(), &TSEducationEventManger::SignalUploadRate, &receiver,
                     [&](long rate) {
                         if (frozen && rate == 0 && stalledWallMs < 0)
                             stalledWallMs = wall.elapsed();
                     });

    const int holdMs = qEnvironmentVariableIntValue("TS_FROZEN_HOLD_MS");
    tstest::LogCapture log;
    qint64 droppedWallMs = -1;
    qint64 reconnectedWallMs = -1;
    // Watches the log for the dropped and the new connection while a wait runs.
    const auto watch = [&] {
        if (droppedWallMs < 0 && log.Count("failed, reconnecting") > 0)
            droppedWallMs = wall.elapsed();
        if (droppedWallMs >= 0 && reconnectedWallMs < 0 && log.Count("publishing to") > 1)
            reconnectedWallMs = wall.elapsed();
    };

    ASSERT_EQ(manager->StartLive(), 0);
    {
        NoisyChannel channel(manager);
        ASSERT_TRUE(tstest::WaitUntil([&] { return manager->IsPushFlowing(); }, tstest::kProcessWaitMs)) << "never published";

        ingest.Pause();
        frozen = true;
        const qint64 frozenWallMs = wall.elapsed();
        ASSERT_TRUE(tstest::WaitUntil([&] { return stalledWallMs >= 0 || interrupted > 0; }, tstest::kProcessWaitMs))
            << "the connection kept taking media from a stopped ingest";
        const qint64 stalledOrToldMs = stalledWallMs >= 0 ? stalledWallMs : interruptedWallMs;
        ASSERT_TRUE(tstest::WaitUntil([&] { return interrupted > 0; },
                                      int(tstest::BudgetBoundMs(TSOutputManger::kPushOutageNoticeMs))))
            << "not told within the bound of the connection taking nothing";
        EXPECT_EQ(resumed, 0);
        if (holdMs > 0)
            tstest::WaitUntil([&] {
                watch();
                return wall.elapsed() - frozenWallMs >= holdMs;
            }, tstest::kProcessWaitMs);

        ingest.Resume();
        const qint64 readingWallMs = wall.elapsed();
        ASSERT_TRUE(tstest::WaitUntil([&] {
            watch();
            return resumed > 0;
        }, tstest::kProcessWaitMs)) << "the notice stayed after the ingest read again";
        EXPECT_EQ(interrupted, 1);
        if (droppedWallMs >= 0)
            tstest::WaitUntil([&] {
                watch();
                return reconnectedWallMs >= 0;
            }, tstest::kProcessWaitMs);
        const auto since = [&](qint64 ms) { return ms < 0 ? -1.0 : Seconds(ms - frozenWallMs); };
        std::printf("ingest frozen for %.1f s: sends stalled after %.1f s, told after %.1f s, connection dropped "
                    "after %.1f s and made again after %.1f s (-1: not); notice taken away %.1f s after it read "
                    "again\n",
                    Seconds(readingWallMs - frozenWallMs), since(stalledOrToldMs), since(interruptedWallMs),
                    since(droppedWallMs), since(reconnectedWallMs), Seconds(resumedWallMs - readingWallMs));
    }
    manager->StopLive();
    EXPECT_EQ(resumed, 1);

    TsSingletonHolder<TSOutputManger>::ResetForTest();
    TsSingletonHolder<TSEducationConfigManger>::ResetForTest();
}

}  // namespace
