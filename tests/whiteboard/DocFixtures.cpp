// Makes the documents of DocFixtures.h once per build tree, and warms the converter's
// LibreOffice profile under $XDG_CACHE_HOME (a fresh profile's first start is slow).
#include "DocFixtures.h"
#include "TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

QString ProfileDir()
{
    // Must be the folder the converter itself uses, or the warming would not help it.
    return qEnvironmentVariable("XDG_CACHE_HOME") + QStringLiteral("/tsedu-fileconv/profile-0");
}

bool Office(const QStringList& args, const QString& workDir)
{
    tstest::GroupProcess office;  // soffice starts the office proper beside itself
    office.setWorkingDirectory(workDir);
    office.setProcessChannelMode(QProcess::MergedChannels);
    office.start(QStringLiteral("soffice"),
                 QStringList{QStringLiteral("-env:UserInstallation=") +
                                 QUrl::fromLocalFile(ProfileDir()).toString(QUrl::FullyEncoded),
                             "--headless", "--norestore"} +
                     args);
    // Allows five minutes. ADD_FAILURE records the error without leaving the function, which the
    // ASSERT macros cannot do in one that returns bool; the caller's ASSERT_TRUE then stops the
    // test.
    if (!office.waitForFinished(300000) || office.exitCode() != 0) {
        ADD_FAILURE() << "soffice " << args.join(' ').toStdString() << ": " << office.readAll().toStdString();
        office.killGroup();
        return false;
    }
    return true;
}

}  // namespace

TEST(DocFixtures, MadeOncePerBuild)
{
    ASSERT_FALSE(qEnvironmentVariable("XDG_CACHE_HOME").isEmpty()) << "the tests share one LibreOffice profile";
    QDir dir(doctest::FixtureDir());
    // The marker is written last, so a run that stopped halfway leaves none and the next one
    // starts again from an empty folder.
    if (QFile::exists(dir.filePath("complete")))
        return;
    ASSERT_TRUE(dir.removeRecursively() && QDir().mkpath(dir.path()));
    ASSERT_TRUE(doctest::WritePdf(dir.filePath("deck.pdf"), doctest::kPdfPages));

    QFile flat(dir.filePath("deck.fodp"));
    ASSERT_TRUE(flat.open(QIODevice::WriteOnly));
    // Twelve slides are the most whose blocks fit: slide 12's block spans 24.7 to 26.7 cm of the
    // 28 cm width, and a thirteenth would end at 28.9.
    flat.write(doctest::FlatPresentation(doctest::kSlides).toUtf8());
    flat.close();
    ASSERT_TRUE(Office({"--convert-to", "pptx", "--outdir", dir.path(), dir.filePath("deck.fodp")}, dir.path()));
    ASSERT_TRUE(Office({"--convert-to", "ppt", "--outdir", dir.path(), dir.filePath("deck.fodp")}, dir.path()));
    // The exit code alone does not prove that an output file was written.
    ASSERT_TRUE(QFile::exists(dir.filePath("deck.pptx")) && QFile::exists(dir.filePath("deck.ppt")));

    const QString source = QStringLiteral("testsrc=size=320x240:rate=1");
    // ffmpeg picks the image format from each file's suffix.
    for (const char* name : {"sample.png", "sample.jpg", "sample.bmp", "sample.tif"})
        ASSERT_TRUE(tstest::RunFfmpeg({"-f", "lavfi", "-i", source, "-frames:v", "1", dir.filePath(name)}));
    ASSERT_TRUE(QFile::copy(dir.filePath("sample.png"), dir.filePath("X.PNG")));

    // The converter's own run, so that its profile is warm before any test times it.
    QTemporaryDir pages(dir.filePath("warm-XXXXXX"));
    // Declared after the pages folder, so it is destroyed first: leftover converter processes are
    // killed before their output folder is removed.
    tstest::GroupProcess convertor;
    convertor.start(doctest::BuiltConverters() + "/fileconvertor",
                    {dir.filePath("deck.pptx"), pages.filePath("_TMP_.png")});
    ASSERT_TRUE(convertor.waitForFinished(300000) && convertor.exitCode() == 0) << convertor.readAll().toStdString();
    // The pages land in a folder named after the output file without its suffix, one PNG for each
    // slide.
    ASSERT_EQ(QDir(pages.filePath("_TMP_")).entryList({"*.png"}).size(), doctest::kSlides);

    QFile done(dir.filePath("complete"));
    // Opening creates the file, and its existence is all that later runs check, so this must stay
    // the last step.
    ASSERT_TRUE(done.open(QIODevice::WriteOnly));
}
