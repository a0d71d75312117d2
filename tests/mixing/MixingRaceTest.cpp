// 200 rounds of mixing switched on, off and over while channel 0 closes, reopens with image,
// desktop, screen-area, window and file sources, and the channels are exchanged; then the
// process has its threads, descriptors and shared-memory segments back. Run under the
// sanitizers to catch what the races would break.
#include "ManagerHarness.h"
#include "PulseAudioServer.h"
#include "TSInputSourceFilter.h"
#include "TSInputSourceThreads.h"
#include "TestSupport.h"
#include "TsDShowDeviceDiscovery.h"
#include "XScene.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <sstream>
#include <unistd.h>

using namespace chtest;

namespace {

int CountEntries(const char* path)
{
    return static_cast<int>(QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

// Shared-memory segments this process created that still exist.
int OwnSegments()
{
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line);  // header
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long key, id, perms, size, cpid;
        if (fields >> key >> id >> perms >> size >> cpid && cpid == getpid())
            ++count;
    }
    return count;
}

// What each open descriptor refers to, for telling which one stayed.
QStringList OpenDescriptors()
{
    QStringList open;
    const QDir fds("/proc/self/fd");
    for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
        open << fd + " -> " + QFile::symLinkTarget(fds.filePath(fd));
    return open;
}

// The names of the process's threads, for telling which one stayed.
QStringList ThreadNames()
{
    QStringList names;
    const QDir tasks("/proc/self/task");
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + "/comm"));
        if (comm.open(QIODevice::ReadOnly))
            names << task + ":" + QString::fromUtf8(comm.readAll()).trimmed();
    }
    names.sort();
    return names;
}

struct Resources {
    int threads, fds, segments;
    QStringList descriptors, threadNames;
};

Resources Now()
{
    return {CountEntries("/proc/self/task"), CountEntries("/proc/self/fd"), OwnSegments(), OpenDescriptors(),
            ThreadNames()};
}

TEST(MixingRaceTest, TwoHundredRoundsLeaveNothingBehind)
{
    tstest::TempProgramDir home;
    QTemporaryDir dir;
    tstest::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok());
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    tstest::XScene scene(xvfb.display());
    ASSERT_TRUE(scene.ok());
    const uint32_t window = scene.Window(100, 100, 320, 240, 0xff0000, "课件窗口");
    const QString clip = MakeColourClip(dir.path(), "clip.mp4", "blue", 160, 120, 4, 0.25);
    ASSERT_FALSE(clip.isEmpty());
    QImage image(640, 360, QImage::Format_RGB32);
    image.fill(Qt::green);
    const QString picture = dir.filePath("picture.png");
    ASSERT_TRUE(image.save(picture));

    const std::string fifo = (dir.path() + "/mic.fifo").toStdString();
    tstest::PulseAudioServer server({"module-null-sink sink_name=speakers",
                                     "module-pipe-source source_name=testmic format=s16le channels=2 rate=44100 file=" + fifo});
    ASSERT_TRUE(server.ok());
    server.ApplyToEnvironment();
    TsDShowDeviceDiscovery::GetInstance()->SetAudioDevicesForTest({{"测试麦克风", "testmic", -1, 50}});

    auto record = [&](int index, int type) {
        struOpenVideo r = ManagerHarness::Record(index, type, type == 2 ? picture : clip);
        r.iMonitorIndex = 1;
        r.rect = type == 7 ? QRect(10, 10, 300, 200) : QRect(0, 0, -1, -1);
        r.iHwnd = static_cast<int>(window);
        return r;
    };
    const int types[] = {1, 2, 5, 6, 7};
    Resources before{};
    int64_t slowestCloseMs = 0;
    {
        ManagerHarness h;
        // One full pass first, so what Qt, SDL and the libraries keep for the process exists.
        for (int type : types) {
            ASSERT_EQ(h.manager->OpenVideo(record(0, type)), 0);
            h.manager->CloseVideo(0);
        }
        h.OnInput([&] { h.manager->slotMixAudio(true, QString::fromUtf8("系统声音")); });
        h.OnInput([&] { h.manager->slotMixAudio(false, QString()); });
        before = Now();

        ASSERT_EQ(h.manager->OpenVideo(record(0, 1)), 0);
        ASSERT_EQ(h.manager->OpenVideo(record(1, 5)), 0);
        const char* const choices[] = {"系统声音", "测试麦克风", "通道2"};
        // Requests reach the input thread from a thread of their own, as the bus's queued calls
        // do, while this thread closes and opens channels; the handover is a std::mutex that
        // ThreadSanitizer sees.
        std::mutex pendingMutex;
        std::condition_variable pendingWake;
        std::deque<std::function<void()>> pending;
        bool requesterDone = false;
        std::thread requester([&] {
            std::unique_lock<std::mutex> lock(pendingMutex);
            for (;;) {
                pendingWake.wait(lock, [&] { return requesterDone || !pending.empty(); });
                if (pending.empty())
                    return;
                std::function<void()> request = std::move(pending.front());
                pending.pop_front();
                lock.unlock();
                h.OnInput(request);
                lock.lock();
                pendingWake.notify_all();
            }
        });
        auto post = [&](std::function<void()> request) {
            std::lock_guard<std::mutex> lock(pendingMutex);
            pending.push_back(std::move(request));
            pendingWake.notify_all();
        };
        for (int round = 0; round < 200; ++round) {
            SCOPED_TRACE(round);
            const QString choice = QString::fromUtf8(choices[round % 3]);
            switch (round % 5) {
            case 0:  // on (or switched), no waiting
                post([&h, choice] { h.manager->slotMixAudio(true, choice); });
                break;
            case 1:  // off
                post([&h] { h.manager->slotMixAudio(false, QString()); });
                break;
            case 2: {  // a mix request racing channel 0's close, then channel 0 reopened
                post([&h, choice] { h.manager->slotMixAudio(true, choice); });
                QElapsedTimer timer;
                timer.start();
                h.manager->CloseVideo(0);
                slowestCloseMs = std::max<int64_t>(slowestCloseMs, timer.elapsed());
                ASSERT_EQ(h.manager->OpenVideo(record(0, types[(round / 5) % 5])), 0);
                break;
            }
            case 3:  // exchange while mixing may be starting
                post([&h, choice] { h.manager->slotMixAudio(true, choice); });
                post([&h] { h.manager->slotExchangeVideo(); });
                break;
            default: {  // channel 1 replaced by another kind
                QElapsedTimer timer;
                timer.start();
                h.manager->CloseVideo(1);
                slowestCloseMs = std::max<int64_t>(slowestCloseMs, timer.elapsed());
                ASSERT_EQ(h.manager->OpenVideo(record(1, types[(round / 5 + 2) % 5])), 0);
                break;
            }
            }
            QThread::msleep(15);
        }
        {
            std::unique_lock<std::mutex> lock(pendingMutex);
            requesterDone = true;
            pendingWake.notify_all();
        }
        requester.join();
        for (int index : {0, 1}) {
            QElapsedTimer timer;
            timer.start();
            h.manager->CloseVideo(index);
            slowestCloseMs = std::max<int64_t>(slowestCloseMs, timer.elapsed());
        }
        h.OnInput([&] { h.manager->slotMixAudio(false, QString()); });
    }
    // A close waits for the channel's threads, then for its source's thread, each within its budget.
    EXPECT_LT(slowestCloseMs, tstest::BudgetBoundMs(TSInputChannelThread::kStopWaitMs + TSInputSourceFilter::kStopWaitMs));
    TsDShowDeviceDiscovery::GetInstance()->SetAudioDevicesForTest({});
    Resources after = Now();
    QElapsedTimer settle;
    settle.start();
    while ((after.threads > before.threads || after.fds > before.fds) && settle.elapsed() < tstest::kProcessWaitMs) {
        QThread::msleep(20);
        after = Now();
    }
    // The harness's own input thread was part of the count before and is gone now.
    EXPECT_LE(after.threads, before.threads);
    std::string clients;
    if (after.fds > before.fds)
        server.RunTool({"pactl", "list", "clients"}, &clients);
    EXPECT_LE(after.fds, before.fds) << "before: " << before.descriptors.join(", ").toStdString()
                                     << "\nafter: " << after.descriptors.join(", ").toStdString()
                                     << "\nthreads before: " << before.threadNames.join(", ").toStdString()
                                     << "\nthreads after: " << after.threadNames.join(", ").toStdString()
                                     << "\nthe sound server's clients:\n" << clients;
    EXPECT_EQ(after.segments, 0);
    unsetenv("DISPLAY");
}

}  // namespace
