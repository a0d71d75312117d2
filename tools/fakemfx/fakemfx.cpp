// Test media-SDK library: a hardware implementation whose encoder is x264 on the NV12
// surfaces it is given and whose VPP scales NV12. Encoding happens inside EncodeFrameAsync;
// the output reaches the bitstream at SyncOperation, when the surface is released again.
// Faults are scripted through fakemfx_control. One mutex guards everything; a hung sync
// waits without it.
#include "fakemfx.h"

#include <mfxaudio.h>
#include <mfxenc.h>
#include <mfxplugin.h>
#include <mfxpak.h>

#include <libyuv/scale.h>
#include <x264.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Implements the media SDK's C entry points over three pieces of shared state: the script a test
// writes, the record it reads back, and the map of pending operations. MFXInit makes a session,
// the encoder or VPP Init opens a component on it, and each accepted async call stores an
// operation whose map key is handed out as the sync point. SyncOperation looks that key up,
// delivers any encoded bytes and releases the surface. Closing discards operations that were not
// synced.
struct Script {
    // Any value but 0 is returned by MFXInit as its status.
    int initStatus = 0;
    int apiMinor = 35;
    // 0 writes no access unit delimiter, 3 writes one with a 3-byte start code, and other values
    // leave x264's 4-byte one.
    int delimiter = 0;
    // A positive value is the number of encode calls still to be answered as busy; a negative one
    // never counts down, so the encoder stays busy until the script changes.
    long long busy = 0;
    // Number of encode calls still to be refused before their picture reaches x264.
    long long notEnoughBuffer = 0;
    // Number, counted from 1, of the picture whose encode call reports a lost device. It returns
    // to 0 once it has fired; 0 turns it off.
    long long loseAt = 0;
    bool hangSync = false;
    // Output bytes by picture number, counted from 1.
    std::map<int, std::vector<uint8_t>> replaced;
};

// One result between its async call and its sync. The surface and the bitstream belong to the
// caller and must stay valid until then; data is a private copy of the encoded bytes.
struct Operation {
    mfxFrameSurface1* surface = nullptr;  // released at sync
    mfxBitstream* bs = nullptr;           // null for VPP
    std::vector<uint8_t> data;
    mfxU64 timeStamp = 0;
    mfxU16 frameType = 0;
};

// What an mfxSession handle points to. The encoder and the VPP open and close independently of
// each other within it.
struct Session {
    mfxIMPL impl = 0;
    std::map<int, mfxHDL> handles;
    mfxFrameAllocator* allocator = nullptr;
    bool encoderOpen = false;
    mfxVideoParam encodePar{};
    x264_t* x264 = nullptr;
    // An encoded picture that did not fit its bitstream, waiting for the retry.
    bool carrying = false;
    // Takes no lock on its surface; the lock is counted only when a retry is accepted.
    Operation carry;
    bool vppOpen = false;
    mfxVideoParam vppPar{};
};

// What the tests read back. Most numbers are totals since the last reset, but sessions and locked
// go up and down with what is open or held at the moment.
struct Record {
    std::vector<std::string> events;
    mfxVideoParam encodePar{};
    std::vector<mfxU32> encodeExtIds;
    mfxExtCodingOption2 co2{};
    mfxExtHEVCParam hevc{};
    mfxVideoParam vppPar{};
    std::vector<mfxU32> vppExtIds;
    long long sessions = 0;
    long long pictures = 0;
    long long outputs = 0;
    // Sum of the locks this library holds on callers' surfaces; 0 once each accepted picture has
    // been synced or its encoder closed.
    long long locked = 0;
    long long encodeInits = 0;
    long long vppInits = 0;
    // 0 also means that no bitstream has been seen yet, which is how the encode call knows to fill
    // it.
    long long maxLengthFirst = 0;
    long long maxLengthLast = 0;
    long long maxLengthMax = 0;
    long long syncCalls = 0;
    long long impl = 0;
};

std::mutex g_mutex;
Script g_script;
Record g_record;
std::map<uintptr_t, Operation> g_operations;
// Starts at 1 because key 0 would become a null sync point, which SyncOperation rejects. A reset
// leaves it alone, so keys are not reused.
uintptr_t g_nextOperation = 1;

// Appends one formatted entry to the event list. The caller must already hold g_mutex; a text
// longer than 127 characters is cut.
void Event(const char* format, ...)
{
    char text[128];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    g_record.events.emplace_back(text);
}

// The handle is the Session pointer itself, so callers test it for null before using the result.
Session* S(mfxSession session)
{
    return reinterpret_cast<Session*>(session);
}

void QuietX264(void*, int, const char*, va_list) {}

// Closes x264 and drops the encoder's unsynced results. The caller holds g_mutex. It also works
// when no encoder is open, which MFXClose relies on.
void CloseEncoder(Session& s)
{
    if (s.x264)
        x264_encoder_close(s.x264);
    s.x264 = nullptr;
    s.encoderOpen = false;
    s.carrying = false;
    for (auto it = g_operations.begin(); it != g_operations.end();) {
        // A bitstream marks an encoder operation; VPP ones have none and are kept. The surface
        // lock is given back here because no sync will find the operation any more.
        if (it->second.bs) {
            if (it->second.surface && it->second.surface->Data.Locked > 0) {
                --it->second.surface->Data.Locked;
                --g_record.locked;
            }
            // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
            it = g_operations.erase(it);
        } else {
            ++it;
        }
    }
}

// Translates the SDK parameters kept in encodePar into x264's and opens the encoder. On failure
// x264 stays null and the function returns false.
bool OpenX264(Session& s)
{
    const mfxInfoMFX& m = s.encodePar.mfx;
    x264_param_t p;
    // The zerolatency tune turns off lookahead and frame delay, so a picture normally comes out of
    // the same call that put it in.
    if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0)
        return false;
    p.pf_log = QuietX264;
    p.i_log_level = X264_LOG_NONE;
    // The crop size is the visible picture; the full size is often padded. A 1920 x 1088 surface
    // with CropH 1080 is encoded as 1080 lines.
    p.i_width = m.FrameInfo.CropW ? m.FrameInfo.CropW : m.FrameInfo.Width;
    p.i_height = m.FrameInfo.CropH ? m.FrameInfo.CropH : m.FrameInfo.Height;
    p.i_csp = X264_CSP_NV12;
    p.i_fps_num = m.FrameInfo.FrameRateExtN ? m.FrameInfo.FrameRateExtN : 30;
    p.i_fps_den = m.FrameInfo.FrameRateExtD ? m.FrameInfo.FrameRateExtD : 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = 1000;
    // Rate control then goes by the frame rate set above and not by the timestamps.
    p.b_vfr_input = 0;
    // Without B-frames the output order equals the input order.
    p.i_bframe = 0;
    p.i_threads = 1;
    // SPS and PPS are written before each keyframe, so a stream can be decoded from there without
    // separate headers.
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.b_aud = g_script.delimiter ? 1 : 0;
    p.i_keyint_max = m.GopPicSize ? m.GopPicSize : 250;
    if (m.RateControlMethod == MFX_RATECONTROL_CQP) {
        p.rc.i_rc_method = X264_RC_CQP;
        // Constant QP takes the P-frame value for the whole stream, held within H.264's 0 to 51.
        p.rc.i_qp_constant = std::min<int>(std::max<int>(m.QPP, 0), 51);
    } else {
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = std::max<int>(m.TargetKbps, 10);
        // A peak below the target is raised to it, and the buffer holds one second at the peak:
        // target 2000 with MaxKbps 0 gives a peak of 2000 kbit/s and a buffer of 2000 kbit.
        p.rc.i_vbv_max_bitrate = std::max<int>(m.MaxKbps, m.TargetKbps);
        p.rc.i_vbv_buffer_size = p.rc.i_vbv_max_bitrate;
    }
    s.x264 = x264_encoder_open(&p);
    return s.x264 != nullptr;
}

// x264 writes 4-byte start codes; a scripted 3-byte delimiter drops the first zero.
void ShapeDelimiter(std::vector<uint8_t>& data)
{
    // The low five bits of the byte after the start code are the NAL type, and 9 is the access
    // unit delimiter. 00 00 00 01 09 becomes 00 00 01 09; start codes later in the data are left
    // as they are.
    if (g_script.delimiter == 3 && data.size() > 5 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1 &&
        (data[4] & 0x1F) == 9)
        data.erase(data.begin());
}

// Encodes one surface, or drains x264 when surface is null, and fills the data, timestamp and type
// of op. It leaves op.surface and op.bs to the caller. MFX_ERR_MORE_DATA means that no output came
// out, not that something failed.
mfxStatus Encode(Session& s, mfxFrameSurface1* surface, Operation& op)
{
    x264_picture_t in;
    x264_picture_t out;
    x264_picture_init(&in);
    x264_nal_t* nals = nullptr;
    int count = 0;
    int bytes = 0;
    if (surface) {
        const mfxFrameInfo& info = surface->Info;
        const mfxFrameData& d = surface->Data;
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        // The planes are read straight through the Data pointers, so the surface must be mapped to
        // memory before the call.
        in.img.plane[0] = d.Y + info.CropY * d.Pitch + info.CropX;
        // Chroma has half the rows, but its interleaved U and V bytes span the same width as luma.
        // CropX 2 and CropY 4 start luma at 4 * Pitch + 2 and chroma at 2 * Pitch + 2.
        in.img.plane[1] = d.UV + info.CropY / 2 * d.Pitch + info.CropX;
        in.img.i_stride[0] = d.Pitch;
        in.img.i_stride[1] = d.Pitch;
        in.i_pts = static_cast<int64_t>(d.TimeStamp);
        bytes = x264_encoder_encode(s.x264, &nals, &count, &in, &out);
    } else {
        // Nothing is left inside x264, which tells a draining caller to stop.
        if (x264_encoder_delayed_frames(s.x264) <= 0)
            return MFX_ERR_MORE_DATA;
        bytes = x264_encoder_encode(s.x264, &nals, &count, nullptr, &out);
    }
    if (bytes < 0)
        return MFX_ERR_UNKNOWN;
    if (bytes == 0)
        return MFX_ERR_MORE_DATA;
    // x264 lays the NAL payloads one after another, so the first pointer and the total size cover
    // them all. They are copied because x264 owns that memory and reuses it on the next encode.
    op.data.assign(nals[0].p_payload, nals[0].p_payload + bytes);
    ShapeDelimiter(op.data);
    op.timeStamp = static_cast<mfxU64>(out.i_pts);
    op.frameType = out.b_keyframe ? (MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR)
                                  : (MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF);
    return MFX_ERR_NONE;
}

// Shared answer of the entry points that exist only so that programs can link to them.
mfxStatus Unsupported()
{
    return MFX_ERR_UNSUPPORTED;
}

}  // namespace

extern "C" {

// Sets one scripted value by name. An unknown or null key changes nothing and returns -1.
int fakemfx_control(const char* key, long long value)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const std::string k = key ? key : "";
    if (k == "reset") {
        g_script = Script();
        // These two are balances of things still open, so they survive the reset. With one session
        // open, clearing the count would make the later MFXClose take it to -1.
        const long long sessions = g_record.sessions;
        const long long locked = g_record.locked;
        g_record = Record();
        g_record.sessions = sessions;
        g_record.locked = locked;
    } else if (k == "init_status") {
        g_script.initStatus = static_cast<int>(value);
    } else if (k == "api_minor") {
        g_script.apiMinor = static_cast<int>(value);
    } else if (k == "delimiter") {
        g_script.delimiter = static_cast<int>(value);
    } else if (k == "busy") {
        g_script.busy = value;
    } else if (k == "not_enough_buffer") {
        g_script.notEnoughBuffer = value;
    } else if (k == "lose_at") {
        g_script.loseAt = value;
    } else if (k == "hang_sync") {
        g_script.hangSync = value != 0;
    } else {
        return -1;
    }
    return 0;
}

// Swaps the encoded bytes of the given picture, counted from 1, while its timestamp and frame type
// still come from x264. A len of 0 or less stores an empty output.
int fakemfx_replace_output(int frame, const unsigned char* bytes, int len)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script.replaced[frame] = std::vector<uint8_t>(bytes, bytes + std::max(len, 0));
    return 0;
}

// Reads one counter by name; an unknown or null key gives -1.
long long fakemfx_query(const char* key)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const std::string k = key ? key : "";
    const std::map<std::string, long long> values = {
        {"sessions", g_record.sessions},          {"pictures", g_record.pictures},
        {"outputs", g_record.outputs},            {"locked", g_record.locked},
        {"encode_inits", g_record.encodeInits},   {"vpp_inits", g_record.vppInits},
        {"max_length_first", g_record.maxLengthFirst}, {"max_length_last", g_record.maxLengthLast},
        {"max_length_max", g_record.maxLengthMax},
        {"sync_calls", g_record.syncCalls},       {"impl", g_record.impl},
    };
    auto it = values.find(k);
    return it == values.end() ? -1 : it->second;
}

// Joins the events with commas and copies as much as fits, always ending with a zero when there is
// room for one. The return value is the full length: "MFXInit:2,MFXClose" with size 10 yields
// "MFXInit:2" and returns 18, so a caller can see the cut or ask for the length with a null
// buffer.
int fakemfx_events(char* out, int size)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string all;
    for (const auto& e : g_record.events)
        all += (all.empty() ? "" : ",") + e;
    if (out && size > 0) {
        const size_t n = std::min(all.size(), static_cast<size_t>(size - 1));
        std::memcpy(out, all.data(), n);
        out[n] = 0;
    }
    return static_cast<int>(all.size());
}

// Gives the parameters of the last accepted encoder Init, or zeros if there was none since the
// reset. Null outputs are skipped.
int fakemfx_last_encode_params(mfxVideoParam* par, mfxU32* extIds, int maxIds, mfxExtCodingOption2* co2,
                               mfxExtHEVCParam* hevc)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (par)
        *par = g_record.encodePar;
    if (co2)
        *co2 = g_record.co2;
    if (hevc)
        *hevc = g_record.hevc;
    const int n = static_cast<int>(g_record.encodeExtIds.size());
    for (int i = 0; i < n && i < maxIds; ++i)
        extIds[i] = g_record.encodeExtIds[i];
    // The full count, which may be larger than the maxIds entries written.
    return n;
}

// VPP counterpart of the function above, with the same rule that the return value may exceed
// maxIds.
int fakemfx_last_vpp_params(mfxVideoParam* par, mfxU32* extIds, int maxIds)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (par)
        *par = g_record.vppPar;
    const int n = static_cast<int>(g_record.vppExtIds.size());
    for (int i = 0; i < n && i < maxIds; ++i)
        extIds[i] = g_record.vppExtIds[i];
    return n;
}

mfxStatus MFX_CDECL MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Logged before the checks, so refused attempts show in the event list too.
    Event("MFXInit:%d", static_cast<int>(impl));
    g_record.impl = impl;
    if (!session)
        return MFX_ERR_NULL_PTR;
    // The scripted status goes ahead of the checks on implementation and version.
    if (g_script.initStatus != 0)
        return static_cast<mfxStatus>(g_script.initStatus);
    // The low byte of impl names the kind of implementation and the next byte the graphics
    // interface.
    if ((impl & 0xFF) == MFX_IMPL_SOFTWARE)
        return MFX_ERR_UNSUPPORTED;
    if (ver && ver->Major > 1)
        return MFX_ERR_UNSUPPORTED;
    auto* s = new Session;
    // Reports hardware whatever kind was asked for and keeps the interface: 0x0404 becomes 0x0402.
    s->impl = MFX_IMPL_HARDWARE | (impl & 0xFF00);
    ++g_record.sessions;
    *session = reinterpret_cast<mfxSession>(s);
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXInitEx(mfxInitParam par, mfxSession* session)
{
    // No lock is taken here, because MFXInit takes g_mutex itself and a std::mutex cannot be
    // locked twice by one thread.
    return MFXInit(par.Implementation, &par.Version, session);
}

mfxStatus MFX_CDECL MFXClose(mfxSession session)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    Session* s = S(session);
    Event("MFXClose");
    // Must come before the delete: it needs the session's x264 handle and gives back the surface
    // locks.
    CloseEncoder(*s);
    // The encoder's operations are already gone; the VPP ones left hold no surface, so they are
    // simply erased.
    for (auto it = g_operations.begin(); it != g_operations.end();)
        it = it->second.bs ? std::next(it) : g_operations.erase(it);
    delete s;
    --g_record.sessions;
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXQueryIMPL(mfxSession session, mfxIMPL* impl)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!session || !impl)
        return MFX_ERR_NULL_PTR;
    *impl = S(session)->impl;
    return MFX_ERR_NONE;
}

// Reports version 1.x with the scripted minor number. It is read on each call, so a script change
// also shows in sessions already open.
mfxStatus MFX_CDECL MFXQueryVersion(mfxSession session, mfxVersion* version)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!session || !version)
        return MFX_ERR_NULL_PTR;
    version->Major = 1;
    version->Minor = static_cast<mfxU16>(g_script.apiMinor);
    return MFX_ERR_NONE;
}

// These only refuse: they take no lock, log no event and leave the session as it is.
mfxStatus MFX_CDECL MFXJoinSession(mfxSession, mfxSession) { return Unsupported(); }
mfxStatus MFX_CDECL MFXDisjoinSession(mfxSession) { return Unsupported(); }
mfxStatus MFX_CDECL MFXCloneSession(mfxSession, mfxSession*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXSetPriority(mfxSession, mfxPriority) { return Unsupported(); }
mfxStatus MFX_CDECL MFXGetPriority(mfxSession, mfxPriority*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXDoWork(mfxSession) { return Unsupported(); }

mfxStatus MFX_CDECL MFXVideoCORE_SetBufferAllocator(mfxSession, mfxBufferAllocator*) { return Unsupported(); }

mfxStatus MFX_CDECL MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator* allocator)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    Event("SetFrameAllocator");
    S(session)->allocator = allocator;
    return MFX_ERR_NONE;
}

// Keeps one handle per type; setting a type again replaces the earlier handle.
mfxStatus MFX_CDECL MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL hdl)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    if (!hdl)
        return MFX_ERR_NULL_PTR;
    Event("SetHandle:%d", static_cast<int>(type));
    S(session)->handles[type] = hdl;
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoCORE_GetHandle(mfxSession session, mfxHandleType type, mfxHDL* hdl)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!session || !hdl)
        return MFX_ERR_NULL_PTR;
    auto it = S(session)->handles.find(type);
    // A type that was not set is an error of its own, distinct from a null argument.
    if (it == S(session)->handles.end())
        return MFX_ERR_NOT_FOUND;
    *hdl = it->second;
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoCORE_QueryPlatform(mfxSession, mfxPlatform*) { return Unsupported(); }

// Completes the operation behind a sync point: appends its bytes to the bitstream, unlocks the
// surface and forgets the operation.
mfxStatus MFX_CDECL MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 wait)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Counts each call, including the ones refused for null arguments and those answered while
        // hanging.
        ++g_record.syncCalls;
        if (!session || !syncp)
            return MFX_ERR_NULL_PTR;
    }
    // The lock lives only in the inner block, so other threads can work during the sleep, for
    // instance to switch the hang off. The body runs at most once: it either breaks out or
    // returns.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (!g_script.hangSync)
                break;
        }
        // A hung operation answers once its wait has passed, as the real one does.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<mfxU32>(wait, 20)));
        // The operation stays in the map, so a later sync can still deliver it.
        return MFX_WRN_IN_EXECUTION;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_operations.find(reinterpret_cast<uintptr_t>(syncp));
    // A point that was already synced, or dropped by a close, counts as done and delivers nothing.
    if (it == g_operations.end())
        return MFX_ERR_NONE;
    Operation& op = it->second;
    if (op.bs) {
        mfxBitstream* bs = op.bs;
        // Appends behind what the bitstream already holds. The room was checked when the encode
        // call was accepted, so the caller must not fill or shrink the bitstream in between.
        std::memcpy(bs->Data + bs->DataOffset + bs->DataLength, op.data.data(), op.data.size());
        bs->DataLength += static_cast<mfxU32>(op.data.size());
        bs->TimeStamp = op.timeStamp;
        bs->FrameType = op.frameType;
        ++g_record.outputs;
    }
    // Locked is unsigned, so the test keeps it from wrapping below 0; the record moves only
    // together with it.
    if (op.surface && op.surface->Data.Locked > 0) {
        --op.surface->Data.Locked;
        --g_record.locked;
    }
    // Comes last because op refers to the entry being erased.
    g_operations.erase(it);
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoENCODE_Query(mfxSession, mfxVideoParam*, mfxVideoParam*) { return Unsupported(); }

// Tells the caller how many surfaces to allocate: one more than the async depth, where an unset
// depth counts as 4. Depth 0 thus asks for 5 and depth 1 for 2.
mfxStatus MFX_CDECL MFXVideoENCODE_QueryIOSurf(mfxSession session, mfxVideoParam* par, mfxFrameAllocRequest* request)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!session || !par || !request)
        return MFX_ERR_NULL_PTR;
    std::memset(request, 0, sizeof(*request));
    const mfxU16 depth = par->AsyncDepth ? par->AsyncDepth : 4;
    request->NumFrameSuggested = request->NumFrameMin = static_cast<mfxU16>(depth + 1);
    request->Info = par->mfx.FrameInfo;
    request->Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE |
                    (par->IOPattern & MFX_IOPATTERN_IN_VIDEO_MEMORY ? MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET
                                                                   : MFX_MEMTYPE_SYSTEM_MEMORY);
    return MFX_ERR_NONE;
}

// Checks, records and opens the encoder. Parameters refused by the checks leave the earlier record
// untouched.
mfxStatus MFX_CDECL MFXVideoENCODE_Init(mfxSession session, mfxVideoParam* par)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!session || !par)
        return MFX_ERR_NULL_PTR;
    Session& s = *S(session);
    Event("ENCODE_Init");
    // The encoder must be closed before it can be initialised again.
    if (s.encoderOpen)
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    if (par->mfx.CodecId != MFX_CODEC_AVC || par->mfx.FrameInfo.FourCC != MFX_FOURCC_NV12)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    g_record.encodePar = *par;
    // The array belongs to the caller and may be gone after this call, so only the buffer ids and
    // two known buffers are copied.
    g_record.encodePar.ExtParam = nullptr;
    g_record.encodeExtIds.clear();
    g_record.co2 = mfxExtCodingOption2{};
    g_record.hevc = mfxExtHEVCParam{};
    for (int i = 0; i < par->NumExtParam && par->ExtParam; ++i) {
        mfxExtBuffer* ext = par->ExtParam[i];
        if (!ext)
            continue;
        g_record.encodeExtIds.push_back(ext->BufferId);
        // BufferId tells which full structure the common header starts, so the cast is made only
        // after comparing it.
        if (ext->BufferId == MFX_EXTBUFF_CODING_OPTION2)
            g_record.co2 = *reinterpret_cast<mfxExtCodingOption2*>(ext);
        if (ext->BufferId == MFX_EXTBUFF_HEVC_PARAM)
            g_record.hevc = *reinterpret_cast<mfxExtHEVCParam*>(ext);
    }
    // Counted before x264 opens, so an Init that x264 refuses is included.
    ++g_record.encodeInits;
    s.encodePar = *par;
    s.encodePar.ExtParam = nullptr;
    s.encodePar.NumExtParam = 0;
    if (!OpenX264(s))
        return MFX_ERR_INVALID_VIDEO_PARAM;
    // Set only after x264 has opened, so a failed Init can be tried again without a close.
    s.encoderOpen = true;
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoENCODE_Reset(mfxSession, mfxVideoParam*) { return Unsupported(); }

mfxStatus MFX_CDECL MFXVideoENCODE_Close(mfxSession session)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    Session& s = *S(session);
    // Closing an encoder that is not open is refused before the event is logged.
    if (!s.encoderOpen)
        return MFX_ERR_NOT_INITIALIZED;
    Event("ENCODE_Close");
    CloseEncoder(s);
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam* par)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!session || !par)
        return MFX_ERR_NULL_PTR;
    Session& s = *S(session);
    if (!s.encoderOpen)
        return MFX_ERR_NOT_INITIALIZED;
    // The caller's extension buffers are saved and put back around the copy, which would otherwise
    // overwrite them with the null pointer kept in the session.
    mfxExtBuffer** ext = par->ExtParam;
    const mfxU16 numExt = par->NumExtParam;
    *par = s.encodePar;
    par->ExtParam = ext;
    par->NumExtParam = numExt;
    // What a real encoder reports: about one raw picture's worth, well below the W x H x 4
    // the pipeline starts with.
    const long long kb = static_cast<long long>(s.encodePar.mfx.FrameInfo.Width) * s.encodePar.mfx.FrameInfo.Height *
                         3 / 2 / 1000;
    // 1920 x 1088 gives 1920 * 1088 * 3 / 2 / 1000 = 3133. The limits keep the value at 1 or more
    // and inside the 16-bit field.
    par->mfx.BufferSizeInKB = static_cast<mfxU16>(std::min<long long>(std::max<long long>(kb, 1), 65535));
    // The SDK treats a multiplier of 0 as 1, so the size above is in plain kilobytes.
    par->mfx.BRCParamMultiplier = 0;
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoENCODE_GetEncodeStat(mfxSession, mfxEncodeStat*) { return Unsupported(); }

// Takes one picture, or drains when surface is null, and queues the result for SyncOperation.
// Scripted faults are answered before x264 sees the picture, so the caller can offer the same
// surface again without it being encoded twice.
mfxStatus MFX_CDECL MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl*, mfxFrameSurface1* surface,
                                                    mfxBitstream* bs, mfxSyncPoint* syncp)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!session || !bs || !syncp)
        return MFX_ERR_NULL_PTR;
    Session& s = *S(session);
    if (!s.encoderOpen)
        return MFX_ERR_NOT_INITIALIZED;
    // Noted ahead of the scripted faults, so refused calls also leave their bitstream size in the
    // record.
    if (g_record.maxLengthFirst == 0)
        g_record.maxLengthFirst = bs->MaxLength;
    g_record.maxLengthLast = bs->MaxLength;
    g_record.maxLengthMax = std::max<long long>(g_record.maxLengthMax, bs->MaxLength);
    if (g_script.busy != 0) {
        if (g_script.busy > 0)
            --g_script.busy;
        return MFX_WRN_DEVICE_BUSY;
    }
    if (g_script.notEnoughBuffer > 0) {
        --g_script.notEnoughBuffer;
        return MFX_ERR_NOT_ENOUGH_BUFFER;
    }
    // pictures + 1 is the number this surface would get: a loseAt of 3 fires on the surface
    // offered after two encoded ones. Draining calls and retries of a carried picture do not
    // trigger it.
    if (surface && !s.carrying && g_script.loseAt > 0 && g_record.pictures + 1 == g_script.loseAt) {
        g_script.loseAt = 0;
        Event("lost");
        return MFX_ERR_DEVICE_LOST;
    }

    Operation op;
    // x264 has already consumed the carried picture, so the retry hands out the stored result and
    // does not encode the surface passed in.
    if (s.carrying) {
        op = s.carry;
        s.carrying = false;
    } else {
        const mfxStatus sts = Encode(s, surface, op);
        if (sts != MFX_ERR_NONE)
            return sts;
        if (surface) {
            ++g_record.pictures;
            // Looked up after the count went up, which is why replacements are numbered from 1.
            // Drained output is neither counted nor replaced.
            auto replaced = g_script.replaced.find(static_cast<int>(g_record.pictures));
            if (replaced != g_script.replaced.end())
                op.data = replaced->second;
        }
        op.surface = surface;
    }
    // With MaxLength 1000, DataLength 200 and 900 new bytes, 1100 do not fit, so the result is
    // kept for a call with a larger bitstream. The bitstream is not stored, since the retry may
    // bring another one.
    if (bs->MaxLength < bs->DataOffset + bs->DataLength + op.data.size()) {
        s.carry = op;
        s.carrying = true;
        return MFX_ERR_NOT_ENOUGH_BUFFER;
    }
    op.bs = bs;
    if (op.surface) {
        // Tells the caller not to reuse the surface until the sync, or a close, takes the lock
        // back.
        ++op.surface->Data.Locked;
        ++g_record.locked;
    }
    const uintptr_t id = g_nextOperation++;
    // op is moved from here and must not be read afterwards.
    g_operations[id] = std::move(op);
    *syncp = reinterpret_cast<mfxSyncPoint>(id);
    return MFX_ERR_NONE;
}

// The decoder entry points only refuse, like the session calls above.
mfxStatus MFX_CDECL MFXVideoDECODE_Query(mfxSession, mfxVideoParam*, mfxVideoParam*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoDECODE_DecodeHeader(mfxSession, mfxBitstream*, mfxVideoParam*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoDECODE_QueryIOSurf(mfxSession, mfxVideoParam*, mfxFrameAllocRequest*)
{
    return Unsupported();
}
mfxStatus MFX_CDECL MFXVideoDECODE_Init(mfxSession, mfxVideoParam*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoDECODE_Reset(mfxSession, mfxVideoParam*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoDECODE_Close(mfxSession) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoDECODE_GetVideoParam(mfxSession, mfxVideoParam*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoDECODE_GetDecodeStat(mfxSession, mfxDecodeStat*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoDECODE_SetSkipMode(mfxSession, mfxSkipMode) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoDECODE_GetPayload(mfxSession, mfxU64*, mfxPayload*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoDECODE_DecodeFrameAsync(mfxSession, mfxBitstream*, mfxFrameSurface1*, mfxFrameSurface1**,
                                                    mfxSyncPoint*)
{
    return Unsupported();
}

mfxStatus MFX_CDECL MFXVideoVPP_Query(mfxSession, mfxVideoParam*, mfxVideoParam*) { return Unsupported(); }

// Fills two requests, index 0 for the input side and 1 for the output. Each asks for the async
// depth plus one, with an unset depth counting as 1, so 0 and 1 both give 2.
mfxStatus MFX_CDECL MFXVideoVPP_QueryIOSurf(mfxSession session, mfxVideoParam* par, mfxFrameAllocRequest request[2])
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!session || !par || !request)
        return MFX_ERR_NULL_PTR;
    const mfxU16 depth = static_cast<mfxU16>((par->AsyncDepth ? par->AsyncDepth : 1) + 1);
    const mfxU16 memory =
        par->IOPattern & MFX_IOPATTERN_IN_VIDEO_MEMORY ? MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET : MFX_MEMTYPE_SYSTEM_MEMORY;
    for (int i = 0; i < 2; ++i) {
        std::memset(&request[i], 0, sizeof(request[i]));
        request[i].NumFrameSuggested = request[i].NumFrameMin = depth;
        request[i].Info = i == 0 ? par->vpp.In : par->vpp.Out;
        request[i].Type = MFX_MEMTYPE_EXTERNAL_FRAME | (i == 0 ? MFX_MEMTYPE_FROM_VPPIN : MFX_MEMTYPE_FROM_VPPOUT) | memory;
    }
    return MFX_ERR_NONE;
}

// Opens the scaler for NV12 on both sides. No scaler object is built; the sizes are taken from the
// surfaces of each run.
mfxStatus MFX_CDECL MFXVideoVPP_Init(mfxSession session, mfxVideoParam* par)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!session || !par)
        return MFX_ERR_NULL_PTR;
    Session& s = *S(session);
    Event("VPP_Init");
    // As with the encoder, a second Init needs a close first.
    if (s.vppOpen)
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    if (par->vpp.In.FourCC != MFX_FOURCC_NV12 || par->vpp.Out.FourCC != MFX_FOURCC_NV12)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    g_record.vppPar = *par;
    g_record.vppPar.ExtParam = nullptr;
    g_record.vppExtIds.clear();
    // Null entries are skipped and a null array ends the loop at once.
    for (int i = 0; i < par->NumExtParam && par->ExtParam; ++i)
        if (par->ExtParam[i])
            g_record.vppExtIds.push_back(par->ExtParam[i]->BufferId);
    ++g_record.vppInits;
    s.vppPar = *par;
    s.vppPar.ExtParam = nullptr;
    s.vppPar.NumExtParam = 0;
    s.vppOpen = true;
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoVPP_Reset(mfxSession, mfxVideoParam*) { return Unsupported(); }

mfxStatus MFX_CDECL MFXVideoVPP_Close(mfxSession session)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!session)
        return MFX_ERR_INVALID_HANDLE;
    Session& s = *S(session);
    if (!s.vppOpen)
        return MFX_ERR_NOT_INITIALIZED;
    Event("VPP_Close");
    s.vppOpen = false;
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoVPP_GetVideoParam(mfxSession session, mfxVideoParam* par)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!session || !par)
        return MFX_ERR_NULL_PTR;
    if (!S(session)->vppOpen)
        return MFX_ERR_NOT_INITIALIZED;
    *par = S(session)->vppPar;
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoVPP_GetVPPStat(mfxSession, mfxVPPStat*) { return Unsupported(); }

// Scales one surface into another during the call itself, so the output is already complete when
// the sync point is returned.
mfxStatus MFX_CDECL MFXVideoVPP_RunFrameVPPAsync(mfxSession session, mfxFrameSurface1* in, mfxFrameSurface1* out,
                                                 mfxExtVppAuxData*, mfxSyncPoint* syncp)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!session || !out || !syncp)
        return MFX_ERR_NULL_PTR;
    if (!S(session)->vppOpen)
        return MFX_ERR_NOT_INITIALIZED;
    // Null input asks for buffered output; nothing is held back here, so there is none.
    if (!in)
        return MFX_ERR_MORE_DATA;
    const mfxFrameInfo& si = in->Info;
    const mfxFrameInfo& di = out->Info;
    // An unset crop size falls back to the full surface size, for the source and the target alike.
    const int sw = si.CropW ? si.CropW : si.Width;
    const int sh = si.CropH ? si.CropH : si.Height;
    const int dw = di.CropW ? di.CropW : di.Width;
    const int dh = di.CropH ? di.CropH : di.Height;
    // The chroma offset halves CropY but not CropX, as in Encode, because U and V bytes are
    // interleaved.
    libyuv::NV12Scale(in->Data.Y + si.CropY * in->Data.Pitch + si.CropX, in->Data.Pitch,
                      in->Data.UV + si.CropY / 2 * in->Data.Pitch + si.CropX, in->Data.Pitch, sw, sh,
                      out->Data.Y + di.CropY * out->Data.Pitch + di.CropX, out->Data.Pitch,
                      out->Data.UV + di.CropY / 2 * out->Data.Pitch + di.CropX, out->Data.Pitch, dw, dh,
                      libyuv::kFilterBilinear);
    // Carried over so that an encoder fed with the scaled surface stamps its output with the
    // source time.
    out->Data.TimeStamp = in->Data.TimeStamp;
    const uintptr_t id = g_nextOperation++;
    // An empty operation: without a bitstream or surface the sync has nothing to copy or unlock,
    // and closing the encoder leaves it in the map.
    g_operations[id] = Operation();
    *syncp = reinterpret_cast<mfxSyncPoint>(id);
    return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoVPP_RunFrameVPPAsyncEx(mfxSession, mfxFrameSurface1*, mfxFrameSurface1*,
                                                   mfxFrameSurface1**, mfxSyncPoint*)
{
    return Unsupported();
}

// The separate ENC and PAK stages are refused as well; encoding goes through the ENCODE calls
// alone.
mfxStatus MFX_CDECL MFXVideoENC_Query(mfxSession, mfxVideoParam*, mfxVideoParam*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoENC_QueryIOSurf(mfxSession, mfxVideoParam*, mfxFrameAllocRequest*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoENC_Init(mfxSession, mfxVideoParam*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoENC_Reset(mfxSession, mfxVideoParam*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoENC_Close(mfxSession) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoENC_ProcessFrameAsync(mfxSession, mfxENCInput*, mfxENCOutput*, mfxSyncPoint*)
{
    return Unsupported();
}
mfxStatus MFX_CDECL MFXVideoENC_GetVideoParam(mfxSession, mfxVideoParam*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoPAK_Query(mfxSession, mfxVideoParam*, mfxVideoParam*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoPAK_QueryIOSurf(mfxSession, mfxVideoParam*, mfxFrameAllocRequest[2]) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoPAK_Init(mfxSession, mfxVideoParam*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoPAK_Reset(mfxSession, mfxVideoParam*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoPAK_Close(mfxSession) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoPAK_ProcessFrameAsync(mfxSession, mfxPAKInput*, mfxPAKOutput*, mfxSyncPoint*)
{
    return Unsupported();
}
mfxStatus MFX_CDECL MFXVideoPAK_GetVideoParam(mfxSession, mfxVideoParam*) { return Unsupported(); }

// Plug-ins are not offered; these exist because programs built on the system's library (the
// codec library among them) bind them at load time.
mfxStatus MFX_CDECL MFXVideoUSER_Register(mfxSession, mfxU32, const mfxPlugin*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoUSER_Unregister(mfxSession, mfxU32) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoUSER_GetPlugin(mfxSession, mfxU32, mfxPlugin*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoUSER_ProcessFrameAsync(mfxSession, const mfxHDL*, mfxU32, const mfxHDL*, mfxU32,
                                                   mfxSyncPoint*)
{
    return Unsupported();
}
mfxStatus MFX_CDECL MFXVideoUSER_Load(mfxSession, const mfxPluginUID*, mfxU32) { return Unsupported(); }
mfxStatus MFX_CDECL MFXVideoUSER_LoadByPath(mfxSession, const mfxPluginUID*, mfxU32, const mfxChar*, mfxU32)
{
    return Unsupported();
}
mfxStatus MFX_CDECL MFXVideoUSER_UnLoad(mfxSession, const mfxPluginUID*) { return Unsupported(); }
mfxStatus MFX_CDECL MFXAudioUSER_Load(mfxSession, const mfxPluginUID*, mfxU32) { return Unsupported(); }
mfxStatus MFX_CDECL MFXAudioUSER_UnLoad(mfxSession, const mfxPluginUID*) { return Unsupported(); }

}  // extern "C"
