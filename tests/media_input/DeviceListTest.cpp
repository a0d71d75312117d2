// Capture-device lists: V4L2 nodes answered from ioctl tables, virtual cameras, synthetic cards,
// PulseAudio sources of a private daemon, and lookups while the lists are rebuilt.
#include "MediaFixtures.h"
#include "PulseAudioServer.h"
#include "TsCaptureBackend.h"
#include "TestSupport.h"
#include "TsCaptureCard.h"
#include "TsDShowDeviceDiscovery.h"
#include "TsSampleGrabber.h"
#include "TsTime.h"
#include "TsV4l2Io.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

namespace {

// Intervals are seconds per frame, as V4L2 gives them, so the rate is the denominator over the
// numerator: {1, 30} is 30/s and {1001, 30000} is 29.97/s. The table also uses {0, 1}, a zero
// numerator that cannot be divided by and is expected to come out as rate 0.
struct Size {
    uint32_t width, height;
    std::vector<std::pair<uint32_t, uint32_t>> intervals;  // numerator, denominator
};
struct Format {
    uint32_t fourcc;
    std::vector<Size> sizes;
    bool stepwise = false;  // sizes[0] min, sizes[1] max
};
// What one made-up device node answers. The defaults give a video capture node that opens and
// reports a current size of 0x0; a test sets only what differs, such as other capabilities, a
// failing open or a failing format query.
struct Node {
    std::string card;
    uint32_t caps = V4L2_CAP_VIDEO_CAPTURE;
    bool openable = true;
    std::vector<Format> formats;
    bool gFmtFails = false;
    uint32_t curWidth = 0, curHeight = 0;
};

// Answers the device calls of the discovery from a fixed table, so the tests need no hardware.
// Open hands out a number and remembers the node behind it, Ioctl finds the node again by that
// number, and Close forgets it. Enumerations work the V4L2 way: the caller counts index up from 0
// until the call fails with EINVAL.
class TableV4l2 : public ITsV4l2Io {
public:
    explicit TableV4l2(std::map<std::string, Node> nodes) : m_nodes(std::move(nodes)) {}
    std::vector<std::string> ListNodes() override
    {
        std::vector<std::string> paths;
        for (auto& node : m_nodes)
            paths.push_back(node.first);
        // Number order, not text order: video10 after video2.
        std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
            // The first 10 characters are "/dev/video". What follows must begin with a number,
            // since std::stoi throws otherwise.
            return std::stoi(a.substr(10)) < std::stoi(b.substr(10));
        });
        return paths;
    }
    int Open(const std::string& path) override
    {
        // A path outside the table throws, while a node that is not openable gives the -1 of a
        // failed open.
        if (!m_nodes.at(path).openable)
            return -1;
        // Numbers start at 3 and are not handed out twice, so a call on a closed one cannot reach
        // a node opened later.
        m_open[++m_lastFd] = &m_nodes.at(path);
        return m_lastFd;
    }
    void Close(int fd) override { m_open.erase(fd); }
    int Ioctl(int fd, unsigned long request, void* arg) override
    {
        // A number that is not open throws here, so using a node after Close shows up in the test.
        const Node& node = *m_open.at(fd);
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* caps = static_cast<v4l2_capability*>(arg);
            // Cuts a long name to the size of the field and always ends it with a zero byte.
            std::snprintf(reinterpret_cast<char*>(caps->card), sizeof(caps->card), "%s", node.card.c_str());
            // V4L2_CAP_DEVICE_CAPS marks device_caps as filled in. Both fields carry the node's
            // own bits, so a reader of either one sees the same kind of node.
            caps->capabilities = node.caps | V4L2_CAP_DEVICE_CAPS;
            caps->device_caps = node.caps;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* desc = static_cast<v4l2_fmtdesc*>(arg);
            if (desc->index >= node.formats.size())
                return Fail();
            desc->pixelformat = node.formats[desc->index].fourcc;
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* size = static_cast<v4l2_frmsizeenum*>(arg);
            const Format* format = Find(node, size->pixel_format);
            if (format->stepwise) {
                // A range is one answer that holds both ends, so index 1 already ends the
                // enumeration.
                if (size->index > 0)
                    return Fail();
                size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
                size->stepwise.min_width = format->sizes[0].width;
                size->stepwise.min_height = format->sizes[0].height;
                size->stepwise.max_width = format->sizes[1].width;
                size->stepwise.max_height = format->sizes[1].height;
                return 0;
            }
            if (size->index >= format->sizes.size())
                return Fail();
            size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            size->discrete.width = format->sizes[size->index].width;
            size->discrete.height = format->sizes[size->index].height;
            return 0;
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* interval = static_cast<v4l2_frmivalenum*>(arg);
            const Format* format = Find(node, interval->pixel_format);
            // Matches exact sizes only. For a range that means its two ends: 160x120 and 1920x1080
            // have intervals in the table, and a size between them fails like an unknown one.
            for (const Size& size : format->sizes) {
                if (size.width == interval->width && size.height == interval->height) {
                    if (interval->index >= size.intervals.size())
                        return Fail();
                    interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                    interval->discrete.numerator = size.intervals[interval->index].first;
                    interval->discrete.denominator = size.intervals[interval->index].second;
                    return 0;
                }
            }
            return Fail();
        }
        case VIDIOC_G_FMT: {
            // Lets a node open and enumerate normally while its current size stays unknown.
            if (node.gFmtFails)
                return Fail();
            auto* format = static_cast<v4l2_format*>(arg);
            format->fmt.pix.width = node.curWidth;
            format->fmt.pix.height = node.curHeight;
            return 0;
        }
        default:
            return Fail();
        }
    }

private:
    static int Fail()
    {
        // Callers see what a failed ioctl gives: -1 with the reason in errno. EINVAL is also how
        // V4L2 says that an enumeration has run out.
        errno = EINVAL;
        return -1;
    }
    static const Format* Find(const Node& node, uint32_t fourcc)
    {
        // Gives null for a pixel format the node lacks. The frame size and interval requests use
        // the result directly, so they must name a format that VIDIOC_ENUM_FMT listed.
        for (const Format& format : node.formats)
            if (format.fourcc == fourcc)
                return &format;
        return nullptr;
    }
    std::map<std::string, Node> m_nodes;
    // Points into m_nodes, which is not changed after construction, so the pointers hold for the
    // life of the table.
    std::map<int, const Node*> m_open;
    int m_lastFd = 2;
};

std::vector<std::string> Names(const std::vector<DShowVideoDevice>& devices)
{
    std::vector<std::string> names;
    for (const auto& device : devices)
        names.push_back(device.name);
    return names;
}

// The discovery is one shared instance, so whatever a test installs in it would outlast that test.
// A test sets its sources first and then calls RefreshDevices, which builds the lists that the
// getters and lookups read; TearDown takes the sources away again.
class DeviceListTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The factory of one test holds a pointer to a local of its body, which is gone by the
        // time TearDown runs.
        TsSetCaptureBackendFactory(nullptr);
        discovery->SetV4l2IoForTest(nullptr);
        discovery->ClearVirtualVideoDevices();
        TsSyntheticCards::Disable();
        // Comes last, so that the lists are rebuilt without the devices of this test.
        discovery->RefreshDevices();
    }
    TsDShowDeviceDiscovery* discovery = TsDShowDeviceDiscovery::GetInstance();
};

TEST_F(DeviceListTest, V4l2NodesBecomeEntriesWithTheirCapabilities)
{
    const uint32_t yuyv = V4L2_PIX_FMT_YUYV, mjpg = V4L2_PIX_FMT_MJPEG;
    Node camera;
    camera.card = "USB Camera";
    camera.curWidth = 1280;
    camera.curHeight = 720;
    // Capabilities 0..2 are YUYV sizes (out of order), 3..4 MJPG: 640x480 appears as 0 and 3.
    camera.formats = {
        {yuyv, {{640, 480, {{1, 30}, {1, 25}}}, {320, 240, {{1, 25}}}, {1280, 720, {{1001, 30000}}}}},
        {mjpg, {{640, 480, {{1, 60}}}, {640, 360, {{0, 1}}}}},
    };
    Node metadata;
    metadata.card = "USB Camera";
    // The card name is the same as the camera's, so only the capability bits tell the two apart; a
    // second "USB Camera" in the list would mean they were not looked at.
    metadata.caps = V4L2_CAP_META_CAPTURE;
    Node locked;
    locked.card = "Busy Camera";
    locked.openable = false;
    Node stepwise;
    stepwise.card = "Stepwise Camera";
    stepwise.gFmtFails = true;
    // The two sizes are the ends of the range, each with its own interval: 15/s at the smallest
    // and 5/s at the largest.
    stepwise.formats = {{yuyv, {{160, 120, {{1, 15}}}, {1920, 1080, {{1, 5}}}}, true}};
    Node decklinks[2];
    decklinks[0].card = "Decklink Mini";
    decklinks[1].card = "DeckLink Mini";
    // The map holds its keys in text order, video10 before video2, so the expected order of the
    // names also depends on ListNodes sorting by number.
    discovery->SetV4l2IoForTest(std::make_unique<TableV4l2>(std::map<std::string, Node>{
        {"/dev/video10", stepwise}, {"/dev/video2", metadata}, {"/dev/video0", camera},
        {"/dev/video3", locked}, {"/dev/video11", decklinks[0]}, {"/dev/video12", decklinks[1]}}));
    discovery->RefreshDevices();

    std::vector<DShowVideoDevice> devices;
    discovery->GetVideoDevices(devices);
    // Metadata node, unopenable node and the "Decklink" name are left out; "DeckLink" stays.
    ASSERT_EQ(Names(devices), (std::vector<std::string>{"USB Camera", "Stepwise Camera", "DeckLink Mini"}));

    const DShowVideoDevice& usb = devices[0];
    EXPECT_EQ(usb.devicePath, "/dev/video0");
    EXPECT_EQ(usb.currentWidth, 1280);
    EXPECT_EQ(usb.currentHeight, 720);
    // Rows are expected from small to large, one for each size, while index still counts
    // capabilities in device order. 640x480 is both 0 and 3, and the row keeps 0 with its 30/s.
    // 30000 / 1001 is cut to 29.
    struct Expected {
        int index, width, height, rate;
        uint32_t fourcc;
    } const expected[] = {{1, 320, 240, 25, yuyv}, {4, 640, 360, 0, mjpg}, {0, 640, 480, 30, yuyv}, {2, 1280, 720, 29, yuyv}};
    // Must stop the test on a difference: the loop below runs over usb.formats and would read past
    // the end of expected if there were more rows.
    ASSERT_EQ(usb.formats.size(), std::size(expected));
    for (size_t i = 0; i < usb.formats.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(usb.formats[i].index, expected[i].index);
        EXPECT_EQ(usb.formats[i].width, expected[i].width);
        EXPECT_EQ(usb.formats[i].height, expected[i].height);
        EXPECT_EQ(usb.formats[i].frameRate, expected[i].rate);
        EXPECT_EQ(usb.formats[i].pixelFormat, expected[i].fourcc);
    }
    EXPECT_EQ(usb.frameRates, (std::set<int32_t>{0, 25, 29, 30, 60}));  // every capability's rate

    // A range becomes two rows, its smallest and its largest size. The failed format query leaves
    // the current size at -1, which differs from a device that reports 0.
    const DShowVideoDevice& range = devices[1];
    ASSERT_EQ(range.formats.size(), 2u);
    EXPECT_EQ(range.formats[0].width, 160);
    EXPECT_EQ(range.formats[0].frameRate, 15);
    EXPECT_EQ(range.formats[1].width, 1920);
    EXPECT_EQ(range.formats[1].height, 1080);
    EXPECT_EQ(range.currentWidth, -1);
    EXPECT_EQ(range.currentHeight, -1);
}

TEST_F(DeviceListTest, TheChosenRowsPixelFormatReachesTheOpen)
{
    // Large sizes at 30/s only as MJPEG, as many USB cameras offer them.
    const uint32_t yuyv = V4L2_PIX_FMT_YUYV, mjpg = V4L2_PIX_FMT_MJPEG, h264 = V4L2_PIX_FMT_H264;
    Node camera;
    camera.card = "HD Camera";
    camera.formats = {
        {yuyv, {{640, 480, {{1, 30}}}, {1280, 720, {{1, 10}}}}},
        {mjpg, {{1920, 1080, {{1, 30}}}, {1280, 960, {{1, 30}}}}},
        {h264, {{2560, 1440, {{1, 30}}}}},
    };
    discovery->SetV4l2IoForTest(std::make_unique<TableV4l2>(std::map<std::string, Node>{{"/dev/video0", camera}}));
    discovery->RefreshDevices();
    // The backend only records what it is asked to open.
    TsCaptureOpenRequest asked;
    // The factory keeps the address of asked, so asked has to exist for as long as a grabber can
    // be started here.
    TsSetCaptureBackendFactory([&asked] { return std::make_unique<mediatest::RecordingCaptureBackend>(&asked); });
    // A wanted size selects a row, and the row gives size, rate and pixel format. For 1300x950, an
    // area of 1235000, the row 1280x960 is 6200 pixels away, 1280x720 is 313400 away and 1920x1080
    // is 838600 away.
    struct Case {
        int width, height;
        const char *size, *rate, *format;
    } const cases[] = {
        {1920, 1080, "1920x1080", "30", "mjpeg"},
        {1280, 720, "1280x720", "10", "yuyv422"},   // the row of that size is YUYV
        {1300, 950, "1280x960", "30", "mjpeg"},     // nearest by area
        {2560, 1440, "2560x1440", "30", ""},        // a format this client cannot read: the device's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        struGrabberParam param;
        param.strVideoDeviceName = "HD Camera";
        param.strVideoOutputFormat = "RGB32";
        param.iWidth = c.width;
        param.iHeight = c.height;
        // Cleared for each case, so that a start that asks for nothing cannot pass on the request
        // of the case before.
        asked = {};
        // The 25 passed here does not turn up in the request: the expected rates, 30 and 10, are
        // those of the selected rows.
        TsSampleGrabber grabber(0, param, 25, nullptr);
        // The start is expected to fail, as the backend opens nothing; the request has been
        // recorded by then, and that is what the test reads.
        EXPECT_EQ(grabber.start(), -1);
        EXPECT_EQ(asked.inputFormat, "video4linux2");
        EXPECT_EQ(asked.url, "/dev/video0");
        EXPECT_EQ(asked.videoSize, c.size);
        EXPECT_EQ(asked.frameRate, c.rate);
        EXPECT_EQ(asked.pixelFormat, c.format);
    }
}

TEST_F(DeviceListTest, VirtualCamerasCardsAndTwinsAreReachableByName)
{
    // An empty table keeps the real cameras of the machine out of the list, so that the names can
    // be compared exactly.
    discovery->SetV4l2IoForTest(std::make_unique<TableV4l2>(std::map<std::string, Node>{}));
    discovery->RegisterVirtualVideoDevice("测试摄像头", "testsrc2=s=320x240", {{0, 320, 240, 25}});
    discovery->RegisterVirtualVideoDevice("Twin", "testsrc2", {});
    // Missing from the expected names: the "Decklink" spelling is left out for virtual cameras as
    // it is for device nodes.
    discovery->RegisterVirtualVideoDevice("Decklink Fake", "testsrc2", {});
    TsSyntheticCardOptions cards;
    // Two cards of one model differ only in their identity, so the second name needs a number. The
    // card "Twin" gets the "Blackmagic" prefix and so does not clash with the camera of that name.
    cards.cards = {{"Studio 4K", "card-a"}, {"Studio 4K", "card-b"}, {"Twin", "x"}};
    TsSyntheticCards::Enable(cards);
    discovery->RefreshDevices();

    std::vector<DShowVideoDevice> devices;
    discovery->GetVideoDevices(devices);
    // Cards are listed though no camera is; a repeated name is numbered.
    ASSERT_EQ(Names(devices), (std::vector<std::string>{"测试摄像头", "Twin", "Blackmagic Studio 4K",
                                                         "Blackmagic Studio 4K #2", "Blackmagic Twin"}));
    EXPECT_EQ(devices[0].lavfiGraph, "testsrc2=s=320x240");
    EXPECT_EQ(devices[0].currentWidth, 320);

    DShowVideoDevice card;
    // The numbered name has to lead to the second card. The number and the prefix belong to the
    // listed name only; cardModel stays "Studio 4K" for both cards.
    ASSERT_TRUE(discovery->FindCardByName("Blackmagic Studio 4K #2", card));
    EXPECT_EQ(card.cardModel, "Studio 4K");
    EXPECT_EQ(card.cardIdentity, "card-b");
    EXPECT_EQ(card.cardDefaultMode, "HD 1080i 50");
    EXPECT_EQ(card.currentWidth, -1);
    EXPECT_TRUE(card.formats.empty());

    // A value set beforehand shows that a failed lookup leaves the caller's device as it was.
    DShowVideoDevice untouched;
    untouched.devicePath = "kept";
    EXPECT_FALSE(discovery->FindCardByName("Twin", untouched));  // no "Blackmagic": not searched
    // A camera "Twin" is listed, so this fails on the case of the first letter alone.
    EXPECT_FALSE(discovery->FindVideoDeviceByName("twin", untouched));
    EXPECT_EQ(untouched.devicePath, "kept");
}

TEST_F(DeviceListTest, LookupsRacingRefreshesNeverMissALastingDevice)
{
    discovery->SetV4l2IoForTest(std::make_unique<TableV4l2>(std::map<std::string, Node>{}));
    discovery->RegisterVirtualVideoDevice("Lasting", "testsrc2", {{0, 640, 480, 30}});
    discovery->RefreshDevices();
    // Shared between the two threads, hence atomic. The reader only counts its misses, and they
    // are checked after it has ended.
    std::atomic<bool> done{false};
    std::atomic<int> misses{0}, lookups{0};
    std::thread reader([&] {
        while (!done.load()) {
            DShowVideoDevice device;
            if (!discovery->FindVideoDeviceByName("Lasting", device))
                misses.fetch_add(1);
            lookups.fetch_add(1);
        }
    });
    // Even rounds clear everything and register "Lasting" again, odd rounds add "Coming". Between
    // the clearing and the new registration "Lasting" is not registered at all, and the reader
    // must not notice: a lookup may see the list before a refresh or after it, but nothing in
    // between.
    for (int i = 0; i < 200; ++i) {
        // Another device comes and goes; the lasting one stays.
        if (i % 2)
            discovery->RegisterVirtualVideoDevice("Coming", "testsrc2", {});
        else
            discovery->ClearVirtualVideoDevices(), discovery->RegisterVirtualVideoDevice("Lasting", "testsrc2", {});
        discovery->RefreshDevices();
    }
    // Has to come before the join, which would otherwise wait for a loop that does not end.
    done = true;
    reader.join();
    // Without a single lookup, zero misses would prove nothing.
    EXPECT_GT(lookups.load(), 0);
    EXPECT_EQ(misses.load(), 0);
}

// --- PulseAudio sources of a private daemon ---

std::vector<std::string> AudioNames(TsDShowDeviceDiscovery* discovery)
{
    std::vector<DShowAudioDevice> devices;
    discovery->GetAudioDevices(devices);
    std::vector<std::string> names;
    for (const auto& device : devices)
        names.push_back(device.name);
    return names;
}

TEST_F(DeviceListTest, PulseAudioSourcesButMonitorsAreListed)
{
    tstest::PulseAudioServer server({
        "module-null-sink sink_name=speakers",
        "module-sine-source source_name=tone frequency=1000",
        "module-null-source source_name=mic_cn description=测试麦克风",
        "module-null-source source_name=mic_ab description='Mic A&B'",
        "module-null-source source_name=twin_1 description=Twin",
        "module-null-source source_name=twin_2 description=Twin",
        "module-null-source source_name=loud description=Loud",
    });
    ASSERT_TRUE(server.ok());
    // Comes before the refresh, so that the listing asks this daemon and not one the user may have
    // running.
    server.ApplyToEnvironment();
    std::string output;
    ASSERT_EQ(server.RunTool({"pactl", "set-source-volume", "mic_cn", "73%"}, &output), 0) << output;
    // Above 100% on purpose: PulseAudio can amplify, and the level is expected to stop at 100.
    ASSERT_EQ(server.RunTool({"pactl", "set-source-volume", "loud", "120%"}), 0);
    discovery->RefreshDevices();

    std::vector<DShowAudioDevice> devices;
    discovery->GetAudioDevices(devices);
    std::map<std::string, DShowAudioDevice> byName;
    for (const auto& device : devices) {
        // Equal names would overwrite each other in this map, so the number of sources is checked
        // on the list itself.
        byName[device.name] = device;
        EXPECT_EQ(device.name.find("Monitor"), std::string::npos) << device.name;
        EXPECT_EQ(device.waveInId, -1);
    }
    // Seven modules give six entries: the tone and five null sources. The seventh is a sink, whose
    // only source is its monitor.
    EXPECT_EQ(devices.size(), 6u);
    // Asserted before the name is used, since operator[] would quietly add an empty device for a
    // missing one. The listed name is the source's description, and displayName holds its
    // PulseAudio name.
    ASSERT_TRUE(byName.count("测试麦克风"));
    EXPECT_EQ(byName["测试麦克风"].displayName, "mic_cn");
    EXPECT_EQ(byName["测试麦克风"].inputLevel, 73);
    ASSERT_TRUE(byName.count("Loud"));
    EXPECT_EQ(byName["Loud"].inputLevel, 100);
    ASSERT_TRUE(byName.count("Mic A&B"));
    ASSERT_TRUE(byName.count("Twin"));
    ASSERT_TRUE(byName.count("Twin #2"));
    // Which twin gets the number is left open; the two entries only have to stand for different
    // sources.
    EXPECT_NE(byName["Twin"].displayName, byName["Twin #2"].displayName);
    DShowAudioDevice found;
    ASSERT_TRUE(discovery->FindAudioDeviceByName("Twin #2", found));
    EXPECT_EQ(found.displayName, byName["Twin #2"].displayName);

    // The daemon gone: the listing ends at once with no sources, and starts no daemon.
    server.Kill();
    const int64_t start = GetTimeMs();
    discovery->RefreshDevices();
    EXPECT_LE(GetTimeMs() - start, tstest::BudgetBoundMs(TsDShowDeviceDiscovery::kAudioListTimeoutMs));
    // The six sources found before must be gone, not kept from the last listing that worked.
    EXPECT_TRUE(AudioNames(discovery).empty());
}

TEST_F(DeviceListTest, AMuteServerCostsAtMostTheBound)
{
    // A socket that accepts and never answers. A short path of its own (socket paths are
    // short), removed with the socket and the saved server address however the test ends.
    struct MuteServer {
        char folder[32] = "/tmp/ts_mute_XXXXXX";
        std::string path;
        int listener = -1;
        bool hadServer = false;
        std::string savedServer;
        // Also runs when an ASSERT leaves the test early, and before TearDown, whose refresh then
        // no longer meets the mute socket. The socket file goes before its folder, since rmdir
        // removes only empty folders.
        ~MuteServer()
        {
            if (hadServer)
                setenv("PULSE_SERVER", savedServer.c_str(), 1);
            else
                unsetenv("PULSE_SERVER");
            if (listener >= 0)
                close(listener);
            if (!path.empty())
                unlink(path.c_str());
            rmdir(folder);
        }
    } mute;
    if (const char* previous = getenv("PULSE_SERVER")) {
        mute.hadServer = true;
        // Copied, because the setenv below may overwrite the text that getenv points to.
        mute.savedServer = previous;
    }
    // Replaces the X characters in place, so from here on folder holds the real path.
    ASSERT_NE(mkdtemp(mute.folder), nullptr);
    mute.path = std::string(mute.folder) + "/native";
    mute.listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(mute.listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is not written, so the path stays terminated.
    std::strncpy(address.sun_path, mute.path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(mute.listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Nothing ever calls accept: the kernel completes connections into the queue, so a client
    // connects at once and then waits for an answer.
    ASSERT_EQ(listen(mute.listener, 4), 0);
    setenv("PULSE_SERVER", ("unix:" + mute.path).c_str(), 1);

    const int64_t start = GetTimeMs();
    discovery->RefreshDevices();
    const int64_t took = GetTimeMs() - start;
    // The lower bound shows that the listing really waited for the server; a refused connection
    // would return at once and pass the upper bound alone. The 100 ms allow for a wait that ends
    // slightly early.
    EXPECT_GE(took, TsDShowDeviceDiscovery::kAudioListTimeoutMs - 100);
    EXPECT_LE(took, tstest::BudgetBoundMs(TsDShowDeviceDiscovery::kAudioListTimeoutMs));
    EXPECT_TRUE(AudioNames(discovery).empty());
}

}  // namespace
