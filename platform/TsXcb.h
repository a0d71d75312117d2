#pragma once
// Small RAII owners for xcb connections and replies.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <xcb/xcb.h>

struct TsXcbConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using TsXcbConnection = std::unique_ptr<xcb_connection_t, TsXcbConnectionDeleter>;

struct TsFreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using TsXcbReply = std::unique_ptr<T, TsFreeDeleter>;

// Connects to the display; null when it cannot. screenOut receives the default screen.
TsXcbConnection TsXcbConnect(const char* displayName, xcb_screen_t** screenOut);
xcb_atom_t TsXcbAtom(xcb_connection_t* c, const char* name, bool onlyIfExists = false);
