#pragma once
// What the end-to-end tests share: the close request a window manager sends, the thread stacks
// of a process that hangs, and the lines a child process prints.
#include <QByteArray>
#include <QString>
#include <QProcess>
#include <QStringList>

#include <cstdint>
#include <string>

namespace e2etest {

// Asks the window to close, as the close button of a window manager does; false when the
// X server did not take the request.
bool CloseWindow(const std::string& display, uint32_t window);

// Every thread's stack of a running process (gdb), so a failure says where it hangs.
std::string ThreadStacks(qint64 pid);

// The child's standard output so far, line by line, or the file the driver appends its steps
// to; the driver's steps are the "e2e: ..." lines.
class StepLog {
public:
    explicit StepLog(QProcess& p) : m_process(&p) {}
    explicit StepLog(const QString& stepsFile) : m_stepsFile(stepsFile) {}
    // A step line ("e2e: " left out) that starts with the prefix.
    bool Has(const QString& prefix);
    // The rest of the first step line that starts with the prefix.
    QString Value(const QString& prefix);
    // Any output line that starts with the prefix.
    bool HasLine(const QString& prefix);
    // Every output line so far.
    QString All();

private:
    void Read();
    QProcess* m_process = nullptr;
    QString m_stepsFile;
    qint64 m_fileOffset = 0;
    QByteArray m_pending;
    QStringList m_lines;
};

}  // namespace e2etest
