// The login dialog against the settings store and the classroom connection's answer signal,
// raised from another thread as the network thread does.
#include "TSChatManger.h"
#include "TSEducationConfigManger.h"
#include "TSLoginDlg.h"
#include "TestSupport.h"
#include "TsMessageBox.h"
#include "TsResources.h"
#include "TsSingleton.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <thread>

namespace {

using Store = TsSingletonHolder<TSEducationConfigManger>;

// Gives each test its own program folder and a settings store started afresh, and collects message
// boxes as text. The store is a singleton that would otherwise carry one test's settings into the
// next.
class LoginDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A login attempt connects to the classroom server: point it at a port nothing listens
        // on, so a server the run command left on the default port cannot answer it.
        QFile ini(home.file("config.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(QString("[SERVER]\nclassroom_port=%1\n").arg(tstest::FreeTcpPort()).toUtf8());
        ini.close();
        // Done once config.ini is complete and closed, so that whatever creates the store next
        // finds the finished file.
        Store::ResetForTest();
        TsMessageBox::SetTestHook([this](QWidget*, const QString& title, const QString& text) {
            boxes.push_back(title + "|" + text);
        });
    }
    void TearDown() override
    {
        // The hook holds a pointer to this fixture, so it has to go before the fixture does.
        TsMessageBox::SetTestHook({});
        Store::ResetForTest();
    }
    // The join guarantees that the signal has been raised, not that a dialog has handled it: the
    // answer is posted to the dialog's own thread. Callers must let events run, as WaitUntil does,
    // before they check the outcome.
    static void AnswerFromNetworkThread(bool ok)
    {
        std::thread network([ok] { emit TSChatManger::GetInstance()->signalbLoginSucess(ok); });
        network.join();
    }
    // A key the store does not have is left out of the map, so a missing key can be told from one
    // stored as an empty string.
    std::map<std::string, QString> UserConfig(std::initializer_list<const char*> keys)
    {
        std::map<std::string, QString> values;
        for (const char* key : keys) {
            QString v;
            if (TSEducationConfigManger::GetInstance()->getUserConfig(key, &v))
                values[key] = v;
        }
        return values;
    }

    // The same keys as the database file holds them, read past the store.
    std::map<std::string, QString> UserConfigInFile(std::initializer_list<const char*> keys)
    {
        std::map<std::string, QString> values;
        sqlite3* db = nullptr;
        // Opened read-only, so looking does not create the database. A missing file gives an empty
        // map, and the close below is needed even when the open fails.
        if (sqlite3_open_v2(home.file("TSEduCfg.db").toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            for (const char* key : keys) {
                sqlite3_stmt* stmt = nullptr;
                if (sqlite3_prepare_v2(db, "select value from tb_user where key = ?;", -1, &stmt, nullptr) ==
                    SQLITE_OK) {
                    sqlite3_bind_text(stmt, 1, key, -1, SQLITE_STATIC);
                    // A key without a row stays out of the map, as in UserConfig. The statement is
                    // finalized for every key, which SQLite also accepts for the null statement of
                    // a failed prepare.
                    if (sqlite3_step(stmt) == SQLITE_ROW)
                        values[key] = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
                }
                sqlite3_finalize(stmt);
            }
        }
        sqlite3_close(db);
        return values;
    }

    tstest::TempProgramDir home;
    QStringList boxes;
};

// The settings go into the store before the dialog is built, and its fields are checked without
// showing it: the constructor alone must fill them in.
TEST_F(LoginDialogTest, StoredFlagsDecideWhatTheDialogShows)
{
    struct Case {
        const char* name;
        std::map<std::string, QString> stored;
        QString userShown;
        QString passwordShown;
        bool rememberChecked;  // "记住密码" follows "auto_login"
        bool autoChecked;      // hidden "自动登录" follows "remember_user_account"
    };
    // The first two cases give the two flags opposite values, so reading one in place of the other
    // would show. In the second case a password is stored, but the field must stay empty.
    const Case cases[] = {
        {"remembered", {{"username", "t1"}, {"password", "pw"}, {"auto_login", "1"}, {"remember_user_account", "0"}},
         "t1", "pw", true, false},
        {"not remembered", {{"username", "t1"}, {"password", "pw"}, {"auto_login", "0"}, {"remember_user_account", "1"}},
         "t1", "", false, true},
        {"remember flag missing reads 0, not the other flag",
         {{"username", "t1"}, {"password", "pw"}, {"remember_user_account", "1"}}, "t1", "", false, true},
        {"nothing stored", {}, "", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old store is let go before its file is removed, and the next GetInstance starts from
        // nothing. Otherwise the third case would find the "auto_login" left by the second, and
        // the last case would still show "t1".
        Store::ResetForTest();
        QFile::remove(home.file("TSEduCfg.db"));
        for (const auto& [key, value] : c.stored)
            TSEducationConfigManger::GetInstance()->setUserConfig(key, value);
        TSLoginDlg dialog;
        EXPECT_EQ(dialog.userNameEdit()->text(), c.userShown);
        EXPECT_EQ(dialog.passwordEdit()->text(), c.passwordShown);
        EXPECT_EQ(dialog.passwordEdit()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(dialog.rememberBox()->isChecked(), c.rememberChecked);
        EXPECT_EQ(dialog.autoLoginBox()->isChecked(), c.autoChecked);
        EXPECT_TRUE(dialog.autoLoginBox()->isHidden());
        EXPECT_EQ(dialog.windowTitle(), QString("登录"));
        EXPECT_EQ(dialog.objectName(), QString("TSLoginDlg"));
    }
}

TEST_F(LoginDialogTest, ButtonPicturesAreCompiledIn)
{
    TsInitResources();
    for (const char* name : {":/TSEducationClientEx/Resources/Chat/login.png",
                             ":/TSEducationClientEx/Resources/Chat/login_clicked.png"}) {
        const QPixmap picture(name);
        ASSERT_FALSE(picture.isNull()) << name;
        EXPECT_GE(picture.width(), 380) << "the style sheet shows x 120..380 when pressed";
    }
    TSLoginDlg dialog;
    dialog.show();
    // Samples one pixel near the left edge at half height of the button as really drawn. A grey
    // button has equal red and blue, so the margin of 60 fails if the picture is not shown.
    const QImage shot = dialog.loginButton()->grab().toImage();
    const QColor middle = shot.pixelColor(5, shot.height() / 2);
    EXPECT_GT(middle.blue(), middle.red() + 60) << "the button shows its blue picture";
    if (qEnvironmentVariableIsSet("TS_SAVE_SCREENSHOTS"))
        dialog.grab().save(qEnvironmentVariable("TS_SAVE_SCREENSHOTS") + "/login.png");
}

// With both fields empty just the user name is complained about, so that check comes first and
// ends the attempt.
TEST_F(LoginDialogTest, EmptyFieldsStoreNothing)
{
    struct Case {
        QString user;
        QString password;
        QString message;
    };
    const Case cases[] = {{"", "pw", "提示|用户名不能为空"}, {"t1", "", "提示|密码不能为空"}, {"", "", "提示|用户名不能为空"}};
    for (const Case& c : cases) {
        // The list grows for as long as the fixture lives; without this the second case would also
        // see the first one's message.
        boxes.clear();
        TSLoginDlg dialog;
        dialog.userNameEdit()->setText(c.user);
        dialog.passwordEdit()->setText(c.password);
        dialog.loginButton()->click();
        EXPECT_EQ(boxes, QStringList{c.message});
        EXPECT_TRUE(UserConfig({"auto_login", "remember_user_account"}).empty()) << "nothing stored";
    }
}

TEST_F(LoginDialogTest, AttemptStoresTheAccountAndOnlyAConfirmationAccepts)
{
    TSLoginDlg dialog;
    dialog.show();
    // The spaces around the name are deliberate: the store must hold it untrimmed.
    dialog.userNameEdit()->setText(" teacher ");
    dialog.passwordEdit()->setText("wrong");
    dialog.rememberBox()->setChecked(false);
    dialog.loginButton()->click();
    EXPECT_EQ(UserConfig({"username", "password", "appkey", "auto_login", "remember_user_account"}),
              (std::map<std::string, QString>{{"username", " teacher "}, {"password", ""}, {"appkey", ""},
                                              {"auto_login", "0"}, {"remember_user_account", "0"}}))
        << "stored as typed; the password only when it is to be remembered";
    // A client killed from here on never writes at exit: the attempt's flags are in the file,
    // and no password the teacher did not ask to keep.
    EXPECT_EQ(UserConfigInFile({"username", "password", "auto_login", "remember_user_account"}),
              (std::map<std::string, QString>{{"username", " teacher "}, {"password", ""}, {"auto_login", "0"},
                                              {"remember_user_account", "0"}}));
    // Masking with 0777 leaves the permission bits without the file type, so 0600 means read and
    // write for the owner and nothing for group or others.
    struct stat store {};
    ASSERT_EQ(::stat(home.file("TSEduCfg.db").toUtf8().constData(), &store), 0);
    EXPECT_EQ(store.st_mode & 0777, 0600u) << "the store holds the account: the owner's only";

    AnswerFromNetworkThread(false);
    // The refusal is handled when the event loop runs, so the test waits for its message box
    // before looking at the dialog.
    ASSERT_TRUE(tstest::WaitUntil([&] { return !boxes.isEmpty(); }, tstest::kProcessWaitMs));
    EXPECT_EQ(boxes, QStringList{"提示|登录失败,帐号或者密码失败"});
    EXPECT_TRUE(dialog.isVisible()) << "a refused login leaves the dialog open";
    EXPECT_EQ(dialog.result(), 0);

    // Tries again in the same dialog, this time with the box ticked. The new password must replace
    // the empty one in the store and in the file as soon as the button is clicked, before any
    // answer arrives.
    dialog.passwordEdit()->setText("right");
    dialog.rememberBox()->setChecked(true);
    dialog.loginButton()->click();
    EXPECT_EQ(UserConfig({"password", "auto_login"}),
              (std::map<std::string, QString>{{"password", "right"}, {"auto_login", "1"}}));
    EXPECT_EQ(UserConfigInFile({"password"}), (std::map<std::string, QString>{{"password", "right"}}));
    AnswerFromNetworkThread(true);
    ASSERT_TRUE(tstest::WaitUntil([&] { return !dialog.isVisible(); }, tstest::kProcessWaitMs));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// No login is attempted here: an open dialog takes the answer signal whoever caused it. That is
// why a dialog already accepted has to stop listening while it still exists.
TEST_F(LoginDialogTest, AClosedDialogNoLongerAnswers)
{
    // Held by a pointer until the test ends, so the first dialog still exists when the refusal is
    // raised.
    auto first = std::make_unique<TSLoginDlg>();
    first->show();
    AnswerFromNetworkThread(true);
    ASSERT_TRUE(tstest::WaitUntil([&] { return first->result() == QDialog::Accepted; }, tstest::kProcessWaitMs));

    // The first dialog lives on (main keeps it until the end); a later refusal is shown once.
    TSLoginDlg second;
    second.show();
    AnswerFromNetworkThread(false);
    ASSERT_TRUE(tstest::WaitUntil([&] { return !boxes.isEmpty(); }, tstest::kProcessWaitMs));
    // The answer was posted to both dialogs before the thread ended: deliver all of it.
    QCoreApplication::sendPostedEvents();
    // The wait above ends at the first box. If the accepted dialog still answered, delivering the
    // remaining events would have added a second one.
    EXPECT_EQ(boxes.size(), 1);
    EXPECT_TRUE(second.isVisible());
}

}  // namespace
