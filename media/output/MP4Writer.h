#pragma once
// Writes one MP4 file: an H.264 track (track ID 1, 90 kHz) and an AAC track (track ID 2, at
// the sample rate). Samples reach the disk in chunks of about one second per track as they
// arrive; the sample tables stay in memory and the moov is written at Close. Times come in
// milliseconds. Each sample's stts delta is its own duration (the distance to the next
// sample; the last sample repeats the one before it). The earliest first sample of the tracks
// is the movie's origin; a track starting later gets an empty edit of the gap, so the tracks
// stay in step.
//
// One thread at a time. Every operation but Open fails while no file is open; after a write
// error the writer stops writing and the failure is logged once and returned.
#include "MP4Box.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class MP4Writer {
public:
    MP4Writer();
    ~MP4Writer();
    MP4Writer(const MP4Writer&) = delete;
    MP4Writer& operator=(const MP4Writer&) = delete;

    // Creates the file (never replacing an existing one) and writes ftyp, free and the mdat
    // header. iFrameRate only times the last picture of a track of one picture (0: unknown).
    bool Open(const std::string& strPath, int32_t iWidth, int32_t iHeight, int32_t iChannels, int32_t iSampleRate,
              int32_t iAudioBitRate, int32_t iBitsPerSample, int32_t iFrameRate = 0);
    bool AddVideoTrack(const uint8_t* pSps, int32_t iSpsLength, const uint8_t* pPps, int32_t iPpsLength);
    bool AddAudioTrack();
    // pData: one Annex B picture; the sample holds its NAL units from the first slice on, each
    // behind a 4-byte length. A picture without a slice is refused.
    bool WriteVideoFrame(const uint8_t* pData, int32_t iLength, int64_t llPts, int64_t llDts, bool bKeyFrame);
    // pData: one ADTS frame; the sample is its payload.
    bool WriteAudioFrame(const uint8_t* pData, int32_t iLength, int64_t llTime);
    // Writes the last chunks and the moov, patches the mdat size and closes the file. False
    // when anything of the file could not be written.
    bool Close();

    bool IsOpen() const { return m_pFile != nullptr; }
    bool HasFailed() const { return m_bFailed; }
    const std::string& Path() const { return m_strPath; }

    // AAC sampling-frequency index (96000 gives 0 ... 7350 gives 12); -1 for other rates.
    static int32_t SampleRateIndex(int32_t iRate);

private:
    struct Track {
        int32_t index = -1;       // slot in the moov; -1 while the track does not exist
        uint32_t timescale = 0;
        uint32_t defaultDelta = 0;  // duration of a lone sample, in ticks
        bool hasSample = false;
        int64_t firstTimeMs = 0;
        int64_t lastDtsMs = 0;
        uint64_t lastDtsTicks = 0;
        uint32_t lastDelta = 0;
        uint64_t durationTicks = 0;  // sum of the deltas given so far
        uint64_t chunkStartTicks = 0;
        std::vector<uint8_t> chunk;
        uint32_t sampleCount = 0;
        uint32_t chunkCount = 0;
        uint32_t samplesInChunk = 0;
    };
    struct FileCloser {
        void operator()(FILE* f) const { std::fclose(f); }
    };

    bool AddSample(Track& track, const uint8_t* pSample, int32_t iLength, int64_t llPts, int64_t llDts, bool bKey);
    bool FlushChunk(Track& track);
    void FinishTrack(Track& track, bool bAudio, int64_t llOriginMs);
    bool WriteBytes(const void* p, size_t n);
    MP4Trak& TrakOf(const Track& track) { return m_moov.trak[track.index]; }
    uint64_t ToTicks(int64_t llMs, uint32_t uTimescale) const;

    MP4Ftyp m_ftyp;
    MP4Free m_free;
    MP4Mdat m_mdat;
    MP4Moov m_moov;
    std::unique_ptr<FILE, FileCloser> m_pFile;
    std::string m_strPath;
    bool m_bFailed = false;
    Track m_video;
    Track m_audio;
    int32_t m_iWidth = 0;
    int32_t m_iHeight = 0;
    int32_t m_iChannels = 0;
    int32_t m_iSampleRate = 0;
    int32_t m_iAudioBitRate = 0;
    int32_t m_iBitsPerSample = 0;
    int32_t m_iFrameRate = 0;
    int32_t m_iMdatHeaderOffset = 0;
    uint64_t m_ullMovieTimescale = 90000;
    uint64_t m_ullMdatSize = 0;
    uint64_t m_ullWritePosition = 0;
};
