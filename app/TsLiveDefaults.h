#pragma once
// What a live setting means while its key is absent (a fresh program folder): what the output
// manager encodes with and what the live-settings dialogs show, so a teacher who opens them
// sees what goes out. A key that is present is taken as it stands, wherever it is read.
#include <QString>

// The default of a live-settings key; a null string for a key without one.
QString TsLiveSettingDefault(const char* key);

// The stored value of a live-settings key, or its default when the key is absent.
QString TsReadLiveSetting(const char* key);
