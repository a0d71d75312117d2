// Monitors and window search against a private X server.
#include "TestSupport.h"
#include "TsMonitors.h"
#include "TsX11Windows.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstring>

namespace {

// Checks monitor listing, window search by title and window raising against an X server started
// for each test. The window test builds its scene over its own xcb connection, while the functions
// under test are given only the display name. The scene must therefore have reached the server
// before they are called.
TEST(X11LayerTest, MonitorsOfTheDisplay)
{
    tstest::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok());
    const std::vector<TsMonitor> monitors = TsEnumerateMonitors(xvfb.display().c_str());
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].x, 0);
    EXPECT_EQ(monitors[0].y, 0);
    EXPECT_EQ(monitors[0].width, 1920);
    EXPECT_EQ(monitors[0].height, 1080);
    EXPECT_FALSE(monitors[0].name.empty());

    EXPECT_TRUE(TsEnumerateMonitors(":99999").empty()) << "no display, no monitors";
}

TEST(X11LayerTest, FindsAndRaisesAWindowByItsExactUtf8Title)
{
    tstest::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok());
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto atom = [&](const char* name) {
        // The 0 is only_if_exists, so the server creates the atom if nobody has used the name yet.
        // The reply is allocated by xcb and belongs to the caller.
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
        const xcb_atom_t a = r->atom;
        free(r);
        return a;
    };
    auto makeWindow = [&](const std::string& title) {
        const xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        // With format 8 the length is counted in bytes, which is what std::string::size gives for
        // UTF-8 text.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                            title.size(), title.data());
        xcb_map_window(c, w);
        return w;
    };
    const xcb_window_t target = makeWindow("课堂 — 高等数学（上）");
    const xcb_window_t similar = makeWindow("课堂 — 高等数学（上） ");
    const xcb_window_t top = makeWindow("other");
    // xcb buffers requests. Waiting for the reply to this harmless query flushes them, and as the
    // server handles one connection's requests in order, all three windows exist once it arrives.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    const char* display = xvfb.display().c_str();
    EXPECT_EQ(TsFindWindowByTitle("课堂 — 高等数学（上）", display), target);
    EXPECT_EQ(TsFindWindowByTitle("课堂 — 高等数学（上） ", display), similar);
    EXPECT_EQ(TsFindWindowByTitle("课堂", display), 0u) << "titles match exactly";
    // New windows are placed on top of their siblings, so the last one made must end the list,
    // which runs from bottom to top.
    EXPECT_EQ(TsStackingOrder(display).back(), top);
    EXPECT_TRUE(TsRaiseWindow(target, display));
    EXPECT_EQ(TsStackingOrder(display).back(), target);
    xcb_disconnect(c);
}

}  // namespace
