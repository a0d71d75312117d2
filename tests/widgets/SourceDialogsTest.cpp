// The address dialog and the screen-area frame: what they accept and the rectangles the frame
// stores for its channel.
#include "OpenUrlWidget.h"
#include "TSAreaCaptureWidget.h"
#include "TSDesktopDialog.h"
#include "TSEducationConfigManger.h"
#include "WidgetsFixture.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>

namespace {

using namespace widgetstest;

// Drives the address dialog, the desktop dialog and the capture frame as a user would: child
// widgets are found by object name and clicked or filled, and mouse events are sent straight to
// the frame. A refusal is seen as a "title|text" entry in boxes together with a dialog that stays
// open. The frame's results are read back from the configuration manager, by channel index,
// because that stored rectangle is what the tests are about. It outlives a single frame, so
// expectations depend on which index was written last.
class OpenUrlTest : public OfflineWidgetsTest {};

TEST_F(OpenUrlTest, AddressIsTrimmedAndABlankOneRefused)
{
    struct Case {
        const char* typed;
        bool accepted;
        const char* url;
    } const cases[] = {
        {"rtmp://127.0.0.1/live/a", true, "rtmp://127.0.0.1/live/a"},
        {" \thttp://h/x.flv \r\n", true, "http://h/x.flv"},
        {"", false, ""},
        {"   \n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        OpenUrlWidget dialog;
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("输入网络地址"));
        boxes.clear();
        dialog.show();
        Child<QLineEdit>(&dialog, "m_pUrlEdit")->setText(QString::fromLatin1(c.typed));
        Child<QPushButton>(&dialog, "m_bSure")->click();
        // A refusal must leave the dialog open for another try, return no address and show exactly
        // one message; an accepted address closes it silently.
        EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted);
        EXPECT_EQ(dialog.isVisible(), !c.accepted);
        EXPECT_EQ(dialog.GetUrl(), QString::fromLatin1(c.url));
        EXPECT_EQ(boxes, c.accepted ? QStringList{} : QStringList{QStringLiteral("提示|输入网络地址不能为空，请输入")});
    }
    OpenUrlWidget dialog;
    dialog.show();
    Child<QLineEdit>(&dialog, "m_pUrlEdit")->setText(QStringLiteral("rtmp://x"));
    Child<QPushButton>(&dialog, "m_bCancel")->click();
    // Rejected is also the result a QDialog has before it finishes, so the visibility check below
    // is what proves that the button closed it.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(OpenUrlTest, DesktopDialogTypesAndRectangles)
{
    TSDesktopDialog dialog;
    dialog.show();
    EXPECT_EQ(dialog.GetCaptureType(), 5);
    // These corners describe an empty rectangle: Qt counts the right and bottom edges in, so the
    // width is -1 - 0 + 1 = 0.
    EXPECT_EQ(dialog.GetCaptureRect(), QRect(QPoint(0, 0), QPoint(-1, -1)));
    EXPECT_EQ(dialog.GetMonitorIndex(), 1);
    EXPECT_EQ(dialog.GetWindowHandle(), 0);
    Child<QAbstractButton>(&dialog, "m_pAreaCapture")->click();
    EXPECT_EQ(dialog.GetCaptureType(), 7);
    EXPECT_EQ(dialog.GetCaptureRect(), QRect(0, 0, 1080, 720));
    EXPECT_FALSE(Child<QListWidget>(&dialog, "m_pWindowList")->isEnabled());
    Child<QPushButton>(&dialog, "m_pShare")->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted) << "an area needs no row";

    // Desktop choice without a checked row stays open.
    TSDesktopDialog other;
    other.show();
    boxes.clear();
    auto* list = Child<QListWidget>(&other, "m_pWindowList");
    // Clears any row that starts out checked, so that the refusal below comes from the missing
    // choice.
    for (int row = 0; row < list->count(); ++row)
        qobject_cast<QAbstractButton*>(list->itemWidget(list->item(row)))->setChecked(false);
    Child<QPushButton>(&other, "m_pShare")->click();
    EXPECT_TRUE(other.isVisible());
    EXPECT_EQ(boxes, QStringList{QStringLiteral("提示|请选择程序")});
}

class AreaFrameTest : public OfflineWidgetsTest {
protected:
    QRect Stored(int index)
    {
        int x = 0, y = 0, w = 0, h = 0;
        TSEducationConfigManger::GetInstance()->getChannelRect(index, &x, &y, &w, &h);
        return QRect(x, y, w, h);
    }
    // Takes a global point and maps it when sending, so the local position is right even after an
    // earlier event has moved the frame. sendEvent delivers synchronously; the caller can check
    // the result at once.
    void Mouse(TSAreaCaptureWidget* frame, QEvent::Type type, Qt::MouseButton button, const QPoint& global)
    {
        // Qt leaves the button that was just let go out of the held set on release. Passing
        // NoButton with a move gives a plain hover.
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, frame->mapFromGlobal(global), global, button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(frame, &event);
    }
};

TEST_F(AreaFrameTest, StartAndPresetsStoreTheAreaInsideTheBorder)
{
    // Zeroes the stored rectangle, which could still hold values from elsewhere, so that the check
    // before show() means something.
    TSEducationConfigManger::GetInstance()->setChannelRect(0, 0, 0, 0, 0);
    TSAreaCaptureWidget frame(0);
    EXPECT_EQ(frame.size(), QSize(874, 534));
    EXPECT_EQ(Child<QComboBox>(&frame, "m_pVideoType")->currentText(), QStringLiteral("标清"));
    frame.move(100, 50);
    EXPECT_EQ(Stored(0), QRect(0, 0, 0, 0)) << "nothing stored before it shows";
    frame.show();
    // The area starts 5 pixels in from the frame's left and top, and is 10 narrower and 48 lower
    // than the window: 874 - 10 = 864 and 534 - 48 = 486.
    EXPECT_EQ(Stored(0), QRect(105, 55, 864, 486)) << "the start captures the 16:9 preset";

    // The order of the rows matters: one frame runs through them, and a row without a button keeps
    // the aspect clicked last. So the two rows after m_p43 expect 4:3 sizes until m_p169 is
    // clicked.
    struct Case {
        const char* aspect;  // button clicked first ("" none)
        const char* preset;  // combo text chosen
        QSize area;          // stored capture size
        QSize window;
    } const cases[] = {
        {"", "普清", {640, 360}, {650, 408}},
        {"", "高清", {1280, 720}, {1290, 768}},
        {"", "标清", {864, 486}, {874, 534}},
        {"m_p43", "标清", {800, 600}, {810, 648}},
        {"", "普清", {320, 240}, {330, 288}},
        {"", "高清", {1024, 768}, {1034, 816}},
        {"m_p169", "普清", {640, 360}, {650, 408}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.aspect << " " << c.preset);
        if (*c.aspect)
            Child<QAbstractButton>(&frame, c.aspect)->click();
        frame.slotVideoType(QString::fromUtf8(c.preset));
        EXPECT_EQ(frame.size(), c.window);
        EXPECT_EQ(Stored(0), QRect(QPoint(105, 55), c.area));
    }

    // Free: "自定义" keeps the size; then the aspect buttons resize from the width.
    Child<QComboBox>(&frame, "m_pVideoType")->setCurrentText(QStringLiteral("自定义"));
    frame.slotVideoType(QStringLiteral("自定义"));
    EXPECT_EQ(frame.size(), QSize(650, 408));
    // In free mode the ratio applies to the window, not the captured area, and the division comes
    // first: 650 / 4 is 162, times 3 is 486, where multiplying first would give 487.
    Child<QAbstractButton>(&frame, "m_p43")->click();
    EXPECT_EQ(frame.size(), QSize(650, 486));  // 650 / 4 * 3
    EXPECT_EQ(Stored(0), QRect(105, 55, 640, 486 - 38 - 10));
    Child<QAbstractButton>(&frame, "m_p169")->click();
    EXPECT_EQ(frame.size(), QSize(650, 360));  // 650 / 16 * 9
}

TEST_F(AreaFrameTest, MovesAndCornerDragsKeepTheMinimum)
{
    TSAreaCaptureWidget frame(1);
    frame.move(200, 300);
    frame.show();
    // A move drags the frame, and every mouse move stores the rectangle.
    Mouse(&frame, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(250, 320));
    // The pointer goes 20 right and 10 up, so the frame goes from (200, 300) to (220, 290) and the
    // stored corner follows 5 pixels inside it.
    Mouse(&frame, QEvent::MouseMove, Qt::LeftButton, QPoint(270, 310));
    EXPECT_EQ(frame.pos(), QPoint(220, 290));
    EXPECT_EQ(Stored(1), QRect(225, 295, 864, 486));
    Mouse(&frame, QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(270, 310));

    // The corner offers resizing only in free mode.
    const QPoint corner = frame.geometry().bottomRight() - QPoint(2, 2);
    Mouse(&frame, QEvent::MouseMove, Qt::NoButton, corner);
    Mouse(&frame, QEvent::MouseButtonPress, Qt::LeftButton, corner);
    Mouse(&frame, QEvent::MouseMove, Qt::LeftButton, corner + QPoint(-100, -100));
    EXPECT_EQ(frame.size(), QSize(874, 534)) << "a preset frame moves, it does not resize";
    Mouse(&frame, QEvent::MouseButtonRelease, Qt::LeftButton, corner + QPoint(-100, -100));

    frame.slotVideoType(QStringLiteral("自定义"));
    // Read only now, because the drag in preset mode has moved the frame.
    const QRect before = frame.geometry();
    const QPoint freeCorner = before.bottomRight() - QPoint(2, 2);
    Mouse(&frame, QEvent::MouseMove, Qt::NoButton, freeCorner);
    EXPECT_EQ(frame.cursor().shape(), Qt::SizeFDiagCursor);
    Mouse(&frame, QEvent::MouseButtonPress, Qt::LeftButton, freeCorner);
    // Only the height of the pointer counts: 398 below the top gives a height of 398, and the
    // width follows as 398 / 9 = 44, times 16 = 704, although x has not changed.
    Mouse(&frame, QEvent::MouseMove, Qt::LeftButton, QPoint(freeCorner.x(), before.top() + 398));
    EXPECT_EQ(frame.geometry(), QRect(before.topLeft(), QSize(398 / 9 * 16, 398)));
    // Above the top the area stays at its least, 160 x 90 inside the border.
    Mouse(&frame, QEvent::MouseMove, Qt::LeftButton, QPoint(freeCorner.x(), before.top() - 100));
    Mouse(&frame, QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(freeCorner.x(), before.top() - 100));
    // The top left corner is the fixed point of the resize and must not give way when the pointer
    // passes it.
    EXPECT_EQ(frame.geometry().topLeft(), before.topLeft());
    const QRect stored = Stored(1);
    EXPECT_GE(stored.width(), 160);
    EXPECT_EQ(stored.height(), 90);
    EXPECT_EQ(stored.topLeft(), before.topLeft() + QPoint(5, 5));

    // A right-click hides it; the last rectangle stays stored.
    Mouse(&frame, QEvent::MouseButtonPress, Qt::RightButton, frame.geometry().center());
    EXPECT_FALSE(frame.isVisible());
    EXPECT_EQ(Stored(1), stored);
}

// After an exchange the strips renumber their frames; a hidden one must not overwrite the
// rectangle the other channel is capturing.
TEST_F(AreaFrameTest, HiddenFrameKeepsOffTheOtherChannelsRectangle)
{
    TSAreaCaptureWidget hidden(1);
    TSAreaCaptureWidget shown(0);
    shown.move(10, 20);
    shown.show();
    EXPECT_EQ(Stored(0), QRect(15, 25, 864, 486));
    // The hidden frame now points at the channel the shown one is capturing; choosing a preset
    // would store a new rectangle there if the frame were visible.
    hidden.SetIndex(0);
    hidden.slotVideoType(QStringLiteral("高清"));
    EXPECT_EQ(Stored(0), QRect(15, 25, 864, 486));
    // The renumbered shown frame takes over its new channel.
    shown.SetIndex(1);
    // Renumbering alone stores the rectangle under the new index; no move or preset is needed. The
    // label counts from one, so index 1 reads as channel 2.
    EXPECT_EQ(Stored(1), QRect(15, 25, 864, 486));
    EXPECT_EQ(Child<QLabel>(&shown, "m_pName")->text(), QStringLiteral("通道2"));
}

}  // namespace
