// The desktop dialog's program-window choice on a real X server: windows the test creates,
// one of them with a Chinese title, and the ones that must not be offered.
#include "TSDesktopDialog.h"
#include "TestSupport.h"
#include "TsXcb.h"
#include "WidgetsFixture.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>

#include <cstdlib>
#include <string>

namespace {

using namespace widgetstest;

// Fixture with its own xcb connection to the test server. Windows are made over that connection,
// while the dialog is pointed at the same server through DISPLAY, so it meets them as another
// program's windows.
class DesktopDialogXvfbTest : public OfflineWidgetsTest {
protected:
    // Needs c and screen set, because the root window and visual come from screen. The title goes
    // out as UTF-8 bytes with its byte length. Requests are only queued here; call Sync before
    // anything else relies on the window.
    xcb_window_t MakeWindow(const std::string& title, int w, int h, bool map, const char* type = nullptr)
    {
        const xcb_window_t window = xcb_generate_id(c.get());
        xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, window, TsXcbAtom(c.get(), "_NET_WM_NAME"),
                            TsXcbAtom(c.get(), "UTF8_STRING"), 8, title.size(), title.data());
        if (type) {
            const xcb_atom_t atom = TsXcbAtom(c.get(), type);
            xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, window, TsXcbAtom(c.get(), "_NET_WM_WINDOW_TYPE"),
                                XCB_ATOM_ATOM, 32, 1, &atom);
        }
        if (map)
            xcb_map_window(c.get(), window);
        return window;
    }
    // The server handles one connection's requests in order, so once this reply arrives all the
    // windows requested before it exist. xcb allocates the reply with malloc, hence free.
    void Sync() { free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr)); }

    TsXcbConnection c;
    xcb_screen_t* screen = nullptr;
};

TEST_F(DesktopDialogXvfbTest, ProgramWindowChoiceReturnsTheChosenWindowsId)
{
    tstest::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok());
    c = TsXcbConnect(xvfb.display().c_str(), &screen);
    ASSERT_TRUE(c);
    const std::string chinese = "课堂 演示窗口 A&B";
    const xcb_window_t wanted = MakeWindow(chinese, 320, 240, true);
    MakeWindow("隐藏窗口", 320, 240, false);
    MakeWindow("工具窗口", 320, 240, true, "_NET_WM_WINDOW_TYPE_UTILITY");
    MakeWindow("点窗口", 1, 1, true);
    // Mapped last, so it lies on top of the stack. Its 300 characters exceed the 255 that the list
    // is expected to show.
    const xcb_window_t top = MakeWindow(std::string(300, 'w'), 200, 100, true);
    Sync();

    // A null value means the variable was unset, which is later restored by unsetting it rather
    // than by setting it empty.
    const QByteArray previous = qgetenv("DISPLAY");
    qputenv("DISPLAY", xvfb.display().c_str());
    TSDesktopDialog dialog;
    dialog.show();
    Child<QAbstractButton>(&dialog, "m_pWindowCapture")->click();
    auto* list = Child<QListWidget>(&dialog, "m_pWindowList");
    QStringList titles;
    int wantedRow = -1;
    for (int row = 0; row < list->count(); ++row) {
        auto* box = qobject_cast<QCheckBox*>(list->itemWidget(list->item(row)));
        ASSERT_NE(box, nullptr);
        titles << box->text();
        // A single & in a button's text marks a shortcut key, so the title's "A&B" must be held as
        // "A&&B" to be drawn correctly.
        if (box->text() == QStringLiteral("课堂 演示窗口 A&&B"))
            wantedRow = row;
    }
    // Top-most first; the unmapped, tool and 1 x 1 windows are not offered; long titles cut.
    EXPECT_EQ(titles, (QStringList{QString(255, QLatin1Char('w')), QStringLiteral("课堂 演示窗口 A&&B")}));
    ASSERT_EQ(wantedRow, 1);

    // One checked row at a time.
    auto box = [&](int row) { return qobject_cast<QCheckBox*>(list->itemWidget(list->item(row))); };
    box(0)->click();
    box(1)->click();
    EXPECT_FALSE(box(0)->isChecked());
    EXPECT_TRUE(box(1)->isChecked());
    Child<QPushButton>(&dialog, "m_pShare")->click();
    if (previous.isNull())
        qunsetenv("DISPLAY");
    else
        qputenv("DISPLAY", previous);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.GetCaptureType(), 6);
    // The handle must be the X id of row 1, the window checked last, and not that of row 0, which
    // was checked first.
    EXPECT_EQ(static_cast<xcb_window_t>(dialog.GetWindowHandle()), wanted);
    EXPECT_NE(wanted, top);
}

}  // namespace
