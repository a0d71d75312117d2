#include "TSApplication.h"

#include "TSEducationClientEx.h"
#include "TSLoginDlg.h"
#include "TsFloatBar.h"
#include "TsLogSetup.h"
#include "TsResources.h"
#include "TsSingleton.h"

#include <QApplication>

#include <csignal>
#include <memory>

int TsRunClient(int argc, char** argv, const TsClientOptions& options)
{
    // Writes to a closed socket (RTMP, websocket) must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    int exitCode = 0;
    {
        QApplication app(argc, argv);
        TsInitResources();

        auto window = std::make_unique<TSEducationClientEx>();
        std::unique_ptr<TSLoginDlg> loginDialog;
        if (!window->ShouldExit()) {
            bool loggedIn = true;
            if (!options.skipLogin) {
                loginDialog = std::make_unique<TSLoginDlg>();
                loggedIn = loginDialog->exec() == QDialog::Accepted;
            }
            if (loggedIn) {
                window->show();
                exitCode = app.exec();
            }
        }

        // Teardown, in order: the dialog, the services and their threads, the window and its
        // floating bar, then every singleton newest first (settings written back, classroom
        // connection closed) while the QApplication still exists.
        loginDialog.reset();
        window->StopServices();
        std::unique_ptr<TsFloatBar> floatBar(window->takeFloatBar());
        floatBar.reset();
        window.reset();
        tssingleton::DestroyAll();
    }
    TsShutdownLogging();
    return exitCode;
}
