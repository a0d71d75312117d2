// Side A of whiteboard_draw: every recorded stroke through the sprite manager and its pen sprite
// (press, drags, release: hit path built, operations written as compact JSON), then one paint
// of the page's stack into an 800 x 1131 picture, antialiased.
//   whiteboard_draw_child <strokes file>   (one stroke a line: "#rrggbb x,y x,y ...")
#include "TsSprite.h"
#include "TsSpriteHost.h"
#include "TsSpriteManager.h"
#include "TsSpriteStack.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QPainter>
#include <QTextStream>

#include <cstdio>

namespace {

const QSize kPage(800, 1131);

// The least a view offers: one page, no scroll, scale 1; operations written as the sender will.
class BenchHost : public QWidget, public TsSpriteHost {
public:
    // The canvas is a child of this widget, so Qt deletes it with the host.
    BenchHost() : stack(this), canvas(new QWidget(this)) {}

    QWidget* HostWidget() override { return this; }
    QWidget* CanvasWidget() override { return canvas; }
    void SetCanvasShift(bool) override {}
    float CanvasScale() const override { return 1.0f; }
    int PageOffset() const override { return 0; }
    TsSpriteStack* PageStack() override { return &stack; }
    QSize PageSize() const override { return kPage; }
    QSize PageSizeAt(int) const override { return kPage; }
    TsSpriteManager* SpriteManager() override { return manager; }
    QString Name() const override { return QStringLiteral("bench"); }
    qint64 CreationTime() const override { return 1700000000000; }
    int ElapsedMs() const override { return 0; }
    int PageCount() const override { return 1; }
    int CurrentPage() const override { return 1; }
    void GotoPage(int) override {}
    void RaiseSpriteDrawn(QJsonObject& op) override { Write(op); }
    void RaisePageChanged(QJsonObject& op) override { Write(op); }
    void RaiseDocCreate(QJsonObject& op) override { Write(op); }
    void RaiseDocDestroy(QJsonObject& op) override { Write(op); }

    void Write(const QJsonObject& op)
    {
        // The JSON is built in full, so its cost is part of the run, but only its length is kept.
        bytes += QJsonDocument(op).toJson(QJsonDocument::Compact).size();
        ++operations;
    }

    TsSpriteStack stack;
    QWidget* canvas;
    TsSpriteManager* manager = nullptr;
    qint64 bytes = 0;
    int operations = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    // Must be set before QApplication is built, which picks the platform plugin then; offscreen
    // needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 2;

    BenchHost host;
    // The manager needs the host's address, so the host is built first and its pointer filled in
    // here; until then SpriteManager() returns null.
    host.manager = new TsSpriteManager(&host, TS_SPRITE_MOVE);
    host.manager->selectType(TS_SPRITE_PEN);
    int points = 0;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QStringList fields = in.readLine().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A colour and at least two points are required, which also keeps first() and last() below
        // valid; shorter lines are skipped and not counted.
        if (fields.size() < 3)
            continue;
        QVector<QPoint> stroke;
        for (int i = 1; i < fields.size(); ++i) {
            const int comma = fields[i].indexOf(QLatin1Char(','));
            // For "12,34" the comma is at 2, so the left part is 12 and the part from 3 is 34.
            stroke.append(QPoint(fields[i].leftRef(comma).toInt(), fields[i].midRef(comma + 1).toInt()));
        }
        host.manager->setColor(QColor(fields[0]));
        TsSprite* pen = host.manager->newSprite(stroke.first());
        host.stack.push(pen);
        pen->press(stroke.first());
        // Point 0 was the press, so drags start at 1. The last point is both dragged to and
        // released at: 300 points make one press, 299 drags and one release.
        for (int i = 1; i < stroke.size(); ++i)
            pen->drag(stroke[i]);
        pen->release(stroke.last());
        points += stroke.size();
    }

    QImage page(kPage, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels; the opaque white set here is also what the ink count
    // below compares against.
    page.fill(Qt::white);
    {
        // The inner scope ends the painter before the pixels are read.
        QPainter painter(&page);
        painter.setRenderHint(QPainter::Antialiasing);
        host.stack.paint(&painter, 0, 1.0f);
    }
    int inked = 0;
    for (int y = 0; y < page.height(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(page.constScanLine(y));
        // Any pixel that is not pure opaque white counts, including the faint edges antialiasing
        // leaves, so the figure exceeds the fully coloured area.
        for (int x = 0; x < page.width(); ++x)
            inked += row[x] != 0xffffffffu;
    }
    // The parent bench looks for the last "strokes " in this program's log and prints from there,
    // so the line must keep starting with that word.
    std::printf("strokes %d points %d operations %d json bytes %lld inked pixels %d\n", host.stack.size(), points,
                host.operations, static_cast<long long>(host.bytes), inked);
    // The manager was made without a smart pointer and holds on to nothing the host deletes for it
    // here, so it is freed by hand while the host is still alive.
    delete host.manager;
    // An empty stack or a blank page gives exit code 1, which the parent reports as a failed run,
    // so a run that drew nothing does not pass as a fast one.
    return host.stack.size() > 0 && inked > 0 ? 0 : 1;
}
