#pragma once
// Crash-dump handler: while installed, a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// and std::terminate, which ends in abort) writes one minidump into the dump folder, then the
// previous handlers are put back and the signal ends the process as it would have.
// Dumps are always written in process: there is no crash server to hand them to on Linux.
// start and stop are called on the GUI thread (main window constructor and closeEvent).
#include <string>

class TsExceptionHandler {
public:
    // The handler object; it carries no state, so any instance works the same.
    static TsExceptionHandler* GetInstance();

    // Installs the handler: 0 when installed (or already installed), -1 when it could not be
    // (dump folder not creatable, signal set-up failed); the program then runs without dumps.
    int start();
    // Removes the handler and puts the previous ones back; does nothing when none is installed.
    void stop();

    // Names kept for callers written against the earlier interface.
    int Start() { return start(); }
    void Stop() { stop(); }

    bool IsStarted() const;
    // Folder the dumps are written to:
    // ${XDG_STATE_HOME:-$HOME/.local/state}/dumps/TSEducationClientEx/64.
    std::string DumpDir() const;
};
