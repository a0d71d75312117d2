#include "TSCommon.h"

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <unistd.h>

int VFormatToBuffer(char* buf, size_t size, const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    // vsnprintf supports POSIX positional arguments ("%1$s").
    const int needed = std::vsnprintf(buf, size, format, copy);
    va_end(copy);
    if (needed < 0) {
        if (buf && size)
            buf[0] = '\0';
        return needed;
    }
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
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return ".";
    return DirOfPath(std::string(buf, static_cast<size_t>(n)));
}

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

std::wstring CodePageToWide(const char* text, size_t length)
{
    if (!text || length == 0)
        return std::wstring();
    return QString::fromUtf8(text, static_cast<int>(length)).toStdWString();
}

std::string WideToCodePage(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    return QString::fromStdWString(text).toUtf8().toStdString();
}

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

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter)
{
    std::vector<std::string> parts;
    if (delimiter.empty()) {
        if (!text.empty())
            parts.push_back(text);
        return parts;
    }
    size_t start = 0;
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

SqliteConnection::~SqliteConnection()
{
    if (m_db)
        sqlite3_close(m_db);
}

SqliteErrorText::~SqliteErrorText()
{
    if (m_text)
        sqlite3_free(m_text);
}

SqliteResultTable::~SqliteResultTable()
{
    if (m_table)
        sqlite3_free_table(m_table);
}
