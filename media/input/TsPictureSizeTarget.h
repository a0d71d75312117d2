#pragma once
// How large a decoded picture has to be for the consumers of its channel. The encoder makes the
// live output size of channel 0's picture (fitted inside it, or stretched over it when the live
// settings do not keep the shape); a preview fits the picture inside its area; channel 1's
// picture is inset into channel 0's, never larger than it. A picture larger than all of that
// is scaled down where it is decoded, once, to the smallest size of its own shape that gives
// each consumer every pixel it keeps; a picture at or below that size passes unchanged.
//
// Read per picture by the decoding sources' threads; preview areas are set on the GUI thread,
// the running output by the output manager.
#include <cstdint>

struct TsPictureNeeds {
    // The live output picture; 0 while the live settings name no size (nothing is scaled then).
    int32_t iOutputWidth = 0;
    int32_t iOutputHeight = 0;
    // The encoder stretches the picture over the output instead of fitting it inside.
    bool bOutputStretches = false;
    // A box holding every preview area shown, in device pixels; 0 while none is.
    int32_t iPreviewWidth = 0;
    int32_t iPreviewHeight = 0;
};

struct TsPictureSize {
    int32_t iWidth = 0;
    int32_t iHeight = 0;
};

// The size a source picture is handed on at: the source's own, or a smaller one of the same
// shape (each side rounded up, so no consumer gets less than it shows).
TsPictureSize TsNeededPictureSize(int32_t iSourceWidth, int32_t iSourceHeight, const TsPictureNeeds& needs);

// The needs now: the running broadcast's picture (or, while none runs, the live settings' 比例,
// 清晰度 and shape choice), and the preview areas shown.
TsPictureNeeds TsCurrentPictureNeeds();

// The picture a running broadcast encodes: it holds until the broadcast stops, whatever the live
// settings are changed to meanwhile (they apply to the next one). A zero size: none runs.
void TsSetRunningOutput(int32_t iWidth, int32_t iHeight, bool bStretches);

// A preview area (one per key, a preview sink) in device pixels; an empty area forgets it.
void TsSetPreviewArea(const void* pKey, int32_t iWidth, int32_t iHeight);
void TsForgetPreviewArea(const void* pKey);
