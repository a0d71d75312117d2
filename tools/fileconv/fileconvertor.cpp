// fileconv/fileconvertor <presentation> <folder>/_TMP_.png: one PNG per slide, 800 pixels wide,
// in <folder>/_TMP_, named with the slide number as the last digits before ".png".
// LibreOffice makes a PDF, pdftoppm the pages. Each run takes a LibreOffice profile of its own
// under $XDG_CACHE_HOME, so that concurrent runs do not meet on one profile; a profile is kept
// for the next run, since making one costs many seconds.
#include "FileConvCommon.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace fileconv;

namespace {

// An exclusive lock on one profile folder, held for the whole run.
class ProfileLock {
public:
    ~ProfileLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool Acquire()
    {
        QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
        if (cache.isEmpty())
            cache = QDir::homePath() + QStringLiteral("/.cache");
        const QDir base(cache + QStringLiteral("/tsedu-fileconv"));
        if (!QDir().mkpath(base.path())) {
            Complain(QStringLiteral("cannot make %1").arg(base.path()));
            return false;
        }
        for (int i = 0; i < 64; ++i) {
            const QString lockPath = base.filePath(QStringLiteral("profile-%1.lock").arg(i));
            const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0)
                continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                m_fd = fd;
                m_profile = base.filePath(QStringLiteral("profile-%1").arg(i));
                // A run killed mid-way leaves LibreOffice's own lock behind; we hold the profile.
                QFile::remove(m_profile + QStringLiteral("/.lock"));
                return true;
            }
            ::close(fd);
        }
        Complain(QStringLiteral("no free LibreOffice profile under %1").arg(base.path()));
        return false;
    }
    const QString& Profile() const { return m_profile; }

private:
    int m_fd = -1;
    QString m_profile;
};

QString OfficeProgram()
{
    return FirstExisting({QStringLiteral("/usr/bin/soffice"), QStringLiteral("/usr/lib/libreoffice/program/soffice")});
}

}  // namespace

int main(int argc, char** argv)
{
    EndGroupOnTerminate();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3 || !args[2].endsWith(QLatin1String(".png"))) {
        Complain(QStringLiteral("usage: fileconvertor <presentation> <folder>/_TMP_.png"));
        return kUsage;
    }
    const QFileInfo source(args[1]);
    if (!source.isFile()) {
        Complain(QStringLiteral("no such presentation: %1").arg(args[1]));
        return kInput;
    }
    const QString target = QFileInfo(args[2]).absoluteFilePath();
    const QString slideDir = target.left(target.size() - 4);
    if (!QDir().mkpath(slideDir)) {
        Complain(QStringLiteral("cannot make %1").arg(slideDir));
        return kOutput;
    }
    ProfileLock profile;
    if (!profile.Acquire())
        return kTool;

    // The work folder lies beside the slides, so whoever removes those removes it too. The
    // source is reached through a link with a plain name: LibreOffice never sees the user's.
    QTemporaryDir work(QFileInfo(slideDir).absolutePath() + QStringLiteral("/.office-XXXXXX"));
    if (!work.isValid()) {
        Complain(QStringLiteral("cannot make a work folder beside %1").arg(slideDir));
        return kOutput;
    }
    const QString linked = work.filePath(QStringLiteral("slides.") + source.suffix().toLower());
    if (!QFile::link(source.absoluteFilePath(), linked)) {
        Complain(QStringLiteral("cannot link %1").arg(source.absoluteFilePath()));
        return kOutput;
    }
    // LibreOffice's own temporary files stay in the work folder too, also when it is killed.
    const QString officeTemp = work.filePath(QStringLiteral("tmp"));
    QDir().mkpath(officeTemp);
    qputenv("TMPDIR", QFile::encodeName(officeTemp));
    const QStringList officeArgs = {
        QStringLiteral("-env:UserInstallation=") + QUrl::fromLocalFile(profile.Profile()).toString(QUrl::FullyEncoded),
        "--headless", "--norestore", "--nologo", "--convert-to", "pdf", "--outdir", work.path(), linked};
    if (!RunTool(OfficeProgram(), officeArgs, nullptr, nullptr))
        return kTool;
    // LibreOffice exits with 0 also when it could not load the file.
    const QString pdf = work.filePath(QStringLiteral("slides.pdf"));
    if (QFileInfo(pdf).size() <= 0) {
        Complain(QStringLiteral("LibreOffice made no PDF of %1").arg(source.absoluteFilePath()));
        return kInput;
    }
    const QStringList pageArgs = {"-r", "144", "-scale-to-x", "800", "-scale-to-y", "-1", "-png", pdf,
                                  slideDir + QStringLiteral("/slide")};
    if (!RunTool(QStringLiteral("/usr/bin/pdftoppm"), pageArgs, nullptr, nullptr))
        return kTool;
    Say(QStringLiteral("%1 => %2").arg(source.absoluteFilePath(), slideDir));
    return kOk;
}
