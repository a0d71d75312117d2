/*
 * Lists, finds, raises and orders top-level windows through xcb. Each public call uses a
 * connection of its own and drops it on return, so nothing is kept between calls and an id may be
 * stale by the time it is passed back in. The title search walks the listing in order, so that
 * order decides which of several equal titles wins. The stacking order covers the root's direct
 * children, which under a window manager can be frames and not the client windows of the listing.
 */
#include "TsX11Windows.h"

#include "TsXcb.h"

namespace {

// Asks for at most 4096 units of four bytes, so up to 16384 bytes of text are returned. A failed
// request, an absent property or one not stored as bytes gives an empty string.
std::string PropertyText(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
{
    auto cookie = xcb_get_property(c, 0, window, property, type, 0, 4096);
    TsXcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (!reply || reply->format != 8)
        return std::string();
    const int length = xcb_get_property_value_length(reply.get());
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<size_t>(length));
}

// The fallback runs when the property is absent, unreadable or empty, so an empty client list
// counts as having no window manager.
std::vector<xcb_window_t> ClientList(xcb_connection_t* c, xcb_window_t root)
{
    std::vector<xcb_window_t> windows;
    const xcb_atom_t clientList = TsXcbAtom(c, "_NET_CLIENT_LIST", true);
    if (clientList != XCB_ATOM_NONE) {
        auto cookie = xcb_get_property(c, 0, root, clientList, XCB_ATOM_WINDOW, 0, 65536);
        TsXcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
        if (reply && reply->format == 32) {
            const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
            const int count = xcb_get_property_value_length(reply.get()) / 4;
            // The ids are copied because reply frees its buffer at the end of this block.
            windows.assign(ids, ids + count);
        }
    }
    if (windows.empty()) {
        // Without a window manager, only the windows on screen: the root also holds toolkits'
        // never-mapped helper windows (a client leader, a selection owner), some named after
        // their program, which must not be found and mapped as if they were its window.
        TsXcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            const int count = xcb_query_tree_children_length(tree.get());
            std::vector<xcb_get_window_attributes_cookie_t> cookies;
            cookies.reserve(static_cast<size_t>(count));
            // The requests go out together before the first reply is awaited, so 50 children cost
            // about one round trip instead of 50.
            for (int i = 0; i < count; ++i)
                cookies.push_back(xcb_get_window_attributes(c, children[i]));
            // Cookies and children share the index, so both loops must run over the same range. A
            // child destroyed in between gives a null reply and is left out.
            for (int i = 0; i < count; ++i) {
                TsXcbReply<xcb_get_window_attributes_reply_t> attributes(
                    xcb_get_window_attributes_reply(c, cookies[static_cast<size_t>(i)], nullptr));
                if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
                    windows.push_back(children[i]);
            }
        }
    }
    return windows;
}

// The fallback accepts WM_NAME in whatever type it is stored and takes its bytes unconverted.
std::string WindowTitle(xcb_connection_t* c, xcb_window_t window, xcb_atom_t netWmName, xcb_atom_t utf8)
{
    std::string title = PropertyText(c, window, netWmName, utf8);
    if (title.empty())
        title = PropertyText(c, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
    return title;
}

}  // namespace

std::vector<TsX11Window> TsListTopLevelWindows(const char* displayName)
{
    std::vector<TsX11Window> result;
    xcb_screen_t* screen = nullptr;
    TsXcbConnection c = TsXcbConnect(displayName, &screen);
    if (!c)
        return result;
    const xcb_atom_t netWmName = TsXcbAtom(c.get(), "_NET_WM_NAME");
    const xcb_atom_t utf8 = TsXcbAtom(c.get(), "UTF8_STRING");
    // An untitled window stays in the result with an empty title, unlike in a list meant for
    // picking.
    for (xcb_window_t window : ClientList(c.get(), screen->root))
        result.push_back({window, WindowTitle(c.get(), window, netWmName, utf8)});
    return result;
}

uint32_t TsFindWindowByTitle(const std::string& utf8Title, const char* displayName)
{
    for (const TsX11Window& window : TsListTopLevelWindows(displayName)) {
        if (window.title == utf8Title)
            return window.id;
    }
    return 0;
}

bool TsRaiseWindow(uint32_t window, const char* displayName)
{
    xcb_screen_t* screen = nullptr;
    TsXcbConnection c = TsXcbConnect(displayName, &screen);
    // Zero is what TsFindWindowByTitle returns for no match, so its result can be passed straight
    // in.
    if (!c || window == 0)
        return false;

    xcb_map_window(c.get(), window);  // a minimised window comes back
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    // With no sibling named, this mode puts the window above its whole stack.
    xcb_configure_window(c.get(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above);

    // Ask a window manager, if one runs, to activate it (source 2: a pager-like request).
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = TsXcbAtom(c.get(), "_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2;
    event.data.data32[1] = XCB_CURRENT_TIME;
    // The message goes to the root with the target window inside it. The mask selects clients
    // listening for substructure events there, which a window manager does; without one it reaches
    // nobody.
    xcb_send_event(c.get(), 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));

    // Make sure the server has processed everything before the connection goes.
    TsXcbReply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    // Tells whether the connection held, not whether the window was raised: a protocol error for a
    // bad id does not break the connection.
    return !xcb_connection_has_error(c.get());
}

std::vector<uint32_t> TsStackingOrder(const char* displayName)
{
    std::vector<uint32_t> order;
    xcb_screen_t* screen = nullptr;
    TsXcbConnection c = TsXcbConnect(displayName, &screen);
    if (!c)
        return order;
    TsXcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), screen->root), nullptr));
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        order.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
    return order;
}
