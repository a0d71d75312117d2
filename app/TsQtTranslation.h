#pragma once
// Qt's own texts (the file dialog, message box buttons, context menus) in Chinese, like the rest
// of the client: Qt's Chinese translation, installed on the application before any window is
// built.
#include <QLibraryInfo>
#include <QString>

class QCoreApplication;

// Loads "qtbase_zh_CN" from folder and installs it on app (which owns it). Returns false, with
// one log line, when the translation is not there; Qt's texts then stay in English.
bool TsInstallQtTranslation(QCoreApplication* app,
                            const QString& folder = QLibraryInfo::location(QLibraryInfo::TranslationsPath));
