/*
 * Moves compressed and raw video between files and media-SDK structures, and holds the small
 * calculations around that work: buffer growth, free-surface search, frame rate, bitrate, aspect
 * ratio and name lookups. A reader or writer has to be opened first; until then its frame call
 * returns MFX_ERR_NOT_INITIALIZED. Bitstream readers fill the caller's mfxBitstream from a file
 * and bitstream writers empty it, while the raw readers and writers walk a surface row by row
 * through its pitch and crop. Failures come back as mfxStatus, and some are also formatted as text
 * for one process-wide sink. That sink and the trace level are atomics shared by all callers.
 */
#include "sample_utils.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace {

constexpr const char* kModule = "sample_utils";
constexpr mfxU32 kH264ReadBufferSize = 1048576;

void StderrSink(const char* line)
{
    std::fputs(line, stderr);
}

// Never null: SetSampleErrorSink turns null into StderrSink, so callers load the pointer and call
// it without a test.
std::atomic<SampleErrorSink> g_errorSink{&StderrSink};
// The starting value 3 lets levels 0 to 3 through and holds back 4, which TraceLevelName prints as
// DEBUG.
std::atomic<mfxU32> g_traceLevel{3};

mfxStatus Reported(mfxStatus status, int line)
{
    ReportSampleError(status, kModule, line);
    return status;
}

// A macro, so that __LINE__ is the line of the failing return; inside a function it would be the
// same line for every caller.
#define REPORTED(status) Reported((status), __LINE__)

constexpr mfxU32 FourCC(char a, char b, char c, char d)
{
    // The first character lands in the lowest byte: 'V','P','8','0' gives 0x30385056. Each char
    // goes through mfxU8 first, since a negative char would otherwise spread its sign over the
    // upper bytes.
    return mfxU32(mfxU8(a)) | (mfxU32(mfxU8(b)) << 8) | (mfxU32(mfxU8(c)) << 16) | (mfxU32(mfxU8(d)) << 24);
}

constexpr mfxU32 kCodecCapture = FourCC('C', 'A', 'P', 'T');
constexpr mfxU32 kCodecJpeg = FourCC('J', 'P', 'E', 'G');
constexpr mfxU32 kCodecVp8 = FourCC('V', 'P', '8', ' ');

// Takes the pointer by reference and nulls it, so closing twice, as an explicit Close followed by
// the destructor does, calls fclose once.
void ClosePtr(FILE*& file)
{
    if (file)
        std::fclose(file);
    file = nullptr;
}

// Moves the pending data to the start of the buffer.
void CompactBitstream(mfxBitstream* bs)
{
    // The old and new ranges can overlap, hence memmove. With nothing pending there is nothing to
    // move, and resetting the offset alone gives back the whole buffer.
    if (bs->DataOffset && bs->DataLength)
        std::memmove(bs->Data, bs->Data + bs->DataOffset, bs->DataLength);
    bs->DataOffset = 0;
}

bool Contains(const mfxBitstream* bs, mfxU8 first, mfxU8 second)
{
    const mfxU8* data = bs->Data + bs->DataOffset;
    // Written as i + 1 < DataLength because DataLength is unsigned: DataLength - 1 would wrap for
    // an empty bitstream and run the loop past the buffer.
    for (mfxU32 i = 0; i + 1 < bs->DataLength; ++i)
        if (data[i] == first && data[i + 1] == second)
            return true;
    return false;
}

bool ReadAll(FILE* file, void* to, size_t count)
{
    // False covers both end of file and a read error, and part of the target may already be
    // overwritten by then. A count of 0 succeeds.
    return std::fread(to, 1, count, file) == count;
}

bool WriteAll(FILE* file, const void* from, size_t count)
{
    return std::fwrite(from, 1, count, file) == count;
}

}  // namespace

void SetSampleErrorSink(SampleErrorSink sink)
{
    g_errorSink.store(sink ? sink : &StderrSink);
}

void ReportSampleError(mfxStatus status, const char* module, int line)
{
    char text[256];
    // snprintf cuts the text at 255 characters plus the terminator, so a long module name shortens
    // the message and cannot overrun the array.
    std::snprintf(text, sizeof(text), "\nReturn on error: error code %d,\t%s\t%d\n\n", int(status), module, line);
    g_errorSink.load()(text);
}

// ---------------------------------------------------------------------------------------------

CSmplBitstreamReader::~CSmplBitstreamReader()
{
    ClosePtr(m_fSource);
    m_bInited = false;
}

void CSmplBitstreamReader::Rewind()
{
    if (m_fSource)
        std::fseek(m_fSource, 0, SEEK_SET);
}

void CSmplBitstreamReader::Close()
{
    ClosePtr(m_fSource);
    m_bInited = false;
}

// A null name and a file that cannot be opened both return MFX_ERR_NULL_PTR without a report; an
// empty name is reported as not initialized. The old file is closed before the new one is tried,
// so a failed Open leaves the reader closed.
mfxStatus CSmplBitstreamReader::Open(const char* fileName)
{
    if (!fileName)
        return MFX_ERR_NULL_PTR;
    if (!*fileName)
        return REPORTED(MFX_ERR_NOT_INITIALIZED);
    Close();
    m_fSource = std::fopen(fileName, "rb");
    if (!m_fSource)
        return MFX_ERR_NULL_PTR;
    m_bInited = true;
    return MFX_ERR_NONE;
}

// Reads a chunk, not a parsed frame: pending bytes move to the front and the file fills the room
// behind them. With MaxLength 1000, offset 300 and length 200, the 200 bytes move to 0 and up to
// 800 more are read.
mfxStatus CSmplBitstreamReader::ReadNextFrame(mfxBitstream* bs)
{
    if (!bs)
        return MFX_ERR_NULL_PTR;
    if (!m_bInited)
        return REPORTED(MFX_ERR_NOT_INITIALIZED);
    CompactBitstream(bs);
    // Also keeps the unsigned subtraction below from wrapping. A full buffer gives the same
    // MFX_ERR_MORE_DATA as the end of the file, so the caller cannot tell the two apart by status.
    if (bs->MaxLength <= bs->DataLength)
        return MFX_ERR_MORE_DATA;
    size_t read = std::fread(bs->Data + bs->DataLength, 1, bs->MaxLength - bs->DataLength, m_fSource);
    if (read == 0)
        return MFX_ERR_MORE_DATA;
    bs->DataLength += mfxU32(read);
    return MFX_ERR_NONE;
}

// ---------------------------------------------------------------------------------------------

CH264FrameReader::~CH264FrameReader()
{
    Close();
}

void CH264FrameReader::Close()
{
    // The bitstream object itself stays, with its Data nulled, so a second Close or a later Open
    // frees nothing twice.
    if (m_originalBS)
        FreeBitstreamBuffer(m_originalBS.get());
    CSmplBitstreamReader::Close();
    delete[] m_plainBuffer;
    m_plainBuffer = nullptr;
    m_plainBufferSize = 0;
}

mfxStatus CH264FrameReader::Open(const char* fileName)
{
    mfxStatus status = CSmplBitstreamReader::Open(fileName);
    if (status != MFX_ERR_NONE)
        return status;
    // Points at m_outBS, whose bytes live in m_plainBuffer; a frame left over from the previous
    // file must not be delivered for this one.
    m_processedBS = nullptr;
    m_isEndOfStream = false;
    if (m_originalBS)
        FreeBitstreamBuffer(m_originalBS.get());
    // The parentheses zero the structure. AllocBitstreamBuffer calls delete[] on the old Data
    // pointer, so that pointer has to be null here.
    m_originalBS.reset(new (std::nothrow) mfxBitstream());
    if (!m_originalBS)
        return MFX_ERR_NULL_PTR;
    status = AllocBitstreamBuffer(m_originalBS.get(), kH264ReadBufferSize);
    if (status != MFX_ERR_NONE)
        return status;
    // A new splitter for each file, so that no partly parsed data is carried over. m_frame came
    // from the old splitter and is cleared with it.
    m_pNALSplitter = std::make_unique<ProtectedLibrary::AVC_Spl>();
    m_frame = nullptr;
    delete[] m_plainBuffer;
    m_plainBuffer = nullptr;
    m_plainBufferSize = 0;
    return MFX_ERR_NONE;
}

// Gets one frame from the splitter, copies it into m_plainBuffer and publishes it through
// m_processedBS for ReadNextFrame to hand out. A null source is what ReadNextFrame passes once the
// file has ended. A nonzero splitter result is returned unchanged as the status.
mfxStatus CH264FrameReader::PrepareNextFrame(mfxBitstream* source)
{
    // Still set when an earlier call got a frame but could not allocate its buffer; that frame is
    // then converted now, without asking the splitter for another.
    if (!m_frame) {
        int status = m_pNALSplitter->GetFrame(source, m_frame);
        if (status != 0)
            return mfxStatus(status);
    }
    mfxU32 length = mfxU32(m_frame->DataLength);
    if (length > m_plainBufferSize) {
        delete[] m_plainBuffer;
        // Zeroed before the allocation, so a failure leaves a null buffer with size 0 and the next
        // call allocates again. The buffer grows to the largest frame met and is reused for
        // smaller ones.
        m_plainBufferSize = 0;
        m_plainBuffer = new (std::nothrow) mfxU8[length];
        if (!m_plainBuffer)
            return MFX_ERR_MEMORY_ALLOC;
        m_plainBufferSize = length;
    }
    // The copy has to come before DropFrame, which gives the frame back to the splitter; m_outBS
    // must not depend on the splitter's memory.
    std::memcpy(m_plainBuffer, m_frame->Data, length);
    m_outBS = mfxBitstream();
    m_outBS.Data = m_plainBuffer;
    m_outBS.DataOffset = 0;
    m_outBS.DataLength = length;
    m_outBS.MaxLength = length;
    m_outBS.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
    m_outBS.TimeStamp = m_frame->TimeStamp;
    m_pNALSplitter->DropFrame();
    m_frame = nullptr;
    m_processedBS = &m_outBS;
    return MFX_ERR_NONE;
}

// Works in three steps: deliver a frame held back earlier, make sure raw file data is at hand,
// then let PrepareNextFrame cut out a frame and copy it to the caller. m_originalBS holds the raw
// bytes, and m_processedBS the finished frame until a copy succeeds.
mfxStatus CH264FrameReader::ReadNextFrame(mfxBitstream* bs)
{
    if (!bs)
        return MFX_ERR_NULL_PTR;
    if (!m_bInited || !m_originalBS)
        return REPORTED(MFX_ERR_NOT_INITIALIZED);
    bs->DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;

    // A frame the caller's buffer could not take last time goes out before any other.
    if (m_processedBS) {
        mfxStatus copied = CopyBitstream(bs, m_processedBS);
        // Errors are negative and warnings positive, so only errors stop here. On
        // MFX_ERR_NOT_ENOUGH_BUFFER m_processedBS stays set, and a call with a larger buffer gets
        // the same frame.
        if (copied < MFX_ERR_NONE)
            return copied;
        m_processedBS = nullptr;
        return MFX_ERR_NONE;
    }

    mfxStatus status = MFX_ERR_NONE;
    while (!m_originalBS->DataLength) {
        status = CSmplBitstreamReader::ReadNextFrame(m_originalBS.get());
        // The end of the file is noted and not returned yet, because the splitter may still hold a
        // last frame.
        if (status == MFX_ERR_MORE_DATA) {
            m_isEndOfStream = true;
            break;
        }
        if (status != MFX_ERR_NONE)
            return status;
    }

    for (;;) {
        status = PrepareNextFrame(m_isEndOfStream ? nullptr : m_originalBS.get());
        if (status == MFX_ERR_MORE_DATA) {
            // The file has ended and the splitter has no more to give, so this MFX_ERR_MORE_DATA
            // goes to the caller as the end of the stream.
            if (m_isEndOfStream)
                break;
            status = CSmplBitstreamReader::ReadNextFrame(m_originalBS.get());
            if (status == MFX_ERR_MORE_DATA) {
                m_isEndOfStream = true;
                continue;
            }
            if (status == MFX_ERR_NONE)
                break;
            continue;
        }
        if (status == MFX_ERR_NONE)
            break;
        return status;
    }

    if (m_processedBS) {
        mfxStatus copied = CopyBitstream(bs, m_processedBS);
        if (copied < MFX_ERR_NONE)
            return copied;
        m_processedBS = nullptr;
    }
    return status;
}

// ---------------------------------------------------------------------------------------------

mfxStatus CIVFFrameReader::Open(const char* fileName)
{
    mfxStatus status = CSmplBitstreamReader::Open(fileName);
    if (status != MFX_ERR_NONE)
        return REPORTED(status);
    // The 32 header bytes are read raw and put together one by one in little-endian order, so the
    // result depends neither on the structure's padding nor on the host's byte order.
    mfxU8 raw[32];
    if (!ReadAll(m_fSource, raw, sizeof(raw)))
        return MFX_ERR_MORE_DATA;
    auto u16 = [&raw](int at) { return mfxU16(raw[at] | (raw[at + 1] << 8)); };
    auto u32 = [&raw](int at) {
        return mfxU32(raw[at]) | (mfxU32(raw[at + 1]) << 8) | (mfxU32(raw[at + 2]) << 16) | (mfxU32(raw[at + 3]) << 24);
    };
    std::memcpy(m_hdr.dkif, raw, 4);
    m_hdr.version = u16(4);
    m_hdr.header_len = u16(6);
    m_hdr.codec_FourCC = u32(8);
    m_hdr.width = u16(12);
    m_hdr.height = u16(14);
    m_hdr.frame_rate = u32(16);
    m_hdr.time_scale = u32(20);
    m_hdr.num_frames = u32(24);
    m_hdr.unused = u32(28);
    // Frames begin where the header's own length field says, so a header longer than 32 bytes is
    // skipped whole.
    if (std::fseek(m_fSource, m_hdr.header_len, SEEK_SET) != 0)
        return REPORTED(MFX_ERR_UNSUPPORTED);
    if (std::memcmp(m_hdr.dkif, "DKIF", 4) != 0 || m_hdr.codec_FourCC != FourCC('V', 'P', '8', '0'))
        return REPORTED(MFX_ERR_UNSUPPORTED);
    return MFX_ERR_NONE;
}

// Each frame has a 12-byte header whose first four bytes are the little-endian size; the other
// eight are read past and not used. The frame is appended behind the pending data, which is not
// moved to the front first.
mfxStatus CIVFFrameReader::ReadNextFrame(mfxBitstream* bs)
{
    if (!bs)
        return MFX_ERR_NULL_PTR;
    if (!m_bInited)
        return REPORTED(MFX_ERR_NOT_INITIALIZED);
    bs->DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
    long headerAt = std::ftell(m_fSource);
    mfxU8 raw[12];
    if (!ReadAll(m_fSource, raw, sizeof(raw)))
        return MFX_ERR_MORE_DATA;
    mfxU32 frameSize = mfxU32(raw[0]) | (mfxU32(raw[1]) << 8) | (mfxU32(raw[2]) << 16) | (mfxU32(raw[3]) << 24);
    // 64-bit sum: a hostile size or a bitstream with inconsistent fields cannot wrap the check.
    uint64_t used = uint64_t(bs->DataOffset) + bs->DataLength;
    // With MaxLength 1000, offset 100 and length 300, used is 400: a frame of 600 bytes fits and
    // one of 601 is refused. The first test keeps the subtraction in the second from wrapping.
    if (used > bs->MaxLength || bs->MaxLength - used < frameSize) {
        // Back to this frame's header, so that a retry with a larger buffer reads the same frame.
        std::fseek(m_fSource, headerAt, SEEK_SET);
        return MFX_ERR_NOT_ENOUGH_BUFFER;
    }
    if (!ReadAll(m_fSource, bs->Data + bs->DataOffset + bs->DataLength, frameSize))
        return MFX_ERR_MORE_DATA;
    // Raised only after the whole frame has been read, so the bytes of a truncated last frame are
    // never counted as data.
    bs->DataLength += frameSize;
    return MFX_ERR_NONE;
}

// ---------------------------------------------------------------------------------------------

CSmplBitstreamWriter::~CSmplBitstreamWriter()
{
    ClosePtr(m_fSource);
    m_bInited = false;
}

mfxStatus CSmplBitstreamWriter::Open(const char* fileName)
{
    if (!fileName)
        return MFX_ERR_NULL_PTR;
    if (!*fileName)
        return REPORTED(MFX_ERR_NOT_INITIALIZED);
    // The main file only: a duplicate writer keeps its duplicate file across Open.
    CSmplBitstreamWriter::Close();
    // This mode empties an existing file of the same name.
    m_fSource = std::fopen(fileName, "wb+");
    if (!m_fSource)
        return MFX_ERR_NULL_PTR;
    m_bInited = true;
    return MFX_ERR_NONE;
}

mfxStatus CSmplBitstreamWriter::WriteNextFrame(mfxBitstream* bs, bool isPrint)
{
    if (!m_bInited)
        return REPORTED(MFX_ERR_NOT_INITIALIZED);
    if (!bs)
        return MFX_ERR_NULL_PTR;
    // Unbuffered by the flush, so that a full disk shows at this frame.
    if (!WriteAll(m_fSource, bs->Data + bs->DataOffset, bs->DataLength) || std::fflush(m_fSource) != 0)
        return REPORTED(MFX_ERR_UNDEFINED_BEHAVIOR);
    // Marks the data as consumed, so the encoder can fill the buffer again. After a failed write
    // this is not reached and the data stays pending.
    bs->DataLength = 0;
    ++m_nProcessedFramesNum;
    // Prints at frames 1, 100, 200 and so on. The carriage return keeps the counter on one console
    // line, and the text goes through the error sink.
    if (isPrint && (m_nProcessedFramesNum == 1 || m_nProcessedFramesNum % 100 == 0)) {
        char text[64];
        std::snprintf(text, sizeof(text), "Frame number: %u\r", m_nProcessedFramesNum);
        g_errorSink.load()(text);
    }
    return MFX_ERR_NONE;
}

void CSmplBitstreamWriter::Close()
{
    ClosePtr(m_fSource);
    m_bInited = false;
    // Open closes first, so the frame count starts from zero for each file.
    m_nProcessedFramesNum = 0;
}

CSmplBitstreamDuplicateWriter::~CSmplBitstreamDuplicateWriter() = default;

mfxStatus CSmplBitstreamDuplicateWriter::OpenDuplicate(const char* fileName)
{
    if (!fileName)
        return MFX_ERR_NULL_PTR;
    if (!*fileName)
        return REPORTED(MFX_ERR_NOT_INITIALIZED);
    // Lets go of the earlier duplicate before the new one is opened, so a failed open leaves this
    // writer without a duplicate, and WriteNextFrame then refuses to run.
    m_fSourceDuplicate.reset();
    FILE* file = std::fopen(fileName, "wb+");
    if (!file)
        return MFX_ERR_NULL_PTR;
    // The deleter closes the file when the last writer sharing it lets go; closing one writer
    // leaves the others able to write.
    m_fSourceDuplicate.reset(file, [](FILE* opened) { std::fclose(opened); });
    return MFX_ERR_NONE;
}

mfxStatus CSmplBitstreamDuplicateWriter::ShareDuplicate(CSmplBitstreamDuplicateWriter* other)
{
    if (!other)
        return MFX_ERR_NULL_PTR;
    if (!other->m_fSourceDuplicate)
        return REPORTED(MFX_ERR_NOT_INITIALIZED);
    // Both writers now use one FILE and one file position, so their frames land in the file in the
    // order of the calls.
    m_fSourceDuplicate = other->m_fSourceDuplicate;
    return MFX_ERR_NONE;
}

mfxStatus CSmplBitstreamDuplicateWriter::WriteNextFrame(mfxBitstream* bs, bool isPrint)
{
    if (!m_fSourceDuplicate)
        return REPORTED(MFX_ERR_NOT_INITIALIZED);
    if (!bs)
        return MFX_ERR_NULL_PTR;
    FILE* duplicate = m_fSourceDuplicate.get();
    // The duplicate must be written first: the base class sets DataLength to 0 after its own
    // write, and in the other order nothing would be left to copy.
    if (!WriteAll(duplicate, bs->Data + bs->DataOffset, bs->DataLength) || std::fflush(duplicate) != 0)
        return REPORTED(MFX_ERR_UNDEFINED_BEHAVIOR);
    return CSmplBitstreamWriter::WriteNextFrame(bs, isPrint);
}

void CSmplBitstreamDuplicateWriter::Close()
{
    m_fSourceDuplicate.reset();
    CSmplBitstreamWriter::Close();
}

// ---------------------------------------------------------------------------------------------

CSmplYUVReader::~CSmplYUVReader()
{
    Close();
}

void CSmplYUVReader::Close()
{
    ClosePtr(m_fSource);
    for (FILE*& file : m_fSourceMVC)
        ClosePtr(file);
    m_fSourceMVC.clear();
    m_bInited = false;
    m_numLoadedFiles = 0;
}

// In multi-view mode the files come from viewFileNames, at least two and exactly numViews of them,
// and fileName is only checked for being present. Otherwise the single fileName is opened. The
// color format describes the file, not the surfaces it is loaded into.
mfxStatus CSmplYUVReader::Open(const char* fileName, mfxU32 colorFormat, mfxU32 numViews,
                               const std::vector<std::string>& viewFileNames)
{
    if (!fileName)
        return MFX_ERR_NULL_PTR;
    if (!*fileName)
        return REPORTED(MFX_ERR_NULL_PTR);
    Close();
    mfxStatus status = MFX_ERR_NONE;
    if (m_bIsMultiView) {
        if (viewFileNames.size() < 2 || viewFileNames.size() != numViews)
            return MFX_ERR_UNSUPPORTED;
        // All entries start null, so Close can walk the list even if opening stops halfway.
        m_fSourceMVC.assign(numViews, nullptr);
        for (mfxU32 i = 0; i < numViews && status == MFX_ERR_NONE; ++i) {
            m_fSourceMVC[i] = std::fopen(viewFileNames[i].c_str(), "rb");
            if (m_fSourceMVC[i])
                ++m_numLoadedFiles;
            else
                status = MFX_ERR_NULL_PTR;
        }
    } else {
        m_fSource = std::fopen(fileName, "rb");
        if (m_fSource)
            ++m_numLoadedFiles;
        else
            status = MFX_ERR_NULL_PTR;
    }
    if (status == MFX_ERR_NONE && colorFormat != MFX_FOURCC_NV12 && colorFormat != MFX_FOURCC_YV12)
        status = MFX_ERR_UNSUPPORTED;
    if (status != MFX_ERR_NONE) {
        // A reader that failed to open holds no files and is not opened.
        Close();
        return status;
    }
    m_ColorFormat = colorFormat;
    m_bInited = true;
    return MFX_ERR_NONE;
}

// Copies one raw picture from the file into the surface's crop rectangle, luma first and then
// chroma, converting planar files to NV12 surfaces on the way. A file that ends inside a picture
// gives MFX_ERR_MORE_DATA, with the surface already partly overwritten.
mfxStatus CSmplYUVReader::LoadNextFrame(mfxFrameSurface1* surface)
{
    if (!m_bInited)
        return REPORTED(MFX_ERR_NOT_INITIALIZED);
    if (!surface)
        return MFX_ERR_NULL_PTR;
    const mfxFrameInfo& info = surface->Info;
    const mfxFrameData& data = surface->Data;
    if (info.FourCC != MFX_FOURCC_NV12 && info.FourCC != MFX_FOURCC_YV12)
        return MFX_ERR_UNSUPPORTED;
    // An NV12 file's chroma rows are full width; a YV12 surface's planes are half.
    if (m_ColorFormat == MFX_FOURCC_NV12 && info.FourCC == MFX_FOURCC_YV12)
        return MFX_ERR_UNSUPPORTED;
    mfxU32 w = info.CropW;
    mfxU32 h = info.CropH;
    // A crop with either side zero counts as not set, and the full surface size is used instead.
    if (!info.CropW || !info.CropH) {
        w = info.Width;
        h = info.Height;
    }
    FILE* file = m_fSource;
    if (m_bIsMultiView) {
        mfxU32 view = surface->Info.FrameId.ViewId;
        if (view >= m_fSourceMVC.size())
            return MFX_ERR_NULL_PTR;
        file = m_fSourceMVC[view];
    }
    const mfxU32 pitch = data.Pitch;
    const mfxU32 cropX = info.CropX;
    const mfxU32 cropY = info.CropY;

    // Rows are read one at a time because the pitch can be wider than the picture. With pitch 128,
    // CropX 8 and CropY 4, the first byte goes to offset 4 * 128 + 8 = 520.
    mfxU8* luma = data.Y + cropY * pitch + cropX;
    for (mfxU32 row = 0; row < h; ++row)
        if (!ReadAll(file, luma + row * pitch, w))
            return MFX_ERR_MORE_DATA;

    if (m_ColorFormat == MFX_FOURCC_NV12) {
        // NV12 chroma has half the rows, but each U and V pair spans two pixels, so the horizontal
        // offset in bytes equals the luma one. Pitch 128, CropX 8 and CropY 4 give 2 * 128 + 8 =
        // 264.
        mfxU8* chroma = data.UV + (cropY / 2) * pitch + cropX;
        for (mfxU32 row = 0; row < h / 2; ++row)
            if (!ReadAll(file, chroma + row * pitch, w))
                return MFX_ERR_MORE_DATA;
        return MFX_ERR_NONE;
    }
    if (info.FourCC == MFX_FOURCC_NV12) {
        // The limit is the size of the stack buffer below, which holds one chroma row: a picture
        // 4096 pixels wide just fits.
        if (w / 2 > 2048)
            return MFX_ERR_UNSUPPORTED;
        if (h < 2)
            return MFX_ERR_NONE;
        mfxU8 buffer[2048];
        mfxU8* chroma = data.UV + (cropY / 2) * pitch + cropX;
        // The file's first chroma plane fills the even bytes and the second the odd ones. Rows 10
        // 11 and 20 21 become 10 20 11 21.
        for (int plane = 0; plane < 2; ++plane) {
            for (mfxU32 row = 0; row < h / 2; ++row) {
                if (!ReadAll(file, buffer, w / 2))
                    return MFX_ERR_MORE_DATA;
                mfxU8* out = chroma + row * pitch + plane;
                for (mfxU32 i = 0; i < w / 2; ++i)
                    out[2 * i] = buffer[i];
            }
        }
        return MFX_ERR_NONE;
    }
    mfxU8* planes[2] = {data.U, data.V};
    // The first chroma plane in the file goes to U and the second to V, each with half the luma
    // pitch, width and height.
    for (mfxU8* plane : planes) {
        mfxU8* start = plane + cropX / 2 + (pitch / 2) * (cropY / 2);
        for (mfxU32 row = 0; row < h / 2; ++row)
            if (!ReadAll(file, start + row * (pitch / 2), w / 2))
                return MFX_ERR_MORE_DATA;
    }
    return MFX_ERR_NONE;
}

// ---------------------------------------------------------------------------------------------

CSmplYUVWriter::~CSmplYUVWriter()
{
    Close();
}

void CSmplYUVWriter::Close()
{
    ClosePtr(m_fDest);
    for (FILE*& file : m_fDestMVC)
        ClosePtr(file);
    m_fDestMVC.clear();
    m_bInited = false;
    m_numCreatedFiles = 0;
}

mfxStatus CSmplYUVWriter::Open(const char* fileName, mfxU32 numViews)
{
    if (!fileName)
        return MFX_ERR_NULL_PTR;
    if (!*fileName)
        return REPORTED(MFX_ERR_NOT_INITIALIZED);
    Close();
    if (!m_bIsMultiView) {
        m_fDest = std::fopen(fileName, "wb");
        if (!m_fDest)
            return MFX_ERR_NULL_PTR;
        ++m_numCreatedFiles;
    } else {
        if (numViews == 0)
            return REPORTED(MFX_ERR_NOT_INITIALIZED);
        m_fDestMVC.assign(numViews, nullptr);
        for (mfxU32 i = 0; i < numViews; ++i) {
            // Each view gets its own file: out.yuv becomes out_0.yuv, out_1.yuv and so on.
            // WriteNextFrame picks the file by the surface's ViewId.
            m_fDestMVC[i] = std::fopen(MultiViewFileName(fileName, i).c_str(), "wb");
            if (!m_fDestMVC[i])
                return MFX_ERR_NULL_PTR;
            ++m_numCreatedFiles;
        }
    }
    m_bInited = true;
    return MFX_ERR_NONE;
}

// Writes the crop rectangle in two stages: the first switch writes luma for the planar and
// semi-planar formats, the second adds their chroma or writes a packed picture whole. Rows go out
// without the pitch padding, so the file holds only picture data.
mfxStatus CSmplYUVWriter::WriteNextFrame(mfxFrameSurface1* surface)
{
    if (!m_bInited)
        return REPORTED(MFX_ERR_NOT_INITIALIZED);
    if (!surface)
        return MFX_ERR_NULL_PTR;
    const mfxFrameInfo& info = surface->Info;
    const mfxFrameData& data = surface->Data;
    FILE* file = m_fDest;
    if (m_bIsMultiView) {
        mfxU32 view = info.FrameId.ViewId;
        file = view < m_fDestMVC.size() ? m_fDestMVC[view] : nullptr;
    }
    if (!file)
        return MFX_ERR_NULL_PTR;
    mfxU32 w = info.CropW;
    mfxU32 h = info.CropH;
    if (!info.CropW || !info.CropH) {
        w = info.Width;
        h = info.Height;
    }
    const mfxU32 pitch = data.Pitch;
    const mfxU32 cropX = info.CropX;
    const mfxU32 cropY = info.CropY;

    switch (info.FourCC) {
    case MFX_FOURCC_NV12:
    case MFX_FOURCC_YV12:
    case MFX_FOURCC_P010: {
        // P010 stores each sample in two bytes, so its rows are twice as long.
        const mfxU32 rowBytes = info.FourCC == MFX_FOURCC_P010 ? 2 * w : w;
        const mfxU8* luma = data.Y + cropY * pitch + cropX;
        FILE* lumaFile = info.FourCC == MFX_FOURCC_P010 ? m_fDest : file;
        if (!lumaFile)
            return MFX_ERR_NULL_PTR;
        for (mfxU32 row = 0; row < h; ++row)
            if (!WriteAll(lumaFile, luma + row * pitch, rowBytes))
                return REPORTED(MFX_ERR_UNDEFINED_BEHAVIOR);
        break;
    }
    default:
        break;
    }

    switch (info.FourCC) {
    case MFX_FOURCC_NV12: {
        const mfxU8* chroma = data.UV + (cropY / 2) * pitch + cropX;
        // Splits the interleaved chroma, so an NV12 surface ends up as a planar file: all U bytes
        // first, then all V bytes. The pairs 10 20 11 21 are written as 10 11 and later 20 21.
        for (int plane = 0; plane < 2; ++plane) {
            for (mfxU32 row = 0; row < h / 2; ++row) {
                const mfxU8* in = chroma + row * pitch + plane;
                for (mfxU32 i = 0; i < w / 2; ++i)
                    if (std::fputc(in[2 * i], file) == EOF)
                        return REPORTED(MFX_ERR_UNDEFINED_BEHAVIOR);
            }
        }
        return MFX_ERR_NONE;
    }
    case MFX_FOURCC_YV12: {
        if (!m_fDest)
            return MFX_ERR_NULL_PTR;
        if (h <= 1)
            return MFX_ERR_NONE;
        const mfxU8* planes[2] = {data.U, data.V};
        for (const mfxU8* plane : planes) {
            // The chroma planes are half as tall and half as wide: (CropY / 2) rows of Pitch / 2.
            const mfxU8* start = plane + cropX / 2 + (cropY / 2) * (pitch / 2);
            for (mfxU32 row = 0; row < h / 2; ++row)
                if (!WriteAll(m_fDest, start + row * (pitch / 2), w / 2))
                    return REPORTED(MFX_ERR_UNDEFINED_BEHAVIOR);
        }
        return MFX_ERR_NONE;
    }
    case MFX_FOURCC_P010: {
        if (h < 2)
            return MFX_ERR_NONE;
        const mfxU8* chroma = data.UV + (cropY / 2) * pitch + cropX;
        // Half the rows, each with w / 2 pairs of two-byte samples, which makes 2 * w bytes. The
        // pairs stay interleaved, unlike in the NV12 case.
        for (mfxU32 row = 0; row < h / 2; ++row)
            if (!WriteAll(m_fDest, chroma + row * pitch, 2 * w))
                return REPORTED(MFX_ERR_UNDEFINED_BEHAVIOR);
        return MFX_ERR_NONE;
    }
    case MFX_FOURCC_RGB4:
    case MFX_FOURCC_A2RGB10:
    case 100: {
        if (!m_fDest)
            return MFX_ERR_NULL_PTR;
        // The channel pointers lie within the same packed pixel, and their order depends on the
        // format; the lowest one is where the pixel begins.
        const mfxU8* base = std::min({data.R, data.G, data.B});
        const mfxU8* start = base + cropX + cropY * pitch;
        for (mfxU32 row = 0; row < h; ++row)
            if (!WriteAll(m_fDest, start + row * pitch, 4 * w))
                return REPORTED(MFX_ERR_UNDEFINED_BEHAVIOR);
        // Flushed so that a full disk shows at this picture and not at a later one.
        if (std::fflush(m_fDest) != 0)
            return REPORTED(MFX_ERR_UNDEFINED_BEHAVIOR);
        return MFX_ERR_NONE;
    }
    default:
        // Formats not listed get here with nothing written, since the first switch passes over
        // them too.
        return MFX_ERR_UNSUPPORTED;
    }
}

// ---------------------------------------------------------------------------------------------

void PiecewiseLinear::AddPair(double x, double y)
{
    // The first pair for an x wins. Two points with the same x would make At divide by zero.
    for (size_t i = 0; i < m_count; ++i)
        if (m_x[i] == x)
            return;
    // The vectors are storage with spare room; m_count says how many entries are real, so their
    // size must not be used as the number of points.
    if (m_count == m_x.size()) {
        m_x.resize(m_x.size() + 20);
        m_y.resize(m_y.size() + 20);
    }
    m_x[m_count] = x;
    m_y[m_count] = y;
    ++m_count;
}

// Interpolates on the line between the two neighboring points, and beyond either end extends the
// nearest segment. With (101376, 1000) and (414720, 4000), the midpoint 258048 gives 2500. Fewer
// than two points give 0.
double PiecewiseLinear::At(double x) const
{
    if (m_count < 2)
        return 0;
    // Pairs may be added in any order, so an index list is sorted and the stored points stay as
    // they are, which a const method requires.
    std::vector<size_t> order(m_count);
    for (size_t i = 0; i < m_count; ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [this](size_t a, size_t b) { return m_x[a] < m_x[b]; });
    size_t right = 0;
    // Stops at the first point beyond x. The two corrections below keep both neighbors inside the
    // table when x lies outside it.
    while (right < m_count && m_x[order[right]] <= x)
        ++right;
    if (right == 0)
        right = 1;
    if (right == m_count)
        right = m_count - 1;
    size_t left = right - 1;
    double x0 = m_x[order[left]], y0 = m_y[order[left]];
    double x1 = m_x[order[right]], y1 = m_y[order[right]];
    return y0 + (x - x0) * (y1 - y0) / (x1 - x0);
}

// Replaces the buffer and discards pending data. Data must be null or come from new[], because it
// is freed here. A size of 0 is refused before anything is touched.
mfxStatus AllocBitstreamBuffer(mfxBitstream* bs, mfxU32 size)
{
    if (!bs)
        return MFX_ERR_NULL_PTR;
    if (!size)
        return REPORTED(MFX_ERR_NOT_INITIALIZED);
    delete[] bs->Data;
    bs->Data = nullptr;
    bs->MaxLength = 0;
    bs->DataOffset = 0;
    bs->DataLength = 0;
    bs->Data = new (std::nothrow) mfxU8[size];
    if (!bs->Data)
        return MFX_ERR_MEMORY_ALLOC;
    bs->MaxLength = size;
    return MFX_ERR_NONE;
}

// Enlarges the buffer and keeps the pending bytes, moved to offset 0. The new size must be larger
// than the present one; an equal size is refused.
mfxStatus GrowBitstreamBuffer(mfxBitstream* bs, mfxU32 size)
{
    if (!bs)
        return MFX_ERR_NULL_PTR;
    if (bs->MaxLength >= size)
        return REPORTED(MFX_ERR_UNSUPPORTED);
    // Allocated before the old buffer is freed, so a failure leaves the bitstream and its data as
    // they were.
    mfxU8* data = new (std::nothrow) mfxU8[size];
    if (!data)
        return MFX_ERR_MEMORY_ALLOC;
    if (bs->Data && bs->DataLength)
        std::memmove(data, bs->Data + bs->DataOffset, bs->DataLength);
    delete[] bs->Data;
    bs->Data = data;
    bs->DataOffset = 0;
    bs->MaxLength = size;
    return MFX_ERR_NONE;
}

// Nulls Data but leaves the lengths at their old values, so the bitstream has to go through
// AllocBitstreamBuffer before it is filled again.
void FreeBitstreamBuffer(mfxBitstream* bs)
{
    if (!bs)
        return;
    delete[] bs->Data;
    bs->Data = nullptr;
}

mfxStatus CopyBitstream(mfxBitstream* destination, const mfxBitstream* source)
{
    if (!destination || !source)
        return MFX_ERR_NULL_PTR;
    CompactBitstream(destination);
    if (destination->MaxLength - destination->DataLength < source->DataLength)
        return MFX_ERR_NOT_ENOUGH_BUFFER;
    std::memcpy(destination->Data, source->Data + source->DataOffset, source->DataLength);
    destination->DataLength = source->DataLength;
    destination->DataFlag = source->DataFlag;
    // Copies the pointer alone; both bitstreams then refer to the same encrypted data.
    destination->EncryptedData = source->EncryptedData;
    return MFX_ERR_NONE;
}

mfxU16 FindFreeSurface(const mfxFrameSurface1* pool, mfxU16 count)
{
    return FindFreeSurfaceStep(pool, count, 1);
}

mfxU16 FindFreeSurfaceStep(const mfxFrameSurface1* pool, mfxU16 count, mfxU16 step)
{
    // A step of 0 would keep the loop on the first surface forever.
    if (!pool || !step)
        return MSDK_INVALID_SURF_IDX;
    // The index is 32 bits wide because a 16-bit one could wrap when adding the step near 65535
    // and never reach the count.
    for (mfxU32 i = 0; i < count; i += step)
        if (pool[i].Data.Locked == 0)
            return mfxU16(i);
    return MSDK_INVALID_SURF_IDX;
}

// Blocks the calling thread until a surface has a Locked count of 0. The surface is not reserved
// by this: Locked is unchanged, so a second call before it is put to use can return the same
// index.
mfxU16 WaitFreeSurface(const mfxFrameSurface1* pool, mfxU16 count)
{
    constexpr mfxU32 kSleepMs = 10;
    // The sleeps are added up in steps of 10, so the wait ends once 1500000 ms have been counted,
    // which is 25 minutes. A null pool returns at once.
    constexpr mfxU32 kGiveUpMs = 1499999;
    mfxU32 slept = 0;
    for (;;) {
        mfxU16 index = FindFreeSurface(pool, count);
        if (index != MSDK_INVALID_SURF_IDX || !pool)
            return index;
        if (slept > kGiveUpMs)
            return MSDK_INVALID_SURF_IDX;
        std::this_thread::sleep_for(std::chrono::milliseconds(kSleepMs));
        slept += kSleepMs;
    }
}

mfxExtBuffer* FindExtBuffer(mfxExtBuffer** buffers, mfxU32 count, mfxU32 id)
{
    if (!buffers)
        return nullptr;
    for (mfxU32 i = 0; i < count; ++i)
        if (buffers[i] && buffers[i]->BufferId == id)
            return buffers[i];
    return nullptr;
}

// Tries a whole number first, then a multiple of 1000/1001, then ten-thousandths. 30 gives 30/1;
// 12.5 passes neither of the first two tests and gives 125000/10000, which is not reduced.
mfxStatus FrameRateToRational(mfxF64 rate, mfxU32* numerator, mfxU32* denominator)
{
    if (!numerator || !denominator)
        return MFX_ERR_NULL_PTR;
    // Out-of-range rates saturate instead of converting out of the integer's range.
    auto nearest = [](mfxF64 x) { return mfxU32(std::clamp(x + 0.5, 0.0, 4294967295.0)); };
    mfxU32 whole = nearest(rate);
    if (std::fabs(mfxF64(whole) - rate) < 0.0001) {
        *numerator = whole;
        *denominator = 1;
        return MFX_ERR_NONE;
    }
    // For 29.97, rate * 1.001 rounds to 30, and 30000 differs from 29.97 * 1001 = 29999.97 by
    // 0.03, well under 10, so the result is 30000/1001. In the same way 23.976 becomes 24000/1001.
    mfxU32 ntsc = nearest(rate * 1.001);
    if (std::fabs(mfxF64(ntsc) * 1000 - rate * 1001) < 10) {
        *numerator = ntsc * 1000;
        *denominator = 1001;
        return MFX_ERR_NONE;
    }
    *numerator = nearest(rate * 10000);
    *denominator = 10000;
    return MFX_ERR_NONE;
}

mfxF64 FrameRateFromRational(mfxU32 numerator, mfxU32 denominator)
{
    if (!numerator || !denominator)
        return 0;
    return mfxF64(numerator) / denominator;
}

// Looks up a bitrate by pixel rate and scales it by target usage: full for best quality, half for
// best speed, three quarters for the rest. AVC at 1920x1080 and 30 frames has 2073600 pixels, just
// past the last point, so the line extends to about 5009 and balanced usage gives 3757.
mfxU16 DefaultBitrate(mfxU32 codec, mfxU16 targetUsage, mfxU16 width, mfxU16 height, mfxF64 frameRate)
{
    PiecewiseLinear table;
    table.AddPair(0, 0);
    if (codec == MFX_CODEC_AVC) {
        table.AddPair(25344, 225);
        table.AddPair(101376, 1000);
        table.AddPair(414720, 4000);
        table.AddPair(2058240, 5000);
    } else {
        table.AddPair(414720, 12000);
    }
    // Scales the picture area to what it would be at 30 frames a second, the rate the table is
    // laid out for: 720x576 at 60 counts as 829440.
    mfxF64 at = mfxF64(mfxU32(width) * mfxU32(height)) * frameRate / 30.0;
    if (at == 0)
        return 0;
    mfxF64 value = table.At(at);
    if (targetUsage == MFX_TARGETUSAGE_BEST_SPEED)
        value *= 0.5;
    else if (targetUsage != MFX_TARGETUSAGE_BEST_QUALITY)
        value *= 0.75;
    // The result has 16 bits, so large pictures saturate: a non-AVC 3840x2160 stream at 30 frames
    // gives 240000, or 180000 when balanced, and returns 65535.
    return mfxU16(std::clamp(value, 0.0, 65535.0));
}

// Euclid's algorithm, for example 1920 and 1080 give 120. If one number is 0 the other is
// returned, so the result is 0 only when both are.
mfxU32 Gcd(mfxU32 a, mfxU32 b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    while (b) {
        mfxU32 t = a % b;
        a = b;
        b = t;
    }
    return a;
}

mfxStatus DarToPar(mfxU32 darWidth, mfxU32 darHeight, mfxU32 frameWidth, mfxU32 frameHeight, mfxU16* parWidth,
                   mfxU16* parHeight)
{
    if (!parWidth || !parHeight)
        return MFX_ERR_NULL_PTR;
    if (!darWidth)
        return REPORTED(MFX_ERR_UNDEFINED_BEHAVIOR);
    if (!darHeight)
        return REPORTED(MFX_ERR_UNDEFINED_BEHAVIOR);
    if (!frameWidth)
        return REPORTED(MFX_ERR_UNDEFINED_BEHAVIOR);
    if (!frameHeight)
        return REPORTED(MFX_ERR_UNDEFINED_BEHAVIOR);
    // The pixel shape is the display ratio times frame height over frame width, and reducing the
    // frame size first keeps the products small. 720x576 reduces to 5:4, so a 4:3 display gives
    // 16:15. A ratio without its own case is given in thousandths: 2:1 on 1920x1080 gives
    // 1125:1000.
    mfxU32 g = Gcd(frameWidth, frameHeight);
    mfxU32 w = frameWidth / g;
    mfxU32 h = frameHeight / g;
    // The two conditions together accept exactly 4:3; an equal ratio written as 8:6 goes on to the
    // general cases.
    if (darWidth * 3 == darHeight * 4 && darWidth == 4) {
        *parWidth = mfxU16(4 * h);
        *parHeight = mfxU16(3 * w);
    } else if (darWidth == 16 && darHeight == 9) {
        *parWidth = mfxU16(16 * h);
        *parHeight = mfxU16(9 * w);
    } else if (darWidth == 221 && darHeight == 100) {
        *parWidth = mfxU16(221 * h);
        *parHeight = mfxU16(100 * w);
    } else if (uint64_t(darWidth) * h == uint64_t(darHeight) * w) {
        *parWidth = 1;
        *parHeight = 1;
    } else {
        *parWidth = mfxU16(std::min(mfxF64(darWidth) * h / (mfxF64(darHeight) * w) * 1000, 65535.0));
        *parHeight = 1000;
    }
    return MFX_ERR_NONE;
}

// Feature 0 means nothing special is needed and passes for each 1.x version. An unknown feature,
// or a major version other than 1, is refused.
bool ApiVersionSupports(mfxVersion version, int feature)
{
    if (version.Major != 1)
        return false;
    switch (feature) {
    case 0: return true;
    case ENABLE_MVC:
    case ENABLE_BITSTREAM_MVC_BASE_VIEW:
    case ENABLE_BITSTREAM_MVC_MIXED: return version.Minor >= 3;
    case ENABLE_MVC_VIEW_OUTPUT: return version.Minor >= 4;
    case ENABLE_JPEG: return version.Minor >= 6;
    case ENABLE_LOOK_AHEAD: return version.Minor >= 7;
    case ENABLE_HEVC_PLUGIN: return version.Minor >= 8;
    default: return false;
    }
}

mfxVersion MinApiVersion(bool f1, bool f2, bool f3, bool f4, bool f5, bool f6, bool f7, bool f8, bool f9, bool f10)
{
    mfxVersion version{};
    version.Major = 1;
    version.Minor = 1;
    // The tests run from the lowest minor version to the highest, so the last one that applies
    // wins: f1 with f9 gives 1.8, f7 with f2 gives 1.6. A new test has to be placed by its version
    // to keep this.
    if (f1 || f3 || f4 || f6)
        version.Minor = 3;
    if (f7)
        version.Minor = 4;
    if (f2 || f5)
        version.Minor = 6;
    if (f8)
        version.Minor = 7;
    if (f9 || f10)
        version.Minor = 8;
    return version;
}

namespace {
struct CodecName {
    const char* name;
    mfxU32 fourcc;
};
// Serves both the lookup by name and the membership tests, so a codec added here is also accepted
// by IsCodecOfAllEight and, unless excluded there, by the two checks built on it.
const CodecName kCodecs[] = {
    {"mpeg2", MFX_CODEC_MPEG2}, {"h264", MFX_CODEC_AVC}, {"h265", MFX_CODEC_HEVC},
    {"vc1", MFX_CODEC_VC1},     {"mvc", FourCC('M', 'V', 'C', ' ')}, {"jpeg", kCodecJpeg},
    {"vp8", kCodecVp8},     {"capture", kCodecCapture},
};
}  // namespace

// The match is exact and case-sensitive. An unknown name sets the result to 0 as well as returning
// MFX_ERR_UNSUPPORTED.
mfxStatus CodecFromName(const char* name, mfxU32* fourcc)
{
    if (!name || !fourcc)
        return MFX_ERR_NULL_PTR;
    for (const CodecName& codec : kCodecs) {
        if (std::strcmp(name, codec.name) == 0) {
            *fourcc = codec.fourcc;
            return MFX_ERR_NONE;
        }
    }
    *fourcc = 0;
    return MFX_ERR_UNSUPPORTED;
}

// A null or unknown name falls back to balanced without an error, so a caller that must reject bad
// names has to check them itself.
mfxU16 TargetUsageFromName(const char* name)
{
    if (name && std::strcmp(name, "quality") == 0)
        return MFX_TARGETUSAGE_BEST_QUALITY;
    if (name && std::strcmp(name, "speed") == 0)
        return MFX_TARGETUSAGE_BEST_SPEED;
    return MFX_TARGETUSAGE_BALANCED;
}

const char* TargetUsageName(mfxU16 value)
{
    switch (value) {
    case 0: return "unknown";
    case MFX_TARGETUSAGE_BEST_QUALITY: return "quality";
    case MFX_TARGETUSAGE_BALANCED: return "balanced";
    case MFX_TARGETUSAGE_BEST_SPEED: return "speed";
    default: return "unsupported";
    }
}

const char* ColorFormatName(mfxU32 fourcc)
{
    switch (fourcc) {
    case MFX_FOURCC_NV12: return "NV12";
    case MFX_FOURCC_YV12: return "YUV420";
    default: return "unsupported";
    }
}

std::string FourccToString(mfxU32 fourcc)
{
    // Undoes FourCC: the lowest byte becomes the first character. Bytes are not checked for being
    // printable, so a zero byte stays in the string.
    std::string out(4, ' ');
    for (int i = 0; i < 4; ++i)
        out[size_t(i)] = char((fourcc >> (8 * i)) & 0xff);
    return out;
}

std::string FileNameFromPath(const std::string& path)
{
    // Accepts both kinds of separator, whatever the platform. A path that ends in one gives an
    // empty name.
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string MultiViewFileName(const std::string& pattern, mfxU32 view)
{
    // The view number goes before the extension: out.yuv with view 1 becomes out_1.yuv. A dot in a
    // directory name or at the start of the file name is not taken as an extension, so dir.v1/out
    // becomes dir.v1/out_1 and .yuv becomes .yuv_1.
    std::string suffix = "_" + std::to_string(view);
    size_t slash = pattern.find_last_of("\\/");
    size_t dot = pattern.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == (slash == std::string::npos ? 0 : slash + 1))
        return pattern + suffix;
    return pattern.substr(0, dot) + suffix + pattern.substr(dot);
}

bool IsCodecOfAllEight(mfxU32 fourcc)
{
    for (const CodecName& codec : kCodecs)
        if (codec.fourcc == fourcc)
            return true;
    return false;
}

bool IsCodecWithoutVc1OrCapture(mfxU32 fourcc)
{
    return IsCodecOfAllEight(fourcc) && fourcc != MFX_CODEC_VC1 && fourcc != kCodecCapture;
}

bool IsCodecWithoutMvcOrJpeg(mfxU32 fourcc)
{
    return IsCodecOfAllEight(fourcc) && fourcc != FourCC('M', 'V', 'C', ' ') && fourcc != kCodecJpeg;
}

// Shrinks and centers the output crop so that the input keeps its shape, leaving bars above and
// below or at the sides. The output structure is changed in place; the input is only read.
void AdjustVppCropForAspect(mfxVideoParam* params)
{
    if (!params)
        return;
    mfxFrameInfo& in = params->vpp.In;
    mfxFrameInfo& out = params->vpp.Out;
    // Each of these values is a divisor or a factor below, so a single 0 leaves the parameters
    // untouched.
    if (!in.AspectRatioW || !in.AspectRatioH || !in.CropW || !in.CropH || !out.AspectRatioW || !out.AspectRatioH ||
        !out.CropW || !out.CropH)
        return;
    mfxF64 dar = mfxF64(in.CropW) * in.AspectRatioW / in.AspectRatioH / in.CropH;
    mfxF64 par = mfxF64(out.AspectRatioW) / out.AspectRatioH;
    // The height at which the full output width shows the input undistorted. Adding 1 and clearing
    // the lowest bit yields an even number, as 4:2:0 chroma needs. Square pixels with 1920x1080 in
    // and 1280x1024 out give 720.
    mfxU32 keptHeight = mfxU32(out.CropW * par / dar + 1) & ~1u;
    if (keptHeight < out.CropH) {
        // Continuing that example, the spare 304 rows are halved to 152, so CropY is 152 and CropH
        // becomes 1024 - 304 = 720.
        out.CropY = mfxU16(mfxU32((out.CropH - keptHeight) * 0.5 + 1) & ~1u);
        out.CropH = mfxU16(out.CropH - 2 * out.CropY);
    } else if (keptHeight > out.CropH) {
        // Here the height is the limit, so the width shrinks: 640x480 into 1920x1080 keeps 1440
        // columns, with CropX 240 on each side.
        mfxU32 keptWidth = mfxU32(out.CropH * dar / par + 1) & ~1u;
        out.CropX = mfxU16(mfxU32((out.CropW - keptWidth) / 2 + 1) & ~1u);
        out.CropW = mfxU16(out.CropW - 2 * out.CropX);
    }
}

bool HasJpegStart(const mfxBitstream* bs)
{
    return bs && bs->Data && Contains(bs, 0xFF, 0xD8);
}

bool HasJpegEnd(const mfxBitstream* bs)
{
    return bs && bs->Data && Contains(bs, 0xFF, 0xD9);
}

// Keeps reading chunks until the pending data holds a start and an end marker; if both are there
// already, the file is not touched. The search covers all pending bytes each time, so a marker
// split between two reads is still found. Bytes after the end marker may also be in the buffer.
mfxStatus ReadJpegFrame(CSmplBitstreamReader* reader, mfxBitstream* bs)
{
    if (!reader || !bs)
        return MFX_ERR_NULL_PTR;
    bs->DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
    mfxStatus status = MFX_ERR_NONE;
    while (!HasJpegStart(bs)) {
        status = reader->ReadNextFrame(bs);
        if (status != MFX_ERR_NONE)
            return status;
    }
    while (!HasJpegEnd(bs)) {
        status = reader->ReadNextFrame(bs);
        if (status != MFX_ERR_NONE)
            return status;
    }
    return status;
}

// Finds the field order that an AVI1 segment stores right behind the start-of-image marker.
// MFX_ERR_MORE_DATA means that no start marker was found or that the data ends before the 11 bytes
// needed; PicStruct is then left alone.
mfxStatus JpegPicStructFromAvi1(mfxBitstream* bs)
{
    if (!bs || !bs->Data)
        return MFX_ERR_NULL_PTR;
    const mfxU8* data = bs->Data;
    const mfxU32 length = bs->DataLength;
    for (mfxU32 i = 0; i + 1 < length; ++i) {
        if (data[i] != 0xFF || data[i + 1] != 0xD8)
            continue;
        // Offsets from the start-of-image marker: FF E0 at 2, "AVI1" at 6, the field order at 10.
        if (i + 4 > length)
            return MFX_ERR_MORE_DATA;
        // A JPEG whose first segment is of another kind is valid input, so PicStruct becomes 0 and
        // the call succeeds.
        if (data[i + 2] != 0xFF || data[i + 3] != 0xE0) {
            bs->PicStruct = 0;
            return MFX_ERR_NONE;
        }
        if (i + 10 > length)
            return MFX_ERR_MORE_DATA;
        if (std::memcmp(data + i + 6, "AVI1", 4) != 0) {
            bs->PicStruct = 0;
            return MFX_ERR_NONE;
        }
        if (i + 11 > length)
            return MFX_ERR_MORE_DATA;
        switch (data[i + 10]) {
        case 0: bs->PicStruct = MFX_PICSTRUCT_PROGRESSIVE; break;
        case 1: bs->PicStruct = MFX_PICSTRUCT_FIELD_TFF; break;
        case 2: bs->PicStruct = MFX_PICSTRUCT_FIELD_BFF; break;
        default: bs->PicStruct = 0; break;
        }
        return MFX_ERR_NONE;
    }
    return MFX_ERR_MORE_DATA;
}

mfxU32 GetTraceLevel()
{
    return g_traceLevel.load();
}

void SetTraceLevel(mfxU32 level)
{
    g_traceLevel.store(level);
}

bool IsTraceLevelEnabled(mfxU32 level)
{
    // Lower numbers are more severe, so setting level 1 lets 0 and 1 through and nothing else.
    return level <= g_traceLevel.load();
}

void TraceLevelName(std::ostream& out, mfxU32 level)
{
    static const char* const kNames[] = {"CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"};
    // A level outside the table writes nothing to the stream, which also keeps the index within
    // the five names.
    if (level < 5)
        out << kNames[level];
}
