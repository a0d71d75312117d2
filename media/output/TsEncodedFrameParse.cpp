/*
 * Finds the units inside one encoded frame without copying it: a scan for 00 00 01 drives a reader
 * that hands out one NAL unit per call, and separate bit-field code checks an ADTS header and
 * packs its values into a two-byte config. Units point into the caller's buffer, so that buffer
 * must outlive them. Nothing is shared between calls except the reader's own position.
 */
#include "TsEncodedFrameParse.h"

int32_t FindStartCode(const uint8_t* pData, int32_t iLength, int32_t iFrom)
{
    if (!pData || iFrom < 0)
        return -1;
    for (int32_t i = iFrom; i + 2 < iLength; ++i) {
        if (pData[i + 2] > 1) {
            i += 2;  // none of the next three positions can start 00 00 01
            continue;
        }
        if (pData[i] == 0 && pData[i + 1] == 0 && pData[i + 2] == 1)
            return i;
    }
    return -1;
}

bool BeginsWithLongStartCode(const uint8_t* pData, int32_t iLength)
{
    return pData && iLength >= 4 && pData[0] == 0 && pData[1] == 0 && pData[2] == 0 && pData[3] == 1;
}

TsNalReader::TsNalReader(const uint8_t* pData, int32_t iLength) : m_pData(pData), m_iLength(iLength)
{
    int32_t start = FindStartCode(pData, iLength, 0);
    m_iPos = start < 0 ? -1 : start + 3;
}

bool TsNalReader::Next(TsNalUnit& unit)
{
    while (m_iPos >= 0 && m_iPos < m_iLength) {
        int32_t begin = m_iPos;
        int32_t next = FindStartCode(m_pData, m_iLength, begin);
        int32_t end = next < 0 ? m_iLength : next;
        // Moved on before the unit is trimmed, so the continue below still advances past an empty
        // unit.
        m_iPos = next < 0 ? -1 : next + 3;
        // In 67 AA 00 00 00 01 the match starts at the second zero; the first is cut here, leaving
        // 67 AA.
        while (end > begin && m_pData[end - 1] == 0)
            --end;
        if (end <= begin)
            continue;  // empty unit between two start codes
        unit.pData = m_pData + begin;
        unit.iLength = end - begin;
        unit.iType = m_pData[begin] & 0x1F;
        return true;
    }
    m_iPos = -1;
    return false;
}

bool ParseAdtsHeader(const uint8_t* pData, int32_t iLength, TsAdtsHeader& header)
{
    if (!pData || iLength < 7)
        return false;
    if (pData[0] != 0xFF || (pData[1] & 0xF0) != 0xF0 || (pData[1] & 0x06) != 0)
        return false;
    const bool hasCrc = (pData[1] & 0x01) == 0;
    // The fields are filled before the last checks, so after a false return the header may hold
    // rejected values.
    header.iHeaderLength = hasCrc ? 9 : 7;
    header.iObjectType = (pData[2] >> 6) + 1;
    header.iFrequencyIndex = (pData[2] >> 2) & 0x0F;
    header.iChannelConfig = ((pData[2] & 0x01) << 2) | (pData[3] >> 6);
    // Thirteen bits spread over three bytes, so a frame is at most 8191 bytes with its header.
    header.iFrameLength = ((pData[3] & 0x03) << 11) | (pData[4] << 3) | (pData[5] >> 5);
    if (header.iFrequencyIndex > 12)
        return false;
    return header.iFrameLength == iLength && iLength > header.iHeaderLength;
}

void MakeAudioSpecificConfig(int32_t iObjectType, int32_t iFrequencyIndex, int32_t iChannels, uint8_t out[2])
{
    // The frequency index straddles both bytes: object type 2, index 3, 2 channels give 0x11 0x90.
    out[0] = static_cast<uint8_t>(((iObjectType & 0x1F) << 3) | ((iFrequencyIndex & 0x0F) >> 1));
    out[1] = static_cast<uint8_t>(((iFrequencyIndex & 0x01) << 7) | ((iChannels & 0x0F) << 3));
}

int32_t AacSampleRateIndex(int32_t iSampleRate)
{
    // The position is the index, so the order must stay.
    static const int32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    for (int32_t i = 0; i < static_cast<int32_t>(sizeof(kRates) / sizeof(kRates[0])); ++i) {
        if (kRates[i] == iSampleRate)
            return i;
    }
    return -1;
}
