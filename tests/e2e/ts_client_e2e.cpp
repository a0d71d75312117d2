// The client as a teacher uses it, driven from inside the real start-up function: key presses
// into the login dialog, clicks on the real toolbar and channel strip, a double-click on the
// course row. Only the pop-up menu, the file dialog and the message boxes are answered through
// their seams. One line per step ("e2e: ...", on stdout or into $TSE2E_STEPS); a step that fails prints
// "e2e: FAIL <reason>" and the program leaves with code 3 through the ordinary teardown.
// When every step passed it prints "e2e: ready" and keeps running until its window is closed.
// The client's two boxes are told apart by their kind, not their text: an information box holds
// the teacher until answered and says a start was refused or something failed ("box ..."), so
// the run fails at its next check; a notice tells of the machine or a peer while the lesson goes
// on (a channel's sound cut short on a busy machine, the ingest gone away), so it is recorded
// ("notice ...") and the run goes on. A test whose subject is a notice looks for that line.
//
// Environment: TSE2E_CLIP (file to open on channel 0), TSE2E_SHOT (PNG of the screen area of
// the window, taken while live), TSE2E_LIVE_MS (how long to stay live before the picture),
// TSE2E_STEPS (file the step lines are appended to instead of stdout), TSE2E_SHOW_NOTICES (set: the
// notices are also shown for real, as the teacher sees them, for the screenshot), TSE2E_DESKTOP_MIX (set:
// channel 0 shares the desktop instead of a clip, and "系统声音" is mixed in through the mixing
// dialog before going live), TSE2E_MIX_SYSTEM_SOUND (set: "系统声音" is mixed into the clip's channel
// the same way). With TSE2E_RECORD_DIR set, the live settings are chosen in their
// dialogs before going live (4:3, 标清, recording into that folder; 15/s, CBR, 44100 Hz,
// 128 kbit/s, kept proportions), changed while live (16:9, 高清, 25/s, VBR), and the broadcast
// is stopped and started again once; with TSE2E_ONE_BROADCAST set as well, the first broadcast
// just keeps running.
// Capture devices instead of the clip: TSE2E_CAMERA_GRAPH (a lavfi graph registered as the
// camera "测试摄像头" before start-up, with the synthetic capture card enabled beside it),
// TSE2E_AUDIO_SOURCE (PulseAudio source name of the sound device chosen with the camera),
// TSE2E_CARD_MODE (display mode of the card opened on channel 1, laid into channel 0's picture
// at the top right).
#include "TSApplication.h"
#include "TSEducationConfigManger.h"
#include "TSOpenDevice.h"
#include "TsCaptureCard.h"
#include "TsDShowDeviceDiscovery.h"
#include "TSCourseListWidget.h"
#include "TSEducationClientEx.h"
#include "TSInteractionWidget.h"
#include "TSLiveAdvanceSetDlg.h"
#include "TSLiveSetDlg.h"
#include "TSLoginDlg.h"
#include "TSMixAudioSetWidget.h"
#include "TSOutputManger.h"
#include "TSPlayerWidget.h"
#include "TsFileDialog.h"
#include "TsMessageBox.h"
#include "TsModalDialog.h"
#include "TsWidgetStyles.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

const QString kCourseName = QStringLiteral("演示课程");
const QString kCameraName = QStringLiteral("测试摄像头");
const QString kCardName = QStringLiteral("Blackmagic Synthetic Card");
const QString kNickName = QStringLiteral("演示老师");

// The steps go to the file named by TSE2E_STEPS when it is set, so that the client's own
// standard output can be judged; otherwise to standard output.
void Say(const QString& line)
{
    static FILE* const out = [] {
        const QByteArray path = qgetenv("TSE2E_STEPS");
        FILE* file = path.isEmpty() ? nullptr : std::fopen(path.constData(), "a");
        return file ? file : stdout;
    }();
    std::fprintf(out, "e2e: %s\n", line.toUtf8().constData());
    std::fflush(out);
}

// How long a window may take to show on a loaded machine; the waits end once it shows.
constexpr int kWindowWaitMs = 180000;

bool Wait(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(20);
    }
    return true;
}

class Driver : public QObject {
public:
    explicit Driver(TSEducationClientEx* window) : QObject(window), m_window(window)
    {
        m_clip = qEnvironmentVariable("TSE2E_CLIP");
        m_shot = qEnvironmentVariable("TSE2E_SHOT");
        m_recordDir = qEnvironmentVariable("TSE2E_RECORD_DIR");
        m_oneBroadcast = qEnvironmentVariableIsSet("TSE2E_ONE_BROADCAST");
        m_desktopMix = qEnvironmentVariableIsSet("TSE2E_DESKTOP_MIX");
        m_mixSystemSound = m_desktopMix || qEnvironmentVariableIsSet("TSE2E_MIX_SYSTEM_SOUND");
        m_liveMs = qEnvironmentVariableIntValue("TSE2E_LIVE_MS");
        m_devices = qEnvironmentVariableIsSet("TSE2E_CAMERA_GRAPH");
        m_audioSource = qEnvironmentVariable("TSE2E_AUDIO_SOURCE");
        m_cardMode = qEnvironmentVariable("TSE2E_CARD_MODE");
        if (m_liveMs <= 0)
            m_liveMs = 5000;

        m_showNotices = qEnvironmentVariableIsSet("TSE2E_SHOW_NOTICES");
        InstallBoxHook();
        TsModalDialog::SetDialogHook([this](QDialog* dialog) { return AnswerDialog(dialog); });
        TsModalDialog::SetMenuHook([this](QMenu* menu) -> QAction* {
            const QString entry = m_devices      ? QStringLiteral("接入设备")
                                  : m_desktopMix ? QStringLiteral("桌面共享")
                                                 : QStringLiteral("打开视频文件");
            for (QAction* action : menu->actions())
                if (action->text() == entry)
                    return action;
            Say(QStringLiteral("menu without ") + entry);
            return nullptr;
        });
        TsFileDialog::SetTestHook([this](QWidget*, const QString& title) {
            Say(QStringLiteral("file dialog %1").arg(title));
            return title == QStringLiteral("录像文件另存为") ? m_recordDir : m_clip;
        });

        m_poll.setInterval(50);
        connect(&m_poll, &QTimer::timeout, this, [this] { Poll(); });
        m_poll.start();
    }

    ~Driver() override
    {
        TsMessageBox::SetKindTestHook({});
        TsModalDialog::SetDialogHook({});
        TsModalDialog::SetMenuHook({});
        TsFileDialog::SetTestHook({});
    }

private:
    // First the login dialog (run by the start-up function's own exec), then the main window.
    void Poll()
    {
        if (!m_loginTyped) {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                auto* login = qobject_cast<TSLoginDlg*>(top);
                if (login && login->isVisible()) {
                    m_loginTyped = true;
                    if (!TypeLogin(login))
                        login->reject();
                    return;
                }
            }
            return;
        }
        if (m_window->isVisible()) {
            m_poll.stop();
            if (!RunLesson())
                QCoreApplication::exit(3);
        }
    }

    bool Fail(const QString& reason)
    {
        Say(QStringLiteral("FAIL ") + reason);
        return false;
    }

    bool TypeLogin(TSLoginDlg* login)
    {
        if (!QTest::qWaitForWindowExposed(login, kWindowWaitMs))
            return Fail(QStringLiteral("login dialog not exposed"));
        login->activateWindow();
        Wait([login] { return QApplication::activeWindow() == login; }, kWindowWaitMs);
        if (login->focusWidget() != login->userNameEdit())
            return Fail(QStringLiteral("focus is not in the user name field"));
        QTest::keyClicks(login->focusWidget(), QStringLiteral("demo"));
        QTest::keyClick(login->focusWidget(), Qt::Key_Tab);
        if (login->focusWidget() != login->passwordEdit())
            return Fail(QStringLiteral("Tab did not move to the password field"));
        QTest::keyClicks(login->focusWidget(), QStringLiteral("demo123"));
        Say(QStringLiteral("login typed"));
        QTest::keyClick(login->focusWidget(), Qt::Key_Return);
        return true;
    }

    int AnswerDialog(QDialog* dialog)
    {
        if (auto* live = qobject_cast<TSLiveSetDlg*>(dialog))
            return ChooseLiveSettings(live);
        if (auto* advanced = qobject_cast<TSLiveAdvanceSetDlg*>(dialog))
            return ChooseAdvancedSettings(advanced);
        if (auto* devices = qobject_cast<TSOpenDevice*>(dialog))
            return AnswerDeviceDialog(devices);
        // The desktop dialog: the whole desktop, shared.
        if (dialog->objectName() == QStringLiteral("TSDesktopDialog")) {
            auto* desktop = dialog->findChild<QAbstractButton*>(QStringLiteral("m_pDesktopCapture"));
            auto* share = dialog->findChild<QAbstractButton*>(QStringLiteral("m_pShare"));
            if (!desktop || !share) {
                Fail(QStringLiteral("desktop dialog without its buttons"));
                return QDialog::Rejected;
            }
            // The hook has the dialog before it shows: clicked as buttons, not by the mouse.
            desktop->click();
            auto* list = dialog->findChild<QListWidget*>(QStringLiteral("m_pWindowList"));
            auto* firstMonitor = list && list->count() > 0
                                     ? qobject_cast<QCheckBox*>(list->itemWidget(list->item(0)))
                                     : nullptr;
            if (!firstMonitor) {
                Fail(QStringLiteral("desktop dialog lists no monitor"));
                return QDialog::Rejected;
            }
            firstMonitor->click();
            share->click();
            return dialog->result();
        }
        auto* courses = qobject_cast<TSCourseListWidget*>(dialog);
        if (!courses) {
            Fail(QStringLiteral("unexpected dialog %1").arg(dialog->metaObject()->className()));
            return QDialog::Rejected;
        }
        // The real dialog runs; the teacher double-clicks the demo course once the page is in.
        QPointer<QDialog> guard(dialog);
        QTimer::singleShot(0, dialog, [this, guard] {
            if (guard && !PickCourse(guard))
                guard->reject();
        });
        return dialog->exec();
    }

    // The teacher picks the device m_nextDevice names, the sound device whose PulseAudio source
    // is TSE2E_AUDIO_SOURCE, and the camera's largest size or the card's mode.
    int AnswerDeviceDialog(TSOpenDevice* dialog)
    {
        const int video = dialog->m_pVideoList->findText(m_nextDevice);
        if (video < 0) {
            Fail(QStringLiteral("no %1 among the video devices").arg(m_nextDevice));
            return QDialog::Rejected;
        }
        dialog->m_pVideoList->setCurrentIndex(video);
        emit dialog->m_pVideoList->textActivated(m_nextDevice);
        std::vector<DShowAudioDevice> sound;
        TsDShowDeviceDiscovery::GetInstance()->GetAudioDevices(sound);
        for (const DShowAudioDevice& device : sound)
            if (QString::fromStdString(device.displayName) == m_audioSource)
                dialog->m_pAudioList->setCurrentText(QString::fromStdString(device.name));
        if (dialog->m_pAudioList->currentIndex() < 0) {
            Fail(QStringLiteral("no sound device for the PulseAudio source %1").arg(m_audioSource));
            return QDialog::Rejected;
        }
        if (m_nextDevice == kCardName)
            dialog->m_pMode->setCurrentText(m_cardMode);
        Say(QStringLiteral("device %1, sound %2, size %3, mode %4")
                .arg(m_nextDevice, dialog->m_pAudioList->currentText(), dialog->m_pResolutionCombox->currentText(),
                     dialog->m_pMode->currentText()));
        QTest::mouseClick(dialog->m_pSure, Qt::LeftButton);
        return dialog->result();
    }

    // Channel 0: the camera with the chosen sound device; channel 1: the card, laid into
    // channel 0's picture at the top right.
    bool OpenDevices()
    {
        const std::pair<int, QString> opens[] = {{0, kCameraName}, {1, kCardName}};
        for (const auto& open : opens) {
            TSPlayerWidget* strip = ChannelStrip(open.first);
            if (!strip)
                return Fail(QStringLiteral("no strip for channel %1").arg(open.first));
            auto* openButton = Named<QPushButton>(strip, "m_pOpenfileBTN");
            auto* play = Named<QPushButton>(strip, "m_pPlay");
            if (!openButton || !play)
                return false;
            m_nextDevice = open.second;
            QTest::mouseClick(openButton, Qt::LeftButton);
            if (!Wait([play] { return play->isChecked(); }, kWindowWaitMs))
                return Fail(QStringLiteral("channel %1 did not take %2").arg(open.first).arg(open.second));
            Say(QStringLiteral("opened %1 on channel %2").arg(open.second).arg(open.first));
        }
        TSEducationConfigManger::GetInstance()->setPipConfig(true, 1.0f, 1.0f, 0.3f);
        return true;
    }

    bool PickCourse(QDialog* dialog)
    {
        auto* table = dialog->findChild<QTableWidget*>(QStringLiteral("m_pCourseList"));
        if (!table)
            return Fail(QStringLiteral("course list without m_pCourseList"));
        QTableWidgetItem* row = nullptr;
        Wait([&] {
            const auto found = table->findItems(kCourseName, Qt::MatchExactly);
            row = found.isEmpty() ? nullptr : found.front();
            return row != nullptr;
        }, kWindowWaitMs);
        if (!row)
            return Fail(QStringLiteral("no row %1 in the course list").arg(kCourseName));
        table->scrollToItem(row);
        const QPoint centre = table->visualItemRect(row).center();
        Say(QStringLiteral("course row %1").arg(row->row()));
        // QTest's double-click is only the second press: the first click comes before it.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
        if (!Wait([dialog] { return !dialog->isVisible(); }, kWindowWaitMs))
            return Fail(QStringLiteral("the course list stays open after the double-click"));
        return true;
    }

    // The settings of the first broadcast, or those changed while it runs.
    struct LiveChoice {
        const char* aspect;
        const char* quality;
        const char* fps;
        const char* mode;
    };
    int ChooseLiveSettings(TSLiveSetDlg* dialog)
    {
        dialog->show();
        if (!QTest::qWaitForWindowExposed(dialog, kWindowWaitMs))
            Say(QStringLiteral("live settings dialog not exposed"));
        auto click = [&](const char* name) {
            if (auto* button = Named<QAbstractButton>(dialog, name))
                QTest::mouseClick(button, Qt::LeftButton);
        };
        click(m_choice.aspect);
        click(m_choice.quality);
        // A check box takes clicks on its box and label only, not across its whole width.
        auto* save = Named<QCheckBox>(dialog, "m_bSaveVideo");
        if (save && !save->isChecked())
            QTest::mouseClick(save, Qt::LeftButton, Qt::NoModifier, QPoint(6, save->height() / 2));
        click("m_pSelectSaveAddr");
        click("m_pLiveAdvancedSet");
        click("m_butSave");
        return QDialog::Accepted;
    }
    int ChooseAdvancedSettings(TSLiveAdvanceSetDlg* dialog)
    {
        dialog->show();
        if (!QTest::qWaitForWindowExposed(dialog, kWindowWaitMs))
            Say(QStringLiteral("advanced settings dialog not exposed"));
        const std::pair<const char*, const char*> combos[] = {
            {"m_fps", m_choice.fps}, {"m_ctrlMode", m_choice.mode}, {"m_sampleRate", "44100"}, {"m_audBitrate", "128"}};
        for (const auto& combo : combos)
            if (auto* box = Named<QComboBox>(dialog, combo.first))
                box->setCurrentText(QString::fromLatin1(combo.second));
        auto* keep = Named<QCheckBox>(dialog, "m_bScaleByBili");
        if (keep && !keep->isChecked())
            QTest::mouseClick(keep, Qt::LeftButton, Qt::NoModifier, QPoint(6, keep->height() / 2));
        if (auto* button = Named<QPushButton>(dialog, "m_butSave"))
            QTest::mouseClick(button, Qt::LeftButton);
        return QDialog::Accepted;
    }
    bool SetLive(TSInteractionWidget* toolbar, const LiveChoice& choice)
    {
        m_choice = choice;
        auto* settingsButton = Named<QPushButton>(toolbar, "m_pstSetBtn");
        if (!settingsButton)
            return false;
        QTest::mouseClick(settingsButton, Qt::LeftButton);
        Say(QStringLiteral("settings saved %1 %2 %3 %4")
                .arg(QLatin1String(choice.aspect), QLatin1String(choice.quality), QLatin1String(choice.fps),
                     QLatin1String(choice.mode)));
        return true;
    }
    bool ClickLive(QPushButton* liveButton, bool on)
    {
        QTest::mouseClick(liveButton, Qt::LeftButton);
        TSOutputManger* output = TSOutputManger::GetInstance();
        if (!Wait([&] { return output && output->IsRunning() == on; }, kWindowWaitMs))
            return Fail(on ? QStringLiteral("the broadcast did not start") : QStringLiteral("the broadcast did not stop"));
        return true;
    }

    TSPlayerWidget* ChannelStrip(int index) const
    {
        for (TSPlayerWidget* strip : m_window->findChildren<TSPlayerWidget*>())
            if (strip->GetIndex() == index)
                return strip;
        return nullptr;
    }

    template <typename T>
    T* Named(QObject* parent, const char* name)
    {
        T* child = parent ? parent->findChild<T*>(QString::fromLatin1(name)) : nullptr;
        if (!child)
            Fail(QStringLiteral("no %1").arg(QLatin1String(name)));
        return child;
    }

    bool RunLesson()
    {
        if (!QTest::qWaitForWindowExposed(m_window, kWindowWaitMs))
            return Fail(QStringLiteral("main window not exposed"));
        TSInteractionWidget* toolbar = m_window->interactionWidget();
        auto* loginButton = Named<QPushButton>(toolbar, "m_pstLogin");
        if (!loginButton)
            return false;
        if (!Wait([&] { return loginButton->text() == kNickName; }, kWindowWaitMs))
            return Fail(QStringLiteral("toolbar shows %1, not the teacher's nickname").arg(loginButton->text()));
        Say(QStringLiteral("logged in as %1").arg(loginButton->text()));

        auto* courseButton = Named<QPushButton>(toolbar, "m_pCourseListBtn");
        if (!courseButton)
            return false;
        QTest::mouseClick(courseButton, Qt::LeftButton);
        if (!Wait([this] { return m_window->windowTitle().endsWith(kCourseName); }, kWindowWaitMs))
            return Fail(QStringLiteral("not joined: window title %1").arg(m_window->windowTitle()));
        Say(QStringLiteral("joined, title %1").arg(m_window->windowTitle()));

        TSPlayerWidget* strip = ChannelStrip(0);
        if (!strip)
            return Fail(QStringLiteral("no strip for channel 0"));
        auto* openButton = Named<QPushButton>(strip, "m_pOpenfileBTN");
        auto* playTime = Named<QLabel>(strip, "m_pstTime");
        if (!openButton || !playTime)
            return false;
        if (m_devices) {
            if (!OpenDevices())
                return false;
        } else {
            const QString timeZero = playTime->text();
            QTest::mouseClick(openButton, Qt::LeftButton);
            // The strip's clock is judged by the test from the "opened" line; the lesson goes on
            // either way, so the broadcast is checked too. Only a clip has a clock that moves.
            if (!m_clip.isEmpty())
                Wait([&] { return playTime->text() != timeZero; }, kWindowWaitMs);
            Say(QStringLiteral("opened, play time %1").arg(playTime->text()));
        }
        if (m_mixSystemSound && !MixSystemSound(strip))
            return false;

        auto* liveButton = Named<QPushButton>(toolbar, "m_pLiveBTN");
        auto* liveTime = Named<QLabel>(toolbar, "m_pTimeLabel");
        if (!liveButton || !liveTime)
            return false;
        if (!m_recordDir.isEmpty() && !SetLive(toolbar, {"m_p43", "m_pBiaoQing", "15", "CBR"}))
            return false;
        const QString liveZero = liveTime->text();
        QTest::mouseClick(liveButton, Qt::LeftButton);
        // A refused start answers with a box on the next turn of the event loop.
        // A notice meanwhile (a channel that lost sound while the machine was busy) is no refusal.
        const bool ticking = Wait([&] { return !m_boxes.isEmpty() || liveTime->text() != liveZero; }, kWindowWaitMs);
        if (!m_boxes.isEmpty())
            return Fail(QStringLiteral("live refused: %1").arg(m_boxes.join(" | ")));
        if (!ticking)
            return Fail(QStringLiteral("live time stays %1").arg(liveTime->text()));
        Say(QStringLiteral("live"));
        // On air from when the ingest takes frames: connecting takes longer on a loaded machine.
        TSOutputManger* running = TSOutputManger::GetInstance();
        if (!running || !Wait([&] { return running->IsPushFlowing(); }, kWindowWaitMs))
            return Fail(QStringLiteral("no frames reached the ingest"));
        Say(QStringLiteral("frames reach the ingest"));

        QTest::qWait(m_liveMs);
        if (!m_boxes.isEmpty())
            return Fail(QStringLiteral("box while live: %1").arg(m_boxes.join(" | ")));
        // The broadcast itself, and the toolbar that follows it through the bus.
        TSOutputManger* output = TSOutputManger::GetInstance();
        if (!output || !output->IsRunning())
            return Fail(QStringLiteral("the broadcast is not running"));
        if (liveButton->styleSheet() != TsLiveButtonStyle(true))
            return Fail(QStringLiteral("the toolbar fell back to not live"));
        Say(QStringLiteral("live for %1").arg(liveTime->text()));
        Say(QStringLiteral("play time %1").arg(playTime->text()));
        if (!m_recordDir.isEmpty() && !m_oneBroadcast) {
            // Saved while live: the running stream keeps its settings, the next one takes them.
            if (!SetLive(toolbar, {"m_p169", "m_pGaoQing", "25", "VBR"}))
                return false;
            QTest::qWait(2000);
            if (output->GetVideoParams().iWidth != 800)
                return Fail(QStringLiteral("the running stream changed its settings"));
            if (!ClickLive(liveButton, false) || !ClickLive(liveButton, true))
                return false;
            if (!Wait([&] { return output->IsPushFlowing(); }, kWindowWaitMs))
                return Fail(QStringLiteral("no frames of the second broadcast reached the ingest"));
            Say(QStringLiteral("second live %1x%2").arg(output->GetVideoParams().iWidth).arg(output->GetVideoParams().iHeight));
            if (!m_boxes.isEmpty())
                return Fail(QStringLiteral("box around the second broadcast: %1").arg(m_boxes.join(" | ")));
        }

        // What the screen shows: the root window's pixels under the main window, so the SDL
        // preview drawn into the strip's host is included.
        const QRect frame = m_window->geometry();
        const QPixmap shot = m_window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        if (m_shot.isEmpty() || !shot.save(m_shot, "PNG"))
            return Fail(QStringLiteral("cannot save the screenshot to %1").arg(m_shot));
        const QRect preview(strip->previewHost()->mapTo(m_window, QPoint(0, 0)), strip->previewHost()->size());
        Say(QStringLiteral("preview %1 %2 %3 %4")
                .arg(preview.x())
                .arg(preview.y())
                .arg(preview.width())
                .arg(preview.height()));
        Say(QStringLiteral("window %1").arg(m_window->winId()));
        Say(QStringLiteral("ready"));
        return true;
    }

    void InstallBoxHook()
    {
        TsMessageBox::SetKindTestHook([this](TsMessageBox::BoxKind kind, QWidget*, const QString& title,
                                             const QString& text) {
            if (kind == TsMessageBox::BoxKind::Information) {
                Say(QStringLiteral("box %1: %2").arg(title, text));
                m_boxes << text;
                return;
            }
            Say(QStringLiteral("notice %1: %2").arg(title, text));
            if (!m_showNotices)
                return;
            // Not from inside the hook being called: it is replaced to show the notice.
            QTimer::singleShot(0, m_window, [this, title, text] {
                TsMessageBox::SetKindTestHook({});
                TsMessageBox::notice(nullptr, title, text);
                InstallBoxHook();
            });
        });
    }

    // The mixing button, "开启混音", "系统声音", "确定", as the teacher clicks them.
    bool MixSystemSound(TSPlayerWidget* strip)
    {
        auto* mixButton = Named<QPushButton>(strip, "m_pMixAudio");
        if (!mixButton)
            return false;
        QTest::mouseClick(mixButton, Qt::LeftButton);
        auto* dialog = strip->findChild<TSMixAudioSetWidget*>();
        if (!dialog || !QTest::qWaitForWindowExposed(dialog, kWindowWaitMs))
            return Fail(QStringLiteral("no mixing dialog"));
        dialog->m_bMixAudio->click();
        if (!dialog->m_bMixAudio->isChecked())
            return Fail(QStringLiteral("开启混音 is not checked"));
        const int row = dialog->m_pAudioDevice->findText(QStringLiteral("系统声音"));
        if (row < 0)
            return Fail(QStringLiteral("no 系统声音 row"));
        dialog->m_pAudioDevice->setCurrentIndex(row);
        QTest::mouseClick(dialog->m_pSure, Qt::LeftButton);
        if (!Wait([dialog] { return !dialog->isVisible(); }, kWindowWaitMs))
            return Fail(QStringLiteral("the mixing dialog stays open"));
        Say(QStringLiteral("mixing 系统声音"));
        return true;
    }

    TSEducationClientEx* m_window;
    bool m_desktopMix = false;
    bool m_mixSystemSound = false;
    QString m_clip;
    QString m_shot;
    QString m_recordDir;
    bool m_oneBroadcast = false;
    LiveChoice m_choice{"m_p169", "m_pGaoQing", "25", "VBR"};
    int m_liveMs = 5000;
    bool m_devices = false;
    QString m_audioSource;
    QString m_cardMode;
    QString m_nextDevice;
    QTimer m_poll;
    bool m_loginTyped = false;
    // The information boxes so far: each fails the run at its next check.
    QStringList m_boxes;
    bool m_showNotices = false;
};

}  // namespace

int main(int argc, char** argv)
{
    // Devices exist before start-up, which lists them.
    const QByteArray cameraGraph = qgetenv("TSE2E_CAMERA_GRAPH");
    if (!cameraGraph.isEmpty()) {
        TsDShowDeviceDiscovery::GetInstance()->RegisterVirtualVideoDevice(
            kCameraName.toStdString(), cameraGraph.toStdString(), {{0, 1280, 720, 25}});
        TsSyntheticCards::Enable(TsSyntheticCardOptions());
    }
    TsClientOptions options;
    options.afterWindowBuilt = [](TSEducationClientEx* window) { new Driver(window); };
    return TsRunClient(argc, argv, options);
}
