/*
 * Checks the starting values of the source parameter record and the default behaviour of the
 * source base class. The record must begin empty and copy by value, so changing a copy leaves the
 * original alone. A small counting subclass then shows which base calls do nothing and that
 * opening works by slot name.
 */
#include "CSourceProcess.h"

#include <gtest/gtest.h>

namespace {

TEST(StruSourceParamTest, DefaultRecordIsEmpty)
{
    struSourceParam param;
    EXPECT_TRUE(param.device.strVideoDevice.isEmpty());
    EXPECT_TRUE(param.device.strVideoFormat.isEmpty());
    EXPECT_TRUE(param.device.strAudioDevice.isEmpty());
    EXPECT_TRUE(param.device.strAudioRate.isEmpty());
    EXPECT_EQ(param.device.iIndex + param.device.iWidth + param.device.iHeight + param.device.iFrameRate, 0);
    EXPECT_TRUE(param.card.strDeviceName.isEmpty());
    EXPECT_TRUE(param.card.strDisplayMode.isEmpty());
    EXPECT_EQ(param.card.iIndex + param.card.iFrameRate, 0);
    EXPECT_EQ(param.uHwnd, 0u);
    EXPECT_EQ(param.rect.left(), 0);
    EXPECT_EQ(param.rect.top(), 0);
    // QRect stores its right edge as left + width - 1, so an empty rectangle at 0 has right and
    // bottom at -1.
    EXPECT_EQ(param.rect.right(), -1);
    EXPECT_EQ(param.rect.bottom(), -1);
    EXPECT_TRUE(param.rect.isNull());
    EXPECT_EQ(param.iMonitorIndex, 0);
    EXPECT_FALSE(param.bDeinterlace);
    EXPECT_FALSE(param.bEraseTopLine);

    struSourceParam copy = param;
    copy.device.strVideoDevice = "cam";
    EXPECT_TRUE(param.device.strVideoDevice.isEmpty()) << "copied by value";
}

// A source that only counts what reaches it.
class CountingSource : public CSourceProcess {
public:
    int32_t Close() override { return 0; }
    std::shared_ptr<FrameHolder> PopAudioFrame() override { return nullptr; }
    std::shared_ptr<FrameHolder> PopVideoFrame() override { return nullptr; }
    void ReleaseFrame(std::shared_ptr<FrameHolder>) override {}
    void UpdateParams(struSourceParam) override {}
    void SetIndex(int32_t iIndex) override { index = iIndex; }
    int32_t VideoFrameCount() override { return 0; }
    int32_t AudioFrameCount() override { return 0; }
    void slotOpen() override { ++opens; }
    int index = 0;
    int opens = 0;
};

TEST(CSourceProcessTest, SeekAndStopDoNothingUnlessOverridden)
{
    // Seek and RequestStop are not overridden, so these calls run the base versions and must leave
    // both counters at 0.
    CountingSource source;
    source.Seek(50);
    source.RequestStop();
    EXPECT_EQ(source.opens, 0);
    EXPECT_EQ(source.index, 0);
    // The name is looked up in the meta-object and the call lands in the virtual override. A
    // direct connection runs it at once, so the count can be checked on the next line.
    QMetaObject::invokeMethod(&source, "slotOpen", Qt::DirectConnection);
    EXPECT_EQ(source.opens, 1) << "slotOpen is a slot reachable by name";
}

}  // namespace
