#pragma once
// Documents made once per build by whiteboard_doc_fixtures (a CTest fixture), for the converter,
// uploader and benchmark runs: a 6-page PDF, a 12-slide presentation as .pptx and .ppt, and
// small images. Every page carries one black block whose place tells the page's number.
#include <QDir>
#include <QImage>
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

}  // namespace doctest
