// Drawing on the whiteboard against ImageMagick drawing the same strokes. 200 recorded pen
// strokes of 300 points (seeded curves on an 800 x 1131 page, weight 5, palette colours) are
// written before the clock. Side A, the child program: each stroke through the sprite manager
// and its sprite, operations written as compact JSON, then one antialiased paint of the page.
// Side B: one convert drawing the same polylines (round caps and joins, no fill) on a white
// 800 x 1131 canvas into null:. Rounds alternate the sides; prints medians of wall and CPU and
// the ratios A/B.
//   whiteboard_draw [--strokes 200] [--points 300] [--rounds 5] [--seed 27]
#include "BenchSupport.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const int kWidth = 800;
const int kHeight = 1131;
const char* kPalette[] = {"#000000", "#ff0000", "#00ff00", "#0000ff", "#ffff00", "#00ffff", "#ff00ff",
                          "#a0a0a4", "#800000", "#008000", "#000080", "#808000", "#008080", "#800080"};

struct Stroke {
    std::string color;
    std::string points;  // "x,y x,y ..."
};

// A hand-like curve: a walk whose heading turns smoothly, kept inside the page.
std::vector<Stroke> MakeStrokes(int count, int points, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Stroke> strokes;
    for (int s = 0; s < count; ++s) {
        double x = 40 + unit(rng) * (kWidth - 80), y = 40 + unit(rng) * (kHeight - 80);
        double heading = unit(rng) * 2 * M_PI;
        const double bend = (unit(rng) - 0.5) * 0.08;
        Stroke stroke;
        stroke.color = kPalette[rng() % (sizeof kPalette / sizeof kPalette[0])];
        for (int i = 0; i < points; ++i) {
            heading += bend + (unit(rng) - 0.5) * 0.1;
            x += 3 * std::cos(heading);
            y += 3 * std::sin(heading);
            if (x < 5 || x > kWidth - 5)
                heading = M_PI - heading;
            if (y < 5 || y > kHeight - 5)
                heading = -heading;
            x = std::clamp(x, 5.0, kWidth - 5.0);
            y = std::clamp(y, 5.0, kHeight - 5.0);
            stroke.points += (i ? " " : "") + std::to_string(static_cast<int>(x)) + "," +
                             std::to_string(static_cast<int>(y));
        }
        strokes.push_back(stroke);
    }
    return strokes;
}

using tsbench::Median;

}  // namespace

int main(int argc, char** argv)
{
    const int count = tsbench::Option(argc, argv, "--strokes", 200);
    const int points = tsbench::Option(argc, argv, "--points", 300);
    const int rounds = tsbench::Option(argc, argv, "--rounds", 5);
    const unsigned seed = static_cast<unsigned>(tsbench::Option(argc, argv, "--seed", 27));

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const std::vector<Stroke> strokes = MakeStrokes(count, points, seed);
    const std::string strokesPath = dir.filePath(QStringLiteral("strokes.txt")).toStdString();
    {
        std::ofstream out(strokesPath);
        for (const Stroke& s : strokes)
            out << s.color << ' ' << s.points << '\n';
    }
    // The image tool's own binary when there: a wrapper on PATH would be measured too.
    const std::string convert = access("/usr/bin/convert", X_OK) == 0 ? "/usr/bin/convert" : "convert";
    std::vector<std::string> convertArgv = {convert, "-size", std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                            "xc:white", "-fill", "none"};
    for (const Stroke& s : strokes) {
        convertArgv.push_back("-draw");
        convertArgv.push_back("stroke '" + s.color +
                              "' stroke-width 5 stroke-linecap round stroke-linejoin round polyline " + s.points);
    }
    convertArgv.push_back("null:");
    const std::vector<std::string> childArgv = {TS_DRAW_CHILD, strokesPath};
    const std::string logA = dir.filePath(QStringLiteral("a.log")).toStdString();
    const std::string logB = dir.filePath(QStringLiteral("b.log")).toStdString();

    struct Side {
        const char* name;
        std::vector<double> wall, cpu, rss;
    } a{"client", {}, {}, {}}, b{"convert", {}, {}, {}};
    bool failed = false;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool clientTurn = (round + turn) % 2 == 0;
            Side& side = clientTurn ? a : b;
            const tsbench::Measure m =
                tsbench::RunChild(clientTurn ? childArgv : convertArgv, clientTurn ? logA : logB);
            side.wall.push_back(m.wall);
            side.cpu.push_back(m.cpu);
            side.rss.push_back(m.peakMiB());
            failed |= !m.ok;
            std::printf("round %d %-8s wall %.3f s  cpu %.3f s  peak %.1f MiB%s\n", round + 1, side.name, m.wall,
                        m.cpu, m.peakMiB(), m.ok ? "" : "  FAILED");
        }
    }
    std::string summary = tsbench::ReadFile(logA);
    const size_t at = summary.rfind("strokes ");
    std::printf("\n%d strokes of %d points, weight 5, on %dx%d, %d rounds\n", count, points, kWidth, kHeight, rounds);
    if (at != std::string::npos)
        std::printf("client: %s", summary.substr(at).c_str());
    std::printf("%-8s %10s %10s %12s\n", "median", "wall s", "cpu s", "peak MiB");
    for (const Side* s : {&a, &b})
        std::printf("%-8s %10.3f %10.3f %12.1f\n", s->name, Median(s->wall), Median(s->cpu), Median(s->rss));
    std::printf("%-8s %10.2f %10.2f   (target: at most 1.0 for wall and cpu)\n", "ratio",
                Median(a.wall) / std::max(1e-9, Median(b.wall)), Median(a.cpu) / std::max(1e-9, Median(b.cpu)));
    if (failed) {
        dir.setAutoRemove(false);
        std::printf("some runs FAILED (logs in %s)\n", dir.path().toLocal8Bit().constData());
    }
    return failed ? 1 : 0;
}
