/*
 * Looks up single settings in the config.ini beside the program, building a QSettings for each
 * call, and falls back to defaults where the text is unusable.
 */
#include "TsConfigIni.h"

#include "TSCommon.h"

#include <QSettings>

QString TsConfigValue(const QString& group, const QString& key, const QString& defaultValue)
{
    const QString path = QString::fromStdString(AnsiToUtf8(GetModuleDir() + "/config.ini"));
    QSettings settings(path, QSettings::IniFormat);
    const QString value = settings.value(group + "/" + key, defaultValue).toString().trimmed();
    // A key that is present but blank, such as "   ", counts as not set.
    return value.isEmpty() ? defaultValue : value;
}

QString TsClassroomHost()
{
    return TsConfigValue("SERVER", "classroom_host", "127.0.0.1");
}

int TsClassroomPort()
{
    bool ok = false;
    const int port = TsConfigValue("SERVER", "classroom_port").toInt(&ok);
    // "65535" is taken; "0", "65536", "abc" and an empty value give 9092.
    return ok && port > 0 && port < 65536 ? port : 9092;
}

QString TsWebHost()
{
    return TsConfigValue("SERVER", "web_host", "127.0.0.1");
}
