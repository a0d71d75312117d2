#include "TsWidgetStyles.h"

QString TsLiveButtonStyle(bool bLive)
{
    const QString set = bLive ? QStringLiteral("StopLive") : QStringLiteral("BeginLive");
    const QString base = QStringLiteral(":/TSEducationClientEx/Resources/Navigation/") + set;
    return QStringLiteral("QPushButton{border:none;background-repeat:no-repeat;background-position:center;"
                          "background-image:url(%1_1.png);}"
                          "QPushButton:hover{background-image:url(%1_2.png);}"
                          "QPushButton:pressed{background-image:url(%1_3.png);}")
        .arg(base);
}
