// Makes the documents of DocFixtures.h once per build tree, and warms the converter's
// LibreOffice profile under $XDG_CACHE_HOME (a fresh profile's first start is slow).
#include "DocFixtures.h"
#include "TestSupport.h"

#include <QFile>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

bool WritePdf(const QString& path, int pages)
{
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QSizeF(280, 210), QPageSize::Millimeter));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setResolution(144);
    QPainter painter(&writer);
    for (int n = 1; n <= pages; ++n) {
        if (n > 1 && !writer.newPage())
            return false;
        const int w = painter.device()->width();
        const int h = painter.device()->height();
        painter.fillRect(QRectF(0, 0, w, h), Qt::white);
        painter.fillRect(QRectF(doctest::MarkerLeft(n) * w, h * 0.4, w * 2.0 / 28.0, h * 0.25), Qt::black);
    }
    return painter.end();
}

// A flat ODF presentation, so no zip tool is needed; LibreOffice turns it into the others.
QString FlatPresentation(int slides)
{
    QString pages;
    for (int n = 1; n <= slides; ++n) {
        pages += QStringLiteral("<draw:page draw:name=\"p%1\" draw:master-page-name=\"Default\"><draw:rect "
                                "draw:style-name=\"gr1\" svg:x=\"%2cm\" svg:y=\"7cm\" svg:width=\"2cm\" "
                                "svg:height=\"5cm\"/></draw:page>")
                     .arg(n)
                     .arg(doctest::MarkerLeft(n) * 28.0, 0, 'f', 2);
    }
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
               "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
               "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
               "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" "
               "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
               "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" office:version=\"1.2\" "
               "office:mimetype=\"application/vnd.oasis.opendocument.presentation\">"
               "<office:automatic-styles><style:page-layout style:name=\"PM1\"><style:page-layout-properties "
               "fo:page-width=\"28cm\" fo:page-height=\"21cm\" fo:margin-top=\"0cm\" fo:margin-bottom=\"0cm\" "
               "fo:margin-left=\"0cm\" fo:margin-right=\"0cm\"/></style:page-layout>"
               "<style:style style:name=\"gr1\" style:family=\"graphic\"><style:graphic-properties "
               "draw:fill=\"solid\" draw:fill-color=\"#000000\" draw:stroke=\"none\"/></style:style>"
               "</office:automatic-styles><office:master-styles><style:master-page style:name=\"Default\" "
               "style:page-layout-name=\"PM1\"/></office:master-styles><office:body><office:presentation>") +
           pages + QStringLiteral("</office:presentation></office:body></office:document>\n");
}

QString ProfileDir()
{
    return qEnvironmentVariable("XDG_CACHE_HOME") + QStringLiteral("/tsedu-fileconv/profile-0");
}

bool Office(const QStringList& args, const QString& workDir)
{
    QProcess office;
    office.setWorkingDirectory(workDir);
    office.setProcessChannelMode(QProcess::MergedChannels);
    office.start(QStringLiteral("soffice"),
                 QStringList{QStringLiteral("-env:UserInstallation=") +
                                 QUrl::fromLocalFile(ProfileDir()).toString(QUrl::FullyEncoded),
                             "--headless", "--norestore"} +
                     args);
    if (!office.waitForFinished(300000) || office.exitCode() != 0) {
        ADD_FAILURE() << "soffice " << args.join(' ').toStdString() << ": " << office.readAll().toStdString();
        office.kill();
        office.waitForFinished();
        return false;
    }
    return true;
}

}  // namespace

TEST(DocFixtures, MadeOncePerBuild)
{
    ASSERT_FALSE(qEnvironmentVariable("XDG_CACHE_HOME").isEmpty()) << "the tests share one LibreOffice profile";
    QDir dir(doctest::FixtureDir());
    if (QFile::exists(dir.filePath("complete")))
        return;
    ASSERT_TRUE(dir.removeRecursively() && QDir().mkpath(dir.path()));
    ASSERT_TRUE(WritePdf(dir.filePath("deck.pdf"), doctest::kPdfPages));

    QFile flat(dir.filePath("deck.fodp"));
    ASSERT_TRUE(flat.open(QIODevice::WriteOnly));
    flat.write(FlatPresentation(doctest::kSlides).toUtf8());
    flat.close();
    ASSERT_TRUE(Office({"--convert-to", "pptx", "--outdir", dir.path(), dir.filePath("deck.fodp")}, dir.path()));
    ASSERT_TRUE(Office({"--convert-to", "ppt", "--outdir", dir.path(), dir.filePath("deck.fodp")}, dir.path()));
    ASSERT_TRUE(QFile::exists(dir.filePath("deck.pptx")) && QFile::exists(dir.filePath("deck.ppt")));

    const QString source = QStringLiteral("testsrc=size=320x240:rate=1");
    for (const char* name : {"sample.png", "sample.jpg", "sample.bmp", "sample.tif"})
        ASSERT_TRUE(tstest::RunFfmpeg({"-f", "lavfi", "-i", source, "-frames:v", "1", dir.filePath(name)}));
    ASSERT_TRUE(QFile::copy(dir.filePath("sample.png"), dir.filePath("X.PNG")));

    // The converter's own run, so that its profile is warm before any test times it.
    QTemporaryDir pages(dir.filePath("warm-XXXXXX"));
    QProcess convertor;
    convertor.start(doctest::BuiltConverters() + "/fileconvertor",
                    {dir.filePath("deck.pptx"), pages.filePath("_TMP_.png")});
    ASSERT_TRUE(convertor.waitForFinished(300000) && convertor.exitCode() == 0) << convertor.readAll().toStdString();
    ASSERT_EQ(QDir(pages.filePath("_TMP_")).entryList({"*.png"}).size(), doctest::kSlides);

    QFile done(dir.filePath("complete"));
    ASSERT_TRUE(done.open(QIODevice::WriteOnly));
}
