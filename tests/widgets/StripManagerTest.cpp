// The channel column with the real input-source manager, wired as the main window wires it
// (manager on its input thread, the bus's open and close requests calling it on the GUI
// thread): play time and slider, a seek by the slider, "清空", and "重载" after an exchange.
// Pictures reach a recording preview sink, so what the channel really plays is seen.
#include "ITsPreviewSink.h"
#include "PCMWaveOutAudioOutputStream.h"
#include "TSEducationClientExMedia.h"
#include "TSEducationEventManger.h"
#include "TSInputSourceManger.h"
#include "TSPlayerLayoutWidget.h"
#include "TSPlayerWidget.h"
#include "TestSupport.h"
#include "TsMediaAudioPlayer.h"
#include "WidgetsFixture.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

namespace {

using namespace widgetstest;

struct Drawn {
    const QWidget* host = nullptr;
    int64_t position = 0;
    int64_t arrivalMs = 0;
};

std::mutex g_drawMutex;
std::vector<Drawn> g_drawn;

// Records every picture a channel player shows, with the preview host it was attached to.
class RecordingPreview : public ITsPreviewSink {
public:
    bool Attach(QWidget* pHost) override
    {
        m_pHost = pHost;
        return true;
    }
    void Draw(const FrameHolder& picture) override
    {
        std::lock_guard<std::mutex> lock(g_drawMutex);
        g_drawn.push_back({m_pHost, picture.llPosition, GetTimeMs()});
    }
    void ReleaseRendering() override {}
    void Stop() override {}

private:
    const QWidget* m_pHost = nullptr;
};

// Pictures drawn into one strip's preview since a moment.
std::vector<int64_t> DrawnPositions(const TSPlayerWidget* strip, int64_t sinceMs = 0)
{
    std::lock_guard<std::mutex> lock(g_drawMutex);
    std::vector<int64_t> positions;
    for (const Drawn& d : g_drawn) {
        if (d.host == strip->previewHost() && d.arrivalMs >= sinceMs)
            positions.push_back(d.position);
    }
    return positions;
}

// No sound device in the tests: playout blocks are accepted and dropped.
class SilentStream : public PCMWaveOutAudioOutputStream {
public:
    using PCMWaveOutAudioOutputStream::PCMWaveOutAudioOutputStream;
    bool Open() override { return true; }
    bool Start() override { return true; }
    int Stop() override { return 1; }
    int Close() override { return 0; }
    bool Write(const std::shared_ptr<FrameHolder>&) override { return true; }
};

// Seconds shown before the slash of "hh:mm:ss/hh:mm:ss"; -1 when the text is not that.
int ShownSeconds(const QLabel* time)
{
    const QStringList parts = time->text().section(QLatin1Char('/'), 0, 0).split(QLatin1Char(':'));
    if (parts.size() != 3)
        return -1;
    return parts[0].toInt() * 3600 + parts[1].toInt() * 60 + parts[2].toInt();
}

std::string ShownTotal(const QLabel* time)
{
    return time->text().section(QLatin1Char('/'), 1, 1).toStdString();
}

// Lines Qt prints while a call runs (dumpObjectInfo writes through qDebug).
QStringList g_qtLines;
void CollectQtLine(QtMsgType, const QMessageLogContext&, const QString& line)
{
    g_qtLines << line;
}

// How many connections a strip's signal has to the manager's slot.
int ConnectionsToManager(TSPlayerWidget* strip, const char* signal, const char* slot)
{
    g_qtLines.clear();
    QtMessageHandler previous = qInstallMessageHandler(&CollectQtLine);
    strip->dumpObjectInfo();
    qInstallMessageHandler(previous);
    int count = 0;
    bool inSignal = false;
    for (const QString& line : g_qtLines) {
        const QString text = line.trimmed();
        if (text.startsWith(QLatin1String("signal:")))
            inSignal = text.endsWith(QLatin1String(signal));
        else if (inSignal && text.startsWith(QLatin1String("--> TSInputSourceManger::")) &&
                 text.endsWith(QLatin1String(slot)))
            ++count;
    }
    return count;
}

class StripManagerTest : public OfflineWidgetsTest {
protected:
    static void SetUpTestSuite()
    {
        clips = new QTemporaryDir();
        // One keyframe a second, so a seek lands within a second before the asked position.
        auto make = [](const QString& name, int seconds) {
            const QString path = clips->filePath(name);
            const QString length = QString::number(seconds);
            const bool made = tstest::RunFfmpeg(
                {"-f", "lavfi", "-i", "testsrc=size=160x96:rate=25:duration=" + length, "-f", "lavfi", "-i",
                 "sine=frequency=1000:sample_rate=48000:duration=" + length, "-c:v", "libx264", "-preset",
                 "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path});
            return made ? path : QString();
        };
        longClip = make("eight.mp4", 8);
        shortClip = make("five.mp4", 5);
        // A minute of sound only: longer than any wait below, so only a seek gets to 60 %.
        auto makeSound = [](const QString& name, const QStringList& codec) {
            const QString path = clips->filePath(name);
            const bool made =
                tstest::RunFfmpeg(QStringList{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=60"} +
                                  codec + QStringList{path});
            return made ? path : QString();
        };
        wavClip = makeSound("minute.wav", {"-c:a", "pcm_s16le"});
        opusClip = makeSound("minute-opus.mp4", {"-c:a", "libopus"});
    }
    static void TearDownTestSuite()
    {
        delete clips;
        clips = nullptr;
    }

    void SetUp() override
    {
        OfflineWidgetsTest::SetUp();
        ASSERT_FALSE(longClip.isEmpty());
        ASSERT_FALSE(shortClip.isEmpty());
        ASSERT_FALSE(wavClip.isEmpty());
        ASSERT_FALSE(opusClip.isEmpty());
        {
            std::lock_guard<std::mutex> lock(g_drawMutex);
            g_drawn.clear();
        }
        TsSetPreviewSinkFactory([]() -> std::unique_ptr<ITsPreviewSink> { return std::make_unique<RecordingPreview>(); });
        TsMediaAudioPlayer::SetStreamFactory([](int rate, int channels, int bits) -> std::unique_ptr<PCMWaveOutAudioOutputStream> {
            return std::make_unique<SilentStream>(rate, channels, bits);
        });
        manager = TsMediaCreateInputManager(&input);
        // The main window's slotOpenVideo / slotCloseVideo.
        window = std::make_unique<QObject>();
        QObject::connect(bus, &TSEducationEventManger::SignalOpenVideo, window.get(), [this](struOpenVideo record) {
            raised.push_back(record);
            TsMediaOpenVideo(manager, record);
        });
        QObject::connect(bus, &TSEducationEventManger::SignalCloseVideo, window.get(),
                [this](int index) { TsMediaCloseVideo(manager, index); });
        column = std::make_unique<TSPlayerLayoutWidget>();
        column->show();
        ASSERT_EQ(column->Players().size(), 2);
        top = column->Players()[0];
        bottom = column->Players()[1];
    }
    void TearDown() override
    {
        // The main window's close: input thread first, then the manager closes its channels.
        window.reset();
        input.quit();
        input.wait();
        delete manager;
        manager = nullptr;
        column.reset();
        TsSetPreviewSinkFactory(nullptr);
        TsMediaAudioPlayer::SetStreamFactory(nullptr);
        OfflineWidgetsTest::TearDown();
    }

    // The strip's load button, the menu entry picked and the file dialog answered.
    void Choose(TSPlayerWidget* strip, const QString& entry, const QString& file = QString())
    {
        TsFileDialog::SetTestHook([file](QWidget*, const QString&) { return file; });
        TsModalDialog::SetMenuHook([entry](QMenu* menu) -> QAction* {
            for (QAction* action : menu->actions()) {
                if (action->text() == entry)
                    return action;
            }
            return nullptr;
        });
        Child<QPushButton>(strip, "m_pOpenfileBTN")->click();
        TsModalDialog::SetMenuHook({});
        TsFileDialog::SetTestHook({});
    }

    // Waits until the strip shows at least `seconds` of play time and the slider `value`.
    static bool ShowsAtLeast(TSPlayerWidget* strip, int seconds, int value, int timeoutMs = tstest::kProcessWaitMs)
    {
        auto* time = Child<QLabel>(strip, "m_pstTime");
        auto* slider = Child<QSlider>(strip, "m_pTestSlider");
        return tstest::WaitUntil([&] { return ShownSeconds(time) >= seconds && slider->value() >= value; }, timeoutMs);
    }

    static QTemporaryDir* clips;
    static QString longClip;
    static QString shortClip;
    static QString wavClip;
    static QString opusClip;
    QThread input;
    TSInputSourceManger* manager = nullptr;
    std::unique_ptr<QObject> window;
    std::unique_ptr<TSPlayerLayoutWidget> column;
    TSPlayerWidget* top = nullptr;
    TSPlayerWidget* bottom = nullptr;
    std::vector<struOpenVideo> raised;
};
QTemporaryDir* StripManagerTest::clips = nullptr;
QString StripManagerTest::longClip;
QString StripManagerTest::shortClip;
QString StripManagerTest::wavClip;
QString StripManagerTest::opusClip;

// Mouse on the slider's handle, dragged to `value`, released.
void DragSlider(QSlider* slider, int value, const std::function<void()>& whilePressed)
{
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.subControls = QStyle::SC_All;
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    option.singleStep = slider->singleStep();
    option.pageStep = slider->pageStep();
    const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
    const QRect groove = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);
    const QPoint from = handle.center();
    const int span = groove.width() - handle.width();
    const QPoint to(from.x() + QStyle::sliderPositionFromValue(slider->minimum(), slider->maximum(), value, span) -
                        QStyle::sliderPositionFromValue(slider->minimum(), slider->maximum(), slider->value(), span),
                    from.y());
    QMouseEvent press(QEvent::MouseButtonPress, from, slider->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(slider, &press);
    QMouseEvent move(QEvent::MouseMove, to, slider->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(slider, &move);
    whilePressed();
    QMouseEvent release(QEvent::MouseButtonRelease, to, slider->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(slider, &release);
}

TEST_F(StripManagerTest, TimeAdvancesAndASliderDragPausesSeeksAndResumesOnce)
{
    auto* time = Child<QLabel>(top, "m_pstTime");
    auto* slider = Child<QSlider>(top, "m_pTestSlider");
    auto* play = Child<QPushButton>(top, "m_pPlay");
    for (int open = 0; open < 3; ++open)
        Choose(top, QStringLiteral("打开视频文件"), longClip);
    ASSERT_EQ(raised.size(), 3u);
    ASSERT_EQ(manager->ChannelCount(), 1);
    TsInputChannelPtr channel = manager->FindChannel(0);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->stOpenVideo.strPath.toStdString(), longClip.toStdString());
    EXPECT_EQ(channel->stOpenVideo.pWidget, top->previewHost());

    ASSERT_TRUE(ShowsAtLeast(top, 0, 5)) << time->text().toStdString();
    EXPECT_EQ(ShownTotal(time), "00:00:08");
    const int seconds = ShownSeconds(time);
    const int value = slider->value();
    ASSERT_TRUE(ShowsAtLeast(top, seconds + 1, value + 10)) << "time and slider advance: " << time->text().toStdString();
    EXPECT_TRUE(play->isChecked());
    ASSERT_LT(slider->value(), 45) << "the drag below must go forward";

    // Opened three times, the strip is still connected once to each of the manager's slots.
    EXPECT_EQ(ConnectionsToManager(top, "SignalPlay(int,bool)", "slotPlayerPlay(int,bool)"), 1);
    EXPECT_EQ(ConnectionsToManager(top, "SignalFileSeek(int,int)", "slotPlayerFileSeek(int,int)"), 1);

    QSignalSpy plays(top, &TSPlayerWidget::SignalPlay);
    QSignalSpy seeks(top, &TSPlayerWidget::SignalFileSeek);
    int64_t pausedAt = -1;
    bool frozen = false;
    DragSlider(slider, 60, [&] {
        EXPECT_FALSE(play->isChecked());
        ASSERT_TRUE(tstest::WaitUntil([&] { return channel->bPaused.load(); }, tstest::kProcessWaitMs)) << "the press pauses";
        tstest::WaitUntil([] { return false; }, 150);  // a picture already due may still show
        const int64_t since = GetTimeMs();
        const std::vector<int64_t> before = DrawnPositions(top);
        ASSERT_FALSE(before.empty());
        pausedAt = *std::max_element(before.begin(), before.end());
        tstest::WaitUntil([] { return false; }, 600);
        const std::vector<int64_t> during = DrawnPositions(top, since);
        frozen = during.empty() || *std::max_element(during.begin(), during.end()) <= pausedAt;
    });
    EXPECT_TRUE(frozen) << "pictures went on past " << pausedAt << " ms while paused";
    const int64_t released = GetTimeMs();

    ASSERT_EQ(plays.count(), 2);
    EXPECT_EQ(plays[0], (QList<QVariant>{0, true}));
    EXPECT_EQ(plays[1], (QList<QVariant>{0, false}));
    ASSERT_EQ(seeks.count(), 1);
    const int percent = seeks[0][1].toInt();
    EXPECT_EQ(seeks[0][0].toInt(), 0);
    EXPECT_NEAR(percent, 60, 3);
    EXPECT_TRUE(play->isChecked());

    // The channel plays again from near the asked position (a keyframe up to a second before).
    const int64_t target = int64_t{8000} * percent / 100;
    auto nearTarget = [&](int64_t p) { return p >= target - 1100 && p <= target + 1500; };
    ASSERT_TRUE(tstest::WaitUntil(
        [&] {
            const auto after = DrawnPositions(top, released);
            return std::any_of(after.begin(), after.end(), nearTarget);
        },
        tstest::kProcessWaitMs))
        << "no picture near " << target << " ms after the seek";
    EXPECT_TRUE(tstest::WaitUntil([&] { return !channel->bPaused.load() && !channel->bSeekPending.load(); }, tstest::kProcessWaitMs));
    const auto seeked = DrawnPositions(top, released);
    int64_t landed = 0;
    for (int64_t p : seeked) {
        if (nearTarget(p))
            landed = std::max(landed, p);
    }
    ASSERT_TRUE(tstest::WaitUntil(
        [&] {
            const auto after = DrawnPositions(top, released);
            return std::any_of(after.begin(), after.end(), [&](int64_t p) { return p >= landed + 400 && p < 8000; });
        },
        tstest::kProcessWaitMs))
        << "the channel does not play on from " << landed << " ms";
    // The time comes to the strip as queued signals: a busy event loop shows it later, not never.
    EXPECT_TRUE(ShowsAtLeast(top, static_cast<int>(target / 1000 - 1), percent - 15))
        << time->text().toStdString() << ", slider " << slider->value();
    EXPECT_EQ(plays.count(), 2);
    EXPECT_EQ(seeks.count(), 1);
}

// Without pictures the sound tells the time: it advances with the slider, the total is the
// file's, and a drag to 60 % plays on from there.
TEST_F(StripManagerTest, AFileWithoutPicturesShowsItsTimeAndSeeksByTheSlider)
{
    struct Case {
        const char* what;
        QString file;
    } const cases[] = {
        {"wav", wavClip},
        {"opus in mp4", opusClip},
    };
    auto* time = Child<QLabel>(top, "m_pstTime");
    auto* slider = Child<QSlider>(top, "m_pTestSlider");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Choose(top, QStringLiteral("打开视频文件"), c.file);
        ASSERT_TRUE(ShowsAtLeast(top, 1, 1)) << time->text().toStdString() << ", slider " << slider->value();
        EXPECT_EQ(ShownTotal(time), "00:01:00");
        const int seconds = ShownSeconds(time);
        ASSERT_TRUE(ShowsAtLeast(top, seconds + 2, slider->value() + 2))
            << "time and slider advance: " << time->text().toStdString() << ", slider " << slider->value();
        ASSERT_LT(slider->value(), 45) << "the drag below must go forward";

        QSignalSpy seeks(top, &TSPlayerWidget::SignalFileSeek);
        DragSlider(slider, 60, [] {});
        ASSERT_EQ(seeks.count(), 1);
        const int percent = seeks[0][1].toInt();
        EXPECT_NEAR(percent, 60, 3);
        const int target = 60 * percent / 100;
        ASSERT_TRUE(ShowsAtLeast(top, target - 1, percent - 2))
            << "no time near " << target << " s after the seek: " << time->text().toStdString();
        const int landed = ShownSeconds(time);
        EXPECT_LE(landed, target + 5) << "landed past the asked position: " << time->text().toStdString();
        EXPECT_TRUE(ShowsAtLeast(top, landed + 2, percent + 1))
            << "the sound does not play on from " << landed << " s: " << time->text().toStdString() << ", slider "
            << slider->value();

        Choose(top, QStringLiteral("清空"));
        // Times the closed channel sent before it stopped reach the strip now, while it shows
        // nothing, and not once the next file plays.
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(time->text().toStdString(), "00:00:00/00:00:00");
    }
}

TEST_F(StripManagerTest, ClearClosesTheChannelAndResetsTheStrip)
{
    auto* time = Child<QLabel>(top, "m_pstTime");
    auto* slider = Child<QSlider>(top, "m_pTestSlider");
    auto* play = Child<QPushButton>(top, "m_pPlay");
    Choose(top, QStringLiteral("打开视频文件"), longClip);
    ASSERT_TRUE(ShowsAtLeast(top, 1, 13)) << time->text().toStdString();

    Choose(top, QStringLiteral("清空"));
    EXPECT_EQ(manager->FindChannel(0).get(), nullptr);
    EXPECT_EQ(manager->ChannelCount(), 0);
    const int64_t closed = GetTimeMs();
    // Reports already on their way must not bring the time back.
    tstest::WaitUntil([] { return false; }, 500);
    EXPECT_EQ(time->text().toStdString(), "00:00:00/00:00:00");
    EXPECT_EQ(slider->value(), 0);
    EXPECT_FALSE(play->isChecked());
    EXPECT_TRUE(DrawnPositions(top, closed).empty());

    // Nothing is left for "重载".
    const size_t opens = raised.size();
    Choose(top, QStringLiteral("重载"));
    EXPECT_EQ(raised.size(), opens);
    EXPECT_EQ(manager->ChannelCount(), 0);
}

// A file that cannot be opened closes its channel at once: the strip is empty (not playing,
// no clock) and one box names the file and the reason; a good file opens after it as before.
TEST_F(StripManagerTest, AFileThatCannotBeOpenedSaysSoAndLeavesTheChannelEmpty)
{
    QTemporaryDir bad;
    const auto write = [&bad](const QString& name, const QByteArray& bytes) {
        QFile file(bad.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        return file.fileName();
    };
    QByteArray noise(64 * 1024, '\0');
    uint32_t state = 2463534242u;
    for (char& c : noise) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
    }
    // The clip's moov is at its end: half the file is sample data only.
    QFile clip(shortClip);
    ASSERT_TRUE(clip.open(QIODevice::ReadOnly));
    const QByteArray whole = clip.readAll();
    ASSERT_LT(whole.indexOf("mdat"), whole.indexOf("moov"));

    struct Case {
        const char* what;
        QString entry;
        QString file;
        QString reason;
    } const cases[] = {
        {"zero bytes", QStringLiteral("打开视频文件"), write("empty.mp4", {}), QStringLiteral("格式无法识别")},
        {"random bytes", QStringLiteral("打开视频文件"), write("noise.mp4", noise), QStringLiteral("格式无法识别")},
        {"moov cut off", QStringLiteral("打开视频文件"), write("cut.mp4", whole.left(whole.size() / 2)),
         QStringLiteral("格式无法识别")},
        {"zero-byte picture", QStringLiteral("打开图片"), write("empty.png", {}), QStringLiteral("格式无法识别")},
        {"missing file", QStringLiteral("打开视频文件"), bad.filePath("gone.mp4"), QStringLiteral("文件不存在")},
    };
    auto* time = Child<QLabel>(top, "m_pstTime");
    auto* play = Child<QPushButton>(top, "m_pPlay");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes.clear();
        Choose(top, c.entry, c.file);
        ASSERT_TRUE(tstest::WaitUntil([&] { return !boxes.isEmpty(); }, tstest::kProcessWaitMs)) << "nothing said";
        // Anything else on its way would show here.
        tstest::WaitUntil([] { return false; }, 300);
        EXPECT_EQ(boxes, QStringList(QStringLiteral("提示|无法打开文件: %1（%2）").arg(QFileInfo(c.file).fileName(),
                                                                                      c.reason)));
        EXPECT_EQ(manager->ChannelCount(), 0);
        EXPECT_FALSE(play->isChecked());
        EXPECT_EQ(time->text().toStdString(), "00:00:00/00:00:00");
    }

    boxes.clear();
    Choose(top, QStringLiteral("打开视频文件"), shortClip);
    EXPECT_TRUE(ShowsAtLeast(top, 1, 13)) << time->text().toStdString();
    EXPECT_NE(manager->FindChannel(0).get(), nullptr);
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(" / ").toStdString();
}

TEST_F(StripManagerTest, ReloadAfterAnExchangeOpensOnTheStripsNewChannel)
{
    Choose(top, QStringLiteral("打开视频文件"), longClip);
    Choose(bottom, QStringLiteral("打开视频文件"), shortClip);
    ASSERT_TRUE(ShowsAtLeast(top, 0, 3));
    ASSERT_TRUE(ShowsAtLeast(bottom, 0, 3));
    TSPlayerWidget* first = top;    // plays the long clip
    TSPlayerWidget* second = bottom;  // plays the short clip

    Child<QPushButton>(second, "m_pChangeVideo")->click();
    ASSERT_EQ(first->GetIndex(), 1);
    ASSERT_EQ(second->GetIndex(), 0);
    ASSERT_TRUE(tstest::WaitUntil(
        [&] {
            auto main = manager->FindChannel(0);
            return main && main->stOpenVideo.strPath == shortClip;
        },
        tstest::kProcessWaitMs))
        << "the manager swaps its channels on the same request";
    const TsInputChannelPtr mainBefore = manager->FindChannel(0);
    const TsInputChannelPtr pipBefore = manager->FindChannel(1);
    ASSERT_TRUE(pipBefore);

    const size_t opens = raised.size();
    Choose(first, QStringLiteral("重载"));
    ASSERT_EQ(raised.size(), opens + 1);
    const struOpenVideo& record = raised.back();
    EXPECT_EQ(record.iIndex, 1);
    EXPECT_EQ(record.iType, 1);
    EXPECT_EQ(record.strPath.toStdString(), longClip.toStdString());
    EXPECT_EQ(record.pWidget, first->previewHost());
    EXPECT_EQ(record.pOwner, first);

    EXPECT_EQ(manager->ChannelCount(), 2);
    const TsInputChannelPtr pip = manager->FindChannel(1);
    ASSERT_TRUE(pip);
    EXPECT_NE(pip.get(), pipBefore.get()) << "channel 1 is opened anew";
    EXPECT_EQ(pip->stOpenVideo.strPath.toStdString(), longClip.toStdString());
    EXPECT_EQ(pip->stOpenVideo.iIndex, 1);
    EXPECT_EQ(manager->FindChannel(0).get(), mainBefore.get()) << "the other channel is left alone";

    // Each strip hears its own channel: the reloaded one from the start, the other one on.
    auto* firstTime = Child<QLabel>(first, "m_pstTime");
    auto* secondTime = Child<QLabel>(second, "m_pstTime");
    const int64_t reloaded = GetTimeMs();
    // Closing the old channel 1 ends its player before the new one starts: these are the new one's.
    ASSERT_TRUE(tstest::WaitUntil([&] { return !DrawnPositions(first, reloaded).empty(); }, tstest::kProcessWaitMs));
    EXPECT_LE(DrawnPositions(first, reloaded).front(), 500) << "the reloaded clip starts over";
    EXPECT_TRUE(ShowsAtLeast(first, 1, 13)) << firstTime->text().toStdString();
    EXPECT_EQ(ShownTotal(firstTime), "00:00:08");
    EXPECT_EQ(ShownTotal(secondTime), "00:00:05");
    EXPECT_FALSE(DrawnPositions(second, reloaded).empty());
}

}  // namespace
