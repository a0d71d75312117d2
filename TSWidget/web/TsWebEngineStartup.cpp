#include "TsWebEngineStartup.h"

#include <QByteArray>
#include <QtGlobal>

#include <unistd.h>

void TsPrepareWebEngine()
{
    // Chromium refuses to start its sandbox as root and the web engine then aborts; only
    // there do we run unsandboxed.
    if (geteuid() != 0)
        return;
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--no-sandbox"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags + " --no-sandbox").trimmed());
}
