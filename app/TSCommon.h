#pragma once
// Small helpers used across the program: bounded formatting, the program folder, folder
// creation, text conversions, a recursive lock and owners of SQLite handles.
#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

// printf into buf (positional "%1$s" arguments allowed). When the text does not fit, buf is
// left empty and the length the whole text needs is returned; otherwise the characters written.
int FormatToBuffer(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int VFormatToBuffer(char* buf, size_t size, const char* format, va_list args);

// The program folder: $TSEDU_HOME when set, else the folder of the running executable.
// Settings, config.ini, log/ and ChatLogger/ live here.
std::string GetModuleDir();
// Folder of the running executable itself (programs shipped beside it, such as fileconv/).
std::string GetExecutableDir();
// Cuts a path before its last '/' or '\\'; a path without separator is returned whole.
std::string DirOfPath(const std::string& path);

// True when the folder exists or was created with all missing parents.
bool EnsureDir(const std::string& path);

// On Linux the "ANSI" code page is the locale's, which is UTF-8 on every supported system;
// the wide forms are UTF-32 wchar_t strings.
std::wstring CodePageToWide(const char* text, size_t length);
std::string WideToCodePage(const std::wstring& text);
std::string AnsiToUtf8(const std::string& text);
std::string Utf8ToAnsi(const std::string& text);
std::string WideToAnsi(const std::wstring& text);
std::wstring AnsiToWide(const std::string& text);

// Splits at every occurrence of delimiter, keeping the non-empty parts.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter);

// Bounded copies that always terminate the target (when size > 0); return the source length.
size_t SafeStrCopy(char* dst, const char* src, size_t size);
size_t SafeWcsCopy(wchar_t* dst, const wchar_t* src, size_t size);

// A recursive lock with the interface of the Windows critical section the audio code expects.
class CriticalSectionLock {
public:
    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }
    bool TryLock() { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};

// Scoped holder for CriticalSectionLock.
class CriticalSectionAutoLock {
public:
    explicit CriticalSectionAutoLock(CriticalSectionLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~CriticalSectionAutoLock() { m_lock.Unlock(); }
    CriticalSectionAutoLock(const CriticalSectionAutoLock&) = delete;
    CriticalSectionAutoLock& operator=(const CriticalSectionAutoLock&) = delete;

private:
    CriticalSectionLock& m_lock;
};

// Owners of SQLite handles: each frees what it holds when it goes out of scope.
class SqliteConnection {
public:
    SqliteConnection() = default;
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    sqlite3** out() { return &m_db; }
    sqlite3* get() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

class SqliteErrorText {
public:
    SqliteErrorText() = default;
    ~SqliteErrorText();
    SqliteErrorText(const SqliteErrorText&) = delete;
    SqliteErrorText& operator=(const SqliteErrorText&) = delete;
    char** out() { return &m_text; }
    const char* get() const { return m_text ? m_text : ""; }

private:
    char* m_text = nullptr;
};

class SqliteResultTable {
public:
    SqliteResultTable() = default;
    ~SqliteResultTable();
    SqliteResultTable(const SqliteResultTable&) = delete;
    SqliteResultTable& operator=(const SqliteResultTable&) = delete;
    char*** out() { return &m_table; }
    char** get() const { return m_table; }

private:
    char** m_table = nullptr;
};
