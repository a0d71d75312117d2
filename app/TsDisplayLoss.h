#pragma once
// The X display going away under the running client (the X server killed, the desktop or remote
// session ended). Qt's xcb platform warns and then calls exit(1) from the event loop, and Xlib
// calls exit(1) from whichever thread met the broken connection first (the SDL video thread);
// exit() under the program's live threads crashed the client and left its recording unfinished.
// While this guard lives, either news reaches the GUI thread, which runs the stop it was given:
// the same stop as on a termination, without touching the display.
#include <functional>

class TsDisplayLossGuard {
public:
    // Exit code of a client whose display went away.
    static constexpr int kExitCode = 1;

    // After the QApplication (Qt installs its own Xlib handler when it connects). `stop` runs
    // once, on the GUI thread, and ends the process; it may return only when it declines
    // (the ordinary teardown already runs).
    explicit TsDisplayLossGuard(std::function<void()> stop);
    ~TsDisplayLossGuard();
    TsDisplayLossGuard(const TsDisplayLossGuard&) = delete;
    TsDisplayLossGuard& operator=(const TsDisplayLossGuard&) = delete;
};
