#pragma once
// Hardware H.264 encoder on the media SDK's encoding pipeline. Until that pipeline is part of
// the build this encoder cannot act: Init says so in the log and fails, so the filter above it
// does not open and the holder encodes with x264 instead.
#include "CHWEncoder.h"

class CIntelEncoder : public CHWEncoder {
public:
    CIntelEncoder() = default;
    ~CIntelEncoder() override = default;

    bool Init(const struHWEncParam& param) override;
    bool Start() override;
    void PushFrame(struHWFrame* pFrame) override;
    struHWFrame* PopBitstream() override;
    bool Stop() override;
    bool IsInitialized() const override { return false; }
};
