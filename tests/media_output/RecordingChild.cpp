// Test program: records encoded media through the MP4 recording filter, as the live chain does.
//   recording_child <video.h264> <audio.aac> <folder> <hold ms> [<ballast file> <free at ms> <delay ms>]
// Prints "opened" or "open-failed <errno>", then "failed-at <ms> <errno>" at the first frame the
// recording could not take, followed by "kept <ms> <plays 1|0> <file>" once the part the failure
// left is settled (what the teacher's notice is built on). With a ballast file, it is removed
// before the first picture stamped at or after its time ("freed-at <ms>"); a new file that takes
// a picture after a failure prints "resumed-at <ms> <plays 1|0>" (whether the kept part plays
// now). Delay: each picture comes after the sound of that many ms more, as an encoder's
// look-ahead holds pictures back. With hold >= 0 it prints "holding <ms>" before the first picture stamped at or after hold
// and waits on stdin (the test kills it there); otherwise it pushes everything, closes and prints
// "closed <errno>".
#include "OutputFixtures.h"
#include "TsLogSetup.h"
#include "TsMP4OutputFilter.h"

#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// The kept part, once its finish (or the resume's second try) is done.
TsMP4OutputFilter::Kept SettledKept(const TsMP4OutputFilter& filter)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(tstest::kProcessWaitMs);
    while (filter.GetKept().bFinishing && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return filter.GetKept();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 8)
        return 2;
    TsStartLogging();
    outtest::EncodedMedia media;
    media.pictures = outtest::SplitAccessUnits(outtest::ReadFile(argv[1]));
    media.sounds = outtest::SplitAdtsFrames(outtest::ReadFile(argv[2]));
    const int64_t hold = std::atoll(argv[4]);
    const QString ballast = argc == 8 ? QString::fromLocal8Bit(argv[5]) : QString();
    const int64_t freeAt = argc == 8 ? std::atoll(argv[6]) : -1;
    const int64_t delay = argc == 8 ? std::atoll(argv[7]) : 0;
    if (media.pictures.empty() || media.sounds.empty())
        return 3;

    // The recording tests size their folders from these rates (ResumeRoomBytes).
    TsMP4OutputFilter filter(0, {320, 240, 25, 1000000}, {48000, 2, 131072}, QString::fromLocal8Bit(argv[3]), 0);
    if (filter.Open() != 0) {
        std::printf("open-failed %d\n", filter.GetLastError());
    } else {
        std::printf("opened\n");
    }
    std::fflush(stdout);
    bool failed = false;
    bool freed = false;
    int32_t resumes = 0;
    std::vector<FrameHolderPtr> frames = outtest::Interleave(media, 0);
    std::stable_sort(frames.begin(), frames.end(), [delay](const FrameHolderPtr& a, const FrameHolderPtr& b) {
        const auto due = [delay](const FrameHolderPtr& f) {
            return f->llTimestamp + (f->iType == FrameHolder::kVideo ? delay : 0);
        };
        return due(a) < due(b);
    });
    for (const FrameHolderPtr& frame : frames) {
        const bool picture = frame->iType == FrameHolder::kVideo;
        if (hold >= 0 && picture && frame->llTimestamp >= hold) {
            std::printf("holding %lld\n", static_cast<long long>(frame->llTimestamp));
            std::fflush(stdout);
            std::getchar();
            return 4;
        }
        if (!ballast.isEmpty() && freeAt >= 0 && !freed && picture && frame->llTimestamp >= freeAt) {
            freed = true;
            std::printf("freed-at %lld %d\n", static_cast<long long>(frame->llTimestamp),
                        QFile::remove(ballast) ? 1 : 0);
        }
        if (filter.PushFrame(frame) != 0 && !failed && filter.GetLastError() != 0) {
            failed = true;
            std::printf("failed-at %lld %d\n", static_cast<long long>(frame->llTimestamp), filter.GetLastError());
            const TsMP4OutputFilter::Kept kept = SettledKept(filter);
            std::printf("kept %lld %d %s\n", static_cast<long long>(kept.llMs), kept.bPlays ? 1 : 0,
                        kept.strFile.toLocal8Bit().constData());
        }
        if (filter.GetResumeCount() != resumes) {
            resumes = filter.GetResumeCount();
            std::printf("resumed-at %lld %d\n", static_cast<long long>(frame->llTimestamp),
                        SettledKept(filter).bPlays ? 1 : 0);
        }
        std::fflush(stdout);
    }
    filter.Close();
    std::printf("closed %d\n", filter.GetLastError());
    TsShutdownLogging();
    return 0;
}
