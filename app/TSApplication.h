#pragma once
// The program's start-up and teardown, shared by main and by the test programs that start the
// client in a child process.
#include <functional>

class TSEducationClientEx;

struct TsClientOptions {
    // The test programs that check the window and the single instance start without the login
    // step; the program itself always logs in first.
    bool skipLogin = false;
    // Test programs only: called once the main window is built, before the login step, to drive
    // the real widgets from inside. The program never sets it.
    std::function<void(TSEducationClientEx*)> afterWindowBuilt;
};

// Builds the application, the main window and the login step, runs the event loop and tears
// everything down in order: threads stopped, singletons destroyed newest first (the settings are
// written), then the QApplication. Returns the process exit code.
int TsRunClient(int argc, char** argv, const TsClientOptions& options = TsClientOptions());
