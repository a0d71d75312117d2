#pragma once
// Finding and raising top-level windows of other programs by their exact title (EWMH).
#include <cstdint>
#include <string>
#include <vector>

struct TsX11Window {
    uint32_t id = 0;
    std::string title;  // UTF-8 (_NET_WM_NAME, else WM_NAME)
};

// Top-level windows: the window manager's client list when there is one, else the root's
// children that are on screen (Xvfb without a window manager). Empty when no display answers.
std::vector<TsX11Window> TsListTopLevelWindows(const char* displayName = nullptr);

// Id of the first top-level window whose title is exactly utf8Title; 0 when none.
uint32_t TsFindWindowByTitle(const std::string& utf8Title, const char* displayName = nullptr);

// Maps, raises and activates the window (asks the window manager through _NET_ACTIVE_WINDOW
// and restacks it directly for displays without one). False when the display is unreachable.
bool TsRaiseWindow(uint32_t window, const char* displayName = nullptr);

// Ids of the root's children from bottom to top, as the server stacks them.
std::vector<uint32_t> TsStackingOrder(const char* displayName = nullptr);
