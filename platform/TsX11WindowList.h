#pragma once
// The program windows a user could pick for window capture, top-most first: the window
// manager's client list in stacking order (_NET_CLIENT_LIST_STACKING, else _NET_CLIENT_LIST,
// else the root's children as the server stacks them when no window manager runs), without
// windows that are unmapped, hidden (_NET_WM_STATE_HIDDEN), tool-like (a window type other than
// normal or dialog, or override-redirect), smaller than 2 x 2 or untitled.
#include "TsX11Windows.h"

#include <vector>

// Titles are UTF-8 (_NET_WM_NAME, else WM_NAME). Empty when no display answers.
std::vector<TsX11Window> TsListProgramWindows(const char* displayName = nullptr);
