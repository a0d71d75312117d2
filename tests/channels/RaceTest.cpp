// Opening, closing and exchanging channels while frames flow, slots arrive and a capturer
// feeds the mix: no crash, no leak, threads back to their first-round count, closes bounded.
#include "ManagerHarness.h"
#include "TsTime.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <random>
#include <thread>

using namespace chtest;

TEST(ChannelRace, TwoHundredRoundsOfOpenCloseExchangeAndSlots)
{
    tstest::TempProgramDir home;
    TSEducationConfigManger::GetInstance()->setPipConfig(true, 1, 1, 0.3f);
    QTemporaryDir dir;
    const QString clips[2] = {MakeColourClip(dir.path(), "a.mp4", "blue", 160, 96, 2, 0.2),
                              MakeColourClip(dir.path(), "b.mp4", "red", 128, 96, 2, 0.3)};
    ASSERT_FALSE(clips[0].isEmpty());
    ASSERT_FALSE(clips[1].isEmpty());
    RecordingPreviewSink::Install();
    RecordingStream::Install();
    {
        ManagerHarness h;
        QWidget hosts[2];
        TSPlayerWidget strips[2];
        std::atomic<bool> racing{true};
        std::thread slotThread([&] {
            std::mt19937 rng(7);
            while (racing.load()) {
                const int index = rng() % 2;
                const int what = rng() % 9;
                // Queued by name, so that the call and its arguments are built and freed inside
                // Qt: a lambda built here and run on the input thread is ordered only by the
                // lock of Qt's event queue, which ThreadSanitizer cannot see.
                auto post = [&h](const char* slot, auto... args) {
                    return QMetaObject::invokeMethod(h.manager, slot, Qt::QueuedConnection, args...);
                };
                bool posted = false;
                switch (what) {
                case 0: posted = post("slotMonitorAudio", Q_ARG(int, index), Q_ARG(bool, true)); break;
                case 1: posted = post("slotVolChanged", Q_ARG(int, index), Q_ARG(int, 150)); break;
                case 2: posted = post("slotPlayerPlay", Q_ARG(int, index), Q_ARG(bool, true)); break;
                case 3: posted = post("slotPlayerPlay", Q_ARG(int, index), Q_ARG(bool, false)); break;
                case 4: posted = post("slotPlayerFileSeek", Q_ARG(int, index), Q_ARG(int, 40)); break;
                case 5: posted = post("slotExchangeVideo"); break;
                case 6: posted = post("slotMixAudio", Q_ARG(bool, true), Q_ARG(QString, QString::fromUtf8("通道2"))); break;
                case 7: posted = post("slotMixAudio", Q_ARG(bool, false), Q_ARG(QString, QString())); break;
                default: posted = post("slotSetMixAudioVol", Q_ARG(int, 80)); break;
                }
                EXPECT_TRUE(posted) << "slot call " << what << " not queued";
                TsSleepMs(2);
            }
        });
        std::thread mixer([&] {
            std::vector<int16_t> block(480 * 2, 500);
            while (racing.load()) {
                MixerAudioCallback(48000, 2, reinterpret_cast<const uint8_t*>(block.data()), 480 * 4, h.manager);
                TsSleepMs(5);
            }
        });

        std::mt19937 rng(11);
        int baseline = -1;
        int64_t worstClose = 0;
        auto close = [&](int index) {
            const int64_t start = GetTimeMs();
            h.manager->CloseVideo(index);
            worstClose = std::max(worstClose, GetTimeMs() - start);
        };
        for (int round = 0; round < 200; ++round) {
            for (int index : {0, 1})
                h.manager->OpenVideo(
                    ManagerHarness::Record(index, 1, clips[(round + index) % 2], &hosts[index], &strips[index]));
            TsSleepMs(rng() % 40);
            if (round % 3 == 0) {
                close(static_cast<int>(rng() % 2));
                h.manager->OpenVideo(ManagerHarness::Record(0, 1, clips[round % 2], &hosts[0], &strips[0]));
                TsSleepMs(rng() % 20);
            }
            // An exchange may renumber the channel left over between two closes.
            while (h.manager->ChannelCount() > 0) {
                close(1);
                close(0);
            }
            QCoreApplication::processEvents();
            if (round == 0) {
                TsSleepMs(200);
                baseline = ThreadCount();
            }
        }
        racing = false;
        slotThread.join();
        mixer.join();
        EXPECT_LT(worstClose, 2000);
        EXPECT_EQ(h.manager->ChannelCount(), 0);
        EXPECT_TRUE(tstest::WaitUntil([&] { return ThreadCount() <= baseline; }, 5000))
            << ThreadCount() << " threads, first round " << baseline;
    }
    RecordingStream::Uninstall();
    RecordingPreviewSink::Uninstall();
}
