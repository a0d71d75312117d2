#pragma once
// Looks shared by several widgets.
#include <QString>

// The live button of the toolbar and of the floating bar: "BeginLive" while not live,
// "StopLive" while live (normal, hover and pressed pictures, centred, no border).
QString TsLiveButtonStyle(bool bLive);
