/*
 * Turns plain descriptions into Annex B NAL units, one syntax element at a time through a
 * BitWriter. A parser knows a field only by its position, so the order of the writes and the
 * conditions around them are the format itself. Slices take field widths and the presence of whole
 * sections from the PPS and SPS passed in, so these must describe the parameter sets that are in
 * the stream. Values are not range-checked, and a test can therefore write illegal ones.
 */
#include "H264StreamWriter.h"

namespace h264test {

namespace {

// Profiles whose SPS carries chroma format, bit depths and scaling lists. For others WriteSps
// drops those values, but WritePps and WriteSlice still read sps.chroma, so it should stay at 1,
// the value a parser then assumes.
bool IsHigh(int profile)
{
    return profile == 100 || profile == 110 || profile == 122 || profile == 83 || profile == 86 || profile == 118 ||
           profile == 128;
}

// Bits needed to tell value different codes apart: 1 gives 0, 3 and 4 give 2, 5 gives 3.
int CeilLog2(int value)
{
    int bits = 0;
    while ((1 << bits) < value)
        ++bits;
    return bits;
}

// Writes count presence flags, with the deltas after each set one; entries past the end of lists
// count as not sent. The parser works out a list's end from its size and running scale, so a
// vector must hold exactly the deltas it will read, fewer if the scale reaches zero early.
void WriteScalingLists(BitWriter& w, const std::vector<std::optional<std::vector<int>>>& lists, int count)
{
    for (int i = 0; i < count; ++i) {
        const bool sent = size_t(i) < lists.size() && lists[size_t(i)].has_value();
        w.Flag(sent);
        if (sent)
            for (int delta : *lists[size_t(i)])
                w.SE(delta);
    }
}

}  // namespace

Bytes WriteSps(const SpsSpec& s, int nalType)
{
    BitWriter w;
    w.U(8, s.profile);
    w.U(8, 0);  // constraint flags and reserved bits
    w.U(8, s.level);
    w.UE(s.id);
    if (IsHigh(s.profile)) {
        w.UE(s.chroma);
        // The separate colour planes flag exists only for 4:4:4. It stays 0 because WriteSlice
        // writes no colour plane id.
        if (s.chroma == 3)
            w.Flag(false);
        w.UE(s.bitDepthLumaMinus8);
        w.UE(s.bitDepthChromaMinus8);
        w.Flag(false);
        // A vector holding only std::nullopt still sets this flag, giving a matrix in which no
        // list is sent.
        w.Flag(!s.scalingLists.empty());
        if (!s.scalingLists.empty())
            WriteScalingLists(w, s.scalingLists, s.chroma != 3 ? 8 : 12);
    }
    w.UE(s.log2MaxFrameNumMinus4);
    w.UE(s.pocType);
    if (s.pocType == 0) {
        w.UE(s.log2MaxPocLsbMinus4);
    } else if (s.pocType == 1) {
        w.Flag(s.deltaPicOrderAlwaysZero);
        w.SE(s.offsetForNonRefPic);
        w.SE(s.offsetForTopToBottomField);
        w.UE(s.offsetsForRefFrame.size());
        for (int o : s.offsetsForRefFrame)
            w.SE(o);
    }
    w.UE(s.maxNumRefFrames);
    w.Flag(false);
    w.UE(s.widthMbs - 1);
    // A map unit is one macroblock row in frame-only streams and two otherwise, so 3 units mean 48
    // or 96 luma lines.
    w.UE(s.heightMapUnits - 1);
    w.Flag(s.frameMbsOnly);
    if (!s.frameMbsOnly)
        w.Flag(s.mbaff);
    w.Flag(s.direct8x8);
    w.Flag(s.crop);
    if (s.crop) {
        // Left, right, top and bottom, in crop units. For 4:2:0 frame-only video a unit is 2x2
        // pixels, so 64x48 is cropped to 58x46.
        w.UE(1);
        w.UE(2);
        w.UE(0);
        w.UE(1);
    }
    w.Flag(s.vui);
    if (s.vui) {
        w.Flag(true);  // aspect ratio: extended SAR
        // 255 announces an explicit sample aspect ratio, so the two 16-bit numbers must follow.
        w.U(8, 255);
        w.U(16, 12);
        w.U(16, 11);
        w.Flag(true);  // overscan
        w.Flag(false);
        w.Flag(true);  // video signal type with colour description
        w.U(3, 2);
        w.Flag(true);
        w.Flag(true);
        w.U(8, 1);
        w.U(8, 1);
        w.U(8, 1);
        w.Flag(true);  // chroma location
        w.UE(1);
        w.UE(2);
        w.Flag(true);  // timing
        // Ticks count fields: 60000 / 1001 / 2 is about 29.97 frames a second.
        w.U(32, 1001);
        w.U(32, 60000);
        w.Flag(true);
        w.Flag(false);  // NAL HRD
        w.Flag(true);   // VCL HRD
        // Coded as the count minus one, so it must agree with the two rounds of the loop below.
        w.UE(1);        // two CPBs
        w.U(4, 2);
        w.U(4, 3);
        for (int i = 0; i < 2; ++i) {
            w.UE(1000 + i);
            w.UE(2000 + i);
            w.Flag(i == 1);
        }
        w.U(5, 23);
        w.U(5, 22);
        w.U(5, 21);
        w.U(5, 24);
        // This flag is present only because one of the two HRD flags is set.
        w.Flag(true);  // low delay
        w.Flag(true);  // pic struct
        w.Flag(true);  // bitstream restriction
        w.Flag(true);
        w.UE(2);
        w.UE(1);
        w.UE(11);
        w.UE(10);
        // Reorder depth, then buffer size. The buffer may not be smaller than the reference count
        // or the reorder depth, so maxNumRefFrames must be at least 1 here.
        w.UE(1);
        w.UE(s.maxNumRefFrames);
    }
    return w.Nal(3, nalType);
}

// The SPS is needed only for its chroma format, which decides how many scaling lists there are.
Bytes WritePps(const PpsSpec& p, const SpsSpec& sps)
{
    BitWriter w;
    w.UE(p.id);
    w.UE(p.spsId);
    w.Flag(p.cabac);
    w.Flag(p.bottomFieldPicOrder);
    w.UE(p.numSliceGroups - 1);
    if (p.numSliceGroups > 1) {
        w.UE(p.mapType);
        // Type 1 has no parameters and matches no branch. For types 0 and 2 the vectors are
        // written whole, so their lengths must fit what a parser expects from numSliceGroups.
        if (p.mapType == 0) {
            for (int run : p.runLengthsMinus1)
                w.UE(run);
        } else if (p.mapType == 2) {
            for (const auto& rect : p.rectangles) {
                w.UE(rect.first);
                w.UE(rect.second);
            }
        } else if (p.mapType >= 3 && p.mapType <= 5) {
            w.Flag(p.changeDirection);
            w.UE(p.changeRateMinus1);
        } else if (p.mapType == 6) {
            w.UE(p.sliceGroupIds.size() - 1);
            // The width depends on the group count, not on the ids: 3 groups take 2 bits for each
            // id.
            for (int id : p.sliceGroupIds)
                w.U(CeilLog2(p.numSliceGroups), id);
        }
    }
    w.UE(p.refIdxL0Minus1);
    w.UE(p.refIdxL1Minus1);
    w.Flag(p.weightedPred);
    w.U(2, p.weightedBipred);
    w.SE(p.initQpMinus26);
    w.SE(p.initQsMinus26);
    w.SE(p.chromaQpOffset);
    w.Flag(p.deblockingControl);
    w.Flag(p.constrainedIntra);
    w.Flag(p.redundantPicCnt);
    // Parsers detect this tail by finding data left before the stop bit. Without it transform8x8,
    // the lists and the second chroma offset are not written.
    if (p.extension) {
        w.Flag(p.transform8x8);
        w.Flag(!p.scalingLists.empty());
        // Six 4x4 lists, plus 8x8 lists only when that transform is on: 8 in total for 4:2:0, 12
        // for 4:4:4.
        if (!p.scalingLists.empty())
            WriteScalingLists(w, p.scalingLists, 6 + (sps.chroma != 3 ? 2 : 6) * (p.transform8x8 ? 1 : 0));
        w.SE(p.secondChromaQpOffset);
    }
    return w.Nal(3, 8);
}

Bytes WriteSlice(const SliceSpec& s, const PpsSpec& p, const SpsSpec& sps)
{
    BitWriter w;
    const bool idr = s.nalType == 5;
    const bool isB = s.sliceType == 1;
    const bool isI = s.sliceType == 2;
    w.UE(s.firstMb);
    // Types 5 to 9 also promise that the picture's other slices have the same type.
    w.UE(s.sliceType + 5);
    w.UE(p.id);
    // Only the low bits are kept: with a 4-bit field, frameNum 17 goes out as 1.
    w.U(sps.log2MaxFrameNumMinus4 + 4, s.frameNum);
    if (!sps.frameMbsOnly) {
        w.Flag(s.field);
        if (s.field)
            w.Flag(s.bottom);
    }
    if (idr)
        w.UE(s.idrPicId);
    if (sps.pocType == 0) {
        w.U(sps.log2MaxPocLsbMinus4 + 4, s.pocLsb);
        if (p.bottomFieldPicOrder && !s.field)
            w.SE(s.deltaPocBottom);
    }
    if (sps.pocType == 1 && !sps.deltaPicOrderAlwaysZero) {
        w.SE(s.deltaPoc0);
        if (p.bottomFieldPicOrder && !s.field)
            w.SE(s.deltaPoc1);
    }
    if (p.redundantPicCnt)
        w.UE(s.redundantPicCnt);
    if (isB)
        w.Flag(s.directSpatial);
    // The PPS counts hold unless overridden. The weight table below loops over the final counts,
    // so they must be settled first.
    int refsL0 = p.refIdxL0Minus1 + 1;
    int refsL1 = p.refIdxL1Minus1 + 1;
    if (!isI) {
        w.Flag(s.overrideRefs);
        if (s.overrideRefs) {
            refsL0 = s.refsL0;
            w.UE(refsL0 - 1);
            if (isB) {
                refsL1 = s.refsL1;
                w.UE(refsL1 - 1);
            }
        }
        for (int list = 0; list < (isB ? 2 : 1); ++list) {
            const auto& mods = list == 0 ? s.refModsL0 : s.refModsL1;
            w.Flag(!mods.empty());
            if (mods.empty())
                continue;
            for (const auto& mod : mods) {
                w.UE(mod.first);
                w.UE(mod.second);
            }
            // Code 3 ends the modification list and takes no value.
            w.UE(3);
        }
    }
    // B slices have a table only in mode 1; mode 2 derives its weights and sends none.
    if ((p.weightedPred && s.sliceType == 0) || (p.weightedBipred == 1 && isB)) {
        w.UE(s.lumaDenom);
        if (sps.chroma != 0)
            w.UE(s.chromaDenom);
        for (int list = 0; list < (isB ? 2 : 1); ++list) {
            int refs = list == 0 ? refsL0 : refsL1;
            for (int i = 0; i < refs; ++i) {
                // Flags and values vary by list and index so that mixed-up entries show. List 0,
                // reference 0 sends luma 20 and 0; list 1, reference 0 sends neither luma nor
                // chroma; list 1, reference 1 sends luma 20 and -2.
                const bool luma = (i + list) % 2 == 0;
                w.Flag(luma);
                if (luma) {
                    w.SE(20 + i - list);
                    w.SE(-3 * i + list);
                }
                if (sps.chroma == 0)
                    continue;
                const bool chroma = (i + list) % 3 != 1;
                w.Flag(chroma);
                if (chroma)
                    for (int j = 0; j < 2; ++j) {
                        w.SE(7 - i + j);
                        w.SE(i - 2 * j);
                    }
            }
        }
    }
    if (s.refIdc != 0) {
        if (idr) {
            w.Flag(false);
            w.Flag(s.longTermReference);
        } else {
            w.Flag(!s.mmco.empty());
            if (!s.mmco.empty()) {
                for (const auto& op : s.mmco) {
                    int code = std::get<0>(op);
                    w.UE(code);
                    // Operands depend on the operation: (3, 0, 1) writes 3, 0, 1, while (6, 0, 2)
                    // writes 6, 2 and ignores the first. Operation 5 has none, and 0 ends the
                    // list.
                    if (code == 1 || code == 3 || code == 2 || code == 4)
                        w.UE(std::get<1>(op));
                    if (code == 3 || code == 6)
                        w.UE(std::get<2>(op));
                }
                w.UE(0);
            }
        }
    }
    if (p.cabac && !isI)
        w.UE(s.cabacInitIdc);
    w.SE(s.qpDelta);
    if (p.deblockingControl) {
        w.UE(s.deblockingIdc);
        // Idc 1 turns the filter off, and the offsets are then absent.
        if (s.deblockingIdc != 1) {
            w.SE(s.alphaDiv2);
            w.SE(s.betaDiv2);
        }
    }
    if (p.numSliceGroups > 1 && p.mapType >= 3 && p.mapType <= 5) {
        int mapUnits = int(sps.widthMbs * sps.heightMapUnits);
        // Rounding up and adding 1 counts the possible cycles: 12 map units at rate 5 give 3 + 1 =
        // 4, so 2 bits.
        int rate = p.changeRateMinus1 + 1;
        w.U(CeilLog2((mapUnits + rate - 1) / rate + 1), s.sliceGroupChangeCycle);
    }
    // CABAC slice data starts on a byte boundary, filled up with ones.
    if (p.cabac)
        w.AlignWithOnes();
    // Filler slice data: a few bytes with a zero run that needs an emulation-prevention byte.
    w.Bytes_({0xA5, 0x00, 0x00, 0x01, 0x5A, 0x11});
    return w.Nal(s.refIdc, s.nalType);
}

Bytes WriteSpsExtension(int spsId, int auxFormat, int bitDepthAuxMinus8, bool alphaIncr, int opaque, int transparent)
{
    BitWriter w;
    w.UE(spsId);
    w.UE(auxFormat);
    if (auxFormat != 0) {
        w.UE(bitDepthAuxMinus8);
        w.Flag(alphaIncr);
        // Both values have one bit more than the alpha depth, so 9 bits for 8-bit alpha.
        w.U(bitDepthAuxMinus8 + 9, opaque);
        w.U(bitDepthAuxMinus8 + 9, transparent);
    }
    w.Flag(false);
    return w.Nal(3, 13);
}

Bytes WriteRecoveryPointSei(int frameCount)
{
    // The payload gets its own writer because its size in bytes must be written before it. Frame
    // count 0 takes 5 bits and pads to 1 byte; 3 takes 9 bits and pads to 2.
    BitWriter payload;
    payload.UE(frameCount);
    payload.Flag(true);
    payload.Flag(false);
    payload.U(2, 0);
    if (!payload.Aligned())
        payload.TrailingBits();  // bit_equal_to_one and zeros up to the payload's end
    BitWriter body;
    body.U(8, 6);
    body.U(8, payload.Data().size());
    body.Bytes_(payload.Data());
    return body.Nal(0, 6);
}

// The stop bit and zeros complete the byte: type 2 gives 0x50 after the header 0x09.
Bytes WriteAud(int primaryPicType)
{
    BitWriter w;
    w.U(3, primaryPicType);
    return w.Nal(0, 9);
}

}  // namespace h264test
