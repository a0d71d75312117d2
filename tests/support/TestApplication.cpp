#include "TestApplication.h"

#include "TestSupport.h"
#include "TsSingleton.h"

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

int RunTestsInApplication(int argc, char** argv)
{
    // No session bus for this process nor for any it starts, whatever the caller has: a test
    // run talks to no desktop's bus and starts none of its own.
    qputenv("DBUS_SESSION_BUS_ADDRESS", tstest::kNoSessionBus);
    // Without a session's runtime folder, Qt and the sound libraries make their own in the temp
    // folder and leave it there; a private one for the run goes when the run ends.
    std::unique_ptr<QTemporaryDir> runtimeDir;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        runtimeDir = std::make_unique<QTemporaryDir>();
        if (runtimeDir->isValid())
            qputenv("XDG_RUNTIME_DIR", runtimeDir->path().toUtf8());
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
        // As the client does on exit: singletons go while the application exists, and their
        // threads (the classroom connection's network thread) are joined before static
        // destruction instead of running into it.
        tssingleton::DestroyAll();
    }
    if (runtimeDir)
        qunsetenv("XDG_RUNTIME_DIR");
    return result;
}
