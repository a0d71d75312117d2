// VA display device: which render node an adapter number names, and that every way of
// failing to open one reports a device failure and leaves no descriptor behind.
#include "TsVaDisplayDevice.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <dirent.h>

#include <string>
#include <vector>

namespace {

// A temporary folder plays both sysfs and the device folder, and the display device is given the
// two paths, so no real graphics node is needed. The tests follow the order of an open: vendor
// files decide the node name, the name is looked up in the device folder, and what lies there must
// prove to be a VA device. Failures are checked by status code and by comparing descriptor counts
// from before the device exists and after it is destroyed.
int OpenDescriptors()
{
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        // The dot entries and the descriptor opendir itself holds are counted as well, equally in
        // every call, so only the difference between two counts means anything.
        while (readdir(dir))
            ++n;
        closedir(dir);
    }
    return n;
}

struct Node {
    const char* name;
    const char* vendor;
};

// A sysfs folder with the given render nodes and a device folder beside it.
class FakeDrm {
public:
    // Nodes are written to the sysfs side only. The device folder stays empty until a test puts
    // something there, which is how a node can be known but missing.
    explicit FakeDrm(const std::vector<Node>& nodes)
    {
        QDir root(m_dir.path());
        root.mkpath("sys");
        root.mkpath("dev");
        for (const Node& node : nodes) {
            root.mkpath(QString("sys/%1/device").arg(node.name));
            QFile vendor(root.filePath(QString("sys/%1/device/vendor").arg(node.name)));
            vendor.open(QIODevice::WriteOnly);
            vendor.write(node.vendor);
            vendor.write("\n");
        }
    }
    std::string Sys() const { return (m_dir.path() + "/sys").toStdString(); }
    std::string Dev() const { return (m_dir.path() + "/dev").toStdString(); }
    QString DevPath(const char* name) const { return m_dir.path() + "/dev/" + name; }

private:
    QTemporaryDir m_dir;
};

}  // namespace

TEST(TsVaDisplayDevice, AdapterNumberCountsIntelRenderNodesInNodeOrder)
{
    // Listed out of order, so the result cannot depend on the order of creation; card0 is Intel
    // but no render node.
    FakeDrm drm({{"card0", "0x8086"},
                 {"renderD130", "0x8086"},
                 {"renderD128", "0x1002"},
                 {"renderD129", "0x8086"},
                 {"renderD131", "garbage"}});
    struct Case {
        unsigned int adapter;
        std::string node;
    };
    // renderD128 has another vendor and is skipped without using up a number, so adapter 0 is
    // renderD129 and adapter 1 renderD130. Number 2 is past the end and gives an empty name.
    for (const Case& c : std::vector<Case>{{0, "renderD129"}, {1, "renderD130"}, {2, ""}}) {
        EXPECT_EQ(TsVaDisplayDevice::FindIntelRenderNode(drm.Sys(), c.adapter), c.node) << c.adapter;
    }
    EXPECT_EQ(TsVaDisplayDevice::FindIntelRenderNode("/nonexistent-sysfs", 0), "");
}

TEST(TsVaDisplayDevice, NodesThatAreNoVaDeviceFailAndLeaveNoDescriptor)
{
    struct Case {
        const char* what;
        std::vector<Node> nodes;
        // How the device folder's renderD128 is made: 0 missing, 1 link to /dev/null, 2 plain file.
        int deviceKind;
    };
    const std::vector<Case> cases = {
        {"no Intel node", {{"renderD128", "0x10de"}}, 2},
        {"node missing from the device folder", {{"renderD128", "0x8086"}}, 0},
        {"/dev/null", {{"renderD128", "0x8086"}}, 1},
        {"a plain file", {{"renderD128", "0x8086"}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDrm drm(c.nodes);
        if (c.deviceKind == 1) {
            // This target can be opened, so the failure comes only after a descriptor exists, and
            // that descriptor has to be closed again.
            ASSERT_TRUE(QFile::link("/dev/null", drm.DevPath("renderD128")));
        } else if (c.deviceKind == 2) {
            QFile file(drm.DevPath("renderD128"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(4096, 'x'));
        }
        // Taken once the fixture's own files are closed, so they cannot blur the comparison.
        const int before = OpenDescriptors();
        {
            TsVaDisplayDevice device(drm.Sys(), drm.Dev());
            EXPECT_EQ(device.Init(nullptr, 0, 0), MFX_ERR_DEVICE_FAILED);
            EXPECT_FALSE(device.IsOpen());
            mfxHDL handle = nullptr;
            // A failed Init leaves the device as if never opened: the right handle type now gives
            // "not initialized" instead of "unsupported".
            EXPECT_EQ(device.GetHandle(MFX_HANDLE_VA_DISPLAY, &handle), MFX_ERR_NOT_INITIALIZED);
            EXPECT_EQ(device.Reset(), MFX_ERR_NULL_PTR);
        }
        EXPECT_EQ(OpenDescriptors(), before);
    }
}

TEST(TsVaDisplayDevice, OffersOnlyTheDisplayHandle)
{
    FakeDrm drm({});
    TsVaDisplayDevice device(drm.Sys(), drm.Dev());
    // The second argument is judged before the search for a node; with 0, a folder without Intel
    // nodes reports MFX_ERR_DEVICE_FAILED instead.
    EXPECT_EQ(device.Init(nullptr, 3, 0), MFX_ERR_UNSUPPORTED);
    mfxHDL handle = nullptr;
    // The type is checked before the open state, so even this unopened device answers
    // "unsupported".
    for (mfxHandleType type : {MFX_HANDLE_D3D9_DEVICE_MANAGER, MFX_HANDLE_D3D11_DEVICE, MFX_HANDLE_VA_CONFIG_ID}) {
        EXPECT_EQ(device.GetHandle(type, &handle), MFX_ERR_UNSUPPORTED) << type;
        EXPECT_EQ(device.SetHandle(type, &handle), MFX_ERR_UNSUPPORTED) << type;
    }
    EXPECT_EQ(device.GetHandle(MFX_HANDLE_VA_DISPLAY, nullptr), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(device.RenderFrame(nullptr, nullptr), MFX_ERR_UNSUPPORTED);
    // Closing a device that never opened succeeds.
    EXPECT_EQ(device.Close(), MFX_ERR_NONE);
}

TEST(TsVaDisplayDevice, PerformanceClockIsMonotonicNanoseconds)
{
    EXPECT_EQ(GetPerformanceFrequency(), 1000000000);
    const int64_t a = GetPerformanceCounter();
    const int64_t b = GetPerformanceCounter();
    // Two reads may fall on the same tick, so equal values are allowed.
    EXPECT_GE(b, a);
    EXPECT_GT(a, 0);
}
