/*
 * Runs helper programs to their end and passes bytes between them and the caller in memory, so no
 * intermediate file is needed. RunTool and WriteWhole report their own failures through Complain,
 * so a caller only has to turn false into an exit code. The PNG size functions stay silent and
 * signal failure by an invalid QSize.
 */
#include "FileConvCommon.h"

#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QtEndian>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace fileconv {

void Say(const QString& text)
{
    std::fprintf(stdout, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stdout);
}

void Complain(const QString& text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

bool RunTool(const QString& program, const QStringList& args, const QByteArray* input, QByteArray* output)
{
    QProcess process;
    // The helper's diagnostics go to our stderr, which the caller logs.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!output)
        process.setStandardOutputFile(QProcess::nullDevice());
    // With no input the helper reads end-of-file at once instead of waiting on an open pipe.
    if (!input)
        process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, args);
    if (!process.waitForStarted(-1)) {
        Complain(QStringLiteral("cannot start %1: %2").arg(program, process.errorString()));
        return false;
    }
    if (input) {
        process.write(*input);
        // Closes stdin once the queued bytes are written; a helper that reads to end-of-file would
        // otherwise never finish.
        process.closeWriteChannel();
    }
    // No time-out here: the client bounds the whole converter and kills its process group.
    // Waiting also feeds stdin and buffers stdout.
    process.waitForFinished(-1);
    if (output)
        *output = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        Complain(QStringLiteral("%1 failed (exit %2, %3)")
                     .arg(program)
                     .arg(process.exitCode())
                     .arg(process.exitStatus() == QProcess::NormalExit ? "normal" : "crashed"));
        return false;
    }
    return true;
}

QSize PngSize(const QByteArray& head)
{
    static const char kSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    if (head.size() < 24 || !head.startsWith(QByteArray(kSignature, 8)) || head.mid(12, 4) != "IHDR")
        return {};
    const auto* p = reinterpret_cast<const uchar*>(head.constData());
    // Both sizes are big-endian: bytes 00 00 03 20 at offset 16 give a width of 800.
    return QSize(static_cast<int>(qFromBigEndian<quint32>(p + 16)), static_cast<int>(qFromBigEndian<quint32>(p + 20)));
}

QSize PngFileSize(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return PngSize(file.read(24));
}

bool WriteWhole(const QString& path, const QByteArray& data)
{
    QSaveFile file(path);
    // The tests stop at the first failure, so a short write never reaches commit() and a file
    // already at path keeps its content.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        Complain(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

namespace {
extern "C" void KillGroup(int)
{
    ::kill(0, SIGKILL);
}
}  // namespace

void EndGroupOnTerminate()
{
    // Only a group leader installs the handler; otherwise SIGTERM would also kill unrelated
    // processes sharing the group, such as a calling script.
    if (::getpgrp() != ::getpid())
        return;
    struct sigaction action = {};
    action.sa_handler = KillGroup;
    ::sigaction(SIGTERM, &action, nullptr);
}

QString FirstExisting(const QStringList& candidates)
{
    for (const QString& candidate : candidates) {
        if (QFile::exists(candidate))
            return candidate;
    }
    // value(0) gives an empty string for an empty list.
    return candidates.value(0);
}

QString ImageMagickConvert()
{
    return FirstExisting({QStringLiteral("/usr/bin/convert"), QStringLiteral("/usr/bin/convert-im6.q16")});
}

}  // namespace fileconv
