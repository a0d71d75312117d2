// gtest main with a QApplication, so widget, timer and queued-signal tests run on a real
// GUI thread. The platform is offscreen unless QT_QPA_PLATFORM says otherwise.
#include "TestApplication.h"

#include <QByteArray>

#include <csignal>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return RunTestsInApplication(argc, argv);
}
