/*
 * Writes bits into NAL units, cuts streams back into units, feeds them to the splitter in chunks,
 * and has ffmpeg and ffprobe report what a stream holds. BitWriter gathers an unescaped payload,
 * and Nal then closes, escapes and frames it. TraceHeaders and ProbePackets run their tools
 * through RunProgram and pick values out of the printed text, so they depend on its layout.
 */
#include "H264TestSupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "avc_spl.h"

namespace h264test {

// Writes the lowest bits of value, highest first; bits above the width are dropped. A new byte is
// started only when a bit needs it, so a full last byte has m_bitsInLast at 8, which the alignment
// loops test for.
void BitWriter::U(uint32_t bits, uint64_t value)
{
    for (int i = int(bits) - 1; i >= 0; --i) {
        if (m_bitsInLast == 8) {
            m_data.push_back(0);
            m_bitsInLast = 0;
        }
        if ((value >> i) & 1)
            m_data.back() |= uint8_t(0x80 >> m_bitsInLast);
        ++m_bitsInLast;
    }
}

// Exp-Golomb code: value + 1 in binary, led by one zero fewer than it has digits. For 3 the code
// is 4, giving 00 and then 100.
void BitWriter::UE(uint64_t value)
{
    uint64_t code = value + 1;
    int bits = 0;
    while ((code >> bits) > 1)
        ++bits;
    U(uint32_t(bits), 0);
    U(uint32_t(bits + 1), code);
}

void BitWriter::SE(int64_t value)
{
    // Maps signed values to 0, 1, -1, 2, -2 and so on: 2 becomes 3 and -2 becomes 4.
    UE(value > 0 ? uint64_t(2 * value - 1) : uint64_t(-2 * value));
}

// Adds at least one bit, so an aligned payload grows by a whole 0x80 byte. AlignWithOnes adds
// nothing in that case.
void BitWriter::TrailingBits()
{
    U(1, 1);
    while (m_bitsInLast != 8)
        U(1, 0);
}

void BitWriter::AlignWithOnes()
{
    while (m_bitsInLast != 8)
        U(1, 1);
}

void BitWriter::Bytes_(const Bytes& bytes)
{
    for (uint8_t b : bytes)
        U(8, b);
}

// Call once, as the last step: the stop bit goes into m_data itself, and a second call would add
// another. Reference idc 3 with type 7 gives the header byte 0x67.
Bytes BitWriter::Nal(int refIdc, int type)
{
    TrailingBits();
    Bytes unit = {0, 0, 0, 1, uint8_t((refIdc << 5) | type)};
    Append(unit, Escape(m_data));
    return unit;
}

Bytes Escape(const Bytes& rbsp)
{
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // Two zeros followed by 0 to 3 could look like a start code, so a 3 goes between: 00 00 01
        // becomes 00 00 03 01. The count restarts after it, so four zeros become 00 00 03 00 00.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

void Append(Bytes& to, const Bytes& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

// Moves the unread bytes to the front and adds up to chunkSize new ones, returning 0 once the
// stream is used up. The buffer must have room for both, and MaxLength is not checked here.
size_t RefillBitstream(mfxBitstream& bs, const Bytes& stream, size_t& fed, size_t chunkSize)
{
    // Old and new place can overlap, which memcpy does not allow.
    std::memmove(bs.Data, bs.Data + bs.DataOffset, bs.DataLength);
    bs.DataOffset = 0;
    const size_t take = std::min(chunkSize, stream.size() - fed);
    std::memcpy(bs.Data + bs.DataLength, stream.data() + fed, take);
    bs.DataLength += mfxU32(take);
    fed += take;
    return take;
}

int FeedInChunks(ProtectedLibrary::AVC_Spl& splitter, const Bytes& stream, size_t chunkSize,
                 const std::function<void(const SplitterFrame&)>& onFrame)
{
    // The extra 64 bytes are room for what the splitter leaves unread between refills.
    Bytes buffer(chunkSize + 64);
    mfxBitstream bs{};
    bs.Data = buffer.data();
    bs.MaxLength = mfxU32(buffer.size());
    size_t fed = 0;
    bool end = false;
    for (;;) {
        SplitterFrame* frame = nullptr;
        // A null bitstream after the last chunk asks for frames still held back.
        int status = splitter.GetFrame(end ? nullptr : &bs, frame);
        if (status == 0) {
            onFrame(*frame);
            splitter.DropFrame();
            continue;
        }
        // -10 is the SDK's "more data" status. Before the end it triggers a refill; after it, it
        // is the normal return value. Other nonzero codes stop at once.
        if (status != -10 || end)
            return status;
        end = RefillBitstream(bs, stream, fed, chunkSize) == 0;
    }
}

// Returns units without start codes but with header and escape bytes. Anything before the first
// start code is dropped.
std::vector<Bytes> SplitAnnexB(const uint8_t* data, size_t length)
{
    std::vector<Bytes> units;
    size_t i = 0;
    long start = -1;
    while (i + 2 < length) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start >= 0) {
                size_t end = i;
                // Zeros before a start code belong to no unit; this also removes the first byte of
                // a four-byte start code. The last unit keeps its ending as it is.
                while (end > size_t(start) && data[end - 1] == 0)
                    --end;
                units.emplace_back(data + start, data + end);
            }
            i += 3;
            start = long(i);
            continue;
        }
        ++i;
    }
    if (start >= 0 && size_t(start) < length)
        units.emplace_back(data + start, data + length);
    return units;
}

bool WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(out);
}

Bytes ReadFile(const std::string& path)
{
    // A file that cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns -1 if the program does not start, times out or crashes. On the first two, out and err
// stay untouched; either may be null.
int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string* out, std::string* err,
               int timeoutMs)
{
    QProcess process;
    QStringList list;
    for (const auto& a : args)
        list << QString::fromStdString(a);
    process.start(QString::fromStdString(program), list);
    if (!process.waitForStarted(timeoutMs))
        return -1;
    // Gives the child end of file on its input, so it cannot wait for more.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    if (out)
        *out = process.readAllStandardOutput().toStdString();
    if (err)
        *err = process.readAllStandardError().toStdString();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Values of a repeated name stay in stream order.
std::map<std::string, std::vector<int64_t>> TraceUnit::ByName() const
{
    std::map<std::string, std::vector<int64_t>> byName;
    for (const auto& f : fields)
        byName[f.first].push_back(f.second);
    return byName;
}

bool TraceHeaders(const std::string& path, std::vector<TraceUnit>* units, std::string* error)
{
    std::string err;
    // The filter reports through the log at info level, so a lower verbosity would leave nothing
    // to parse.
    int code = RunProgram("ffmpeg", {"-hide_banner", "-nostdin", "-v", "info", "-f", "h264", "-i", path, "-c", "copy",
                                     "-bsf:v", "trace_headers", "-f", "h264", "-y", "/dev/null"},
                          nullptr, &err);
    if (code != 0) {
        *error = err;
        return false;
    }
    // Matches bit position, name, bits and decimal value; only name and value are kept.
    static const QRegularExpression field("^(\\d+)\\s+(\\S+)\\s+[01]+ = (-?\\d+)$");
    units->clear();
    bool inExtradata = false;
    std::string title;
    for (const QString& raw : QString::fromStdString(err).split('\n')) {
        int at = raw.indexOf("[trace_headers @ ");
        if (at < 0)
            continue;
        QString line = raw.mid(raw.indexOf(']', at) + 2).trimmed();
        if (line == "Extradata") {
            inExtradata = true;
            continue;
        }
        if (line.startsWith("Packet:")) {
            inExtradata = false;
            continue;
        }
        // Skips the parameter sets printed for the extradata, which would otherwise be listed
        // besides those in the packets.
        if (inExtradata)
            continue;
        QRegularExpressionMatch m = field.match(line);
        if (!m.hasMatch()) {
            title = line.toStdString();
            continue;
        }
        std::string name = m.captured(2).toStdString();
        // This is the first field of a NAL unit, so it opens a new entry, titled with the last
        // line that was not a field.
        if (name == "forbidden_zero_bit")
            units->push_back({title, {}});
        if (units->empty())
            continue;
        units->back().fields.emplace_back(name, m.captured(3).toLongLong());
    }
    return true;
}

bool ProbePackets(const std::string& path, std::vector<Packet>* packets)
{
    std::string out;
    if (RunProgram("ffprobe", {"-v", "error", "-f", "h264", "-show_packets", "-show_entries", "packet=pos,size", "-of",
                               "compact", path},
                   &out, nullptr) != 0)
        return false;
    packets->clear();
    // ffprobe prints size before pos here, while the packet is filled with the position first.
    // Lines without a numeric position are skipped.
    static const QRegularExpression line("size=(\\d+)\\|pos=(\\d+)");
    for (const QString& l : QString::fromStdString(out).split('\n')) {
        QRegularExpressionMatch m = line.match(l);
        if (m.hasMatch())
            packets->push_back({m.captured(2).toLongLong(), m.captured(1).toLongLong()});
    }
    return !packets->empty();
}

}  // namespace h264test
