/*
 * Connects to an X display over XCB and lists its monitors. TsEnumerateMonitors opens a connection
 * of its own through TsXcbConnect, asks RandR for the monitors and falls back to the whole screen
 * when that yields none. Requests are sent and awaited one at a time, and a failed one shows up as
 * a null reply, since the error details are not asked for.
 */
#include "TsMonitors.h"

#include "TsXcb.h"

#include <xcb/randr.h>

#include <mutex>

// On success screenOut points into the connection's setup data, so it must not be used after the
// connection closes. On failure it is left untouched.
TsXcbConnection TsXcbConnect(const char* displayName, xcb_screen_t** screenOut)
{
    int screenNumber = 0;
    TsXcbConnection c;
    {
        // libXau, which xcb_connect reads the authority file with, keeps the file name in a
        // static buffer: capture threads connecting at once would share it.
        static std::mutex connectMutex;
        std::lock_guard<std::mutex> lock(connectMutex);
        c.reset(xcb_connect(displayName, &screenNumber));
    }
    if (!c || xcb_connection_has_error(c.get()))
        return nullptr;
    // Steps to the screen named in the display string: ":0.1" gives screenNumber 1 and one step.
    // If the server has fewer screens, rem reaches 0 and the connect fails.
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return nullptr;
    if (screenOut)
        *screenOut = it.data;
    return c;
}

// With onlyIfExists, a name the server does not know gives XCB_ATOM_NONE, the same value as a
// failed request.
xcb_atom_t TsXcbAtom(xcb_connection_t* c, const char* name, bool onlyIfExists)
{
    auto cookie = xcb_intern_atom(c, onlyIfExists ? 1 : 0, static_cast<uint16_t>(strlen(name)), name);
    TsXcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

namespace {
std::string AtomName(xcb_connection_t* c, xcb_atom_t atom)
{
    TsXcbReply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!reply)
        return std::string();
    // The name in the reply has no terminating zero, so its length must be passed.
    return std::string(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}
}  // namespace

std::vector<TsMonitor> TsEnumerateMonitors(const char* displayName)
{
    std::vector<TsMonitor> monitors;
    xcb_screen_t* screen = nullptr;
    TsXcbConnection c = TsXcbConnect(displayName, &screen);
    if (!c)
        return monitors;

    // Cached by the connection, which owns it; it must not be freed, unlike the replies below.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c.get(), &xcb_randr_id);
    if (randr && randr->present) {
        TsXcbReply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(c.get(), xcb_randr_query_version(c.get(), 1, 5), nullptr));
        if (version && (version->major_version > 1 || version->minor_version >= 5)) {
            // The last argument, 1, asks for active monitors only.
            TsXcbReply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
                c.get(), xcb_randr_get_monitors(c.get(), screen->root, 1), nullptr));
            if (reply) {
                xcb_randr_monitor_info_iterator_t it = xcb_randr_get_monitors_monitors_iterator(reply.get());
                for (; it.rem; xcb_randr_monitor_info_next(&it)) {
                    TsMonitor m;
                    m.name = AtomName(c.get(), it.data->name);
                    m.x = it.data->x;
                    m.y = it.data->y;
                    m.width = it.data->width;
                    m.height = it.data->height;
                    m.primary = it.data->primary != 0;
                    monitors.push_back(m);
                }
            }
        }
    }
    // Reached without RandR 1.5, after a failed request and for an empty list alike, so a caller
    // with a working display gets at least one entry.
    if (monitors.empty()) {
        TsMonitor m;
        m.name = "screen";
        m.width = screen->width_in_pixels;
        m.height = screen->height_in_pixels;
        m.primary = true;
        monitors.push_back(m);
    }
    return monitors;
}
