#pragma once
// config.ini in the program folder: [LOG] for the log set-up, [SERVER] for the hosts of the
// classroom server (port 9092) and of the education web service.
#include <QString>

// Value of group/key in <program folder>/config.ini, or defaultValue when the file or key is missing.
QString TsConfigValue(const QString& group, const QString& key, const QString& defaultValue = QString());

// [SERVER] classroom_host and web_host; 127.0.0.1 when not set.
QString TsClassroomHost();
// [SERVER] classroom_port; 9092 when not set or not a port number.
int TsClassroomPort();
QString TsWebHost();
