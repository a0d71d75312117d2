// The encoder-filter holder: the hardware probes (sysfs vendor ids, CPUID, the VCE library
// through its loader seam), the table that picks the filter, and the fallback to x264 when a
// hardware filter's encoders do not open.
#include "EncoderTestUtil.h"
#include "LogCapture.h"
#include "TestVceLibrary.h"
#include "TsEncoderFilterHolder.h"
#include "TsHardwareProbes.h"
#include "TsIAMDVCEEncoderFilter.h"
#include "TsIntelQsvEncoderFilter.h"
#include "TsX264EncoderFilter.h"
#include "pipeline_encode.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each test swaps process-wide seams (the sysfs root, the CPUID function, the media session opener
// and device factory) for fakes that put the default back in their destructors. With the machine
// faked, a holder is built, the filter it picked is read, Open is called and the filter is read
// again, so the pick and the later fallback are checked apart. Because the seams are global, a
// fake has to be declared before the holder or filter that uses it and outlive it. Log captures
// then tell why a choice was made, which the filter's type alone cannot show.
const TsAudioEncoderParams kAudio{48000, 2, 65536};

// Sizes are passed on unchecked, so a 0x0 request reaches the encoders as settings they must
// refuse.
TsVideoEncoderParams Video(int width, int height)
{
    TsVideoEncoderParams v;
    v.iWidth = width;
    v.iHeight = height;
    v.iBitRate = 1228800;
    v.iFrameRate = 25;
    v.iKeyFrameInterval = 2000;
    v.bLowLatency = true;
    return v;
}

// A sysfs DRM folder whose devices carry the given vendor ids.
class FakeSysfs {
public:
    // The position in the list becomes the card number: {"0x1002", "0x8086"} writes
    // card0/device/vendor and card1/device/vendor. An empty list leaves an empty folder, which
    // stands for a machine without any adapter.
    explicit FakeSysfs(const std::vector<const char*>& vendors)
    {
        QDir root(m_dir.path());
        int i = 0;
        for (const char* vendor : vendors) {
            const QString device = QString("card%1/device").arg(i++);
            root.mkpath(device);
            QFile file(root.filePath(device + "/vendor"));
            file.open(QIODevice::WriteOnly);
            file.write(vendor);
            file.write("\n");
        }
        SetDrmSysfsRoot(m_dir.path().toStdString());
    }
    // The body runs before m_dir is destroyed, so the probe stops pointing at the folder before
    // the folder is removed.
    ~FakeSysfs() { SetDrmSysfsRoot(""); }

private:
    QTemporaryDir m_dir;
};

// CPUID answering with a vendor and a leaf-1 eax.
class FakeCpuid {
public:
    // The vendor needs at least 12 characters, since the leaf-0 answer copies bytes 0 to 11
    // without looking at the length.
    FakeCpuid(const char* vendor, uint32_t eax)
    {
        // The lambda keeps its own copy of the string, so the caller's pointer need not outlive
        // the constructor.
        std::string v(vendor);
        SetCpuidFunction([v, eax](uint32_t leaf, std::array<uint32_t, 4>& regs) {
            regs = {};
            if (leaf == 0) {
                regs[0] = 1;
                // CPUID returns the vendor in the order ebx, edx, ecx, hence indexes 1, 3, 2:
                // "GenuineIntel" is split into "Genu", "ineI" and "ntel". Filling 1, 2, 3 in turn
                // would give a vendor no probe recognises.
                std::memcpy(&regs[1], v.data(), 4);
                std::memcpy(&regs[3], v.data() + 4, 4);
                std::memcpy(&regs[2], v.data() + 8, 4);
            } else if (leaf == 1) {
                regs[0] = eax;
            } else {
                return false;
            }
            return true;
        });
    }
    ~FakeCpuid() { SetCpuidFunction(nullptr); }
};

// No working hardware encoder, whatever the machine has: the media runtime opens no hardware
// session, and no VA display can be had (for a session that would open all the same).
class NoHardwareEncoder {
public:
    // The opener captures this, so the object must outlive every pipeline that may still ask for a
    // session; the destructor takes the opener away before the counter dies.
    NoHardwareEncoder()
    {
        CEncodingPipeline::SetSessionOpener([this](MFXVideoSession&, mfxIMPL impl, mfxVersion*) {
            // The base type drops the flags that name the acceleration interface, so a hardware
            // request counts whichever interface it asks for. Software sessions are refused too,
            // but not counted.
            if (MFX_IMPL_BASETYPE(impl) != MFX_IMPL_SOFTWARE)
                ++m_hardwareSessionsAsked;
            return MFX_ERR_UNSUPPORTED;
        });
        CEncodingPipeline::SetDeviceFactory([] { return std::unique_ptr<CHWDevice>(new NoVaDisplay); });
    }
    ~NoHardwareEncoder()
    {
        CEncodingPipeline::SetSessionOpener(nullptr);
        CEncodingPipeline::SetDeviceFactory(nullptr);
    }
    int HardwareSessionsAsked() const { return m_hardwareSessionsAsked.load(); }

private:
    class NoVaDisplay : public CHWDevice {
    public:
        mfxStatus Init(mfxHDL, mfxU16, mfxU32) override { return MFX_ERR_DEVICE_FAILED; }
        mfxStatus Reset() override { return MFX_ERR_DEVICE_FAILED; }
        mfxStatus GetHandle(mfxHandleType, mfxHDL*) override { return MFX_ERR_UNSUPPORTED; }
        mfxStatus SetHandle(mfxHandleType, mfxHDL) override { return MFX_ERR_UNSUPPORTED; }
        mfxStatus RenderFrame(mfxFrameSurface1*, mfxFrameAllocator*) override { return MFX_ERR_UNSUPPORTED; }
        mfxStatus Close() override { return MFX_ERR_NONE; }
    };
    // Atomic, so the count holds on whichever thread a pipeline calls the opener.
    std::atomic<int> m_hardwareSessionsAsked{0};
};

// Leaf-1 eax of a family-6 processor of this model.
uint32_t Family6(uint32_t model)
{
    // The model is split in two: its low four bits go to bits 4-7, the rest to bits 16 and up.
    // Model 58 is 0x3A, so 0xA0 and 0x30000 join the family's 0x600 to give 0x306A0, with stepping
    // 0.
    return (6u << 8) | ((model & 0xF) << 4) | ((model >> 4) << 16);
}

enum class Kind { kX264, kQsv, kVce };

// A null pointer or a filter of another type records a failure and still returns kX264, so the
// calling test carries on with its own comparison.
Kind KindOf(TsEncoderFilter* filter)
{
    if (dynamic_cast<TsIntelQsvEncoderFilter*>(filter))
        return Kind::kQsv;
    if (dynamic_cast<TsIAMDVCEEncoderFilter*>(filter))
        return Kind::kVce;
    EXPECT_NE(dynamic_cast<TsX264EncoderFilter*>(filter), nullptr);
    return Kind::kX264;
}

// Pushes pictures with sound until a packet comes out; returns it.
std::shared_ptr<FrameHolder> EncodeOne(TsEncoderFilterHolder& holder, int width, int height)
{
    // Fetched once, so the holder must already be open: Open may replace the filter, and a pointer
    // taken earlier would dangle.
    TsEncoderFilter* filter = holder.GetEncoderFilter();
    std::shared_ptr<FrameHolder> packet;
    for (int i = 0; i < 300 && !packet; ++i) {
        // Waiting for short queues keeps the loop from outrunning the workers, which could
        // otherwise displace pictures not yet encoded.
        enctest::WaitFor([&] { return filter->RawPictureCount() < 3 && filter->ScaledCount() < 3; }, tstest::kProcessWaitMs);
        EXPECT_EQ(holder.PushFrame(enctest::MakeMarkerPicture(width, height, 40, 30, i * 40)), 0);
        // 1920 samples at 48 kHz last 40 ms, the distance between two pictures. Sound is stamped
        // with the end of its block, so picture 0 at 0 ms goes with sound stamped 40 ms.
        holder.PushFrame(enctest::MakeSoundFrame(enctest::MakeTone(48000, 2, i * 1920, 1920), 48000, 2, i * 40 + 40));
        // An empty scaled queue means only that the encoder has taken the picture, not that a
        // packet is ready; if the pop finds nothing, the next round tries again.
        enctest::WaitFor([&] { return filter->ScaledCount() == 0; }, tstest::kProcessWaitMs);
        packet = holder.PopVideoFrame();
    }
    return packet;
}

}  // namespace

TEST(TsHardwareProbes, CpuGenerationFromVendorFamilyAndModel)
{
    struct Case {
        const char* vendor;
        uint32_t eax;
        int generation;
    };
    // Generations do not follow the order of the model numbers: 60 gives 6, 76 gives 5 and 93
    // gives 4, so a threshold on the model cannot replace the table. The first row has model 58,
    // which is generation 3 under the Intel vendor, and so proves that the vendor counts.
    const std::vector<Case> cases = {
        {"AuthenticAMD", Family6(58), 0},
        {"GenuineIntel", (15u << 8) | (1u << 20), 0},  // family 15 + extended 1
        {"GenuineIntel", Family6(28), 1},
        {"GenuineIntel", Family6(45), 2},
        {"GenuineIntel", Family6(58), 3},
        {"GenuineIntel", Family6(62), 3},
        {"GenuineIntel", Family6(93), 4},
        {"GenuineIntel", Family6(76), 5},
        {"GenuineIntel", Family6(60), 6},
        {"GenuineIntel", Family6(70), 6},
        {"GenuineIntel", Family6(142), 7},
    };
    for (const Case& c : cases) {
        FakeCpuid cpuid(c.vendor, c.eax);
        EXPECT_EQ(GetIntelCpuGeneration(), c.generation) << c.vendor << " eax " << std::hex << c.eax;
    }
}

TEST(TsHardwareProbes, IntelAdapterFromAnyDrmVendorId)
{
    struct Case {
        std::vector<const char*> vendors;
        bool intel;
    };
    // The last two rows put Intel second: neither another vendor nor an unreadable id on card0 may
    // end the scan.
    const std::vector<Case> cases = {
        {{}, false},
        {{"0x10de"}, false},
        {{"0x1002", "0x8086"}, true},
        {{"junk", "0x8086"}, true},
    };
    for (const Case& c : cases) {
        FakeSysfs sysfs(c.vendors);
        EXPECT_EQ(HasIntelAdapter(), c.intel) << c.vendors.size() << " devices";
    }
    // A missing folder means no adapter rather than an error. No FakeSysfs is alive here, so the
    // root has to be put back by hand below.
    SetDrmSysfsRoot("/nonexistent-drm-folder");
    EXPECT_FALSE(HasIntelAdapter());
    SetDrmSysfsRoot("");
}

// Every type on machines with and without an Intel adapter, with processors of generation 3
// and 6, with and without a VCE library: the filter the table picks, and the one that
// encodes after Open.
TEST(TsEncoderFilterHolder, TableOfTypesAndMachinesAndTheFallbackToX264)
{
    struct Machine {
        const char* what;
        const char* vendor;
        uint32_t model;
        int width, height;
        bool vce;
    };
    // The second and third rows differ only in the processor, which ties the refusal of 2560x1440
    // to generation 3 (model 58) and not to the size alone.
    const std::vector<Machine> machines = {
        {"Intel adapter, model 58 at 1920x1080, VCE library", "0x8086", 58, 1920, 1080, true},
        {"Intel adapter, model 58 at 2560x1440", "0x8086", 58, 2560, 1440, false},
        {"Intel adapter, model 60 at 2560x1440", "0x8086", 60, 2560, 1440, false},
        {"other adapter, model 60, VCE library", "0x10de", 60, 1280, 720, true},
    };
    // Declared outside the loop, so it outlives every holder and its count covers all machines.
    NoHardwareEncoder noHardware;
    for (const Machine& m : machines) {
        FakeSysfs sysfs({m.vendor});
        FakeCpuid cpuid("GenuineIntel", Family6(m.model));
        std::unique_ptr<enctest::TestVceLibrary> vce;
        if (m.vce)
            vce.reset(new enctest::TestVceLibrary);
        const bool intel = std::strcmp(m.vendor, "0x8086") == 0;
        // Only 1 and 4 can pick a hardware filter; the others, 7 included, must end at x264
        // whatever the machine offers.
        for (int32_t type : {0, 1, 2, 3, 4, 7}) {
            SCOPED_TRACE(testing::Message() << m.what << ", type " << type);
            tstest::LogCapture log;
            bool destroyed = false;
            {
                TsEncoderFilterHolder holder(Video(m.width, m.height), kAudio, type);
                EXPECT_EQ(holder.HasIntelAdapter(), intel);
                EXPECT_EQ(holder.HasVceSupport(), m.vce);
                const Kind picked = type == 1 && intel ? Kind::kQsv : type == 4 && m.vce ? Kind::kVce : Kind::kX264;
                EXPECT_EQ(KindOf(holder.GetEncoderFilter()), picked);
                // Connected before Open, so on the Quick Sync rows this watches the filter that
                // the fallback replaces. The flag checked after the scope then proves that the
                // replaced filter was deleted too.
                QObject::connect(holder.GetEncoderFilter(), &QObject::destroyed, [&] { destroyed = true; });

                ASSERT_EQ(holder.Open(), 0);
                // No hardware pipeline opens (no session): Quick Sync falls back.
                const Kind encoding = picked == Kind::kQsv ? Kind::kX264 : picked;
                EXPECT_EQ(KindOf(holder.GetEncoderFilter()), encoding);
                // Why a hardware type encodes with x264 reaches the log files (warning level).
                if ((type == 1 && !intel) || (type == 4 && !m.vce)) {
                    EXPECT_EQ(log.Count(type == 1 ? "no Intel graphics adapter; encoding with x264"
                                                  : "no VCE support; encoding with x264",
                                        google::GLOG_WARNING),
                              1)
                        << log.All();
                }
                if (picked == Kind::kQsv) {
                    EXPECT_EQ(log.Count("hardware encoders did not open; encoding with x264", google::GLOG_WARNING), 1)
                        << log.All();
                    // The size is judged before a session is asked for. Model 58 at 2560 therefore
                    // logs the generation twice, once per set-up, and no session message; at 1920,
                    // or on model 60, it is the other way round.
                    const bool beyond = m.model == 58 && m.width > 1920;
                    EXPECT_EQ(log.Count("beyond processor generation 3"), beyond ? 2 : 0) << log.All();
                    // Otherwise the media runtime opens no session: both set-ups are refused.
                    EXPECT_EQ(log.Count("Quick Sync encoder: the pipeline refused"), beyond ? 0 : 2) << log.All();
                    EXPECT_EQ(log.Count("no media-SDK session"), beyond ? 0 : 2) << log.All();
                }
                // Pictures are encoded for type 0 and for VCE picks; the remaining x264 rows end
                // with the check of the filter's kind.
                if (encoding != Kind::kX264 || type == 0) {
                    auto packet = EncodeOne(holder, m.width, m.height);
                    ASSERT_NE(packet, nullptr);
                    EXPECT_TRUE(packet->bKeyFrame);
                    EXPECT_EQ(packet->iWidth, m.width);
                    // AAC frames wait for a picture of their time, so after a single packet a
                    // frame still pending is as good as one delivered.
                    EXPECT_TRUE(enctest::WaitFor([&] { return holder.PopAudioFrame() != nullptr; }, tstest::kProcessWaitMs) ||
                                holder.GetEncoderFilter()->PendingAudioCount() > 0);
                }
                holder.Close();
                EXPECT_FALSE(holder.GetEncoderFilter()->IsWorking());
            }
            EXPECT_TRUE(destroyed) << "deleting the holder deletes its filter";
        }
        if (vce) {
            // Compared after the last holder of this machine is gone, since one library serves all
            // the types.
            EXPECT_EQ(vce->Created(), vce->Destroyed());
        }
    }
    // The session seam, not the machine, said there is no hardware.
    EXPECT_GT(noHardware.HardwareSessionsAsked(), 0);
}

TEST(TsEncoderFilterHolder, WithoutAVceLibraryEveryFileTriedIsLogged)
{
    FakeSysfs sysfs({});
    // Capturing starts before the holder exists, because the holder looks for the libraries
    // without being opened.
    tstest::LogCapture log;
    TsEncoderFilterHolder holder(Video(320, 240), kAudio, TsEncoderFilterHolder::kAmdVce);
    EXPECT_FALSE(holder.HasVceSupport());
    EXPECT_EQ(KindOf(holder.GetEncoderFilter()), Kind::kX264);
    EXPECT_EQ(log.Count("Failed to load ObsVCE64.dll"), 1) << log.All();
    EXPECT_EQ(log.Count("Failed to load ObsVCEAMF.dll"), 1) << log.All();
    EXPECT_EQ(log.Count("ObsVCEAMF.dll initialization failed"), 1) << log.All();

    // The VCE filter itself, forced by the table's own rule, names what it tried too.
    TsIAMDVCEEncoderFilter filter(Video(320, 240), kAudio);
    // Opened directly, the filter has no holder to fall back for it, so the missing library
    // surfaces as -1.
    EXPECT_EQ(filter.Open(), -1);
    EXPECT_EQ(log.Count("Failed to load ObsVCEMFT64.dll"), 1) << log.All();
    EXPECT_EQ(log.Count("Encoder.VCE.DllNotFound"), 1) << log.All();
}

// Sound settings the AAC encoder refuses: the open fails after the video encoder opened, the
// filter names itself in the log line and closes that video encoder again.
TEST(TsEncoderFilterHolder, RefusedSoundSettingsFailTheOpenAndCloseTheVideoEncoder)
{
    FakeSysfs sysfs({});
    enctest::TestVceLibrary vce;
    // Only the rate differs from kAudio: 47999 Hz is not among the sampling rates AAC defines.
    const TsAudioEncoderParams refusedSound{47999, 2, 65536};
    struct Case {
        const char* filterName;
        std::function<std::unique_ptr<TsEncoderFilter>()> make;
    };
    // Factories delay construction until the loop has started a fresh log capture for each filter.
    const std::vector<Case> cases = {
        {"x264 filter", [&] { return std::make_unique<TsX264EncoderFilter>(Video(320, 240), refusedSound); }},
        {"VCE filter", [&] { return std::make_unique<TsIAMDVCEEncoderFilter>(Video(320, 240), refusedSound); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filterName);
        tstest::LogCapture log;
        std::unique_ptr<TsEncoderFilter> filter = c.make();
        EXPECT_EQ(filter->Open(), -1);
        EXPECT_FALSE(filter->IsWorking());
        EXPECT_EQ(log.Count(std::string(c.filterName) + ": audio encoder refused 47999 Hz, 2 channels, 65536 bit/s",
                            google::GLOG_ERROR),
                  1)
            << log.All();
        EXPECT_EQ(log.Count("encoders failed to open; no worker started", google::GLOG_ERROR), 1) << log.All();
        EXPECT_EQ(filter->PopVideoFrame(), nullptr);
        EXPECT_EQ(filter->PopAudioFrame(), nullptr);
    }
    // Only the VCE case goes through this library, so one encoder created and one destroyed shows
    // that the refused sound did not leave it open.
    EXPECT_EQ(vce.Created(), 1);
    EXPECT_EQ(vce.Destroyed(), 1);
}

TEST(TsEncoderFilterHolder, RefusedSettingsFailOnEveryType)
{
    NoHardwareEncoder noHardware;
    // An Intel adapter and a VCE library are both present, so types 1 and 4 really start from
    // hardware filters. x264 refuses 0x0 as well, which leaves the fallback nothing to open.
    for (int32_t type : {0, 1, 4}) {
        FakeSysfs sysfs({"0x8086"});
        enctest::TestVceLibrary vce;
        TsEncoderFilterHolder refused(Video(0, 0), kAudio, type);
        EXPECT_EQ(refused.Open(), -1) << type;
        EXPECT_FALSE(refused.GetEncoderFilter()->IsWorking());
    }
}
