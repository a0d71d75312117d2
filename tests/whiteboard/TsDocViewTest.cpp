// The document view with its real canvas: page fitting, scrolling, page turns, drawing and
// erasing through the mouse and keys, and the operations raised on the way.
#include "TsDocView.h"
#include "TsPNGView.h"
#include "TsPage.h"
#include "TsSprite.h"
#include "TsSpriteManager.h"
#include "TsSpriteStack.h"
#include "TsSpriteType.h"
#include "TsTextSprite.h"
#include "TsTime.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <memory>
#include <vector>

namespace {

// One raised signal and the operation it carried. The fixture keeps these in the order raised, so
// a position in the list tells what came before what.
struct Raised {
    QString signal;
    QJsonObject operation;
};

class DocViewTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // folder for its pages.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // A PNG page of the given size; an unreadable one when size is empty.
    QString Page(const QString& name, const QSize& size)
    {
        const QString path = m_dir.filePath(name);
        // A default QSize is -1 x -1 and counts as empty too, so {} in a page list gives a file of
        // zero bytes: it exists, but no picture can be decoded from it.
        if (size.isEmpty()) {
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        } else {
            QImage image(size, QImage::Format_RGB32);
            image.fill(QColor(200, 220, 240));
            EXPECT_TRUE(image.save(path, "PNG"));
        }
        // The bare name, not the path: Load takes the folder and the file names separately.
        return name;
    }

    // A view of 900 x 700 recording what it raises.
    TsDocView* MakeView()
    {
        // A second call builds the new view first and then destroys the old one, whose
        // "docDestroy" still lands in raised. Tests that load twice therefore count from a point
        // taken after the load.
        view = std::make_unique<TsDocView>(nullptr, 400, 300);
        view->resize(900, 700);
        // The four signals share one signature, so their member pointers fit one list and one
        // handler serves them all.
        for (auto signal : {&TsDocView::spriteDrawn, &TsDocView::pageChanged, &TsDocView::docCreate,
                            &TsDocView::docDestroy}) {
            const QString name = signal == &TsDocView::spriteDrawn   ? "spriteDrawn"
                                 : signal == &TsDocView::pageChanged ? "pageChanged"
                                 : signal == &TsDocView::docCreate   ? "docCreate"
                                                                     : "docDestroy";
            // The operation arrives by reference and is copied into the record, so it outlasts the
            // signal.
            QObject::connect(view.get(), signal, [this, name](QJsonObject& op) { raised.push_back({name, op}); });
        }
        return view.get();
    }

    // Page n is the file "n.png" of sizes[n - 1]; the numbers match the view's page numbers, which
    // start at 1.
    TsDocView* LoadPages(const std::vector<QSize>& sizes)
    {
        QStringList files;
        for (size_t i = 0; i < sizes.size(); ++i)
            files << Page(QStringLiteral("%1.png").arg(i + 1), sizes[i]);
        MakeView()->Load(QStringLiteral("doc"), m_dir.path(), files);
        return view.get();
    }

    int Count(const QString& signal) const
    {
        int n = 0;
        for (const Raised& r : raised)
            n += r.signal == signal;
        return n;
    }
    // Copies the tail of the record; from must not exceed its size. Usual use: note raised.size(),
    // act, then look at what was added.
    std::vector<Raised> Since(size_t from) const { return {raised.begin() + from, raised.end()}; }

    TsPNGView* Canvas() const { return view->Canvas(); }
    void Press(const QPoint& p) { QTest::mousePress(Canvas(), Qt::LeftButton, Qt::NoModifier, p); }
    void Release(const QPoint& p) { QTest::mouseRelease(Canvas(), Qt::LeftButton, Qt::NoModifier, p); }
    // Built by hand so that a test chooses which buttons count as held: left for a drag, none for
    // hovering. sendEvent delivers it before returning, even for points outside the canvas.
    void Move(const QPoint& p, Qt::MouseButtons buttons = Qt::LeftButton)
    {
        QMouseEvent event(QEvent::MouseMove, p, Canvas()->mapToGlobal(p), Qt::NoButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(Canvas(), &event);
    }
    // One notch of a usual wheel is 120; a negative delta scrolls down the page.
    void Wheel(int delta)
    {
        const QPoint at(10, 10);
        QWheelEvent event(at, Canvas()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(Canvas(), &event);
    }
    void Key(Qt::Key key) { QTest::keyClick(Canvas(), key); }
    void Tool(int code) { view->SpriteManager()->setTool(code); }
    // The first page row shown, in the page's own pixels and not the canvas's.
    int Offset() const { return view->CurrentTsPage()->Offset(); }

    // Members go in reverse order: the view first, so the "docDestroy" it raises while ending
    // still finds raised alive, and its page folder too.
    QTemporaryDir m_dir;
    std::vector<Raised> raised;
    std::unique_ptr<TsDocView> view;
};

// The start and end of a shape as x1, y1, x2, y2 in page pixels. A missing key gives an empty
// array, so a comparison fails instead of crashing.
QJsonArray Pos(const Raised& r)
{
    return r.operation.value("data").toObject().value("pos").toArray();
}

}  // namespace

// A page wider than the view shrinks to its width, a narrower one keeps its size. What fits is
// centred: 400 x 300 goes to x (900 - 400) / 2 = 250 and y 40 + (660 - 300) / 2 = 220. A page 1800
// x 3000 would be 1500 high at scale 0.5, so its canvas stops at 660 and scrolls.
TEST_F(DocViewTest, FitPagePlacesTheCanvas)
{
    struct Case {
        const char* name;
        QSize page;
        QRect canvas;
        float scale;
    };
    // View 900 x 700: the space starts at y 40 and is 660 high.
    const Case cases[] = {
        {"narrow, centred", {400, 300}, {250, 220, 400, 300}, 1.0f},
        {"wide, scaled to the width", {1800, 600}, {0, 220, 900, 300}, 0.5f},
        {"wide and tall, scrolls", {1800, 3000}, {0, 40, 900, 660}, 0.5f},
        {"tall, scrolls at its own width", {600, 2000}, {150, 40, 600, 660}, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadPages({c.page});
        EXPECT_EQ(Canvas()->geometry(), c.canvas);
        EXPECT_FLOAT_EQ(Canvas()->Scale(), c.scale);
        // The page size stays that of the picture, whatever the scale.
        EXPECT_EQ(view->PageSize(), c.page);
    }
}

TEST_F(DocViewTest, OffsetStaysWithinThePage)
{
    // 1200 x 4000 at scale 0.75: 880 page rows show, so the offset runs from 0 to 3120.
    LoadPages({{1200, 4000}});
    ASSERT_FLOAT_EQ(Canvas()->Scale(), 0.75f);
    const int bottom = 4000 - static_cast<int>(660 / 0.75f);
    auto within = [&] { return Offset() >= 0 && Offset() <= bottom; };

    Wheel(-120);
    // Canvas distances are divided by the scale to get page rows: 30 / 0.75 = 40.
    EXPECT_EQ(Offset(), 40);  // 30 canvas pixels down
    // Far more steps than the page needs, 200 x 40 = 8000 rows against 3120, so the offset must
    // stop at the limit.
    for (int i = 0; i < 200; ++i)
        Wheel(-120);
    EXPECT_EQ(Offset(), bottom);
    Wheel(120);
    EXPECT_TRUE(within());
    EXPECT_LT(Offset(), bottom);
    for (int i = 0; i < 200; ++i)
        Key(Qt::Key_Up);
    EXPECT_EQ(Offset(), 0);
    Key(Qt::Key_Down);
    // 40 / 0.75 is 53.3, kept as a whole row.
    EXPECT_EQ(Offset(), 53);  // 40 canvas pixels
    for (int i = 0; i < 200; ++i)
        Key(Qt::Key_Down);
    EXPECT_EQ(Offset(), bottom);

    // The move tool drags the page with the pointer.
    Tool(TS_SPRITE_MOVE);
    Press({100, 400});
    Move({100, 700});
    // The pointer went 300 canvas pixels down, which pulls the page 300 / 0.75 = 400 rows back
    // towards its top.
    EXPECT_EQ(Offset(), bottom - 400);
    // Points far outside the canvas ask for offsets beyond both ends; each must be held at its
    // limit.
    Move({100, -9000});
    EXPECT_EQ(Offset(), bottom);
    Move({100, 9000});
    EXPECT_EQ(Offset(), 0);
    Release({100, 9000});
    EXPECT_TRUE(within());
    // Dragging the page is no drawing, so nothing may be sent for it.
    EXPECT_EQ(Count("spriteDrawn"), 0);
}

TEST_F(DocViewTest, PagesTurnAndWrap)
{
    LoadPages({{300, 200}, {300, 200}, {300, 200}});
    auto page = [&] { return view->CurrentPage(); };
    ASSERT_EQ(page(), 1);
    // The view is not shown in this test, so isVisible would be false for both buttons.
    // isVisibleTo tells whether a button would show along with the view.
    EXPECT_FALSE(view->PrevButton()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->NextButton()->isVisibleTo(view.get()));
    // The buttons hide at the ends, but the call itself wraps from the first page to the last.
    view->PrevPage();
    EXPECT_EQ(page(), 3);
    EXPECT_TRUE(view->PrevButton()->isVisibleTo(view.get()));
    EXPECT_FALSE(view->NextButton()->isVisibleTo(view.get()));
    view->NextPage();
    EXPECT_EQ(page(), 1);
    Key(Qt::Key_Right);
    EXPECT_EQ(page(), 2);
    EXPECT_TRUE(view->PrevButton()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->NextButton()->isVisibleTo(view.get()));
    Key(Qt::Key_Left);
    EXPECT_EQ(page(), 1);
    // Numbers out of range change no page and raise no switch; the list of switches below would
    // show an extra entry otherwise.
    view->GotoPage(4);
    view->GotoPage(-1);
    EXPECT_EQ(page(), 1);
    const QString key = QStringLiteral("doc:%1:").arg(view->CreationTime());
    QStringList switches;
    // Cutting off the "doc:time:" prefix leaves just the page number of each switch.
    for (const Raised& r : raised)
        if (r.signal == "pageChanged")
            switches << r.operation.value("page").toString().mid(key.size());
    // The first "1" comes from the load; the others follow the two calls and the two keys.
    EXPECT_EQ(switches, (QStringList{"1", "3", "1", "2", "1"}));
    // Only the current page holds a picture.
    EXPECT_EQ(Count("docCreate"), 1);
    // The creation comes before the first page switch and carries the number of pages.
    EXPECT_EQ(raised.front().operation.value("size").toInt(), 3);

    // One page: both directions repeat its switch.
    raised.clear();
    LoadPages({{300, 200}});
    // Taken after the load, as the record already holds the end of the old view and the start of
    // the new one.
    const size_t before = raised.size();
    view->NextPage();
    view->PrevPage();
    EXPECT_EQ(view->CurrentPage(), 1);
    ASSERT_EQ(raised.size(), before + 2);
    for (const Raised& r : Since(before))
        EXPECT_EQ(r.signal, "pageChanged");
    EXPECT_FALSE(view->PrevButton()->isVisibleTo(view.get()));
    EXPECT_FALSE(view->NextButton()->isVisibleTo(view.get()));
}

TEST_F(DocViewTest, LoadingHappensOnce)
{
    MakeView();
    // Never loaded: Right goes to the placeholder, still raising a switch without a name.
    Key(Qt::Key_Right);
    // Fatal, because the next lines index the record.
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].signal, "pageChanged");
    EXPECT_EQ(raised[0].operation.value("name").toString(), "");
    // The name before the first colon is empty and the placeholder is page 0.
    EXPECT_EQ(raised[0].operation.value("page").toString(), QStringLiteral(":%1:0").arg(view->CreationTime()));

    // An empty list leaves the view open for a later load.
    view->Load("doc", m_dir.path(), {});
    EXPECT_FALSE(view->IsLoaded());
    EXPECT_EQ(raised.size(), 1u);

    view->OpenBlank("blank");
    ASSERT_TRUE(view->IsLoaded());
    EXPECT_EQ(view->PageCount(), 1);
    // A blank page takes its size from the view: 900 - 10 wide and 700 - 50 high.
    EXPECT_EQ(view->PageSize(), QSize(890, 700 - 30 - 20));
    const size_t loaded = raised.size();
    view->OpenBlank("again");
    // The file is a readable page, so only the view being loaded already can keep it out.
    view->Load("doc", m_dir.path(), {Page("1.png", {300, 200})});
    EXPECT_EQ(raised.size(), loaded);
    EXPECT_EQ(view->Name(), "blank");
    EXPECT_EQ(view->PageCount(), 1);

    // The view's end raises "destroy".
    view.reset();
    ASSERT_FALSE(raised.empty());
    EXPECT_EQ(raised.back().signal, "docDestroy");
    EXPECT_EQ(raised.back().operation.value("name").toString(), "blank");
}

TEST_F(DocViewTest, UnreadablePageShowsNothingAndBreaksNothing)
{
    LoadPages({{300, 200}, {}});
    // A hidden widget gets its resize event only once shown, so the resize below would not reach
    // the view in time.
    view->show();
    Key(Qt::Key_Right);
    ASSERT_EQ(view->CurrentPage(), 2);
    EXPECT_EQ(Canvas()->size(), QSize(0, 0));
    EXPECT_EQ(view->PageSize(), QSize(0, 0));
    // Everything that scales or scrolls runs on it.
    view->grab();
    Canvas()->grab();
    view->resize(700, 500);
    Wheel(-120);
    Key(Qt::Key_Down);
    Tool(TS_SPRITE_PEN);
    Press({5, 5});
    Move({20, 20});
    Release({20, 20});
    Tool(TS_SPRITE_ERASER);
    Move({5, 5}, Qt::NoButton);
    Release({5, 5});
    EXPECT_EQ(Offset(), 0);
    // From the last page Right wraps to the first, whose canvas must come back at full size after
    // the empty one.
    Key(Qt::Key_Right);
    EXPECT_EQ(view->CurrentPage(), 1);
    EXPECT_EQ(Canvas()->size(), QSize(300, 200));
}

TEST_F(DocViewTest, DrawingGetsPagePoints)
{
    // Scale 0.5, scrolled 80 page rows down by one Down key.
    LoadPages({{1800, 3600}});
    // One Down key is 40 canvas pixels, at scale 0.5 that is 80 page rows.
    Key(Qt::Key_Down);
    ASSERT_EQ(Offset(), 80);
    Tool(TS_SPRITE_LINE);
    Press({100, 100});
    Move({150, 120});
    Release({200, 150});
    ASSERT_EQ(Count("spriteDrawn"), 1);
    // Each point is divided by the scale, then the offset is added to y: (100, 100) gives (200,
    // 200 + 80) and the release at (200, 150) gives (400, 300 + 80). The end is where the button
    // was released, not the last move.
    EXPECT_EQ(Pos(raised.back()), (QJsonArray{200, 280, 400, 380}));

    // Shift at scale 1: 50 right and 20 up becomes 20 right and 20 up.
    raised.clear();
    LoadPages({{800, 600}});
    ASSERT_FLOAT_EQ(Canvas()->Scale(), 1.0f);
    Tool(TS_SPRITE_RECT);
    // The mouse helpers send no modifier, so the canvas has to remember Shift from the key events
    // themselves.
    QTest::keyPress(Canvas(), Qt::Key_Shift);
    EXPECT_TRUE(Canvas()->IsShift());
    Press({100, 100});
    Move({150, 80});
    Release({150, 80});
    QTest::keyRelease(Canvas(), Qt::Key_Shift);
    EXPECT_FALSE(Canvas()->IsShift());
    ASSERT_EQ(Count("spriteDrawn"), 1);
    // The shorter side, 20, counts for both directions while each keeps its sign: 100 + 20 and 100
    // - 20.
    EXPECT_EQ(Pos(raised.back()), (QJsonArray{100, 100, 120, 80}));
}

TEST_F(DocViewTest, EraserHighlightsAndErases)
{
    LoadPages({{800, 600}});
    Tool(TS_SPRITE_LINE);
    Press({100, 100});
    Move({300, 100});
    Release({300, 100});
    TsSpriteStack* stack = view->PageStack();
    ASSERT_EQ(stack->size(), 1);
    TsSprite* line = stack->topSprite();

    Tool(TS_SPRITE_ERASER);
    // Hovering with no button held is enough to highlight what the eraser would take.
    Move({200, 100}, Qt::NoButton);
    EXPECT_EQ(stack->highlighted(), line);
    Move({200, 400}, Qt::NoButton);
    EXPECT_EQ(stack->highlighted(), nullptr);

    // On nothing: nothing erased, nothing sent.
    const size_t before = raised.size();
    Press({200, 400});
    Release({200, 400});
    EXPECT_EQ(raised.size(), before);
    EXPECT_EQ(stack->size(), 1);

    Press({200, 100});
    Release({200, 100});
    EXPECT_EQ(stack->size(), 0);
    EXPECT_EQ(stack->highlighted(), nullptr);
    ASSERT_EQ(raised.size(), before + 1);
    // The erasure is an operation of its own, naming the erased sprite by its id.
    EXPECT_EQ(raised.back().operation.value("type").toString(), "eraser");
    EXPECT_EQ(raised.back().operation.value("data").toObject().value("id").toInt(), line->id());
}

TEST_F(DocViewTest, PageTurnFinishesWhatTheOldPageHeld)
{
    LoadPages({{800, 600}, {800, 600}});
    const QString key = QStringLiteral("doc:%1:").arg(view->CreationTime());
    // Page 2 has a line of its own.
    view->GotoPage(2);
    Tool(TS_SPRITE_LINE);
    Press({100, 300});
    Release({400, 300});
    TsSprite* pageTwoLine = view->PageStack()->topSprite();
    ASSERT_NE(pageTwoLine, nullptr);
    // A snapshot to compare with after each turn, so that even a changed point in the untouched
    // line is noticed.
    const QJsonObject pageTwoData = pageTwoLine->dataObject();
    view->GotoPage(1);

    struct Case {
        const char* name;
        int tool;
    };
    for (const Case& c : {Case{"pen held", TS_SPRITE_PEN}, Case{"text open", TS_SPRITE_TEXT}}) {
        SCOPED_TRACE(c.name);
        // The case before ended on page 2. The count is taken only after this return, so its own
        // page switch stays out of it.
        view->GotoPage(1);
        Tool(c.tool);
        const size_t before = raised.size();
        Press({50, 50});
        if (c.tool == TS_SPRITE_PEN) {
            Move({60, 70});
            Move({80, 90});
        } else {
            Release({50, 50});
            // The click opened an editor on the page; what is typed there is still unfinished when
            // the page turns.
            TsTextSprite* text = view->SpriteManager()->openText();
            ASSERT_NE(text, nullptr);
            QTest::keyClicks(text->editor(), "hi");
        }
        // Sent straight to the canvas, so it turns the page even while the text editor is open.
        Key(Qt::Key_Right);
        ASSERT_EQ(view->CurrentPage(), 2);
        // The button still down on the new page moves and releases nothing there.
        Move({300, 500});
        Release({300, 500});

        std::vector<Raised> after = Since(before);
        ASSERT_GE(after.size(), 2u);
        // Finds the page switch among what was raised. With one finished stroke the list is a
        // "spriteDrawn" and then "pageChanged", so turn is 1; a turn of 0 means the work was lost.
        size_t turn = 0;
        while (turn < after.size() && after[turn].signal != "pageChanged")
            ++turn;
        ASSERT_LT(turn, after.size());
        ASSERT_GE(turn, 1u) << "nothing was finished on the old page";
        for (size_t i = 0; i < after.size(); ++i) {
            if (i == turn)
                continue;
            EXPECT_EQ(after[i].signal, "spriteDrawn");
            // What is finished by the turn must still name page 1, though the view is on its way
            // to page 2.
            EXPECT_EQ(after[i].operation.value("page").toString(), key + "1") << "operation " << i;
            EXPECT_LT(i, turn) << "an operation followed the page turn";
        }
        EXPECT_EQ(after[turn].operation.value("page").toString(), key + "2");
        EXPECT_EQ(view->PageStack()->size(), 1);
        // The same sprite object, not an equal one: a page keeps its stack while another page is
        // shown.
        EXPECT_EQ(view->PageStack()->topSprite(), pageTwoLine);
        EXPECT_EQ(pageTwoLine->dataObject(), pageTwoData);
    }
}

TEST_F(DocViewTest, OperationTimeIsTheViewsStopwatchWrappingDaily)
{
    // Time stands still until the test sets it. The start is not 0, so elapsed time is right only
    // if the view subtracts its own start.
    struct Clock : TsClock {
        int64_t NowMs() override { return now; }
        int64_t now = 5000000;
    } clock;
    // Set before the view is made, because its stopwatch starts then.
    SetTestClock(&clock);
    // Declared after the clock and so destroyed before it: the clock is taken out of use while it
    // still exists, also when an assertion leaves the test early.
    struct Restore {
        ~Restore() { SetTestClock(nullptr); }
    } restore;
    MakeView();
    const int64_t day = 24LL * 60 * 60 * 1000;
    // The count restarts after 86400000 ms: one below that is still 86399999, the full day is 0
    // again and 77 more give 77. The result stays well within an int.
    const struct {
        int64_t after;
        int elapsed;
    } cases[] = {{0, 0}, {1234, 1234}, {day - 1, static_cast<int>(day - 1)}, {day, 0}, {day + 77, 77}};
    for (const auto& c : cases) {
        clock.now = 5000000 + c.after;
        EXPECT_EQ(view->ElapsedMs(), c.elapsed) << c.after;
    }
    clock.now = 5000000 + day + 250;
    view->OpenBlank("blank");
    ASSERT_FALSE(raised.empty());
    EXPECT_EQ(raised.back().operation.value("time").toInt(), 250);
    // The fixture would keep the view beyond this test's clock, so it ends here, while the clock
    // is still in place.
    view.reset();
}
