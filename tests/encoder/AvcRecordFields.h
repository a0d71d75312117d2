#pragma once
// The parser's records as (syntax element name, value) lists in the names ffmpeg's trace_headers
// prints, so that the two readings can be compared field by field.
#include <string>
#include <utility>
#include <vector>

#include "avc_spl.h"

namespace h264test {

using Fields = std::vector<std::pair<std::string, int64_t>>;

Fields SpsFields(const ProtectedLibrary::AVCSeqParamSet& sps);
Fields PpsFields(const ProtectedLibrary::AVCPicParamSet& pps, const ProtectedLibrary::AVCSeqParamSet& sps);
Fields SpsExtensionFields(const ProtectedLibrary::AVCSeqParamSetExtension& ext);
Fields RecoveryPointFields(const ProtectedLibrary::AVCSEIPayLoad& sei);
Fields SliceFields(const ProtectedLibrary::AVCSlice& slice);

// Names that appear once per HRD in the trace but once in the record (which keeps the last HRD).
bool IsHrdField(const std::string& name);

}  // namespace h264test
