#include "CIntelEncoder.h"

#include "TsLog.h"

bool CIntelEncoder::Init(const struHWEncParam& param)
{
    TS_LOG_WARNING("Quick Sync encoder: the encoding pipeline is not built in; %ux%u cannot be encoded in hardware",
                   param.nWidth, param.nHeight);
    return false;
}

bool CIntelEncoder::Start()
{
    return false;
}

void CIntelEncoder::PushFrame(struHWFrame* pFrame)
{
    delete pFrame;
}

struHWFrame* CIntelEncoder::PopBitstream()
{
    return nullptr;
}

bool CIntelEncoder::Stop()
{
    return true;
}
