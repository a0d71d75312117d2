/*
 * Builds strings that widgets share, from button style sheets to clock texts, and shows one common
 * notice; nothing here keeps state between calls.
 */
#include "TsWidgetStyles.h"

#include "TsMessageBox.h"


QString TsLiveButtonStyle(bool bLive)
{
    const QString set = bLive ? QStringLiteral("StopLive") : QStringLiteral("BeginLive");
    const QString base = QStringLiteral(":/TSEducationClientEx/Resources/Navigation/") + set;
    // One arg() call fills all three %1 places with the same base path; only the _1, _2 and _3
    // endings differ.
    return QStringLiteral("QPushButton{border:none;background-repeat:no-repeat;background-position:center;"
                          "background-image:url(%1_1.png);}"
                          "QPushButton:hover{background-image:url(%1_2.png);}"
                          "QPushButton:pressed{background-image:url(%1_3.png);}")
        .arg(base);
}

QString TsButtonText(const QString& text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return escaped;
}

void TsShowNotOpenYet(QWidget* parent)
{
    TsMessageBox::information(parent, QStringLiteral("提示"), QStringLiteral("该功能暂未开放"));
}

// Negative input counts as 0. For 90061 seconds, hours are 25 and rest is 61, giving "25:01:01".
QString TsFormatHms(qint64 seconds)
{
    if (seconds < 0)
        seconds = 0;
    const qint64 hours = seconds / 3600;
    const qint64 rest = seconds - hours * 3600;
    return QStringLiteral("%1:%2:%3")
        .arg(hours, 2, 10, QLatin1Char('0'))
        .arg(rest / 60, 2, 10, QLatin1Char('0'))
        .arg(rest % 60, 2, 10, QLatin1Char('0'));
}
