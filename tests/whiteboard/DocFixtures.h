#pragma once
// Documents made once per build by whiteboard_doc_fixtures (a CTest fixture), for the converter,
// uploader and benchmark runs: a 6-page PDF, a 12-slide presentation as .pptx and .ppt, and
// small images. Every page carries one black block whose place tells the page's number.
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QString>

namespace doctest {

inline QString FixtureDir()
{
    return QStringLiteral(TS_BINARY_DIR "/tests/whiteboard/docfixtures");
}
inline QString Fixture(const QString& name)
{
    return FixtureDir() + QLatin1Char('/') + name;
}
// The converter programs as the build makes them.
inline QString BuiltConverters()
{
    return QStringLiteral(TS_BINARY_DIR "/app/fileconv");
}

constexpr int kPdfPages = 6;
constexpr int kSlides = 12;

// The block of page n (from 1) starts at this share of the page's width; pages are 28 units
// wide, blocks 2 units wide, 2.2 apart.
inline double MarkerLeft(int n)
{
    return (0.5 + (n - 1) * 2.2) / 28.0;
}

// The page number a page image carries, or 0 when it has no block.
inline int MarkerOf(const QImage& image)
{
    if (image.isNull())
        return 0;
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); y += 2) {
            if (qGray(image.pixel(x, y)) < 64) {
                const double share = static_cast<double>(x) / image.width();
                return static_cast<int>((share * 28.0 - 0.5) / 2.2 + 0.5) + 1;
            }
        }
    }
    return 0;
}

// A PDF of pages 280 x 210 mm, page n carrying block n.
inline bool WritePdf(const QString& path, int pages)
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
        painter.fillRect(QRectF(MarkerLeft(n) * w, h * 0.4, w * 2.0 / 28.0, h * 0.25), Qt::black);
    }
    return painter.end();
}

// A flat ODF presentation of slides 28 x 21 cm, so no zip tool is needed; LibreOffice turns it into the others.
inline QString FlatPresentation(int slides)
{
    QString pages;
    for (int n = 1; n <= slides; ++n) {
        pages += QStringLiteral("<draw:page draw:name=\"p%1\" draw:master-page-name=\"Default\"><draw:rect "
                                "draw:style-name=\"gr1\" svg:x=\"%2cm\" svg:y=\"7cm\" svg:width=\"2cm\" "
                                "svg:height=\"5cm\"/></draw:page>")
                     .arg(n)
                     .arg(MarkerLeft(n) * 28.0, 0, 'f', 2);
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

}  // namespace doctest
