#pragma once
// Writes H.264 parameter sets and slice headers from plain descriptions, for the streams that
// x264 does not make (field pairs, slice groups, explicit bipred weights, memory management
// operations, SPS extensions, sent scaling lists). Slice data is a few filler bytes: the readers
// these streams are for parse headers only.
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "H264TestSupport.h"

namespace h264test {

struct SpsSpec {
    int profile = 66, level = 30, id = 0;
    int chroma = 1;
    int64_t bitDepthLumaMinus8 = 0, bitDepthChromaMinus8 = 0;  // wide enough for hostile codes
    // Deltas of each sent list (high profiles); std::nullopt: not sent. Empty vector: no matrix.
    std::vector<std::optional<std::vector<int>>> scalingLists;
    int log2MaxFrameNumMinus4 = 0, pocType = 0, log2MaxPocLsbMinus4 = 2;
    bool deltaPicOrderAlwaysZero = false;
    int offsetForNonRefPic = -2, offsetForTopToBottomField = 1;
    std::vector<int> offsetsForRefFrame = {2, -1};
    int maxNumRefFrames = 4;
    int64_t widthMbs = 4, heightMapUnits = 3;
    bool frameMbsOnly = true, mbaff = false, direct8x8 = true;
    bool crop = false;
    bool vui = false;
};

struct PpsSpec {
    int id = 0, spsId = 0;
    bool cabac = false, bottomFieldPicOrder = false;
    int numSliceGroups = 1, mapType = 0;
    std::vector<int> runLengthsMinus1;                // type 0
    std::vector<std::pair<int, int>> rectangles;      // type 2
    bool changeDirection = false;
    int changeRateMinus1 = 0;                         // types 3-5
    std::vector<int> sliceGroupIds;                   // type 6
    int refIdxL0Minus1 = 0, refIdxL1Minus1 = 0;
    bool weightedPred = false;
    int weightedBipred = 0;
    int initQpMinus26 = 0, initQsMinus26 = 0, chromaQpOffset = 0;
    bool deblockingControl = true, constrainedIntra = false, redundantPicCnt = false;
    bool extension = false, transform8x8 = false;
    std::vector<std::optional<std::vector<int>>> scalingLists;
    int secondChromaQpOffset = 0;
};

struct SliceSpec {
    int nalType = 1, refIdc = 2;
    int firstMb = 0, sliceType = 2;  // P 0, B 1, I 2 (written + 5)
    int frameNum = 0;
    bool field = false, bottom = false;
    int idrPicId = 0, pocLsb = 0, deltaPocBottom = 0;
    int deltaPoc0 = 0, deltaPoc1 = 0, redundantPicCnt = 0;
    bool directSpatial = true;
    bool overrideRefs = false;
    int refsL0 = 1, refsL1 = 1;  // active counts when overridden
    std::vector<std::pair<int, int>> refModsL0, refModsL1;  // (idc, value as coded)
    bool weights = false;  // write a prediction weight table (when the PPS asks for one)
    int lumaDenom = 5, chromaDenom = 3;
    std::vector<std::tuple<int, int, int>> mmco;  // (op, first, second) as coded
    bool longTermReference = false;
    int cabacInitIdc = 0, qpDelta = 0;
    int deblockingIdc = 0, alphaDiv2 = 0, betaDiv2 = 0;
    int sliceGroupChangeCycle = 0;
};

Bytes WriteSps(const SpsSpec& sps, int nalType = 7);
Bytes WritePps(const PpsSpec& pps, const SpsSpec& sps);
Bytes WriteSlice(const SliceSpec& slice, const PpsSpec& pps, const SpsSpec& sps);
Bytes WriteSpsExtension(int spsId, int auxFormat, int bitDepthAuxMinus8, bool alphaIncr, int opaque, int transparent);
Bytes WriteRecoveryPointSei(int frameCount);
Bytes WriteAud(int primaryPicType);

}  // namespace h264test
