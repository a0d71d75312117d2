#pragma once
// Reading the encoded frames the outputs receive: H.264 Annex B pictures (NAL units behind
// 3- or 4-byte start codes) and AAC frames behind an ADTS header. Every scan stays inside
// the given bytes, whatever they hold.
#include <cstdint>

struct TsNalUnit {
    const uint8_t* pData = nullptr;  // from the NAL header byte, without start code
    int32_t iLength = 0;
    int32_t iType = 0;               // nal_unit_type (low 5 bits of the header byte)
};

// Walks the NAL units of one Annex B picture. Bytes before the first start code are skipped.
class TsNalReader {
public:
    TsNalReader(const uint8_t* pData, int32_t iLength);
    // Next unit; false at the end. Trailing zero bytes of a unit (the first zero of a following
    // 4-byte start code) are not part of it.
    bool Next(TsNalUnit& unit);

private:
    const uint8_t* m_pData;
    int32_t m_iLength;
    int32_t m_iPos;  // first byte after the start code of the next unit, or -1 at the end
};

// Position of the first 00 00 01 at or after iFrom, or -1.
int32_t FindStartCode(const uint8_t* pData, int32_t iLength, int32_t iFrom);

bool BeginsWithLongStartCode(const uint8_t* pData, int32_t iLength);

inline bool IsSliceNal(int32_t iType)
{
    return iType == 1 || iType == 5;
}

struct TsAdtsHeader {
    int32_t iHeaderLength = 0;  // 7, or 9 with a CRC
    int32_t iObjectType = 0;    // audioObjectType (profile + 1)
    int32_t iFrequencyIndex = 0;
    int32_t iChannelConfig = 0;
    int32_t iFrameLength = 0;   // whole frame with its header
};

// False unless the bytes hold exactly one ADTS frame with a sound header: sync word, layer 0,
// a frame length equal to iLength, a known frequency index and a payload after the header.
bool ParseAdtsHeader(const uint8_t* pData, int32_t iLength, TsAdtsHeader& header);

// The 2-byte AudioSpecificConfig an ADTS header describes.
void MakeAudioSpecificConfig(int32_t iObjectType, int32_t iFrequencyIndex, int32_t iChannels, uint8_t out[2]);

// Index of an AAC sampling rate in the MPEG-4 table (96000 gives 0 ... 7350 gives 12), -1 for a
// rate outside it.
int32_t AacSampleRateIndex(int32_t iSampleRate);
