#pragma once
// A broken X connection under Xlib. Xlib's answer to an I/O error on a display is to print a
// line and call exit(1) from whichever thread noticed it first, and Qt's xcb platform installs
// a handler that does the same. exit() with the program's threads still running destroys
// statics under them: a lost X server (killed, or the desktop session ended) ended the client by
// a crash. Here an I/O error is only noted and handed to the program, which stops in order; a
// display marked with TsSurviveXlibIoErrors returns from the error, its calls failing from then on.

// Installs the process-wide I/O error handler; onLost runs on the thread that met the error,
// each time one is met (the first may come from any thread that owns a display). Qt installs a
// handler of its own when it connects, so this goes after the QApplication. Null removes ours
// and puts back the one it replaced.
using TsDisplayLostCallback = void (*)();
void TsSetXlibIoErrorCallback(TsDisplayLostCallback onLost);

// The display's I/O errors return to its caller instead of ending the process. `display` is an
// Xlib Display*; call it on the thread that owns the display, before the error can come.
void TsSurviveXlibIoErrors(void* display);

// True once an X connection of this process was found broken; from then on nothing may be
// drawn through it, and a thread that owns one stops using it.
bool TsDisplayLost();
// For connections the handler does not see (Qt's xcb connection reports its loss by itself).
void TsMarkDisplayLost();
