#pragma once
// Looks and small helpers shared by several widgets.
#include <QString>

class QObject;
class QWidget;

// The live button of the toolbar and of the floating bar: "BeginLive" while not live,
// "StopLive" while live (normal, hover and pressed pictures, centred, no border).
QString TsLiveButtonStyle(bool bLive);

// Server text on a button or in a menu: a single "&" would turn into a mnemonic and vanish.
QString TsButtonText(const QString& text);

// The answer to a feature whose dialog this build does not have yet.
void TsShowNotOpenYet(QWidget* parent);

// "hh:mm:ss" of whole seconds; hours are not bounded (a lesson may run past a day).
QString TsFormatHms(qint64 seconds);
