// A 50-page PDF and a 20-slide presentation, each through TsFileConv in a child program (cache
// cleared before each run), alternating with the bare tools: pdftoppm alone for the PDF, and
// LibreOffice (the same warm profile) then pdftoppm for the presentation. Medians of wall and
// CPU time per side and their ratios. A fresh LibreOffice profile's first start is shown apart.
//
//   documents_bench [--rounds 5] [--pages 50] [--slides 20]
#include "BenchSupport.h"
#include "DocFixtures.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using tsbench::Median;

std::string Std(const QString& s)
{
    return s.toStdString();
}

struct Side {
    std::string name;
    std::vector<double> wall, cpu;
};

void ClearCaches(const QDir& home)
{
    for (const QString& name : home.entryList({"_cache_*"}, QDir::Dirs))
        QDir(home.filePath(name)).removeRecursively();
}

std::vector<std::string> Office(const QString& profile, const QString& outDir, const QString& source,
                                const char* format)
{
    return {"soffice", Std("-env:UserInstallation=" + QUrl::fromLocalFile(profile).toString(QUrl::FullyEncoded)),
            "--headless", "--norestore", "--nologo", "--convert-to", format, "--outdir", Std(outDir), Std(source)};
}

std::string Quote(const std::vector<std::string>& argv)
{
    return tsbench::CommandLine(argv);
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int rounds = tsbench::Option(argc, argv, "--rounds", 5);
    const int pages = tsbench::Option(argc, argv, "--pages", 50);
    const int slides = tsbench::Option(argc, argv, "--slides", 20);

    QTemporaryDir root;
    const QDir dir(root.path());
    QDir().mkpath(dir.filePath("home"));
    QDir().mkpath(dir.filePath("cache"));
    QDir().mkpath(dir.filePath("out"));
    const QDir home(dir.filePath("home"));
    QFile::link(TS_BINARY_DIR "/app/fileconv", home.filePath("fileconv"));
    // The children and the bare tools share this LibreOffice profile folder.
    qputenv("TSEDU_HOME", home.path().toLocal8Bit());
    qputenv("XDG_CACHE_HOME", dir.filePath("cache").toLocal8Bit());
    const QString profile = dir.filePath("cache/tsedu-fileconv/profile-0");
    QDir().mkpath(dir.filePath("cache/tsedu-fileconv"));

    std::fprintf(stderr, "making a %d-page PDF and a %d-slide presentation...\n", pages, slides);
    const QString pdf = dir.filePath("deck.pdf");
    if (!doctest::WritePdf(pdf, pages))
        return 1;
    QFile flat(dir.filePath("deck.fodp"));
    if (!flat.open(QIODevice::WriteOnly) || flat.write(doctest::FlatPresentation(slides).toUtf8()) <= 0)
        return 1;
    flat.close();

    // A fresh profile's first start, apart: it makes the presentation the bench uses.
    const tsbench::Measure fresh = tsbench::RunChild(Office(profile, dir.path(), flat.fileName(), "pptx"), Std(dir.filePath("fresh.log")));
    const QString pptx = dir.filePath("deck.pptx");
    if (!fresh.ok || !QFile::exists(pptx)) {
        std::fprintf(stderr, "LibreOffice made no presentation (see %s)\n", Std(dir.filePath("fresh.log")).c_str());
        return 1;
    }

    const std::string pdftoppm = "pdftoppm -r 144 -scale-to-x 800 -scale-to-y -1 -png";
    const std::string out = Std(dir.filePath("out"));
    const std::vector<std::string> barePdf = {"sh", "-c", pdftoppm + " '" + Std(pdf) + "' '" + out + "/p'"};
    const std::vector<std::string> barePptx = {
        "sh", "-c",
        Quote(Office(profile, dir.filePath("out"), pptx, "pdf")) + " >/dev/null 2>&1 && " + pdftoppm + " '" + out +
            "/deck.pdf' '" + out + "/s'"};
    const std::string child = TS_BINARY_DIR "/bench/documents/documents_bench_child";
    const std::string log = Std(dir.filePath("run.log"));

    struct Document {
        const char* name;
        QString source;
        std::vector<std::string> bare;
        const char* bareName;
        Side conv, tool;
    };
    std::vector<Document> documents = {{"pdf", pdf, barePdf, "pdftoppm", {"TsFileConv", {}, {}}, {"pdftoppm", {}, {}}},
                                       {"pptx", pptx, barePptx, "soffice+pdftoppm", {"TsFileConv", {}, {}},
                                        {"soffice+pdftoppm", {}, {}}}};
    // A warm-up of each side, not counted.
    for (Document& d : documents) {
        ClearCaches(home);
        tsbench::RunChild({child, Std(d.source)}, log);
        tsbench::RunChild(d.bare, log);
    }
    bool allGood = true;
    for (int round = 0; round < rounds; ++round) {
        for (Document& d : documents) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool convTurn = (turn == 0) == (round % 2 == 0);
                ClearCaches(home);
                QDir(dir.filePath("out")).removeRecursively();
                QDir().mkpath(dir.filePath("out"));
                const tsbench::Measure m =
                    tsbench::RunChild(convTurn ? std::vector<std::string>{child, Std(d.source)} : d.bare, log);
                Side& side = convTurn ? d.conv : d.tool;
                allGood = allGood && m.ok;
                std::printf("round %d %-5s %-17s wall %7.3f s  cpu %7.3f s%s\n", round + 1, d.name, side.name.c_str(),
                            m.wall, m.cpu, m.ok ? "" : "  FAILED");
                side.wall.push_back(m.wall);
                side.cpu.push_back(m.cpu);
            }
        }
    }
    std::printf("\nfresh LibreOffice profile, first start (fodp to pptx): wall %.3f s  cpu %.3f s\n", fresh.wall,
                fresh.cpu);
    std::printf("%d rounds; medians:\n%-6s %-17s %10s %10s\n", rounds, "doc", "side", "wall s", "cpu s");
    for (const Document& d : documents) {
        for (const Side* s : {&d.conv, &d.tool})
            std::printf("%-6s %-17s %10.3f %10.3f\n", d.name, s->name.c_str(), Median(s->wall), Median(s->cpu));
        std::printf("%-6s %-17s %10.2f %10.2f   (target: at most 1.1 for wall and cpu)\n", d.name, "ratio",
                    Median(d.conv.wall) / Median(d.tool.wall), Median(d.conv.cpu) / Median(d.tool.cpu));
    }
    return allGood ? 0 : 1;
}
