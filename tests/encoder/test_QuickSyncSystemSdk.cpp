// The hardware pipeline on the system's media-SDK library: on a machine without an Intel GPU
// the session cannot open, and Init says so with the SDK's status instead of going on.
#include "pipeline_encode.h"

#include <gtest/gtest.h>

TEST(CEncodingPipelineOnSystemSdk, InitFailsWithTheSessionStatusWithoutAGpu)
{
    MFXVideoSession probe;
    mfxVersion version{{0, 1}};
    const mfxStatus direct = probe.Init(MFX_IMPL_HARDWARE_ANY, &version);
    probe.Close();
    if (direct == MFX_ERR_NONE)
        GTEST_SKIP() << "this machine has a working hardware implementation";

    struHWEncParam block;
    block.CodecId = MFX_CODEC_AVC;
    block.nWidth = block.nDstWidth = 320;
    block.nHeight = block.nDstHeight = 240;
    block.dFrameRate = 25;
    block.nBitRate = 1200;
    CEncodingPipeline pipeline;
    EXPECT_EQ(pipeline.Init(&block), MFX_ERR_UNSUPPORTED);
    EXPECT_FALSE(pipeline.HasDevice());
    EXPECT_EQ(pipeline.TakeOutput(), nullptr);
    pipeline.Close();
}
