#include "TSApplication.h"

#include "TSEducationClientEx.h"
#include "FrameHolder.h"
#include "TSEducationClientExMedia.h"
#include "TSLoginDlg.h"
#include "TsFloatBar.h"
#include "TsDisplayLoss.h"
#include "TsLibraryLogs.h"
#include "TsLogSetup.h"
#include "TsQtTranslation.h"
#include "TsResources.h"
#include "TsSingleton.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_terminatePipe[2] = {-1, -1};

void OnTerminateSignal(int)
{
    const char byte = 1;
    (void)!write(g_terminatePipe[1], &byte, 1);  // async-signal-safe hand-over to the event loop
}

// SIGTERM, SIGINT and SIGHUP (session end, Ctrl+C) leave every event loop, so the ordinary
// teardown runs: the broadcast stops, the recording is finished and the settings are written.
class TerminateSignals {
public:
    TerminateSignals()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_terminatePipe) != 0)
            return;
        m_notifier = std::make_unique<QSocketNotifier>(g_terminatePipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [] {
            char byte;
            (void)!read(g_terminatePipe[0], &byte, 1);
            QCoreApplication::exit(0);
        });
        struct sigaction action {};
        action.sa_handler = OnTerminateSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            sigaction(signal, &action, nullptr);
    }
    ~TerminateSignals()
    {
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            std::signal(signal, SIG_DFL);
        m_notifier.reset();
        for (int& fd : g_terminatePipe) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace

int TsRunClient(int argc, char** argv, const TsClientOptions& options)
{
    // Nothing on the console from the first line on: what is logged before the main window
    // sets up the log folder is held and written there, and the libraries log through us.
    TsConfigureAllocator();
    TsStartLogging();
    TsRouteLibraryLogs();

    // Writes to a closed socket (RTMP, websocket) must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    int exitCode = 0;
    {
        QApplication app(argc, argv);
        TsInstallQtTranslation(&app);
        TsInitResources();
        TerminateSignals terminateSignals;

        auto window = std::make_unique<TSEducationClientEx>();
        std::unique_ptr<TSLoginDlg> loginDialog;
        bool tearingDown = false;
        // The display gone: the same stop as below, but the widgets are left alone (drawing them
        // or destroying their windows would talk to a dead X server) and the process ends here,
        // from inside the event loop that noticed.
        TsDisplayLossGuard displayLoss([&] {
            if (tearingDown)
                return;
            tearingDown = true;
            window->StopServices();
            TsMediaReleaseOutputSink();
            tssingleton::DestroyAll();
            TsEndLibraryLogs();
            TsShutdownLogging();
            std::fflush(nullptr);
            _exit(TsDisplayLossGuard::kExitCode);
        });
        if (!window->ShouldExit()) {
            if (options.afterWindowBuilt)
                options.afterWindowBuilt(window.get());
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
        tearingDown = true;
        loginDialog.reset();
        window->StopServices();
        std::unique_ptr<TsFloatBar> floatBar(window->takeFloatBar());
        floatBar.reset();
        window.reset();
        TsMediaReleaseOutputSink();
        tssingleton::DestroyAll();
    }
    TsEndLibraryLogs();
    TsShutdownLogging();
    return exitCode;
}
