#pragma once
// Small helpers used across the program: bounded formatting, the program folder, folder
// creation, text conversions, a recursive lock and owners of SQLite handles; also a read-only
// text piece and a named cross-process mutex.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

// printf into buf (positional "%1$s" arguments allowed). When the text does not fit, buf is
// left empty and the length the whole text needs is returned; otherwise the characters written.
int FormatToBuffer(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int VFormatToBuffer(char* buf, size_t size, const char* format, va_list args);
// The same for wide text. The format follows the C library's wide printf: "%ls" is wide text,
// "%s" 8-bit text. A negative result is a format or encoding error (buf left empty).
int FormatToBuffer(wchar_t* buf, size_t size, const wchar_t* format, ...);
int VFormatToBuffer(wchar_t* buf, size_t size, const wchar_t* format, va_list args);

// The program folder: $TSEDU_HOME when set, else the folder of the running executable.
// Settings, config.ini, log/, ChatLogger/, the document page caches and downloadedDoc/ live
// here.
std::string GetModuleDir();
// Folder of the running executable itself. Programs shipped with the client (fileconv/) are
// looked for here, whatever TSEDU_HOME says.
std::string GetExecutableDir();
// Cuts a path before its last '/' or '\\'; a path without separator is returned whole.
std::string DirOfPath(const std::string& path);

// True when the folder exists or was created with all missing parents.
bool EnsureDir(const std::string& path);

// On Linux the "ANSI" code page is the locale's, which is UTF-8 on every supported system;
// the wide forms are UTF-32 wchar_t strings. Ill-formed input is never an error: each maximal
// ill-formed sequence (a stray byte, a cut or overlong sequence, an encoded or unpaired
// surrogate, a value above U+10FFFF) becomes one U+FFFD, so well-formed text around it survives.
// Empty text gives empty text.
std::wstring CodePageToWide(const char* text, size_t length);
std::string WideToCodePage(const std::wstring& text);
std::string AnsiToUtf8(const std::string& text);
std::string Utf8ToAnsi(const std::string& text);
std::string WideToAnsi(const std::wstring& text);
std::wstring AnsiToWide(const std::string& text);
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
// UTF-16 proper: characters above U+FFFF as surrogate pairs.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);

// A read-only view of 8-bit text it does not own (pointer and length; the text may hold NULs).
// Positions count from 0 and "not found" is npos, as in std::string.
class TextPiece {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    TextPiece() = default;
    TextPiece(const char* text);  // NUL-terminated; null is empty
    TextPiece(const char* data, size_t length) : m_data(data), m_length(data ? length : 0) {}
    TextPiece(const std::string& text) : m_data(text.data()), m_length(text.size()) {}

    const char* data() const { return m_data; }
    size_t size() const { return m_length; }
    bool empty() const { return m_length == 0; }
    char operator[](size_t i) const { return m_data[i]; }

    // Bytes compared as unsigned, then the shorter piece first: <0, 0 or >0.
    int compare(const TextPiece& other) const;
    // Copies up to n bytes from pos into buf (no terminator); returns the bytes copied.
    size_t copy(char* buf, size_t n, size_t pos = 0) const;
    void AppendToString(std::string* target) const;
    void CopyToString(std::string* target) const;
    std::string ToString() const { return std::string(m_data ? m_data : "", m_length); }

    size_t find(const TextPiece& piece, size_t pos = 0) const;
    size_t find(char c, size_t pos = 0) const;
    size_t rfind(const TextPiece& piece, size_t pos = npos) const;
    size_t rfind(char c, size_t pos = npos) const;
    size_t find_first_of(const TextPiece& set, size_t pos = 0) const;
    size_t find_first_not_of(const TextPiece& set, size_t pos = 0) const;
    size_t find_last_of(const TextPiece& set, size_t pos = npos) const;
    size_t find_last_not_of(const TextPiece& set, size_t pos = npos) const;
    // From pos (clamped to the end), at most n bytes.
    TextPiece substr(size_t pos = 0, size_t n = npos) const;

private:
    const char* m_data = nullptr;
    size_t m_length = 0;
};

inline bool operator==(const TextPiece& a, const TextPiece& b) { return a.compare(b) == 0; }
inline bool operator!=(const TextPiece& a, const TextPiece& b) { return a.compare(b) != 0; }
inline bool operator<(const TextPiece& a, const TextPiece& b) { return a.compare(b) < 0; }
inline bool operator<=(const TextPiece& a, const TextPiece& b) { return a.compare(b) <= 0; }
inline bool operator>(const TextPiece& a, const TextPiece& b) { return a.compare(b) > 0; }
inline bool operator>=(const TextPiece& a, const TextPiece& b) { return a.compare(b) >= 0; }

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

// A mutex shared by every process of this user under one name: an flock on the name's lock
// file (TsLockFilePath), which the kernel drops when a holder dies. Made without being owned;
// Lock waits without limit. Like the Windows mutex it stands in for, it belongs to the thread
// that locked it, which may lock it again (each Lock needs its Unlock); other threads of the
// process wait as other processes do. Destroyed only when no thread of this process holds it.
class NamedMutex {
public:
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // False when the lock file could not be opened (the reason was logged).
    bool IsValid() const { return m_fd >= 0; }
    bool Lock();
    // False when the calling thread does not hold it.
    bool Unlock();

private:
    bool HeldByThisThread() const { return m_owner.load() == std::this_thread::get_id(); }

    int m_fd = -1;
    std::mutex m_threads;  // orders this process's threads; flock orders the processes
    std::atomic<std::thread::id> m_owner{};
    int m_depth = 0;       // written by the owner only
};

// Waits for the mutex on construction and releases it on destruction.
class NamedMutexLock {
public:
    explicit NamedMutexLock(NamedMutex& mutex) : m_mutex(mutex), m_locked(mutex.Lock()) {}
    ~NamedMutexLock()
    {
        if (m_locked)
            m_mutex.Unlock();
    }
    NamedMutexLock(const NamedMutexLock&) = delete;
    NamedMutexLock& operator=(const NamedMutexLock&) = delete;
    bool IsLocked() const { return m_locked; }

private:
    NamedMutex& m_mutex;
    const bool m_locked;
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
