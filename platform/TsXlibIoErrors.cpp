/*
 * Swaps Xlib's process-wide I/O error handler for one that records the loss in an atomic flag and
 * then calls the program back. The flag is set first, so the callback already sees the display as
 * lost, and nothing here clears it again.
 */
#include "TsXlibIoErrors.h"

#include <X11/Xlib.h>

#include <atomic>

namespace {
std::atomic<bool> g_lost{false};
std::atomic<TsDisplayLostCallback> g_onLost{nullptr};
XIOErrorHandler g_replaced = nullptr;
bool g_installed = false;

int OnIoError(Display*)
{
    g_lost.store(true, std::memory_order_release);
    if (TsDisplayLostCallback onLost = g_onLost.load(std::memory_order_acquire))
        onLost();
    // Xlib now calls the display's exit handler: exit(1), unless the display survives.
    return 0;
}

// Returning is the whole effect: it takes the place of the exit handler that would end the
// process.
void ReturnFromIoError(Display*, void*) {}
}  // namespace

void TsSetXlibIoErrorCallback(TsDisplayLostCallback onLost)
{
    g_onLost.store(onLost, std::memory_order_release);
    // A further non-null callback just changes the pointer. Installing twice would save our own
    // handler as the one to restore.
    if (onLost && !g_installed) {
        g_replaced = XSetIOErrorHandler(OnIoError);
        g_installed = true;
    } else if (!onLost && g_installed) {
        XSetIOErrorHandler(g_replaced);
        g_replaced = nullptr;
        g_installed = false;
    }
}

void TsSurviveXlibIoErrors(void* display)
{
    if (display)
        XSetIOErrorExitHandler(static_cast<Display*>(display), ReturnFromIoError, nullptr);
}

bool TsDisplayLost()
{
    return g_lost.load(std::memory_order_acquire);
}

void TsMarkDisplayLost()
{
    g_lost.store(true, std::memory_order_release);
}
