#pragma once
// Copies areas of the X screen (the root window, so every window shows as it is on screen) into
// bottom-up BGRA pictures. Owns its own connection and, when the server offers MIT-SHM, one
// shared segment the size of the root; otherwise each copy goes through GetImage. Made, used
// and destroyed on one thread (the capture thread).
#include <QRect>

#include <cstdint>
#include <memory>

struct xcb_connection_t;

class TsScreenGrabber {
public:
    // Null (logged) when the display does not answer or its pixels are not 32 bits.
    static std::unique_ptr<TsScreenGrabber> Create(const char* displayName = nullptr);
    ~TsScreenGrabber();
    TsScreenGrabber(const TsScreenGrabber&) = delete;
    TsScreenGrabber& operator=(const TsScreenGrabber&) = delete;

    QRect RootRect() const { return QRect(0, 0, m_rootWidth, m_rootHeight); }
    bool UsesSharedMemory() const { return m_shmAddress != nullptr; }

    // Copies `area` (root coordinates) into out (area.width() x area.height() x 4 bytes, rows
    // bottom-up). Parts outside the root are black. False, with out black, when the server
    // did not answer.
    bool Grab(const QRect& area, uint8_t* out);

    enum class WindowState { kViewable, kUnmapped, kGone };
    // The screen area of the window's top-level frame (the window itself when no window
    // manager frames it), borders included; *area is set only for a viewable window.
    WindowState FrameArea(uint32_t window, QRect* area);

    // True once the connection failed (the X server went away): nothing comes through it again.
    bool IsConnectionBroken() const;

private:
    TsScreenGrabber() = default;
    bool AttachSegment();
    void DetachSegment();
    // Top-down rows of the clipped area into the picture at its place, flipped.
    bool Fetch(const QRect& clipped, const uint8_t** rows, int* stride, void** reply);

    xcb_connection_t* m_connection = nullptr;
    uint32_t m_root = 0;
    int m_rootWidth = 0;
    int m_rootHeight = 0;
    uint32_t m_segment = 0;
    int m_shmId = -1;
    void* m_shmAddress = nullptr;
    size_t m_shmSize = 0;
};
