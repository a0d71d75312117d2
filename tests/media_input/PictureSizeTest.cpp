/*
 * Checks how large a decoded picture has to be for the live output and the previews on screen. The
 * first test feeds source sizes and needs straight into TsNeededPictureSize and compares the
 * result with a table. The second works one step earlier: it changes the user settings and the
 * registered preview areas, and reads the combined needs back through TsCurrentPictureNeeds.
 * Settings and preview areas are process-wide state, so the order of calls in that test matters.
 */
#include "TSEducationConfigManger.h"
#include "TestSupport.h"
#include "TsPictureSizeTarget.h"
#include "TsSingleton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

// The defaults describe an output that keeps the picture's shape with no preview shown; a preview
// size of 0x0 stands for none.
TsPictureNeeds Needs(int outW, int outH, bool stretches = false, int previewW = 0, int previewH = 0)
{
    TsPictureNeeds needs;
    needs.iOutputWidth = outW;
    needs.iOutputHeight = outH;
    needs.bOutputStretches = stretches;
    needs.iPreviewWidth = previewW;
    needs.iPreviewHeight = previewH;
    return needs;
}

struct SizeCase {
    int srcW, srcH;
    TsPictureNeeds needs;
    int wantW, wantH;
};

}  // namespace

TEST(PictureSize, DecodedPictureIsNoLargerThanOutputOrPreviewNeedAndKeepsItsShape)
{
    const TsPictureNeeds none{};
    // Fitting uses the smaller of the two side ratios: 3840x2160 into 1024x768 is limited by
    // width, so the height is 2160 * 1024 / 3840 = 576. Stretching uses the larger: height limits,
    // and 3840 * 768 / 2160 = 1365.33 becomes 1366. Fractional sides in the table are rounded up,
    // as 303.75 to 304 and 607.5 to 608. No row enlarges the source, so 720x1280 stretched over
    // 1280x720 stays 720x1280.
    const SizeCase cases[] = {
        // Output fitted inside the live size (16:9 and 4:3 at each 清晰度), no preview.
        {3840, 2160, Needs(1280, 720), 1280, 720},
        {3840, 2160, Needs(960, 540), 960, 540},
        {3840, 2160, Needs(640, 360), 640, 360},
        {3840, 2160, Needs(1024, 768), 1024, 576},
        {3840, 2160, Needs(800, 600), 800, 450},
        {3840, 2160, Needs(320, 240), 320, 180},
        {2560, 1440, Needs(1280, 720), 1280, 720},
        {2560, 1440, Needs(1024, 768), 1024, 576},
        {1920, 1080, Needs(1280, 720), 1280, 720},
        {1920, 1080, Needs(320, 240), 320, 180},
        {1280, 720, Needs(1280, 720), 1280, 720},
        {1280, 720, Needs(960, 540), 960, 540},
        {1280, 720, Needs(1024, 768), 1024, 576},
        {720, 1280, Needs(1280, 720), 405, 720},
        {720, 1280, Needs(960, 540), 304, 540},
        {720, 1280, Needs(1024, 768), 432, 768},
        {720, 1280, Needs(320, 240), 135, 240},
        {640, 360, Needs(1280, 720), 640, 360},
        {640, 360, Needs(640, 360), 640, 360},
        {640, 360, Needs(320, 240), 320, 180},
        // A 1920x1080 preview needs more than any live size: it sets the size.
        {3840, 2160, Needs(1280, 720, false, 1920, 1080), 1920, 1080},
        {3840, 2160, Needs(320, 240, false, 1920, 1080), 1920, 1080},
        {2560, 1440, Needs(1024, 768, false, 1920, 1080), 1920, 1080},
        {1920, 1080, Needs(640, 360, false, 1920, 1080), 1920, 1080},
        {1280, 720, Needs(1280, 720, false, 1920, 1080), 1280, 720},
        {720, 1280, Needs(1280, 720, false, 1920, 1080), 608, 1080},
        {720, 1280, Needs(320, 240, false, 1920, 1080), 608, 1080},
        {640, 360, Needs(1024, 768, false, 1920, 1080), 640, 360},
        // A preview smaller than the output changes nothing.
        {3840, 2160, Needs(1280, 720, false, 320, 180), 1280, 720},
        // Stretched over the output: the picture covers it, each side at least the output's.
        {3840, 2160, Needs(1280, 720, true), 1280, 720},
        {3840, 2160, Needs(1024, 768, true), 1366, 768},
        {3840, 2160, Needs(320, 240, true), 427, 240},
        {2560, 1440, Needs(1024, 768, true), 1366, 768},
        {720, 1280, Needs(1280, 720, true), 720, 1280},
        {720, 1280, Needs(320, 240, true), 320, 569},
        // No live size known (settings naming none), or no picture: passed as they are.
        {3840, 2160, none, 3840, 2160},
        {3840, 2160, Needs(0, 0, false, 1920, 1080), 3840, 2160},
        {0, 0, Needs(1280, 720), 0, 0},
    };
    for (const SizeCase& c : cases) {
        // The rows share the same expectations, so the trace is what tells which sizes failed.
        SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " output " << c.needs.iOutputWidth << "x"
                                        << c.needs.iOutputHeight << (c.needs.bOutputStretches ? " stretched" : "")
                                        << " preview " << c.needs.iPreviewWidth << "x" << c.needs.iPreviewHeight);
        const TsPictureSize size = TsNeededPictureSize(c.srcW, c.srcH, c.needs);
        EXPECT_EQ(size.iWidth, c.wantW);
        EXPECT_EQ(size.iHeight, c.wantH);
        // The source's shape, within the rounding of one side.
        const int64_t skew = std::llabs(int64_t(size.iWidth) * c.srcH - int64_t(size.iHeight) * c.srcW);
        // Cross-multiplying compares the shapes without division. For 720x1280 to 304x540 the
        // difference is 304 * 1280 - 540 * 720 = 320, under the limit of 1280; one side off by a
        // whole pixel adds at most the longer source side.
        EXPECT_LE(skew, std::max(c.srcW, c.srcH));
    }
}

TEST(PictureSize, NeedsFollowTheLiveSettingsAndThePreviewsShown)
{
    // Declared before reset and so destroyed after it: the settings object is dropped while the
    // temporary directory still exists.
    tstest::TempProgramDir home;
    // The destructor also runs when an ASSERT leaves the test early, so the changed settings do
    // not reach later tests in the process.
    struct ResetSettings {
        ~ResetSettings() { TsSingletonHolder<TSEducationConfigManger>::ResetForTest(); }
    } reset;
    TSEducationConfigManger* settings = TSEducationConfigManger::GetInstance();
    ASSERT_NE(settings, nullptr);
    struct Row {
        const char* aspect;
        const char* resolution;
        const char* keepShape;
        int outW, outH;
        bool stretches;
    };
    // An empty keep-shape value counts as stretching, just like "0". The aspect 21:9 matches no
    // live size and gives 0x0, which TsNeededPictureSize takes as no limit.
    const Row rows[] = {
        {"16:9", "gaoqing", "1", 1280, 720, false}, {"4:3", "biaoqing", "1", 800, 600, false},
        {"4:3", "puqing", "0", 320, 240, true},     {"16:9", "puqing", "", 640, 360, true},
        {"21:9", "gaoqing", "1", 0, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.aspect << " " << row.resolution << " keep " << row.keepShape);
        settings->setUserConfig("live_video_aspect_ratio", row.aspect);
        settings->setUserConfig("live_video_resolution", row.resolution);
        settings->setUserConfig("live_video_scale_by_bili", row.keepShape);
        const TsPictureNeeds needs = TsCurrentPictureNeeds();
        EXPECT_EQ(needs.iOutputWidth, row.outW);
        EXPECT_EQ(needs.iOutputHeight, row.outH);
        // Without an output size the stretch flag has no meaning, so it is compared only for rows
        // that have one.
        if (row.outW > 0) {
            EXPECT_EQ(needs.bOutputStretches, row.stretches);
        }
    }

    // Two previews: a box that holds both; one gone, the other alone; none, nothing.
    int first = 0, second = 0;
    // The addresses of the two locals serve as keys that tell the previews apart. The box takes
    // the larger value of each side separately: max(640, 300) by max(200, 400) is 640x400, a size
    // neither preview has.
    TsSetPreviewArea(&first, 640, 200);
    TsSetPreviewArea(&second, 300, 400);
    TsPictureNeeds needs = TsCurrentPictureNeeds();
    EXPECT_EQ(needs.iPreviewWidth, 640);
    EXPECT_EQ(needs.iPreviewHeight, 400);
    // A 0x0 area drops the first preview from the box without forgetting its key, leaving 300x400.
    TsSetPreviewArea(&first, 0, 0);
    needs = TsCurrentPictureNeeds();
    EXPECT_EQ(needs.iPreviewWidth, 300);
    EXPECT_EQ(needs.iPreviewHeight, 400);
    // Forgetting the last preview that has a size brings the need back to 0x0, not to the last
    // known box.
    TsForgetPreviewArea(&second);
    needs = TsCurrentPictureNeeds();
    EXPECT_EQ(needs.iPreviewWidth, 0);
    EXPECT_EQ(needs.iPreviewHeight, 0);
}
