/*
 * Holds two key/value maps in memory and copies them from and to an SQLite file that is opened
 * afresh for each load or dump. Getters and setters touch only memory; the disk is reached by the
 * constructor, save() and the destructor, through loadFromDB and dumpToDB. m_mutex guards the maps
 * and is held during disk work, so a settings reader can wait on a slow file. The picture layout
 * and channel rectangles sit under m_stateMutex instead, so their readers do not wait for a dump.
 */
#include "TSEducationConfigManger.h"

#include "TSCommon.h"
#include "TsLog.h"
#include "TsMonitors.h"
#include "TsSingleton.h"

#include <QMutexLocker>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char* const kSystemTable = "tb_system";
const char* const kUserTable = "tb_user";

// Owns a prepared statement.
class Statement {
public:
    // A failed prepare leaves a null handle, which callers test through operator bool before they
    // use the statement.
    Statement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            m_stmt = nullptr;
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return m_stmt; }
    explicit operator bool() const { return m_stmt != nullptr; }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

bool Exec(sqlite3* db, const char* sql)
{
    SqliteErrorText error;
    if (sqlite3_exec(db, sql, nullptr, nullptr, error.out()) != SQLITE_OK) {
        TS_LOG_WARNING("exec SQL[%s] failed: %s", sql, error.get());
        return false;
    }
    return true;
}

// Creates the table when it is missing, so settings written at exit survive to the next start.
bool EnsureTable(sqlite3* db, const char* table)
{
    char sql[128];
    FormatToBuffer(sql, sizeof(sql), "create table if not exists %s(key text, value text);", table);
    return Exec(db, sql);
}

// Reads by position, column 0 as key and 1 as value, and adds to the map without clearing it.
// After an error part way, the rows already read stay in the map although the result is false.
bool LoadTable(sqlite3* db, const char* table, QMap<QString, QString>* map)
{
    char sql[128];
    FormatToBuffer(sql, sizeof(sql), "select * from %s;", table);
    Statement stmt(db, sql);
    if (!stmt) {
        TS_LOG_WARNING("sqlite3_get_table failed, error message: %s", sqlite3_errmsg(db));
        return false;
    }
    if (sqlite3_column_count(stmt.get()) < 2) {
        TS_LOG_WARNING("table %s has fewer than two columns", table);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const unsigned char* key = sqlite3_column_text(stmt.get(), 0);
        if (!key) {
            TS_LOG_WARNING("table %s: row without key skipped", table);
            continue;
        }
        const unsigned char* value = sqlite3_column_text(stmt.get(), 1);
        // Asked for after the text calls, so the lengths count UTF-8 bytes: "é" gives 2. A NULL
        // value becomes a null QString, which the next dump writes as empty text.
        const int keyLength = sqlite3_column_bytes(stmt.get(), 0);
        const int valueLength = value ? sqlite3_column_bytes(stmt.get(), 1) : 0;
        // A later row with the same key wins.
        map->insert(QString::fromUtf8(reinterpret_cast<const char*>(key), keyLength),
                    value ? QString::fromUtf8(reinterpret_cast<const char*>(value), valueLength) : QString());
    }
    // The loop also ends on an error; only SQLITE_DONE means the table was read to its end.
    if (rc != SQLITE_DONE) {
        TS_LOG_WARNING("sqlite3_get_table failed, error message: %s", sqlite3_errmsg(db));
        return false;
    }
    return true;
}

// Replaces every key of the map by one row; rows whose key is not in the map stay. Each key is
// replaced under its own savepoint, so a failed insert leaves the stored row as it was.
bool DumpTable(sqlite3* db, const char* table, const QMap<QString, QString>& map)
{
    char sql[128];
    FormatToBuffer(sql, sizeof(sql), "delete from %s where key = ?1;", table);
    // Compiled before the buffer is reused for the insert; SQLite keeps no pointer to the text.
    Statement remove(db, sql);
    FormatToBuffer(sql, sizeof(sql), "insert into %s(key, value) values(?1, ?2);", table);
    Statement insert(db, sql);
    if (!remove || !insert) {
        TS_LOG_WARNING("cannot write table %s: %s", table, sqlite3_errmsg(db));
        return false;
    }
    bool allWritten = true;
    // With a=1 in the map and rows a=0, a=9 and b=5 in the table, the table ends as a=1 and b=5.
    // The delete takes both old rows of a, which can exist because the table is created without a
    // unique key.
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QByteArray key = it.key().toUtf8();
        const QByteArray value = it.value().toUtf8();
        if (!Exec(db, "savepoint ts_key;")) {
            allWritten = false;
            continue;
        }
        // A stepped statement must be reset before it accepts new bindings; without this, binding
        // would fail from the second key on.
        sqlite3_reset(remove.get());
        sqlite3_bind_text(remove.get(), 1, key.constData(), key.size(), SQLITE_TRANSIENT);
        // Deleting no row also ends in SQLITE_DONE, so a key new to the table goes on to the
        // insert.
        bool ok = sqlite3_step(remove.get()) == SQLITE_DONE;
        if (ok) {
            sqlite3_reset(insert.get());
            sqlite3_bind_text(insert.get(), 1, key.constData(), key.size(), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert.get(), 2, value.constData(), value.size(), SQLITE_TRANSIENT);
            ok = sqlite3_step(insert.get()) == SQLITE_DONE;
        }
        if (!ok) {
            TS_LOG_WARNING("cannot store key %s in %s: %s", key.constData(), table, sqlite3_errmsg(db));
            // Brings back the deleted rows but leaves the savepoint open; the release below closes
            // it on both paths.
            Exec(db, "rollback to ts_key;");
            allWritten = false;
        }
        Exec(db, "release ts_key;");
    }
    return allWritten;
}

// The store holds the account: the file is the owner's only. SQLite would create it readable
// by all; made here first, its journal and WAL files take its mode from it. A store left by an
// earlier version is tightened.
void MakeStorePrivate(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        TS_LOG_WARNING("cannot create %s: %s", path, std::strerror(errno));
        return;
    }
    struct stat info {};
    // The mode given to open counts only for a new file, so an existing one found as 0644 is
    // changed here. A failure is only logged, and the store is still opened.
    if (::fstat(fd, &info) == 0 && (info.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0)
        TS_LOG_WARNING("cannot make %s private: %s", path, std::strerror(errno));
    ::close(fd);
}

// Opens the settings file (creating it and its two tables when missing).
bool OpenDatabase(SqliteConnection* db)
{
    const QByteArray path = TSEducationConfigManger::DatabasePath().toUtf8();
    MakeStorePrivate(path.constData());
    if (sqlite3_open(path.constData(), db->out()) != SQLITE_OK) {
        TS_LOG_WARNING("sqlite3_open failed: %s", path.constData());
        return false;
    }
    // Waits up to 2000 ms for another connection's lock before SQLITE_BUSY. Set before the first
    // statement, so creating the tables waits too.
    sqlite3_busy_timeout(db->get(), 2000);
    return EnsureTable(db->get(), kSystemTable) && EnsureTable(db->get(), kUserTable);
}

}  // namespace

TSEducationConfigManger* TSEducationConfigManger::GetInstance()
{
    return TsSingletonHolder<TSEducationConfigManger>::Get("TSEducationConfigManger");
}

// The load's result is not kept: after a failure the store runs with what was read, perhaps
// nothing. A later dump replaces only keys held in the maps, so other stored rows stay.
TSEducationConfigManger::TSEducationConfigManger()
{
    loadFromDB();
}

TSEducationConfigManger::~TSEducationConfigManger()
{
    dumpToDB();
}

QString TSEducationConfigManger::DatabasePath()
{
    return QString::fromStdString(AnsiToUtf8(GetModuleDir() + "/TSEduCfg.db"));
}

bool TSEducationConfigManger::loadFromDB()
{
    QMutexLocker lock(&m_mutex);
    SqliteConnection db;
    if (!OpenDatabase(&db))
        return false;
    if (!LoadTable(db.get(), kSystemTable, &m_systemConfig))
        return false;
    return LoadTable(db.get(), kUserTable, &m_userConfig);
}

bool TSEducationConfigManger::dumpToDB()
{
    QMutexLocker lock(&m_mutex);
    SqliteConnection db;
    if (!OpenDatabase(&db))
        return false;
    // One transaction: the file holds either the old settings or the new ones.
    if (!Exec(db.get(), "begin immediate;"))
        return false;
    // Two separate calls, not joined by &&, so a failure in the system table does not keep the
    // user table from being written. Keys that were stored are committed even when others failed;
    // the result is then false.
    const bool systemOk = DumpTable(db.get(), kSystemTable, m_systemConfig);
    const bool userOk = DumpTable(db.get(), kUserTable, m_userConfig);
    if (!Exec(db.get(), "commit;")) {
        Exec(db.get(), "rollback;");
        return false;
    }
    return systemOk && userOk;
}

bool TSEducationConfigManger::save()
{
    // What stays unwritten here is written again at exit, with everything else.
    const bool ok = dumpToDB();
    if (!ok)
        TS_LOG_ERROR("settings could not be written to %s now; they are tried again at exit",
                     DatabasePath().toUtf8().constData());
    return ok;
}

// The map arrives by reference before the lock is held, but its contents are read only under it.
// For a missing key *value keeps what it had, so a caller can put a default there first; a null
// value merely tests for the key.
bool TSEducationConfigManger::ReadTable(const QMap<QString, QString>& table, const std::string& key,
                                        QString* value) const
{
    QMutexLocker lock(&m_mutex);
    auto it = table.constFind(QString::fromStdString(key));
    if (it == table.constEnd())
        return false;
    if (value)
        *value = it.value();
    return true;
}

void TSEducationConfigManger::WriteTable(QMap<QString, QString>* table, const std::string& key, const QString& value)
{
    QMutexLocker lock(&m_mutex);
    table->insert(QString::fromStdString(key), value);
}

bool TSEducationConfigManger::getUserConfig(const std::string& key, QString* value) const
{
    return ReadTable(m_userConfig, key, value);
}

void TSEducationConfigManger::setUserConfig(const std::string& key, const QString& value)
{
    WriteTable(&m_userConfig, key, value);
}

bool TSEducationConfigManger::getSystemConfig(const std::string& key, QString* value) const
{
    return ReadTable(m_systemConfig, key, value);
}

void TSEducationConfigManger::setSystemConfig(const std::string& key, const QString& value)
{
    WriteTable(&m_systemConfig, key, value);
}

// One lock covers the three, so a setAccount on another thread cannot slip between them. ReadTable
// is not used here because it would lock m_mutex again and deadlock.
void TSEducationConfigManger::getAccount(QString* userName, QString* password, QString* appKey)
{
    QMutexLocker lock(&m_mutex);
    const QString keys[3] = {QStringLiteral("username"), QStringLiteral("password"), QStringLiteral("appkey")};
    QString* outs[3] = {userName, password, appKey};
    for (int i = 0; i < 3; ++i) {
        // insert returns the new entry's iterator, so a missing key reads as empty; it is added
        // even when its out pointer is null.
        auto it = m_userConfig.find(keys[i]);
        if (it == m_userConfig.end())
            it = m_userConfig.insert(keys[i], QString());
        if (outs[i])
            *outs[i] = it.value();
    }
}

// One lock for the three, so neither getAccount nor a dump meets a new name with an old password.
void TSEducationConfigManger::setAccount(const QString& userName, const QString& password, const QString& appKey)
{
    QMutexLocker lock(&m_mutex);
    m_userConfig.insert(QStringLiteral("username"), userName);
    m_userConfig.insert(QStringLiteral("password"), password);
    m_userConfig.insert(QStringLiteral("appkey"), appKey);
}

// pipLayout does the locking and returns one copy, so the four values belong together. Null
// pointers are skipped.
void TSEducationConfigManger::getPipConfig(bool* on, float* x, float* y, float* size) const
{
    const TSPipLayout layout = pipLayout();
    if (on)
        *on = layout.bOn;
    if (x)
        *x = layout.x;
    if (y)
        *y = layout.y;
    if (size)
        *size = layout.size;
}

void TSEducationConfigManger::setPipConfig(bool on, float x, float y, float size)
{
    QMutexLocker lock(&m_stateMutex);
    m_pip = TSPipLayout{on, x, y, size};
}

TSPipLayout TSEducationConfigManger::pipLayout() const
{
    QMutexLocker lock(&m_stateMutex);
    return m_pip;
}

void TSEducationConfigManger::getChannelRect(int index, int* x, int* y, int* width, int* height)
{
    // Copied out under the lock and handed over after it, so the four numbers come from one
    // rectangle.
    QRect rect;
    {
        QMutexLocker lock(&m_stateMutex);
        auto it = m_channelRects.find(index);
        if (it == m_channelRects.end())
            it = m_channelRects.insert(index, QRect(0, 0, 0, 0));
        rect = it.value();
    }
    if (x)
        *x = rect.x();
    if (y)
        *y = rect.y();
    if (width)
        *width = rect.width();
    if (height)
        *height = rect.height();
}

void TSEducationConfigManger::setChannelRect(int index, int x, int y, int width, int height)
{
    QMutexLocker lock(&m_stateMutex);
    m_channelRects.insert(index, QRect(x, y, width, height));
}

void TSEducationConfigManger::getMonitorList(std::vector<TSMonitorInfo>* monitors) const
{
    if (!monitors)
        return;
    // Built aside and swapped in at the end, which drops the caller's old entries; without
    // monitors the list ends empty.
    std::vector<TSMonitorInfo> result;
    int index = 1;
    for (const TsMonitor& monitor : TsEnumerateMonitors()) {
        TSMonitorInfo info;
        info.iIndex = index++;
        info.strName = QString::fromStdString(monitor.name);
        info.rect = QRect(monitor.x, monitor.y, monitor.width, monitor.height);
        result.push_back(info);
    }
    monitors->swap(result);
}
