// The text sprite's in-place editor, typed by key events and input-method commits.
#include "FakeSpriteHost.h"
#include "TsSpriteManager.h"
#include "TsTextSprite.h"

#include <QFontMetrics>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace wbtest {
namespace {

// Types into the text sprite's editor with made-up key and input-method events, then checks the
// collected lines, the editor's size and what the host receives. Open() presses the canvas with
// the text tool set, which yields the sprite with its editor, and a later press at (0, 0) commits
// the text. Expected sizes are measured with a font of the same pixel size as the manager's, plus
// 10 in both directions.
class TextSpriteTest : public SpriteHostTest {
protected:
    void SetUp() override
    {
        ShowHost(1, 1);
        mgr->setTool(TS_SPRITE_TEXT);
        mgr->setFontSize(24);
        // Must equal the size given to the manager, or the measured widths and heights would not
        // match the editor's.
        font.setPixelSize(24);
    }
    // The cast is unchecked and holds only while the text tool set in SetUp is active. A null from
    // Press() stays null, so callers test the result.
    TsTextSprite* Open(const QPoint& at = {40, 50}) { return static_cast<TsTextSprite*>(host->Press(at)); }

    QFont font;
};

TEST_F(TextSpriteTest, TypedLinesGrowTheEditor)
{
    TsTextSprite* text = Open();
    ASSERT_NE(text, nullptr);
    TsEdit* edit = text->editor();
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->parentWidget(), host->canvas);
    for (Qt::Key key : {Qt::Key_A, Qt::Key_B, Qt::Key_Return, Qt::Key_C})
        QTest::keyClick(edit, key);
    EXPECT_EQ(text->lines(), (QStringList{"ab", "c"}));
    const QFontMetrics metrics(font);
    // The widest line sets the width, whichever it is, and the number of lines sets the height.
    const int wider = std::max(metrics.horizontalAdvance("ab"), metrics.horizontalAdvance("c"));
    EXPECT_EQ(edit->size(), QSize(wider + 10, 2 * metrics.height() + 10));
    EXPECT_FALSE(text->isDone());
    EXPECT_TRUE(host->raised.empty());  // nothing goes out before the commit
}

TEST_F(TextSpriteTest, EditingKeys)
{
    const QFontMetrics metrics(font);
    // Before any typing there are no lines at all. The first Return only starts line one, so
    // Return, A gives "a", while Return, Return, A leaves line one empty and puts "a" in line two.
    const struct {
        const char* what;
        std::vector<Qt::Key> keys;
        QStringList lines;
    } cases[] = {
        {"backspace on an empty second line", {Qt::Key_A, Qt::Key_Return, Qt::Key_Backspace, Qt::Key_B}, {"ab"}},
        {"backspace in a line", {Qt::Key_A, Qt::Key_B, Qt::Key_Backspace}, {"a"}},
        {"backspace before any typing", {Qt::Key_Backspace, Qt::Key_Backspace}, {}},
        {"return first, then a letter", {Qt::Key_Return, Qt::Key_A}, {"a"}},
        {"return twice", {Qt::Key_Return, Qt::Key_Return, Qt::Key_A}, {"", "a"}},
        {"space and digits type", {Qt::Key_1, Qt::Key_Space, Qt::Key_2}, {"1 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts on an empty page stack, so no earlier text is on the page when the next
        // editor opens.
        host->PageStack()->clear();
        TsTextSprite* text = Open();
        ASSERT_NE(text, nullptr);
        for (Qt::Key key : c.keys)
            QTest::keyClick(text->editor(), key);
        EXPECT_EQ(text->lines(), c.lines);
        int widest = 0;
        for (const QString& line : c.lines)
            widest = std::max(widest, metrics.horizontalAdvance(line));
        // An editor without lines keeps the height of one row: its size is then 10 by one row plus
        // 10.
        const int rows = std::max(1, static_cast<int>(c.lines.size()));
        EXPECT_EQ(text->editor()->size(), QSize(widest + 10, rows * metrics.height() + 10));
        // The editor sits at (40, 50), so this press falls outside it. It also keeps the next case
        // from starting with an editor still open.
        host->Press({0, 0});  // commit
        EXPECT_TRUE(text->isDone());
    }
}

// What a key types is kept whatever its key code; control characters type nothing.
TEST_F(TextSpriteTest, EveryPrintableCharacterOfAKeyIsTyped)
{
    // The events are built by hand because key code and text must be chosen independently, such as
    // an unknown key that carries a character.
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
    } keys[] = {
        {Qt::Key_X, Qt::NoModifier, "x"},
        {Qt::Key_Underscore, Qt::ShiftModifier, "_"},
        {Qt::Key_1, Qt::NoModifier, "1"},
        {Qt::Key_Space, Qt::NoModifier, " "},
        {Qt::Key_BracketLeft, Qt::NoModifier, "["},
        {Qt::Key_Eacute, Qt::NoModifier, QStringLiteral("é")},
        {Qt::Key_unknown, Qt::NoModifier, QStringLiteral("中")},
        {Qt::Key_unknown, Qt::NoModifier, QString::fromUcs4(U"\U0001D465")},  // beyond 16 bits
        {Qt::Key_Tab, Qt::NoModifier, "\t"},
        {Qt::Key_Escape, Qt::NoModifier, "\x1b"},
        {Qt::Key_A, Qt::ControlModifier, "\x01"},
        {Qt::Key_Delete, Qt::NoModifier, "\x7f"},
        {Qt::Key_BraceRight, Qt::ShiftModifier, "}"},
    };
    TsTextSprite* text = Open();
    ASSERT_NE(text, nullptr);
    for (const auto& k : keys) {
        QKeyEvent press(QEvent::KeyPress, k.key, k.modifiers, k.text);
        QApplication::sendEvent(text->editor(), &press);
    }
    // Nine of the thirteen keys leave a character; tab, escape, 0x01 and 0x7f leave none. The
    // character beyond 16 bits is two QChar units and has to arrive as a whole pair.
    const QString typed = QStringLiteral("x_1 [é中") + QString::fromUcs4(U"\U0001D465") + "}";
    EXPECT_EQ(text->lines(), QStringList{typed});
    const QFontMetrics metrics(font);
    EXPECT_EQ(text->editor()->size(), QSize(metrics.horizontalAdvance(typed) + 10, metrics.height() + 10));
}

TEST_F(TextSpriteTest, InputMethodCommitsAreTyped)
{
    TsTextSprite* text = Open();
    ASSERT_NE(text, nullptr);
    // Text still being composed has no commit string, so the lines stay empty.
    QInputMethodEvent preedit(QStringLiteral("pinyin"), {});
    QApplication::sendEvent(text->editor(), &preedit);
    EXPECT_TRUE(text->lines().isEmpty());
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("[{\\~`你好"));
    QApplication::sendEvent(text->editor(), &commit);
    EXPECT_EQ(text->lines(), QStringList{QStringLiteral("[{\\~`你好")});
    host->Press({0, 0});
    ASSERT_EQ(host->raised.size(), 1u);
    // The line is followed by the four characters backslash, r, backslash, n, not by a real line
    // break. The typed backslash goes out single, not doubled.
    EXPECT_EQ(host->raised[0].operation["data"].toObject()["text"].toString(), QStringLiteral("[{\\~`你好\\r\\n"));
}

TEST_F(TextSpriteTest, EditorOpensAtTheClickOnAScrolledScaledPage)
{
    // Scale and offset are set before the press, since the editor's place is worked out from them
    // when it opens.
    host->scale = 0.88f;
    host->offset = 200;
    // The press is in page coordinates. 278.96 has to be rounded to 279, as cutting it off would
    // put the editor at 278.
    TsTextSprite* text = Open({333, 517});
    ASSERT_NE(text, nullptr);
    // 333 * 0.88 = 293.04, (517 - 200) * 0.88 = 278.96
    EXPECT_EQ(text->editor()->pos(), QPoint(293, 279));
    EXPECT_TRUE(text->editor()->isVisible());
    // The sprite keeps the page coordinates unscaled; only the editor widget is placed in canvas
    // pixels.
    EXPECT_EQ(text->position(), QPoint(333, 517));
}

}  // namespace
}  // namespace wbtest
