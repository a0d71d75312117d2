#pragma once
// A hardware H.264 encoder behind the hardware encoder filters: raw pictures go in, encoded
// frames come out, both as owned frame records, on the filter's encode thread.
#include "struHWEncParam.h"

class CHWEncoder {
public:
    virtual ~CHWEncoder() {}
    virtual bool Init(const struHWEncParam& param) = 0;
    virtual bool Start() = 0;
    // Takes ownership of the picture.
    virtual void PushFrame(struHWFrame* pFrame) = 0;
    // The next encoded frame (caller owns it) or null.
    virtual struHWFrame* PopBitstream() = 0;
    virtual bool Stop() = 0;
    virtual bool IsInitialized() const = 0;
};
