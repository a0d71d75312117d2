#pragma once
// File utilities of the hardware encoding path: bitstream readers (plain, H.264 frame by frame,
// IVF), bitstream and raw YUV writers, the YUV reader, and free helpers for bitstream buffers,
// surface pools, frame rates, bitrates, aspect ratios, API versions and names. Results are
// mfxStatus codes; a failure marked as reported also sends one line to the error sink.
#include <mfxstructures.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "avc_spl.h"

constexpr mfxU16 MSDK_INVALID_SURF_IDX = 0xFFFF;

// Receives each reported error line ("\nReturn on error: error code %d,\t%s\t%d\n\n").
// Without a sink the lines go to standard error; the encoder library points it at the program log.
using SampleErrorSink = void (*)(const char* line);
void SetSampleErrorSink(SampleErrorSink sink);
// Formats and delivers one error line; used by the sample modules.
void ReportSampleError(mfxStatus status, const char* module, int line);

class CSmplBitstreamReader {
public:
    CSmplBitstreamReader() = default;
    virtual ~CSmplBitstreamReader();
    CSmplBitstreamReader(const CSmplBitstreamReader&) = delete;
    CSmplBitstreamReader& operator=(const CSmplBitstreamReader&) = delete;

    virtual void Rewind();
    virtual void Close();
    virtual mfxStatus Open(const char* fileName);
    virtual mfxStatus ReadNextFrame(mfxBitstream* bs);

protected:
    FILE* m_fSource = nullptr;
    bool m_bInited = false;
};

class CH264FrameReader : public CSmplBitstreamReader {
public:
    CH264FrameReader() = default;
    ~CH264FrameReader() override;

    void Close() override;
    mfxStatus Open(const char* fileName) override;
    mfxStatus ReadNextFrame(mfxBitstream* bs) override;

private:
    mfxStatus PrepareNextFrame(mfxBitstream* source);

    mfxBitstream* m_processedBS = nullptr;
    std::unique_ptr<mfxBitstream> m_originalBS;
    bool m_isEndOfStream = false;
    std::unique_ptr<ProtectedLibrary::AVC_Spl> m_pNALSplitter;
    SplitterFrame* m_frame = nullptr;
    mfxU8* m_plainBuffer = nullptr;
    mfxU32 m_plainBufferSize = 0;
    mfxBitstream m_outBS{};
};

class CIVFFrameReader : public CSmplBitstreamReader {
public:
    ~CIVFFrameReader() override = default;
    mfxStatus Open(const char* fileName) override;
    mfxStatus ReadNextFrame(mfxBitstream* bs) override;

    struct Header {
        mfxU8 dkif[4];
        mfxU16 version;
        mfxU16 header_len;
        mfxU32 codec_FourCC;
        mfxU16 width;
        mfxU16 height;
        mfxU32 frame_rate;
        mfxU32 time_scale;
        mfxU32 num_frames;
        mfxU32 unused;
    };
    const Header& FileHeader() const { return m_hdr; }

private:
    Header m_hdr{};
};

class CSmplBitstreamWriter {
public:
    CSmplBitstreamWriter() = default;
    virtual ~CSmplBitstreamWriter();
    CSmplBitstreamWriter(const CSmplBitstreamWriter&) = delete;
    CSmplBitstreamWriter& operator=(const CSmplBitstreamWriter&) = delete;

    virtual mfxStatus Open(const char* fileName);
    virtual mfxStatus WriteNextFrame(mfxBitstream* bs, bool isPrint = true);
    virtual void Close();

    mfxU32 FramesWritten() const { return m_nProcessedFramesNum; }

protected:
    FILE* m_fSource = nullptr;
    bool m_bInited = false;
    mfxU32 m_nProcessedFramesNum = 0;
};

class CSmplBitstreamDuplicateWriter : public CSmplBitstreamWriter {
public:
    ~CSmplBitstreamDuplicateWriter() override;
    mfxStatus WriteNextFrame(mfxBitstream* bs, bool isPrint = true) override;
    void Close() override;
    virtual mfxStatus OpenDuplicate(const char* fileName);
    virtual mfxStatus ShareDuplicate(CSmplBitstreamDuplicateWriter* other);

private:
    // Shared with the writers that share it: the file closes when the last of them lets go, so
    // a writer closed first cannot leave the others writing to a closed file.
    std::shared_ptr<FILE> m_fSourceDuplicate;
};

class CSmplYUVReader {
public:
    CSmplYUVReader() = default;
    virtual ~CSmplYUVReader();
    CSmplYUVReader(const CSmplYUVReader&) = delete;
    CSmplYUVReader& operator=(const CSmplYUVReader&) = delete;

    virtual void Close();
    virtual mfxStatus Open(const char* fileName, mfxU32 colorFormat, mfxU32 numViews = 1,
                           const std::vector<std::string>& viewFileNames = {});
    virtual mfxStatus LoadNextFrame(mfxFrameSurface1* surface);

    // Set by the owner before Open.
    bool m_bIsMultiView = false;

protected:
    mfxU32 m_ColorFormat = MFX_FOURCC_YV12;
    FILE* m_fSource = nullptr;
    std::vector<FILE*> m_fSourceMVC;
    bool m_bInited = false;
    mfxU32 m_numLoadedFiles = 0;
};

class CSmplYUVWriter {
public:
    CSmplYUVWriter() = default;
    virtual ~CSmplYUVWriter();
    CSmplYUVWriter(const CSmplYUVWriter&) = delete;
    CSmplYUVWriter& operator=(const CSmplYUVWriter&) = delete;

    virtual void Close();
    virtual mfxStatus Open(const char* fileName, mfxU32 numViews = 1);
    virtual mfxStatus WriteNextFrame(mfxFrameSurface1* surface);

    // Set by the owner before Open.
    bool m_bIsMultiView = false;

protected:
    FILE* m_fDest = nullptr;
    std::vector<FILE*> m_fDestMVC;
    bool m_bInited = false;
    mfxU32 m_numCreatedFiles = 0;
};

class PiecewiseLinear {
public:
    void AddPair(double x, double y);
    double At(double x) const;
    size_t Count() const { return m_count; }

private:
    std::vector<double> m_x;
    std::vector<double> m_y;
    size_t m_count = 0;
};

mfxStatus AllocBitstreamBuffer(mfxBitstream* bs, mfxU32 size);
mfxStatus GrowBitstreamBuffer(mfxBitstream* bs, mfxU32 size);
void FreeBitstreamBuffer(mfxBitstream* bs);
mfxStatus CopyBitstream(mfxBitstream* destination, const mfxBitstream* source);

mfxU16 FindFreeSurface(const mfxFrameSurface1* pool, mfxU16 count);
mfxU16 FindFreeSurfaceStep(const mfxFrameSurface1* pool, mfxU16 count, mfxU16 step);
mfxU16 WaitFreeSurface(const mfxFrameSurface1* pool, mfxU16 count);
mfxExtBuffer* FindExtBuffer(mfxExtBuffer** buffers, mfxU32 count, mfxU32 id);

mfxStatus FrameRateToRational(mfxF64 rate, mfxU32* numerator, mfxU32* denominator);
mfxF64 FrameRateFromRational(mfxU32 numerator, mfxU32 denominator);
mfxU16 DefaultBitrate(mfxU32 codec, mfxU16 targetUsage, mfxU16 width, mfxU16 height, mfxF64 frameRate);
mfxStatus DarToPar(mfxU32 darWidth, mfxU32 darHeight, mfxU32 frameWidth, mfxU32 frameHeight, mfxU16* parWidth,
                   mfxU16* parHeight);
mfxU32 Gcd(mfxU32 a, mfxU32 b);

enum ApiFeature {
    ENABLE_MVC = 1,
    ENABLE_BITSTREAM_MVC_BASE_VIEW = 2,
    ENABLE_BITSTREAM_MVC_MIXED = 3,
    ENABLE_MVC_VIEW_OUTPUT = 4,
    ENABLE_JPEG = 5,
    ENABLE_LOOK_AHEAD = 6,
    ENABLE_HEVC_PLUGIN = 7,
};
bool ApiVersionSupports(mfxVersion version, int feature);
mfxVersion MinApiVersion(bool f1, bool f2, bool f3, bool f4, bool f5, bool f6, bool f7, bool f8, bool f9,
                         bool f10);

mfxStatus CodecFromName(const char* name, mfxU32* fourcc);
mfxU16 TargetUsageFromName(const char* name);
const char* TargetUsageName(mfxU16 value);
const char* ColorFormatName(mfxU32 fourcc);
std::string FourccToString(mfxU32 fourcc);
std::string FileNameFromPath(const std::string& path);
// out.yuv, view 1: out_1.yuv (the view number before the extension).
std::string MultiViewFileName(const std::string& pattern, mfxU32 view);
bool IsCodecOfAllEight(mfxU32 fourcc);
bool IsCodecWithoutVc1OrCapture(mfxU32 fourcc);
bool IsCodecWithoutMvcOrJpeg(mfxU32 fourcc);
void AdjustVppCropForAspect(mfxVideoParam* vppParams);

bool HasJpegStart(const mfxBitstream* bs);
bool HasJpegEnd(const mfxBitstream* bs);
mfxStatus ReadJpegFrame(CSmplBitstreamReader* reader, mfxBitstream* bs);
mfxStatus JpegPicStructFromAvi1(mfxBitstream* bs);

mfxU32 GetTraceLevel();
void SetTraceLevel(mfxU32 level);
bool IsTraceLevelEnabled(mfxU32 level);
void TraceLevelName(std::ostream& out, mfxU32 level);
