#pragma once
// Audio encoder interface and the AAC frame records it produces. Input: interleaved signed
// 16-bit PCM; output: complete AAC frames with ADTS headers. Used by one thread at a time.
#include <cstdint>
#include <deque>
#include <memory>

struct EncodedAudioFrame {
    static constexpr int64_t kNoPosition = INT64_MIN;
    std::unique_ptr<uint8_t[]> pData;  // owned
    int32_t iSize = 0;                 // bytes, ADTS header included
    int64_t llPts = 0;                 // ms; 0 until the encoder filter stamps it
    // Where the frame's sound starts in the encoder's input: samples per channel counted from
    // the first one after Init, negative for the silence an encoder leads with. kNoPosition
    // when the encoder cannot tell.
    int64_t llFirstSample = kNoPosition;
    int32_t iChannels = 0;
    int32_t iSampleRate = 0;
    int32_t iBitsPerSample = 16;
};

using EncodedAudioFramePtr = std::shared_ptr<EncodedAudioFrame>;

// Frames in arrival order with their byte total. No lock: its owner locks around it.
class EncodedAudioFrameList {
public:
    void Append(EncodedAudioFramePtr frame);
    // Empty pointer when the list is empty.
    EncodedAudioFramePtr Front() const;
    void PopFront();
    void Clear();
    int32_t Count() const { return static_cast<int32_t>(m_frames.size()); }
    bool IsEmpty() const { return m_frames.empty(); }
    int64_t TotalBytes() const { return m_llTotalBytes; }
    const std::deque<EncodedAudioFramePtr>& Frames() const { return m_frames; }

private:
    int64_t m_llTotalBytes = 0;
    std::deque<EncodedAudioFramePtr> m_frames;
};

class IAudioncoder {
public:
    virtual ~IAudioncoder() = default;
    // Bit rate in bits per second per channel.
    virtual bool Init(int32_t iSampleRate, int32_t iChannels, int32_t iBitRate) = 0;
    // Appends every complete frame the bytes yield; 0, or -1 after an encoder error (frames
    // appended before the error stay in the list).
    virtual int Encode(const uint8_t* pPcm, int32_t iBytes, EncodedAudioFrameList& list) = 0;
    // End of the sound: appends the frames the encoder still holds (the last partial block
    // included, padded with silence); 0, or -1 when closed or on an encoder error. Encode
    // takes nothing more until the next Init.
    virtual int Flush(EncodedAudioFrameList& list) = 0;
    virtual void Close() = 0;
};
