#pragma once
// Camera pictures to the pipeline's raw picture: BGRA, rows of width * 4 bytes, bottom-up.
// V4L2 and lavfi pictures are top-down whatever their format, so every conversion flips.
#include "TsCaptureBackend.h"

#include <cstdint>

// False when the format has no conversion or a JPEG does not decode to that size; dst holds
// width * height * 4 bytes.
bool TsConvertToBgraBottomUp(const TsCapturePacket& picture, TsPixelFormat format, int width, int height, uint8_t* dst);
