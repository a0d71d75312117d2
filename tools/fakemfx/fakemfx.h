#pragma once
// Control interface of the test media-SDK library (libmfx.so.1 from tools/fakemfx). Tests that
// run on it find these through dlsym, since they link against the system's libmfx.
#include <mfxvideo.h>

#ifdef __cplusplus
extern "C" {
#endif

// Scripted behaviours; 0 when the key is known. Keys:
//   "reset"            everything back to the defaults (value ignored)
//   "init_status"      status MFXInit returns (e.g. -3)
//   "api_minor"        minor API version reported (major is 1)
//   "delimiter"        0 no access-unit delimiter, 3 or 4: one with a start code of that length
//   "busy"             the next N EncodeFrameAsync calls report MFX_WRN_DEVICE_BUSY; -1 forever
//   "not_enough_buffer" the next N EncodeFrameAsync calls report MFX_ERR_NOT_ENOUGH_BUFFER
//   "lose_at"          the N-th picture (1-based) is refused with MFX_ERR_DEVICE_LOST, once
//   "hang_sync"        1: SyncOperation never completes (answers in slices of its wait); 0 ends it
int fakemfx_control(const char* key, long long value);
// The output of the N-th picture (1-based) is replaced by these bytes (len 0 allowed).
int fakemfx_replace_output(int frame, const unsigned char* bytes, int len);
// Counters and recorded values: "sessions" open, "pictures" accepted, "outputs" synced,
// "locked" surfaces in flight, "encode_inits", "vpp_inits", "max_length_first", "max_length_last",
// "max_length_max" (the bitstream sizes seen: first, last, largest), "sync_calls", "impl" (asked at MFXInit).
long long fakemfx_query(const char* key);
// What the calls were, in order, comma-separated ("MFXInit,SetHandle:4,ENCODE_Init,...").
// Copies at most size - 1 characters; returns the full length.
int fakemfx_events(char* out, int size);
// The parameters of the last ENCODE_Init (ExtParam cleared), the ids of its extension buffers
// and a copy of its second coding options when attached. Returns the number of ids.
int fakemfx_last_encode_params(mfxVideoParam* par, mfxU32* extIds, int maxIds, mfxExtCodingOption2* co2,
                               mfxExtHEVCParam* hevc);
int fakemfx_last_vpp_params(mfxVideoParam* par, mfxU32* extIds, int maxIds);

#ifdef __cplusplus
}
#endif
