// fileconv/fileconvertor <presentation> <folder>/_TMP_.png: one PNG per slide, 800 pixels wide,
// in <folder>/_TMP_, named with the slide number as the last digits before ".png".
// LibreOffice makes a PDF, pdftoppm the pages. Each run takes a LibreOffice profile of its own
// under $XDG_CACHE_HOME, so that concurrent runs do not meet on one profile; a profile is kept
// for the next run, since making one costs many seconds.
// LibreOffice binds the socket by which a second start finds the first in /tmp (else /var/tmp),
// and a killed run leaves it there. It takes its bootstrap value OSL_SOCKET_PATH only when
// neither folder is writable, so it runs in a user and mount namespace of its own in which
// both are read-only, with the socket folder inside the work folder; where namespaces are
// refused it runs as it is and what it left in /tmp is removed afterwards.
#include "FileConvCommon.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <set>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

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

// The office program itself: its launcher refuses to start when /tmp and /var/tmp are read-only.
QString OfficeProgram()
{
    // Beside the launcher wherever that lives.
    const QString launcher = QFileInfo(QStringLiteral("/usr/bin/soffice")).canonicalFilePath();
    return FirstExisting({QStringLiteral("/usr/lib/libreoffice/program/soffice.bin"),
                          QStringLiteral("/opt/libreoffice/program/soffice.bin"),
                          launcher.isEmpty() ? QString() : QFileInfo(launcher).absolutePath() + "/soffice.bin"});
}

// The exit code of a child that could not make its namespace, one the office does not give.
constexpr int kNoPrivateTmp = 120;
// The office asks its launcher for a second start after it has made a fresh profile.
constexpr int kOfficeRestart = 81;
const char* const kSharedTmp[] = {"/tmp", "/var/tmp"};

// Mount flags that a bind mount in a user namespace must keep from the mount it copies.
unsigned long KeptFlags(const QByteArray& path)
{
    struct statvfs info = {};
    if (::statvfs(path.constData(), &info) != 0)
        return 0;
    unsigned long flags = 0;
    if (info.f_flag & ST_NOSUID)
        flags |= MS_NOSUID;
    if (info.f_flag & ST_NODEV)
        flags |= MS_NODEV;
    if (info.f_flag & ST_NOEXEC)
        flags |= MS_NOEXEC;
    if (info.f_flag & ST_NOATIME)
        flags |= MS_NOATIME;
    if (info.f_flag & ST_NODIRATIME)
        flags |= MS_NODIRATIME;
    if (info.f_flag & ST_RELATIME)
        flags |= MS_RELATIME;
    return flags;
}

// Runs the office with /tmp and /var/tmp read-only and the given folders writable. Everything
// the child needs is prepared before the fork: after it only system calls run.
class OfficeProcess : public QProcess {
public:
    OfficeProcess(bool privateTmp, const QStringList& writable, const QString& workingFolder)
        : m_privateTmp(privateTmp), m_workingFolder(QFile::encodeName(workingFolder))
    {
        setWorkingDirectory(workingFolder);
        m_uidMap = QByteArray::number(::getuid()) + ' ' + QByteArray::number(::getuid()) + " 1\n";
        m_gidMap = QByteArray::number(::getgid()) + ' ' + QByteArray::number(::getgid()) + " 1\n";
        for (const char* shared : kSharedTmp) {
            if (QFileInfo(QString::fromLatin1(shared)).isDir())
                m_readOnly.push_back({shared, KeptFlags(shared)});
        }
        for (const QString& folder : writable) {
            const QByteArray path = QFile::encodeName(folder);
            m_writable.push_back({path, KeptFlags(path)});
        }
    }

protected:
    void setupChildProcess() override
    {
        if (!m_privateTmp)
            return;
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !WriteProc("/proc/self/setgroups", m_deny) ||
            !WriteProc("/proc/self/uid_map", m_uidMap) || !WriteProc("/proc/self/gid_map", m_gidMap) ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(kNoPrivateTmp);
        for (const Mount& m : m_readOnly) {
            if (::mount(m.path.constData(), m.path.constData(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                ::mount(nullptr, m.path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | m.flags, nullptr) != 0)
                ::_exit(kNoPrivateTmp);
        }
        // Bound again writable: they may lie under /tmp.
        for (const Mount& m : m_writable) {
            if (::mount(m.path.constData(), m.path.constData(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, m.path.constData(), nullptr, MS_REMOUNT | MS_BIND | m.flags, nullptr) != 0)
                ::_exit(kNoPrivateTmp);
        }
        // Entered again, so that the working folder is the one on the writable mount.
        if (::chdir(m_workingFolder.constData()) != 0)
            ::_exit(kNoPrivateTmp);
    }

private:
    struct Mount {
        QByteArray path;
        unsigned long flags;
    };
    static bool WriteProc(const char* path, const QByteArray& text)
    {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size();
        ::close(fd);
        return ok;
    }

    const bool m_privateTmp;
    const QByteArray m_workingFolder;
    const QByteArray m_deny = QByteArrayLiteral("deny");
    QByteArray m_uidMap;
    QByteArray m_gidMap;
    std::vector<Mount> m_readOnly;
    std::vector<Mount> m_writable;
};

// The office's sockets of this user in the shared folders.
std::set<QString> SharedOfficeSockets()
{
    std::set<QString> found;
    const QString prefix = QStringLiteral("OSL_PIPE_%1_").arg(::getuid());
    for (const char* shared : kSharedTmp) {
        const QDir dir(QString::fromLatin1(shared));
        for (const QString& name : dir.entryList({prefix + QLatin1Char('*')}, QDir::System | QDir::Hidden))
            found.insert(dir.filePath(name));
    }
    return found;
}

// True when no one listens on the socket any more.
bool IsDeadSocket(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (name.size() >= static_cast<int>(sizeof(address.sun_path)))
        return false;
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool dead = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
                      errno == ECONNREFUSED;
    ::close(fd);
    return dead;
}

// One office run to its end, started again when a fresh profile asks for it.
bool RunOffice(const QStringList& args, const QStringList& writable, const QString& socketFolder)
{
    bool privateTmp = true;
    const std::set<QString> before = SharedOfficeSockets();
    bool ok = false;
    constexpr int kStarts = 4;
    for (int start = 0; start < kStarts; ++start) {
        // The socket folder is the working folder: the office's socket path is relative to it.
        OfficeProcess office(privateTmp, writable, socketFolder);
        office.setProcessChannelMode(QProcess::ForwardedChannels);
        office.setStandardInputFile(QProcess::nullDevice());
        office.start(OfficeProgram(), args);
        if (!office.waitForStarted(-1)) {
            Complain(QStringLiteral("cannot start %1: %2").arg(OfficeProgram(), office.errorString()));
            break;
        }
        // No time-out here: the client bounds the whole converter and kills its process group.
        office.waitForFinished(-1);
        const bool normal = office.exitStatus() == QProcess::NormalExit;
        const int code = office.exitCode();
        if (normal && code == kNoPrivateTmp && privateTmp) {
            Complain(QStringLiteral("no private /tmp for LibreOffice here; its socket goes to the shared one"));
            privateTmp = false;
            continue;
        }
        if (normal && code == kOfficeRestart && start + 1 < kStarts)
            continue;
        ok = normal && code == 0;
        if (!ok) {
            Complain(QStringLiteral("%1 failed (exit %2, %3)")
                         .arg(OfficeProgram())
                         .arg(code)
                         .arg(normal ? "normal" : "crashed"));
        }
        break;
    }
    QDir(socketFolder).removeRecursively();
    // A crashed office leaves its socket; only those that came during this run and that no one
    // listens on are ours to remove.
    for (const QString& socket : SharedOfficeSockets()) {
        if (before.count(socket) == 0 && IsDeadSocket(socket))
            QFile::remove(socket);
    }
    return ok;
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
    // LibreOffice's own temporary files and its socket stay in the work folder too, also when it
    // is killed.
    const QString officeTemp = work.filePath(QStringLiteral("tmp"));
    const QString socketFolder = work.filePath(QStringLiteral("pipe"));
    if (!QDir().mkpath(officeTemp) || !QDir().mkpath(socketFolder) || !QDir().mkpath(profile.Profile())) {
        Complain(QStringLiteral("cannot make folders in %1").arg(work.path()));
        return kOutput;
    }
    qputenv("TMPDIR", QFile::encodeName(officeTemp));
    // What the office's launcher would set.
    qputenv("SAL_ENABLE_FILE_LOCKING", "1");
    const QStringList officeArgs = {
        QStringLiteral("-env:UserInstallation=") + QUrl::fromLocalFile(profile.Profile()).toString(QUrl::FullyEncoded),
        // Relative to its working folder: a socket's address holds no more than 107 bytes.
        QStringLiteral("-env:OSL_SOCKET_PATH=."),
        "--headless", "--norestore", "--nologo", "--convert-to", "pdf", "--outdir", work.path(), linked};
    if (!RunOffice(officeArgs, {work.path(), profile.Profile()}, socketFolder))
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
