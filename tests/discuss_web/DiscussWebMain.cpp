// gtest main for the web view: the engine is prepared before QApplication, with contexts
// shared as the web engine requires.
#include "TestApplication.h"
#include "TsWebEngineStartup.h"

#include <QCoreApplication>

#include <csignal>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    TsPrepareWebEngine();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return RunTestsInApplication(argc, argv);
}
