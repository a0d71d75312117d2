/*
 * Builds a pick list of program windows over one short-lived xcb connection. The ids come from the
 * window manager's root properties, or from the root's children when those give nothing, and are
 * reversed so that a stacking list starts with its top-most window. Every id then passes a chain
 * of filters fed by blocking requests, and what is left is stored with its title. A window
 * destroyed in the meantime answers with null replies and is skipped; it does not fail the list.
 */
#include "TsX11WindowList.h"

#include "TsXcb.h"

#include <algorithm>

namespace {

// Reads a property that holds a list of atoms. A missing property, a failed request and a property
// of another type all give an empty list, so a caller cannot tell them apart.
std::vector<xcb_atom_t> AtomList(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property)
{
    std::vector<xcb_atom_t> atoms;
    if (property == XCB_ATOM_NONE)
        return atoms;
    TsXcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_ATOM, 0, 1024), nullptr));
    if (reply && reply->format == 32) {
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        // The length is in bytes and an atom takes four, so a 12-byte value gives 3 atoms.
        atoms.assign(values, values + xcb_get_property_value_length(reply.get()) / 4);
    }
    return atoms;
}

std::vector<xcb_window_t> WindowList(xcb_connection_t* c, xcb_window_t root, const char* name)
{
    std::vector<xcb_window_t> windows;
    const xcb_atom_t property = TsXcbAtom(c, name, true);
    if (property == XCB_ATOM_NONE)
        return windows;
    // The limit counts units of four bytes, so one request covers up to 65536 window ids.
    TsXcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, property, XCB_ATOM_WINDOW, 0, 65536), nullptr));
    if (reply && reply->format == 32) {
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
        windows.assign(ids, ids + xcb_get_property_value_length(reply.get()) / 4);
    }
    return windows;
}

std::string Text(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
{
    TsXcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 4096), nullptr));
    // Format 8 means plain bytes. An absent property answers with format 0 and ends here too.
    if (!reply || reply->format != 8)
        return std::string();
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<size_t>(xcb_get_property_value_length(reply.get())));
}

}  // namespace

std::vector<TsX11Window> TsListProgramWindows(const char* displayName)
{
    std::vector<TsX11Window> result;
    xcb_screen_t* screen = nullptr;
    TsXcbConnection c = TsXcbConnect(displayName, &screen);
    // screen is dereferenced further down, so this check has to come first.
    if (!c)
        return result;
    xcb_connection_t* conn = c.get();

    // Both lists run bottom to top; the pick list starts with the top-most window.
    std::vector<xcb_window_t> windows = WindowList(conn, screen->root, "_NET_CLIENT_LIST_STACKING");
    if (windows.empty())
        windows = WindowList(conn, screen->root, "_NET_CLIENT_LIST");
    const bool managed = !windows.empty();
    if (!managed) {
        TsXcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(conn, xcb_query_tree(conn, screen->root), nullptr));
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
        }
    }
    std::reverse(windows.begin(), windows.end());

    const xcb_atom_t netWmName = TsXcbAtom(conn, "_NET_WM_NAME");
    const xcb_atom_t utf8 = TsXcbAtom(conn, "UTF8_STRING");
    // An atom looked up this way can be XCB_ATOM_NONE. AtomList then returns an empty list without
    // asking the server, and the filter that uses it lets the window through.
    const xcb_atom_t wmState = TsXcbAtom(conn, "_NET_WM_STATE", true);
    const xcb_atom_t hidden = TsXcbAtom(conn, "_NET_WM_STATE_HIDDEN", true);
    const xcb_atom_t wmType = TsXcbAtom(conn, "_NET_WM_WINDOW_TYPE", true);
    const xcb_atom_t typeNormal = TsXcbAtom(conn, "_NET_WM_WINDOW_TYPE_NORMAL", true);
    const xcb_atom_t typeDialog = TsXcbAtom(conn, "_NET_WM_WINDOW_TYPE_DIALOG", true);

    for (xcb_window_t window : windows) {
        TsXcbReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr));
        // A managed client sits inside its frame, so only the frame's mapping tells whether it shows;
        // a withdrawn or minimised client is unmapped itself.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || attributes->override_redirect)
            continue;
        TsXcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr));
        if (!geometry || geometry->width < 2 || geometry->height < 2)
            continue;
        const std::vector<xcb_atom_t> states = AtomList(conn, window, wmState);
        if (hidden != XCB_ATOM_NONE && std::find(states.begin(), states.end(), hidden) != states.end())
            continue;
        const std::vector<xcb_atom_t> types = AtomList(conn, window, wmType);
        // A client lists its types in order of preference, so the first one decides. A window that
        // states no type is kept.
        if (!types.empty() && types.front() != typeNormal && types.front() != typeDialog)
            continue;
        std::string title = Text(conn, window, netWmName, utf8);
        if (title.empty())
            title = Text(conn, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
        if (title.empty())
            continue;
        result.push_back({window, std::move(title)});
    }
    return result;
}
