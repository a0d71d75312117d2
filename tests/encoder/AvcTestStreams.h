#pragma once
// Streams for the H.264 parser tests and the fuzz seeds: libx264 streams made with the ffmpeg
// command line, and streams written bit by bit for what x264 does not make.
#include <string>
#include <vector>

#include "H264TestSupport.h"

namespace h264test {

struct X264Case {
    const char* name;
    std::vector<std::string> codecArgs;  // after the lavfi input
    int frames;
};
const std::vector<X264Case>& X264Cases();
// Makes the case's stream at path (ffmpeg must be on PATH); false with ffmpeg's errors on stderr.
bool MakeX264Stream(const X264Case& c, const std::string& path);

struct WrittenCase {
    const char* name;
    Bytes (*make)();
};
const std::vector<WrittenCase>& WrittenCases();

Bytes PaffFieldPairs();
Bytes SliceGroupMaps();
Bytes ExplicitBipredWeights();
Bytes MemoryManagement();
Bytes SpsExtensionStream();

}  // namespace h264test
