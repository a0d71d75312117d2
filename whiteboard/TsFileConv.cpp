/*
 * Turns a PDF, a presentation or an image into PNG pages by running external converters. The
 * TsFileConv constructor works out the kind and the cache folder and takes over pages already
 * there. Start then runs a TsConvertThread, which reports those pages, notes a failure or calls
 * Convert. The thread writes pages and failure into its owner before it emits convertExit, and
 * OnConvertExit picks up the result through a queued connection. Stop sets a flag that the thread
 * polls between short waits, and blocks until the thread has ended.
 */
#include "TsFileConv.h"

#include "TSCommon.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <set>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The argument lists below spell the same width as "800". Change them together, or scale_img would
// move slides of one width and make the others in another.
constexpr int kPageWidth = 800;

// Empty: the converters shipped beside the executable.
QString g_converterFolder;

// A converter and every program it starts (LibreOffice forks more) form one process group,
// so that a time-out or a stop can end them all. Should the client die first, the converter
// gets SIGTERM and ends its group itself.
class GroupProcess : public QProcess {
public:
    // Taken in the client before the fork, so it is the parent number the child expects from
    // getppid.
    GroupProcess() : m_client(::getpid()) {}

protected:
    // Runs in the child between fork and exec, where a lock held by another thread would never be
    // released, so only plain system calls belong here. setpgid(0, 0) makes the group number equal
    // the child's process number, which RunConverter needs for its kill. The death signal follows
    // the thread that forked, here the convert thread, which stays in RunConverter until the
    // converter has ended.
    void setupChildProcess() override
    {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The client died before the line above took effect.
        if (::getppid() != m_client)
            ::_exit(127);
    }

private:
    const pid_t m_client;
};

// The page number of a PNG name, or -1.
int PageNumber(const QString& name)
{
    // Takes the digits right before ".png": "deck_0012.png" gives 12, while "photo.png" has none
    // and gives -1.
    static const QRegularExpression kNumber(QStringLiteral("(\\d+)\\.png"), QRegularExpression::CaseInsensitiveOption);
    const auto match = kNumber.match(name);
    if (!match.hasMatch())
        return -1;
    bool ok = false;
    const int n = match.captured(1).toInt(&ok);
    // Digits too large for an int count as no number.
    return ok ? n : -1;
}

// A PNG that a reader takes and that was written to its end (a cut file lacks the IEND chunk).
bool IsWholePng(const QString& path)
{
    // The length is given because the bytes begin with zeros, where a plain C string would end.
    static const QByteArray kEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < 57)
        return false;
    file.seek(file.size() - kEnd.size());
    if (file.read(kEnd.size()) != kEnd)
        return false;
    file.close();
    QImageReader reader(path, "png");
    // Looks at the header and does not decode the pixels, which keeps the check quick for long
    // documents.
    return reader.canRead() && reader.size().isValid();
}

// Every page whole and numbered 1..n without a gap; otherwise false with the reason in why.
bool IsCompleteRun(const QDir& folder, const QStringList& pages, QString* why)
{
    std::set<int> numbers;
    for (const QString& name : pages) {
        if (!IsWholePng(folder.filePath(name))) {
            qDebug().noquote() << "page not readable::[" + folder.filePath(name) + "]";
            *why = QStringLiteral("page %1 is no whole PNG").arg(name);
            return false;
        }
        numbers.insert(PageNumber(name));
    }
    // The set is sorted and drops duplicates, so a first number of 1, a last of n and n members
    // for n files leave only 1..n. Files 1, 2 and 4 fail because the last is 4 with 3 members. Two
    // files numbered 1 fail on the file count, and a name without a number puts -1 in front.
    const bool complete = !numbers.empty() && *numbers.begin() == 1 &&
                          *numbers.rbegin() == static_cast<int>(numbers.size()) &&
                          numbers.size() == static_cast<size_t>(pages.size());
    if (!complete) {
        qDebug().noquote() << "pages missing in::[" + folder.path() + "]" << pages;
        *why = pages.isEmpty() ? QStringLiteral("no pages made")
                               : QStringLiteral("pages missing among: %1").arg(pages.join(QStringLiteral(", ")));
    }
    return complete;
}

// The last few lines a converter wrote: its complaint comes last.
QString Tail(const QString& output)
{
    constexpr int kLines = 3;
    constexpr int kChars = 400;
    QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.size() > kLines)
        lines = lines.mid(lines.size() - kLines);
    // Put on one line for the failure text. The cut takes the front, so the last 400 characters
    // stay, behind "...".
    const QString tail = lines.join(QStringLiteral(" | ")).simplified();
    return tail.size() > kChars ? QStringLiteral("...") + tail.right(kChars) : tail;
}

QStringList SortedPages(const QDir& folder)
{
    // Hidden too: an image named ".x.png" has the page ".png".
    QStringList pages =
        folder.entryList(QStringList{QStringLiteral("*.png")}, QDir::Files | QDir::Hidden, QDir::Name);
    // entryList sorts by text, which puts "p10.png" before "p2.png"; sorting by number sets that
    // right. A folder that does not exist gives an empty list.
    std::stable_sort(pages.begin(), pages.end(), compare_png_number);
    return pages;
}

}  // namespace

// Names with a number come first, in number order, so "2.png" precedes "10.png" and "cover.png"
// follows both. Equal numbers are settled by text, so "01.png" and "1.png" have a fixed order too.
// The result must stay a strict order, as std::stable_sort requires.
bool compare_png_number(const QString& a, const QString& b)
{
    const int x = PageNumber(a);
    const int y = PageNumber(b);
    if ((x < 0) != (y < 0))
        return x >= 0;
    if (x != y)
        return x < y;
    return a < b;
}

TsFileConv::TsFileConv(const QString& path, void* ud, QObject* parent)
    : QObject(parent), m_source(path), m_userData(ud)
{
    m_workDir = QString::fromStdString(GetModuleDir());
    qDebug().noquote() << "Current Work Directory::[" + m_workDir + "]";
    // Nothing is emitted here: run reports the missing file, so the caller learns of it after
    // Start like any other outcome.
    if (!m_source.exists()) {
        qDebug().noquote() << "file:[" + path + "] not exists";
        return;
    }
    const QString suffix = m_source.suffix().toLower();
    if (suffix == QLatin1String("pdf")) {
        m_kind = KindPdf;
        qDebug() << "type::: PDF";
    } else if (suffix == QLatin1String("ppt") || suffix == QLatin1String("pptx")) {
        m_kind = KindPresentation;
        qDebug() << "type::: PPT";
    } else if (QStringList{"png", "bmp", "tif", "tiff", "jpg", "jpeg"}.contains(suffix)) {
        m_kind = KindImage;
        qDebug() << "type::: IMG";
    }
    // Concatenated: a "%" in the file name stays as it is.
    QString name = QStringLiteral("_cache_") + m_source.fileName() + QLatin1Char('_') +
                   QString::number(m_source.lastModified().toMSecsSinceEpoch());
    // The modification time is part of the name, so an edited document gets a new folder and not
    // its old pages. "lesson.v2.ppt" changed at 5000 ms gives "_cache_lesson_v2_ppt_5000".
    name.replace(QLatin1Char('.'), QLatin1Char('_'));
    m_cacheDir = QDir(m_workDir + QLatin1Char('/') + name);
    m_hasCacheDir = true;
    qDebug().noquote() << "Cache Directory::[" + m_cacheDir.absolutePath() + "]";
    // Only a finished conversion makes the folder, so any pages in it are all the pages.
    if (m_cacheDir.exists()) {
        const QStringList pages = SortedPages(m_cacheDir);
        // An empty folder does not count as a cache, and Convert can still rename its result onto
        // it.
        if (!pages.isEmpty()) {
            m_cached = true;
            m_pages = pages;
        }
    }
}

TsFileConv::~TsFileConv()
{
    // The thread holds a bare pointer to this object and uses its members, so it must have ended
    // before they go.
    Stop();
}

QString TsFileConv::ConverterFolder()
{
    if (!g_converterFolder.isEmpty())
        return g_converterFolder;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/fileconv");
}

// Call this before Start: Convert reads the folder on the convert thread, and no lock guards it.
// An empty string brings back the folder beside the executable.
void TsFileConv::SetConverterFolder(const QString& folder)
{
    g_converterFolder = folder;
}

void TsFileConv::Start()
{
    // One object converts once: m_thread stays set after the run and after Stop, so a further call
    // does nothing.
    if (m_thread)
        return;
    qDebug().noquote() << "Source file :[" + m_source.filePath() + "]";
    m_thread = std::make_unique<TsConvertThread>(this);
    m_thread->setObjectName(QStringLiteral("doc-convert"));
    // Queued because the signals are emitted inside run, on the convert thread. The handlers run
    // in this object's thread, which needs a running event loop for them.
    connect(m_thread.get(), &TsConvertThread::convertExit, this, &TsFileConv::OnConvertExit, Qt::QueuedConnection);
    connect(
        m_thread.get(), &TsConvertThread::convertNotify, this,
        [this](int stage) {
            if (!IsStopping())
                emit convertNotified(stage);
        },
        Qt::QueuedConnection);
    m_thread->start(QThread::InheritPriority);
}

void TsFileConv::Stop()
{
    if (!m_thread)
        return;
    // Disconnected first: what the thread still emits is dropped; what it emitted before is
    // already queued and dropped by the handlers.
    m_thread->disconnect(this);
    // Set before the wait: RunConverter and scale_img watch this flag, and without it the wait
    // would last until the whole document was done.
    m_stopping = true;
    m_thread->wait();
}

void TsFileConv::OnConvertExit(bool success)
{
    if (IsStopping())
        return;
    qDebug().noquote() << "convertThread exited..::" + m_cacheDir.absolutePath() + "::" << m_pages;
    // A failure hands out an empty folder and an empty list; its reason stays in m_failure.
    const QString folder = success ? m_cacheDir.canonicalPath() : QString();
    emit convertFinished(success, folder, success ? m_pages : QStringList(), m_userData);
}

TsConvertThread::TsConvertThread(TsFileConv* owner) : m_owner(owner) {}

void TsConvertThread::run()
{
    qDebug() << "> Thread ID:" << QThread::currentThreadId();
    bool success = false;
    // The constructor has already filled m_pages, so no program has to run.
    if (m_owner->m_cached) {
        emit convertNotify(TsFileConv::StageConverted);
        success = true;
    } else if (m_owner->m_kind == TsFileConv::KindNone || !m_owner->m_hasCacheDir) {
        if (m_owner->m_source.exists())
            NoteFailure(TsFileConv::FailureNotADocument, QStringLiteral("not a document this board shows"));
        else
            NoteFailure(TsFileConv::FailureNoFile, QStringLiteral("no such file"));
        emit convertNotify(TsFileConv::StageFailed);
    } else {
        emit convertNotify(TsFileConv::StageConverting);
        QStringList pages;
        success = Convert(pages);
        if (success)
            m_owner->m_pages = pages;
        emit convertNotify(success ? TsFileConv::StageConverted : TsFileConv::StageFailed);
    }
    if (!success && !m_owner->IsStopping()) {
        // Written before convertExit goes out, so its queued handler finds both values. A stopped
        // run is not a failure and records none.
        m_owner->m_failure = m_failure.isEmpty() ? QStringLiteral("no reason given") : m_failure;
        m_owner->m_failureKind =
            m_failureKind == TsFileConv::FailureNone ? TsFileConv::FailureUnreadable : TsFileConv::Failure(m_failureKind);
        qWarning().noquote() << "document conversion failed::[" + m_owner->m_source.absoluteFilePath() + "]::" +
                                    m_owner->m_failure;
    }
    emit convertExit(success);
}

// Pages are made in a private folder beside the cache folder and renamed to it when all are
// there, so a failed or stopped run leaves nothing that a later opening would take as pages.
void TsConvertThread::NoteFailure(int kind, const QString& reason)
{
    // The first reason stays and later ones are dropped. The text itself marks that one is set, so
    // a reason must not be empty.
    if (m_failure.isEmpty()) {
        m_failureKind = kind;
        m_failure = reason;
    }
}

bool TsConvertThread::Convert(QStringList& pages)
{
    const QString converters = TsFileConv::ConverterFolder() + QLatin1Char('/');
    const QString imageConverter = converters + QStringLiteral("convert");
    const QString presentationConverter = converters + QStringLiteral("fileconvertor");
    // The image converter is needed for all three kinds, since slides are rescaled with it. The
    // other one is asked for only with presentations, so a PDF opens without it.
    for (const QString& program : {imageConverter, presentationConverter}) {
        if (!QFileInfo(program).isFile() &&
            (program == imageConverter || m_owner->m_kind == TsFileConv::KindPresentation)) {
            qDebug().noquote() << "Could not locate[" + program + "]";
            NoteFailure(TsFileConv::FailureNoConverter, QStringLiteral("no converter at %1").arg(program));
            return false;
        }
    }
    // Made in the same parent as the cache folder, so the rename below stays within one file
    // system and the pages appear there in one step. On a return before that rename, the
    // QTemporaryDir destructor removes the folder with all it holds.
    QTemporaryDir work(m_owner->m_workDir + QStringLiteral("/_converting_XXXXXX"));
    if (!work.isValid()) {
        qDebug().noquote() << "cannot make a work folder in::[" + m_owner->m_workDir + "]";
        NoteFailure(TsFileConv::FailureCannotSave, QStringLiteral("cannot make a work folder in %1: %2").arg(m_owner->m_workDir, work.errorString()));
        return false;
    }
    const QDir folder(work.path());
    QStringList made;
    bool ok = false;
    switch (m_owner->m_kind) {
    case TsFileConv::KindImage:
        ok = convert_img_to_png(imageConverter, m_owner->m_source, folder, made);
        break;
    case TsFileConv::KindPresentation:
        ok = convert_ppt_to_png(presentationConverter, imageConverter, m_owner->m_source, folder, made);
        break;
    case TsFileConv::KindPdf:
        ok = convert_pdf_to_png(imageConverter, m_owner->m_source, folder, made);
        break;
    default:
        break;
    }
    // A stop during the last step discards even a complete set of pages.
    if (!ok || m_owner->IsStopping())
        return false;

    const QString cache = m_owner->m_cacheDir.absolutePath();
    if (std::rename(QFile::encodeName(work.path()).constData(), QFile::encodeName(cache).constData()) == 0) {
        // The folder now lives under the cache name, so the destructor has nothing left to remove
        // at the old path.
        work.setAutoRemove(false);
        pages = made;
        return true;
    }
    // Saved at once, because the calls inside SortedPages may overwrite errno.
    const int error = errno;
    // Another run finished the same file first: its folder holds the same pages.
    const QStringList existing = SortedPages(m_owner->m_cacheDir);
    if ((error == ENOTEMPTY || error == EEXIST) && !existing.isEmpty()) {
        pages = existing;
        return true;
    }
    qDebug().noquote() << "cannot move pages to::[" + cache + "]" << strerror(error);
    NoteFailure(TsFileConv::FailureCannotSave, QStringLiteral("cannot move the pages to %1: %2").arg(cache, QString::fromLocal8Bit(strerror(error))));
    return false;
}

// Blocks the convert thread until the program ends, runs out of time or is stopped. Returns true
// only for a normal exit with code 0; otherwise it notes a failure under the name in subject.
bool TsConvertThread::RunConverter(const QString& program, const QStringList& args, int timeoutMs,
                                   const char* successText, const char* failText, const QString& subject)
{
    const QString programName = QFileInfo(program).fileName();
    GroupProcess process;
    // With one channel, complaints and normal output stay together for the log and for Tail.
    process.setProcessChannelMode(QProcess::MergedChannels);
    qDebug().noquote() << "convert: [" + program + "]" << "[" + args.join(QLatin1Char(' ')) + "]";
    process.start(program, args, QIODevice::ReadWrite);
    if (!process.waitForStarted(-1)) {
        qDebug().noquote() << failText + program + " " + args.join(QLatin1Char(' ')) + "\n\t::" +
                                  process.errorString();
        NoteFailure(TsFileConv::FailureNoConverter, QStringLiteral("%1: %2 did not start: %3").arg(subject, programName, process.errorString()));
        return false;
    }
    const pid_t group = static_cast<pid_t>(process.processId());
    QElapsedTimer clock;
    clock.start();
    bool finished = false;
    // Short waits, so that a stop is seen at once.
    while (!(finished = process.waitForFinished(100))) {
        // waitForFinished also returns false for a process that is no longer running, for example
        // one that ended before the first wait. Without this check such a run would go on to be
        // treated as timed out.
        if (process.state() == QProcess::NotRunning) {
            finished = true;
            break;
        }
        // Checked once a round, so a time-out may be noticed about 100 ms late.
        if (m_owner->IsStopping() || clock.elapsed() >= timeoutMs)
            break;
    }
    // Whatever the converter left running goes with it.
    ::kill(-group, SIGKILL);
    if (!finished) {
        // Collects the process just killed, so that the QProcess is not destroyed while it still
        // runs.
        process.waitForFinished(-1);
        qDebug().noquote() << failText + program + " " + args.join(QLatin1Char(' ')) + "\n\t::" +
                                  (m_owner->IsStopping() ? QStringLiteral("stopped") : QStringLiteral("timed out"));
        // A stop passes through here too, but run records no failure while stopping.
        NoteFailure(m_owner->IsStopping() ? TsFileConv::FailureUnreadable : TsFileConv::FailureTimedOut,
                    QStringLiteral("%1: %2 gave no result within %3 s")
                        .arg(subject, programName, QString::number(timeoutMs / 1000.0)));
        return false;
    }
    const QString output = QString::fromLocal8Bit(process.readAll());
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (ok)
        qDebug().noquote() << successText + output;
    else
        qDebug().noquote() << failText + program + " " + args.join(QLatin1Char(' ')) +
                                  QStringLiteral("\n\t::exit code %1\n").arg(process.exitCode()) + output;
    if (!ok) {
        // The four texts go in with one arg call, so a "%1" inside a file name or the converter's
        // output is not taken for a placeholder.
        NoteFailure(TsFileConv::FailureUnreadable, QStringLiteral("%1: %2 %3: %4")
                        .arg(subject, programName,
                             process.exitStatus() == QProcess::NormalExit
                                 ? QStringLiteral("exited with code %1").arg(process.exitCode())
                                 : QStringLiteral("crashed"),
                             Tail(output)));
    }
    return ok;
}

bool TsConvertThread::convert_img_to_png(const QString& converter, const QFileInfo& source, const QDir& folder,
                                         QStringList& pages)
{
    // baseName ends at the first dot, so "trip.day1.jpg" makes "trip.png".
    const QString name = source.baseName() + QStringLiteral(".png");
    const QString output = folder.absoluteFilePath(name);
    const QStringList args = {"-verbose", source.absoluteFilePath(), "-quality", "50", "-antialias", "-resize", "800",
                              output};
    if (!RunConverter(converter, args, m_owner->m_timeouts.image, "convert_img_to_png success::\n\t",
                      "convert_img_to_png failed::\n\t", source.fileName()))
        return false;
    // Exit code 0 alone does not prove that a page was written. IsCompleteRun does not fit here,
    // as the single page is named after the image and need not carry a number.
    if (!IsWholePng(output)) {
        qDebug().noquote() << "convert_img_to_png made no page::[" + output + "]";
        NoteFailure(TsFileConv::FailureUnreadable, QStringLiteral("%1: no whole page made").arg(source.fileName()));
        return false;
    }
    pages << name;
    return true;
}

bool TsConvertThread::convert_pdf_to_png(const QString& converter, const QFileInfo& source, const QDir& folder,
                                         QStringList& pages)
{
    const QString base = source.baseName();
    const QString pattern = QDir::toNativeSeparators(folder.absolutePath() + QLatin1Char('/')) + base +
                            QStringLiteral("_%04d.png");
    qDebug().noquote() << "PNG files   :[" + pattern + "...]";
    // -density stands before the source because it governs how the PDF is read in. A page of 612
    // by 792 points is drawn at 1224 by 1584 pixels and then scaled to 800 wide, about 1035 high.
    const QStringList args = {"-verbose", "-density", "144", source.absoluteFilePath(), "-quality", "50",
                              "-antialias", "-resize", "800", pattern};
    if (!RunConverter(converter, args, m_owner->m_timeouts.pdf, "convert_pdf_to_png success::\n\t",
                      "convert_pdf_to_png failed::\n\t", source.fileName()))
        return false;
    pages = SortedPages(folder);
    for (const QString& name : pages)
        qDebug().noquote() << "scan..[" + name + "]";
    QString why;
    // A converter can exit with 0 and still leave pages out, so the files themselves decide.
    if (IsCompleteRun(folder, pages, &why))
        return true;
    NoteFailure(TsFileConv::FailureUnreadable, source.fileName() + QStringLiteral(": ") + why);
    return false;
}

bool TsConvertThread::convert_ppt_to_png(const QString& presentationConverter, const QString& imageConverter,
                                         const QFileInfo& source, const QDir& folder, QStringList& pages)
{
    const QString target = folder.absolutePath() + QStringLiteral("/_TMP_.png");
    // The slides are read from this folder inside the private one, so a failed run removes them as
    // well.
    const QDir slideFolder(folder.absolutePath() + QStringLiteral("/_TMP_"));
    qDebug().noquote() << "PNG files   :[" + target + "...]";
    // An argument list: the names reach the converter as they are, whatever they hold.
    if (!RunConverter(presentationConverter, QStringList{source.absoluteFilePath(), target},
                      m_owner->m_timeouts.presentation, "convert_ppt_to_png success::\n\t",
                      "convert_ppt_to_png failed::\n\t", source.fileName()))
        return false;
    const QStringList slides = SortedPages(slideFolder);
    for (const QString& name : slides)
        qDebug().noquote() << "scan..[" + name + "]";
    QString why;
    if (!IsCompleteRun(slideFolder, slides, &why)) {
        NoteFailure(TsFileConv::FailureUnreadable, source.fileName() + QStringLiteral(": ") + why);
        return false;
    }
    // A smaller count means a stop or a failed slide; a presentation with pages missing is not
    // accepted.
    if (scale_img(imageConverter, slideFolder, slides, folder, pages) != slides.size())
        return false;
    // Removed before Convert renames the parent, so that the cache folder holds the finished pages
    // alone.
    QDir(slideFolder).removeRecursively();
    std::stable_sort(pages.begin(), pages.end(), compare_png_number);
    return true;
}

// Brings each slide to the page width under its old name, which keeps its number. The result is
// pages.size(), so pages must be empty on entry for the caller's comparison to hold. A stop or a
// failure breaks off and leaves the count short. The time-out applies to each slide that is
// converted, not to the whole set.
int TsConvertThread::scale_img(const QString& converter, const QDir& slideFolder, const QStringList& slides,
                               const QDir& folder, QStringList& pages)
{
    if (!QFileInfo(converter).isFile()) {
        qDebug().noquote() << "Could not locate[" + converter + "]";
        NoteFailure(TsFileConv::FailureNoConverter, QStringLiteral("no converter at %1").arg(converter));
        return 0;
    }
    for (const QString& name : slides) {
        if (m_owner->IsStopping())
            break;
        const QString output = folder.absoluteFilePath(name);
        // A slide already at the width needs no program run: it is moved as it is.
        if (QImageReader(slideFolder.absoluteFilePath(name), "png").size().width() == kPageWidth &&
            QFile::rename(slideFolder.absoluteFilePath(name), output) && IsWholePng(output)) {
            pages << name;
            continue;
        }
        const QStringList args = {"-verbose", slideFolder.absoluteFilePath(name), "-resize", "800", output};
        const QString slide = QStringLiteral("slide %1").arg(name);
        if (!RunConverter(converter, args, m_owner->m_timeouts.rescale, "scale_img success::\n\t",
                          "scale_img failed::\n\t", slide))
            break;
        if (!IsWholePng(output)) {
            NoteFailure(TsFileConv::FailureUnreadable, slide + QStringLiteral(": no whole page made"));
            break;
        }
        pages << name;
    }
    return pages.size();
}
