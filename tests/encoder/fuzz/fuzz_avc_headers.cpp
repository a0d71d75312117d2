// Fuzz target: one NAL unit (header byte first, no start code) through the header reader its type
// selects. A PPS is read against one of three fixed SPSs, picked by nal_ref_idc.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "avc_bitstream.h"

using namespace ProtectedLibrary;

namespace {

// Unlike assert, this stays active in builds with NDEBUG, and the abort is what the fuzzer records
// as a find.
#define FUZZ_CHECK(cond) \
    do {                 \
        if (!(cond))     \
            abort();     \
    } while (0)

// The three kinds open different PPS paths: 0 is profile 66 with 4:2:0, 1 is profile 100 with a
// scaling matrix in the SPS, and 2 is profile 100 with 4:4:4 and frame_mbs_only_flag off.
AVCSeqParamSet FixedSps(int kind)
{
    AVCSeqParamSet sps;
    sps.profile_idc = kind == 0 ? 66 : 100;
    sps.level_idc = 31;
    sps.seq_parameter_set_id = 0;
    sps.frame_width_in_mbs = 20;
    sps.frame_height_in_mbs = 16;
    sps.frame_mbs_only_flag = kind == 2 ? 0 : 1;
    sps.chroma_format_idc = kind == 2 ? 3 : 1;
    sps.seq_scaling_matrix_present_flag = kind == 1;
    return sps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The division rounds down, so the extra words cover the padded tail: 5 input bytes get 5
    // words, while the padded data takes 2.
    std::vector<uint32_t> words(size / 4 + 4);
    size_t padded = 0;
    size_t length = AVCBaseBitstream::UnescapeToWords(words.data(), &padded, data, size);
    // Removing escape bytes cannot lengthen the data, and padding goes no further than the next
    // multiple of four: 5 becomes 8, 8 stays 8.
    FUZZ_CHECK(length <= size && padded % 4 == 0 && padded >= length && padded < length + 4);
    AVCHeadersBitstream reader(words.data(), length);
    try {
        AVCNalHeader header;
        reader.ReadNalUnitHeader(&header);
        switch (header.nal_unit_type) {
        case NAL_UT_SPS:
        case NAL_UT_SUBSET_SPS: {
            AVCSeqParamSet sps;
            // The ranges are checked only after a status of 0; a refused SPS may hold anything.
            if (reader.ReadSequenceParamSet(&sps) == 0) {
                FUZZ_CHECK(sps.FrameSizeInMbs() <= kMaxFrameSizeInMbs);
                FUZZ_CHECK(sps.seq_parameter_set_id < 32 && sps.chroma_format_idc <= 3);
                FUZZ_CHECK(sps.log2_max_frame_num <= 16 && sps.log2_max_pic_order_cnt_lsb <= 16);
            }
            break;
        }
        case NAL_UT_PPS: {
            // The two-bit nal_ref_idc gives 0 to 3, so both 0 and 3 select kind 0.
            AVCSeqParamSet sps = FixedSps(header.nal_ref_idc % 3);
            auto pps = std::make_unique<AVCPicParamSet>();
            // The ids come first in the unit, and the body is read only if they were accepted.
            if (reader.ReadPicParamSetIds(pps.get()) == 0 && reader.ReadPicParamSet(pps.get(), sps) == 0) {
                FUZZ_CHECK(pps->num_slice_groups >= 1 && pps->num_slice_groups <= 8);
                FUZZ_CHECK(pps->num_ref_idx_l0_active <= 32 && pps->num_ref_idx_l1_active <= 32);
                FUZZ_CHECK(pps->SliceGroupInfo.slice_group_id.size() <= sps.PicSizeInMapUnits());
            }
            break;
        }
        case NAL_UT_SPS_EX: {
            AVCSeqParamSetExtension ext;
            reader.ReadSeqParamSetExtension(&ext);
            break;
        }
        case NAL_UT_SEI:
            // Ends when the data runs out or a read throws, so each message read has to consume
            // bits.
            while (reader.MoreRbspData()) {
                AVCSEIPayLoad payload;
                reader.ReadSEIMessage(&payload);
                FUZZ_CHECK(payload.payLoadType <= SEI_TYPE_COUNT);
            }
            break;
        default:
            break;
        }
    } catch (const AVC_exception& e) {
        // Running past the data or meeting bad syntax may throw, but only with -16. Other
        // exception types are not caught here and end the run.
        FUZZ_CHECK(e.GetStatus() == -16);
    }
    return 0;
}
