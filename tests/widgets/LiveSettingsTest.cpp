// The two live-settings dialogs offscreen: their forms, the settings they load and save (through
// both dialogs and a reload of the store), the closes that write nothing, a fresh program folder
// that goes live with what the dialogs show, and the preview widget's picture and meter rules.
// The device lists are virtual cameras and a test sound list; the capture backend is a fake that
// opens nothing, so no picture flows here (the preview test has real ones).
#include "FrameHolder.h"
#include "TSEducationConfigManger.h"
#include "TSInteractionWidget.h"
#include "TSLiveAdvanceSetDlg.h"
#include "TSLiveSetDlg.h"
#include "TSOutputManger.h"
#include "TestSupport.h"
#include "TsCaptureBackend.h"
#include "TsDShowDeviceDiscovery.h"
#include "TsPreviewWidget.h"
#include "TsSingleton.h"
#include "WidgetsFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <sqlite3.h>

#include <cstring>
#include <map>

namespace {

using namespace widgetstest;
using Store = TsSingletonHolder<TSEducationConfigManger>;

// Every key the two dialogs write, in the order they write them (live settings, then advanced).
const char* const kKeys[] = {
    "live_video_input_type",   "live_audio_input_type", "live_cdn",          "live_video_aspect_ratio",
    "live_video_resolution",   "live_mp4_save",         "live_mp4_save_path", "live_video_control_mode",
    "live_video_fps",          "live_video_keyint",     "live_audio_sample_rate", "live_audio_bitrate",
    "live_video_remove_top",   "live_video_scale_by_bili",
};

// A capture device that never opens: forms and settings only.
class ClosedBackend : public ITsCaptureBackend {
public:
    // Every open is refused and the streams argument is left untouched. Read reports the end at
    // once, so a caller that reads anyway has no packet to wait for.
    bool Open(const TsCaptureOpenRequest&, TsCaptureStreams*) override { return false; }
    ReadResult Read(TsCapturePacket*) override { return kEnd; }
    void Interrupt() override {}
};

// A key the store does not hold is left out of the map instead of being mapped to empty text.
// Comparing two maps therefore tells "never written" from "written as empty", which matters for
// live_cdn: a save stores it as "".
std::map<std::string, QString> StoredKeys()
{
    std::map<std::string, QString> values;
    for (const char* key : kKeys) {
        QString value;
        if (TSEducationConfigManger::GetInstance()->getUserConfig(key, &value))
            values[key] = value;
    }
    return values;
}

// Writes through the same singleton that StoredKeys reads, so a value set here stands in for one
// saved by an earlier session.
void Set(const char* key, const QString& value)
{
    TSEducationConfigManger::GetInstance()->setUserConfig(key, value);
}

// Gives each test its own program folder, a store that starts without the last test's values, two
// cameras and two microphones. The helpers nest: ShowAndSave runs the live dialog through
// RunLiveSet and, while that dialog is open, the advanced one through RunAdvanced.
class LiveSettingsTest : public OfflineWidgetsTest {
protected:
    void SetUp() override
    {
        OfflineWidgetsTest::SetUp();
        // Drops the store instance a previous test may have left, so that the next GetInstance
        // builds one for the folder created on the next line.
        Store::ResetForTest();
        m_home = std::make_unique<tstest::TempProgramDir>();
        TsSetCaptureBackendFactory([] { return std::unique_ptr<ITsCaptureBackend>(new ClosedBackend); });
        // The order counts: a stored device name that is no longer listed falls back to the first
        // entry, here Camera A and Mic A.
        SetDevices({"Camera A", "Camera B"}, {"Mic A", "Mic B"});
    }
    void TearDown() override
    {
        TsSetCaptureBackendFactory({});
        TsDShowDeviceDiscovery::GetInstance()->ClearVirtualVideoDevices();
        TsDShowDeviceDiscovery::GetInstance()->SetAudioDevicesForTest({});
        // The store goes before its folder, because it may still write its database on the way out
        // and needs the directory to exist then.
        Store::ResetForTest();
        m_home.reset();
        OfflineWidgetsTest::TearDown();
    }

    // Replaces both device lists as a whole; empty vectors leave the dialogs with no device to
    // offer. Each camera gets a generated test pattern as its source and a single 160x120 format
    // at 10 frames a second.
    static void SetDevices(const std::vector<std::string>& cameras, const std::vector<std::string>& mics)
    {
        TsDShowDeviceDiscovery* discovery = TsDShowDeviceDiscovery::GetInstance();
        discovery->ClearVirtualVideoDevices();
        for (const std::string& name : cameras)
            discovery->RegisterVirtualVideoDevice(name, "testsrc=s=160x120:r=10", {{0, 160, 120, 10}});
        // The rescan comes before the sound list is set below, since a rescan of the real devices
        // would replace a list set earlier.
        discovery->RefreshDevices();
        std::vector<DShowAudioDevice> audio;
        for (const std::string& name : mics) {
            DShowAudioDevice device;
            device.name = name;
            device.displayName = name;
            audio.push_back(device);
        }
        discovery->SetAudioDevicesForTest(audio);
    }

    // Runs the live-settings dialog as the toolbar does; `act` gets it while it is "shown".
    void RunLiveSet(const std::function<void(TSLiveSetDlg*)>& act)
    {
        // The hook takes the place of the modal loop, so act runs synchronously inside the button
        // click further down. The result is Rejected even when act pressed the save button, so
        // what a save stores cannot hang on the dialog being accepted.
        TsModalDialog::SetDialogHook([&](QDialog* dialog) {
            if (auto* live = qobject_cast<TSLiveSetDlg*>(dialog))
                act(live);
            return int(QDialog::Rejected);
        });
        // A toolbar without a parent is enough here: it exists to own the button whose click opens
        // the dialog, and it goes away when the helper returns.
        TSInteractionWidget toolbar(nullptr);
        Child<QPushButton>(&toolbar, "m_pstSetBtn")->click();
        TsModalDialog::SetDialogHook({});
    }
    // Opens the advanced dialog from the live-settings dialog; `act` gets it.
    static void RunAdvanced(TSLiveSetDlg* live, const std::function<void(TSLiveAdvanceSetDlg*)>& act)
    {
        // There is one hook slot, so this replaces the hook RunLiveSet installed, whose dialog has
        // been delivered by now. RunLiveSet empties the slot once its own click returns, which is
        // why nothing is restored here.
        TsModalDialog::SetDialogHook([&](QDialog* dialog) {
            auto* advanced = qobject_cast<TSLiveAdvanceSetDlg*>(dialog);
            EXPECT_NE(advanced, nullptr);
            EXPECT_EQ(dialog->parentWidget(), nullptr);
            // The expectation above does not leave the function, so a dialog of another type has
            // to be kept from act here.
            if (advanced)
                act(advanced);
            return int(QDialog::Rejected);
        });
        Child<QPushButton>(live, "m_pLiveAdvancedSet")->click();
    }

    // What both dialogs show, as the texts of their checked choices and combos.
    struct Shown {
        // The case table further down fills this struct by position, so the order of the fields is
        // part of its use: five texts, the two save flags, five texts of the advanced dialog, then
        // keepAspect. A field added in the middle shifts every later value in the table.
        QString video, audio, aspect, quality, path;
        bool save = false, pathEnabled = false;
        QString mode, fps, keyint, rate, bitrate;
        bool keepAspect = false;
    };
    // Opens both dialogs once and returns what they showed as loaded, before any edit. The change
    // callback runs twice with exactly one non-null pointer: first with the advanced dialog, then
    // with the live one, so callers must test which they got. With save set, the advanced dialog
    // is saved first and the live dialog after it.
    Shown ShowAndSave(bool save, const std::function<void(TSLiveSetDlg*, TSLiveAdvanceSetDlg*)>& change = {})
    {
        Shown shown;
        RunLiveSet([&](TSLiveSetDlg* live) {
            shown.video = Child<QComboBox>(live, "m_pVideo")->currentText();
            shown.audio = Child<QComboBox>(live, "m_pAudio")->currentText();
            // Neither button checked gives an empty text, which matches no expected ratio, so a
            // form without a choice is noticed.
            shown.aspect = Child<QPushButton>(live, "m_p169")->isChecked()  ? "16:9"
                           : Child<QPushButton>(live, "m_p43")->isChecked() ? "4:3"
                                                                            : "";
            // The texts of all checked buttons are joined. One checked button gives its own
            // caption, while none or two give a text that equals no expected quality, so a broken
            // exclusive choice shows up in the comparison.
            for (const char* name : {"m_pPuQing", "m_pBiaoQing", "m_pGaoQing"})
                if (Child<QPushButton>(live, name)->isChecked())
                    shown.quality += Child<QPushButton>(live, name)->text();
            shown.save = Child<QCheckBox>(live, "m_bSaveVideo")->isChecked();
            shown.pathEnabled = Child<QLineEdit>(live, "m_pMp4Path")->isEnabled();
            shown.path = Child<QLineEdit>(live, "m_pMp4Path")->text();
            // Nested here, before change sees the live dialog, so the advanced form is opened from
            // a live dialog that has not been edited yet.
            RunAdvanced(live, [&](TSLiveAdvanceSetDlg* advanced) {
                shown.mode = Child<QComboBox>(advanced, "m_ctrlMode")->currentText();
                shown.fps = Child<QComboBox>(advanced, "m_fps")->currentText();
                shown.keyint = Child<QComboBox>(advanced, "m_keyInt")->currentText();
                shown.rate = Child<QComboBox>(advanced, "m_sampleRate")->currentText();
                shown.bitrate = Child<QComboBox>(advanced, "m_audBitrate")->currentText();
                shown.keepAspect = Child<QCheckBox>(advanced, "m_bScaleByBili")->isChecked();
                if (change)
                    change(nullptr, advanced);
                if (save)
                    Child<QPushButton>(advanced, "m_butSave")->click();
            });
            if (change)
                change(live, nullptr);
            if (save)
                Child<QPushButton>(live, "m_butSave")->click();
        });
        return shown;
    }

    // Held by pointer so that the folder can be created after the store is reset in SetUp and
    // removed after the store is dropped in TearDown, instead of living exactly as long as the
    // fixture.
    std::unique_ptr<tstest::TempProgramDir> m_home;
};

TEST_F(LiveSettingsTest, FormsHaveTheirControlsTextsAndSizes)
{
    RunLiveSet([](TSLiveSetDlg* live) {
        EXPECT_EQ(live->windowTitle(), QStringLiteral("直播设置"));
        EXPECT_EQ(live->minimumSize(), QSize(470, 370));
        EXPECT_EQ(live->maximumSize(), QSize(470, 370));
        EXPECT_EQ(Child<QWidget>(live, "m_pReplayWidget")->size(), QSize(160, 120));
        // An ASSERT inside a lambda leaves just that lambda. That is enough here, since the lines
        // that would use the null pointer are in the same lambda.
        ASSERT_NE(live->PreviewWidget(), nullptr);
        EXPECT_EQ(live->PreviewWidget()->size(), QSize(160, 120));
        EXPECT_EQ(live->PreviewWidget()->parentWidget(), Child<QWidget>(live, "m_pReplayWidget"));
        struct Text {
            const char* name;
            const char* text;
        } const texts[] = {
            {"label", "视频"},          {"label_2", "音频"},           {"label_3", "线路"},
            {"m_pRefreshDievce", "刷新设备"}, {"label_4", "视频窗口比例"}, {"m_p169", "16:9"},
            {"m_p43", "4:3"},           {"label_5", "视频清晰度"},     {"m_pPuQing", "普清"},
            {"m_pBiaoQing", "标清"},     {"m_pGaoQing", "高清"},        {"m_bSaveVideo", "保存录像"},
            {"label_6", "录像保存目录"},   {"m_pSelectSaveAddr", "选择"},  {"m_pLiveAdvancedSet", "高级设置"},
            {"m_butSave", "保存"},       {"m_butExit", "退出"},
        };
        for (const Text& t : texts) {
            SCOPED_TRACE(t.name);
            QObject* child = live->findChild<QObject*>(t.name);
            ASSERT_NE(child, nullptr);
            // The caption is read as a property through the meta-object, so one table serves
            // labels, buttons and check boxes without a cast for each type.
            EXPECT_EQ(child->property("text").toString(), QString::fromUtf8(t.text));
        }
        // The line combo is disabled and has no entries, which agrees with the empty live_cdn
        // value a save writes.
        EXPECT_FALSE(Child<QComboBox>(live, "m_pCDN")->isEnabled());
        EXPECT_EQ(Child<QComboBox>(live, "m_pCDN")->count(), 0);
        for (const char* name : {"m_p169", "m_p43", "m_pPuQing", "m_pGaoQing"})
            EXPECT_EQ(Child<QPushButton>(live, name)->size(), QSize(91, 30)) << name;
        // The middle quality button is one pixel narrower than its neighbours, 90 instead of 91,
        // and so stays out of the loop above.
        EXPECT_EQ(Child<QPushButton>(live, "m_pBiaoQing")->size(), QSize(90, 30));
        EXPECT_EQ(Child<QWidget>(live, "m_pSPBLWidget")->height(), 30);
        EXPECT_EQ(Child<QWidget>(live, "m_pQinxiduWidget")->height(), 30);
        EXPECT_EQ(Child<QLabel>(live, "label_4")->height(), 30);

        // Each row of segments holds one choice.
        Child<QPushButton>(live, "m_p43")->click();
        EXPECT_FALSE(Child<QPushButton>(live, "m_p169")->isChecked());
        for (const char* chosen : {"m_pPuQing", "m_pBiaoQing", "m_pGaoQing"}) {
            Child<QPushButton>(live, chosen)->click();
            // After each click all three buttons are checked against the clicked name, nine checks
            // in all: strcmp gives 0 for the chosen button alone, so the other two must have been
            // released.
            for (const char* other : {"m_pPuQing", "m_pBiaoQing", "m_pGaoQing"})
                EXPECT_EQ(Child<QPushButton>(live, other)->isChecked(), std::strcmp(chosen, other) == 0) << other;
        }
        EXPECT_TRUE(Child<QPushButton>(live, "m_p43")->isChecked()) << "the rows are independent";

        RunAdvanced(live, [](TSLiveAdvanceSetDlg* advanced) {
            EXPECT_EQ(advanced->windowTitle(), QStringLiteral("高级直播设置"));
            EXPECT_EQ(advanced->minimumSize(), QSize(400, 260));
            EXPECT_EQ(advanced->maximumSize(), QSize(400, 260));
            EXPECT_EQ(advanced->baseSize(), QSize(400, 260));
            struct Items {
                const char* name;
                QStringList items;
            } const combos[] = {
                {"m_ctrlMode", {"VBR", "CBR"}},   {"m_fps", {"15", "25", "30"}}, {"m_keyInt", {"2", "5"}},
                {"m_sampleRate", {"48000", "44100"}}, {"m_audBitrate", {"96", "128"}},
            };
            for (const Items& c : combos) {
                // The entries are collected in row order and compared as a list, so a wrong order,
                // a missing entry or an extra one fails alike.
                QStringList items;
                for (int i = 0; i < Child<QComboBox>(advanced, c.name)->count(); ++i)
                    items << Child<QComboBox>(advanced, c.name)->itemText(i);
                EXPECT_EQ(items, c.items) << c.name;
            }
            for (const char* label : {"视频参数设置", "音频参数设置", "其他设置", "控制模式", "帧率", "关键帧间隔",
                                      "秒（S）", "采样率", "码率", "KBPS", "HZ", "FPS"}) {
                bool found = false;
                // These labels are searched by caption, not by object name; one match among all
                // labels of the dialog is enough, and several labels with the same text are
                // accepted.
                for (QLabel* l : advanced->findChildren<QLabel*>())
                    found = found || l->text() == QString::fromUtf8(label);
                EXPECT_TRUE(found) << label;
            }
            // isHidden is used because the dialog was never really shown: isVisible would be false
            // for every child, while isHidden is true for a widget that was hidden explicitly.
            EXPECT_TRUE(Child<QCheckBox>(advanced, "m_removeTop")->isHidden());
            EXPECT_FALSE(Child<QCheckBox>(advanced, "m_bScaleByBili")->isHidden());
            EXPECT_EQ(Child<QCheckBox>(advanced, "m_bScaleByBili")->text(), QStringLiteral("按比例缩放"));
        });
    });
}

TEST_F(LiveSettingsTest, NoKeysShowWhatGoesOutAndSaveWritesIt)
{
    // Replaces the fixture's cameras and microphones with none, so both input-type keys are
    // expected to be saved as empty text.
    SetDevices({}, {});
    const Shown shown = ShowAndSave(true);
    EXPECT_EQ(shown.aspect, "16:9");
    EXPECT_EQ(shown.quality, QStringLiteral("高清"));
    EXPECT_FALSE(shown.save);
    EXPECT_FALSE(shown.pathEnabled);
    EXPECT_EQ(shown.mode, "VBR");
    EXPECT_EQ(shown.fps, "25");
    EXPECT_EQ(shown.keyint, "2");
    EXPECT_EQ(shown.rate, "48000");
    EXPECT_EQ(shown.bitrate, "96");
    EXPECT_TRUE(shown.keepAspect);
    // The whole map is compared, all fourteen keys, so a key that a save forgets fails just like a
    // wrong value. The default folder is stored although recording is off, and the quality is
    // stored as an identifier, gaoqing, not as the caption on its button.
    const std::map<std::string, QString> expected = {
        {"live_video_input_type", ""},    {"live_audio_input_type", ""},
        {"live_cdn", ""},                 {"live_video_aspect_ratio", "16:9"},
        {"live_video_resolution", "gaoqing"}, {"live_mp4_save", "0"},
        {"live_mp4_save_path", m_home->path() + "/video_save_"},
        {"live_video_control_mode", "VBR"}, {"live_video_fps", "25"},
        {"live_video_keyint", "2"},       {"live_audio_sample_rate", "48000"},
        {"live_audio_bitrate", "96"},     {"live_video_remove_top", "0"},
        {"live_video_scale_by_bili", "1"},
    };
    EXPECT_EQ(StoredKeys(), expected);
}

// The user table as the database file holds it, read past the store.
std::map<std::string, QString> UserRowsInFile(const QString& path)
{
    // Uses a connection of its own, so it sees what has been committed to the file and not what
    // the store holds in memory. If the file cannot be opened or the table does not exist, the
    // result is an empty map, not an error.
    std::map<std::string, QString> rows;
    sqlite3* db = nullptr;
    // Read-only without the create flag: a missing file makes the open fail instead of leaving an
    // empty database behind for the store to find.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "select key, value from tb_user;", -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
                const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
                // SQLite returns a null pointer for a NULL column, and building a string from that
                // is not allowed, so both columns fall back to empty text.
                rows[key ? key : ""] = QString::fromUtf8(value ? value : "");
            }
        }
        // Finalize and close stand outside the success branches because both accept a null
        // pointer, so a failed prepare or open passes through the same cleanup.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

// A killed client never reaches the store's write at exit: what 保存 took in either dialog is
// in the file as soon as the dialog closes, and an exit without saving writes nothing there.
TEST_F(LiveSettingsTest, SavedValuesReachTheFileAtOnce)
{
    const QString db = m_home->file("TSEduCfg.db");
    ShowAndSave(false, [](TSLiveSetDlg* live, TSLiveAdvanceSetDlg*) {
        if (live)
            Child<QCheckBox>(live, "m_bSaveVideo")->click();
    });
    // Zero also covers a database file that is not there yet, since UserRowsInFile then returns no
    // rows.
    EXPECT_EQ(UserRowsInFile(db).count("live_mp4_save"), 0u);

    ShowAndSave(true, [](TSLiveSetDlg* live, TSLiveAdvanceSetDlg* advanced) {
        if (live) {
            // The click toggles the box. It ends up checked because the first run was left without
            // saving and the form therefore opens unchecked again; had that click been stored,
            // this one would switch recording off and the "1" below would fail.
            Child<QCheckBox>(live, "m_bSaveVideo")->click();
            Child<QLineEdit>(live, "m_pMp4Path")->setText("/lessons/recordings");
        }
        if (advanced)
            Child<QComboBox>(advanced, "m_fps")->setCurrentText("15");
    });
    const std::map<std::string, QString> stored = StoredKeys();
    ASSERT_EQ(stored.at("live_mp4_save"), "1");
    ASSERT_EQ(stored.at("live_mp4_save_path"), "/lessons/recordings");
    ASSERT_EQ(stored.at("live_video_fps"), "15");
    // The file is read while the store instance is still alive. A match here cannot come from the
    // write at exit, which has not happened yet.
    const std::map<std::string, QString> inFile = UserRowsInFile(db);
    // The comparison runs from the dialogs' keys to the file, so other rows in the user table do
    // not matter.
    for (const auto& [key, value] : stored) {
        ASSERT_EQ(inFile.count(key), 1u) << key;
        EXPECT_EQ(inFile.at(key), value) << key;
    }
}

// Stored values through both dialogs, a save and a reload of the store from its database.
TEST_F(LiveSettingsTest, StoredValuesComeBackAndOddOnesFallToTheirChoice)
{
    struct Case {
        const char* what;
        std::map<std::string, QString> stored;
        Shown shown;
        std::map<std::string, QString> saved;  // keys that differ from `stored` after a save
    };
    // The space and the non-ASCII characters must survive the line edit, the store and the
    // database. The folder is stored as text here and the test does not create it.
    const QString folder = QStringLiteral("/tmp/录像 目录");
    // The first case must save back exactly what it loaded, including live_video_remove_top "1",
    // whose check box is hidden. The second shows that an unknown value is not treated like a
    // missing one: "5:4" falls to 4:3, while no key at all gives 16:9. A save flag of "yes" counts
    // as off and is saved as "0".
    const Case cases[] = {
        {"every value restored",
         {{"live_video_input_type", "Camera B"}, {"live_audio_input_type", "Mic B"}, {"live_cdn", ""},
          {"live_video_aspect_ratio", "4:3"}, {"live_video_resolution", "biaoqing"}, {"live_mp4_save", "1"},
          {"live_mp4_save_path", folder}, {"live_video_control_mode", "CBR"}, {"live_video_fps", "15"},
          {"live_video_keyint", "5"}, {"live_audio_sample_rate", "44100"}, {"live_audio_bitrate", "128"},
          {"live_video_remove_top", "1"}, {"live_video_scale_by_bili", "0"}},
         {"Camera B", "Mic B", "4:3", QStringLiteral("标清"), folder, true, true, "CBR", "15", "5", "44100", "128",
          false},
         {}},
        {"odd values fall to 4:3, high quality, 25; a vanished device to the first",
         {{"live_video_input_type", "Camera Gone"}, {"live_audio_input_type", "Mic Gone"}, {"live_cdn", ""},
          {"live_video_aspect_ratio", "5:4"}, {"live_video_resolution", ""}, {"live_mp4_save", "yes"},
          {"live_mp4_save_path", ""}, {"live_video_control_mode", "ABR"}, {"live_video_fps", "20"},
          {"live_video_keyint", "2"}, {"live_audio_sample_rate", "48000"}, {"live_audio_bitrate", "96"},
          {"live_video_remove_top", "0"}, {"live_video_scale_by_bili", "1"}},
         {"Camera A", "Mic A", "4:3", QStringLiteral("高清"), "", false, false, "VBR", "25", "2", "48000", "96",
          true},
         {{"live_video_input_type", "Camera A"}, {"live_audio_input_type", "Mic A"},
          {"live_video_aspect_ratio", "4:3"}, {"live_video_resolution", "gaoqing"}, {"live_mp4_save", "0"},
          {"live_video_control_mode", "VBR"}, {"live_video_fps", "25"}}},
    };
    // Both cases run in the same folder and store. That works because each case sets all fourteen
    // keys and so leaves nothing of the one before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& kv : c.stored)
            Set(kv.first.c_str(), kv.second);
        // Expected keys are the stored ones overlaid with those a save corrects: in the second
        // case live_video_fps starts as "20" and becomes "25", while live_video_keyint stays "2".
        std::map<std::string, QString> expected = c.stored;
        for (const auto& kv : c.saved)
            expected[kv.first] = kv.second;
        // An empty folder is shown as empty but saved as the default one, which contains the
        // temporary program path and so cannot stand in the table.
        if (expected["live_mp4_save_path"].isEmpty())
            expected["live_mp4_save_path"] = m_home->path() + "/video_save_";
        // Twice: from the values as set, then from the store read back from its database.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "as stored" : "after a reload");
            const Shown shown = ShowAndSave(true);
            EXPECT_EQ(shown.video, c.shown.video);
            EXPECT_EQ(shown.audio, c.shown.audio);
            EXPECT_EQ(shown.aspect, c.shown.aspect);
            EXPECT_EQ(shown.quality, c.shown.quality);
            EXPECT_EQ(shown.save, c.shown.save);
            EXPECT_EQ(shown.pathEnabled, c.shown.pathEnabled);
            // The path is compared in the first round alone. In the second case that round shows
            // the empty text and saves the default folder, so after the reload the form rightly
            // shows another text than the stored one.
            if (round == 0) {
                EXPECT_EQ(shown.path, c.stored.at("live_mp4_save_path"));
            }
            EXPECT_EQ(shown.mode, c.shown.mode);
            EXPECT_EQ(shown.fps, c.shown.fps);
            EXPECT_EQ(shown.keyint, c.shown.keyint);
            EXPECT_EQ(shown.rate, c.shown.rate);
            EXPECT_EQ(shown.bitrate, c.shown.bitrate);
            EXPECT_EQ(shown.keepAspect, c.shown.keepAspect);
            EXPECT_EQ(StoredKeys(), expected);
            // Drops the instance, so the next access reads the database in the same folder. It
            // also runs after the second round, which leaves the next case a reloaded store to
            // write into.
            Store::ResetForTest();
        }
    }
}

TEST_F(LiveSettingsTest, ExitCloseAndEscapeWriteNothing)
{
    Set("live_video_fps", "30");
    Set("live_video_aspect_ratio", "4:3");
    // Holds just the two keys set above, so a close that wrote any other key, even with its
    // default value, would change the map.
    const std::map<std::string, QString> before = StoredKeys();
    const std::function<void(QDialog*)> closes[] = {
        [](QDialog* d) { Child<QPushButton>(d, "m_butExit")->click(); },
        [](QDialog* d) { d->close(); },
        [](QDialog* d) {
            // Sent directly, not posted, so the dialog has handled the key by the time the lambda
            // returns. The event can therefore live on the stack.
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(d, &escape);
        },
    };
    for (const auto& closeIt : closes) {
        // The callback sees both dialogs, so each of the three ways to close is tried on each of
        // them, six closes in all. Passing false keeps ShowAndSave from pressing a save button
        // afterwards.
        ShowAndSave(false, [&](TSLiveSetDlg* live, TSLiveAdvanceSetDlg* advanced) {
            QDialog* dialog = live ? static_cast<QDialog*>(live) : advanced;
            // The dialog is shown for real here, because the visibility check after the close
            // would otherwise hold without the close doing anything.
            dialog->show();
            if (live) {
                // Every edit differs from what the form loaded, for instance 15 against the stored
                // 30 frames a second, so a stray write would be visible in the store.
                Child<QPushButton>(live, "m_pPuQing")->click();
                Child<QCheckBox>(live, "m_bSaveVideo")->click();
            } else {
                Child<QComboBox>(advanced, "m_fps")->setCurrentText("15");
                Child<QCheckBox>(advanced, "m_bScaleByBili")->click();
            }
            closeIt(dialog);
            EXPECT_FALSE(dialog->isVisible());
        });
        EXPECT_EQ(StoredKeys(), before);
    }
}

TEST_F(LiveSettingsTest, SaveEnablesThePathAndTheFolderComesFromADirectoryDialog)
{
    const QString chosen = m_home->file("录像 目录/新");
    QStringList titles;
    TsFileDialog::SetTestHook([&](QWidget* parent, const QString& title) {
        EXPECT_EQ(parent, nullptr);
        titles << title;
        // The title was appended just before, so the size is 1 in the first call, which returns
        // the folder, and 2 in the second, where the empty string stands for a cancelled dialog.
        return titles.size() == 1 ? chosen : QString();  // the second is cancelled
    });
    ShowAndSave(true, [&](TSLiveSetDlg* live, TSLiveAdvanceSetDlg*) {
        // The first call brings the advanced dialog with a null live pointer; there is nothing to
        // change there.
        if (!live)
            return;
        auto* save = Child<QCheckBox>(live, "m_bSaveVideo");
        save->click();
        EXPECT_TRUE(Child<QLineEdit>(live, "m_pMp4Path")->isEnabled());
        EXPECT_TRUE(Child<QPushButton>(live, "m_pSelectSaveAddr")->isEnabled());
        Child<QPushButton>(live, "m_pSelectSaveAddr")->click();
        EXPECT_EQ(Child<QLineEdit>(live, "m_pMp4Path")->text(), chosen);
        Child<QPushButton>(live, "m_pSelectSaveAddr")->click();
        EXPECT_EQ(Child<QLineEdit>(live, "m_pMp4Path")->text(), chosen) << "a cancelled dialog changed the path";
    });
    // The exact list also fixes the number of directory dialogs at two, one for each click on the
    // button.
    EXPECT_EQ(titles, QStringList({QStringLiteral("录像文件另存为"), QStringLiteral("录像文件另存为")}));
    EXPECT_EQ(StoredKeys().at("live_mp4_save"), "1");
    EXPECT_EQ(StoredKeys().at("live_mp4_save_path"), chosen);
}

// The dialogs opened and saved unchanged in a fresh program folder: the broadcast goes out as
// it would have without them, 16:9 kept in proportion.
TEST_F(LiveSettingsTest, AFreshProgramFolderGoesLiveWithTheDialogsDefaults)
{
    ShowAndSave(true);
    // The address is a loopback port on which this test starts no server. StartLive is still
    // expected to return 0, so its result does not tell whether a server answered.
    Set("live_push_url", QString("rtmp://127.0.0.1:%1/live/x").arg(tstest::FreeTcpPort()));
    TSOutputManger* manager = TSOutputManger::GetInstance();
    ASSERT_EQ(manager->StartLive(), 0);
    // The parameters are copied before the stop and the reset below, so the comparisons run on
    // values that outlive the manager.
    const TsVideoEncoderParams v = manager->GetVideoParams();
    const TsAudioEncoderParams a = manager->GetAudioParams();
    const bool recording = manager->IsRecording();
    manager->StopLive();
    TsSingletonHolder<TSOutputManger>::ResetForTest();
    // How the saved texts arrive at the encoders: 16:9 with gaoqing becomes 1280x720, the video
    // rate 1228800 is 1200 x 1024, the key-frame interval "2" becomes 2000, and the audio rate
    // "96" becomes 96 x 1024 = 98304. VBR clears the constant-rate flag.
    EXPECT_EQ(v.iWidth, 1280);
    EXPECT_EQ(v.iHeight, 720);
    EXPECT_EQ(v.iBitRate, 1228800);
    EXPECT_EQ(v.iFrameRate, 25);
    EXPECT_EQ(v.iKeyFrameInterval, 2000);
    EXPECT_TRUE(v.bKeepAspect);
    EXPECT_FALSE(v.bConstantBitRate);
    EXPECT_EQ(a.iSampleRate, 48000);
    EXPECT_EQ(a.iBitRate, 96 * 1024);
    EXPECT_FALSE(recording);
}

FrameHolderPtr Sound(const std::vector<int16_t>& samples)
{
    auto frame = CreateFrameHolder();
    frame->iType = FrameHolder::kAudio;
    frame->iChannels = 2;
    frame->iSampleRate = 48000;
    // An empty vector leaves the frame without a payload, which the meter must refuse. The length
    // passed on is in bytes, two per sample, and the array is not deleted here because the frame
    // takes it over. Two channels are declared even for an odd number of samples.
    if (!samples.empty()) {
        auto* data = new uint8_t[samples.size() * 2];
        std::memcpy(data, samples.data(), samples.size() * 2);
        frame->ResetData(data, int32_t(samples.size() * 2));
    }
    return frame;
}

// Pixels of a picture bottom-up in memory: the top half of the upright picture red, the
// bottom half blue.
FrameHolderPtr Picture(int width, int height, int32_t length)
{
    // The length is independent of the dimensions so that callers can build payloads that are
    // short, too long or absent. A length of zero or less gives a frame without data.
    auto frame = CreateFrameHolder();
    frame->iType = FrameHolder::kVideo;
    frame->iWidth = width;
    frame->iHeight = height;
    if (length > 0) {
        auto* data = new uint8_t[size_t(length)];
        std::memset(data, 0, size_t(length));
        // Paints just the rows that fit completely into the payload. With 320x240 and 307199
        // bytes, row 239 would need 307200, so it stays zero. The 64-bit product keeps the
        // comparison from overflowing.
        for (int row = 0; row < height && int64_t(row + 1) * width * 4 <= length; ++row) {
            const bool topHalf = row >= height / 2;  // memory rows run bottom-up
            for (int x = 0; x < width; ++x) {
                uint8_t* p = data + (int64_t(row) * width + x) * 4;
                // Bytes lie in the order blue, green, red, alpha; green keeps the zero from the
                // memset.
                p[0] = topHalf ? 0 : 255;
                p[2] = topHalf ? 255 : 0;
                p[3] = 255;
            }
        }
        frame->ResetData(data, length);
    }
    return frame;
}

TEST_F(LiveSettingsTest, MeterShowsTheBlocksPeak)
{
    // The level is twice the largest magnitude in the block, capped at 65535: -1 gives 2, 32767
    // gives 65534, and -32768 would give 65536 and is cut to 65535.
    struct Case {
        const char* what;
        std::vector<int16_t> samples;
        bool taken;
        int level;
    } const cases[] = {
        {"silence", std::vector<int16_t>(2048, 0), true, 0},
        {"noise of -1", std::vector<int16_t>(2048, -1), true, 2},
        {"full scale, negative", {0, -32768, 100, 5}, true, 65535},
        {"full scale, positive", {0, 32767}, true, 65534},
        {"half scale", {16384, -3}, true, 32768},
        {"one sample", {8192}, true, 16384},
        {"no sample", {}, false, 16384},
    };
    TsPreviewWidget preview;
    // One widget takes all cases in order. The last one depends on that: a refused block must
    // leave the 16384 of the sample before it in place.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(preview.SetAudioLevel(Sound(c.samples)), c.taken);
        EXPECT_EQ(preview.Level(), c.level);
    }
    // A one-byte block is under one sample.
    auto odd = Sound({});
    odd->ResetData(new uint8_t[1]{0x7f}, 1);
    EXPECT_FALSE(preview.SetAudioLevel(odd));
    // The 4x4 picture carries its full 64 bytes, so it is its frame type that gets it refused, not
    // its length.
    EXPECT_FALSE(preview.SetAudioLevel(Picture(4, 4, 64))) << "a picture is no sound";

    // Segments lit as painted: level / 65535 x 20, all 20 visible inside the widget.
    struct Lit {
        int16_t sample;
        int lit;
    } const lits[] = {{0, 0}, {1638, 0}, {1639, 1}, {16384, 10}, {-32768, 20}};
    // The pairs sit on the rounding edges, and the fraction is cut off. Sample 1638 gives level
    // 3276, and 3276 x 20 / 65535 is just under 1, so nothing lights; 1639 gives 3278, just over
    // 1, so one segment does. Sample 16384 gives slightly more than 10.
    for (const Lit& l : lits) {
        SCOPED_TRACE(l.sample);
        preview.SetAudioLevel(Sound({l.sample}));
        const QImage painted = preview.grab().toImage();
        const int step = preview.width() / TsPreviewWidget::kSegments;
        int green = 0;
        for (int k = 0; k < TsPreviewWidget::kSegments; ++k) {
            // Probes a quarter of the way into each segment, away from the gap to its neighbour,
            // and ten pixels above the bottom edge.
            const QColor c = painted.pixelColor(k * step + step / 4, preview.height() - 10);
            // The comparison adds 1 or 0. The limit on red keeps yellow or white pixels from
            // counting as lit.
            green += c.green() > 150 && c.red() < 60;
        }
        EXPECT_EQ(green, l.lit);
        EXPECT_EQ(TsPreviewWidget::LitSegments(preview.Level()), l.lit);
    }
}

TEST_F(LiveSettingsTest, PicturesShowUprightAndShortOnesAreRefused)
{
    TsPreviewWidget preview;
    // Each call paints the widget anew, so it sees the current state without waiting for a paint
    // event. The heights 30 and 90 used below lie in the upper and the lower half.
    const auto colourAt = [&](int y) { return preview.grab().toImage().pixelColor(80, y); };
    EXPECT_EQ(colourAt(30), QColor(Qt::black));
    ASSERT_TRUE(preview.SetImage(Picture(64, 48, 64 * 48 * 4)));
    EXPECT_EQ(colourAt(30), QColor(255, 0, 0)) << "the top of the picture is not at the top";
    EXPECT_EQ(colourAt(90), QColor(0, 0, 255));
    // Each entry breaks one rule. Where a dimension is wrong the payload is large enough for
    // 64x48, so the refusal must come from the dimension; where the length is wrong the dimensions
    // are valid.
    struct Case {
        const char* what;
        int width, height;
        int32_t length;
    } const refused[] = {
        {"no width", 0, 48, 64 * 48 * 4},
        {"negative height", 64, -48, 64 * 48 * 4},
        {"one byte short", 320, 240, 320 * 240 * 4 - 1},
        {"half a picture", 320, 240, 320 * 120 * 4},
        {"no payload", 320, 240, 0},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(preview.SetImage(Picture(c.width, c.height, c.length)));
        // The half picture holds just the lower rows of the image, so accepting it would turn this
        // spot from red to black.
        EXPECT_EQ(colourAt(30), QColor(255, 0, 0)) << "the last good picture stays";
    }
    // A new size replaces the buffer; a larger payload than needed is fine.
    ASSERT_TRUE(preview.SetImage(Picture(320, 240, 320 * 240 * 4 + 100)));
    EXPECT_EQ(colourAt(90), QColor(0, 0, 255));
    preview.Clear();
    EXPECT_FALSE(preview.HasImage());
    EXPECT_EQ(preview.Level(), 0);
    EXPECT_EQ(colourAt(30), QColor(Qt::black));
}

}  // namespace
