#pragma once
// What a live setting means while its key is absent (a fresh program folder): what the output
// manager encodes with and what the live-settings dialogs show, so a teacher who opens them
// sees what goes out. A key that is present is taken as it stands, wherever it is read.
#include <QString>

#include <cstdint>

// The default of a live-settings key; a null string for a key without one.
QString TsLiveSettingDefault(const char* key);

// The stored value of a live-settings key, or its default when the key is absent.
QString TsReadLiveSetting(const char* key);

// As TsReadLiveSetting, without making the settings store: while none exists (a library used
// on its own), the default. For readers on media threads that must not create it.
QString TsPeekLiveSetting(const char* key);

// The picture the encoder makes for a 比例 ("16:9", "4:3") and 清晰度 ("gaoqing", "biaoqing",
// "puqing") pair, with its bit rate; false for a pair that names none.
struct TsLiveVideoSize {
    int32_t iWidth = 0;
    int32_t iHeight = 0;
    int32_t iBitRate = 0;
};
bool TsLookUpLiveVideoSize(const QString& aspect, const QString& resolution, TsLiveVideoSize* size);
