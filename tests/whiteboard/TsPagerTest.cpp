// The page-number box, by clicks and keys.
#include "TsPager.h"
#include "TestSupport.h"

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Drives the pager through mouse and key events in a shown, active window and reads back its text,
// editing state and emitted pages. SetUp leaves it on page 3 of 12, and the expected values count
// on both numbers. Each test clicks the pager before Type, since the click is what starts the
// editing. The line edit beside it is there to take the focus away.
class PagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto* layout = new QVBoxLayout(&window);
        pager = new TsPager(30, &window);
        other = new QLineEdit(&window);
        layout->addWidget(pager);
        layout->addWidget(other);
        pager->setPageCount(12);
        pager->setPage(3);
        window.show();
        QApplication::setActiveWindow(&window);
        // Focus moves between widgets only in an active window. When this wait fails, the fatal
        // assertion keeps the test body from running.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window, tstest::kProcessWaitMs));
    }
    void Type(const std::vector<Qt::Key>& keys)
    {
        for (Qt::Key key : keys)
            QTest::keyClick(pager, key);
    }

    // Parent of the pager and the line edit, so it deletes both; the two pointers below own
    // nothing.
    QWidget window;
    TsPager* pager = nullptr;
    QLineEdit* other = nullptr;
};

TEST_F(PagerTest, ReturnConfirmsAValidPage)
{
    EXPECT_EQ(pager->size(), QSize(60, 30));
    EXPECT_EQ(pager->pageText() + pager->countText(), "3/12");
    QSignalSpy updated(pager, &TsPager::pageUpdated);
    const struct {
        const char* what;
        std::vector<Qt::Key> keys;
        int shown;
        std::vector<int> emitted;
    } cases[] = {
        {"7", {Qt::Key_7, Qt::Key_Return}, 7, {7}},
        {"beyond the count", {Qt::Key_1, Qt::Key_3, Qt::Key_Return}, 3, {}},
        {"zero", {Qt::Key_0, Qt::Key_Enter}, 3, {}},
        {"empty", {Qt::Key_Backspace, Qt::Key_Return}, 3, {}},
        {"the page shown", {Qt::Key_3, Qt::Key_Return}, 3, {}},
        {"third digit refused", {Qt::Key_1, Qt::Key_2, Qt::Key_4, Qt::Key_Return}, 12, {12}},
        {"other keys", {Qt::Key_A, Qt::Key_Minus, Qt::Key_Return}, 3, {}},
        {"corrected", {Qt::Key_9, Qt::Key_Backspace, Qt::Key_5, Qt::Key_Return}, 5, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pager->setPage(3);
        // Cleared after setPage(3), so a signal from that reset cannot count as one from the keys.
        updated.clear();
        QTest::mouseClick(pager, Qt::LeftButton);
        EXPECT_TRUE(pager->hasFocus());
        EXPECT_TRUE(pager->isEditing());
        Type(c.keys);
        // Every row ends in Return or Enter, which ends the editing even when the number is
        // refused: 13 is over 12, so page 3 stays and nothing is emitted.
        EXPECT_FALSE(pager->isEditing());
        EXPECT_EQ(pager->pageText(), QString::number(c.shown));
        EXPECT_EQ(pager->page(), c.shown);
        std::vector<int> got;
        for (const QList<QVariant>& args : updated)
            got.push_back(args.at(0).toInt());
        EXPECT_EQ(got, c.emitted);
    }
}

TEST_F(PagerTest, ThirdDigitIsRefusedWhileTyping)
{
    // No Return follows, so the 9 must be dropped at the key press and not on confirming.
    QTest::mouseClick(pager, Qt::LeftButton);
    Type({Qt::Key_1, Qt::Key_2, Qt::Key_9});
    EXPECT_EQ(pager->pageText(), "12");
}

TEST_F(PagerTest, LosingFocusRestoresThePage)
{
    QSignalSpy updated(pager, &TsPager::pageUpdated);
    QTest::mouseClick(pager, Qt::LeftButton);
    Type({Qt::Key_5});
    EXPECT_EQ(pager->pageText(), "5");
    other->setFocus();
    EXPECT_FALSE(pager->hasFocus());
    EXPECT_FALSE(pager->isEditing());
    EXPECT_EQ(pager->pageText(), "3");
    EXPECT_EQ(updated.count(), 0);
    // The next digit after a new click replaces the number again.
    QTest::mouseClick(pager, Qt::LeftButton);
    Type({Qt::Key_8, Qt::Key_Return});
    ASSERT_EQ(updated.count(), 1);
    EXPECT_EQ(updated.at(0).at(0).toInt(), 8);
}

}  // namespace
