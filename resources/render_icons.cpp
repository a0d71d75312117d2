// Build-time tool: draws one of our SVG line pictures onto a ground and writes the PNG that the
// resource file names, so that the pictures' source is the SVG and the code keeps its names.
//   ts_render_icons OUT.png GROUND SVG COLOUR X,Y,W,H[+X,Y,W,H...]
// GROUND is a PNG to draw on (a button's ground with its label), or WxH:#rrggbb for a flat one.
// Several boxes draw the picture several times: the sprites whose looks sit side by side.
// The SVGs draw in "currentColor", which stands for COLOUR here: one SVG serves every look.
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextStream>

namespace {

int Fail(const QString& message)
{
    QTextStream(stderr) << "ts_render_icons: " << message << '\n';
    return 1;
}

QImage LoadGround(const QString& ground)
{
    const int colon = ground.indexOf(QLatin1Char(':'));
    const QStringList size = ground.left(colon).split(QLatin1Char('x'));
    if (colon > 0 && size.size() == 2) {
        QImage image(size[0].toInt(), size[1].toInt(), QImage::Format_ARGB32_Premultiplied);
        image.fill(QColor(ground.mid(colon + 1)));
        return image;
    }
    return QImage(ground).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 6)
        return Fail(QStringLiteral("usage: OUT.png GROUND SVG COLOUR X,Y,W,H[+X,Y,W,H...]"));
    const QString out = args[1];
    QImage image = LoadGround(args[2]);
    if (image.isNull())
        return Fail(QStringLiteral("no ground in %1").arg(args[2]));
    QFile svg(args[3]);
    if (!svg.open(QIODevice::ReadOnly))
        return Fail(QStringLiteral("cannot read %1").arg(args[3]));
    const QColor colour(args[4]);
    if (!colour.isValid())
        return Fail(QStringLiteral("not a colour: %1").arg(args[4]));
    QByteArray text = svg.readAll();
    text.replace("currentColor", colour.name().toLatin1());
    QSvgRenderer renderer(text);
    if (!renderer.isValid())
        return Fail(QStringLiteral("bad SVG %1").arg(args[3]));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const QString& box : args[5].split(QLatin1Char('+'))) {
        const QStringList edges = box.split(QLatin1Char(','));
        if (edges.size() != 4)
            return Fail(QStringLiteral("bad box %1").arg(box));
        renderer.render(&painter, QRectF(edges[0].toDouble(), edges[1].toDouble(), edges[2].toDouble(), edges[3].toDouble()));
    }
    painter.end();
    if (!image.convertToFormat(QImage::Format_ARGB32).save(out, "PNG"))
        return Fail(QStringLiteral("cannot write %1").arg(out));
    return 0;
}
