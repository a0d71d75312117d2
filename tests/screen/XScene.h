/*
 * Drives an X server over one xcb connection so that known colours, titles and monitor areas can
 * be put on its screen. Construction connects and picks the screen, and ok() has to be true before
 * anything else is used, because the other calls rely on the connection and screen without
 * checking them. The window calls queue their request and finish with a Sync() round trip, so the
 * server has processed it when they return; SetMonitor waits for the result of its own request
 * instead.
 */
#pragma once
// Coloured windows on a private X server, drawn by the server from their background pixel.
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <sys/uio.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tstest {

class XScene {
public:
    explicit XScene(const std::string& display)
    {
        m_c = xcb_connect(display.c_str(), nullptr);
        // xcb_connect reports failure through the connection's error state, so m_screen stays null
        // then and ok() is false.
        if (m_c && !xcb_connection_has_error(m_c))
            m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
    }
    ~XScene()
    {
        if (m_c)
            xcb_disconnect(m_c);
    }
    // A copy would disconnect the same connection a second time.
    XScene(const XScene&) = delete;
    XScene& operator=(const XScene&) = delete;

    bool ok() const { return m_screen != nullptr; }
    xcb_connection_t* connection() const { return m_c; }
    uint32_t root() const { return m_screen->root; }

    // A mapped window filled with rgb (0xRRGGBB), titled when a title is given.
    uint32_t Window(int x, int y, int width, int height, uint32_t rgb, const std::string& title = std::string())
    {
        const uint32_t w = xcb_generate_id(m_c);
        const uint32_t values[] = {rgb};
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, w, m_screen->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                          static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          m_screen->root_visual, XCB_CW_BACK_PIXEL, values);
        // The title is set before mapping, so whoever reacts to the window appearing can already
        // read it.
        if (!title.empty())
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, w, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"), 8,
                                static_cast<uint32_t>(title.size()), title.data());
        xcb_map_window(m_c, w);
        Sync();
        return w;
    }
    void Configure(uint32_t w, int x, int y, int width, int height)
    {
        // The server reads values in ascending order of the mask bits: x, y, width, height. A
        // negative x survives the cast: -10 becomes 4294967286, whose low 16 bits are -10 again.
        const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(width),
                                   static_cast<uint32_t>(height)};
        xcb_configure_window(m_c, w,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        Sync();
    }
    void Unmap(uint32_t w)
    {
        xcb_unmap_window(m_c, w);
        Sync();
    }
    void Destroy(uint32_t w)
    {
        xcb_destroy_window(m_c, w);
        Sync();
    }
    // RandR 1.5 monitor of that name and area (no outputs behind it). Sent as raw bytes: the
    // generated SetMonitor request of this libxcb version does not serialise its monitor info
    // and breaks the connection.
    bool SetMonitor(const std::string& name, int x, int y, int width, int height)
    {
        const xcb_query_extension_reply_t* randr = xcb_get_extension_data(m_c, &xcb_randr_id);
        if (!randr || !randr->present)
            return false;
        struct Request {
            uint8_t major;
            uint8_t minor;
            uint16_t length;
            uint32_t window;
            xcb_randr_monitor_info_t info;
        } request{};
        // 4 bytes of header, 4 of window and 24 of monitor info make 32, so the length field,
        // counted in 4-byte units, is 8.
        static_assert(sizeof(Request) == 32, "RRSetMonitor without outputs is 8 words");
        request.major = randr->major_opcode;
        request.minor = XCB_RANDR_SET_MONITOR;
        request.length = sizeof(Request) / 4;
        request.window = m_screen->root;
        request.info.name = Atom(name.c_str());
        request.info.x = static_cast<int16_t>(x);
        request.info.y = static_cast<int16_t>(y);
        request.info.width = static_cast<uint16_t>(width);
        request.info.height = static_cast<uint16_t>(height);
        // Assumes 4 pixels per millimetre: a width of 1920 gives 480 mm.
        request.info.width_in_millimeters = static_cast<uint32_t>(width / 4);
        request.info.height_in_millimeters = static_cast<uint32_t>(height / 4);
        struct iovec parts[3];  // xcb needs two spare entries in front
        parts[2].iov_base = &request;
        parts[2].iov_len = sizeof(request);
        xcb_protocol_request_t protocol{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        // Raw mode leaves the header as filled in above, and checked mode keeps an error for
        // xcb_request_check, which also waits until the server has handled the request.
        const unsigned sequence = xcb_send_request(m_c, XCB_REQUEST_CHECKED | XCB_REQUEST_RAW, parts + 2, &protocol);
        xcb_generic_error_t* error = xcb_request_check(m_c, xcb_void_cookie_t{sequence});
        const bool ok = error == nullptr && !xcb_connection_has_error(m_c);
        std::free(error);
        return ok;
    }
    // Requests of one connection are handled in order, so this reply proves the earlier ones are
    // done.
    void Sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }
    xcb_atom_t Atom(const char* name)
    {
        // The 0 makes the server create a missing atom; a failed request yields atom 0.
        auto* r = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        std::free(r);
        return a;
    }

private:
    xcb_connection_t* m_c = nullptr;
    xcb_screen_t* m_screen = nullptr;
};

}  // namespace tstest
