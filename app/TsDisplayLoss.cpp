#include "TsDisplayLoss.h"

#include "TsLog.h"
#include "TsXlibIoErrors.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>

namespace {
std::function<void()> g_stop;  // GUI thread only
bool g_stopping = false;       // GUI thread only
std::atomic<QtMessageHandler> g_previousQtHandler{nullptr};
std::atomic<bool> g_reported{false};

bool OnGuiThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void StopNow()
{
    if (g_stopping || !g_stop)
        return;
    g_stopping = true;
    g_stop();
}

void Report(const char* where)
{
    if (!g_reported.exchange(true))
        TS_LOG_ERROR("the X display is gone (%s): stopping as on a termination", where);
}

// Any thread that met an I/O error on an Xlib display.
void OnXlibLoss()
{
    Report("Xlib I/O error");
    if (OnGuiThread())
        StopNow();
    else
        QMetaObject::invokeMethod(QCoreApplication::instance(), &StopNow, Qt::QueuedConnection);
}

// Qt's xcb platform says this on the GUI thread, from its event processing, just before it calls
// exit(1): the stop runs from here and the process ends before Qt's exit is reached.
void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (QtMessageHandler previous = g_previousQtHandler.load())
        previous(type, context, message);
    if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke")) && OnGuiThread()) {
        TsMarkDisplayLost();
        Report("Qt's X connection");
        StopNow();
    }
}
}  // namespace

TsDisplayLossGuard::TsDisplayLossGuard(std::function<void()> stop)
{
    g_stop = std::move(stop);
    g_stopping = false;
    g_previousQtHandler = qInstallMessageHandler(OnQtMessage);
    TsSetXlibIoErrorCallback(OnXlibLoss);
}

TsDisplayLossGuard::~TsDisplayLossGuard()
{
    TsSetXlibIoErrorCallback(nullptr);
    qInstallMessageHandler(g_previousQtHandler.load());
    g_previousQtHandler = nullptr;
    g_stop = nullptr;
}
