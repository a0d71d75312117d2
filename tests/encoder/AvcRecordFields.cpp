/*
 * Flattens parsed H.264 parameter sets, recovery point messages and slice headers into ordered
 * lists of element names and numbers. The builders test flags and types as they walk a record, so
 * elements these rule out are left out instead of being listed with a default. Values held in
 * derived form are turned back into coded form: a bit depth of 10 becomes a minus8 value of 2.
 * SliceFields also reads the SPS and PPS that the slice points to, because they decide which
 * header elements exist. No state is kept between calls.
 */
#include "AvcRecordFields.h"

namespace h264test {

using namespace ProtectedLibrary;

namespace {

// The subscript is part of the field's name, so its spelling and zero-based count must agree with
// the trace for the two readings to line up.
std::string Indexed(const char* name, int i)
{
    return std::string(name) + "[" + std::to_string(i) + "]";
}

// The one-index form supplies the first subscript and this one appends the second, so
// chroma_weight_l0 with 1 and 0 becomes chroma_weight_l0[1][0].
std::string Indexed(const char* name, int i, int j)
{
    return Indexed(name, i) + "[" + std::to_string(j) + "]";
}

// Selects the profiles whose SPS fields include the chroma format, bit depth and scaling matrix
// block. Baseline (66) and main (77) give false, and SpsFields then goes straight from the SPS id
// to log2_max_frame_num_minus4.
bool IsHighProfile(int profile)
{
    return profile == 100 || profile == 110 || profile == 122 || profile == 83 || profile == 86 || profile == 118 ||
           profile == 128;
}

}  // namespace

// Matches by prefix, because three of the names come out of SpsFields with a subscript:
// cbr_flag[0] has to match cbr_flag. low_delay_hrd_flag is not matched; it belongs to the VUI
// record and follows the HRD block once.
bool IsHrdField(const std::string& name)
{
    static const char* const kNames[] = {"cpb_cnt_minus1", "bit_rate_scale", "cpb_size_scale", "bit_rate_value_minus1",
                                         "cpb_size_value_minus1", "cbr_flag", "initial_cpb_removal_delay_length_minus1",
                                         "cpb_removal_delay_length_minus1", "dpb_output_delay_length_minus1",
                                         "time_offset_length"};
    // rfind with start position 0 can only match at the beginning of the string. That is why
    // initial_cpb_removal_delay_length_minus1 needs its own entry beside
    // cpb_removal_delay_length_minus1, which it merely contains.
    for (const char* n : kNames)
        if (name.rfind(n, 0) == 0)
            return true;
    return false;
}

// Lists the SPS and, when present, its VUI and HRD parts. The order of the push_back calls is the
// order of the result, so a new element has to be inserted at its place in the syntax and under
// the same condition.
Fields SpsFields(const AVCSeqParamSet& s)
{
    Fields f = {{"profile_idc", s.profile_idc},
                {"constraint_set0_flag", s.constraint_set0_flag},
                {"constraint_set1_flag", s.constraint_set1_flag},
                {"constraint_set2_flag", s.constraint_set2_flag},
                {"constraint_set3_flag", s.constraint_set3_flag},
                {"level_idc", s.level_idc},
                {"seq_parameter_set_id", s.seq_parameter_set_id}};
    if (IsHighProfile(s.profile_idc)) {
        f.push_back({"chroma_format_idc", s.chroma_format_idc});
        f.push_back({"bit_depth_luma_minus8", s.bit_depth_luma - 8});
        if (s.chroma_format_idc != 0)
            f.push_back({"bit_depth_chroma_minus8", s.bit_depth_chroma - 8});
        f.push_back({"qpprime_y_zero_transform_bypass_flag", s.qpprime_y_zero_transform_bypass_flag});
        f.push_back({"seq_scaling_matrix_present_flag", s.seq_scaling_matrix_present_flag});
        // Just the presence flags are listed, one per scaling list; the coefficients of the lists
        // do not appear in the result.
        if (s.seq_scaling_matrix_present_flag)
            for (int i = 0; i < 8; ++i)
                f.push_back({Indexed("seq_scaling_list_present_flag", i), s.seq_scaling_list_present_flag[i]});
    }
    f.push_back({"log2_max_frame_num_minus4", s.log2_max_frame_num - 4});
    f.push_back({"pic_order_cnt_type", s.pic_order_cnt_type});
    // Order count type 0 carries the lsb length and type 1 the offset cycle. Type 2 has no
    // parameters of its own, so neither branch runs for it.
    if (s.pic_order_cnt_type == 0) {
        f.push_back({"log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb - 4});
    } else if (s.pic_order_cnt_type == 1) {
        f.push_back({"delta_pic_order_always_zero_flag", s.delta_pic_order_always_zero_flag});
        f.push_back({"offset_for_non_ref_pic", s.offset_for_non_ref_pic});
        f.push_back({"offset_for_top_to_bottom_field", s.offset_for_top_to_bottom_field});
        f.push_back({"num_ref_frames_in_pic_order_cnt_cycle", s.num_ref_frames_in_pic_order_cnt_cycle});
        // The cycle length bounds the read of the offset array, so a length of 0 adds no entries
        // and never touches the array.
        for (uint32_t i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
            f.push_back({Indexed("offset_for_ref_frame", int(i)), s.poffset_for_ref_frame[i]});
    }
    f.push_back({"max_num_ref_frames", s.num_ref_frames});
    f.push_back({"gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag});
    // The cast comes before the subtraction so that it is done in signed 64-bit arithmetic; a
    // width of 0 would give -1 and not wrap to a huge unsigned value.
    f.push_back({"pic_width_in_mbs_minus1", int64_t(s.frame_width_in_mbs) - 1});
    // A map unit is one macroblock row when frame_mbs_only_flag is 1 and two rows when it is 0. A
    // frame of 4 rows with the flag at 0 gives 4 / 2 - 1 = 1.
    f.push_back({"pic_height_in_map_units_minus1", int64_t(s.frame_height_in_mbs / (2 - s.frame_mbs_only_flag)) - 1});
    f.push_back({"frame_mbs_only_flag", s.frame_mbs_only_flag});
    if (!s.frame_mbs_only_flag)
        f.push_back({"mb_adaptive_frame_field_flag", s.mb_adaptive_frame_field_flag});
    else
        f.push_back({"direct_8x8_inference_flag", s.direct_8x8_inference_flag});
    f.push_back({"frame_cropping_flag", s.frame_cropping_flag});
    if (s.frame_cropping_flag) {
        f.push_back({"frame_crop_left_offset", s.frame_cropping_rect_left_offset});
        f.push_back({"frame_crop_right_offset", s.frame_cropping_rect_right_offset});
        f.push_back({"frame_crop_top_offset", s.frame_cropping_rect_top_offset});
        f.push_back({"frame_crop_bottom_offset", s.frame_cropping_rect_bottom_offset});
    }
    f.push_back({"vui_parameters_present_flag", s.vui_parameters_present_flag});
    // Without VUI the SPS ends here, and the contents of s.vui are not looked at.
    if (!s.vui_parameters_present_flag)
        return f;
    const AVCVUIParams& v = s.vui;
    f.push_back({"aspect_ratio_info_present_flag", v.aspect_ratio_info_present_flag});
    if (v.aspect_ratio_info_present_flag) {
        f.push_back({"aspect_ratio_idc", v.aspect_ratio_idc});
        // 255 is the Extended_SAR code: the ratio is then sent as an explicit width and height,
        // whereas other codes stand for a ratio by themselves.
        if (v.aspect_ratio_idc == 255) {
            f.push_back({"sar_width", v.sar_width});
            f.push_back({"sar_height", v.sar_height});
        }
    }
    f.push_back({"overscan_info_present_flag", v.overscan_info_present_flag});
    if (v.overscan_info_present_flag)
        f.push_back({"overscan_appropriate_flag", v.overscan_appropriate_flag});
    f.push_back({"video_signal_type_present_flag", v.video_signal_type_present_flag});
    if (v.video_signal_type_present_flag) {
        f.push_back({"video_format", v.video_format});
        f.push_back({"video_full_range_flag", v.video_full_range_flag});
        f.push_back({"colour_description_present_flag", v.colour_description_present_flag});
        if (v.colour_description_present_flag) {
            f.push_back({"colour_primaries", v.colour_primaries});
            f.push_back({"transfer_characteristics", v.transfer_characteristics});
            f.push_back({"matrix_coefficients", v.matrix_coefficients});
        }
    }
    f.push_back({"chroma_loc_info_present_flag", v.chroma_loc_info_present_flag});
    if (v.chroma_loc_info_present_flag) {
        f.push_back({"chroma_sample_loc_type_top_field", v.chroma_sample_loc_type_top_field});
        f.push_back({"chroma_sample_loc_type_bottom_field", v.chroma_sample_loc_type_bottom_field});
    }
    f.push_back({"timing_info_present_flag", v.timing_info_present_flag});
    if (v.timing_info_present_flag) {
        f.push_back({"num_units_in_tick", v.num_units_in_tick});
        f.push_back({"time_scale", v.time_scale});
        f.push_back({"fixed_frame_rate_flag", v.fixed_frame_rate_flag});
    }
    f.push_back({"nal_hrd_parameters_present_flag", v.nal_hrd_parameters_present_flag});
    f.push_back({"vcl_hrd_parameters_present_flag", v.vcl_hrd_parameters_present_flag});
    // Both flags share the single hrd_params record, so the block is listed once even when both
    // are set. A caller comparing with a trace that shows two blocks can use IsHrdField to pick
    // these names out.
    if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag) {
        const AVCHRDParams& h = v.hrd_params;
        f.push_back({"cpb_cnt_minus1", h.cpb_cnt_minus1});
        f.push_back({"bit_rate_scale", h.bit_rate_scale});
        f.push_back({"cpb_size_scale", h.cpb_size_scale});
        // The count is stored minus one, hence the inclusive bound: a value of 0 still gives one
        // set of rate, size and cbr_flag, and 2 gives three sets.
        for (int i = 0; i <= h.cpb_cnt_minus1; ++i) {
            f.push_back({Indexed("bit_rate_value_minus1", i), h.bit_rate_value_minus1[i]});
            f.push_back({Indexed("cpb_size_value_minus1", i), h.cpb_size_value_minus1[i]});
            f.push_back({Indexed("cbr_flag", i), h.cbr_flag[i]});
        }
        f.push_back({"initial_cpb_removal_delay_length_minus1", h.initial_cpb_removal_delay_length_minus1});
        f.push_back({"cpb_removal_delay_length_minus1", h.cpb_removal_delay_length_minus1});
        f.push_back({"dpb_output_delay_length_minus1", h.dpb_output_delay_length_minus1});
        f.push_back({"time_offset_length", h.time_offset_length});
        f.push_back({"low_delay_hrd_flag", v.low_delay_hrd_flag});
    }
    f.push_back({"pic_struct_present_flag", v.pic_struct_present_flag});
    f.push_back({"bitstream_restriction_flag", v.bitstream_restriction_flag});
    if (v.bitstream_restriction_flag) {
        f.push_back({"motion_vectors_over_pic_boundaries_flag", v.motion_vectors_over_pic_boundaries_flag});
        f.push_back({"max_bytes_per_pic_denom", v.max_bytes_per_pic_denom});
        f.push_back({"max_bits_per_mb_denom", v.max_bits_per_mb_denom});
        f.push_back({"log2_max_mv_length_horizontal", v.log2_max_mv_length_horizontal});
        f.push_back({"log2_max_mv_length_vertical", v.log2_max_mv_length_vertical});
        f.push_back({"max_num_reorder_frames", v.max_num_reorder_frames});
        f.push_back({"max_dec_frame_buffering", v.max_dec_frame_buffering});
    }
    return f;
}

// Lists the PPS, restoring the minus1 and minus26 forms from the plain counts and quantizers in
// the record. A pic_init_qp of 26 comes out as 0 and one of 23 as -3.
Fields PpsFields(const AVCPicParamSet& p, const AVCSeqParamSet& sps)
{
    Fields f = {{"pic_parameter_set_id", p.pic_parameter_set_id},
                {"seq_parameter_set_id", p.seq_parameter_set_id},
                {"entropy_coding_mode_flag", p.entropy_coding_mode},
                {"bottom_field_pic_order_in_frame_present_flag", p.bottom_field_pic_order_in_frame_present_flag},
                {"num_slice_groups_minus1", int64_t(p.num_slice_groups) - 1}};
    // With a single slice group there is no map, so SliceGroupInfo is read just for two groups or
    // more. Map type 1 is fully determined by the group count and adds nothing beyond its type.
    if (p.num_slice_groups > 1) {
        const AVCSliceGroupInfo& g = p.SliceGroupInfo;
        f.push_back({"slice_group_map_type", g.slice_group_map_type});
        if (g.slice_group_map_type == 0) {
            for (uint32_t i = 0; i < p.num_slice_groups; ++i)
                f.push_back({Indexed("run_length_minus1", int(i)), int64_t(g.run_length[i]) - 1});
        } else if (g.slice_group_map_type == 2) {
            // The last group is the background and has no rectangle, so three groups give two
            // pairs of corners. Type 0 above differs: there every group has a run length.
            for (uint32_t i = 0; i + 1 < p.num_slice_groups; ++i) {
                f.push_back({Indexed("top_left", int(i)), g.top_left[i]});
                f.push_back({Indexed("bottom_right", int(i)), g.bottom_right[i]});
            }
        } else if (g.slice_group_map_type >= 3 && g.slice_group_map_type <= 5) {
            f.push_back({"slice_group_change_direction_flag", g.slice_group_change_direction_flag});
            f.push_back({"slice_group_change_rate_minus1", int64_t(g.slice_group_change_rate) - 1});
        } else if (g.slice_group_map_type == 6) {
            f.push_back({"pic_size_in_map_units_minus1", int64_t(g.pic_size_in_map_units) - 1});
            // The explicit map is as long as the stored vector, not as long as
            // pic_size_in_map_units says, so the loop cannot run past the vector's end.
            for (size_t i = 0; i < g.slice_group_id.size(); ++i)
                f.push_back({Indexed("slice_group_id", int(i)), g.slice_group_id[i]});
        }
    }
    f.push_back({"num_ref_idx_l0_default_active_minus1", int64_t(p.num_ref_idx_l0_active) - 1});
    f.push_back({"num_ref_idx_l1_default_active_minus1", int64_t(p.num_ref_idx_l1_active) - 1});
    f.push_back({"weighted_pred_flag", p.weighted_pred_flag});
    f.push_back({"weighted_bipred_idc", p.weighted_bipred_idc});
    f.push_back({"pic_init_qp_minus26", p.pic_init_qp - 26});
    f.push_back({"pic_init_qs_minus26", p.pic_init_qs - 26});
    f.push_back({"chroma_qp_index_offset", p.chroma_qp_index_offset[0]});
    f.push_back({"deblocking_filter_control_present_flag", p.deblocking_filter_variables_present_flag});
    f.push_back({"constrained_intra_pred_flag", p.constrained_intra_pred_flag});
    f.push_back({"redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag});
    (void)sps;
    // The optional tail: only when something in it differs from what its absence means.
    if (p.transform_8x8_mode_flag || p.pic_scaling_matrix_present_flag ||
        p.chroma_qp_index_offset[1] != p.chroma_qp_index_offset[0]) {
        f.push_back({"transform_8x8_mode_flag", p.transform_8x8_mode_flag});
        f.push_back({"pic_scaling_matrix_present_flag", p.pic_scaling_matrix_present_flag});
        if (p.pic_scaling_matrix_present_flag)
            for (int i = 0; i < 6 + 2 * p.transform_8x8_mode_flag; ++i)
                f.push_back({Indexed("pic_scaling_list_present_flag", i), p.pic_scaling_list_present_flag[i]});
        f.push_back({"second_chroma_qp_index_offset", p.chroma_qp_index_offset[1]});
    }
    return f;
}

// The auxiliary picture fields exist only for a non-zero aux_format_idc. With 0 the list is just
// the two ids and the closing extension flag.
Fields SpsExtensionFields(const AVCSeqParamSetExtension& e)
{
    Fields f = {{"seq_parameter_set_id", e.seq_parameter_set_id}, {"aux_format_idc", e.aux_format_idc}};
    if (e.aux_format_idc != 0) {
        f.push_back({"bit_depth_aux_minus8", e.bit_depth_aux - 8});
        f.push_back({"alpha_incr_flag", e.alpha_incr_flag});
        f.push_back({"alpha_opaque_value", e.alpha_opaque_value});
        f.push_back({"alpha_transparent_value", e.alpha_transparent_value});
    }
    f.push_back({"additional_extension_flag", e.additional_extension_flag});
    return f;
}

// Reads the recovery_point member without looking at the payload type, so the caller must pass a
// message known to be a recovery point.
Fields RecoveryPointFields(const AVCSEIPayLoad& sei)
{
    return {{"recovery_frame_cnt", sei.recovery_point.recovery_frame_cnt},
            {"exact_match_flag", sei.recovery_point.exact_match_flag},
            {"broken_link_flag", sei.recovery_point.broken_link_flag},
            {"changing_slice_group_idc", sei.recovery_point.changing_slice_group_idc}};
}

// Lists one slice header. The sps and pps pointers are followed without a check, so both must be
// set, and they must be the sets the slice was coded with, since they decide which fields appear.
// Some names repeat without a subscript; their position in the list is what tells them apart.
Fields SliceFields(const AVCSlice& slice)
{
    const AVCSliceHeader& h = slice.header;
    const AVCSeqParamSet& sps = *slice.sps;
    const AVCPicParamSet& pps = *slice.pps;
    const bool isB = h.slice_type == BPREDSLICE;
    const bool isI = h.slice_type == INTRASLICE;
    Fields f = {{"nal_ref_idc", h.nal.nal_ref_idc},
                {"nal_unit_type", h.nal.nal_unit_type},
                {"first_mb_in_slice", h.first_mb_in_slice / (h.MbaffFrameFlag ? 2 : 1)},
                {"slice_type", h.slice_type},
                {"pic_parameter_set_id", h.pic_parameter_set_id},
                {"frame_num", h.frame_num}};
    if (!sps.frame_mbs_only_flag) {
        f.push_back({"field_pic_flag", h.field_pic_flag});
        if (h.field_pic_flag)
            f.push_back({"bottom_field_flag", h.bottom_field_flag});
    }
    if (h.IdrPicFlag)
        f.push_back({"idr_pic_id", h.idr_pic_id});
    if (sps.pic_order_cnt_type == 0) {
        f.push_back({"pic_order_cnt_lsb", h.pic_order_cnt_lsb});
        // The bottom field's delta has a meaning only for a frame picture, where both fields share
        // one header. A field picture sends its own order count. The same test guards
        // delta_pic_order_cnt[1] below.
        if (pps.bottom_field_pic_order_in_frame_present_flag && !h.field_pic_flag)
            f.push_back({"delta_pic_order_cnt_bottom", h.delta_pic_order_cnt_bottom});
    }
    if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
        f.push_back({"delta_pic_order_cnt[0]", h.delta_pic_order_cnt[0]});
        if (pps.bottom_field_pic_order_in_frame_present_flag && !h.field_pic_flag)
            f.push_back({"delta_pic_order_cnt[1]", h.delta_pic_order_cnt[1]});
    }
    if (pps.redundant_pic_cnt_present_flag)
        f.push_back({"redundant_pic_cnt", h.redundant_pic_cnt});
    if (isB)
        f.push_back({"direct_spatial_mv_pred_flag", h.direct_spatial_mv_pred_flag});
    if (!isI) {
        f.push_back({"num_ref_idx_active_override_flag", h.num_ref_idx_active_override_flag});
        if (h.num_ref_idx_active_override_flag) {
            f.push_back({"num_ref_idx_l0_active_minus1", int64_t(h.num_ref_idx_l0_active) - 1});
            if (isB)
                f.push_back({"num_ref_idx_l1_active_minus1", int64_t(h.num_ref_idx_l1_active) - 1});
        }
        for (int list = 0; list < (isB ? 2 : 1); ++list) {
            f.push_back({std::string("ref_pic_list_modification_flag_l") + char('0' + list),
                         h.ref_pic_list_modification_flag[list]});
            const RefPicListReorderInfo& mods = h.ref_pic_list_modification[list];
            for (uint32_t i = 0; i < mods.num_entries; ++i) {
                // Operations 0 and 1 carry a picture number difference coded minus one, so a
                // stored 3 is listed as 2. Operation 2 carries a long-term number, which is listed
                // as it is.
                int idc = mods.modification_of_pic_nums_idc[i];
                f.push_back({"modification_of_pic_nums_idc", idc});
                if (idc == 0 || idc == 1)
                    f.push_back({"abs_diff_pic_num_minus1", int64_t(mods.reorder_value[i]) - 1});
                else if (idc == 2)
                    f.push_back({"long_term_pic_num", mods.reorder_value[i]});
            }
            // The closing 3 is not among the stored entries and is added by hand, even for a list
            // with the flag set and no entries. With the flag at 0 the loop has to be empty too,
            // so nothing else is sent.
            if (h.ref_pic_list_modification_flag[list])
                f.push_back({"modification_of_pic_nums_idc", 3});  // the list's end
        }
    }
    // Explicit weights are sent for P slices under weighted_pred_flag and for B slices under
    // weighted_bipred_idc 1. With idc 2 the weights are derived from picture distances, so there
    // is no table to list.
    if ((pps.weighted_pred_flag && h.slice_type == PREDSLICE) || (pps.weighted_bipred_idc == 1 && isB)) {
        f.push_back({"luma_log2_weight_denom", h.luma_log2_weight_denom});
        if (sps.chroma_format_idc != 0)
            f.push_back({"chroma_log2_weight_denom", h.chroma_log2_weight_denom});
        for (int list = 0; list < (isB ? 2 : 1); ++list) {
            const std::string l = std::string("_l") + char('0' + list);
            // These counts are used whether or not the override flag is set, so the header must
            // hold the counts in effect, including those taken from the PPS.
            uint32_t count = list == 0 ? h.num_ref_idx_l0_active : h.num_ref_idx_l1_active;
            for (uint32_t i = 0; i < count; ++i) {
                const PredWeightTable& w = h.pred_weight_table[list][i];
                int n = int(i);
                f.push_back({Indexed(("luma_weight" + l + "_flag").c_str(), n), w.luma_weight_flag});
                if (w.luma_weight_flag) {
                    f.push_back({Indexed(("luma_weight" + l).c_str(), n), w.luma_weight});
                    f.push_back({Indexed(("luma_offset" + l).c_str(), n), w.luma_offset});
                }
                // Monochrome video has no chroma weights, not even their flags, so the rest of the
                // entry is skipped.
                if (sps.chroma_format_idc == 0)
                    continue;
                f.push_back({Indexed(("chroma_weight" + l + "_flag").c_str(), n), w.chroma_weight_flag});
                if (w.chroma_weight_flag)
                    for (int j = 0; j < 2; ++j) {
                        f.push_back({Indexed(("chroma_weight" + l).c_str(), n, j), w.chroma_weight[j]});
                        f.push_back({Indexed(("chroma_offset" + l).c_str(), n, j), w.chroma_offset[j]});
                    }
            }
        }
    }
    // A picture with nal_ref_idc 0 is not kept for reference and has no marking syntax. An IDR
    // picture sends two flags in place of the operation list.
    if (h.nal.nal_ref_idc != 0) {
        if (h.IdrPicFlag) {
            f.push_back({"no_output_of_prior_pics_flag", h.no_output_of_prior_pics_flag});
            f.push_back({"long_term_reference_flag", h.long_term_reference_flag});
        } else {
            f.push_back({"adaptive_ref_pic_marking_mode_flag", h.adaptive_ref_pic_marking_mode_flag});
            const AdaptiveMarkingInfo& m = h.adaptive_ref_pic_marking;
            for (uint32_t i = 0; i < m.num_entries; ++i) {
                int op = m.mmco[i];
                f.push_back({"memory_management_control_operation", op});
                // Each operation owns two neighbouring slots, used or not: operation 2 in the list
                // reads value[4] and value[5]. Operation 3 uses both slots, while 6 uses only the
                // second and 5 uses neither.
                uint32_t first = m.value[i * 2];
                uint32_t second = m.value[i * 2 + 1];
                if (op == 1 || op == 3)
                    f.push_back({"difference_of_pic_nums_minus1", first});
                if (op == 2)
                    f.push_back({"long_term_pic_num", first});
                if (op == 3 || op == 6)
                    f.push_back({"long_term_frame_idx", second});
                if (op == 4)
                    f.push_back({"max_long_term_frame_idx_plus1", first});
            }
            // The terminating 0 is not stored as an entry, so it is added whenever the operation
            // list was sent, even if that list is empty.
            if (h.adaptive_ref_pic_marking_mode_flag)
                f.push_back({"memory_management_control_operation", 0});  // the list's end
        }
    }
    if (pps.entropy_coding_mode && !isI)
        f.push_back({"cabac_init_idc", h.cabac_init_idc});
    f.push_back({"slice_qp_delta", h.slice_qp_delta});
    if (pps.deblocking_filter_variables_present_flag) {
        f.push_back({"disable_deblocking_filter_idc", h.disable_deblocking_filter_idc});
        // A value of 1 turns the filter off, and then no offsets are sent. The record keeps the
        // offsets doubled, so a stored -6 is listed as -3.
        if (h.disable_deblocking_filter_idc != 1) {
            f.push_back({"slice_alpha_c0_offset_div2", h.slice_alpha_c0_offset / 2});
            f.push_back({"slice_beta_offset_div2", h.slice_beta_offset / 2});
        }
    }
    const AVCSliceGroupInfo& g = pps.SliceGroupInfo;
    // Only the evolving map types 3 to 5 have a size that changes from slice to slice, and the
    // cycle gives that size.
    if (pps.num_slice_groups > 1 && g.slice_group_map_type >= 3 && g.slice_group_map_type <= 5)
        f.push_back({"slice_group_change_cycle", h.slice_group_change_cycle});
    return f;
}

}  // namespace h264test
