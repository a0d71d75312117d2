/*
 * Gives the header parsers and the frame splitter plain records to fill and read. Defaults stand
 * for syntax elements the stream leaves out, so a parser writes only what was sent. A slice header
 * names a picture parameter set by id, which in turn names a sequence parameter set; an id equal
 * to the table limit marks a set not yet parsed. Array sizes come from the shared limits, which
 * parsers must check before they store an entry.
 */
#pragma once
// Records of the H.264 headers the parser keeps: NAL unit header, sequence parameter set with
// its VUI, SPS extension, picture parameter set with its dequantisation tables, SEI payload and
// slice header. Field names are the syntax element names of ITU-T H.264.
#include <cstdint>
#include <memory>
#include <vector>

namespace ProtectedLibrary {

// Types without a name here, such as the data partitions 2 to 4, reach the default case of
// AVC_Spl::ProcessNalUnit and are left out of the frame.
enum {
    NAL_UT_SLICE = 1,
    NAL_UT_IDR_SLICE = 5,
    NAL_UT_SEI = 6,
    NAL_UT_SPS = 7,
    NAL_UT_PPS = 8,
    NAL_UT_AUD = 9,
    NAL_UT_END_OF_SEQ = 10,
    NAL_UT_END_OF_STREAM = 11,
    NAL_UT_SPS_EX = 13,
    NAL_UT_PREFIX = 14,
    NAL_UT_SUBSET_SPS = 15,
    NAL_UT_CODED_SLICE_EXTENSION = 20,
};

// These are the stream's own values after 5 to 9 are folded to 0 to 4. SP (3) and SI (4) have no
// name because ParseSlice refuses them.
enum { PREDSLICE = 0, BPREDSLICE = 1, INTRASLICE = 2 };

enum {
    // One past the highest valid id, so the same number can serve as the "not set" default of the
    // id fields.
    MAX_NUM_SEQ_PARAM_SETS = 32,
    MAX_NUM_PIC_PARAM_SETS = 256,
    SEI_TYPE_COUNT = 19,  // payload types 0-18 are kept; 19 stands for every later type
    SEI_RECOVERY_POINT_TYPE = 6,
    MAX_NUM_REF_FRAMES_IN_POC_CYCLE = 255,
    // Field decoding can list both fields of 16 reference frames, hence 32.
    MAX_REF_LIST_ENTRIES = 32,
    MAX_NUM_MMCO = 32,
    MAX_CPB_CNT = 32,
    QP_TABLE_SIZE = 88,
};

// Largest picture H.264 allows (level 6.2 MaxFS); larger pictures are refused so that no buffer
// is sized from a hostile width.
constexpr uint64_t kMaxFrameSizeInMbs = 139264;

// The coefficients have no initialiser, so a plain declaration leaves them undefined until they
// are written.
struct AVCScalingList4x4 {
    uint8_t ScalingListCoeffs[16];
};
struct AVCScalingList8x8 {
    uint8_t ScalingListCoeffs[64];
};

// svc_extension_flag tells which group below has meaning. The two groups express IDR in opposite
// ways: idr_flag is 1 for an IDR picture, non_idr_flag is 0 for one. Slices without an extension
// keep view_id 0 and so compare as the lowest view in IsSamePicture.
struct AVCNalExtension {
    uint8_t extension_present = 0;
    uint8_t svc_extension_flag = 0;
    // SVC
    uint8_t idr_flag = 0;
    uint8_t priority_id = 0;
    uint8_t no_inter_layer_pred_flag = 0;
    uint8_t dependency_id = 0;
    uint8_t quality_id = 0;
    uint8_t temporal_id = 0;
    uint8_t use_ref_base_pic_flag = 0;
    uint8_t discardable_flag = 0;
    uint8_t output_flag = 0;
    // MVC
    uint8_t non_idr_flag = 0;
    uint16_t view_id = 0;
    uint8_t anchor_pic_flag = 0;
    uint8_t inter_view_flag = 0;
};

struct AVCNalHeader {
    // 0 means that no other picture refers to this one. The splitter compares only zero against
    // nonzero, never the exact value.
    uint8_t nal_ref_idc = 0;
    uint8_t nal_unit_type = 0;
    AVCNalExtension extension;
};

struct AVCHRDParams {
    // The arrays below hold cpb_cnt_minus1 + 1 valid entries. Rates are scaled: a
    // bit_rate_value_minus1 of 15624 with scale 0 means 15625 x 64 = 1000000 bits per second.
    uint8_t cpb_cnt_minus1 = 0;
    uint8_t bit_rate_scale = 0;
    uint8_t cpb_size_scale = 0;
    uint32_t bit_rate_value_minus1[MAX_CPB_CNT] = {};
    uint32_t cpb_size_value_minus1[MAX_CPB_CNT] = {};
    uint8_t cbr_flag[MAX_CPB_CNT] = {};
    uint8_t initial_cpb_removal_delay_length_minus1 = 0;
    uint8_t cpb_removal_delay_length_minus1 = 0;
    uint8_t dpb_output_delay_length_minus1 = 0;
    uint8_t time_offset_length = 0;
};

struct AVCVUIParams {
    uint8_t aspect_ratio_info_present_flag = 0;
    uint8_t aspect_ratio_idc = 0;
    uint16_t sar_width = 1;
    uint16_t sar_height = 1;
    uint8_t overscan_info_present_flag = 0;
    uint8_t overscan_appropriate_flag = 0;
    uint8_t video_signal_type_present_flag = 0;
    // 5 here and 2 in the three colour fields are the standard's codes for "unspecified".
    uint8_t video_format = 5;
    uint8_t video_full_range_flag = 0;
    uint8_t colour_description_present_flag = 0;
    uint8_t colour_primaries = 2;
    uint8_t transfer_characteristics = 2;
    uint8_t matrix_coefficients = 2;
    uint8_t chroma_loc_info_present_flag = 0;
    uint8_t chroma_sample_loc_type_top_field = 0;
    uint8_t chroma_sample_loc_type_bottom_field = 0;
    uint8_t timing_info_present_flag = 0;
    // A tick normally lasts one field, so a time_scale of 50 with 1 unit per tick is 25 frames per
    // second. Both are 0 when no timing was sent, so test before dividing.
    uint32_t num_units_in_tick = 0;
    uint32_t time_scale = 0;
    uint8_t fixed_frame_rate_flag = 0;
    uint8_t nal_hrd_parameters_present_flag = 0;
    uint8_t vcl_hrd_parameters_present_flag = 0;
    // One record serves both the NAL and the VCL flag, so it holds one set of parameters at a
    // time.
    AVCHRDParams hrd_params;
    uint8_t low_delay_hrd_flag = 0;
    uint8_t pic_struct_present_flag = 0;
    uint8_t bitstream_restriction_flag = 0;
    uint8_t motion_vectors_over_pic_boundaries_flag = 0;
    uint32_t max_bytes_per_pic_denom = 0;
    uint32_t max_bits_per_mb_denom = 0;
    uint32_t log2_max_mv_length_horizontal = 0;
    uint32_t log2_max_mv_length_vertical = 0;
    uint32_t max_num_reorder_frames = 0;
    uint32_t max_dec_frame_buffering = 0;
};

// Holds no count, and Free does nothing here. In the splitter, lifetime is governed by the
// shared_ptr and unique_ptr tables.
class RefCounter {
public:
    virtual ~RefCounter() = default;
    virtual void Free() {}
};

class HeapObject : public RefCounter {
public:
    virtual void Reset() = 0;
};

struct AVCSeqParamSetBase {
    uint8_t profile_idc = 0;
    uint8_t level_idc = 0;
    uint8_t constraint_set0_flag = 0;
    uint8_t constraint_set1_flag = 0;
    uint8_t constraint_set2_flag = 0;
    uint8_t constraint_set3_flag = 0;
    uint8_t chroma_format_idc = 1;
    uint8_t residual_colour_transform_flag = 0;  // separate_colour_plane_flag
    // Full depths in bits, not the "minus 8" form of the syntax.
    uint8_t bit_depth_luma = 8;
    uint8_t bit_depth_chroma = 8;
    uint8_t qpprime_y_zero_transform_bypass_flag = 0;
    uint8_t seq_scaling_matrix_present_flag = 0;
    // Whether each list was sent (1) or filled by fall-back or default (0).
    uint8_t seq_scaling_list_present_flag[8] = {};
    // Six 4x4 lists (intra Y, Cb, Cr, then inter Y, Cb, Cr) and two 8x8 lists (intra Y, inter Y)
    // match the eight present flags above.
    AVCScalingList4x4 ScalingLists4x4[6];
    AVCScalingList8x8 ScalingLists8x8[2];
    // The full exponent: ParseSliceRest uses it directly as the number of bits of frame_num, and
    // log2_max_pic_order_cnt_lsb likewise.
    uint8_t log2_max_frame_num = 4;
    uint8_t pic_order_cnt_type = 0;
    uint8_t log2_max_pic_order_cnt_lsb = 4;
    uint8_t delta_pic_order_always_zero_flag = 0;
    int32_t offset_for_non_ref_pic = 0;
    int32_t offset_for_top_to_bottom_field = 0;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
    int32_t poffset_for_ref_frame[MAX_NUM_REF_FRAMES_IN_POC_CYCLE] = {};
    uint32_t num_ref_frames = 0;
    uint8_t gaps_in_frame_num_value_allowed_flag = 0;
    // For example, 120 by 68 macroblocks cover 1920 by 1088 luma samples: FrameSizeInMbs gives
    // 8160, and PicSizeInMapUnits gives 4080 if frame_mbs_only_flag is 0.
    uint32_t frame_width_in_mbs = 0;
    uint32_t frame_height_in_mbs = 0;  // frame units: map units x (2 - frame_mbs_only_flag)
    // Must stay 0 or 1, because PicSizeInMapUnits divides by 2 minus this value. When it is 1,
    // slice headers carry no field flags.
    uint8_t frame_mbs_only_flag = 1;
    uint8_t mb_adaptive_frame_field_flag = 0;
    uint8_t direct_8x8_inference_flag = 0;
    uint8_t frame_cropping_flag = 0;
    uint32_t frame_cropping_rect_left_offset = 0;
    uint32_t frame_cropping_rect_right_offset = 0;
    uint32_t frame_cropping_rect_top_offset = 0;
    uint32_t frame_cropping_rect_bottom_offset = 0;
    uint8_t vui_parameters_present_flag = 0;
    AVCVUIParams vui;
    uint8_t seq_parameter_set_id = MAX_NUM_SEQ_PARAM_SETS;
};

class AVCSeqParamSet : public HeapObject, public AVCSeqParamSetBase {
public:
    // A virtual call in a constructor runs this class's own Reset, even while a derived object is
    // being built.
    AVCSeqParamSet() { Reset(); }
    void Reset() override;
    // Picture size in macroblocks and in bytes of 4:2:0/4:2:2/4:4:4 samples, 64-bit so that no
    // product wraps.
    uint64_t FrameSizeInMbs() const { return uint64_t(frame_width_in_mbs) * frame_height_in_mbs; }
    uint64_t FrameSizeInBytes() const;
    // Map units of the slice-group map: field macroblock pairs when frames may be coded as fields.
    uint64_t PicSizeInMapUnits() const { return FrameSizeInMbs() / (2 - frame_mbs_only_flag); }
};

struct AVCSeqParamSetExtension {
    uint8_t seq_parameter_set_id = MAX_NUM_SEQ_PARAM_SETS;
    uint8_t aux_format_idc = 0;
    uint8_t bit_depth_aux = 0;
    uint8_t alpha_incr_flag = 0;
    uint32_t alpha_opaque_value = 0;
    uint32_t alpha_transparent_value = 0;
    uint8_t additional_extension_flag = 0;
    virtual ~AVCSeqParamSetExtension() = default;
    // Assigning a fresh object restores each default above, so a new field needs only its
    // initialiser.
    virtual void Reset() { *this = AVCSeqParamSetExtension(); }
};

struct AVCSliceGroupInfo {
    // Decides which fields below apply. Types 3 to 5 use the change rate and add
    // slice_group_change_cycle to the slice header.
    uint8_t slice_group_map_type = 0;
    uint32_t slice_group_change_rate = 0;
    uint8_t slice_group_change_direction_flag = 0;
    uint32_t run_length[8] = {};           // type 0
    uint32_t top_left[8] = {};             // type 2
    uint32_t bottom_right[8] = {};         // type 2
    uint32_t pic_size_in_map_units = 0;    // type 6
    std::vector<uint8_t> slice_group_id;   // type 6
};

struct AVCPicParamSetBase {
    uint16_t pic_parameter_set_id = MAX_NUM_PIC_PARAM_SETS;
    uint8_t seq_parameter_set_id = MAX_NUM_SEQ_PARAM_SETS;
    uint8_t entropy_coding_mode = 0;
    uint8_t bottom_field_pic_order_in_frame_present_flag = 0;
    // A full count: 1 means the picture is not divided into slice groups, and SliceGroupInfo is
    // then not consulted.
    uint32_t num_slice_groups = 1;
    AVCSliceGroupInfo SliceGroupInfo;
    // Full counts, used for a slice unless its header overrides them.
    uint32_t num_ref_idx_l0_active = 1;
    uint32_t num_ref_idx_l1_active = 1;
    uint8_t weighted_pred_flag = 0;
    uint8_t weighted_bipred_idc = 0;
    int32_t pic_init_qp = 26;
    int32_t pic_init_qs = 26;
    int32_t chroma_qp_index_offset[2] = {};
    uint8_t deblocking_filter_variables_present_flag = 0;
    uint8_t constrained_intra_pred_flag = 0;
    uint8_t redundant_pic_cnt_present_flag = 0;
    uint8_t transform_8x8_mode_flag = 0;
    uint8_t pic_scaling_matrix_present_flag = 0;
    uint8_t pic_scaling_list_present_flag[8] = {};
    AVCScalingList4x4 ScalingLists4x4[6];
    AVCScalingList8x8 ScalingLists8x8[2];
};

class AVCPicParamSet : public HeapObject, public AVCPicParamSetBase {
public:
    AVCPicParamSet() { Reset(); }
    void Reset() override;
    // LevelScale of H.264 8.5.9 per list, QP and raster position: normAdjust x weight.
    uint16_t LevelScale4x4[6][QP_TABLE_SIZE][16];
    // The two tables take 16896 and 22528 bytes, about 38 KiB per set, so sets are better
    // allocated on the heap, as ReadPps does, and shared rather than copied.
    uint16_t LevelScale8x8[2][QP_TABLE_SIZE][64];
};

struct AVCSEIPayLoadBase {
    // The default lies just past the kept types, so an unread payload never matches a slot of the
    // splitter's SEI table.
    uint32_t payLoadType = SEI_TYPE_COUNT;
    uint32_t payLoadSize = 0;
    // The splitter tests only that a recovery point payload is present; it doesn't wait for
    // recovery_frame_cnt frames.
    struct RecoveryPoint {
        uint32_t recovery_frame_cnt = 0;
        uint8_t exact_match_flag = 0;
        uint8_t broken_link_flag = 0;
        uint8_t changing_slice_group_idc = 0;
    } recovery_point;
};

class AVCSEIPayLoad : public HeapObject, public AVCSEIPayLoadBase {
public:
    AVCSEIPayLoad() { Reset(); }
    // Assigns the plain data part only, so a new field in the base struct is reset through its own
    // initialiser.
    void Reset() override { static_cast<AVCSEIPayLoadBase&>(*this) = AVCSEIPayLoadBase(); }
};

struct RefPicListReorderInfo {
    // Entries from num_entries on are unused. The terminating code 3 is not stored.
    uint32_t num_entries = 0;
    uint8_t modification_of_pic_nums_idc[MAX_REF_LIST_ENTRIES] = {};
    uint32_t reorder_value[MAX_REF_LIST_ENTRIES] = {};  // abs_diff_pic_num_minus1 + 1, long_term_pic_num or view index
};

struct PredWeightTable {
    uint8_t luma_weight_flag = 0;
    uint8_t chroma_weight_flag = 0;
    // Needs 16 bits: the default weight for an exponent of 7 is 128, which int8_t can't hold.
    int16_t luma_weight = 0;
    int16_t luma_offset = 0;
    int16_t chroma_weight[2] = {};
    int16_t chroma_offset[2] = {};
};

struct AdaptiveMarkingInfo {
    uint32_t num_entries = 0;
    uint8_t mmco[MAX_NUM_MMCO] = {};
    // Operation n owns slots 2n and 2n + 1. Operation 6 has only a long-term index and stores it
    // in both.
    uint32_t value[MAX_NUM_MMCO * 2] = {};  // per operation: difference or number, then long-term index
};

struct AVCSliceHeader {
    AVCNalHeader nal;
    uint8_t IdrPicFlag = 0;
    // A macroblock address: in MBAFF frames the parser has already doubled the sent pair number.
    int32_t first_mb_in_slice = 0;
    uint8_t slice_type = 0;  // P 0, B 1, I 2
    uint8_t raw_slice_type = 0;
    uint16_t pic_parameter_set_id = 0;
    uint32_t frame_num = 0;
    uint8_t field_pic_flag = 0;
    uint8_t bottom_field_flag = 0;
    uint8_t MbaffFrameFlag = 0;
    uint32_t idr_pic_id = 0;
    uint32_t pic_order_cnt_lsb = 0;
    int32_t delta_pic_order_cnt_bottom = 0;
    int32_t delta_pic_order_cnt[2] = {};
    uint32_t redundant_pic_cnt = 0;
    uint8_t direct_spatial_mv_pred_flag = 0;
    uint8_t num_ref_idx_active_override_flag = 0;
    uint32_t num_ref_idx_l0_active = 0;
    uint32_t num_ref_idx_l1_active = 0;
    uint8_t ref_pic_list_modification_flag[2] = {};
    RefPicListReorderInfo ref_pic_list_modification[2];
    uint8_t luma_log2_weight_denom = 0;
    uint8_t chroma_log2_weight_denom = 0;
    PredWeightTable pred_weight_table[2][MAX_REF_LIST_ENTRIES];
    uint8_t no_output_of_prior_pics_flag = 0;
    uint8_t long_term_reference_flag = 0;
    uint8_t adaptive_ref_pic_marking_mode_flag = 0;
    AdaptiveMarkingInfo adaptive_ref_pic_marking;
    uint8_t cabac_init_idc = 0;
    int32_t slice_qp_delta = 0;
    uint8_t disable_deblocking_filter_idc = 0;
    int8_t slice_alpha_c0_offset = 0;  // stored doubled
    int8_t slice_beta_offset = 0;      // stored doubled
    uint32_t slice_group_change_cycle = 0;
};

}  // namespace ProtectedLibrary
