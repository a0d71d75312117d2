// The sprite manager: the operations it builds (as the sender writes them), its tools, menus
// and strip, driven by clicks.
#include "FakeSpriteHost.h"
#include "TsPager.h"
#include "TsSprite.h"
#include "TsSpriteManager.h"
#include "TsSpriteMenu.h"
#include "TsSpritePickers.h"
#include "TsTextSprite.h"
#include "TestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QJsonDocument>
#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <functional>
#include <string>
#include <vector>

namespace wbtest {
namespace {

// Positions in mgr->menus(), so the order here must match that list. The loops below also lean on
// it: kPen to kEraser means every menu but the move one, and 0 to 5 means all of them.
enum MenuIndex { kMove, kPen, kLine, kShape, kText, kEraser };

// Counts the paints a widget gets from the moment it is made; what was pending before is
// delivered first.
struct PaintCounter : QObject {
    // The order matters: the window must be exposed and its queued events delivered before the
    // filter goes in, or the first paint of the window would be counted as a result of the test.
    // EXPECT is used because a fatal assertion cannot return from a constructor.
    explicit PaintCounter(QWidget* widget)
    {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(widget->window(), tstest::kProcessWaitMs));
        QApplication::processEvents();
        widget->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        // False passes the event on, so the watched widget still paints as usual.
        return false;
    }
    int count = 0;
};

// The helpers read host and mgr each time they are called, so they go on working in tests that
// replace both in a loop.
class SpriteManagerTest : public SpriteHostTest {
protected:
    void SetUp() override
    {
        // Two pages with page 1 current, which is why the pager reads "1" and "/2" and the create
        // operation carries size 2.
        ShowHost(2, 1);
    }
    TsSpriteMenu* Menu(MenuIndex i) const { return mgr->menus().at(i); }
    void ClickButton(MenuIndex i) { QTest::mouseClick(Menu(i)->button(), Qt::LeftButton); }
    void ClickSwatch(MenuIndex i, int paletteIndex)
    {
        // The index counts along the palette: 3 is blue and 12 is #008080 in the tests below.
        QTest::mouseClick(Menu(i)->colorPicker()->swatches().at(paletteIndex), Qt::LeftButton);
    }
    void ClickWidth(MenuIndex i, int value)
    {
        // The area is found by its value, not its place. A value that no area carries clicks
        // nothing and the test runs on with the old width, so pass only widths the picker offers.
        for (TsWidthArea* area : Menu(i)->widthPicker()->areas())
            if (area->value() == value)
                QTest::mouseClick(area, Qt::LeftButton);
    }
    void ClickType(MenuIndex i, int code)
    {
        QTest::mouseClick(Menu(i)->typePicker()->findArea(code), Qt::LeftButton);
    }
    // Call this with no text open. A press while one is open only ends it and returns null, as the
    // "text click" case below shows. The cast is unchecked and holds because the button click has
    // just chosen the text tool.
    TsTextSprite* OpenText(const QPoint& at)
    {
        ClickButton(kText);
        return static_cast<TsTextSprite*>(host->Press(at));
    }
    void TypeLines(TsTextSprite* text, const char* keys)
    {
        // Each character is one key click and '\n' becomes Return, so "ab\nc" gives four clicks:
        // a, b, Return, c.
        for (const char* k = keys; *k; ++k) {
            if (*k == '\n')
                QTest::keyClick(text->editor(), Qt::Key_Return);
            else
                QTest::keyClick(text->editor(), *k);
        }
    }
    Qt::CursorShape Cursor() const { return host->canvas->cursor().shape(); }
};

// The operations of every kind, written compact by Qt's writer and read back by RapidJSON.
TEST_F(SpriteManagerTest, OperationsAsWritten)
{
    const QString page = QStringLiteral("\"page\":\"board:1700000000123:1\"");
    // QJsonObject keeps its keys sorted, so everything from "height" on is the same for each drawn
    // kind and only color and data differ before it. The arg() calls fill the lowest placeholder
    // first: id, then type, then weight. The eraser has no weight and spells out its own tail.
    const QString draw = QStringLiteral("\"height\":1131,\"id\":%1,\"name\":\"board\",") + page +
                         QStringLiteral(",\"time\":0,\"type\":\"%2\",\"weight\":%3,\"width\":800}");
    struct Case {
        const char* what;
        std::function<void()> act;
        QString expected;
    };
    // The lambdas reach host and mgr through the fixture, so each one acts on the pair made for
    // its case in the loop, not on the pair that exists while this table is built.
    const std::vector<Case> cases = {
        {"create", [&] { mgr->buildCreate(); }, "{\"cmd\":\"create\",\"name\":\"board\",\"size\":2,\"time\":0}"},
        {"destroy", [&] { mgr->buildDestroy(); }, "{\"cmd\":\"destroy\",\"name\":\"board\",\"time\":0}"},
        {"switch", [&] { mgr->buildSwitch(); },
         "{\"cmd\":\"switch\",\"height\":1131,\"name\":\"board\"," + page +
             ",\"time\":0,\"url\":\"\",\"width\":800}"},
        {"pen chunk",
         [&] {
             ClickButton(kPen);
             // One press makes two points, the second one pixel right and down: (10,20) gives
             // 10,20,11,21. The count is in points, so it is 2 while pos holds four numbers.
             host->Press({10, 20});
             host->Release({10, 20});
         },
         "{\"cmd\":\"draw\",\"color\":\"#ff0000\",\"data\":{\"count\":2,\"pos\":[10,20,11,21],\"seqid\":0}," +
             draw.arg(1).arg("pen").arg(5)},
        {"line in dark cyan",
         [&] {
             ClickButton(kLine);
             ClickSwatch(kLine, 12);
             host->Press({10, 20});
             host->Drag({20, 30});
             // Released away from the last drag on purpose: the operation must end at 30,40, not
             // at 20,30.
             host->Release({30, 40});
         },
         "{\"cmd\":\"draw\",\"color\":\"#008080\",\"data\":{\"count\":2,\"pos\":[10,20,30,40]}," +
             draw.arg(1).arg("line").arg(5)},
        {"rect",
         [&] {
             ClickButton(kShape);
             ClickWidth(kShape, 2);
             host->Press({100, 100});
             host->Drag({150, 160});
             host->Release({150, 160});
         },
         "{\"cmd\":\"draw\",\"color\":\"#ff0000\",\"data\":{\"count\":2,\"pos\":[100,100,150,160]}," +
             draw.arg(1).arg("rect").arg(2)},
        {"ellipse, dragged up and left",
         [&] {
             ClickButton(kShape);
             ClickType(kShape, TS_SPRITE_ELLIPSE);
             ClickWidth(kShape, 10);
             // Dragged up and left, the operation keeps press before release, 200,200,150,140, and
             // does not sort them into a top left and a bottom right corner.
             host->Press({200, 200});
             host->Drag({150, 140});
             host->Release({150, 140});
         },
         "{\"cmd\":\"draw\",\"color\":\"#ff0000\",\"data\":{\"count\":2,\"pos\":[200,200,150,140]}," +
             draw.arg(1).arg("ellipse").arg(10)},
        {"text of two lines",
         [&] {
             TsTextSprite* text = OpenText({40, 50});
             // Each line gets an ending, the last one too. The endings are a backslash and a
             // letter, not control characters; JSON doubles each backslash and the C++ literal
             // doubles it again, hence four in the expected string.
             TypeLines(text, "ab\nc");
             host->Press({300, 300});  // the next click ends it
         },
         "{\"cmd\":\"draw\",\"color\":\"#ff0000\",\"data\":{\"count\":2,\"pos\":[40,50],\"size\":24,"
         "\"text\":\"ab\\\\r\\\\nc\\\\r\\\\n\"}," +
             draw.arg(1).arg("text").arg(0)},
        {"untyped text",
         [&] {
             OpenText({40, 50});
             // A text with nothing typed is still sent, with an empty string.
             host->Press({300, 300});
         },
         "{\"cmd\":\"draw\",\"color\":\"#ff0000\",\"data\":{\"count\":2,\"pos\":[40,50],\"size\":24,\"text\":\"\"}," +
             draw.arg(1).arg("text").arg(0)},
        {"erase the first of two",
         [&] {
             ClickButton(kLine);
             host->Press({10, 10});
             host->Release({100, 10});
             host->Press({10, 50});
             host->Release({100, 50});
             // Two ids appear in the result: data.id is the sprite erased, 1, while the outer id
             // is 2, the last number given on the page. Erasing takes no number of its own.
             host->Erase({50, 10});
         },
         "{\"cmd\":\"draw\",\"data\":{\"id\":1},\"height\":1131,\"id\":2,\"name\":\"board\"," + page +
             ",\"time\":0,\"type\":\"eraser\",\"width\":800}"},
        {"clear page",
         [&] {
             ClickButton(kLine);
             for (int y : {10, 20, 30}) {
                 host->Press({10, y});
                 host->Release({100, y});
             }
             ClickButton(kEraser);
             // An id of 0 in data stands for the whole page; the outer id is again the last number
             // given, 3 after three lines.
             ClickType(kEraser, TS_SPRITE_ERASER_ALL);
         },
         "{\"cmd\":\"draw\",\"data\":{\"id\":0},\"height\":1131,\"id\":3,\"name\":\"board\"," + page +
             ",\"time\":0,\"type\":\"eraser\",\"width\":800}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new host for each case makes the ids start at 1 and keeps tool, colour and width from
        // leaking between cases. mgr has to be fetched again before act runs, since assigning host
        // destroys the one before.
        host = std::make_unique<FakeSpriteHost>(2, 1);
        host->show();
        mgr = host->MakeManager();
        c.act();
        ASSERT_FALSE(host->raised.empty());
        // Only the last operation is compared, because the erase and clear cases first send the
        // lines they need. The assertion above keeps back() off an empty list.
        const QJsonObject& op = host->raised.back().operation;
        // The expected strings hold time as 0; the real value is only checked further down for
        // being a non-negative integer.
        EXPECT_EQ(CompactMasked(op).toStdString(), c.expected.toStdString());
        const QString cmd = op["cmd"].toString();
        // Erasing and clearing also have the command "draw", so they share the last signal with
        // the drawn kinds.
        EXPECT_EQ(host->raised.back().signal, cmd == "create"    ? "docCreate"
                                              : cmd == "destroy" ? "docDestroy"
                                              : cmd == "switch"  ? "pageChanged"
                                                                 : "spriteDrawn");

        // An independent reader sees the keys in ascending order and the values intact.
        const QByteArray text = QJsonDocument(op).toJson(QJsonDocument::Compact);
        rapidjson::Document doc;
        doc.Parse(text.constData(), text.size());
        ASSERT_FALSE(doc.HasParseError());
        ASSERT_TRUE(doc.IsObject());
        std::string previous;
        for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
            // Strictly less, so a repeated key fails as well as one out of order. The empty
            // starting string sorts before any named key.
            EXPECT_LT(previous, m->name.GetString());
            previous = m->name.GetString();
        }
        ASSERT_TRUE(doc.HasMember("time") && doc["time"].IsInt());
        EXPECT_GE(doc["time"].GetInt(), 0);
        // HasMember has to come before each index, because RapidJSON asserts on a missing member
        // and create and destroy have no data.
        if (doc.HasMember("data") && doc["data"].HasMember("text")) {
            const std::string written = doc["data"]["text"].GetString();
            EXPECT_EQ(written.find('\r'), std::string::npos);
            EXPECT_EQ(written.find('\n'), std::string::npos);
            if (!written.empty()) {
                // Once parsed, the value has 11 characters: ab, a backslash and r, a backslash and
                // n, c, and the same four again. The table has just one typed text, so a second
                // one would need its own expected value here.
                EXPECT_EQ(written, "ab\\r\\nc\\r\\n");
            }
        }
        if (doc.HasMember("data") && doc["data"].HasMember("pos")) {
            for (const auto& v : doc["data"]["pos"].GetArray())
                EXPECT_TRUE(v.IsInt());
        }
    }
}

TEST_F(SpriteManagerTest, StartsWithTheMoveTool)
{
    EXPECT_EQ(mgr->tool(), TS_SPRITE_MOVE);
    EXPECT_TRUE(Menu(kMove)->button()->isChecked());
    for (int i = kPen; i <= kEraser; ++i) {
        EXPECT_FALSE(Menu(MenuIndex(i))->isVisible()) << i;
        EXPECT_FALSE(Menu(MenuIndex(i))->button()->isChecked()) << i;
    }
    // The move tool has a button but nothing to set, so its menu has no area.
    EXPECT_EQ(Menu(kMove)->size(), QSize(0, 0));
    EXPECT_EQ(Cursor(), Qt::OpenHandCursor);
    EXPECT_TRUE(host->raised.empty());
}

TEST_F(SpriteManagerTest, MenusHaveTheirFixedSizes)
{
    const QSize sizes[] = {{0, 0}, {309, 40}, {309, 40}, {337, 40}, {285, 40}, {83, 40}};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(Menu(MenuIndex(i))->size(), sizes[i]) << i;
}

TEST_F(SpriteManagerTest, EachButtonSetsItsToolAndCursor)
{
    const struct {
        MenuIndex menu;
        int tool;
        Qt::CursorShape cursor;
    } cases[] = {
        {kPen, TS_SPRITE_PEN, Qt::CrossCursor},     {kLine, TS_SPRITE_LINE, Qt::CrossCursor},
        {kShape, TS_SPRITE_RECT, Qt::CrossCursor},  {kText, TS_SPRITE_TEXT, Qt::IBeamCursor},
        {kEraser, TS_SPRITE_ERASER, Qt::ArrowCursor}, {kMove, TS_SPRITE_MOVE, Qt::OpenHandCursor},
    };
    // The move tool comes last because it is the starting state: only after another tool does its
    // click prove a change. The inner loop checks that exactly one button is down after each
    // click.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        ClickButton(c.menu);
        EXPECT_EQ(mgr->tool(), c.tool);
        EXPECT_EQ(Cursor(), c.cursor);
        EXPECT_EQ(mgr->currentMenu(), Menu(c.menu));
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(Menu(MenuIndex(i))->button()->isChecked(), i == c.menu) << i;
    }
}

TEST_F(SpriteManagerTest, ShiftInAMenuReachesTheCanvas)
{
    ClickButton(kLine);
    // The key goes to the menu, not the canvas, as when the menu has the focus during a drawing.
    // Press and release are sent apart so that the state in between can be seen.
    QTest::keyPress(Menu(kLine), Qt::Key_Shift);
    EXPECT_TRUE(host->shift);
    QTest::keyRelease(Menu(kLine), Qt::Key_Shift);
    EXPECT_FALSE(host->shift);
    QTest::keyClick(Menu(kLine), Qt::Key_A);
    EXPECT_FALSE(host->shift);
}

TEST_F(SpriteManagerTest, PenMenuDrawsInItsOwnSettings)
{
    ClickButton(kPen);
    EXPECT_TRUE(Menu(kPen)->isVisible());
    EXPECT_TRUE(Menu(kPen)->button()->isChecked());
    EXPECT_FALSE(Menu(kMove)->button()->isChecked());
    EXPECT_EQ(mgr->tool(), TS_SPRITE_PEN);
    EXPECT_EQ(Cursor(), Qt::CrossCursor);
    TsSprite* pen = host->Press({5, 5});
    host->Release({5, 5});
    ASSERT_NE(pen, nullptr);
    EXPECT_EQ(pen->color(), QColor(Qt::red));
    EXPECT_EQ(pen->weight(), 5);

    // A swatch changes its own menu only: the line menu keeps red.
    ClickSwatch(kPen, 3);
    EXPECT_EQ(Menu(kPen)->colorPicker()->currentSwatch()->color(), QColor(Qt::blue));
    EXPECT_EQ(mgr->color(), QColor(Qt::blue));
    // Switching menus loads the colour of the new menu into the manager, and going back to the pen
    // restores its blue.
    ClickButton(kLine);
    EXPECT_FALSE(Menu(kPen)->isVisible());
    EXPECT_EQ(mgr->color(), QColor(Qt::red));
    EXPECT_EQ(Menu(kLine)->colorPicker()->currentSwatch()->color(), QColor(Qt::red));
    ClickButton(kPen);
    EXPECT_EQ(mgr->color(), QColor(Qt::blue));
}

TEST_F(SpriteManagerTest, ShapeTypesSwapTheButtonImages)
{
    ClickButton(kShape);
    EXPECT_EQ(mgr->tool(), TS_SPRITE_RECT);
    // The button stays the same object and only its images change, so the pointer can be kept
    // across the clicks.
    TsMenuButton* button = Menu(kShape)->button();
    EXPECT_EQ(button->onImage(), ":/image/sprite/type-shape-rect-on");
    ClickType(kShape, TS_SPRITE_ELLIPSE);
    EXPECT_EQ(mgr->tool(), TS_SPRITE_ELLIPSE);
    EXPECT_EQ(button->onImage(), ":/image/sprite/type-shape-ellipse-on");
    EXPECT_EQ(button->offImage(), ":/image/sprite/type-shape-ellipse-off");
    EXPECT_EQ(button->hoverImage(), ":/image/sprite/type-shape-ellipse-hover");
    // The style sheet is checked beside the getters, since it must be rebuilt with the new paths
    // and not only the stored names.
    EXPECT_TRUE(button->styleSheet().contains(":/image/sprite/type-shape-ellipse-hover"));
    ClickType(kShape, TS_SPRITE_RECT);
    EXPECT_EQ(button->onImage(), ":/image/sprite/type-shape-rect-on");
    // The menu keeps the choice: its button brings the rectangle back.
    ClickButton(kPen);
    ClickButton(kShape);
    EXPECT_EQ(mgr->tool(), TS_SPRITE_RECT);
}

TEST_F(SpriteManagerTest, FontSizeFromTheCombo)
{
    ClickButton(kText);
    EXPECT_EQ(mgr->fontSize(), 24);
    // Setting the index from code emits currentIndexChanged just as a user's pick does, so the
    // manager hears of it. The size then goes into the next text pressed.
    Menu(kText)->fontPicker()->comboBox()->setCurrentIndex(4);
    EXPECT_EQ(Menu(kText)->fontPicker()->comboBox()->currentText(), "32pt");
    EXPECT_EQ(mgr->fontSize(), 32);
    auto* text = static_cast<TsTextSprite*>(host->Press({1, 1}));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->fontSize(), 32);
}

// Every way an open text ends: it is sent once, in its own colour, and no other opens.
TEST_F(SpriteManagerTest, OpenTextIsCommitted)
{
    // Each act changes something different, but all must first commit the open text. The colour
    // case shows why the order counts: blue is clicked, yet the operation must still be red.
    const struct {
        const char* what;
        std::function<void()> act;
    } cases[] = {
        {"text click", [&] { EXPECT_EQ(host->Press({200, 200}), nullptr); }},
        {"tool button", [&] { ClickButton(kPen); }},
        {"text tool again", [&] { ClickButton(kText); }},
        {"colour", [&] { ClickSwatch(kText, 3); }},
        {"width of another menu", [&] { ClickWidth(kLine, 10); }},
        {"font", [&] { Menu(kText)->fontPicker()->comboBox()->setCurrentIndex(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host = std::make_unique<FakeSpriteHost>(2, 1);
        host->show();
        mgr = host->MakeManager();
        TsTextSprite* text = OpenText({40, 50});
        ASSERT_NE(text, nullptr);
        TypeLines(text, "hi");
        // Typing alone sends nothing, so the single operation found after act comes from ending
        // the text.
        ASSERT_TRUE(host->raised.empty());
        c.act();
        ASSERT_EQ(host->raised.size(), 1u);
        const QJsonObject op = host->raised[0].operation;
        EXPECT_EQ(op["type"].toString(), "text");
        EXPECT_EQ(op["color"].toString(), "#ff0000");
        EXPECT_EQ(op["data"].toObject()["text"].toString(), "hi\\r\\n");
        EXPECT_EQ(mgr->openText(), nullptr);
        // The sprite outlives its commit and stays on the page; only its editor goes away.
        EXPECT_TRUE(text->isDone());
        EXPECT_EQ(text->editor(), nullptr);
        EXPECT_EQ(mgr->spriteCount(), 1);
    }
}

TEST_F(SpriteManagerTest, ClearPageEmptiesItAndReturnsToMove)
{
    ClickButton(kPen);
    host->Press({10, 10});
    host->Release({10, 10});
    host->Press({50, 10});
    host->Release({50, 10});
    // A highlight is set so that clearing has one to drop; a highlight left behind would point at
    // a sprite no longer on the page.
    host->PageStack()->highlight(host->PageStack()->topSprite());
    host->raised.clear();

    ClickButton(kEraser);
    EXPECT_EQ(mgr->tool(), TS_SPRITE_ERASER);
    EXPECT_EQ(Cursor(), Qt::ArrowCursor);
    // Made after the eraser button click, so repaints caused by opening that menu are not counted
    // as the effect of clearing.
    PaintCounter paints(host->canvas);
    ClickType(kEraser, TS_SPRITE_ERASER_ALL);
    // The drawings leave the screen too, not only the list.
    QApplication::processEvents();
    EXPECT_GT(paints.count, 0);

    ASSERT_EQ(host->raised.size(), 1u);
    EXPECT_EQ(host->raised[0].operation["data"].toObject(), (QJsonObject{{"id", 0}}));
    EXPECT_EQ(host->PageStack()->size(), 0);
    EXPECT_EQ(host->PageStack()->highlighted(), nullptr);
    EXPECT_EQ(mgr->tool(), TS_SPRITE_MOVE);
    // Clearing leaves the arrow although the tool is now move; the open hand comes with a click on
    // the move button.
    EXPECT_EQ(Cursor(), Qt::ArrowCursor);
    EXPECT_FALSE(Menu(kEraser)->isVisible());
    EXPECT_TRUE(Menu(kMove)->button()->isChecked());
    // The picker has to fall back to the plain eraser, because a menu button brings back the type
    // its picker holds. With "all" still chosen, the next click on the button would clear the page
    // again.
    EXPECT_EQ(Menu(kEraser)->typePicker()->currentType(), TS_SPRITE_ERASER);
    EXPECT_TRUE(Menu(kEraser)->typePicker()->findArea(TS_SPRITE_ERASER)->isChecked());
    EXPECT_FALSE(Menu(kEraser)->typePicker()->findArea(TS_SPRITE_ERASER_ALL)->isChecked());
    // The other page is untouched.
    EXPECT_EQ(host->stacks[2]->size(), 0);
    // Its button brings the eraser back, not another clear.
    ClickButton(kEraser);
    EXPECT_EQ(mgr->tool(), TS_SPRITE_ERASER);
    EXPECT_EQ(host->raised.size(), 1u);
}

TEST_F(SpriteManagerTest, CodesWithoutAMenuChangeNothing)
{
    ClickButton(kLine);
    for (int code : {int(TS_SPRITE_ARROW), 0, 42}) {
        SCOPED_TRACE(code);
        // selectType goes by the menus, so a code that none of them offers leaves tool, menu and
        // visibility as they were.
        mgr->selectType(code);
        EXPECT_EQ(mgr->tool(), TS_SPRITE_LINE);
        EXPECT_EQ(mgr->currentMenu(), Menu(kLine));
        EXPECT_TRUE(Menu(kLine)->isVisible());
    }
    // Tool 5 makes and sends nothing; an unknown code neither, and gets the arrow.
    for (int code : {int(TS_SPRITE_ARROW), 42}) {
        // Unlike selectType, setTool lets such a code through: the cursor leaves the line tool's
        // cross, and a press makes no sprite.
        mgr->setTool(code);
        EXPECT_EQ(host->Press({10, 10}), nullptr);
        EXPECT_EQ(Cursor(), Qt::ArrowCursor);
    }
    EXPECT_EQ(host->PageStack()->size(), 0);
    EXPECT_EQ(mgr->spriteCount(), 0);
    EXPECT_TRUE(host->raised.empty());
}

TEST_F(SpriteManagerTest, DraggedMenuComesBackUnderTheStrip)
{
    ClickButton(kPen);
    TsSpriteMenu* menu = Menu(kPen);
    // Home is 5 pixels in from the host's right edge and 35 below its top, in screen coordinates.
    // For the pen menu, 309 wide, the left edge sits at the host's width less 314.
    const QPoint home = host->mapToGlobal(QPoint(host->width() - menu->width() - 5, 35));
    EXPECT_EQ(menu->pos(), home);

    const QPoint grab(20, 20);
    // Worked out before the press, while the menu is at home; mapped later it would move along
    // with the menu.
    const QPoint to = menu->mapToGlobal(grab) + QPoint(-150, 90);
    QMouseEvent press(QEvent::MouseButtonPress, grab, menu->mapToGlobal(grab), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(menu, &press);
    // The menu has not moved yet, so the local position is (-130, 110), outside it. By the release
    // it has followed the pointer and the local position is the grab point again.
    QMouseEvent move(QEvent::MouseMove, menu->mapFromGlobal(to), to, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(menu, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, grab, to, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(menu, &release);
    EXPECT_EQ(menu->pos(), home + QPoint(-150, 90));

    mgr->hideMenu();
    EXPECT_FALSE(menu->isVisible());
    mgr->reshowMenu();
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->pos(), home);
}

TEST_F(SpriteManagerTest, StripPlacesPagerAndButtons)
{
    host->resize(700, 500);
    mgr->setGeometry(0, 0, 700, 30);
    QApplication::processEvents();
    EXPECT_EQ(mgr->pager()->pos(), QPoint(0, 0));
    for (int i = 0; i < 6; ++i) {
        // Six buttons of 30 pixels fill the right-hand 180 of the strip: at width 700 they start
        // at x 520, 550 and so on up to 670.
        EXPECT_EQ(Menu(MenuIndex(i))->button()->pos(), QPoint(700 - 180 + 30 * i, 2)) << i;
    }
}

TEST_F(SpriteManagerTest, PagerFollowsTheViewAndAsksForPages)
{
    EXPECT_EQ(mgr->pager()->pageText(), "1");
    EXPECT_EQ(mgr->pager()->countText(), "/2");
    mgr->setPages(2, 0);  // an emptied view keeps the count shown
    EXPECT_EQ(mgr->pager()->pageText(), "2");
    EXPECT_EQ(mgr->pager()->countText(), "/2");
    // The signal is emitted directly in place of a user's entry; the host must get exactly one
    // request, for page 2.
    emit mgr->pager()->pageUpdated(2);
    EXPECT_EQ(host->gotoRequests, QVector<int>{2});

    // With no earlier count to keep, a count of 0 is shown as it is.
    FakeSpriteHost fresh(0, 0);
    TsSpriteManager* other = fresh.MakeManager();
    EXPECT_EQ(other->pager()->pageText() + other->pager()->countText(), "0/0");
}

}  // namespace
}  // namespace wbtest
