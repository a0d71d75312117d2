#include "TsPictureSizeTarget.h"

#include "TsLiveDefaults.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace {

// A scale factor as an exact fraction, so that equal shapes give equal sides without
// floating-point rounding.
struct Scale {
    int64_t num;
    int64_t den;
    bool operator<(const Scale& other) const { return num * other.den < other.num * den; }
};

// The factor that fits w x h inside W x H, or (cover) that makes it cover W x H.
Scale FitFactor(int64_t w, int64_t h, int64_t W, int64_t H, bool cover)
{
    const Scale byWidth{W, w};
    const Scale byHeight{H, h};
    return cover ? std::max(byWidth, byHeight) : std::min(byWidth, byHeight);
}

int32_t ScaledSide(int64_t side, const Scale& scale)
{
    return static_cast<int32_t>(std::max<int64_t>(1, (side * scale.num + scale.den - 1) / scale.den));
}

// Guards the preview areas and the running output.
std::mutex& PreviewMutex()
{
    static std::mutex mutex;
    return mutex;
}

TsPictureNeeds& RunningOutput()
{
    static TsPictureNeeds running;
    return running;
}

// Never destroyed: decoder threads may still ask at exit.
std::map<const void*, TsPictureSize>& PreviewAreas()
{
    static auto* areas = new std::map<const void*, TsPictureSize>();
    return *areas;
}

}  // namespace

TsPictureSize TsNeededPictureSize(int32_t iSourceWidth, int32_t iSourceHeight, const TsPictureNeeds& needs)
{
    const TsPictureSize source{iSourceWidth, iSourceHeight};
    if (iSourceWidth <= 0 || iSourceHeight <= 0 || needs.iOutputWidth <= 0 || needs.iOutputHeight <= 0)
        return source;
    Scale scale = FitFactor(iSourceWidth, iSourceHeight, needs.iOutputWidth, needs.iOutputHeight,
                            needs.bOutputStretches);
    if (needs.iPreviewWidth > 0 && needs.iPreviewHeight > 0)
        scale = std::max(scale, FitFactor(iSourceWidth, iSourceHeight, needs.iPreviewWidth, needs.iPreviewHeight, false));
    if (!(scale < Scale{1, 1}))
        return source;
    return {ScaledSide(iSourceWidth, scale), ScaledSide(iSourceHeight, scale)};
}

TsPictureNeeds TsCurrentPictureNeeds()
{
    TsPictureNeeds needs;
    {
        std::lock_guard<std::mutex> lock(PreviewMutex());
        needs = RunningOutput();
    }
    // Peek: a decoder must not be the one that makes (and later writes) the settings store.
    TsLiveVideoSize output;
    if (needs.iOutputWidth <= 0 &&
        TsLookUpLiveVideoSize(TsPeekLiveSetting("live_video_aspect_ratio"), TsPeekLiveSetting("live_video_resolution"),
                              &output)) {
        needs.iOutputWidth = output.iWidth;
        needs.iOutputHeight = output.iHeight;
        needs.bOutputStretches = TsPeekLiveSetting("live_video_scale_by_bili").trimmed().toLongLong() == 0;
    }
    std::lock_guard<std::mutex> lock(PreviewMutex());
    // One box holding every area: fitting inside it gives each preview at least its own fit.
    for (const auto& area : PreviewAreas()) {
        needs.iPreviewWidth = std::max(needs.iPreviewWidth, area.second.iWidth);
        needs.iPreviewHeight = std::max(needs.iPreviewHeight, area.second.iHeight);
    }
    return needs;
}

void TsSetRunningOutput(int32_t iWidth, int32_t iHeight, bool bStretches)
{
    TsPictureNeeds running;
    if (iWidth > 0 && iHeight > 0) {
        running.iOutputWidth = iWidth;
        running.iOutputHeight = iHeight;
        running.bOutputStretches = bStretches;
    }
    std::lock_guard<std::mutex> lock(PreviewMutex());
    RunningOutput() = running;
}

void TsSetPreviewArea(const void* pKey, int32_t iWidth, int32_t iHeight)
{
    if (iWidth <= 0 || iHeight <= 0) {
        TsForgetPreviewArea(pKey);
        return;
    }
    std::lock_guard<std::mutex> lock(PreviewMutex());
    PreviewAreas()[pKey] = {iWidth, iHeight};
}

void TsForgetPreviewArea(const void* pKey)
{
    std::lock_guard<std::mutex> lock(PreviewMutex());
    PreviewAreas().erase(pKey);
}
