// The private PulseAudio daemon the sound tests stand on, and the device list they register
// their sources in.
#include "PulseAudioServer.h"
#include "TsDShowDeviceDiscovery.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

namespace {

// Runs a private sound daemon through its two endings, the server object's destructor and an
// explicit Kill, and checks that each leaves no process; the destructor must also remove the
// daemon's folder. A separate test fills the process-wide device list and checks lookup by name.
bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

TEST(PulseAudioServerTest, ServesItsModulesAndLeavesNothingBehind)
{
    // Kept outside the inner block because they are checked after the server object is destroyed.
    std::string folder;
    int pid = -1;
    {
        tstest::PulseAudioServer server({"module-null-sink sink_name=ts_out rate=48000 channels=2 format=float32le"});
        ASSERT_TRUE(server.ok());
        folder = server.folder();
        pid = server.pid();
        std::string info;
        ASSERT_EQ(server.RunTool({"pactl", "info"}, &info), 0) << info;
        EXPECT_NE(info.find("Default Sink: ts_out"), std::string::npos) << info;
        EXPECT_NE(info.find(server.server()), std::string::npos) << info;
    }
    EXPECT_FALSE(Exists(folder));
    // Signal 0 delivers nothing and only asks whether the pid exists. An unreaped child would
    // still count as existing.
    EXPECT_NE(::kill(pid, 0), 0) << "daemon still running";
}

TEST(PulseAudioServerTest, KillLeavesNoDaemon)
{
    tstest::PulseAudioServer server({});
    ASSERT_TRUE(server.ok());
    const int pid = server.pid();
    server.Kill();
    EXPECT_NE(::kill(pid, 0), 0);
    // The server object is still alive here, so only Kill can have made the tool fail.
    EXPECT_NE(server.RunTool({"pactl", "info"}), 0);
}

TEST(DeviceDiscoveryTest, AudioLookupTakesTheFirstExactMatch)
{
    TsDShowDeviceDiscovery* discovery = TsDShowDeviceDiscovery::GetInstance();
    ASSERT_EQ(discovery, TsDShowDeviceDiscovery::GetInstance());
    // The two entries sharing a name differ in every other field, so each check below shows which
    // was returned.
    discovery->SetAudioDevicesForTest({{"测试麦克风", "first", 3, 70}, {"Mic", "m", -1, 50}, {"测试麦克风", "second", 4, 20}});

    DShowAudioDevice found;
    ASSERT_TRUE(discovery->FindAudioDeviceByName("测试麦克风", found));
    EXPECT_EQ(found.displayName, "first");
    EXPECT_EQ(found.waveInId, 3);
    EXPECT_EQ(found.inputLevel, 70);

    DShowAudioDevice untouched{"keep", "keep", 9, 9};
    EXPECT_FALSE(discovery->FindAudioDeviceByName("mic", untouched));  // case matters
    EXPECT_EQ(untouched.displayName, "keep");

    std::vector<DShowAudioDevice> all;
    discovery->GetAudioDevices(all);
    EXPECT_EQ(all.size(), 3u);
    // The list belongs to the singleton and would otherwise outlast this test.
    discovery->SetAudioDevicesForTest({});
}

}  // namespace
