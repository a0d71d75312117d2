// One document through TsFileConv, Start to convertFinished, in the program folder $TSEDU_HOME.
// Exit 0 when it converted into at least one page.
#include "TsFileConv.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: documents_bench_child <document>\n");
        return 2;
    }
    // The conversion's trace would be the bench's output.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    int result = 1;
    TsFileConv conv(QString::fromLocal8Bit(argv[1]), nullptr);
    QObject::connect(&conv, &TsFileConv::convertFinished, [&](bool success, QString, QStringList pages, void*) {
        result = success && !pages.isEmpty() ? 0 : 1;
        app.quit();
    });
    conv.Start();
    app.exec();
    return result;
}
