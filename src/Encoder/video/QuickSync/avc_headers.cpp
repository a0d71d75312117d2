// Header readers of AVCHeadersBitstream (H.264 7.3.1, 7.3.2, E.1).
#include <algorithm>
#include <cstring>

#include "avc_bitstream.h"

namespace ProtectedLibrary {

// Row 0 serves the three intra lists (0 to 2) and row 1 the three inter lists (3 to 5), so readers
// pick the row with i / 3. The order is the coded one, so a row can be copied straight into a
// ScalingListCoeffs array.
const uint8_t kDefaultScaling4x4[2][16] = {
    {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42},
    {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34},
};
// Row 0 is intra and row 1 inter. 8x8 lists alternate between the two from index 6 on, hence the
// row index (i - 6) % 2.
const uint8_t kDefaultScaling8x8[2][64] = {
    {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
     25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
     31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42},
    {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
     22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
     27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35},
};

namespace {

// Maps a coefficient's place in the coded list to its raster position, row * 4 + column: entry 2
// is 4, which is row 1, column 0. The 8x8 table works the same way with rows of eight.
const uint8_t kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t kZigzag8x8[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// One row per qp % 6, one column per class of position. The column order must match the branches
// of NormAdjust4x4, and that of the next table the branches of NormAdjust8x8.
const uint8_t kNormAdjust4x4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                      {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
const uint8_t kNormAdjust8x8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                      {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                      {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// Picks the factor for row i, column j by parity: both even, both odd, or mixed. For m = 0,
// position (0, 2) gives 10, (1, 1) gives 16 and (0, 1) gives 13.
int NormAdjust4x4(int m, int i, int j)
{
    if (i % 2 == 0 && j % 2 == 0)
        return kNormAdjust4x4[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return kNormAdjust4x4[m][1];
    return kNormAdjust4x4[m][2];
}

// Sorts the position into six classes by its remainders modulo 4 and 2. The tests are symmetric in
// i and j, so the resulting table is too.
int NormAdjust8x8(int m, int i, int j)
{
    if (i % 4 == 0 && j % 4 == 0)
        return kNormAdjust8x8[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return kNormAdjust8x8[m][1];
    if (i % 4 == 2 && j % 4 == 2)
        return kNormAdjust8x8[m][2];
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        return kNormAdjust8x8[m][3];
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        return kNormAdjust8x8[m][4];
    // What is left is one odd index with the other at 2 modulo 4. For m = 0, position (2, 1) lands
    // here and gives 24, while (0, 1) was caught earlier and gives 19.
    return kNormAdjust8x8[m][5];
}

// A weight of 16 everywhere is the neutral matrix, the state that holds when no scaling matrix is
// sent. lists4 must have six elements and lists8 two.
void SetFlat(AVCScalingList4x4* lists4, AVCScalingList8x8* lists8)
{
    for (int i = 0; i < 6; ++i)
        std::memset(lists4[i].ScalingListCoeffs, 16, 16);
    for (int i = 0; i < 2; ++i)
        std::memset(lists8[i].ScalingListCoeffs, 16, 64);
}

// Decides whether the SPS carries the chroma format, bit depth and scaling matrix fields. A wrong
// answer shifts every later field of the SPS, because nothing in the syntax marks their presence.
bool IsHighProfile(uint8_t profile)
{
    switch (profile) {
    case 83: case 86: case 100: case 110: case 118: case 122: case 128:
        return true;
    default:
        return false;
    }
}

bool IsKnownProfile(uint8_t profile)
{
    switch (profile) {
    case 66: case 77: case 83: case 86: case 88: case 100: case 110: case 118: case 122:
    case 128: case 144: case 166: case 188:
        return true;
    default:
        return false;
    }
}

// level_idc is ten times the level number, so 31 means level 3.1. Gaps such as 14 or 23 are
// refused.
bool IsKnownLevel(uint8_t level)
{
    return (level >= 10 && level <= 13) || (level >= 20 && level <= 22) || (level >= 30 && level <= 32) ||
           (level >= 40 && level <= 42) || level == 50 || level == 51;
}

// Smallest number of bits that can tell value items apart: 1 gives 0, 2 gives 1, 3 gives 2 and 8
// gives 3. The 64-bit shift keeps the comparison valid for any 32-bit count.
uint32_t CeilLog2(uint64_t value)
{
    uint32_t bits = 0;
    while ((uint64_t(1) << bits) < value)
        ++bits;
    return bits;
}

}  // namespace

void AVCSeqParamSet::Reset()
{
    // Assigning through the base reference restores the base part's defaults. The lists are set
    // after it, so a sequence without a matrix ends up with flat lists rather than the standard's
    // default ones.
    static_cast<AVCSeqParamSetBase&>(*this) = AVCSeqParamSetBase();
    SetFlat(ScalingLists4x4, ScalingLists8x8);
}

uint64_t AVCSeqParamSet::FrameSizeInBytes() const
{
    // 256 luma samples per macroblock at one byte each; the bit depth does not enter the result.
    // With 4:2:0, 8160 macroblocks give 2,088,960 luma bytes and 3,133,440 in total.
    uint64_t luma = FrameSizeInMbs() * 256;
    switch (chroma_format_idc) {
    case 0: return luma;
    case 2: return luma * 2;
    case 3: return luma * 3;
    default: return luma * 3 / 2;
    }
}

void AVCPicParamSet::Reset()
{
    static_cast<AVCPicParamSetBase&>(*this) = AVCPicParamSetBase();
    SetFlat(ScalingLists4x4, ScalingLists8x8);
    // The level scale tables stay zero until the final step of ReadPicParamSet, so a parse that
    // fails earlier leaves them unfilled.
    std::memset(LevelScale4x4, 0, sizeof(LevelScale4x4));
    std::memset(LevelScale8x8, 0, sizeof(LevelScale8x8));
}

// ---------------------------------------------------------------------------------------------

int AVCHeadersBitstream::ReadNalUnitHeader(AVCNalHeader* header)
{
    GetBits(1);  // forbidden_zero_bit
    header->nal_ref_idc = uint8_t(GetBits(2));
    header->nal_unit_type = uint8_t(GetBits(5));
    header->extension = AVCNalExtension();
    // These two unit types carry three more header bytes. After the call the position is 8 or 32
    // bits further on, so a reader that started on a byte boundary is on one again.
    if (header->nal_unit_type == NAL_UT_PREFIX || header->nal_unit_type == NAL_UT_CODED_SLICE_EXTENSION)
        return ReadNalUnitHeaderExtension(&header->extension);
    return AVC_ERR_NONE;
}

int AVCHeadersBitstream::ReadNalUnitHeaderExtension(AVCNalExtension* ext)
{
    *ext = AVCNalExtension();
    ext->extension_present = 1;
    // This bit selects the layout of the 23 bits that follow, and both branches consume exactly
    // that many. Fields belonging to the other layout keep their default values.
    ext->svc_extension_flag = uint8_t(GetBits(1));
    if (ext->svc_extension_flag) {
        ext->idr_flag = uint8_t(GetBits(1));
        ext->priority_id = uint8_t(GetBits(6));
        ext->no_inter_layer_pred_flag = uint8_t(GetBits(1));
        ext->dependency_id = uint8_t(GetBits(3));
        ext->quality_id = uint8_t(GetBits(4));
        ext->temporal_id = uint8_t(GetBits(3));
        ext->use_ref_base_pic_flag = uint8_t(GetBits(1));
        ext->discardable_flag = uint8_t(GetBits(1));
        ext->output_flag = uint8_t(GetBits(1));
        GetBits(2);
    } else {
        ext->non_idr_flag = uint8_t(GetBits(1));
        ext->priority_id = uint8_t(GetBits(6));
        ext->view_id = uint16_t(GetBits(10));
        ext->temporal_id = uint8_t(GetBits(3));
        ext->anchor_pic_flag = uint8_t(GetBits(1));
        ext->inter_view_flag = uint8_t(GetBits(1));
        GetBits(1);
    }
    return AVC_ERR_NONE;
}

bool AVCHeadersBitstream::ReadScalingList(uint8_t* list, uint32_t size)
{
    int lastScale = 8;
    int nextScale = 8;
    bool useDefault = false;
    for (uint32_t j = 0; j < size; ++j) {
        if (nextScale != 0) {
            int32_t delta = GetSE();
            // The range check also keeps the sum below from going negative: lastScale is at least
            // 1, so lastScale + delta + 256 is at least 129 and the remainder is a valid byte.
            if (delta < -128 || delta > 127)
                throw AVC_exception(AVC_ERR_SYNTAX);
            // Deltas wrap modulo 256: from 8, a delta of -20 gives 244.
            nextScale = (lastScale + delta + 256) % 256;
            // A first delta of -8 makes nextScale 0 at j = 0, which asks for the default list. No
            // delta is read after a zero, so the flag keeps this value to the end; the list then
            // holds only 8s, and the caller has to overwrite it.
            useDefault = (j == 0 && nextScale == 0);
        }
        // A zero past the first entry ends the coded part, and the last value is repeated to the
        // end of the list. An entry is therefore never 0.
        list[j] = uint8_t(nextScale == 0 ? lastScale : nextScale);
        lastScale = list[j];
    }
    return !useDefault;
}

int AVCHeadersBitstream::ReadSequenceParamSet(AVCSeqParamSet* sps)
{
    // Starts from defaults because absent fields are not written. Values out of range are reported
    // by the return code, but reading past the data throws AVC_exception, so a caller has to
    // handle both. After either, sps is only partly filled.
    sps->Reset();
    sps->profile_idc = uint8_t(GetBits(8));
    if (!IsKnownProfile(sps->profile_idc))
        return AVC_ERR_SYNTAX;
    sps->constraint_set0_flag = uint8_t(GetBits(1));
    sps->constraint_set1_flag = uint8_t(GetBits(1));
    sps->constraint_set2_flag = uint8_t(GetBits(1));
    sps->constraint_set3_flag = uint8_t(GetBits(1));
    // These bits are dropped, but they must be read for level_idc to start on its byte.
    GetBits(4);
    sps->level_idc = uint8_t(GetBits(8));
    if (!IsKnownLevel(sps->level_idc))
        return AVC_ERR_SYNTAX;
    uint32_t id = GetUE();
    if (id >= MAX_NUM_SEQ_PARAM_SETS)
        return AVC_ERR_SYNTAX;
    sps->seq_parameter_set_id = uint8_t(id);

    if (IsHighProfile(sps->profile_idc)) {
        uint32_t chroma = GetUE();
        if (chroma > 3)
            return AVC_ERR_SYNTAX;
        sps->chroma_format_idc = uint8_t(chroma);
        if (chroma == 3) {
            sps->residual_colour_transform_flag = uint8_t(GetBits(1));
            // Streams that set this flag are refused outright; the flag is only present for 4:4:4.
            if (sps->residual_colour_transform_flag)
                return AVC_ERR_SYNTAX;
        }
        // Checked before adding 8: a hostile code near 2^32 would wrap to a depth below 8.
        uint32_t lumaDepthMinus8 = GetUE();
        uint32_t chromaDepthMinus8 = GetUE();
        if (lumaDepthMinus8 > 8 || chromaDepthMinus8 > 8)
            return AVC_ERR_SYNTAX;
        uint32_t lumaDepth = lumaDepthMinus8 + 8;
        uint32_t chromaDepth = chromaDepthMinus8 + 8;
        sps->bit_depth_luma = uint8_t(lumaDepth);
        // Monochrome has no chroma samples, so the coded chroma depth is read and then replaced by
        // the luma depth.
        sps->bit_depth_chroma = uint8_t(chroma == 0 ? lumaDepth : chromaDepth);
        sps->qpprime_y_zero_transform_bypass_flag = uint8_t(GetBits(1));
        sps->seq_scaling_matrix_present_flag = uint8_t(GetBits(1));
        if (sps->seq_scaling_matrix_present_flag) {
            // 4:4:4 sends four more 8x8 lists (chroma); they are read past, not kept.
            int count = chroma != 3 ? 8 : 12;
            uint8_t extra[4][64];
            for (int i = 0; i < count; ++i) {
                // One presence bit precedes each list, and its list follows at once if the bit is
                // set. Lists must be handled in index order, since an absent one may copy an
                // earlier one that is already resolved.
                bool sent = GetBits(1) != 0;
                uint8_t* list = i < 6 ? sps->ScalingLists4x4[i].ScalingListCoeffs
                                : i < 8 ? sps->ScalingLists8x8[i - 6].ScalingListCoeffs
                                        : extra[i - 8];
                uint32_t size = i < 6 ? 16 : 64;
                if (i < 8)
                    sps->seq_scaling_list_present_flag[i] = sent;
                if (sent) {
                    // false means the sender chose the default list explicitly, so what
                    // ReadScalingList stored is replaced.
                    if (!ReadScalingList(list, size))
                        std::memcpy(list, i < 6 ? kDefaultScaling4x4[i / 3] : kDefaultScaling8x8[(i - 6) % 2], size);
                } else if (i == 0 || i == 3) {
                    // The first intra and first inter lists have no predecessor to copy, so they
                    // fall back to the default tables.
                    std::memcpy(list, kDefaultScaling4x4[i / 3], 16);
                } else if (i == 6 || i == 7) {
                    std::memcpy(list, kDefaultScaling8x8[i - 6], 64);
                } else if (i < 6) {
                    // An absent list repeats the one before it. If only list 0 is sent, lists 1
                    // and 2 both become copies of it, while list 3 starts again from the inter
                    // default.
                    std::memcpy(list, sps->ScalingLists4x4[i - 1].ScalingListCoeffs, 16);
                } else {
                    // The 4:4:4 chroma lists repeat the list two places back, which keeps intra
                    // with intra and inter with inter: 8 takes list 6, 9 takes 7, 10 takes
                    // extra[0] and 11 takes extra[1].
                    const uint8_t* from = i - 2 < 8 ? sps->ScalingLists8x8[i - 8].ScalingListCoeffs : extra[i - 10];
                    std::memcpy(list, from, 64);
                }
            }
        }
    }

    uint32_t log2MaxFrameNum = GetUE();
    if (log2MaxFrameNum > 12)
        return AVC_ERR_SYNTAX;
    // The code is sent minus 4, so accepted values run from 4 to 16. The POC LSB length below
    // follows the same rule.
    sps->log2_max_frame_num = uint8_t(log2MaxFrameNum + 4);
    uint32_t pocType = GetUE();
    if (pocType > 2)
        return AVC_ERR_SYNTAX;
    sps->pic_order_cnt_type = uint8_t(pocType);
    if (pocType == 0) {
        uint32_t log2Lsb = GetUE();
        if (log2Lsb > 12)
            return AVC_ERR_SYNTAX;
        sps->log2_max_pic_order_cnt_lsb = uint8_t(log2Lsb + 4);
    } else if (pocType == 1) {
        sps->delta_pic_order_always_zero_flag = uint8_t(GetBits(1));
        sps->offset_for_non_ref_pic = GetSE();
        sps->offset_for_top_to_bottom_field = GetSE();
        sps->num_ref_frames_in_pic_order_cnt_cycle = GetUE();
        // Must precede the loop, which writes one array entry per counted frame.
        if (sps->num_ref_frames_in_pic_order_cnt_cycle > MAX_NUM_REF_FRAMES_IN_POC_CYCLE)
            return AVC_ERR_SYNTAX;
        for (uint32_t i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; ++i)
            sps->poffset_for_ref_frame[i] = GetSE();
    }
    sps->num_ref_frames = GetUE();
    if (sps->num_ref_frames > 16)
        return AVC_ERR_SYNTAX;
    sps->gaps_in_frame_num_value_allowed_flag = uint8_t(GetBits(1));
    // Widened to 64 bits before adding 1, so the largest code cannot wrap to a width of 0.
    uint64_t width = uint64_t(GetUE()) + 1;
    uint64_t heightInMapUnits = uint64_t(GetUE()) + 1;
    sps->frame_mbs_only_flag = uint8_t(GetBits(1));
    // When fields are allowed, a map unit covers two macroblock rows: 34 map units with
    // frame_mbs_only_flag 0 give 68 rows, or 1088 lines.
    uint64_t height = heightInMapUnits * (2 - sps->frame_mbs_only_flag);
    // Each side alone first: the product of two hostile sides can wrap to a small number.
    if (width > kMaxFrameSizeInMbs || height > kMaxFrameSizeInMbs || width * height > kMaxFrameSizeInMbs)
        return AVC_ERR_SYNTAX;
    sps->frame_width_in_mbs = uint32_t(width);
    sps->frame_height_in_mbs = uint32_t(height);
    if (!sps->frame_mbs_only_flag)
        sps->mb_adaptive_frame_field_flag = uint8_t(GetBits(1));
    sps->direct_8x8_inference_flag = uint8_t(GetBits(1));
    // Interlaced-capable sequences require 8x8 inference, so the value is forced to 1. The bit is
    // still read above, as the cropping flag follows it.
    if (!sps->frame_mbs_only_flag)
        sps->direct_8x8_inference_flag = 1;
    sps->frame_cropping_flag = uint8_t(GetBits(1));
    if (sps->frame_cropping_flag) {
        // Stored as coded, in crop units whose size depends on the chroma format and on
        // frame_mbs_only_flag, not in luma samples.
        sps->frame_cropping_rect_left_offset = GetUE();
        sps->frame_cropping_rect_right_offset = GetUE();
        sps->frame_cropping_rect_top_offset = GetUE();
        sps->frame_cropping_rect_bottom_offset = GetUE();
    }
    sps->vui_parameters_present_flag = uint8_t(GetBits(1));
    if (sps->vui_parameters_present_flag) {
        int status = ReadVUI(&sps->vui);
        if (status != AVC_ERR_NONE)
            return status;
        // The decoded picture buffer must hold all reference frames: 4 reference frames with a
        // declared buffering of 3 is refused. The test depends on the flag because the limit is
        // only read when it is set.
        if (sps->vui.bitstream_restriction_flag && sps->vui.max_dec_frame_buffering < sps->num_ref_frames)
            return AVC_ERR_SYNTAX;
    }
    return AVC_ERR_NONE;
}

int AVCHeadersBitstream::ReadHRD(AVCHRDParams* hrd)
{
    uint32_t count = GetUE() + 1;
    if (count > 31)
        return AVC_ERR_SYNTAX;
    hrd->cpb_cnt_minus1 = uint8_t(count - 1);
    hrd->bit_rate_scale = uint8_t(GetBits(4));
    hrd->cpb_size_scale = uint8_t(GetBits(4));
    // Each entry describes one delivery schedule, and the arrays are filled in step, so index i
    // refers to the same schedule in all three.
    for (uint32_t i = 0; i < count; ++i) {
        hrd->bit_rate_value_minus1[i] = GetUE();
        hrd->cpb_size_value_minus1[i] = GetUE();
        hrd->cbr_flag[i] = uint8_t(GetBits(1));
    }
    hrd->initial_cpb_removal_delay_length_minus1 = uint8_t(GetBits(5));
    hrd->cpb_removal_delay_length_minus1 = uint8_t(GetBits(5));
    hrd->dpb_output_delay_length_minus1 = uint8_t(GetBits(5));
    hrd->time_offset_length = uint8_t(GetBits(5));
    return AVC_ERR_NONE;
}

int AVCHeadersBitstream::ReadVUI(AVCVUIParams* vui)
{
    vui->aspect_ratio_info_present_flag = uint8_t(GetBits(1));
    if (vui->aspect_ratio_info_present_flag) {
        vui->aspect_ratio_idc = uint8_t(GetBits(8));
        // 255 announces an explicit sample aspect ratio; other values index a standard table and
        // carry no width or height.
        if (vui->aspect_ratio_idc == 255) {
            vui->sar_width = uint16_t(GetBits(16));
            vui->sar_height = uint16_t(GetBits(16));
        }
    }
    vui->overscan_info_present_flag = uint8_t(GetBits(1));
    if (vui->overscan_info_present_flag)
        vui->overscan_appropriate_flag = uint8_t(GetBits(1));
    vui->video_signal_type_present_flag = uint8_t(GetBits(1));
    if (vui->video_signal_type_present_flag) {
        vui->video_format = uint8_t(GetBits(3));
        vui->video_full_range_flag = uint8_t(GetBits(1));
        vui->colour_description_present_flag = uint8_t(GetBits(1));
        if (vui->colour_description_present_flag) {
            vui->colour_primaries = uint8_t(GetBits(8));
            vui->transfer_characteristics = uint8_t(GetBits(8));
            vui->matrix_coefficients = uint8_t(GetBits(8));
        }
    }
    vui->chroma_loc_info_present_flag = uint8_t(GetBits(1));
    if (vui->chroma_loc_info_present_flag) {
        vui->chroma_sample_loc_type_top_field = uint8_t(GetUE());
        vui->chroma_sample_loc_type_bottom_field = uint8_t(GetUE());
    }
    vui->timing_info_present_flag = uint8_t(GetBits(1));
    if (vui->timing_info_present_flag) {
        vui->num_units_in_tick = GetBits(32);
        vui->time_scale = GetBits(32);
        vui->fixed_frame_rate_flag = uint8_t(GetBits(1));
        // A zero in either field makes the timing unusable, for instance as a divisor, so it is
        // marked absent. This happens after fixed_frame_rate_flag is read, which keeps the bit
        // position right.
        if (!vui->num_units_in_tick || !vui->time_scale)
            vui->timing_info_present_flag = 0;
    }
    vui->nal_hrd_parameters_present_flag = uint8_t(GetBits(1));
    if (vui->nal_hrd_parameters_present_flag) {
        int status = ReadHRD(&vui->hrd_params);
        if (status != AVC_ERR_NONE)
            return status;
    }
    vui->vcl_hrd_parameters_present_flag = uint8_t(GetBits(1));
    if (vui->vcl_hrd_parameters_present_flag) {
        // Uses the same record as the NAL parameters, so when both sets are present the VCL values
        // overwrite the NAL ones.
        int status = ReadHRD(&vui->hrd_params);
        if (status != AVC_ERR_NONE)
            return status;
    }
    // Sent once for both sets, and only if at least one of them is present.
    if (vui->nal_hrd_parameters_present_flag || vui->vcl_hrd_parameters_present_flag)
        vui->low_delay_hrd_flag = uint8_t(GetBits(1));
    vui->pic_struct_present_flag = uint8_t(GetBits(1));
    vui->bitstream_restriction_flag = uint8_t(GetBits(1));
    if (vui->bitstream_restriction_flag) {
        vui->motion_vectors_over_pic_boundaries_flag = uint8_t(GetBits(1));
        vui->max_bytes_per_pic_denom = GetUE();
        vui->max_bits_per_mb_denom = GetUE();
        vui->log2_max_mv_length_horizontal = GetUE();
        vui->log2_max_mv_length_vertical = GetUE();
        vui->max_num_reorder_frames = GetUE();
        vui->max_dec_frame_buffering = GetUE();
    }
    return AVC_ERR_NONE;
}

int AVCHeadersBitstream::ReadSeqParamSetExtension(AVCSeqParamSetExtension* ext)
{
    ext->Reset();
    uint32_t id = GetUE();
    if (id >= MAX_NUM_SEQ_PARAM_SETS)
        return AVC_ERR_SYNTAX;
    ext->seq_parameter_set_id = uint8_t(id);
    uint32_t aux = GetUE();
    if (aux > 3)
        return AVC_ERR_SYNTAX;
    if (aux == 1 || aux == 2) {
        ext->aux_format_idc = uint8_t(aux);
        uint32_t depthMinus8 = GetUE();
        if (depthMinus8 > 4)
            return AVC_ERR_SYNTAX;
        uint32_t depth = depthMinus8 + 8;
        ext->bit_depth_aux = uint8_t(depth);
        ext->alpha_incr_flag = uint8_t(GetBits(1));
        // Alpha values are one bit wider than the samples: 9 bits at depth 8, and at most 13
        // because the depth is capped at 12.
        ext->alpha_opaque_value = GetBits(depth + 1);
        ext->alpha_transparent_value = GetBits(depth + 1);
    }
    ext->additional_extension_flag = uint8_t(GetBits(1));
    return AVC_ERR_NONE;
}

// Reads only the two leading ids, so the caller can find the SPS that the rest of the PPS depends
// on. ReadPicParamSet must continue from this same bit position. Nothing is stored unless both ids
// are in range.
int AVCHeadersBitstream::ReadPicParamSetIds(AVCPicParamSet* pps)
{
    uint32_t ppsId = GetUE();
    if (ppsId >= MAX_NUM_PIC_PARAM_SETS)
        return AVC_ERR_SYNTAX;
    uint32_t spsId = GetUE();
    if (spsId >= MAX_NUM_SEQ_PARAM_SETS)
        return AVC_ERR_SYNTAX;
    pps->pic_parameter_set_id = uint16_t(ppsId);
    pps->seq_parameter_set_id = uint8_t(spsId);
    return AVC_ERR_NONE;
}

int AVCHeadersBitstream::ReadPicParamSet(AVCPicParamSet* pps, const AVCSeqParamSet& sps)
{
    // Does not reset pps, since the ids are already in it; fields that are absent keep whatever
    // they held before. The sps must have been parsed successfully, as its dimensions, bit depth
    // and scaling lists are used below.
    pps->entropy_coding_mode = uint8_t(GetBits(1));
    pps->bottom_field_pic_order_in_frame_present_flag = uint8_t(GetBits(1));
    pps->num_slice_groups = GetUE() + 1;
    // The largest code, 2^32 - 1, wraps to 0 when 1 is added, so 0 is refused along with counts
    // above 8. The reference counts further down are tested for the same reason.
    if (pps->num_slice_groups > 8 || pps->num_slice_groups == 0)
        return AVC_ERR_SYNTAX;
    if (pps->num_slice_groups > 1) {
        AVCSliceGroupInfo& groups = pps->SliceGroupInfo;
        uint32_t type = GetUE();
        if (type > 6)
            return AVC_ERR_SYNTAX;
        groups.slice_group_map_type = uint8_t(type);
        const uint64_t mapUnits = sps.PicSizeInMapUnits();
        const uint64_t width = sps.frame_width_in_mbs;
        switch (type) {
        case 0:
            for (uint32_t i = 0; i < pps->num_slice_groups; ++i) {
                uint64_t run = uint64_t(GetUE()) + 1;
                // Each run is limited to the picture on its own; the sum of the runs is not
                // constrained here.
                if (run > mapUnits)
                    return AVC_ERR_SYNTAX;
                groups.run_length[i] = uint32_t(run);
            }
            break;
        case 2:
            // Sends a rectangle for each group but the last, which takes the map units left over.
            for (uint32_t i = 0; i + 1 < pps->num_slice_groups; ++i) {
                uint32_t topLeft = GetUE();
                uint32_t bottomRight = GetUE();
                // Corners are raster addresses, so ordered addresses do not imply ordered columns.
                // At width 10, corners 12 and 35 lie in columns 2 and 5 and pass; 17 and 23 lie in
                // columns 7 and 3 and fail. The modulo needs a nonzero width, which a parsed SPS
                // has.
                if (bottomRight < topLeft || bottomRight >= mapUnits || bottomRight % width < topLeft % width)
                    return AVC_ERR_SYNTAX;
                groups.top_left[i] = topLeft;
                groups.bottom_right[i] = bottomRight;
            }
            break;
        case 3:
        case 4:
        case 5: {
            // Types 3 to 5 describe one changing region and its remainder, so exactly two groups
            // make sense.
            if (pps->num_slice_groups != 2)
                return AVC_ERR_SYNTAX;
            groups.slice_group_change_direction_flag = uint8_t(GetBits(1));
            uint64_t rate = uint64_t(GetUE()) + 1;
            if (rate > mapUnits)
                return AVC_ERR_SYNTAX;
            groups.slice_group_change_rate = uint32_t(rate);
            break;
        }
        case 6: {
            uint64_t size = uint64_t(GetUE()) + 1;
            // Requiring equality with the SPS bounds the resize below by a picture size that has
            // already been validated, not by the number sent.
            if (size != mapUnits)
                return AVC_ERR_SYNTAX;
            groups.pic_size_in_map_units = uint32_t(size);
            // Ids take the fewest bits that fit the group count. Five groups need 3 bits, which
            // can also express 5 to 7, so each id is checked below.
            uint32_t bits = CeilLog2(pps->num_slice_groups);
            groups.slice_group_id.resize(size_t(size));
            for (uint64_t i = 0; i < size; ++i) {
                uint32_t id = GetBits(bits);
                if (id >= pps->num_slice_groups)
                    return AVC_ERR_SYNTAX;
                groups.slice_group_id[size_t(i)] = uint8_t(id);
            }
            break;
        }
        default:
            break;
        }
    }
    pps->num_ref_idx_l0_active = GetUE() + 1;
    pps->num_ref_idx_l1_active = GetUE() + 1;
    if (pps->num_ref_idx_l0_active > 32 || pps->num_ref_idx_l1_active > 32 || !pps->num_ref_idx_l0_active ||
        !pps->num_ref_idx_l1_active)
        return AVC_ERR_SYNTAX;
    pps->weighted_pred_flag = uint8_t(GetBits(1));
    pps->weighted_bipred_idc = uint8_t(GetBits(2));
    // Range-checked before adding 26, which would overflow for the largest codes.
    const int32_t qpMinus26 = GetSE();
    const int32_t qsMinus26 = GetSE();
    // Higher luma depths extend the QP range downwards by 6 per extra bit. At 8 bits the lowest
    // code is -26, giving QP 0; at 10 bits it is -38, giving QP -12. The QS range does not move.
    const int32_t lowestQpMinus26 = -26 - 6 * (int32_t(sps.bit_depth_luma) - 8);
    if (qpMinus26 < lowestQpMinus26 || qpMinus26 > 25 || qsMinus26 < -26 || qsMinus26 > 25)
        return AVC_ERR_SYNTAX;
    pps->pic_init_qp = qpMinus26 + 26;
    pps->pic_init_qs = qsMinus26 + 26;
    pps->chroma_qp_index_offset[0] = GetSE();
    pps->deblocking_filter_variables_present_flag = uint8_t(GetBits(1));
    pps->constrained_intra_pred_flag = uint8_t(GetBits(1));
    pps->redundant_pic_cnt_present_flag = uint8_t(GetBits(1));

    // Lists not sent: the SPS's when it sent a matrix (rule B), else the defaults (rule A).
    const bool ruleB = sps.seq_scaling_matrix_present_flag != 0;
    // Copied first so that a PPS without its own matrix inherits the SPS lists, which are flat if
    // the SPS sent none. If the PPS does send a matrix, the loop below replaces all eight.
    std::memcpy(pps->ScalingLists4x4, sps.ScalingLists4x4, sizeof(pps->ScalingLists4x4));
    std::memcpy(pps->ScalingLists8x8, sps.ScalingLists8x8, sizeof(pps->ScalingLists8x8));
    // The remaining fields are optional and no flag announces them; only data left before the stop
    // bit shows that they are there.
    if (MoreRbspData()) {
        pps->transform_8x8_mode_flag = uint8_t(GetBits(1));
        pps->pic_scaling_matrix_present_flag = uint8_t(GetBits(1));
        if (pps->pic_scaling_matrix_present_flag) {
            // 8x8 lists are sent only when the 8x8 transform is on: 6 lists without it, 8 with it,
            // or 12 for 4:4:4.
            int count = 6 + (sps.chroma_format_idc != 3 ? 2 : 6) * pps->transform_8x8_mode_flag;
            uint8_t extra[4][64];
            // Runs to at least 8 even if only 6 lists are coded, so the two 8x8 lists still get
            // their fallback. The i < count test keeps presence bits from being read for them.
            for (int i = 0; i < std::max(count, 8); ++i) {
                bool sent = i < count && GetBits(1) != 0;
                uint8_t* list = i < 6 ? pps->ScalingLists4x4[i].ScalingListCoeffs
                                : i < 8 ? pps->ScalingLists8x8[i - 6].ScalingListCoeffs
                                        : extra[i - 8];
                uint32_t size = i < 6 ? 16 : 64;
                if (i < 8)
                    pps->pic_scaling_list_present_flag[i] = sent;
                if (sent) {
                    if (!ReadScalingList(list, size))
                        std::memcpy(list, i < 6 ? kDefaultScaling4x4[i / 3] : kDefaultScaling8x8[(i - 6) % 2], size);
                } else if (i == 0 || i == 3) {
                    // With no SPS matrix, an absent list takes the standard's default here, not
                    // the flat list copied above.
                    std::memcpy(list, ruleB ? sps.ScalingLists4x4[i].ScalingListCoeffs : kDefaultScaling4x4[i / 3], 16);
                } else if (i == 6 || i == 7) {
                    std::memcpy(list, ruleB ? sps.ScalingLists8x8[i - 6].ScalingListCoeffs : kDefaultScaling8x8[i - 6], 64);
                } else if (i < 6) {
                    std::memcpy(list, pps->ScalingLists4x4[i - 1].ScalingListCoeffs, 16);
                } else {
                    const uint8_t* from = i < 10 ? pps->ScalingLists8x8[i - 8].ScalingListCoeffs : extra[i - 10];
                    std::memcpy(list, from, 64);
                }
            }
        }
        pps->chroma_qp_index_offset[1] = GetSE();
    } else {
        // Without the optional part, the second chroma component uses the offset of the first.
        pps->chroma_qp_index_offset[1] = pps->chroma_qp_index_offset[0];
    }

    // Runs for every PPS, since the weights may come from the SPS. The tables capture those lists
    // as they are now and do not follow later changes to the SPS.
    for (int list = 0; list < 6; ++list) {
        uint16_t weights[16];
        // Moves the weights from coded order to raster order, because the normalisation factors
        // are chosen by row and column.
        for (int k = 0; k < 16; ++k)
            weights[kZigzag4x4[k]] = pps->ScalingLists4x4[list].ScalingListCoeffs[k];
        // Only qp % 6 enters, so rows repeat every six steps and the shift by qp / 6 is not
        // included. A flat weight gives 10 * 16 = 160 at qp 0, position 0. The largest products,
        // 29 * 255 here and 58 * 255 for 8x8, fit in 16 bits.
        for (int qp = 0; qp < QP_TABLE_SIZE; ++qp)
            for (int pos = 0; pos < 16; ++pos)
                pps->LevelScale4x4[list][qp][pos] = uint16_t(NormAdjust4x4(qp % 6, pos / 4, pos % 4) * weights[pos]);
    }
    for (int list = 0; list < 2; ++list) {
        uint16_t weights[64];
        for (int k = 0; k < 64; ++k)
            weights[kZigzag8x8[k]] = pps->ScalingLists8x8[list].ScalingListCoeffs[k];
        for (int qp = 0; qp < QP_TABLE_SIZE; ++qp)
            for (int pos = 0; pos < 64; ++pos)
                pps->LevelScale8x8[list][qp][pos] = uint16_t(NormAdjust8x8(qp % 6, pos / 8, pos % 8) * weights[pos]);
    }
    return AVC_ERR_NONE;
}

// Reads one message and leaves the position at the start of the next, whatever its type.
int AVCHeadersBitstream::ReadSEIMessage(AVCSEIPayLoad* payload)
{
    payload->Reset();
    uint64_t type = 0;
    uint32_t byte;
    // Type and size are each coded as a run of 0xFF bytes worth 255 apiece plus a final smaller
    // byte: FF 05 means 260. The final byte is added after the loop, even when it is 0.
    while ((byte = GetBits(8)) == 0xFF)
        type += 255;
    type += byte;
    uint64_t size = 0;
    while ((byte = GetBits(8)) == 0xFF)
        size += 255;
    size += byte;
    // Checked before anything is parsed, so the end position computed below always lies within the
    // data.
    if (size * 8 > BitsLeft())
        throw AVC_exception(AVC_ERR_SYNTAX);
    // Types beyond the known range share the single value SEI_TYPE_COUNT, while the comparison
    // below still uses the number as sent.
    payload->payLoadType = type >= SEI_TYPE_COUNT ? uint32_t(SEI_TYPE_COUNT) : uint32_t(type);
    payload->payLoadSize = uint32_t(size);
    uint64_t end = m_bitPosition + size * 8;
    if (type == SEI_RECOVERY_POINT_TYPE) {
        payload->recovery_point.recovery_frame_cnt = GetUE();
        payload->recovery_point.exact_match_flag = uint8_t(GetBits(1));
        payload->recovery_point.broken_link_flag = uint8_t(GetBits(1));
        payload->recovery_point.changing_slice_group_idc = uint8_t(GetBits(2));
    }
    // Jumps to the declared end, which skips unparsed payloads and any padding. It also keeps the
    // next message in place if the fields above took more or fewer bits than the size announced.
    m_bitPosition = end;
    return AVC_ERR_NONE;
}

}  // namespace ProtectedLibrary
