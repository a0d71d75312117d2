// The settings store against a real database file in a temporary program folder.
#include "TSEducationConfigManger.h"
#include "TestSupport.h"
#include "TsSingleton.h"

#include <QFile>
#include <QThread>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace {

using Store = TsSingletonHolder<TSEducationConfigManger>;
using Rows = std::vector<std::pair<std::string, std::string>>;

// Runs SQL on the database file directly, independent of the store.
void Sql(const QString& path, const std::string& sql)
{
    // Must return void: an ASSERT in a helper leaves just the helper, so after a failed open the
    // calling test goes on with its own checks.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // SQLite sets the message on failure alone, so it may be null here; sqlite3_free accepts null
    // as well.
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// Rows of a table as stored, in rowid order; NULL values read as "<null>".
Rows ReadRows(const QString& path, const char* table)
{
    Rows rows;
    sqlite3* db = nullptr;
    // A failed open gives the same empty result as an empty table, so a caller that expects rows
    // notices it through its own comparison.
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK)
        return rows;
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = std::string("select key, value from ") + table + " order by rowid;";
    // A missing table makes the prepare fail, which also yields no rows. The statement then stays
    // null, and sqlite3_finalize takes null as a no-op.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // The text is fetched before its byte count, because sqlite3_column_bytes refers to
            // the form the value was last converted to. Passing the length keeps the full value
            // even if it holds a zero byte.
            auto text = [&](int col) {
                const unsigned char* t = sqlite3_column_text(stmt, col);
                return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt, col))
                         : std::string("<null>");
            };
            rows.emplace_back(text(0), text(1));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// The folder is a member, so it exists before SetUp and is destroyed after TearDown. The store is
// therefore reset while its folder is still there, and no test inherits the store of another.
class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override { Store::ResetForTest(); }
    void TearDown() override { Store::ResetForTest(); }
    QString DbPath() const { return home.file("TSEduCfg.db"); }
    tstest::TempProgramDir home;
};

struct RoundTripCase {
    const char* name;
    const char* setup;  // SQL run before the store loads; nullptr: no database file at all
    std::map<std::string, std::string> expectLoaded;  // user keys the store must read
    // Keys for which the lookup must return false.
    std::vector<std::string> expectAbsent;
};

TEST_F(SettingsStoreTest, LoadsWhatTheFileHolds)
{
    const std::string longValue(100000, 'x');
    // The long value gets its own statement text and is checked after the table of cases, by its
    // size alone.
    const std::string longSql = "create table tb_system(key text, value text); create table tb_user(key text, value text);"
                                "insert into tb_user values('long', '" + longValue + "');";
    const RoundTripCase cases[] = {
        {"missing file", nullptr, {}, {"username"}},
        {"missing tables", "create table other(a);", {}, {"username"}},
        {"only the system table", "create table tb_system(key text, value text);", {}, {"username"}},
        {"duplicate key: later row wins",
         "create table tb_system(key text, value text); create table tb_user(key text, value text);"
         "insert into tb_user values('username', 'first'); insert into tb_user values('username', 'second');",
         {{"username", "second"}}, {}},
        {"NULL value reads empty, NULL key skipped",
         "create table tb_system(key text, value text); create table tb_user(key text, value text);"
         "insert into tb_user values('password', NULL); insert into tb_user values(NULL, 'lost');"
         "insert into tb_user values('after', 'kept');",
         {{"password", ""}, {"after", "kept"}}, {""}},
        {"quotes and Chinese text",
         "create table tb_system(key text, value text); create table tb_user(key text, value text);"
         "insert into tb_user values('it''s', 'a ''quoted'' \"value\"'); insert into tb_user values('课程', '高等数学（上）');",
         {{"it's", "a 'quoted' \"value\""}, {"课程", "高等数学（上）"}}, {}},
        {"case-sensitive keys",
         "create table tb_system(key text, value text); create table tb_user(key text, value text);"
         "insert into tb_user values('Key', 'upper'); insert into tb_user values('key', 'lower');",
         {{"Key", "upper"}, {"key", "lower"}}, {"KEY"}},
    };
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh store and a fresh file: the store is reset first, then the file
        // is removed and prepared, and GetInstance below has to read what this case wrote.
        Store::ResetForTest();
        QFile::remove(DbPath());
        if (c.setup)
            Sql(DbPath(), c.setup);
        TSEducationConfigManger* store = TSEducationConfigManger::GetInstance();
        ASSERT_NE(store, nullptr);
        for (const auto& [key, value] : c.expectLoaded) {
            // The marker tells a stored empty value from a miss. For the NULL password the call
            // returns true and the marker becomes "", while for an absent key it returns false and
            // the marker stays.
            QString out = "untouched";
            EXPECT_TRUE(store->getUserConfig(key, &out)) << key;
            EXPECT_EQ(out.toStdString(), value) << key;
        }
        // In the NULL case the absent key is the empty string: the row with the NULL key must not
        // turn up under "".
        for (const std::string& key : c.expectAbsent) {
            QString out = "untouched";
            EXPECT_FALSE(store->getUserConfig(key, &out)) << key;
            EXPECT_EQ(out, QString("untouched")) << "a miss must leave the out value alone";
        }
    }
    Store::ResetForTest();
    QFile::remove(DbPath());
    Sql(DbPath(), longSql);
    QString out;
    ASSERT_TRUE(TSEducationConfigManger::GetInstance()->getUserConfig("long", &out));
    // Each 'x' is one byte in the file and one QChar in memory, so 100000 is the right size on
    // both sides.
    EXPECT_EQ(out.size(), static_cast<int>(longValue.size()));
}

TEST_F(SettingsStoreTest, WritesBackOnceAtDestructionAndSurvivesRestart)
{
    // No database at all: the store creates the tables so the next start finds its settings.
    TSEducationConfigManger* store = TSEducationConfigManger::GetInstance();
    const std::string longValue(5000, 'v');
    // The password holds both kinds of quotes and a complete SQL statement, so it comes back
    // intact only if the store treats values as data. "Key" and "key" must end up as two rows, and
    // the empty value must be stored instead of skipped.
    const std::map<std::string, std::string> values = {
        {"username", "teacher"},
        {"password", "it's \"secret\"; drop table tb_user; --"},
        {"课程", "高等数学（上）"},
        {"Key", "upper"},
        {"key", "lower"},
        {"long", longValue},
        {"empty", ""},
    };
    store->setUserConfig("username", "first");  // set twice: the last value is stored once
    for (const auto& [key, value] : values)
        store->setUserConfig(key, QString::fromStdString(value));
    store->setSystemConfig("sys", "1");
    // ReadRows opens its own connection, so it sees what is in the file and not what the store
    // holds in memory.
    EXPECT_TRUE(ReadRows(DbPath(), "tb_user").empty()) << "nothing reaches the file before exit";
    // Destruction is what triggers the write-back; the test does not call save().
    Store::Destroy();
    EXPECT_EQ(Store::Get("TSEducationConfigManger"), nullptr) << "no new store after destruction";

    const Rows rows = ReadRows(DbPath(), "tb_user");
    std::map<std::string, std::string> stored;
    for (const auto& [key, value] : rows) {
        // The count is checked before the assignment, since the map would otherwise hide a second
        // row with the same key.
        EXPECT_EQ(stored.count(key), 0u) << "one row per key: " << key;
        stored[key] = value;
    }
    // Comparing whole maps also catches surplus keys, and shows that "teacher" replaced "first".
    EXPECT_EQ(stored, values);
    EXPECT_EQ(ReadRows(DbPath(), "tb_system"), (Rows{{"sys", "1"}}));

    // After Destroy the holder hands out nullptr until it is reset. The reset stands for a program
    // restart, so the values read below must come from the file.
    Store::ResetForTest();
    store = TSEducationConfigManger::GetInstance();
    for (const auto& [key, value] : values) {
        QString out;
        ASSERT_TRUE(store->getUserConfig(key, &out)) << key;
        EXPECT_EQ(out.toStdString(), value) << key;
    }
}

TEST_F(SettingsStoreTest, DuplicateRowsCollapseAndForeignRowsStay)
{
    // Two rows share the key "username", and "untouched" is loaded but not set by this test. The
    // first must collapse to one row on write-back, the second must keep its value.
    Sql(DbPath(), "create table tb_system(key text, value text); create table tb_user(key text, value text);"
                  "insert into tb_user values('username', 'a'); insert into tb_user values('username', 'b');"
                  "insert into tb_user values('untouched', 'x');");
    TSEducationConfigManger* store = TSEducationConfigManger::GetInstance();
    store->setUserConfig("username", "c");
    // A row the store never loaded (written by someone else meanwhile) is left alone.
    Sql(DbPath(), "insert into tb_user values('foreign', 'y');");
    // The write-back has to work key by key. Emptying the table and writing the store's own values
    // would lose the "foreign" row, which was inserted after the store had loaded.
    Store::Destroy();
    std::map<std::string, int> count;
    std::map<std::string, std::string> stored;
    for (const auto& [key, value] : ReadRows(DbPath(), "tb_user")) {
        ++count[key];
        stored[key] = value;
    }
    // The file started with rows 'a' and 'b' for this key; one row with 'c' must remain.
    EXPECT_EQ(count["username"], 1);
    EXPECT_EQ(stored["username"], "c");
    EXPECT_EQ(stored["untouched"], "x");
    EXPECT_EQ(stored["foreign"], "y");
}

TEST_F(SettingsStoreTest, AccountKeysAreCreatedEmptyAndSaved)
{
    TSEducationConfigManger* store = TSEducationConfigManger::GetInstance();
    // Non-empty start values prove that getAccount itself clears the three outputs when the keys
    // do not exist yet.
    QString user = "u", password = "p", appKey = "k";
    store->getAccount(&user, &password, &appKey);
    EXPECT_TRUE(user.isEmpty() && password.isEmpty() && appKey.isEmpty());
    Store::Destroy();
    std::map<std::string, std::string> stored;
    for (const auto& [key, value] : ReadRows(DbPath(), "tb_user"))
        stored[key] = value;
    // Nothing was set explicitly, so these three rows come from the getAccount call: asking for an
    // absent account key creates it with an empty value.
    EXPECT_EQ(stored, (std::map<std::string, std::string>{{"appkey", ""}, {"password", ""}, {"username", ""}}));
}

TEST_F(SettingsStoreTest, TheStoreIsTheOwnersOnlyFromItsFirstUse)
{
    struct Case {
        const char* name;
        int existingMode;  // 0: no file yet
    };
    const Case cases[] = {{"made by the store", 0}, {"left readable by all", 0644}, {"left writable by all", 0666}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(DbPath());
        if (c.existingMode) {
            // This file has no tb_system table, and its username row must be read all the same.
            Sql(DbPath(), "create table tb_user(key text, value text); insert into tb_user values('username', 't');");
            // The mode is set explicitly because the one a new file gets depends on the process
            // umask.
            ASSERT_EQ(::chmod(DbPath().toUtf8().constData(), c.existingMode), 0);
        }
        // The previous pass ended with Destroy, after which the holder gives out no store; without
        // this reset GetInstance would return nullptr from the second case on.
        Store::ResetForTest();
        TSEducationConfigManger* store = TSEducationConfigManger::GetInstance();
        ASSERT_NE(store, nullptr);
        struct stat info {};
        ASSERT_EQ(::stat(DbPath().toUtf8().constData(), &info), 0);
        // The mask drops the file type bits from st_mode. The check comes before any value is set,
        // so the mode must already be narrowed when the store starts.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "at start";
        QString user;
        // The lookup must succeed just in the cases that prepared a file, so narrowing the mode
        // may not cost the existing content.
        EXPECT_EQ(store->getUserConfig("username", &user), c.existingMode != 0) << "what it held is still read";
        store->setUserConfig("password", "p");
        Store::Destroy();
        // The mode is read again because the write-back touches the file once more and must not
        // widen it.
        ASSERT_EQ(::stat(DbPath().toUtf8().constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "after the write-back";
    }
}

TEST_F(SettingsStoreTest, UnwritableFolderKeepsRunning)
{
    Store::ResetForTest();
    // The variable is changed between the reset and GetInstance, so the new store is created with
    // the unusable folder.
    qputenv("TSEDU_HOME", "/nonexistent/folder/for/settings");
    TSEducationConfigManger* store = TSEducationConfigManger::GetInstance();
    ASSERT_NE(store, nullptr);
    QString out;
    EXPECT_FALSE(store->getUserConfig("username", &out));
    store->setUserConfig("username", "x");
    // The value is served from memory although it cannot be stored; save() is where the failure
    // shows.
    EXPECT_TRUE(store->getUserConfig("username", &out));
    EXPECT_FALSE(store->save());
    // The store goes away while the bad folder is still set. The variable belongs to the whole
    // process, so it is pointed back at the fixture's folder afterwards.
    Store::ResetForTest();
    qputenv("TSEDU_HOME", home.path().toUtf8());
}

TEST_F(SettingsStoreTest, RunTimeStateIsReadAsOneValue)
{
    TSEducationConfigManger* store = TSEducationConfigManger::GetInstance();
    // Starting from 7 shows that a channel without a stored rectangle writes zeros instead of
    // leaving the outputs alone.
    int x = 7, y = 7, w = 7, h = 7;
    store->getChannelRect(3, &x, &y, &w, &h);
    EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{0, 0, 0, 0}));
    store->setChannelRect(1, 10, 20, 640, 360);
    store->getChannelRect(1, &x, &y, &w, &h);
    EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{10, 20, 640, 360}));

    bool on = true;
    float px = 1, py = 1, size = 1;
    store->getPipConfig(&on, &px, &py, &size);
    EXPECT_FALSE(on) << "picture-in-picture starts off";

    // A reader on another thread never sees half of one layout and half of another.
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    // The writer gives all three numbers the same value, so a mix of two writes shows as a
    // difference, such as x 0.10 with y 0.11. Exact float comparison works because the numbers are
    // copies of one value. Layouts that are off are skipped, since the starting one need not have
    // equal numbers.
    std::thread reader([&] {
        while (!stop) {
            const TSPipLayout l = store->pipLayout();
            if (l.bOn && !(l.x == l.y && l.y == l.size))
                ++torn;
        }
    });
    for (int i = 0; i < 200000; ++i) {
        const float v = static_cast<float>(i % 100) / 100.f;
        store->setPipConfig(true, v, v, v);
    }
    // The flag must be set before the join, or the reader would loop forever. The count is read
    // after the join, when it can no longer change.
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
