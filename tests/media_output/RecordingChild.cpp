// Test program: records encoded media through the MP4 recording filter, as the live chain does.
//   recording_child <video.h264> <audio.aac> <folder> <hold ms>
// Prints "opened" or "open-failed <errno>", then "failed-at <ms> <errno>" at the first frame the
// recording could not take. With hold >= 0 it prints "holding <ms>" before the first picture
// stamped at or after hold and waits on stdin (the test kills it there); otherwise it pushes
// everything, closes and prints "closed <errno>".
#include "OutputFixtures.h"
#include "TsLogSetup.h"
#include "TsMP4OutputFilter.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    TsStartLogging();
    outtest::EncodedMedia media;
    media.pictures = outtest::SplitAccessUnits(outtest::ReadFile(argv[1]));
    media.sounds = outtest::SplitAdtsFrames(outtest::ReadFile(argv[2]));
    const int64_t hold = std::atoll(argv[4]);
    if (media.pictures.empty() || media.sounds.empty())
        return 3;

    TsMP4OutputFilter filter(0, {320, 240, 25}, {48000, 2, 131072}, QString::fromLocal8Bit(argv[3]), 0);
    if (filter.Open() != 0) {
        std::printf("open-failed %d\n", filter.GetLastError());
    } else {
        std::printf("opened\n");
    }
    std::fflush(stdout);
    bool failed = false;
    for (const FrameHolderPtr& frame : outtest::Interleave(media, 0)) {
        if (hold >= 0 && frame->iType == FrameHolder::kVideo && frame->llTimestamp >= hold) {
            std::printf("holding %lld\n", static_cast<long long>(frame->llTimestamp));
            std::fflush(stdout);
            std::getchar();
            return 4;
        }
        if (filter.PushFrame(frame) != 0 && !failed && filter.GetLastError() != 0) {
            failed = true;
            std::printf("failed-at %lld %d\n", static_cast<long long>(frame->llTimestamp), filter.GetLastError());
            std::fflush(stdout);
        }
    }
    filter.Close();
    std::printf("closed %d\n", filter.GetLastError());
    TsShutdownLogging();
    return 0;
}
