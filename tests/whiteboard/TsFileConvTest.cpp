// TsFileConv with the real converter programs on the fixture documents, and with stand-in
// programs for failures, time-outs and lifetimes.
#include "DocFixtures.h"
#include "DocTestSupport.h"
#include "TestSupport.h"
#include "TsFileConv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <random>
#include <vector>

using doctest::Fixture;

namespace {

struct Outcome {
    std::vector<int> stages;
    int finished = 0;
    bool success = false;
    QString folder;
    QStringList pages;
    void* userData = nullptr;
};

class FileConvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sources.isValid());
        TsFileConv::SetConverterFolder(m_home.file("fileconv"));
        LinkConverters();
    }
    void TearDown() override
    {
        TsFileConv::SetConverterFolder(QString());
        // Nothing of a conversion may stay behind but the cache folders.
        for (const QString& name : QDir(m_home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            EXPECT_TRUE(name == "fileconv" || name.startsWith("_cache_")) << "left: " << name.toStdString();
    }

    void LinkConverters()
    {
        QFile::remove(m_home.file("fileconv"));
        QDir(m_home.file("fileconv")).removeRecursively();
        ASSERT_TRUE(QFile::link(doctest::BuiltConverters(), m_home.file("fileconv")));
    }
    // A fileconv/ of scripts standing in for the converters.
    void StandIn(const QByteArray& convertScript)
    {
        QFile::remove(m_home.file("fileconv"));
        ASSERT_TRUE(QDir().mkpath(m_home.file("fileconv")));
        ASSERT_TRUE(doctest::WriteFile(m_home.file("fileconv/convert"), convertScript, true));
        ASSERT_TRUE(doctest::WriteFile(m_home.file("fileconv/fileconvertor"), convertScript, true));
    }
    QString Source(const QString& fixture, const QString& name)
    {
        const QString path = m_sources.filePath(name);
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(Fixture(fixture), path)) << name.toStdString();
        return path;
    }
    QString CacheFolderOf(const QString& path) const
    {
        const QFileInfo info(path);
        QString name = QStringLiteral("_cache_%1_%2").arg(info.fileName()).arg(info.lastModified().toMSecsSinceEpoch());
        name.replace('.', '_');
        return QDir(m_home.path()).filePath(name);
    }

    Outcome Run(const QString& path, const TsFileConv::Timeouts& timeouts = {})
    {
        Outcome out;
        TsFileConv conv(path, &m_userData);
        conv.SetTimeouts(timeouts);
        QObject::connect(&conv, &TsFileConv::convertNotified, [&](int stage) { out.stages.push_back(stage); });
        QObject::connect(&conv, &TsFileConv::convertFinished,
                         [&](bool success, QString folder, QStringList pages, void* ud) {
                             ++out.finished;
                             out.success = success;
                             out.folder = folder;
                             out.pages = pages;
                             out.userData = ud;
                         });
        conv.Start();
        EXPECT_TRUE(tstest::WaitUntil([&] { return out.finished > 0; }, 300000)) << path.toStdString();
        return out;
    }

    // Pages in order, each 800 wide and carrying its own number.
    void ExpectPages(const Outcome& out, int count, const std::string& what)
    {
        ASSERT_EQ(out.pages.size(), count) << what;
        for (int i = 0; i < count; ++i) {
            const QImage page(QDir(out.folder).filePath(out.pages[i]));
            EXPECT_EQ(page.width(), 800) << what << " page " << i + 1;
            EXPECT_EQ(doctest::MarkerOf(page), i + 1) << what << " page " << out.pages[i].toStdString();
        }
    }

    tstest::TempProgramDir m_home;
    QTemporaryDir m_sources;
    int m_userData = 0;
};

using Stages = std::vector<int>;
const Stages kConverted = {TsFileConv::StageConverting, TsFileConv::StageConverted};
const Stages kRefused = {TsFileConv::StageFailed};
const Stages kFailed = {TsFileConv::StageConverting, TsFileConv::StageFailed};

TEST(ComparePngNumber, OrdersByNumberThenNameNumberedFirst)
{
    QStringList names;
    for (int n = 12; n >= 1; --n)
        names << QStringLiteral("slide-%1.PNG").arg(n);
    names << "cover.png" << "a_07.png" << "b_7.png";
    std::mt19937 shuffle(7);
    std::shuffle(names.begin(), names.end(), shuffle);
    std::stable_sort(names.begin(), names.end(), compare_png_number);
    const QStringList expected = {"slide-1.PNG", "slide-2.PNG",  "slide-3.PNG",  "slide-4.PNG",  "slide-5.PNG",
                                  "slide-6.PNG", "a_07.png",     "b_7.png",      "slide-7.PNG",  "slide-8.PNG",
                                  "slide-9.PNG", "slide-10.PNG", "slide-11.PNG", "slide-12.PNG", "cover.png"};
    EXPECT_EQ(names, expected);
    // A strict weak order: never a before itself, never both ways.
    for (const QString& a : names) {
        EXPECT_FALSE(compare_png_number(a, a)) << a.toStdString();
        for (const QString& b : names)
            EXPECT_FALSE(compare_png_number(a, b) && compare_png_number(b, a)) << a.toStdString() << " " << b.toStdString();
    }
}

TEST_F(FileConvTest, PdfPagesInOrderWhateverTheName)
{
    for (const QString name : {"deck.pdf", "two.dots.pdf", "with blank.pdf", "中文文档.pdf", "-lead.pdf", "%d.pdf",
                               "[1].pdf", "CAPS.PDF"}) {
        const std::string what = name.toStdString();
        const QString path = Source("deck.pdf", name);
        const Outcome out = Run(path);
        EXPECT_EQ(out.stages, kConverted) << what;
        EXPECT_TRUE(out.success) << what;
        EXPECT_EQ(out.userData, &m_userData);
        EXPECT_EQ(out.folder, QFileInfo(CacheFolderOf(path)).canonicalFilePath()) << what;
        ExpectPages(out, doctest::kPdfPages, what);
        const QString base = QFileInfo(path).baseName();
        EXPECT_EQ(out.pages.value(0), base + "_0001.png") << what;
    }
}

TEST_F(FileConvTest, CachedPagesAreTakenWithoutConvertingAndATouchedFileConvertsAgain)
{
    const QString path = Source("deck.pdf", "again.pdf");
    const Outcome first = Run(path);
    ASSERT_TRUE(first.success);

    // No converter to run: the pages can only come from the cache folder.
    QFile::remove(m_home.file("fileconv"));
    const Outcome again = Run(path);
    EXPECT_EQ(again.stages, Stages{TsFileConv::StageConverted});
    EXPECT_EQ(again.folder, first.folder);
    ExpectPages(again, doctest::kPdfPages, "cached");

    LinkConverters();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    file.close();
    const Outcome touched = Run(path);
    EXPECT_EQ(touched.stages, kConverted);
    EXPECT_NE(touched.folder, first.folder);
    ExpectPages(touched, doctest::kPdfPages, "touched");
}

// Processes whose command line holds every text and that are neither gone nor killed.
int ProcessesWith(const QByteArrayList& texts)
{
    int n = 0;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
        bool numeric = false;
        pid.toInt(&numeric);
        if (!numeric)
            continue;
        const QByteArray cmdline = doctest::ReadFile("/proc/" + pid + "/cmdline");
        if (std::all_of(texts.begin(), texts.end(), [&](const QByteArray& t) { return cmdline.contains(t); }) &&
            !doctest::ProcessGoneOrKilled(pid.toInt()))
            ++n;
    }
    return n;
}

// The unix sockets bound by the live processes whose command line holds every text, as
// absolute paths (a relative one is taken from the process's working folder).
QStringList BoundSockets(const QByteArrayList& texts)
{
    QStringList found;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
        bool numeric = false;
        pid.toInt(&numeric);
        const QByteArray cmdline = doctest::ReadFile("/proc/" + pid + "/cmdline");
        if (!numeric ||
            !std::all_of(texts.begin(), texts.end(), [&](const QByteArray& t) { return cmdline.contains(t); }))
            continue;
        QSet<QByteArray> inodes;
        const QDir fds("/proc/" + pid + "/fd");
        for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            const QByteArray target = QFile::encodeName(QFile::symLinkTarget(fds.filePath(fd)));
            const int open = target.indexOf("socket:[");
            if (open >= 0)
                inodes.insert(target.mid(open + 8, target.indexOf(']', open) - open - 8));
        }
        const QString cwd = QFile::symLinkTarget("/proc/" + pid + "/cwd");
        // "Num RefCount Protocol Flags Type St Inode Path"
        for (const QByteArray& line : doctest::ReadFile("/proc/" + pid + "/net/unix").split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 8 || !inodes.contains(fields[6]) || fields[7].startsWith('@'))
                continue;
            const QString bound = QFile::decodeName(fields[7]);
            found << QDir::cleanPath(bound.startsWith('/') ? bound : cwd + '/' + bound);
        }
    }
    return found;
}

// Whether this machine lets a process make a user and mount namespace: the converter keeps
// LibreOffice's socket out of the shared /tmp only then (elsewhere it cleans up after a run
// that ends by itself, not after one that is killed).
bool PrivateTmpPossible()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ended while LibreOffice itself is at work (not merely before it starts, as a short time-out
// would on a slow machine): nothing of it stays, neither processes nor its socket.
TEST_F(FileConvTest, AStopEndsLibreOfficeAndTheNextRunWorks)
{
    const QByteArray profiles = qgetenv("XDG_CACHE_HOME") + "/tsedu-fileconv/";
    ASSERT_EQ(ProcessesWith({profiles}), 0);
    const QString path = Source("deck.pptx", "cut short.pptx");
    QStringList sockets;
    doctest::QtMessages log;
    {
        TsFileConv conv(path, nullptr);
        conv.Start();
        ASSERT_TRUE(tstest::WaitUntil(
            [&] {
                sockets = BoundSockets({"soffice.bin", profiles}).filter("OSL_PIPE");
                return !sockets.isEmpty();
            },
            tstest::kProcessWaitMs));
        conv.Stop();
    }
    const bool privateTmp = PrivateTmpPossible();
    if (!privateTmp)
        std::printf("no user namespaces here: where LibreOffice's socket lies is not checked\n");
    for (const QString& socket : privateTmp ? sockets : QStringList()) {
        // Its socket's name marks it among what others keep in the shared folders.
        const QString name = QFileInfo(socket).fileName();
        // In the conversion's own folder, which goes with the conversion.
        EXPECT_TRUE(socket.startsWith(QFileInfo(m_home.path()).canonicalFilePath() + "/_converting_")) << socket.toStdString();
        EXPECT_FALSE(QFileInfo::exists(socket)) << socket.toStdString();
        EXPECT_FALSE(QFileInfo::exists("/tmp/" + name)) << name.toStdString();
        EXPECT_FALSE(QFileInfo::exists("/var/tmp/" + name)) << name.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(CacheFolderOf(path)));
    // A stop is no failure to warn of.
    EXPECT_EQ(log.Warnings("document conversion failed"), 0) << log.All().toStdString();
    // Killed with the converter, not left to finish its work.
    EXPECT_EQ(ProcessesWith({profiles}), 0);
    // The killed run's profile serves the next one.
    const Outcome next = Run(path);
    EXPECT_EQ(next.stages, kConverted);
    ExpectPages(next, doctest::kSlides, "after a stop");
}

TEST_F(FileConvTest, PresentationSlidesInOrder)
{
    for (const QString name : {"deck.pptx", "old deck.ppt"}) {
        const QString fixture = name.endsWith("pptx") ? "deck.pptx" : "deck.ppt";
        const Outcome out = Run(Source(fixture, name));
        EXPECT_EQ(out.stages, kConverted) << name.toStdString();
        ExpectPages(out, doctest::kSlides, name.toStdString());
        // Only the pages stay: the slides made on the way are gone.
        EXPECT_FALSE(QFileInfo::exists(out.folder + "/_TMP_"));
    }
}

TEST_F(FileConvTest, ImagesBecomeOnePage800Wide)
{
    for (const QString fixture : {"sample.png", "sample.jpg", "sample.bmp", "sample.tif", "X.PNG"}) {
        const std::string what = fixture.toStdString();
        const QString name = QStringLiteral("-img %d[1].") + QFileInfo(fixture).suffix();
        const Outcome out = Run(Source(fixture, name));
        EXPECT_EQ(out.stages, kConverted) << what;
        ASSERT_EQ(out.pages, QStringList{"-img %d[1].png"}) << what;
        const QImage page(QDir(out.folder).filePath(out.pages[0]));
        EXPECT_EQ(page.size(), QSize(800, 600)) << what;
    }
}

// ".lead.png" has the page ".png", a hidden file: the second opening still takes it.
TEST_F(FileConvTest, APageNamedWithALeadingDotIsTakenAgain)
{
    const QString path = Source("sample.png", ".lead.png");
    const Outcome first = Run(path);
    EXPECT_EQ(first.stages, kConverted);
    ASSERT_EQ(first.pages, QStringList{".png"});
    const Outcome again = Run(path);
    EXPECT_EQ(again.stages, Stages{TsFileConv::StageConverted});
    EXPECT_TRUE(again.success);
    EXPECT_EQ(again.pages, first.pages);
}

TEST_F(FileConvTest, FailuresLeaveNoCacheFolder)
{
    struct Case {
        const char* name;
        QByteArray content;  // empty: the source does not exist
        bool converters;
        const char* logged;
        Stages stages;
        const char* warned;  // the reason in the one warning
    };
    const Case cases[] = {
        {"notes.txt", "plain text", true, nullptr, kRefused, "not a document this board shows"},
        {"missing.pdf", "", true, "not exists", kRefused, "no such file"},
        {"broken.pdf", "%PDF-1.4\nthis is no PDF at all\n", true, "convert_pdf_to_png failed::", kFailed,
         "broken.pdf: convert exited with code"},
        {"broken.pptx", "PK\x03\x04 no presentation either", true, "convert_ppt_to_png failed::", kFailed,
         "broken.pptx: fileconvertor exited with code"},
        {"fine.pdf", "", false, "Could not locate[", kFailed, "no converter at"},
    };
    for (const Case& c : cases) {
        doctest::QtMessages log;
        QString path = m_sources.filePath(c.name);
        if (!c.converters) {
            path = Source("deck.pdf", c.name);
            QFile::remove(m_home.file("fileconv"));
        } else if (!c.content.isEmpty()) {
            ASSERT_TRUE(doctest::WriteFile(path, c.content));
        }
        const Outcome out = Run(path);
        EXPECT_EQ(out.stages, c.stages) << c.name;
        EXPECT_FALSE(out.success) << c.name;
        EXPECT_TRUE(out.pages.isEmpty()) << c.name;
        EXPECT_FALSE(QFileInfo::exists(CacheFolderOf(path))) << c.name;
        if (c.logged) {
            EXPECT_GE(log.Count(c.logged), 1) << c.name << "\n" << log.All().toStdString();
        }
        EXPECT_EQ(log.Warnings("document conversion failed"), 1) << c.name << "\n" << log.All().toStdString();
        EXPECT_EQ(log.Warnings("document conversion failed::[" + QFileInfo(path).absoluteFilePath() + "]::" + c.warned),
                  1)
            << c.name << "\n" << log.All().toStdString();
        if (!c.converters) {
            EXPECT_GE(log.Count("Could not locate[" + m_home.file("fileconv/convert") + "]"), 1);
            LinkConverters();
        }
    }
}

// Stand-in converters: each writes into the PDF page pattern (its last argument) what a broken
// converter might leave.
TEST_F(FileConvTest, BrokenConvertersFailAndTheNextOpeningConvertsInFull)
{
    const QByteArray head = "#!/bin/bash\nout=\"${@: -1}\"\npage() { echo \"${out/\\%04d/$1}\"; }\n";
    const QByteArray png = "\"" + Fixture("sample.png").toUtf8() + "\"";
    struct Case {
        const char* what;
        QByteArray body;
        int timeoutMs;
        const char* warned;  // the reason in the one warning
    };
    const Case cases[] = {
        {"exit 1 with pages",
         "cp " + png + " \"$(page 0001)\"\ncp " + png + " \"$(page 0002)\"\necho cannot read it >&2\nexit 1\n", 120000,
         "broken run.pdf: convert exited with code 1: cannot read it"},
        {"a cut page", "head -c 300 " + png + " > \"$(page 0001)\"\nexit 0\n", 120000,
         "broken run.pdf: page broken run_0001.png is no whole PNG"},
        {"a missing page", "cp " + png + " \"$(page 0001)\"\ncp " + png + " \"$(page 0003)\"\nexit 0\n", 120000,
         "broken run.pdf: pages missing among: broken run_0001.png, broken run_0003.png"},
        {"no pages", "exit 0\n", 120000, "broken run.pdf: no pages made"},
        {"time-out", "cp " + png + " \"$(page 0001)\"\necho $$ > \"$TSEDU_HOME/pids\"\nsleep 600 &\n"
                     "echo $! >> \"$TSEDU_HOME/pids\"\nwait\n", 1500,
         "broken run.pdf: convert gave no result within 1.5 s"},
    };
    for (const Case& c : cases) {
        doctest::QtMessages log;
        StandIn(head + c.body);
        const QString path = Source("deck.pdf", "broken run.pdf");
        TsFileConv::Timeouts timeouts;
        timeouts.pdf = c.timeoutMs;
        const Outcome out = Run(path, timeouts);
        EXPECT_EQ(out.stages, kFailed) << c.what;
        EXPECT_FALSE(QFileInfo::exists(CacheFolderOf(path))) << c.what;
        const QByteArray pids = doctest::ReadFile(m_home.file("pids"));
        QFile::remove(m_home.file("pids"));
        for (const QByteArray& pid : pids.split('\n')) {
            if (!pid.isEmpty()) {
                EXPECT_TRUE(tstest::WaitUntil([&] { return doctest::ProcessGone(pid.toInt()); }, tstest::kProcessWaitMs)) << c.what;
            }
        }

        LinkConverters();
        const Outcome next = Run(path);
        EXPECT_EQ(next.stages, kConverted) << c.what;
        ExpectPages(next, doctest::kPdfPages, c.what);
        // One warning for the failed run, none for the good one.
        EXPECT_EQ(log.Warnings("document conversion failed"), 1) << c.what << "\n" << log.All().toStdString();
        EXPECT_EQ(log.Warnings(c.warned), 1) << c.what << "\n" << log.All().toStdString();
        QDir(next.folder).removeRecursively();
    }
}

// Another opening of the same file finished first: its folder stays and its pages are taken.
TEST_F(FileConvTest, AFolderAlreadyThereWins)
{
    const QString path = Source("deck.pdf", "twice.pdf");
    const QString cache = CacheFolderOf(path);
    ASSERT_TRUE(doctest::WriteFile(m_home.file("cache-name"), cache.toUtf8()));
    const QByteArray png = "\"" + Fixture("sample.png").toUtf8() + "\"";
    // Makes its own six pages, and the other run's folder while it works.
    StandIn("#!/bin/bash\nout=\"${@: -1}\"\nother=\"$(cat \"$TSEDU_HOME/cache-name\")\"\nmkdir \"$other\"\n"
            "cp " + png + " \"$other/twice_0001.png\"\n"
            "for n in 0001 0002 0003 0004 0005 0006; do cp " + png + " \"${out/\\%04d/$n}\"; done\n");
    const Outcome out = Run(path);
    EXPECT_EQ(out.stages, kConverted);
    EXPECT_EQ(out.folder, QFileInfo(cache).canonicalFilePath());
    EXPECT_EQ(out.pages, QStringList{"twice_0001.png"});
    EXPECT_EQ(QDir(cache).entryList(QDir::Files), QStringList{"twice_0001.png"});
    QFile::remove(m_home.file("cache-name"));
}

// The thread has ended and its outcome waits in the event queue: a Stop() now drops it.
TEST_F(FileConvTest, StopDropsAnOutcomeNotYetDelivered)
{
    // An earlier test's thread may still be on its way out: Qt's wait returns once its run has
    // finished, before the thread itself has gone.
    ASSERT_TRUE(tstest::WaitUntil([] { return tstest::ThreadsNamed("doc-convert") == 0; }, tstest::kProcessWaitMs));
    doctest::QtMessages log;
    int emitted = 0;
    TsFileConv conv(m_sources.filePath("notes.txt"), nullptr);
    QObject::connect(&conv, &TsFileConv::convertNotified, [&] { ++emitted; });
    QObject::connect(&conv, &TsFileConv::convertFinished, [&] { ++emitted; });
    conv.Start();
    // No event handled meanwhile; the thread is named before it logs its id.
    QElapsedTimer clock;
    clock.start();
    while (!(log.Count("> Thread ID:") > 0 && tstest::ThreadsNamed("doc-convert") == 0) && clock.elapsed() < tstest::kProcessWaitMs)
        QThread::msleep(5);
    ASSERT_EQ(tstest::ThreadsNamed("doc-convert"), 0);
    conv.Stop();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(emitted, 0);
}

// The client killed outright: its converter and what the converter started go with it.
TEST_F(FileConvTest, ConvertersEndWithTheClient)
{
    StandIn("#!/bin/bash\ntrap 'kill -KILL 0' TERM\necho $$ > \"$TSEDU_HOME/pids\"\nsleep 600 &\n"
            "echo $! >> \"$TSEDU_HOME/pids\"\ntouch \"$TSEDU_HOME/started\"\nwait\n");
    QProcess client;
    client.setStandardOutputFile(QProcess::nullDevice());
    client.setStandardErrorFile(QProcess::nullDevice());
    client.start(tstest::BuildPath("tests/whiteboard/whiteboard_conv_owner"), {Source("deck.pdf", "owned.pdf"), m_home.file("fileconv")});
    ASSERT_TRUE(client.waitForStarted());
    ASSERT_TRUE(tstest::WaitUntil([&] { return QFileInfo::exists(m_home.file("started")); }, tstest::kProcessWaitMs));
    client.kill();
    client.waitForFinished();
    const QByteArray pids = doctest::ReadFile(m_home.file("pids"));
    EXPECT_EQ(pids.count('\n'), 2);
    for (const QByteArray& pid : pids.split('\n')) {
        if (!pid.isEmpty()) {
            EXPECT_TRUE(tstest::WaitUntil([&] { return doctest::ProcessGone(pid.toInt()); }, tstest::kProcessWaitMs)) << pid.data();
        }
    }
    // What a killed client leaves of its own.
    QFile::remove(m_home.file("pids"));
    QFile::remove(m_home.file("started"));
    for (const QString& name : QDir(m_home.path()).entryList({"_converting_*"}, QDir::Dirs))
        QDir(m_home.file(name)).removeRecursively();
}

// A converter that runs until it is killed, leaving its ids behind.
TEST_F(FileConvTest, StopAndDestructionEndTheRunAndEmitNothing)
{
    StandIn("#!/bin/bash\necho $$ > \"$TSEDU_HOME/pids\"\nsleep 600 &\necho $! >> \"$TSEDU_HOME/pids\"\n"
            "touch \"$TSEDU_HOME/started\"\nwait\n");
    for (const bool destroy : {false, true}) {
        const QString path = Source("deck.pdf", "held.pdf");
        std::vector<int> stages;
        int finished = 0;
        QObject probe;
        auto conv = std::make_unique<TsFileConv>(path, nullptr);
        QObject::connect(conv.get(), &TsFileConv::convertNotified, &probe, [&](int s) { stages.push_back(s); });
        QObject::connect(conv.get(), &TsFileConv::convertFinished, &probe, [&] { ++finished; });
        conv->Start();
        ASSERT_TRUE(tstest::WaitUntil([&] { return QFileInfo::exists(m_home.file("started")); }, tstest::kProcessWaitMs));
        QElapsedTimer clock;
        clock.start();
        if (destroy)
            conv.reset();
        else
            conv->Stop();
        EXPECT_LT(clock.elapsed(), 10000) << "destroy " << destroy;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(finished, 0) << "destroy " << destroy;
        EXPECT_LE(stages.size(), 1u) << "destroy " << destroy;
        for (const QByteArray& pid : doctest::ReadFile(m_home.file("pids")).split('\n')) {
            if (!pid.isEmpty()) {
                EXPECT_TRUE(tstest::WaitUntil([&] { return doctest::ProcessGone(pid.toInt()); }, tstest::kProcessWaitMs));
            }
        }
        conv.reset();
        QFile::remove(m_home.file("pids"));
        QFile::remove(m_home.file("started"));
        EXPECT_FALSE(QFileInfo::exists(CacheFolderOf(path)));
    }
}

}  // namespace
