/*
 * Holds the low-level helpers for text, paths, locking and SQLite cleanup. Formatting and copying
 * into fixed buffers report the full length needed, so a caller can tell when the text did not
 * fit. The text conversions are built on DecodeUtf8 and AppendUtf8, which turn ill-formed input
 * into U+FFFD instead of failing. TextPiece searches and slices bytes by pointer and length,
 * without relying on a terminator. NamedMutex joins a lock between threads with a file lock
 * between processes, and the small SQLite classes release their handles on destruction.
 */
#include "TSCommon.h"

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <sqlite3.h>

#include "TsLog.h"
#include "TsSingleInstance.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <sys/file.h>
#include <type_traits>
#include <unistd.h>

// Returns the length the whole text needs, without the terminator, or a negative value on error.
// Text that does not fit leaves an empty string, not a truncated one: with size 4, "abc" is
// stored, while "abcd" empties the buffer and returns 4.
int VFormatToBuffer(char* buf, size_t size, const char* format, va_list args)
{
    va_list copy;
    // Formatting consumes the list it is given, so a copy is used and the caller's args stay
    // usable.
    va_copy(copy, args);
    // vsnprintf supports POSIX positional arguments ("%1$s").
    const int needed = std::vsnprintf(buf, size, format, copy);
    va_end(copy);
    if (needed < 0) {
        if (buf && size)
            buf[0] = '\0';
        return needed;
    }
    // Equality already means too long, because the terminator needs one more place.
    if (static_cast<size_t>(needed) >= size) {
        if (buf && size)
            buf[0] = '\0';
    }
    return needed;
}

int FormatToBuffer(char* buf, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = VFormatToBuffer(buf, size, format, args);
    va_end(args);
    return result;
}

// The wide counterpart keeps the same contract: a result of size or more means the buffer was left
// empty. A null buffer or zero size skips straight to measuring.
int VFormatToBuffer(wchar_t* buf, size_t size, const wchar_t* format, va_list args)
{
    if (buf && size) {
        va_list copy;
        va_copy(copy, args);
        const int written = std::vswprintf(buf, size, format, copy);
        va_end(copy);
        if (written >= 0)
            return written;
        // The failed attempt may have left part of the text behind.
        buf[0] = L'\0';
    }
    // vswprintf says -1 both for "does not fit" and for a bad format or text: the length the
    // whole text needs comes from formatting into a growing stream instead.
    wchar_t* text = nullptr;
    size_t length = 0;
    FILE* stream = open_wmemstream(&text, &length);
    if (!stream)
        return -1;
    va_list copy;
    va_copy(copy, args);
    // Only the count matters here; it stays negative for a real format or conversion error, which
    // is how that case is told apart from a short buffer.
    const int needed = std::vfwprintf(stream, format, copy);
    va_end(copy);
    // Closing the stream flushes it and settles the text pointer, so the free has to come after.
    // The stream allocates that memory but leaves it to the caller.
    std::fclose(stream);
    std::free(text);
    return needed;
}

int FormatToBuffer(wchar_t* buf, size_t size, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = VFormatToBuffer(buf, size, format, args);
    va_end(args);
    return result;
}

// Cuts at the last separator of either kind and drops it: "/opt/app/run" gives "/opt/app". A path
// without a separator comes back unchanged.
std::string DirOfPath(const std::string& path)
{
    const size_t pos = path.find_last_of("/\\");
    if (pos == std::string::npos)
        return path;
    return path.substr(0, pos);
}

std::string GetExecutableDir()
{
    char buf[4096] = {};
    // readlink writes no terminator, so the string below is built from the returned count.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return ".";
    return DirOfPath(std::string(buf, static_cast<size_t>(n)));
}

// TSEDU_HOME overrides the executable's folder; set but empty counts as unset. Trailing slashes
// are removed so that callers can append "/name", but a lone "/" is kept.
std::string GetModuleDir()
{
    const char* home = std::getenv("TSEDU_HOME");
    if (home && *home) {
        std::string dir(home);
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        return dir;
    }
    return GetExecutableDir();
}

// Succeeds if the folder is already there or can be created along with its missing parents. An
// existing path that is not a folder gives false.
bool EnsureDir(const std::string& path)
{
    if (path.empty())
        return false;
    const QString qpath = QString::fromStdString(path);
    QFileInfo info(qpath);
    if (info.exists())
        return info.isDir();
    return QDir().mkpath(qpath);
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Surrogates are excluded because they are halves of UTF-16 pairs, not characters.
bool IsScalar(char32_t c)
{
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Calls put(code point) for each character of the UTF-8 text; every maximal ill-formed
// subsequence yields one U+FFFD and decoding resumes at the first byte that did not fit.
template <typename Put>
void DecodeUtf8(const char* text, size_t length, Put put)
{
    // Read as unsigned, since plain char may be signed and bytes from 0x80 up would then compare
    // as negative.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i++];
        if (lead < 0x80) {
            put(lead);
            continue;
        }
        int follow = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
        char32_t c = 0;
        // The lead byte gives the number of continuation bytes and the top bits of the character.
        // For E2 82 AC, c starts as 2, becomes 0x82 and ends as 0x20AC.
        if (lead >= 0xC2 && lead <= 0xDF) {
            follow = 1;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            follow = 2;
            c = lead & 0x0F;
            if (lead == 0xE0)
                low = 0xA0;  // overlong below U+0800
            else if (lead == 0xED)
                high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            follow = 3;
            c = lead & 0x07;
            if (lead == 0xF0)
                low = 0x90;  // overlong below U+10000
            else if (lead == 0xF4)
                high = 0x8F;  // above U+10FFFF
        } else {
            put(kReplacement);  // continuation byte, C0/C1 (always overlong) or F5..FF
            continue;
        }
        bool complete = true;
        // The narrowed range applies to the first continuation byte only; the loop step widens it
        // back to 80..BF for the rest.
        for (int k = 0; k < follow; ++k, low = 0x80, high = 0xBF) {
            // The offending byte is not consumed, so it gets its own turn as a lead: E2 82 41
            // yields one U+FFFD and then "A".
            if (i >= length || bytes[i] < low || bytes[i] > high) {
                complete = false;
                break;
            }
            c = (c << 6) | (bytes[i++] & 0x3F);
        }
        put(complete ? c : kReplacement);
    }
}

// Writes the shortest form, one to four bytes, with six bits in each continuation byte: U+00E9
// becomes C3 A9. Surrogates and values above U+10FFFF are written as U+FFFD.
void AppendUtf8(std::string& out, char32_t c)
{
    if (!IsScalar(c))
        c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

// Despite the name no code page is involved: the bytes are read as UTF-8. Null or empty input
// gives an empty string.
std::wstring CodePageToWide(const char* text, size_t length)
{
    std::wstring out;
    if (!text || length == 0)
        return out;
    // An upper bound, as each character uses up at least one byte.
    out.reserve(length);
    // One wchar_t takes a whole code point, which relies on the 32-bit wchar_t of Linux.
    DecodeUtf8(text, length, [&out](char32_t c) { out += static_cast<wchar_t>(c); });
    return out;
}

// Takes each wchar_t as a complete code point, so surrogate pairs are not joined; each half would
// become U+FFFD.
std::string WideToCodePage(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (const wchar_t w : text)
        AppendUtf8(out, static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(w)));
    return out;
}

// Both sides are UTF-8 here, yet this is more than a copy: well-formed text comes back the same
// and ill-formed bytes are replaced by U+FFFD. Utf8ToAnsi does exactly the same.
std::string AnsiToUtf8(const std::string& text)
{
    return WideToCodePage(CodePageToWide(text.data(), text.size()));
}

std::string Utf8ToAnsi(const std::string& text)
{
    return WideToCodePage(CodePageToWide(text.data(), text.size()));
}

std::string WideToAnsi(const std::wstring& text)
{
    return WideToCodePage(text);
}

std::wstring AnsiToWide(const std::string& text)
{
    return CodePageToWide(text.data(), text.size());
}

std::wstring Utf8ToWide(const std::string& text)
{
    return CodePageToWide(text.data(), text.size());
}

std::string WideToUtf8(const std::wstring& text)
{
    return WideToCodePage(text);
}

std::u16string Utf8ToUtf16(const std::string& text)
{
    std::u16string out;
    out.reserve(text.size());
    DecodeUtf8(text.data(), text.size(), [&out](char32_t c) {
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            // Characters beyond the 16-bit range become a surrogate pair. U+1F600 leaves 0xF600,
            // whose upper ten bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 | (c >> 10));
            out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
        }
    });
    return out;
}

std::string Utf16ToUtf8(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Reverses the split made in Utf8ToUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra step of i then skips the low half already used.
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else {
            AppendUtf8(out, unit);  // an unpaired surrogate becomes U+FFFD there
        }
    }
    return out;
}

// Empty parts are dropped, so "a,,b," split at "," gives "a" and "b". An empty delimiter returns
// the whole text as one part, or nothing for empty text.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter)
{
    std::vector<std::string> parts;
    if (delimiter.empty()) {
        if (!text.empty())
            parts.push_back(text);
        return parts;
    }
    size_t start = 0;
    // start may equal the size when the text ends in a delimiter; the search then finds nothing
    // and the loop ends without adding a part.
    while (start <= text.size()) {
        const size_t pos = text.find(delimiter, start);
        const size_t end = pos == std::string::npos ? text.size() : pos;
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        if (pos == std::string::npos)
            break;
        start = pos + delimiter.size();
    }
    return parts;
}

// Truncates to fit and terminates whenever size is not zero. The result is the full source length,
// so a value of size or more signals truncation: "abcdef" into 4 bytes stores "abc" and returns 6.
// A null source counts as empty.
size_t SafeStrCopy(char* dst, const char* src, size_t size)
{
    const size_t length = src ? std::strlen(src) : 0;
    if (dst && size) {
        const size_t n = length < size - 1 ? length : size - 1;
        if (n)
            std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return length;
}

// Same contract as SafeStrCopy, with size and result counted in wchar_t elements, not bytes.
size_t SafeWcsCopy(wchar_t* dst, const wchar_t* src, size_t size)
{
    const size_t length = src ? std::wcslen(src) : 0;
    if (dst && size) {
        const size_t n = length < size - 1 ? length : size - 1;
        if (n)
            std::wmemcpy(dst, src, n);
        dst[n] = L'\0';
    }
    return length;
}

// Keeps the pointer without copying, so the text must outlive the piece. Null gives an empty
// piece.
TextPiece::TextPiece(const char* text) : m_data(text), m_length(text ? std::strlen(text) : 0) {}

// Orders by unsigned byte value; when one piece is a prefix of the other, the shorter comes first,
// as "ab" before "abc".
int TextPiece::compare(const TextPiece& other) const
{
    const size_t common = m_length < other.m_length ? m_length : other.m_length;
    const int bytes = common ? std::memcmp(m_data, other.m_data, common) : 0;
    if (bytes != 0)
        return bytes;
    return m_length < other.m_length ? -1 : (m_length > other.m_length ? 1 : 0);
}

// Copies at most n bytes and returns how many. No terminator is added, and a pos at or past the
// end copies nothing.
size_t TextPiece::copy(char* buf, size_t n, size_t pos) const
{
    if (pos >= m_length)
        return 0;
    const size_t count = n < m_length - pos ? n : m_length - pos;
    std::memcpy(buf, m_data + pos, count);
    return count;
}

void TextPiece::AppendToString(std::string* target) const
{
    if (m_length)
        target->append(m_data, m_length);
}

void TextPiece::CopyToString(std::string* target) const
{
    if (m_length)
        target->assign(m_data, m_length);
    else
        target->clear();
}

size_t TextPiece::find(const TextPiece& piece, size_t pos) const
{
    // Written as a subtraction because pos plus the piece's length could wrap around.
    if (pos > m_length || piece.m_length > m_length - pos)
        return npos;
    if (piece.empty())
        return pos;
    // The last place where the whole piece still fits, so the comparison below never reads past
    // the end.
    const char* const last = m_data + (m_length - piece.m_length);
    for (const char* p = m_data + pos; p <= last; ++p) {
        // memchr jumps to the next byte equal to the piece's first one, and only there is the rest
        // compared. Searching "banana" for "nan" jumps from 0 to 2 and matches.
        p = static_cast<const char*>(std::memchr(p, piece.m_data[0], static_cast<size_t>(last - p) + 1));
        if (!p)
            return npos;
        if (std::memcmp(p, piece.m_data, piece.m_length) == 0)
            return static_cast<size_t>(p - m_data);
    }
    return npos;
}

size_t TextPiece::find(char c, size_t pos) const
{
    if (pos >= m_length)
        return npos;
    const void* p = std::memchr(m_data + pos, c, m_length - pos);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - m_data) : npos;
}

// pos is the highest start allowed, clamped to the last place where the piece fits. An empty piece
// is found at that clamped position.
size_t TextPiece::rfind(const TextPiece& piece, size_t pos) const
{
    if (piece.m_length > m_length)
        return npos;
    size_t i = m_length - piece.m_length;
    if (pos < i)
        i = pos;
    if (piece.empty())
        return i;
    for (;; --i) {
        if (std::memcmp(m_data + i, piece.m_data, piece.m_length) == 0)
            return i;
        // Tested before the decrement, as an unsigned index would wrap below zero.
        if (i == 0)
            return npos;
    }
}

size_t TextPiece::rfind(char c, size_t pos) const
{
    // Must come first: m_length - 1 would wrap for an empty piece.
    if (m_length == 0)
        return npos;
    for (size_t i = pos < m_length - 1 ? pos : m_length - 1;; --i) {
        if (m_data[i] == c)
            return i;
        if (i == 0)
            return npos;
    }
}

namespace {

// One flag per byte value; bytes index it as unsigned, so sets may hold bytes above 127.
struct ByteSet {
    explicit ByteSet(const TextPiece& set)
    {
        for (size_t i = 0; i < set.size(); ++i)
            member[static_cast<unsigned char>(set[i])] = true;
    }
    bool has(char c) const { return member[static_cast<unsigned char>(c)]; }
    // Starts all false, so an empty set contains no byte.
    bool member[256] = {};
};

}  // namespace

size_t TextPiece::find_first_of(const TextPiece& set, size_t pos) const
{
    if (set.empty() || pos >= m_length)
        return npos;
    // A single byte needs no table; find scans for it with memchr.
    if (set.size() == 1)
        return find(set[0], pos);
    const ByteSet bytes(set);
    for (size_t i = pos; i < m_length; ++i)
        if (bytes.has(m_data[i]))
            return i;
    return npos;
}

// With an empty set each byte qualifies, so pos itself is returned if it lies inside the piece.
size_t TextPiece::find_first_not_of(const TextPiece& set, size_t pos) const
{
    if (pos >= m_length)
        return npos;
    const ByteSet bytes(set);
    for (size_t i = pos; i < m_length; ++i)
        if (!bytes.has(m_data[i]))
            return i;
    return npos;
}

size_t TextPiece::find_last_of(const TextPiece& set, size_t pos) const
{
    if (set.empty() || m_length == 0)
        return npos;
    const ByteSet bytes(set);
    for (size_t i = pos < m_length - 1 ? pos : m_length - 1;; --i) {
        if (bytes.has(m_data[i]))
            return i;
        if (i == 0)
            return npos;
    }
}

// Finds where trailing bytes of the set stop: for "ab  " and a set of one space the result is 1.
// npos means that everything up to pos belongs to the set.
size_t TextPiece::find_last_not_of(const TextPiece& set, size_t pos) const
{
    if (m_length == 0)
        return npos;
    const ByteSet bytes(set);
    for (size_t i = pos < m_length - 1 ? pos : m_length - 1;; --i) {
        if (!bytes.has(m_data[i]))
            return i;
        if (i == 0)
            return npos;
    }
}

TextPiece TextPiece::substr(size_t pos, size_t n) const
{
    // pos is clamped first so that m_length - pos cannot wrap; a start past the end gives an empty
    // piece.
    if (pos > m_length)
        pos = m_length;
    if (n > m_length - pos)
        n = m_length - pos;
    return TextPiece(m_data + pos, n);
}

// The name selects a lock file, so objects made with the same name contend for the same lock. If
// the file cannot be opened the error is logged, and Lock and Unlock then return false.
NamedMutex::NamedMutex(const std::string& name)
{
    if (name.empty()) {
        TS_LOG_ERROR("named mutex without a name");
        return;
    }
    const std::string path = TsLockFilePath(name);
    std::string reason;
    m_fd = TsOpenLockFile(path, &reason);
    if (m_fd < 0)
        TS_LOG_ERROR("named mutex %s: cannot open %s (%s)", name.c_str(), path.c_str(), reason.c_str());
}

NamedMutex::~NamedMutex()
{
    if (m_fd >= 0)
        close(m_fd);  // also drops the lock if a holder forgot to release it
}

// Blocks until the calling thread holds both locks. flock belongs to the open file, which all
// threads using this object share, so m_threads is needed to keep them apart. Each successful call
// needs its own Unlock.
bool NamedMutex::Lock()
{
    if (m_fd < 0)
        return false;
    // A nested call only counts up; locking m_threads again from its owner would not work.
    if (HeldByThisThread()) {
        ++m_depth;
        return true;
    }
    m_threads.lock();
    while (flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            TS_LOG_ERROR("named mutex: flock failed (%s)", std::strerror(errno));
            // Gives the thread lock back, or other threads would wait forever after a failed
            // flock.
            m_threads.unlock();
            return false;
        }
    }
    m_owner.store(std::this_thread::get_id());
    m_depth = 1;
    return true;
}

bool NamedMutex::Unlock()
{
    if (m_fd < 0 || !HeldByThisThread())
        return false;
    if (--m_depth > 0)
        return true;
    // The file lock and the owner are released while m_threads is still held. Otherwise the next
    // thread could enter first and then have its file lock dropped or its owner id wiped by this
    // one.
    flock(m_fd, LOCK_UN);
    m_owner.store(std::thread::id());
    m_threads.unlock();
    return true;
}

// sqlite3_close refuses while prepared statements are open, so they have to be finalized before
// this object goes.
SqliteConnection::~SqliteConnection()
{
    if (m_db)
        sqlite3_close(m_db);
}

// Error texts come from SQLite's own allocator and must go back through sqlite3_free, not free.
SqliteErrorText::~SqliteErrorText()
{
    if (m_text)
        sqlite3_free(m_text);
}

// A result table needs its matching release call, which frees the row strings together with the
// array.
SqliteResultTable::~SqliteResultTable()
{
    if (m_table)
        sqlite3_free_table(m_table);
}
