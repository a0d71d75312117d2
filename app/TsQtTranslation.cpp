/*
 * Loads a translation file and installs it on the application, reporting either step's failure the
 * same way.
 */
#include "TsQtTranslation.h"

#include "TsLog.h"

#include <QCoreApplication>
#include <QTranslator>

bool TsInstallQtTranslation(QCoreApplication* app, const QString& folder)
{
    auto* translator = new QTranslator(app);
    const QString name = QStringLiteral("qtbase_zh_CN");
    if (!translator->load(name, folder) || !QCoreApplication::installTranslator(translator)) {
        TS_LOG_WARNING("Qt's Chinese translation %s not loaded from %s; Qt's dialogs stay in English",
                       name.toUtf8().constData(), folder.toUtf8().constData());
        // Without this, app as parent would keep the unused translator until its own destruction.
        delete translator;
        return false;
    }
    return true;
}
