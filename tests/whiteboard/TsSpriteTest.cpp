// Sprites and their page stack: the pen's chunks, the shapes' release rules, numbering, the
// eraser's hit areas and the painting of a page.
#include "FakeSpriteHost.h"
#include "TsSprite.h"
#include "TsSpriteManager.h"
#include "TsTextSprite.h"
#include "TestSupport.h"

#include <QDeadlineTimer>
#include <QImage>
#include <QJsonArray>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace wbtest {
namespace {

// Generous bound: the pen's 100 ms timer under a loaded sanitizer build.
bool WaitFor(const std::function<bool()>& done)
{
    QDeadlineTimer deadline(tstest::kProcessWaitMs);
    // qWait runs the event loop, without which the pen's timer could not fire. The condition is
    // called many times, and once more after the loop, so it must be free of side effects; that
    // last call also lets a result arriving right at the deadline count.
    while (!done() && !deadline.hasExpired())
        QTest::qWait(5);
    return done();
}

class SpriteTest : public SpriteHostTest {
protected:
    void SetUp() override
    {
        ShowHost(2, 1);
        // Set on the manager directly, as Draw does with tool and width, so these tests do not
        // depend on menus or swatches.
        mgr->setColor(Qt::red);
    }
    TsSprite* Draw(int tool, int width, const QPoint& from, const std::vector<QPoint>& drags, const QPoint& to)
    {
        mgr->setTool(tool);
        mgr->setLineWidth(width);
        TsSprite* sprite = host->Press(from);
        for (const QPoint& p : drags)
            host->Drag(p);
        host->Release(to);
        // The sprite is returned even if its release took it off the page; the numbering test
        // still reads the id of such a sprite. Tool and width stay set for the next press.
        return sprite;
    }
};

TEST_F(SpriteTest, PenClickSendsOneDot)
{
    TsSprite* pen = Draw(TS_SPRITE_PEN, 5, {30, 40}, {}, {30, 40});
    ASSERT_EQ(host->raised.size(), 1u);
    const QJsonObject data = host->raised[0].operation["data"].toObject();
    EXPECT_EQ(data, (QJsonObject{{"seqid", 0}, {"count", 2}, {"pos", QJsonArray{30, 40, 31, 41}}}));
    // A click without a drag must still leave something the eraser can hit.
    EXPECT_TRUE(pen->hitPath().contains(QPointF(30, 40)));
}

// A stroke fed across several timer ticks: each point goes out once, in order, in chunks
// with consecutive sequence numbers; a tick without new points sends nothing.
TEST_F(SpriteTest, PenStrokeGoesOutInChunks)
{
    mgr->setTool(TS_SPRITE_PEN);
    TsSprite* pen = host->Press({100, 100});
    ASSERT_NE(pen, nullptr);
    // The timer is found as a child of the sprite, so the test watches the very timer that sends
    // the chunks.
    QTimer* timer = pen->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    // The press alone makes these two points, so the expected list starts with both.
    std::vector<QPoint> fed = {{100, 100}, {101, 101}};
    int x = 102;
    for (int batch = 0; batch < 3; ++batch) {
        for (int i = 0; i < 4; ++i, x += 3) {
            // The remainder only makes the path uneven: x 102 gives y 100, x 105 gives 103, x 108
            // gives 106. With varied points, a lost or swapped one shows in the final comparison.
            fed.push_back({x, 100 + (x % 17)});
            host->Drag(fed.back());
        }
        // Taken after the four drags, so the wait ends only when a chunk has gone out since. This
        // puts the batches in different ticks.
        const size_t before = host->raised.size();
        ASSERT_TRUE(WaitFor([&] { return host->raised.size() > before; })) << "batch " << batch;
    }
    // Nothing new: the next tick sends nothing.
    const size_t sent = host->raised.size();
    QSignalSpy ticks(timer, &QTimer::timeout);
    ASSERT_TRUE(WaitFor([&] { return ticks.count() >= 1; }));
    EXPECT_EQ(host->raised.size(), sent);

    for (int i = 0; i < 3; ++i, x += 3) {
        fed.push_back({x, 90});
        host->Drag(fed.back());
    }
    host->Release({999, 999});  // the release point is not a stroke point
    EXPECT_FALSE(timer->isActive());
    // Three batches and the rest sent by the release make at least four chunks; a slow machine may
    // split them further, so no exact number is asked for.
    ASSERT_GE(host->raised.size(), 4u);

    std::vector<QPoint> got;
    for (const RaisedOperation& r : host->raised) {
        const QJsonObject data = r.operation["data"].toObject();
        const QJsonArray pos = data["pos"].toArray();
        // The sequence number counts the points sent before this chunk, not the chunks. If the
        // first chunk holds the two press points and four drags, the next one starts at 6.
        EXPECT_EQ(data["seqid"].toInt(), static_cast<int>(got.size()));
        EXPECT_EQ(data["count"].toInt() * 2, pos.size());
        EXPECT_GT(pos.size(), 0);
        for (int i = 0; i + 1 < pos.size(); i += 2)
            got.push_back({pos[i].toInt(), pos[i + 1].toInt()});
        EXPECT_EQ(r.operation["id"].toInt(), 1);
    }
    EXPECT_EQ(got, fed);
    // The sprite keeps the whole stroke after sending it: 2 points from the press, 12 from the
    // batches and 3 before the release, 17 in all.
    EXPECT_EQ(static_cast<TsPenSprite*>(pen)->stroke().size(), static_cast<int>(fed.size()));
}

// Sent again to bring the students back in step, a sprite goes in one draw under its own id
// with what they were sent of it: a pen still drawing only its chunks gone so far (the rest
// follows in its next chunk), a line its released ends.
TEST_F(SpriteTest, RedrawCarriesWhatTheStudentsWereSent)
{
    TsSprite* line = Draw(TS_SPRITE_LINE, 3, {10, 10}, {{20, 20}}, {30, 30});
    ASSERT_EQ(host->raised.size(), 1u);
    const QJsonObject lineData = host->raised[0].operation["data"].toObject();
    mgr->setTool(TS_SPRITE_PEN);
    TsSprite* pen = host->Press({100, 100});
    ASSERT_NE(pen, nullptr);
    host->Drag({103, 104});
    // An exact count is possible because a tick with nothing new sends nothing. The first chunk
    // takes three points, the second one.
    ASSERT_TRUE(WaitFor([&] { return host->raised.size() == 2u; }));
    host->Drag({106, 108});
    ASSERT_TRUE(WaitFor([&] { return host->raised.size() == 3u; }));
    // The event loop does not run between this drag and the redraw, so the point is still unsent
    // and must be absent from the redraw.
    host->Drag({109, 112});

    host->raised.clear();
    // The pen's two chunks come back as one, numbered from 0 with four points. The pen is asked
    // for first although its id is the higher, so the order sent is the caller's.
    mgr->buildRedraw(pen, host->CurrentPage());
    mgr->buildRedraw(line, host->CurrentPage());
    ASSERT_EQ(host->raised.size(), 2u);
    const QJsonObject penOp = host->raised[0].operation;
    EXPECT_EQ(penOp["id"].toInt(), 2);
    EXPECT_EQ(penOp["type"].toString(), "pen");
    EXPECT_EQ(penOp["data"].toObject(),
              (QJsonObject{{"seqid", 0}, {"count", 4}, {"pos", QJsonArray{100, 100, 101, 101, 103, 104, 106, 108}}}));
    const QJsonObject lineOp = host->raised[1].operation;
    EXPECT_EQ(lineOp["id"].toInt(), 1);
    EXPECT_EQ(lineOp["type"].toString(), "line");
    EXPECT_EQ(lineOp["data"].toObject(), lineData);

    host->Release({109, 112});
    ASSERT_EQ(host->raised.size(), 3u);
    EXPECT_EQ(host->raised[2].operation["data"].toObject(),
              (QJsonObject{{"seqid", 4}, {"count", 1}, {"pos", QJsonArray{109, 112}}}));
}

// What a press-drag-release shape sends, shows and can be hit by must agree; a shape whose
// release sends nothing leaves the page.
TEST_F(SpriteTest, ShapesSendWhatTheyShow)
{
    // A line is dropped when it ends where it began. A box is dropped when a side is no larger
    // than its weight: 5 by 5 goes at weight 2 but not at 5, and a release at (103,140) fails on
    // its width of 3 although it is 40 high. Only the release decides, whatever the drags showed.
    const struct {
        const char* what;
        int tool;
        int width;
        QPoint from;
        std::vector<QPoint> drags;
        QPoint to;
        bool sent;
    } cases[] = {
        {"line released at its press", TS_SPRITE_LINE, 5, {50, 50}, {{80, 90}}, {50, 50}, false},
        {"line released away from its last drag", TS_SPRITE_LINE, 5, {50, 50}, {{80, 90}}, {200, 60}, true},
        {"rect 5x5 at weight 5", TS_SPRITE_RECT, 5, {100, 100}, {{105, 105}}, {105, 105}, false},
        {"rect 5x5 at weight 2", TS_SPRITE_RECT, 2, {100, 100}, {{105, 105}}, {105, 105}, true},
        {"ellipse 5x5 at weight 5", TS_SPRITE_ELLIPSE, 5, {100, 100}, {{105, 105}}, {105, 105}, false},
        {"ellipse 5x5 at weight 2", TS_SPRITE_ELLIPSE, 2, {100, 100}, {{105, 105}}, {105, 105}, true},
        {"rect shown, then released inside its weight", TS_SPRITE_RECT, 5, {100, 100}, {{140, 150}}, {103, 140},
         false},
        {"rect out, back inside the weight, released beyond", TS_SPRITE_RECT, 5, {100, 100},
         {{140, 150}, {103, 103}}, {170, 130}, true},
        {"ellipse released without a last drag", TS_SPRITE_ELLIPSE, 5, {300, 300}, {{320, 330}}, {250, 240}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The operations are cleared for each case but the page is not, so the shapes pile up and
        // the check after the loop looks through all of them.
        host->raised.clear();
        TsSprite* sprite = Draw(c.tool, c.width, c.from, c.drags, c.to);
        ASSERT_NE(sprite, nullptr);
        EXPECT_EQ(host->PageStack()->sprites().contains(sprite), c.sent);
        if (!c.sent) {
            EXPECT_TRUE(host->raised.empty());
            continue;
        }
        ASSERT_EQ(host->raised.size(), 1u);
        const QJsonObject data = host->raised[0].operation["data"].toObject();
        EXPECT_EQ(data["pos"].toArray(), (QJsonArray{c.from.x(), c.from.y(), c.to.x(), c.to.y()}));
        EXPECT_EQ(data["count"].toInt(), 2);
        // The operation keeps the raw points while the drawn box is put in order: the last
        // ellipse, from (300,300) to (250,240), gives a box with its corner at (250,240), 50 wide
        // and 60 high.
        const QRectF box = QRectF(QPointF(c.from), QPointF(c.to)).normalized();
        EXPECT_EQ(sprite->drawnPath().boundingRect(), box);
        const QPainterPath& hit = sprite->hitPath();
        const QPointF mid = box.center();
        if (c.tool == TS_SPRITE_ELLIPSE) {
            // An ellipse does not reach the corners of its box, so it is probed where it touches
            // the sides: for that last one at (250,270) and (275,300).
            EXPECT_TRUE(hit.contains(QPointF(box.left(), mid.y())));
            EXPECT_TRUE(hit.contains(QPointF(mid.x(), box.bottom())));
        } else {
            EXPECT_TRUE(hit.contains(QPointF(c.from)));
            EXPECT_TRUE(hit.contains(QPointF(c.to)));
        }
        // In a small box the edges' hit areas can meet in the middle, so the centre is tried only
        // when both sides exceed four weights. The 5 by 5 box at weight 2 is skipped; the 70 by 30
        // one at weight 5 is tested.
        if (c.tool != TS_SPRITE_LINE && box.width() > 4 * c.width && box.height() > 4 * c.width) {
            EXPECT_FALSE(hit.contains(mid));
        }
    }
    // Of the last drags only the release shape counts: the earlier corner is not hit.
    EXPECT_EQ(host->PageStack()->spriteAt({140, 150}), nullptr);
}

TEST_F(SpriteTest, NumbersPerPageAreNeverReused)
{
    std::vector<int> ids;
    // Passing 10 for toX puts the release on the press, which makes the line one that is not sent.
    auto line = [&](int y, int toX) { return Draw(TS_SPRITE_LINE, 2, {10, y}, {}, {toX, y})->id(); };
    ids.push_back(line(10, 100));
    ids.push_back(line(20, 100));
    ids.push_back(line(30, 100));
    host->Erase({50, 20});
    ids.push_back(line(40, 100));
    host->PageStack()->clear();
    ids.push_back(line(50, 100));
    ids.push_back(line(60, 10));  // unsent, off the page, its number used
    ids.push_back(line(70, 100));
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(host->raised.back().operation["id"].toInt(), 7);
    EXPECT_EQ(host->PageStack()->size(), 2);

    // Each page counts for itself, so the second one starts at 1 again.
    host->current = 2;
    EXPECT_EQ(line(10, 100), 1);
}

TEST_F(SpriteTest, EraserHitsWhatIsDrawn)
{
    auto text = [&](const char* keys) {
        mgr->setTool(TS_SPRITE_TEXT);
        mgr->setFontSize(24);
        auto* sprite = static_cast<TsTextSprite*>(host->Press({50, 60}));
        for (const char* k = keys; *k; ++k)
            QTest::keyClick(sprite->editor(), *k);
        // This press only ends the open text and makes no new sprite, so the page holds just the
        // one returned.
        host->Press({0, 0});  // ends it
        return static_cast<TsSprite*>(sprite);
    };
    QFont font;
    // The text box is measured here with the default font at 24 pixels, so the expected edges fit
    // whatever font the machine has.
    font.setPixelSize(24);
    const QFontMetrics metrics(font);
    const int abWidth = metrics.horizontalAdvance(QStringLiteral("ab"));
    // Points in "in" must hit and those in "out" must miss, close to the edge on both sides. A
    // line of weight 5 reaches 2.5 to each side: (200,102) hits and (200,104) does not. Its ends
    // reach out as well, so (98,100) hits and (96,100) misses.
    const struct {
        const char* what;
        std::function<TsSprite*()> draw;
        std::vector<QPoint> in;
        std::vector<QPoint> out;
    } cases[] = {
        {"line: both ends and the middle",
         [&] { return Draw(TS_SPRITE_LINE, 5, {100, 100}, {}, {300, 100}); },
         {{100, 100}, {101, 100}, {98, 100}, {300, 100}, {299, 101}, {302, 100}, {200, 100}, {200, 102}},
         {{200, 104}, {96, 100}, {304, 100}}},
        {"curved pen stroke at its bends",
         [&] { return Draw(TS_SPRITE_PEN, 5, {100, 100}, {{150, 150}, {200, 100}, {250, 150}}, {250, 150}); },
         {{100, 100}, {101, 101}, {125, 125}, {150, 150}, {150, 148}, {151, 150}, {200, 100}, {200, 102}, {250, 150}},
         {{150, 140}, {200, 94}, {175, 110}}},
        {"rectangle edges near a corner",
         [&] { return Draw(TS_SPRITE_RECT, 4, {100, 100}, {{200, 180}}, {200, 180}); },
         {{100, 100}, {101, 100}, {100, 101}, {102, 101}, {110, 101}, {101, 110}, {200, 150}, {150, 180}},
         {{150, 140}, {96, 100}, {110, 104}, {104, 110}}},
        {"ellipse: its ring in, its centre out",
         [&] { return Draw(TS_SPRITE_ELLIPSE, 4, {200, 180}, {{100, 100}}, {100, 100}); },
         {{100, 140}, {150, 100}, {200, 140}, {150, 180}},
         {{150, 140}, {94, 140}, {105, 105}}},
        {"text: its box", [&] { return text("ab"); }, {{51, 61}, {50 + abWidth - 1, 60 + metrics.height() - 1}},
         {{50 + abWidth + 2, 61}, {49, 61}, {51, 60 + metrics.height() + 2}}},
        {"untyped text: never", [&] { return text(""); }, {}, {{50, 60}, {51, 61}, {52, 62}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host->PageStack()->clear();
        TsSprite* sprite = c.draw();
        ASSERT_NE(sprite, nullptr);
        // The untyped text has to pass this too: it is on the page, so its misses come from having
        // no hit area and not from being gone.
        ASSERT_TRUE(host->PageStack()->sprites().contains(sprite));
        for (const QPoint& p : c.in)
            EXPECT_EQ(host->PageStack()->spriteAt(p), sprite) << p.x() << "," << p.y();
        for (const QPoint& p : c.out)
            EXPECT_EQ(host->PageStack()->spriteAt(p), nullptr) << p.x() << "," << p.y();
    }
}

TEST_F(SpriteTest, EraserTakesTheLaterAndNothingOnAMiss)
{
    TsSprite* first = Draw(TS_SPRITE_LINE, 5, {100, 200}, {}, {300, 200});
    TsSprite* second = Draw(TS_SPRITE_LINE, 5, {200, 100}, {}, {200, 300});
    host->raised.clear();
    // Both lines cross here, and the one drawn later has to win.
    EXPECT_EQ(host->PageStack()->spriteAt({200, 200}), second);

    EXPECT_EQ(host->Erase({10, 10}), nullptr);
    EXPECT_TRUE(host->raised.empty());
    EXPECT_EQ(host->PageStack()->size(), 2);

    EXPECT_EQ(host->Erase({200, 200}), second);
    ASSERT_EQ(host->raised.size(), 1u);
    EXPECT_EQ(host->raised[0].operation["data"].toObject()["id"].toInt(), 2);
    // With the upper line gone, the same point now finds the lower one.
    EXPECT_EQ(host->PageStack()->spriteAt({200, 200}), first);
}

// The page at offset 200 and scale 0.5: page point (x, y) lands on (x / 2, y / 2 - 100).
TEST_F(SpriteTest, StackPaintsScaledAndHighlightOnTop)
{
    mgr->setColor(Qt::red);
    // On the image this stroke runs from (50,50) to (250,50) and is 5 pixels thick. The blue one
    // goes down from (150,10) to (150,90), so they cross at (150,50), the pixel that tells which
    // is on top.
    TsSprite* across = Draw(TS_SPRITE_PEN, 10, {100, 300}, {{500, 300}}, {500, 300});
    mgr->setColor(Qt::blue);
    Draw(TS_SPRITE_PEN, 10, {300, 220}, {{300, 380}}, {300, 380});

    auto paint = [&] {
        QImage image(400, 300, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        host->PageStack()->paint(&painter, 200, 0.5f);
        return image;
    };
    // Limits instead of exact colours, since antialiasing blends the pixels at the edges.
    auto isRed = [](QColor c) { return c.red() > 200 && c.green() < 60 && c.blue() < 60; };
    auto isBlue = [](QColor c) { return c.blue() > 200 && c.red() < 60 && c.green() < 60; };
    auto magentaCount = [](const QImage& image) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Magenta needs red and blue high and green below 200. White fails on green, and
                // plain red or blue lacks the other channel, so the count stays 0 until the
                // highlight is painted.
                n += c.red() > 200 && c.blue() > 200 && c.green() < 200;
            }
        return n;
    };
    auto isWhite = [](QColor c) { return c == QColor(Qt::white); };

    QImage image = paint();
    EXPECT_TRUE(isRed(image.pixelColor(100, 50)));
    EXPECT_TRUE(isWhite(image.pixelColor(100, 60)));
    EXPECT_TRUE(isBlue(image.pixelColor(150, 30)));
    EXPECT_TRUE(isBlue(image.pixelColor(150, 50)));  // the later one on top
    EXPECT_TRUE(isWhite(image.pixelColor(10, 10)));
    EXPECT_EQ(magentaCount(image), 0);

    host->PageStack()->highlight(across);
    image = paint();
    // The highlighted stroke is painted over the later one: the crossing turns from blue to red.
    EXPECT_TRUE(isRed(image.pixelColor(150, 50)));
    EXPECT_GT(magentaCount(image), 0);

    // The highlight is still set when the page is cleared, so a fully white image shows that it
    // went along with the sprites.
    host->PageStack()->clear();
    image = paint();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ASSERT_TRUE(isWhite(image.pixelColor(x, y))) << x << "," << y;
}

}  // namespace
}  // namespace wbtest
