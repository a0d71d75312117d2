// Writes the fuzz seeds into <folder>/headers (one header unit per file) and <folder>/splitter
// (whole streams behind 8 chunk-size bytes): the parser tests' x264 and written streams.
#include <cstdio>
#include <set>
#include <string>

#include <QDir>

#include "AvcTestStreams.h"
#include "H264TestSupport.h"

using namespace h264test;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(root + "/headers") || !QDir().mkpath(root + "/splitter"))
        return 1;
    std::vector<std::pair<std::string, Bytes>> streams;
    for (const X264Case& c : X264Cases()) {
        std::string path = (root + "/" + c.name + ".h264").toStdString();
        if (!MakeX264Stream(c, path))
            return 1;
        streams.push_back({c.name, ReadFile(path)});
        std::remove(path.c_str());
    }
    for (const WrittenCase& c : WrittenCases())
        streams.push_back({c.name, c.make()});

    // Chunk sizes: one byte at a time, small odd sizes, and whole 64 KiB reads.
    const Bytes chunkings[] = {{0, 0, 0, 0, 0, 0, 0, 0}, {2, 3, 5, 7, 11, 13, 17, 19}, {255, 255, 255, 255, 255, 255, 255, 255}};
    std::set<Bytes> seen;
    int headers = 0;
    for (const auto& [name, data] : streams) {
        for (size_t k = 0; k < std::size(chunkings); ++k) {
            Bytes seed = chunkings[k];
            // Long x264 streams are cut: the fuzzer mutates better on small inputs.
            seed.insert(seed.end(), data.begin(), data.begin() + long(std::min<size_t>(data.size(), 32768)));
            WriteFile((root + "/splitter/" + QString::fromStdString(name) + "_" + QString::number(k)).toStdString(), seed);
        }
        for (const Bytes& unit : SplitAnnexB(data.data(), data.size())) {
            int type = unit.empty() ? 0 : unit[0] & 0x1f;
            if ((type == 6 || type == 7 || type == 8 || type == 13 || type == 15) && seen.insert(unit).second)
                WriteFile((root + "/headers/unit_" + QString::number(headers++)).toStdString(), unit);
        }
    }
    std::printf("%zu streams, %d header units\n", streams.size(), headers);
    return 0;
}
