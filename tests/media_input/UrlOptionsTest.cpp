/*
 * Checks which FFmpeg options CUrlSourceProcess::BuildOptions chooses for a URL's protocol, and
 * which site address SiteUrl reads from config.ini. The dictionary is copied into a std::map and
 * compared whole, so a surplus option fails the test as surely as an absent one.
 */
#include "CUrlSourceProcess.h"
#include "TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <map>

namespace {

std::map<std::string, std::string> Entries(AVDictionary* dict)
{
    std::map<std::string, std::string> entries;
    const AVDictionaryEntry* entry = nullptr;
    // Handing the previous entry back makes av_dict_get go on after it; null ends the walk.
    while ((entry = av_dict_get(dict, "", entry, AV_DICT_IGNORE_SUFFIX)))
        entries[entry->key] = entry->value;
    return entries;
}

TEST(CUrlSourceOptionsTest, OptionsFollowTheProtocol)
{
    const std::string site = "http://edu.example.test/";
    const struct {
        const char* url;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"rtmp://10.0.0.1/live/a", {{"rw_timeout", "10000000"}, {"rtmp_pageurl", site}}},
        {"RTMP://10.0.0.1/live/a", {{"rw_timeout", "10000000"}, {"rtmp_pageurl", site}}},
        {"http://10.0.0.1/a.flv",
         {{"rw_timeout", "10000000"}, {"user_agent", "TesuPlayer"}, {"headers", "Referer: " + site + "\r\n"}}},
        {"rtsp://10.0.0.1/cam",
         {{"rtsp_transport", "tcp"}, {"timeout", "10000000"}, {"user_agent", "TesuPlayer"}}},
        {"udp://239.0.0.1:1234", {{"rw_timeout", "10000000"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        AVDictionary* dict = CUrlSourceProcess::BuildOptions(c.url, site);
        // Exactly these: no "live" or "stimeout" (gone from FFmpeg), no Referer on RTMP.
        EXPECT_EQ(Entries(dict), c.expected);
        // BuildOptions leaves the dictionary to its caller, so each round frees its own.
        av_dict_free(&dict);
    }
}

TEST(CUrlSourceOptionsTest, SiteAddressComesFromTheWebHost)
{
    tstest::TempProgramDir home;
    // Asked before config.ini is written, so the loopback address is the fallback. The second call
    // must see the new host, so SiteUrl may not keep its first answer.
    EXPECT_EQ(CUrlSourceProcess::SiteUrl(), "http://127.0.0.1/");
    QFile ini(home.file("config.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[SERVER]\nweb_host=edu.example.test\n");
    ini.close();
    EXPECT_EQ(CUrlSourceProcess::SiteUrl(), "http://edu.example.test/");
}

}  // namespace
