// fileconv/convert: one image, every page of a PDF, or one slide, as PNG files N pixels wide
// (N from -resize). The argument forms the client uses:
//   -verbose <image> -quality 50 -antialias -resize 800 <out.png>
//   -verbose -density 144 <pdf> -quality 50 -antialias -resize 800 <pattern holding %04d>
//   -verbose <slide.png> -resize 800 <out.png>
// Images go through ImageMagick over pipes, so no file name ever reaches it (it would read
// names as options, coders, frame lists or "%d" patterns). PDFs go through pdftoppm, since
// ImageMagick's policy refuses PDF. Every output file appears whole or not at all.
#include "FileConvCommon.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <map>

using namespace fileconv;

namespace {

struct Request {
    bool verbose = false;
    QString density;
    QString quality;
    QString width = QStringLiteral("800");
    QStringList names;  // source, then output
};

bool Parse(const QStringList& args, Request* request)
{
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("-verbose")) {
            request->verbose = true;
        } else if (a == QLatin1String("-antialias")) {
        } else if (a == QLatin1String("-density") && hasValue) {
            request->density = args[++i];
        } else if (a == QLatin1String("-quality") && hasValue) {
            request->quality = args[++i];
        } else if (a == QLatin1String("-resize") && hasValue) {
            request->width = args[++i];
        } else {
            request->names << a;
        }
    }
    bool ok = false;
    const int width = request->width.toInt(&ok);
    return request->names.size() == 2 && ok && width > 0 && width <= 20000;
}

// The ImageMagick coder for a file's suffix; empty for one we do not take.
QString CoderOf(const QString& path)
{
    static const std::map<QString, QString> kCoders = {
        {"png", "png"}, {"bmp", "bmp"}, {"jpg", "jpeg"}, {"jpeg", "jpeg"}, {"tif", "tiff"}, {"tiff", "tiff"}};
    const auto it = kCoders.find(QFileInfo(path).suffix().toLower());
    return it == kCoders.end() ? QString() : it->second;
}

bool ReadAll(const QString& path, QByteArray* data)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Complain(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        return false;
    }
    *data = file.readAll();
    return true;
}

// One image, first frame only, scaled to the width, written as PNG.
int ConvertImage(const Request& request, const QString& coder)
{
    const QString source = QFileInfo(request.names[0]).absoluteFilePath();
    const QString output = QFileInfo(request.names[1]).absoluteFilePath();
    QByteArray input;
    if (!ReadAll(source, &input))
        return kInput;
    // ImageMagick copies some inputs (TIFF) into a file of its own first; a killed run would leave
    // it behind, so it goes beside the output, in the folder the client removes.
    QTemporaryDir scratch(QFileInfo(output).absolutePath() + QStringLiteral("/.magick-XXXXXX"));
    if (!scratch.isValid()) {
        Complain(QStringLiteral("cannot make a folder beside %1").arg(output));
        return kOutput;
    }
    qputenv("MAGICK_TEMPORARY_PATH", QFile::encodeName(scratch.path()));
    QStringList args = {coder + QStringLiteral(":-[0]")};
    if (!request.quality.isEmpty())
        args << QStringLiteral("-quality") << request.quality;
    args << QStringLiteral("-resize") << request.width << QStringLiteral("png:-");
    QByteArray png;
    if (!RunTool(ImageMagickConvert(), args, &input, &png))
        return kTool;
    if (!PngSize(png).isValid()) {
        Complain(QStringLiteral("no PNG came back for %1").arg(source));
        return kTool;
    }
    if (!WriteWhole(output, png))
        return kOutput;
    if (request.verbose)
        Say(QStringLiteral("%1 => %2").arg(source, output));
    return kOk;
}

// A slide already at the width is copied as it is.
int Rescale(const Request& request)
{
    const QString source = QFileInfo(request.names[0]).absoluteFilePath();
    const QString output = QFileInfo(request.names[1]).absoluteFilePath();
    QByteArray input;
    if (!ReadAll(source, &input))
        return kInput;
    if (PngSize(input).width() == request.width.toInt()) {
        if (!WriteWhole(output, input))
            return kOutput;
        if (request.verbose)
            Say(QStringLiteral("%1 => %2 (copied)").arg(source, output));
        return kOk;
    }
    const QString coder = CoderOf(source).isEmpty() ? QStringLiteral("png") : CoderOf(source);
    Request scaled = request;
    scaled.names = QStringList{source, output};
    return ConvertImage(scaled, coder);
}

// Every page through pdftoppm into a private folder, then renamed to the pattern's names.
int ConvertPdf(const Request& request)
{
    const QString source = QFileInfo(request.names[0]).absoluteFilePath();
    const QFileInfo patternInfo(request.names[1]);
    const QString patternName = patternInfo.fileName();
    const int slot = patternName.lastIndexOf(QLatin1String("%04d"));
    if (slot < 0) {
        Complain(QStringLiteral("the output pattern holds no %04d: %1").arg(request.names[1]));
        return kUsage;
    }
    if (!QFileInfo(source).isFile()) {
        Complain(QStringLiteral("no such PDF: %1").arg(source));
        return kInput;
    }
    const QDir outDir = patternInfo.absoluteDir();
    QTemporaryDir work(outDir.filePath(QStringLiteral(".pages-XXXXXX")));
    if (!work.isValid()) {
        Complain(QStringLiteral("cannot make a folder in %1").arg(outDir.path()));
        return kOutput;
    }
    const QString dpi = request.density.isEmpty() ? QStringLiteral("144") : request.density;
    const QStringList args = {"-r", dpi, "-scale-to-x", request.width, "-scale-to-y", "-1", "-png", source,
                              work.filePath(QStringLiteral("p"))};
    if (!RunTool(QStringLiteral("/usr/bin/pdftoppm"), args, nullptr, nullptr))
        return kTool;

    // pdftoppm names pages p-1.png, p-01.png, ... by the page count's digits.
    static const QRegularExpression kPage(QStringLiteral("^p-(\\d+)\\.png$"));
    std::map<int, QString> pages;
    for (const QString& name : QDir(work.path()).entryList(QDir::Files)) {
        const auto match = kPage.match(name);
        if (match.hasMatch())
            pages[match.captured(1).toInt()] = name;
    }
    if (pages.empty() || pages.begin()->first != 1 || pages.rbegin()->first != static_cast<int>(pages.size())) {
        Complain(QStringLiteral("pdftoppm made no complete page run for %1").arg(source));
        return kTool;
    }
    for (const auto& [number, name] : pages) {
        QString target = patternName;
        target.replace(slot, 4, QStringLiteral("%1").arg(number, 4, 10, QLatin1Char('0')));
        const QString to = outDir.filePath(target);
        QFile::remove(to);
        if (!QFile::rename(work.filePath(name), to)) {
            Complain(QStringLiteral("cannot move a page to %1").arg(to));
            return kOutput;
        }
        if (request.verbose)
            Say(QStringLiteral("page %1 => %2").arg(number).arg(to));
    }
    return kOk;
}

}  // namespace

int main(int argc, char** argv)
{
    EndGroupOnTerminate();
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    Request request;
    if (!Parse(args, &request)) {
        Complain(QStringLiteral("usage: convert -verbose [-density D] <source> [-quality Q] [-antialias] "
                                "-resize W <output>"));
        return kUsage;
    }
    if (!request.density.isEmpty())
        return ConvertPdf(request);
    if (request.quality.isEmpty())
        return Rescale(request);
    const QString coder = CoderOf(request.names[0]);
    if (coder.isEmpty()) {
        Complain(QStringLiteral("not an image this converter takes: %1").arg(request.names[0]));
        return kInput;
    }
    return ConvertImage(request, coder);
}
