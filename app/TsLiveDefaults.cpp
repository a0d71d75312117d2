/*
 * Answers what a live setting is worth: the stored value if the key exists, otherwise a built-in
 * default. TsReadLiveSetting and TsPeekLiveSetting differ only in how they reach the settings
 * store, and both fall back on TsLiveSettingDefault. A separate table turns an aspect and
 * resolution pair into the picture size and bit rate.
 */
#include "TsLiveDefaults.h"

#include "TSCommon.h"
#include "TSEducationConfigManger.h"
#include "TsSingleton.h"

#include <cstring>

namespace {

struct LiveDefault {
    const char* key;
    const char* value;
};

const LiveDefault kLiveDefaults[] = {
    {"live_video_aspect_ratio", "16:9"}, {"live_video_resolution", "gaoqing"}, {"live_video_fps", "25"},
    {"live_video_keyint", "2"},          {"live_audio_sample_rate", "48000"},  {"live_audio_bitrate", "96"},
    {"live_video_scale_by_bili", "1"},   {"live_mp4_save", "0"},               {"live_video_control_mode", "VBR"},
};

struct ResolutionEntry {
    const char* aspect;
    const char* resolution;
    TsLiveVideoSize size;
};

// For example, "16:9" with "biaoqing" gives 960x540 at 800 * 1024 = 819200.
const ResolutionEntry kResolutions[] = {
    {"16:9", "gaoqing", {1280, 720, 1200 * 1024}}, {"16:9", "biaoqing", {960, 540, 800 * 1024}},
    {"16:9", "puqing", {640, 360, 500 * 1024}},    {"4:3", "gaoqing", {1024, 768, 1200 * 1024}},
    {"4:3", "biaoqing", {800, 600, 800 * 1024}},   {"4:3", "puqing", {320, 240, 500 * 1024}},
};

}  // namespace

QString TsLiveSettingDefault(const char* key)
{
    for (const LiveDefault& fallback : kLiveDefaults) {
        if (std::strcmp(fallback.key, key) == 0)
            return QString::fromLatin1(fallback.value);
    }
    // Kept out of the table because the program folder is only known at run time.
    if (std::strcmp(key, "live_mp4_save_path") == 0)
        return QString::fromStdString(GetModuleDir()) + "/video_save_";
    return QString();
}

QString TsReadLiveSetting(const char* key)
{
    QString value;
    TSEducationConfigManger* settings = TSEducationConfigManger::GetInstance();
    // The return value decides, not the text: a key stored with an empty value is returned empty,
    // without the default.
    if (settings && settings->getUserConfig(key, &value))
        return value;
    return TsLiveSettingDefault(key);
}

QString TsPeekLiveSetting(const char* key)
{
    QString value;
    TSEducationConfigManger* settings = TsSingletonHolder<TSEducationConfigManger>::Peek();
    if (settings && settings->getUserConfig(key, &value))
        return value;
    return TsLiveSettingDefault(key);
}

bool TsLookUpLiveVideoSize(const QString& aspect, const QString& resolution, TsLiveVideoSize* size)
{
    for (const ResolutionEntry& entry : kResolutions) {
        // The match is exact, including case. With no match *size keeps its old content; a null
        // size just asks whether the pair exists.
        if (aspect == QLatin1String(entry.aspect) && resolution == QLatin1String(entry.resolution)) {
            if (size)
                *size = entry.size;
            return true;
        }
    }
    return false;
}
