/*
 * Turns a stream of H.264 NAL units into whole coded frames. GetFrame pulls units from the NAL
 * splitter and passes them to ProcessNalUnit, which parses slice headers, refreshes the parameter
 * set and SEI tables and appends raw units to one growing buffer. A frame ends when a slice of
 * another picture arrives, or at a flush; that slice is held with its bytes and opens the next
 * frame at the following call. A client reads the returned frame, calls DropFrame, then calls
 * GetFrame again. Parameter sets have to arrive before the slices that use them.
 */
#include "avc_spl.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace ProtectedLibrary {

namespace {

// A slice header fits in far less even with every list and table at its maximum; only this
// much of a slice is de-escaped.
constexpr size_t kSliceHeaderScanBytes = 16384;
constexpr size_t kInitialFrameData = 0x100000;
constexpr size_t kInitialSlices = 128;

// Doubles until value is reached: 5 passes 1, 2 and 4, stops at 8 and gives 3. Both 0 and 1 give
// 0. The value must not exceed 2^63, or the shift would run past 64 bits.
uint32_t CeilLog2(uint64_t value)
{
    uint32_t bits = 0;
    while ((uint64_t(1) << bits) < value)
        ++bits;
    return bits;
}

// An id of -1, an id past the end and a gap left by Store all give null, so callers need a single
// null test for a missing set.
template <typename T>
std::shared_ptr<const T> At(const std::vector<std::shared_ptr<const T>>& table, int id)
{
    if (id < 0 || size_t(id) >= table.size())
        return nullptr;
    return table[size_t(id)];
}

// Grows the table on demand: id 5 in an empty table makes six entries, with 0 to 4 null. Callers
// name T because it can't be deduced from a shared_ptr to a non-const set.
template <typename T>
void Store(std::vector<std::shared_ptr<const T>>& table, size_t id, std::shared_ptr<const T> value)
{
    if (table.size() <= id)
        table.resize(id + 1);
    table[id] = std::move(value);
}

}  // namespace

AVC_Spl::AVC_Spl()
{
    m_frameData.resize(kInitialFrameData);
    m_sliceArray.resize(kInitialSlices);
    // Slots are indexed directly by payload type and stay null until such a message is read.
    m_sei.resize(SEI_TYPE_COUNT);
}

AVC_Spl::~AVC_Spl() = default;

std::shared_ptr<const AVCSeqParamSet> AVC_Spl::GetSps(int id) const { return At(m_sps, id); }
std::shared_ptr<const AVCPicParamSet> AVC_Spl::GetPps(int id) const { return At(m_pps, id); }

const AVCSEIPayLoad* AVC_Spl::GetSei(int type) const
{
    if (type < 0 || type >= SEI_TYPE_COUNT)
        return nullptr;
    return m_sei[size_t(type)].get();
}

void AVC_Spl::ForgetFrame()
{
    m_sliceNum = 0;
    m_firstFieldSliceNum = 0;
    m_frameLength = 0;
    m_firstSlice = nullptr;
    m_secondField = false;
    m_frameHandedOut = false;
}

// Forgets any frame in progress but keeps the parameter sets and SEI payloads, so later slices can
// be parsed without new sets. The raw pointers into m_slices are nulled together with the records
// they point to.
int AVC_Spl::Reset()
{
    m_nal.Reset();
    m_waitForRandomAccess = true;
    m_heldSlice = nullptr;
    m_heldUnit.clear();
    ForgetFrame();
    m_slices.clear();
    return AVC_ERR_NONE;
}

// The last record is spared because the held slice, if there is one, was pushed last and
// m_heldSlice still points at it.
void AVC_Spl::DropFrame()
{
    ForgetFrame();
    while (m_slices.size() > 1)
        m_slices.pop_front();
}

// Takes the buffer addresses only now, as both vectors may move while a frame grows. Nothing is
// copied, so the next GetFrame call may change what the client sees. The length fits mfxI32
// because AppendToFrame stops at 64 MiB.
int AVC_Spl::HandOut(SplitterFrame*& frame)
{
    m_frame.Slice = m_sliceArray.data();
    m_frame.SliceNum = m_sliceNum;
    m_frame.FirstFieldSliceNum = m_firstFieldSliceNum;
    m_frame.Data = m_frameData.data();
    m_frame.DataLength = mfxI32(m_frameLength);
    m_frame.TimeStamp = m_frameTimeStamp;
    m_frameHandedOut = true;
    frame = &m_frame;
    return AVC_ERR_NONE;
}

// Closes the frame handed out before, puts the held slice into the new one, then reads units until
// one completes a frame. A client that flushes repeats the call, dropping each frame, until
// AVC_ERR_MORE_DATA; without DropFrame m_sliceNum stays above 0 and the flush keeps handing out a
// frame.
int AVC_Spl::GetFrame(mfxBitstream* bs, SplitterFrame*& frame)
{
    frame = nullptr;
    if (m_frameHandedOut) {
        // The client may not have dropped the frame; its data stays, but a new picture begins.
        m_firstSlice = nullptr;
        m_secondField = false;
        m_frameHandedOut = false;
    }
    if (m_heldSlice) {
        AVCSlice* held = m_heldSlice;
        m_heldSlice = nullptr;
        // m_firstSlice is null here, so DecideFrame just makes the held slice the first of the new
        // picture and its result needs no test. It must run before AddSlice, which reads
        // m_secondField.
        DecideFrame(held);
        AddSlice(held, m_heldUnit.data(), m_heldUnit.size());
    }

    if (bs) {
        for (;;) {
            MediaDataEx unit;
            int type = m_nal.GetNalUnit(bs, &unit);
            if (type < 0)
                return type;
            if (type > 0 && ProcessNalUnit(type, unit) == AVC_ERR_NONE)
                return HandOut(frame);
            if (type == 0 || bs->DataLength <= 4)
                return AVC_ERR_MORE_DATA;
        }
    }

    MediaDataEx unit;
    // If the last unit opens another picture, the finished frame goes out now and the held slice
    // follows at the next flush. Otherwise the unit joins the frame handed out below.
    int type = m_nal.GetNalUnit(nullptr, &unit);
    if (type > 0 && ProcessNalUnit(type, unit) == AVC_ERR_NONE)
        return HandOut(frame);
    if (m_sliceNum > 0)
        return HandOut(frame);
    return AVC_ERR_MORE_DATA;
}

// The result lives in m_words, which the header parsers share, so it is valid only until the next
// call. The size leaves room past the payload: 5 bytes get (5 + 8) / 4 + 1 = 4 words, or 16 bytes.
const uint32_t* AVC_Spl::Unescape(const uint8_t* data, size_t length, size_t* unescaped)
{
    size_t words = (length + 8) / 4 + 1;
    if (m_words.size() < words)
        m_words.resize(words);
    size_t padded = 0;
    *unescaped = AVCBaseBitstream::UnescapeToWords(m_words.data(), &padded, data, length);
    return m_words.data();
}

// Only a slice can finish a frame; other units join whichever frame is being assembled when they
// are read. Parameter sets and SEI are copied even when their parse fails, whereas a slice that
// fails to parse is left out.
int AVC_Spl::ProcessNalUnit(int type, const MediaDataEx& unit)
{
    switch (type) {
    case NAL_UT_SLICE:
    case NAL_UT_IDR_SLICE:
    case NAL_UT_CODED_SLICE_EXTENSION: {
        auto record = std::make_unique<AVCSlice>();
        int status;
        try {
            status = ParseSlice(type, unit, record.get());
        } catch (const AVC_exception& e) {
            status = e.GetStatus();
        }
        // A syntax error and a missing set end alike: the slice is skipped and reading goes on.
        if (status != AVC_ERR_NONE)
            return AVC_ERR_MORE_DATA;
        AVCSlice* slice = record.get();
        // The record is stored before DecideFrame, which may keep its raw pointer in m_firstSlice.
        // The deque holds unique_ptrs, so the slice's address stays the same.
        m_slices.push_back(std::move(record));
        if (DecideFrame(slice) == AVC_ERR_NONE) {
            if (m_sliceNum > 0) {
                // The buffer still holds the frame about to be handed out, so the new slice's
                // bytes wait in m_heldUnit until the next GetFrame.
                m_heldSlice = slice;
                m_heldUnit.assign(unit.data, unit.data + unit.length);
                return AVC_ERR_NONE;
            }
            // Every slice of that picture was left out: no frame without slices is handed out.
            m_firstSlice = nullptr;
            DecideFrame(slice);
        }
        AddSlice(slice, unit.data, unit.length);
        return AVC_ERR_MORE_DATA;
    }
    case NAL_UT_SEI:
        // SEI is parsed only once a PPS or a base slice has selected an SPS.
        if (m_currentSps >= 0)
            ReadSei(unit);
        CopyUnit(unit);
        break;
    case NAL_UT_SPS:
    case NAL_UT_SUBSET_SPS:
        ReadSps(type, unit);
        CopyUnit(unit);
        break;
    case NAL_UT_PPS:
        ReadPps(unit);
        CopyUnit(unit);
        break;
    case NAL_UT_SPS_EX:
        ReadSpsExtension(unit);
        CopyUnit(unit);
        break;
    case NAL_UT_PREFIX:
        ReadPrefix(unit);
        CopyUnit(unit);
        break;
    case NAL_UT_AUD:
    case NAL_UT_END_OF_SEQ:
    case NAL_UT_END_OF_STREAM:
        CopyUnit(unit);
        break;
    default:
        break;
    }
    return AVC_ERR_MORE_DATA;
}

// Payloads are collected first and moved into m_sei only after the whole unit has parsed, so a
// broken unit changes nothing. If a type occurs twice, the later message wins. The type test also
// keeps the table index in range.
void AVC_Spl::ReadSei(const MediaDataEx& unit)
{
    size_t length = 0;
    const uint32_t* words = Unescape(unit.data, unit.length, &length);
    std::vector<std::unique_ptr<AVCSEIPayLoad>> read;
    try {
        AVCHeadersBitstream bs(words, length);
        bs.GetBits(8);
        while (bs.MoreRbspData()) {
            auto payload = std::make_unique<AVCSEIPayLoad>();
            bs.ReadSEIMessage(payload.get());
            if (payload->payLoadType < SEI_TYPE_COUNT)
                read.push_back(std::move(payload));
        }
    } catch (const AVC_exception&) {
        return;
    }
    for (auto& payload : read)
        m_sei[payload->payLoadType] = std::move(payload);
}

void AVC_Spl::ReadSps(int type, const MediaDataEx& unit)
{
    size_t length = 0;
    const uint32_t* words = Unescape(unit.data, unit.length, &length);
    auto sps = std::make_shared<AVCSeqParamSet>();
    try {
        AVCHeadersBitstream bs(words, length);
        bs.GetBits(8);
        if (bs.ReadSequenceParamSet(sps.get()) != AVC_ERR_NONE)
            return;
    } catch (const AVC_exception&) {
        return;
    }
    if (type == NAL_UT_SUBSET_SPS) {
        // 118 and 128 are the Multiview High and Stereo High profiles; subset sets of other
        // profiles are not stored.
        if (sps->profile_idc == 118 || sps->profile_idc == 128)
            Store<AVCSeqParamSet>(m_subsetSps, sps->seq_parameter_set_id, sps);
        return;
    }
    m_nal.RaiseMaxSize(sps->FrameSizeInBytes());
    Store<AVCSeqParamSet>(m_sps, sps->seq_parameter_set_id, sps);
}

// The ids are read first because the syntax of the rest depends on the SPS. A PPS that arrives
// before its SPS is not stored and has to be sent again.
void AVC_Spl::ReadPps(const MediaDataEx& unit)
{
    size_t length = 0;
    const uint32_t* words = Unescape(unit.data, unit.length, &length);
    auto pps = std::make_shared<AVCPicParamSet>();
    try {
        AVCHeadersBitstream bs(words, length);
        bs.GetBits(8);
        if (bs.ReadPicParamSetIds(pps.get()) != AVC_ERR_NONE)
            return;
        auto sps = At(m_sps, pps->seq_parameter_set_id);
        if (!sps)
            sps = At(m_subsetSps, pps->seq_parameter_set_id);
        if (!sps)
            return;
        if (bs.ReadPicParamSet(pps.get(), *sps) != AVC_ERR_NONE)
            return;
    } catch (const AVC_exception&) {
        return;
    }
    m_currentSps = pps->seq_parameter_set_id;
    Store<AVCPicParamSet>(m_pps, pps->pic_parameter_set_id, pps);
}

void AVC_Spl::ReadSpsExtension(const MediaDataEx& unit)
{
    size_t length = 0;
    const uint32_t* words = Unescape(unit.data, unit.length, &length);
    auto extension = std::make_shared<AVCSeqParamSetExtension>();
    try {
        AVCHeadersBitstream bs(words, length);
        bs.GetBits(8);
        if (bs.ReadSeqParamSetExtension(extension.get()) != AVC_ERR_NONE)
            return;
    } catch (const AVC_exception&) {
        return;
    }
    Store<AVCSeqParamSetExtension>(m_spsExtensions, extension->seq_parameter_set_id, extension);
}

// Parses the full NAL header instead of skipping its first byte, because the wanted extension
// fields follow that byte. A failed parse leaves the previous prefix in place.
void AVC_Spl::ReadPrefix(const MediaDataEx& unit)
{
    size_t length = 0;
    const uint32_t* words = Unescape(unit.data, unit.length, &length);
    try {
        AVCHeadersBitstream bs(words, length);
        AVCNalHeader header;
        if (bs.ReadNalUnitHeader(&header) == AVC_ERR_NONE)
            m_prefix = header.extension;
    } catch (const AVC_exception&) {
    }
}

// Follows the stream order: the PPS id leads to the PPS, that to the SPS, and that gives the field
// widths ParseSliceRest needs. The random access flag and the recovery point change only after the
// whole header has parsed; the current set ids change as soon as the sets are found.
int AVC_Spl::ParseSlice(int type, const MediaDataEx& unit, AVCSlice* slice)
{
    size_t length = 0;
    const uint32_t* words = Unescape(unit.data, std::min(unit.length, kSliceHeaderScanBytes), &length);
    AVCHeadersBitstream bs(words, length);
    AVCSliceHeader& h = slice->header;
    bs.ReadNalUnitHeader(&h.nal);
    // Type 20 does not say by itself whether the slice is IDR, so the extension decides: SVC sends
    // the flag directly, MVC sends its inverse.
    if (type == NAL_UT_CODED_SLICE_EXTENSION)
        h.IdrPicFlag = h.nal.extension.svc_extension_flag ? h.nal.extension.idr_flag : !h.nal.extension.non_idr_flag;
    else
        h.IdrPicFlag = type == NAL_UT_IDR_SLICE;

    uint32_t firstMb = bs.GetUE();
    if (firstMb > uint32_t(INT32_MAX))
        return AVC_ERR_SYNTAX;
    h.first_mb_in_slice = int32_t(firstMb);
    uint32_t sliceType = bs.GetUE();
    if (sliceType > 9)
        return AVC_ERR_SYNTAX;
    if (sliceType >= 5)
        sliceType -= 5;
    if (sliceType > INTRASLICE)
        return AVC_ERR_SYNTAX;
    h.raw_slice_type = uint8_t(sliceType);
    h.slice_type = uint8_t(sliceType);
    uint32_t ppsId = bs.GetUE();
    if (ppsId >= MAX_NUM_PIC_PARAM_SETS)
        return AVC_ERR_SYNTAX;
    h.pic_parameter_set_id = uint16_t(ppsId);

    if (m_waitForRandomAccess && h.slice_type != INTRASLICE && !m_sei[SEI_RECOVERY_POINT_TYPE])
        return AVC_ERR_MORE_DATA;

    slice->pps = At(m_pps, int(ppsId));
    if (!slice->pps)
        return AVC_ERR_MORE_DATA;
    const int spsId = slice->pps->seq_parameter_set_id;
    // Both tables use the same id range, so the unit type decides which one is meant. sps ends up
    // as the set that applies, and ParseSliceRest need not know the difference.
    if (type == NAL_UT_CODED_SLICE_EXTENSION) {
        slice->subsetSps = At(m_subsetSps, spsId);
        if (!slice->subsetSps)
            return AVC_ERR_MORE_DATA;
        m_currentSubsetSps = spsId;
        slice->sps = slice->subsetSps;
    } else {
        slice->sps = At(m_sps, spsId);
        if (!slice->sps)
            return AVC_ERR_MORE_DATA;
        m_currentSps = spsId;
        // This is the subset set last selected by an extension slice. Before the first one the id
        // is -1, which At turns into null.
        slice->subsetSps = At(m_subsetSps, m_currentSubsetSps);
    }
    slice->spsExtension = At(m_spsExtensions, spsId);
    m_currentPps = int(ppsId);
    slice->timeStamp = unit.timeStamp;

    int status = ParseSliceRest(bs, slice);
    if (status != AVC_ERR_NONE)
        return status;
    slice->headerBytes = uint32_t(bs.BytesRead());

    // The first P or B slice that parses uses up the recovery point, so it can't admit slices
    // after a later Reset.
    if (h.slice_type != INTRASLICE)
        m_sei[SEI_RECOVERY_POINT_TYPE].reset();
    m_waitForRandomAccess = false;
    return AVC_ERR_NONE;
}

// Each read moves the bit position, so one condition taken wrongly garbles everything after it.
// Fields the stream leaves out keep the record's defaults, so the slice record passed in has to be
// fresh.
int AVC_Spl::ParseSliceRest(AVCHeadersBitstream& bs, AVCSlice* slice)
{
    AVCSliceHeader& h = slice->header;
    const AVCSeqParamSet& sps = *slice->sps;
    const AVCPicParamSet& pps = *slice->pps;

    h.frame_num = bs.GetBits(sps.log2_max_frame_num);
    if (!sps.frame_mbs_only_flag) {
        h.field_pic_flag = uint8_t(bs.GetBits(1));
        if (h.field_pic_flag)
            h.bottom_field_flag = uint8_t(bs.GetBits(1));
    }
    h.MbaffFrameFlag = sps.mb_adaptive_frame_field_flag && !h.field_pic_flag;
    if (h.MbaffFrameFlag) {
        // In MBAFF frames the value counts macroblock pairs and is doubled to a macroblock
        // address: 60 becomes 120. Testing first keeps the product within int32_t.
        if (h.first_mb_in_slice > INT32_MAX / 2)
            return AVC_ERR_SYNTAX;
        h.first_mb_in_slice *= 2;
    }
    if (h.IdrPicFlag) {
        h.idr_pic_id = bs.GetUE();
        if (h.idr_pic_id > 65535)
            return AVC_ERR_SYNTAX;
    }
    // Type 0 sends the low bits of the order count, type 1 sends deltas unless the SPS fixes them
    // at zero, and type 2 sends nothing.
    if (sps.pic_order_cnt_type == 0) {
        h.pic_order_cnt_lsb = bs.GetBits(sps.log2_max_pic_order_cnt_lsb);
        if (pps.bottom_field_pic_order_in_frame_present_flag && !h.field_pic_flag)
            h.delta_pic_order_cnt_bottom = bs.GetSE();
    }
    if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
        h.delta_pic_order_cnt[0] = bs.GetSE();
        if (pps.bottom_field_pic_order_in_frame_present_flag && !h.field_pic_flag)
            h.delta_pic_order_cnt[1] = bs.GetSE();
    }
    if (pps.redundant_pic_cnt_present_flag) {
        h.redundant_pic_cnt = bs.GetUE();
        if (h.redundant_pic_cnt > 127)
            return AVC_ERR_SYNTAX;
    }
    const bool isB = h.slice_type == BPREDSLICE;
    const bool isI = h.slice_type == INTRASLICE;
    if (isB)
        h.direct_spatial_mv_pred_flag = uint8_t(bs.GetBits(1));
    if (!isI) {
        h.num_ref_idx_l0_active = pps.num_ref_idx_l0_active;
        h.num_ref_idx_l1_active = isB ? pps.num_ref_idx_l1_active : 0;
        h.num_ref_idx_active_override_flag = uint8_t(bs.GetBits(1));
        if (h.num_ref_idx_active_override_flag) {
            h.num_ref_idx_l0_active = bs.GetUE() + 1;
            if (isB)
                h.num_ref_idx_l1_active = bs.GetUE() + 1;
        }
        // These counts later bound the loops over pred_weight_table, so they must be checked
        // before any weight is stored.
        if (h.num_ref_idx_l0_active > MAX_REF_LIST_ENTRIES || h.num_ref_idx_l1_active > MAX_REF_LIST_ENTRIES ||
            h.num_ref_idx_l0_active == 0)
            return AVC_ERR_SYNTAX;

        for (int list = 0; list < (isB ? 2 : 1); ++list) {
            h.ref_pic_list_modification_flag[list] = uint8_t(bs.GetBits(1));
            if (!h.ref_pic_list_modification_flag[list])
                continue;
            RefPicListReorderInfo& info = h.ref_pic_list_modification[list];
            for (;;) {
                // 3 ends the list. A long-term number (2) is kept as sent; the others are sent
                // minus one, so a coded 0 is stored as 1. The space test comes after the end test:
                // 32 entries and the terminator pass, a 33rd entry fails.
                uint32_t idc = bs.GetUE();
                if (idc > 5)
                    return AVC_ERR_SYNTAX;
                if (idc == 3)
                    break;
                if (info.num_entries >= MAX_REF_LIST_ENTRIES)
                    return AVC_ERR_SYNTAX;
                uint32_t value = bs.GetUE();
                if (idc == 0 || idc == 1 || idc == 4 || idc == 5)
                    value += 1;
                info.modification_of_pic_nums_idc[info.num_entries] = uint8_t(idc);
                info.reorder_value[info.num_entries] = value;
                ++info.num_entries;
            }
        }
    }

    // Only explicit weights are sent. With weighted_bipred_idc 2 the decoder derives them itself,
    // so nothing is read here.
    if ((pps.weighted_pred_flag && h.slice_type == PREDSLICE) || (pps.weighted_bipred_idc == 1 && isB)) {
        const bool chroma = sps.chroma_format_idc != 0;
        uint32_t lumaDenom = bs.GetUE();
        if (lumaDenom > 7)
            return AVC_ERR_SYNTAX;
        h.luma_log2_weight_denom = uint8_t(lumaDenom);
        if (chroma) {
            uint32_t chromaDenom = bs.GetUE();
            if (chromaDenom > 7)
                return AVC_ERR_SYNTAX;
            h.chroma_log2_weight_denom = uint8_t(chromaDenom);
        }
        // Throws because the return value is the weight itself; ProcessNalUnit catches the
        // exception and skips the slice.
        auto weight = [&bs]() {
            int32_t value = bs.GetSE();
            if (value < -128 || value > 127)
                throw AVC_exception(AVC_ERR_SYNTAX);
            return int16_t(value);
        };
        for (int list = 0; list < (isB ? 2 : 1); ++list) {
            uint32_t count = list == 0 ? h.num_ref_idx_l0_active : h.num_ref_idx_l1_active;
            for (uint32_t i = 0; i < count; ++i) {
                PredWeightTable& w = h.pred_weight_table[list][i];
                w.luma_weight_flag = uint8_t(bs.GetBits(1));
                if (w.luma_weight_flag) {
                    w.luma_weight = weight();
                    w.luma_offset = weight();
                } else {
                    // Without a sent weight the factor is 1.0 in the slice's fixed-point scale: an
                    // exponent of 5 gives 32.
                    w.luma_weight = int16_t(1 << h.luma_log2_weight_denom);
                    w.luma_offset = 0;
                }
                if (!chroma)
                    continue;
                w.chroma_weight_flag = uint8_t(bs.GetBits(1));
                for (int c = 0; c < 2; ++c) {
                    if (w.chroma_weight_flag) {
                        w.chroma_weight[c] = weight();
                        w.chroma_offset[c] = weight();
                    } else {
                        w.chroma_weight[c] = int16_t(1 << h.chroma_log2_weight_denom);
                        w.chroma_offset[c] = 0;
                    }
                }
            }
        }
    }

    if (h.nal.nal_ref_idc != 0) {
        if (h.IdrPicFlag) {
            h.no_output_of_prior_pics_flag = uint8_t(bs.GetBits(1));
            h.long_term_reference_flag = uint8_t(bs.GetBits(1));
        } else {
            h.adaptive_ref_pic_marking_mode_flag = uint8_t(bs.GetBits(1));
            if (h.adaptive_ref_pic_marking_mode_flag) {
                AdaptiveMarkingInfo& marking = h.adaptive_ref_pic_marking;
                for (;;) {
                    uint32_t op = bs.GetUE();
                    if (op > 6)
                        return AVC_ERR_SYNTAX;
                    if (op == 0)
                        break;
                    if (marking.num_entries >= MAX_NUM_MMCO)
                        return AVC_ERR_SYNTAX;
                    uint32_t first = 0;
                    uint32_t second = 0;
                    // Operation n fills slots 2n and 2n + 1: a first operation 3 with difference 4
                    // and index 1 stores value[0] = 4 and value[1] = 1. Operation 5 has no
                    // operands and stores zeros. Differences stay minus one as sent, unlike the
                    // reordering values above.
                    if (op == 1 || op == 3)
                        first = bs.GetUE();  // difference_of_pic_nums_minus1
                    if (op == 2)
                        first = bs.GetUE();  // long_term_pic_num
                    if (op == 3 || op == 6)
                        second = bs.GetUE();  // long_term_frame_idx
                    if (op == 4)
                        first = bs.GetUE();  // max_long_term_frame_idx_plus1
                    if (op == 6)
                        first = second;
                    marking.mmco[marking.num_entries] = uint8_t(op);
                    marking.value[marking.num_entries * 2] = first;
                    marking.value[marking.num_entries * 2 + 1] = second;
                    ++marking.num_entries;
                }
            }
        }
    }

    if (pps.entropy_coding_mode && !isI) {
        uint32_t idc = bs.GetUE();
        if (idc > 2)
            return AVC_ERR_SYNTAX;
        h.cabac_init_idc = uint8_t(idc);
    }
    h.slice_qp_delta = bs.GetSE();
    if (pps.deblocking_filter_variables_present_flag) {
        uint32_t idc = bs.GetUE();
        if (idc > 2)
            return AVC_ERR_SYNTAX;
        h.disable_deblocking_filter_idc = uint8_t(idc);
        if (idc == 1) {
            // With the filter off no offsets are sent; -51 lies well outside the -12 to 12 that
            // sent offsets can give.
            h.slice_alpha_c0_offset = -51;
            h.slice_beta_offset = -51;
        } else {
            int32_t alpha = bs.GetSE();
            int32_t beta = bs.GetSE();
            if (alpha < -6 || alpha > 6 || beta < -6 || beta > 6)
                return AVC_ERR_SYNTAX;
            // Offsets are sent halved, so -3 is stored as -6.
            h.slice_alpha_c0_offset = int8_t(alpha * 2);
            h.slice_beta_offset = int8_t(beta * 2);
        }
    }
    const AVCSliceGroupInfo& groups = pps.SliceGroupInfo;
    // The field's width depends on the picture: 99 map units at a rate of 10 round up to 10 steps,
    // and CeilLog2(11) gives 4 bits. The rate must not be 0.
    if (pps.num_slice_groups > 1 && groups.slice_group_map_type >= 3 && groups.slice_group_map_type <= 5) {
        uint64_t rate = groups.slice_group_change_rate;
        uint64_t units = (sps.PicSizeInMapUnits() + rate - 1) / rate;
        h.slice_group_change_cycle = bs.GetBits(CeilLog2(units + 1));
    }
    // CABAC slice data starts on a byte boundary, so the alignment bits count as part of the
    // header that ParseSlice measures.
    if (pps.entropy_coding_mode)
        bs.AlignToByte();
    return AVC_ERR_NONE;
}

// Compares with the first slice of the current picture or field, not with the previous slice. An
// equal first_mb_in_slice means the macroblocks start over, which separates pictures whose other
// fields match. A lower view id also ends the picture.
bool AVC_Spl::IsSamePicture(const AVCSlice& firstSlice, const AVCSlice& nextSlice) const
{
    const AVCSliceHeader& a = firstSlice.header;
    const AVCSliceHeader& b = nextSlice.header;
    if (b.nal.extension.view_id < a.nal.extension.view_id)
        return false;
    if (a.frame_num != b.frame_num || a.first_mb_in_slice == b.first_mb_in_slice ||
        a.pic_parameter_set_id != b.pic_parameter_set_id || a.field_pic_flag != b.field_pic_flag ||
        a.bottom_field_flag != b.bottom_field_flag)
        return false;
    // H.264 7.4.1.2.4: a new picture when nal_ref_idc differs with one of them 0.
    if ((a.nal.nal_ref_idc == 0) != (b.nal.nal_ref_idc == 0))
        return false;
    if (a.pic_order_cnt_lsb != b.pic_order_cnt_lsb || a.delta_pic_order_cnt_bottom != b.delta_pic_order_cnt_bottom ||
        a.delta_pic_order_cnt[0] != b.delta_pic_order_cnt[0] || a.delta_pic_order_cnt[1] != b.delta_pic_order_cnt[1])
        return false;
    if (a.IdrPicFlag != b.IdrPicFlag)
        return false;
    // Separates IDR pictures that follow each other directly, as each of them has frame_num 0.
    if (a.IdrPicFlag && a.idr_pic_id != b.idr_pic_id)
        return false;
    return true;
}

// A field of opposite parity with the same frame_num, both reference or both not, joins the first
// as one frame. m_firstSlice then moves to the second field, so its later slices are compared with
// their own field, and a third field ends the frame. When 0 is returned no state has changed.
int AVC_Spl::DecideFrame(AVCSlice* slice)
{
    if (!m_firstSlice) {
        m_firstSlice = slice;
        m_secondField = false;
        return AVC_ERR_MORE_DATA;
    }
    if (IsSamePicture(*m_firstSlice, *slice))
        return AVC_ERR_MORE_DATA;
    const AVCSliceHeader& first = m_firstSlice->header;
    const AVCSliceHeader& next = slice->header;
    if (first.field_pic_flag && next.field_pic_flag && !m_secondField &&
        (first.nal.nal_ref_idc == 0) == (next.nal.nal_ref_idc == 0) &&
        first.bottom_field_flag != next.bottom_field_flag && first.frame_num == next.frame_num) {
        m_secondField = true;
        m_firstSlice = slice;
        return AVC_ERR_MORE_DATA;
    }
    return AVC_ERR_NONE;
}

// A unit that would pass the limit is refused and the frame stays as it was. Doubling keeps
// regrowth rare: from 1 MiB, a need of 1.5 MiB gives 2 MiB and a need of 3 MiB gives 3 MiB.
bool AVC_Spl::AppendToFrame(const uint8_t* unit, size_t length)
{
    size_t need = m_frameLength + length + 3;
    if (need > kMaxFrameData)
        return false;
    if (m_frameData.size() < need)
        m_frameData.resize(std::min(kMaxFrameData, std::max(need, m_frameData.size() * 2)));
    // Taken after the resize, which may move the buffer.
    uint8_t* out = m_frameData.data() + m_frameLength;
    out[0] = 0;
    out[1] = 0;
    out[2] = 1;
    std::memcpy(out + 3, unit, length);
    m_frameLength = need;
    return true;
}

void AVC_Spl::CopyUnit(const MediaDataEx& unit)
{
    AppendToFrame(unit.data, unit.length);
}

int AVC_Spl::AddSlice(AVCSlice* slice, const uint8_t* unit, size_t length)
{
    // Read before the append advances m_frameLength, so that DataOffset points at the start code.
    size_t offset = m_frameLength;
    if (!AppendToFrame(unit, length))
        return AVC_ERR_NOT_ENOUGH_BUFFER;
    if (m_sliceNum == 0)
        m_frameTimeStamp = slice->timeStamp;
    if (size_t(m_sliceNum) >= m_sliceArray.size())
        m_sliceArray.resize(m_sliceArray.size() + 10);

    // Emulation-prevention bytes inside the header count towards its length in the raw unit.
    uint32_t headerLength = slice->headerBytes;
    size_t end = 3 + size_t(headerLength);
    for (size_t i = 3; i < end && i + 2 < length; ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 3) {
            ++headerLength;
            ++end;
        }
    }
    SplitterSlice& out = m_sliceArray[size_t(m_sliceNum)];
    out.DataOffset = mfxU32(offset);
    out.DataLength = mfxU32(length + 3);
    out.HeaderLength = headerLength + 4;
    switch (slice->header.slice_type) {
    case INTRASLICE: out.SliceType = 0; break;
    case PREDSLICE: out.SliceType = 1; break;
    default: out.SliceType = 2; break;
    }
    ++m_sliceNum;
    // In a frame without a second field this ends equal to m_sliceNum; two fields of four slices
    // give 4 and 8.
    if (!m_secondField)
        ++m_firstFieldSliceNum;
    return AVC_ERR_NONE;
}

}  // namespace ProtectedLibrary
