#pragma once
// Shared by the H.264 parser tests: an H.264 bit writer for streams x264 cannot make, Annex B
// helpers, and the outside readers (ffmpeg trace_headers, ffprobe packets) the parser is held to.
#include <mfxstructures.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct SplitterFrame;
namespace ProtectedLibrary {
class AVC_Spl;
}

namespace h264test {

using Bytes = std::vector<uint8_t>;

// Writes RBSP bits; Nal() wraps them into an Annex B unit with emulation prevention.
class BitWriter {
public:
    void U(uint32_t bits, uint64_t value);
    void Flag(bool value) { U(1, value ? 1 : 0); }
    void UE(uint64_t value);
    void SE(int64_t value);
    void TrailingBits();  // rbsp_stop_one_bit and alignment
    void AlignWithOnes();  // cabac_alignment_one_bit
    bool Aligned() const { return m_bitsInLast == 8; }
    void Bytes_(const Bytes& bytes);
    const Bytes& Data() const { return m_data; }
    // 00 00 00 01, the header byte, then the escaped RBSP with its trailing bits.
    Bytes Nal(int refIdc, int type);

private:
    Bytes m_data;
    int m_bitsInLast = 8;
};

Bytes Escape(const Bytes& rbsp);
void Append(Bytes& to, const Bytes& from);

// Moves what bs still holds to the start of its buffer and appends the next chunkSize bytes
// of stream from fed on (fewer at the end), advancing fed; returns how many it appended.
size_t RefillBitstream(mfxBitstream& bs, const Bytes& stream, size_t& fed, size_t chunkSize);

// Feeds the stream to the splitter in chunks as a file reader does (pending bytes moved to the
// front, more appended), hands each frame to onFrame, drops it, and flushes at the end. Returns
// -10 when the stream ran out as it should, or the first other status the splitter gave.
int FeedInChunks(ProtectedLibrary::AVC_Spl& splitter, const Bytes& stream, size_t chunkSize,
                 const std::function<void(const SplitterFrame&)>& onFrame);

// NAL units of an Annex B buffer (without start codes), in order.
std::vector<Bytes> SplitAnnexB(const uint8_t* data, size_t length);

bool WriteFile(const std::string& path, const Bytes& data);
Bytes ReadFile(const std::string& path);

// One NAL unit as ffmpeg's trace_headers prints it: its title and every syntax element in order
// (name with indexes as printed, value).
struct TraceUnit {
    std::string title;
    std::vector<std::pair<std::string, int64_t>> fields;
    std::map<std::string, std::vector<int64_t>> ByName() const;
};
// The units of the packets (the demuxer's extradata copy is left out); false when ffmpeg fails.
bool TraceHeaders(const std::string& path, std::vector<TraceUnit>* units, std::string* error);

struct Packet {
    int64_t pos = 0;
    int64_t size = 0;
};
bool ProbePackets(const std::string& path, std::vector<Packet>* packets);

// Runs a program and returns its exit code; stdout and stderr are collected when asked.
int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string* out, std::string* err,
               int timeoutMs = 120000);

}  // namespace h264test
