// The real main window in this process (offscreen, no classroom server): what its toolbar's
// buttons answer with everything the window wires to the bus in place.
#include "TSChatManger.h"
#include "TSEducationClientEx.h"
#include "TSEducationClientExMedia.h"
#include "TSEducationConfigManger.h"
#include "TSEducationEventManger.h"
#include "TSInputSourceManger.h"
#include "TSInteractionWidget.h"
#include "TSOutputManger.h"
#include "TsFileDialog.h"
#include "HoldProbe.h"
#include "PulseAudioServer.h"
#include "TestSupport.h"
#include "TsDShowDeviceDiscovery.h"
#include "TsFloatBar.h"
#include "MP4Writer.h"
#include "OutputFixtures.h"
#include "TsLiveDefaults.h"
#include "TsMessageBox.h"
#include "TsResources.h"
#include "TsSingleton.h"
#include "TsTime.h"
#include "TsWhiteBoard.h"
#include "TsWidgetStyles.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <QThread>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <memory>

namespace {

using Store = TsSingletonHolder<TSEducationConfigManger>;

const QString kNotLive = QStringLiteral("未直播...");

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A private lock folder: the window holds the single-instance lock while it lives.
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
        TsInitResources();
        Store::ResetForTest();
        TSChatManger::ConnectionOptions options;
        options.url = "ws://127.0.0.1:" + std::to_string(tstest::FreeTcpPort());
        TSChatManger::SetConnectionOptionsForTest(options);
        TsMessageBox::SetTestHook([this](QWidget*, const QString& title, const QString& text) {
            boxes << title + "|" + text;
            if (onBox)
                onBox();
        });
        window = std::make_unique<TSEducationClientEx>();
        ASSERT_FALSE(window->ShouldExit());
        toolbar = window->interactionWidget();
        ASSERT_NE(toolbar, nullptr);
        TSChatManger* chat = TSChatManger::GetInstance();
        ASSERT_NE(chat, nullptr);
        chat->m_bLogin = true;
        chat->m_bJoinCourse = true;
    }
    void TearDown() override
    {
        // As main's teardown; the classroom connection sat on the window's thread, so a fresh
        // one serves the next test.
        if (window) {
            window->StopServices();
            std::unique_ptr<TsFloatBar> bar(window->takeFloatBar());
            bar.reset();
            window.reset();
        }
        TsMediaReleaseOutputSink();
        TsSingletonHolder<TSChatManger>::ResetForTest();
        TsMessageBox::SetTestHook({});
        Store::ResetForTest();
    }
    QPushButton* Button(const char* name) const { return toolbar->findChild<QPushButton*>(QString::fromLatin1(name)); }
    bool ToolbarLooksLive() const { return Button("m_pLiveBTN")->styleSheet() == TsLiveButtonStyle(true); }
    static QString BarText(TsFloatBar* bar) { return bar->findChild<QLabel*>(QStringLiteral("m_pStatusText"))->text(); }

    tstest::TempProgramDir home;
    QTemporaryDir runtimeDir;
    std::unique_ptr<TSEducationClientEx> window;
    TSInteractionWidget* toolbar = nullptr;
    QStringList boxes;  // "title|text" of each box that would have been shown
    std::function<void()> onBox;
};

// The document button's request reaches the whiteboard's tab bar, which asks for the file.
TEST_F(MainWindowTest, DocumentButtonOpensTheTabBarsFileDialog)
{
    QStringList dialogs;
    TsFileDialog::SetTestHook([&](QWidget*, const QString& title) {
        dialogs << title;
        return QString();
    });
    QPushButton* doc = Button("m_pOpenDocBtn");
    ASSERT_NE(doc, nullptr);
    doc->click();
    TsFileDialog::SetTestHook({});
    EXPECT_EQ(dialogs, QStringList{QStringLiteral("打开文档")});
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join('\n').toStdString();
}

// Notices the client raises by itself while the teacher may be drawing (the whiteboard sender's,
// which have no window of their own, a failed document's, the bus's) stand clear of the board,
// wherever the window is on the screen, so no stroke ends on one.
TEST_F(MainWindowTest, NoticesStandClearOfTheBoard)
{
    TsMessageBox::SetTestHook({});
    window->show();
    TsWhiteBoard* board = window->whiteBoard();
    ASSERT_NE(board, nullptr);
    const QRect screen = window->screen()->availableGeometry();
    struct Raise {
        const char* name;
        QString text;
        std::function<void(const QString&)> raise;
    };
    const Raise raises[] = {
        {"without a window", QStringLiteral("学生端白板未能更新，正在重试"),
         [](const QString& text) { TsMessageBox::notice(nullptr, QStringLiteral("提示"), text); }},
        {"over the board", QStringLiteral("文档转换失败"),
         [board](const QString& text) { TsMessageBox::notice(board, QStringLiteral("提示"), text); }},
        {"from the bus", QStringLiteral("直播推流中断，正在重试"),
         [](const QString& text) { TSEducationEventManger::GetInstance()->EmitNotice(text); }},
    };
    const QPoint places[] = {screen.topLeft(), screen.topLeft() + QPoint(0, 200)};
    for (const QPoint& place : places) {
        window->move(place);
        QCoreApplication::processEvents();
        const QRect boardOnScreen(board->mapToGlobal(QPoint(0, 0)), board->size());
        for (const Raise& r : raises) {
            SCOPED_TRACE(std::string(r.name) + " with the window at " + std::to_string(place.y()));
            r.raise(r.text);
            QMessageBox* box = nullptr;
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* b = qobject_cast<QMessageBox*>(widget); b && b->isVisible() && b->text() == r.text)
                    box = b;
            }
            ASSERT_NE(box, nullptr);
            const QRect boxOnScreen = box->frameGeometry();
            EXPECT_FALSE(boxOnScreen.intersects(boardOnScreen))
                << "notice at " << boxOnScreen.x() << "," << boxOnScreen.y() << " " << boxOnScreen.width() << "x"
                << boxOnScreen.height() << " over the board at " << boardOnScreen.x() << "," << boardOnScreen.y();
            EXPECT_TRUE(screen.contains(boxOnScreen)) << "off the screen";
            EXPECT_TRUE(window->frameGeometry().intersects(boxOnScreen)) << "not over the main window";
        }
        for (const Raise& r : raises)
            TsMessageBox::closeNotice(r.text);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A notice already up when the teacher resizes or moves the window is placed again: the board
// it stood clear of has moved under it.
TEST_F(MainWindowTest, NoticesStayClearOfTheBoardWhenTheWindowMovesOrChangesSize)
{
    TsMessageBox::SetTestHook({});
    TsWhiteBoard* board = window->whiteBoard();
    ASSERT_NE(board, nullptr);
    const QRect screen = window->screen()->availableGeometry();
    window->setGeometry(QRect(screen.topLeft() + QPoint(0, screen.height() / 3), screen.size() * 2 / 3));
    window->show();
    QCoreApplication::processEvents();
    const QString text = QStringLiteral("学生端白板未能更新，正在重试");
    TsMessageBox::notice(nullptr, QStringLiteral("提示"), text);
    QMessageBox* box = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* b = qobject_cast<QMessageBox*>(widget); b && b->isVisible() && b->text() == text)
            box = b;
    }
    ASSERT_NE(box, nullptr);
    const struct {
        const char* name;
        QRect geometry;
    } steps[] = {
        {"moved to the top", QRect(screen.topLeft(), screen.size() * 2 / 3)},
        {"grown to the whole screen", screen},
        {"shrunk to the right half", QRect(screen.center().x(), screen.top(), screen.width() / 2, screen.height())},
        {"moved back to the left and down", QRect(screen.left(), screen.top() + screen.height() / 4,
                                                  screen.width() * 3 / 4, screen.height() * 3 / 4)},
        {"moved up again", QRect(screen.topLeft(), screen.size() * 3 / 4)},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        window->setGeometry(step.geometry);
        QCoreApplication::processEvents();
        const QRect boardOnScreen(board->mapToGlobal(QPoint(0, 0)), board->size());
        const QRect boxOnScreen = box->frameGeometry();
        EXPECT_FALSE(boxOnScreen.intersects(boardOnScreen))
            << "notice at " << boxOnScreen.x() << "," << boxOnScreen.y() << " " << boxOnScreen.width() << "x"
            << boxOnScreen.height() << " over the board at " << boardOnScreen.x() << "," << boardOnScreen.y() << " "
            << boardOnScreen.width() << "x" << boardOnScreen.height();
        EXPECT_TRUE(screen.contains(boxOnScreen)) << "off the screen";
        EXPECT_TRUE(window->frameGeometry().intersects(boxOnScreen)) << "not over the main window";
    }
    TsMessageBox::closeNotice(text);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A start that cannot run: both bars are back to "not live" before the one box shows, also a
// bar that connected to the bus after the window.
TEST_F(MainWindowTest, RefusedStartLeavesTheBarsNotLiveAndSaysSoOnce)
{
    const QString refused = QStringLiteral("提示|直播启动失败，请检查课程的推流地址和直播设置");
    const struct {
        const char* name;
        QString pushUrl;
    } cases[] = {
        {"no push address", QString()},
        {"not an RTMP address", QStringLiteral("http://127.0.0.1:8080/live/demo")},
    };
    TsFloatBar* windowBar = window->floatBar();
    ASSERT_NE(windowBar, nullptr);
    QPushButton* live = Button("m_pLiveBTN");
    ASSERT_NE(live, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSEducationConfigManger::GetInstance()->setUserConfig("live_push_url", c.pushUrl);
        auto lateBar = std::make_unique<TsFloatBar>();
        bool liveWhileBoxShown = true;
        onBox = [&] {
            liveWhileBoxShown =
                ToolbarLooksLive() || BarText(windowBar) != kNotLive || BarText(lateBar.get()) != kNotLive;
        };
        boxes.clear();
        live->click();
        ASSERT_TRUE(tstest::WaitUntil([&] { return !boxes.isEmpty(); }, tstest::kProcessWaitMs)) << "no box after a refused start";
        QTest::qWait(200);
        EXPECT_EQ(boxes, QStringList{refused}) << boxes.join('\n').toStdString();
        EXPECT_FALSE(liveWhileBoxShown) << "a bar still showed live while the box was open";
        EXPECT_FALSE(ToolbarLooksLive());
        EXPECT_EQ(BarText(windowBar).toStdString(), kNotLive.toStdString());
        EXPECT_EQ(BarText(lateBar.get()).toStdString(), kNotLive.toStdString()) << "a bar that connected after the window";
        EXPECT_FALSE(TSOutputManger::GetInstance()->IsRunning());
        onBox = nullptr;
    }
}

// Keeps the thread of `object` busy in a queued call until `release` is set; true once it is.
bool HoldThreadOf(QObject* object, std::atomic<bool>& release)
{
    auto entered = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        object,
        [entered, &release] {
            *entered = true;
            while (!release.load())
                QThread::msleep(5);
        },
        Qt::QueuedConnection);
    return tstest::WaitUntil([&] { return entered->load(); }, tstest::kProcessWaitMs);
}

// How long the shutdown waits for the input thread before leaving it. The test holds that thread
// until after the close, so a close that waited on it could not end within any bound.
constexpr int64_t kInputStopWaitMs = 2000;

// Closing while the input thread is stuck in a slot: the close gives up on it within its bound
// instead of waiting on, and the input thread deletes the manager itself once it gets free.
TEST_F(MainWindowTest, ShutdownLeavesAStuckInputThreadToDeleteTheManager)
{
    QThread input;
    TSInputSourceManger* manager = TsMediaCreateInputManager(&input);
    ASSERT_NE(manager, nullptr);
    std::atomic<bool> release{false}, deleted{false};
    QObject::connect(manager, &QObject::destroyed, [&deleted] { deleted = true; });
    ASSERT_TRUE(HoldThreadOf(manager, release));
    const int64_t start = GetTimeMs();
    TsMediaShutdown(&input, manager);
    const int64_t took = GetTimeMs() - start;
    EXPECT_EQ(manager, nullptr);
    EXPECT_LT(took, tstest::BudgetBoundMs(kInputStopWaitMs)) << "the close waited on the stuck input thread";
    EXPECT_FALSE(deleted.load()) << "the manager was deleted under its own thread";
    release = true;
    EXPECT_TRUE(tstest::WaitUntil([&] { return deleted.load(); }, tstest::kProcessWaitMs));
    EXPECT_TRUE(input.wait(tstest::kProcessWaitMs));
}

// The same through the window: its close keeps to the bound, and the window goes without
// destroying its input thread while that still runs (which would abort the program).
TEST_F(MainWindowTest, WindowClosesAndGoesWhileItsInputThreadIsStuck)
{
    QThread* input = window->inputThread();
    ASSERT_TRUE(input->isRunning());
    auto* context = new QObject;
    context->moveToThread(input);
    std::atomic<bool> release{false};
    ASSERT_TRUE(HoldThreadOf(context, release));
    const int64_t start = GetTimeMs();
    window->StopServices();
    const int64_t took = GetTimeMs() - start;
    EXPECT_LT(took, tstest::BudgetBoundMs(kInputStopWaitMs)) << "the close waited on the stuck input thread";
    std::unique_ptr<TsFloatBar> bar(window->takeFloatBar());
    bar.reset();
    window.reset();
    EXPECT_TRUE(input->isRunning());
    release = true;
    EXPECT_TRUE(input->wait(tstest::kProcessWaitMs));
    delete context;
    delete input;  // left to us by the window, which could not delete it running
}

// The sound server stopped (SIGSTOP) at start-up: the sound sources are listed off the GUI
// thread, which goes on, and they appear once the server runs again.
TEST_F(MainWindowTest, StartUpWithAStoppedSoundServerKeepsTheGuiThreadGoing)
{
    tstest::PulseAudioServer pulse({"module-sine-source source_name=tone frequency=440"});
    ASSERT_TRUE(pulse.ok()) << "no private PulseAudio";
    pulse.ApplyToEnvironment();
    TsDShowDeviceDiscovery* discovery = TsDShowDeviceDiscovery::GetInstance();
    discovery->SetAudioDevicesForTest({});
    const auto listed = [discovery] {
        std::vector<DShowAudioDevice> devices;
        discovery->GetAudioDevices(devices);
        return std::any_of(devices.begin(), devices.end(),
                           [](const DShowAudioDevice& device) { return device.displayName == "tone"; });
    };
    tstest::HoldProbe probe;
    ASSERT_TRUE(probe.WaitTicks(2));
    ASSERT_EQ(::kill(pulse.pid(), SIGSTOP), 0);
    QThread input;
    TSInputSourceManger* manager = TsMediaCreateInputManager(&input);
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(probe.WaitTicks(3));
    EXPECT_FALSE(listed()) << "listed while the server was stopped";
    ASSERT_EQ(::kill(pulse.pid(), SIGCONT), 0);
    EXPECT_TRUE(tstest::WaitUntil(listed, tstest::kProcessWaitMs)) << "the sound source did not appear";
    std::printf("start-up: longest GUI thread hold %lld ms\n", static_cast<long long>(probe.Longest()));
    // Budget 100 ms; asserted with room for a loaded, sanitized machine.
    EXPECT_LE(probe.Longest(), tstest::BudgetBoundMs(100));
    TsMediaShutdown(&input, manager);
    discovery->SetAudioDevicesForTest({});
}

// Recordings that a kill left unfinished in the recording folder: the window's construction
// finishes them, and the teacher hears of them once, only after the window shows.
class MainWindowAfterAKillTest : public MainWindowTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        folder = TsLiveSettingDefault("live_mp4_save_path");
        ASSERT_TRUE(QDir().mkpath(folder));
        outtest::EncodedMedia media;
        ASSERT_TRUE(outtest::MakeEncodedMedia(mediaDir.path(), 4.0, 48000, media));
        for (int i = 0; i < GetParam(); ++i) {
            files << folder + QString("/2024010203040%1-1.mp4").arg(i);
            LeaveUnfinished(files.back(), media, 100 - 25 * i);
        }
        MainWindowTest::SetUp();
    }

    // Records the first pictures and their sound, then drops the writer as a kill would: the
    // file has no moov and its journal lists what reached the disk.
    static void LeaveUnfinished(const QString& path, const outtest::EncodedMedia& media, size_t pictures)
    {
        MP4Writer writer;
        ASSERT_TRUE(writer.Open(path.toStdString(), 320, 240, 2, 48000, 131072, 16, 25));
        const outtest::ParameterSets sets = outtest::FindParameterSets(media.pictures[0].bytes);
        ASSERT_TRUE(writer.AddVideoTrack(sets.sps.pData, sets.sps.iLength, sets.pps.pData, sets.pps.iLength));
        ASSERT_TRUE(writer.AddAudioTrack());
        for (const FrameHolderPtr& frame : outtest::Interleave(media, 0, 0, pictures)) {
            if (frame->iType == FrameHolder::kVideo)
                writer.WriteVideoFrame(frame->pData, frame->iLength, frame->llTimestamp, frame->llTimestamp,
                                       frame->bKeyFrame != 0);
            else
                writer.WriteAudioFrame(frame->pData, frame->iLength, frame->llTimestamp);
        }
    }

    static double FormatSeconds(const QString& file)
    {
        const outtest::ProcessResult r = outtest::RunProcess(
            "ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file});
        return r.finished && r.exitCode == 0 ? r.out.trimmed().toDouble() : -1;
    }

    QTemporaryDir mediaDir;
    QString folder;
    QStringList files;
};

TEST_P(MainWindowAfterAKillTest, FinishedRecordingsAreToldOnceAfterTheWindowShows)
{
    EXPECT_TRUE(boxes.isEmpty()) << "told before the window shows: " << boxes.join('\n').toStdString();
    window->show();
    ASSERT_TRUE(tstest::WaitUntil([this] { return !boxes.isEmpty(); }, tstest::kProcessWaitMs)) << "never told";
    window->hide();
    window->show();
    QCoreApplication::processEvents();
    ASSERT_EQ(boxes.size(), 1) << boxes.join('\n').toStdString();
    const QString& told = boxes.front();
    EXPECT_TRUE(told.startsWith(QStringLiteral("提示|"))) << told.toStdString();
    EXPECT_TRUE(told.contains(QDir::toNativeSeparators(QFileInfo(folder).absoluteFilePath()))) << told.toStdString();
    // Each file by its name with the whole seconds it plays, and it does play.
    for (const QString& file : files) {
        SCOPED_TRACE(file.toStdString());
        EXPECT_FALSE(QFileInfo::exists(file + ".journal"));
        EXPECT_EQ(outtest::DecodeErrors(file).toStdString(), "");
        const double seconds = FormatSeconds(file);
        ASSERT_GT(seconds, 1.0);
        const QString name = QFileInfo(file).fileName();
        const int at = told.indexOf(name);
        ASSERT_GE(at, 0) << told.toStdString();
        const QRegularExpressionMatch length = QRegularExpression(QStringLiteral("(\\d+)秒")).match(told, at);
        ASSERT_TRUE(length.hasMatch()) << told.toStdString();
        EXPECT_NEAR(length.captured(1).toInt(), seconds, 1.0) << told.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(OneOrSeveral, MainWindowAfterAKillTest, ::testing::Values(1, 2));

}  // namespace
