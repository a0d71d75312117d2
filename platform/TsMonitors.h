#pragma once
// Monitors of the X display, from RandR (1.5 monitors, else the screen as one monitor).
#include <string>
#include <vector>

struct TsMonitor {
    std::string name;  // RandR monitor name (e.g. "HDMI-1"), or "screen" for the whole screen
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
};

// Opens its own connection to $DISPLAY (or displayName); empty when no display answers.
std::vector<TsMonitor> TsEnumerateMonitors(const char* displayName = nullptr);
