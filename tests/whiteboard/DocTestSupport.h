#pragma once
// Helpers of the document tests: Qt's debug output recorded (the conversion and upload trace
// through it), processes looked up by id, small files written, addresses fetched.
#include "TestSupport.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <sys/types.h>

namespace doctest {

// Records every Qt message while it lives.
class QtMessages {
public:
    QtMessages()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Current() = this;
        m_previous = qInstallMessageHandler(&QtMessages::Handle);
    }
    ~QtMessages()
    {
        qInstallMessageHandler(m_previous);
        std::lock_guard<std::mutex> lock(Mutex());
        Current() = nullptr;
    }
    int Count(const QString& text) const
    {
        std::lock_guard<std::mutex> lock(Mutex());
        int n = 0;
        for (const QString& line : m_lines)
            n += line.contains(text) ? 1 : 0;
        return n;
    }
    // Messages at warning level or above (what a teacher's log keeps) that hold the text.
    int Warnings(const QString& text) const
    {
        std::lock_guard<std::mutex> lock(Mutex());
        int n = 0;
        for (int i = 0; i < m_lines.size(); ++i)
            n += m_lines[i].contains(text) && IsWarning(m_types[i]) ? 1 : 0;
        return n;
    }
    QString All() const
    {
        std::lock_guard<std::mutex> lock(Mutex());
        return m_lines.join(QLatin1Char('\n'));
    }

private:
    static bool IsWarning(QtMsgType type)
    {
        return type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg;
    }
    static void Handle(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        if (Current()) {
            Current()->m_lines << text;
            Current()->m_types << type;
        }
    }
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static QtMessages*& Current()
    {
        static QtMessages* current = nullptr;
        return current;
    }
    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
    QList<QtMsgType> m_types;
};

// Gone: no such process, or only its zombie is left.
inline bool ProcessGone(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

// Gone, or killed: SIGKILL is pending for it.
inline bool ProcessGoneOrKilled(pid_t pid)
{
    if (ProcessGone(pid))
        return true;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigPnd:") || line.startsWith("ShdPnd:")) {
            if (line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ULL << (SIGKILL - 1)))
                return true;
        }
    }
    return false;
}

inline bool WriteFile(const QString& path, const QByteArray& data, bool executable = false)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        return false;
    file.close();
    return !executable || file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

inline QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a plain GET of the address serves, by curl; a failure is reported to the running test.
inline QByteArray Fetch(const QString& url)
{
    QProcess curl;
    curl.start("curl", {"-sS", "--fail", "--max-time", "180", "-o", "-", url});
    if (!curl.waitForFinished(tstest::kProcessWaitMs) || curl.exitCode() != 0) {
        ADD_FAILURE() << "curl " << url.toStdString() << ": " << curl.readAllStandardError().toStdString();
        return {};
    }
    return curl.readAllStandardOutput();
}

}  // namespace doctest
