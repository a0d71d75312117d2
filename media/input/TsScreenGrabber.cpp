/*
 * Turns areas of the X screen into bottom-up pictures and finds where a window lies on that
 * screen. Create sets up the connection and tries to attach a shared segment. Grab then clips each
 * request to the root, has Fetch obtain top-down rows from the segment or a GetImage reply, and
 * copies them flipped into the caller's buffer. FrameArea yields a rectangle in the same root
 * coordinates that Grab takes. Each request waits for its reply, so one call finishes with the
 * segment before the next overwrites it.
 */
#include "TsScreenGrabber.h"

#include "TsLog.h"
#include "TsXcb.h"

#include <xcb/shm.h>

#include <algorithm>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

std::unique_ptr<TsScreenGrabber> TsScreenGrabber::Create(const char* displayName)
{
    xcb_screen_t* screen = nullptr;
    TsXcbConnection connection = TsXcbConnect(displayName, &screen);
    if (!connection) {
        TS_LOG_ERROR("screen capture: display \"%s\" does not answer", displayName ? displayName : "");
        return nullptr;
    }
    // ZPixmap pictures are copied as BGRA, which needs 32 bits per pixel at the root's depth.
    int bitsPerPixel = 0;
    const xcb_setup_t* setup = xcb_get_setup(connection.get());
    // Depth and storage size differ: a root of depth 24 may be stored in 32 bits per pixel, which
    // passes. With no entry for the root's depth the value stays 0 and Create fails.
    for (xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
        if (it.data->depth == screen->root_depth)
            bitsPerPixel = it.data->bits_per_pixel;
    }
    if (bitsPerPixel != 32) {
        TS_LOG_ERROR("screen capture: depth %d has %d bits per pixel, 32 needed", screen->root_depth, bitsPerPixel);
        return nullptr;
    }
    std::unique_ptr<TsScreenGrabber> grabber(new TsScreenGrabber());
    grabber->m_root = screen->root;
    grabber->m_rootWidth = screen->width_in_pixels;
    grabber->m_rootHeight = screen->height_in_pixels;
    // Ownership moves only after the last early return; from here the destructor disconnects.
    // AttachSegment needs the connection and the root size already set.
    grabber->m_connection = connection.release();
    if (!grabber->AttachSegment())
        TS_LOG_WARNING("screen capture: no MIT-SHM on this display, copying through GetImage");
    return grabber;
}

TsScreenGrabber::~TsScreenGrabber()
{
    // Detaching sends a request, so it has to come before the disconnect.
    DetachSegment();
    if (m_connection)
        xcb_disconnect(m_connection);
}

bool TsScreenGrabber::IsConnectionBroken() const
{
    return xcb_connection_has_error(m_connection) != 0;
}

bool TsScreenGrabber::AttachSegment()
{
    TsXcbReply<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(m_connection, xcb_shm_query_version(m_connection), nullptr));
    if (!version)
        return false;
    // Sized for the whole root, so any clipped area fits: 1920 x 1080 needs 8294400 bytes.
    m_shmSize = static_cast<size_t>(m_rootWidth) * m_rootHeight * 4;
    m_shmId = shmget(IPC_PRIVATE, m_shmSize, IPC_CREAT | 0600);
    if (m_shmId < 0)
        return false;
    void* address = shmat(m_shmId, nullptr, 0);
    // shmat reports failure as -1, not null. Nothing is attached yet, so the segment is removed
    // here or it would outlive the process.
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(m_shmId, IPC_RMID, nullptr);
        m_shmId = -1;
        return false;
    }
    m_segment = xcb_generate_id(m_connection);
    // Waits for the server's verdict, so the removal mark below is set only after the server has
    // tried to attach.
    xcb_generic_error_t* error =
        xcb_request_check(m_connection, xcb_shm_attach_checked(m_connection, m_segment, m_shmId, 0));
    // Marked for removal at once: the segment goes when the server and we have detached,
    // even if this process dies.
    shmctl(m_shmId, IPC_RMID, nullptr);
    if (error) {
        std::free(error);
        shmdt(address);
        m_shmId = -1;
        return false;
    }
    // Set last, since a non-null address is what Fetch and DetachSegment take as proof of a usable
    // segment.
    m_shmAddress = address;
    return true;
}

void TsScreenGrabber::DetachSegment()
{
    if (!m_shmAddress)
        return;
    xcb_shm_detach(m_connection, m_segment);
    // xcb buffers requests; the flush sends the detach out now.
    xcb_flush(m_connection);
    shmdt(m_shmAddress);
    m_shmAddress = nullptr;
    m_shmId = -1;
}

// On success the caller must free *reply, but only after copying, because *rows may point into it.
// On failure there is nothing to free. Rows in the segment last until the next Fetch.
bool TsScreenGrabber::Fetch(const QRect& clipped, const uint8_t** rows, int* stride, void** reply)
{
    const size_t bytes = static_cast<size_t>(clipped.width()) * clipped.height() * 4;
    if (m_shmAddress && bytes <= m_shmSize) {
        // The pixels go into the segment and the reply holds only their description; its arrival
        // means the server has finished writing.
        auto* answer = xcb_shm_get_image_reply(
            m_connection,
            xcb_shm_get_image(m_connection, m_root, static_cast<int16_t>(clipped.x()), static_cast<int16_t>(clipped.y()),
                              static_cast<uint16_t>(clipped.width()), static_cast<uint16_t>(clipped.height()), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment, 0),
            nullptr);
        if (!answer)
            return false;
        *reply = answer;
        *rows = static_cast<const uint8_t*>(m_shmAddress);
        *stride = clipped.width() * 4;
        return true;
    }
    auto* answer = xcb_get_image_reply(
        m_connection,
        xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, static_cast<int16_t>(clipped.x()),
                      static_cast<int16_t>(clipped.y()), static_cast<uint16_t>(clipped.width()),
                      static_cast<uint16_t>(clipped.height()), ~0u),
        nullptr);
    if (!answer)
        return false;
    // The stride comes from the length received: 40000 bytes for 10 rows give 4000. Grab never
    // passes an empty area, so the height is not zero.
    const int length = xcb_get_image_data_length(answer);
    if (length < static_cast<int>(bytes)) {
        std::free(answer);
        return false;
    }
    *reply = answer;
    *rows = xcb_get_image_data(answer);
    *stride = length / clipped.height();
    return true;
}

bool TsScreenGrabber::Grab(const QRect& area, uint8_t* out)
{
    const size_t rowBytes = static_cast<size_t>(area.width()) * 4;
    const QRect clipped = area.intersected(RootRect());
    // Only an area reaching past the root is cleared first; otherwise the copy overwrites every
    // byte.
    if (clipped != area)
        std::memset(out, 0, rowBytes * area.height());
    // An area wholly off the screen counts as success, with a black picture.
    if (clipped.isEmpty())
        return true;
    const uint8_t* rows = nullptr;
    int stride = 0;
    void* reply = nullptr;
    if (!Fetch(clipped, &rows, &stride, &reply)) {
        std::memset(out, 0, rowBytes * area.height());
        return false;
    }
    const size_t copyBytes = static_cast<size_t>(clipped.width()) * 4;
    // An area at (-100, -50) of 400 x 300 is clipped to (0, 0) of 300 x 250, giving left 100 and
    // top 50. Screen row 0 then lands in output row 249 and row 249 in output row 0, leaving rows
    // 250 to 299 black.
    const int left = clipped.x() - area.x();
    const int top = clipped.y() - area.y();
    for (int r = 0; r < clipped.height(); ++r) {
        const int bottomUpRow = area.height() - 1 - (top + r);
        std::memcpy(out + bottomUpRow * rowBytes + left * 4, rows + static_cast<size_t>(r) * stride, copyBytes);
    }
    std::free(reply);
    return true;
}

TsScreenGrabber::WindowState TsScreenGrabber::FrameArea(uint32_t window, QRect* area)
{
    xcb_generic_error_t* error = nullptr;
    TsXcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), &error));
    std::free(error);
    if (!attributes)
        return WindowState::kGone;
    // Viewable requires mapped ancestors too, so a mapped window inside an unmapped parent also
    // reports kUnmapped.
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        return WindowState::kUnmapped;
    // Walk up to the child of the root: the window manager's frame around the client.
    xcb_window_t top = window;
    // Each step is a round trip to the server; the limit bounds them. The parent is none when the
    // window given is itself a root.
    for (int depth = 0; depth < 32; ++depth) {
        TsXcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, top), nullptr));
        if (!tree)
            return WindowState::kGone;
        if (tree->parent == m_root || tree->parent == XCB_WINDOW_NONE)
            break;
        top = tree->parent;
    }
    TsXcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, top), nullptr));
    TsXcbReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        m_connection, xcb_translate_coordinates(m_connection, top, m_root, 0, 0), nullptr));
    // The window can vanish between two requests, so each reply is checked even after the earlier
    // ones succeeded.
    if (!geometry || !origin)
        return WindowState::kGone;
    // The translated origin lies inside the border. An origin of (102, 52) with border 2 and size
    // 640 x 480 becomes (100, 50) with 644 x 484.
    const int border = geometry->border_width;
    *area = QRect(origin->dst_x - border, origin->dst_y - border, geometry->width + 2 * border,
                  geometry->height + 2 * border);
    return WindowState::kViewable;
}
