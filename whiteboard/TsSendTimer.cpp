#include "TsSendTimer.h"

TsSendTimer::TsSendTimer(QObject* parent) : QObject(parent) {}
